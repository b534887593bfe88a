// Pages of the layer's own asset scheme: the command channel, its replies and refusals,
// bytes payloads, the invoke key, the core plugins, the assets themselves and the layer's
// page scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "harness.h"
#include "platform/glib_ptr.h"

namespace e2e {
namespace {

// Checks what pages on the layer's own scheme get back from commands and assets, driving each
// check from script in a live window. Most tests send a call with invoke(), which folds a resolved
// or rejected promise into JSON, and compare it with ok() or err(). Others use js() to post raw
// messages, fetch assets or inspect globals, where the page API would hide the detail. The tests
// share main_ and the application's call counters, so a check on a command that several tests use
// compares counts taken before and after.
class Local : public MainWindowTest {};

Json ok(Json value) { return {{"ok", std::move(value)}}; }
// The type member pins that a refusal rejects with a plain string; an Error object would give
// "object" and fail the comparison.
Json err(const std::string& text) { return {{"err", text}, {"type", "string"}}; }

TEST_F(Local, JsonArgumentsRoundTrip) {
  // The left side is script source pasted into the call, the right side the JSON that must come
  // back. Missing arguments (undefined) arrive as an empty object, while an explicit null stays
  // null. A braced Json list becomes an object only if each element is a pair starting with a
  // string, so {1, 2} is an array.
  const std::pair<const char*, Json> cases[] = {
      {"{}", Json::object()},
      {"undefined", Json::object()},
      {R"({a: [1, "x", null, true], b: {c: 1.5}})", {{"a", {1, "x", nullptr, true}}, {"b", {{"c", 1.5}}}}},
      {R"({s: "\u00fc\u20ac\ud83d\ude00 \"quoted\" \\ \n"})",
       {{"s", "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80 \"quoted\" \\ \n"}}},
      {"5", 5},
      {R"("text")", "text"},
      {"[1, 2]", {1, 2}},
      {"null", nullptr},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(invoke(main_, "echo", args), ok(expected));
    // The asynchronous handler must give the same reply as the synchronous one, so each case runs
    // through both.
    EXPECT_EQ(invoke(main_, "echo_async", args), ok(expected));
  }
}

TEST_F(Local, EveryCallGetsExactlyOneReply) {
  // The texts tell the stages apart: a name the table does not admit is "not allowed by ACL",
  // while "not found" and "not supported" are separate answers. ECHO is refused although echo
  // works, so names are matched with their case.
  const std::pair<const char*, Json> cases[] = {
      {"drop", err("command dropped")},
      {"drop_async", err("command dropped")},
      {"decline", err("Command decline not found")},
      {"fail", err("boom")},
      {"twice", ok(1)},
      {"undeclared", err("Command undeclared not allowed by ACL")},
      {"ECHO", err("Command ECHO not allowed by ACL")},
      {"plugin:made|up", err("Command plugin:made|up not found")},
      {"plugin:path|join", err("plugin:path|join: not supported")},
      {"plugin:menu|new", err("plugin:menu|new: not supported")},
      {"plugin:tray|new", err("plugin:tray|new: not supported")},
      {"plugin:window|activity_name", err("plugin:window|activity_name: not supported")},
      {"plugin:webview|internal_toggle_devtools", err("plugin:webview|internal_toggle_devtools: not supported")},
      {"plugin:window|close", err("Command plugin:window|close not allowed by ACL")},
  };
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(invoke(main_, command), expected);
  }
  // A second settle would throw in the page or reach the handler; count the handler's view.
  EXPECT_EQ(handler_calls("undeclared"), 0);
  // These are absolute counts, which hold because no other test in this suite calls these names. A
  // refused call must leave its count at 0, so the refusal has to come before the handler.
  EXPECT_EQ(handler_calls("ECHO"), 0);
  EXPECT_EQ(handler_calls("twice"), 1);
}

// 32-bit FNV-1a: XOR the byte in, then multiply. The unsigned product wraps modulo 2^32 by
// definition, and empty input returns the start value unchanged.
std::uint32_t fnv(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t hash = 2166136261u;
  for (auto b : bytes) hash = (hash ^ b) * 16777619u;
  return hash;
}

// The reply expected for a bytes payload. The length shows truncation, the hash shows changed or
// reordered content, and the first eight bytes make a failure readable. An empty payload gives
// length 0 and an empty head.
Json bytes_reply(const std::vector<std::uint8_t>& bytes) {
  Json head = Json::array();
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) head.push_back(bytes[i]);
  return ok({{"bytes", bytes.size()}, {"fnv", fnv(bytes)}, {"head", head}});
}

TEST_F(Local, BytesPayloadsArriveAsBytes) {
  std::vector<std::uint8_t> all(256);
  // Runs from 255 down to 0, so every byte value occurs, including zero and those above 127 that a
  // passage through text could alter.
  for (int i = 0; i < 256; ++i) all[i] = std::uint8_t(255 - i);
  std::vector<std::uint8_t> big(1 << 20);
  // The shift term moves the repeating pattern by one every 512 bytes, so exchanged blocks change
  // the hash. At i = 511 the byte is 3577 mod 256 = 249; at 512 it is 3585 mod 256 = 1. The script
  // below stores the same values, since a Uint8Array also keeps only the low eight bits.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7 + (i >> 9));
  // Bytes 3 to 12 of the sequence, 252 down to 243: what DataView(a.buffer, 3, 10) covers. A view
  // must send its own ten bytes and not the whole buffer behind it.
  std::vector<std::uint8_t> window(all.begin() + 3, all.begin() + 13);
  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"(() => { const a = new Uint8Array(256); for (let i = 0; i < 256; i++) a[i] = 255 - i; return a; })()", all},
      {"(() => { const a = new Uint8Array(256); for (let i = 0; i < 256; i++) a[i] = 255 - i; return a.buffer; })()",
       all},
      {"(() => { const a = new Uint8Array(256); for (let i = 0; i < 256; i++) a[i] = 255 - i;"
       " return new DataView(a.buffer, 3, 10); })()",
       window},
      {"new Uint8Array(0)", {}},
      {"(() => { const a = new Uint8Array(1 << 20); for (let i = 0; i < a.length; i++) a[i] = i * 7 + (i >> 9);"
       " return a; })()",
       big},
  };
  for (const auto& [args, bytes] : cases) {
    SCOPED_TRACE(std::string(args).substr(0, 60));
    EXPECT_EQ(invoke(main_, "echo", args), bytes_reply(bytes));
    EXPECT_EQ(invoke(main_, "echo_async", args), bytes_reply(bytes));
  }
}

TEST_F(Local, ArgumentsTheReaderCannotTakeGetOneError) {
  // Other tests call echo too, so only the difference from this count means anything.
  int before = handler_calls("echo");
  // A JavaScript string can hold a lone surrogate, but it has no valid UTF-8 form.
  EXPECT_EQ(invoke(main_, "echo", R"({s: "\ud800"})"),
            err("invalid args for command `echo`: the arguments are not valid JSON"));
  // JSON.stringify gives undefined for a bare function, so there is no JSON text for it.
  EXPECT_EQ(invoke(main_, "echo", "function () {}"),
            err("invalid args for command `echo`: the arguments are not valid JSON"));
  // Not serialisable at all: the page side rejects without a call.
  Json big_int = invoke(main_, "echo", "{n: 1n}");
  // Only the kind of rejection is pinned here, not its text. If the call resolved, value() would
  // fall back to an empty string and the check would fail.
  EXPECT_EQ(big_int.value("type", ""), "string") << big_int;
  EXPECT_EQ(handler_calls("echo"), before);
}

TEST_F(Local, CallWithoutTheKeyIsDroppedWithOneLine) {
  int before = handler_calls("echo");
  // Has to exist before the messages are posted. It takes in all that the process writes to
  // standard error, so any unrelated line would also upset the count below.
  StderrCapture capture;
  // Posts straight to the message handler, past window.__SHELL__.invoke: a string that opens with
  // 32 hex digits, an array, a number and a short string. Each answer is awaited before the next
  // message goes out.
  auto result = js(main_,
                   "const h = window.webkit.messageHandlers.shellIpc; const out = [];"
                   "for (const m of ['0123456789abcdef0123456789abcdef{}\\necho', ['nokey', 'AAA'], 42, 'short'])"
                   "  out.push(String(await h.postMessage(m)));"
                   "return out;");
  ASSERT_TRUE(result.ok()) << result.error();
  // WebKit itself settles a message that the layer leaves unanswered.
  EXPECT_EQ(*result, Json({"undefined", "undefined", "undefined", "undefined"}));
  std::string text = capture.text();
  std::size_t lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_EQ(lines, 4u) << text;
  EXPECT_NE(text.find("command call dropped"), std::string::npos) << text;
  EXPECT_NE(text.find("`main`"), std::string::npos) << text;
  EXPECT_EQ(handler_calls("echo"), before);
}

TEST_F(Local, TheKeyIsNotOnAnyGlobal) {
  // getOwnPropertyNames also lists properties that are not enumerable, and reading some may throw,
  // hence the try inside the loop. The source check looks for 32 hex digits anywhere in the text
  // of invoke. After the attempted overwrite, typeof would be "number" had the assignment taken
  // effect.
  auto result =
      js(main_,
         "const seen = [];"
         "for (const name of Object.getOwnPropertyNames(window)) {"
         "  try { const v = window[name]; if (typeof v === 'string' && /^[0-9a-f]{32}$/.test(v)) seen.push(name); }"
         "  catch (e) {} }"
         "const i = window.__SHELL_INTERNALS__;"
         "return { seen, frozen: Object.isFrozen(i) && Object.isFrozen(window.__SHELL__),"
         "  replaced: (() => { try { window.__SHELL__ = 1; } catch (e) {} return typeof window.__SHELL__; })(),"
         "  source: /[0-9a-f]{32}/.test(String(i.invoke)) };");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, Json({{"seen", Json::array()}, {"frozen", true}, {"replaced", "object"}, {"source", false}}));
}

TEST_F(Local, AppPluginReportsTheIdentity) {
  const std::pair<const char*, Json> cases[] = {
      {"plugin:app|version", "2.3.4-rc.1"},           {"plugin:app|name", "framework-e2e"},
      {"plugin:app|identifier", "io.test.framework"}, {"plugin:app|framework_version", "1.0.0"},
      {"plugin:app|supports_multiple_windows", true}, {"plugin:app|bundle_type", nullptr},
  };
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(invoke(main_, command), ok(expected));
  }
  // The test registers no callback under 3; the call needs only the key to be present.
  EXPECT_EQ(invoke(main_, "plugin:app|register_listener", "{event: 'back', handler: 3}"), ok(nullptr));
  EXPECT_EQ(invoke(main_, "plugin:app|register_listener", "{event: 'back'}"),
            err("invalid args `handler` for command `plugin:app|register_listener`: command "
                "plugin:app|register_listener missing required key handler"));
}

TEST_F(Local, AssetsComeWithTheirTypeAndNoPolicy) {
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* body;  // the start of the body
  };
  // A fetch resolves on a 404 as well, so the missing page can be checked like the rest. The path
  // with %20 must reach the file with a space in its name, and the directory path must answer with
  // an HTML page.
  const Case cases[] = {
      {"/style.css", 200, "text/css; charset=utf-8", "body {"},
      {"/data.json", 200, "application/json; charset=utf-8", "{\"a\":1}"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "window.fromScript"},
      {"/a%20b.txt", 200, "text/plain; charset=utf-8", "spaced"},
      {"/sub/", 200, "text/html; charset=utf-8", "<!doctype html><title>sub"},
      {"/missing.html", 404, "text/plain; charset=utf-8", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The body is cut to 40 characters, so an expected start must not be longer; the longest here
    // has 25.
    auto result = js(main_, std::string("const r = await fetch('") + c.path +
                                "'); const t = await r.text();"
                                "return { status: r.status, type: r.headers.get('content-type'),"
                                "  csp: r.headers.get('content-security-policy'), body: t.slice(0, 40) };");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ((*result)["status"], c.status);
    EXPECT_EQ((*result)["type"], c.type);
    // Headers.get returns null for an absent header, so this means that no policy was sent.
    EXPECT_EQ((*result)["csp"], nullptr);
    EXPECT_TRUE((*result)["body"].get<std::string>().starts_with(c.body)) << (*result)["body"];
  }
  auto big = js(main_,
                "const b = new Uint8Array(await (await fetch('/big.bin')).arrayBuffer());"
                "let h = 2166136261; for (const x of b) h = Math.imul(h ^ x, 16777619) >>> 0;"
                "return { length: b.length, fnv: h };");
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ((*big)["length"], 1 << 20);

  auto plain = open("win-plain", "plain.html");
  ASSERT_TRUE(plain.ok()) << plain.error();
  auto text = js(*plain, "return [document.characterSet, document.body.textContent];");
  ASSERT_TRUE(text.ok()) << text.error();
  // The five bytes must read as two characters; a single-byte encoding would show five.
  EXPECT_EQ(*text, Json({"UTF-8", "\xc3\xbc\xe2\x82\xac"}));
  EXPECT_TRUE(close_window(*plain).ok());
}

TEST_F(Local, PageScriptsRunInTheTopFrameAtDocumentStart) {
  auto order = open("win-order", "order.html");
  ASSERT_TRUE(order.ok()) << order.error();
  // js() runs only after the page has loaded, so the test reads values left on the window earlier
  // instead of looking at __SHELL__ now.
  auto start = js(*order, "return [window.seenAtStart, window.shellAtStart];");
  ASSERT_TRUE(start.ok()) << start.error();
  EXPECT_EQ(*start, Json({true, "object"}));
  EXPECT_TRUE(close_window(*order).ok());

  auto frames = open("win-frames", "frames.html");
  ASSERT_TRUE(frames.ok()) << frames.error();
  // The frame loads on its own schedule, and its initial blank document may already count as
  // complete, so the text is checked too. A failed script counts as not yet.
  ASSERT_TRUE(wait_until([&] {
    auto r = js(*frames,
                "const d = document.getElementById('f').contentDocument;"
                "return !!d && d.readyState === 'complete' && d.body.textContent.trim() === 'second';");
    return r && *r == true;
  }));
  // The last entry reads the top window as a control: it shows that the lookup finds the object
  // where it does exist.
  auto inner =
      js(*frames,
         "const f = document.getElementById('f').contentWindow;"
         "return [typeof f.__SHELL__, typeof f.__SHELL_INTERNALS__, typeof f.__initRan, typeof window.__SHELL__];");
  ASSERT_TRUE(inner.ok()) << inner.error();
  EXPECT_EQ(*inner, Json({"undefined", "undefined", "undefined", "object"}));
  EXPECT_TRUE(close_window(*frames).ok());
}

// Not a check: prints the figure of an invoke round trip to a trivial synchronous handler,
// beside the raw WebKit message round trip measured the same way.
TEST_F(Local, RoundTripFigure) {
  // WebKitGTK objects belong to the UI thread. on_ui waits, so the handler is in place before the
  // page script looks it up.
  ASSERT_TRUE(on_ui([&] {
    (void)main_.webview().with_native_webview([](WebKitWebView* webview) {
      WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(webview);
      webkit_user_content_manager_register_script_message_handler_with_reply(manager, "rawEcho", nullptr);
      g_signal_connect(manager, "script-message-with-reply-received::rawEcho",
                       G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer) -> gboolean {
                         // The new value is a reference the caller owns, so adopt takes it over;
                         // the context is only borrowed and must not be released.
                         auto out =
                             platform::GPtr<JSCValue>::adopt(jsc_value_new_string(jsc_value_get_context(value), "{}"));
                         webkit_script_message_reply_return_value(reply, out.get());
                         // TRUE marks the message as handled.
                         return TRUE;
                       }),
                       nullptr);
    });
  }));
  // performance.now() is coarse here: time batches and take the median of their means.
  auto figures = js(main_,
                    "const raw = window.webkit.messageHandlers.rawEcho;"
                    "async function measure(call) {"
                    "  for (let i = 0; i < 500; i++) await call();"
                    "  const means = [];"
                    "  for (let b = 0; b < 31; b++) { const t = performance.now();"
                    "    for (let i = 0; i < 200; i++) await call(); means.push((performance.now() - t) / 200); }"
                    "  means.sort((a, b) => a - b); return Math.round(means[15] * 1000); }"
                    "return { invoke: await measure(() => window.__SHELL__.invoke('echo', {})),"
                    "         raw: await measure(() => raw.postMessage('x')) };",
                    60s);
  ASSERT_TRUE(figures.ok()) << figures.error();
  // After 500 untimed calls, each figure is the median of 31 batches of 200, already rounded to
  // whole microseconds. A batch of 30 ms has a mean of 0.15 ms and prints as 150.
  std::printf("invoke round trip: median %d us per call (raw WebKit message: %d us)\n", (*figures)["invoke"].get<int>(),
              (*figures)["raw"].get<int>());
}

}  // namespace
}  // namespace e2e
