// Page-view operations and the window registry from any thread, events to pages, and
// window listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "framework/tasks.h"
#include "framework/ui.h"
#include "harness.h"
#include "platform/glib_ptr.h"
#include "platform/json.h"

namespace e2e {
namespace {

// Drives windows and page views from the driver thread and, through on_ui, from the UI thread, and
// expects the same outcome from both. Events are observed inside the page: listen() installs a
// callback that stores payloads in window.__got, and got() reads them back. Delivery is
// asynchronous, so tests poll with wait_until before they compare contents. The tests share main_
// and the application, so those that navigate or close a window open one under its own label.
Json ok(Json value) { return {{"ok", std::move(value)}}; }

class Pages : public MainWindowTest {};

TEST_F(Pages, CurrentUrlOnAndOffTheUiThread) {
  const std::string here = "shell://localhost/index.html";
  auto off = main_.webview().current_url();  // the driver thread is not the UI thread
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ(*off, here);
  EXPECT_EQ(invoke(main_, "url_from_worker"), ok(here));
  // Starts as a failure, so a callback that never assigned it could not pass as success.
  fw::Result<std::string> on = platform::fail("not run");
  ASSERT_TRUE(on_ui([&] { on = main_.webview().current_url(); }));
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ(*on, here);
}

TEST_F(Pages, NavigateLoadsTheAddress) {
  // Uses its own window because main_ has to stay on index.html, the address
  // CurrentUrlOnAndOffTheUiThread expects.
  auto window = open("win-nav", "index.html");
  ASSERT_TRUE(window.ok()) << window.error();
  auto target = platform::url::Url::parse("shell://localhost/second.html");
  ASSERT_TRUE(target.ok());
  ASSERT_TRUE(window->webview().navigate(*target).ok());
  // A successful navigate() does not show that the page has loaded; this waits for both the
  // address and the document.
  EXPECT_TRUE(wait_page(*window, "shell://localhost/second.html").ok());
  close(*window);
}

TEST_F(Pages, HandlesFailOnceTheWindowIsClosed) {
  auto window = open("win-gone", "index.html");
  ASSERT_TRUE(window.ok()) << window.error();
  fw::WindowHandle w = *window;
  // Returns only when the window has left the registry, so every call below meets a window that is
  // gone, not one still closing.
  close(w);
  auto target = platform::url::Url::parse("shell://localhost/second.html");
  // Wrapping each call as a function with the same signature lets the loop run it unchanged on
  // either thread. The lambdas hold w and target by reference and are used only while both are
  // alive.
  const std::pair<const char*, std::function<fw::Status()>> ops[] = {
      {"show", [&] { return w.show(); }},
      {"set_focus", [&] { return w.set_focus(); }},
      {"close", [&] { return w.close(); }},
      {"maximize", [&] { return w.maximize(); }},
      {"unmaximize", [&] { return w.unmaximize(); }},
      {"set_fullscreen", [&] { return w.set_fullscreen(true); }},
      {"set_decorations", [&] { return w.set_decorations(false); }},
      {"center", [&] { return w.center(); }},
      {"set_size", [&] { return w.set_size(300, 200); }},
      {"add_window_listener", [&] { return w.add_window_listener([](const fw::WindowEvent&) {}); }},
      {"navigate", [&] { return w.webview().navigate(*target); }},
      {"clear_browsing_data", [&] { return w.webview().clear_browsing_data(); }},
      {"with_native_webview", [&] { return w.webview().with_native_webview([](WebKitWebView*) {}); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto off = op();
    ASSERT_FALSE(off.ok());
    EXPECT_EQ(off.error(), "window not found");
    // A default Status is a success, so the check below also fails if the operation never assigned
    // its result.
    fw::Status on;
    ASSERT_TRUE(on_ui([&] { on = op(); }));
    ASSERT_FALSE(on.ok());
    EXPECT_EQ(on.error(), "window not found");
  }
  // Returns a Result with a string instead of a Status, so it does not fit the table above.
  auto url = w.webview().current_url();
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error(), "window not found");
  EXPECT_FALSE(app().window_by_label("win-gone"));
}

TEST_F(Pages, BuildingWithATakenOrBadLabelFails) {
  // The label main is well formed but taken; the other two break the naming rule, the empty one
  // included. The two kinds of failure have different texts.
  const std::pair<const char*, const char*> cases[] = {
      {"main", "a window with the label `main` already exists"},
      {"", "invalid window label ``: use letters, digits, \"-\", \"/\", \":\" and \"_\""},
      {"a b", "invalid window label `a b`: use letters, digits, \"-\", \"/\", \":\" and \"_\""},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    auto built = app().build_window(spec(label, "index.html"));
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), text);
  }
  // The label is free again once its window is gone.
  auto first = open("win-reuse", "index.html");
  ASSERT_TRUE(first.ok()) << first.error();
  // Waiting for the registry matters here: opening the same label while the old window was still
  // listed would fail as a duplicate.
  close(*first);
  auto again = open("win-reuse", "second.html");
  ASSERT_TRUE(again.ok()) << again.error();
  // The old handle does not reach the new window of the same label.
  EXPECT_EQ(first->show().error(), "window not found");
  close(*again);
}

TEST_F(Pages, WithNativeWebviewRunsAtOnceOnTheUiThread) {
  // On the UI thread the callback must run inside the call. It writes to ran, a local of the
  // enclosing lambda, and the value is copied out right after the call returns; a callback that
  // was merely queued would leave it false.
  bool ran_before_return = false, on_ui_thread = false;
  ASSERT_TRUE(on_ui([&] {
    bool ran = false;
    (void)main_.webview().with_native_webview([&](WebKitWebView* webview) {
      ran = webview != nullptr;
      on_ui_thread = fw::on_ui_thread();
    });
    ran_before_return = ran;
  }));
  EXPECT_TRUE(ran_before_return);
  EXPECT_TRUE(on_ui_thread);

  // From the driver thread the callback may run after the call has returned. Two threads touch
  // these flags, hence the atomics.
  std::atomic<bool> posted_ran{false}, posted_on_ui{false};
  ASSERT_TRUE(main_.webview()
                  .with_native_webview([&](WebKitWebView*) {
                    // Stored before posted_ran, so once the wait sees that flag this value is
                    // already final.
                    posted_on_ui = fw::on_ui_thread();
                    posted_ran = true;
                  })
                  .ok());
  ASSERT_TRUE(wait_until([&] { return posted_ran.load(); }));
  EXPECT_TRUE(posted_on_ui);
}

TEST_F(Pages, WindowsShowTheContextsIcon) {
  int width = 0, height = 0, count = 0;
  ASSERT_TRUE(on_ui([&] {
    // GTK gives the caller the list but not the pixbufs in it, so only the list is adopted and the
    // icons are not released.
    auto icons = platform::GPtr<GList>::adopt(gtk_window_get_default_icon_list());
    count = int(g_list_length(icons.get()));
    // An empty GList is a null pointer, which g_list_length counts as 0 but which has no data to
    // read. The sizes then stay 0 and the checks below fail.
    if (icons) {
      width = gdk_pixbuf_get_width(GDK_PIXBUF(icons->data));
      height = gdk_pixbuf_get_height(GDK_PIXBUF(icons->data));
    }
  }));
  EXPECT_EQ(count, 1);
  // The expected icon is not square, so exchanged width and height would show.
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 3);
}

TEST_F(Pages, ManagedStateKeepsTheFirstValuePerType) {
  // A type local to this test cannot have been registered elsewhere, so the first lookup has to
  // find nothing.
  struct Counter {
    int value;
  };
  EXPECT_EQ(app().state_of<Counter>(), nullptr);
  EXPECT_TRUE(app().manage_state(Counter{1}));
  EXPECT_FALSE(app().manage_state(Counter{2}));
  ASSERT_NE(app().state_of<Counter>(), nullptr);
  EXPECT_EQ(app().state_of<Counter>()->value, 1);
}

// Listens in a page (through listen, or once), collecting deliveries in window.__got[event].
fw::Status listen(const fw::WindowHandle& w, const std::string& event, const std::string& how = "listen") {
  // The names are pasted unescaped into single-quoted script, so they must contain no quote or
  // backslash. Awaiting the registration means that an event sent after this function returns is
  // not missed. Repeated calls in one document keep the payloads collected so far but replace the
  // stored unlisten function for that event.
  auto r = js(w,
              "window.__got = window.__got || {}; window.__unlisten = window.__unlisten || {};"
              "window.__unlisten['" +
                  event + "'] = await window.__SHELL__." + how + "('" + event +
                  "', (e) => {"
                  "  (window.__got[e.event] = window.__got[e.event] || []).push(e.payload); }); return 1;");
  if (!r) return platform::fail(r.error());
  return {};
}

// The value of a script in the page, or the failure's text.
Json page_value(const fw::WindowHandle& w, const std::string& body) {
  auto r = js(w, body);
  // A failure becomes a JSON string, so a comparison fails with its text on display instead of
  // reading an absent value.
  return r ? *r : Json(r.error());
}

// Gives an empty array when nothing has arrived. If the script itself fails the result is a
// string, whose size() is 1, so a wait for one delivery should be followed by a comparison of the
// contents.
Json got(const fw::WindowHandle& w, const std::string& event) {
  return page_value(w, "return (window.__got || {})['" + event + "'] || [];");
}

TEST_F(Pages, EventsReachTheListenersOfEveryWindow) {
  auto second = open("win-events", "index.html");
  ASSERT_TRUE(second.ok()) << second.error();
  // Both windows listen to both events, so a targeted event that reached the wrong page would be
  // seen.
  for (const auto* w : {&main_, &*second}) {
    ASSERT_TRUE(listen(*w, "ping").ok());
    ASSERT_TRUE(listen(*w, "only").ok());
  }

  // From the application, off the UI thread and on it.
  ASSERT_TRUE(app().emit_to_all_pages("ping", {{"n", 1}}).ok());
  fw::Status on;
  ASSERT_TRUE(on_ui([&] { on = app().emit_to_all_pages("ping", {{"n", 2}}); }));
  ASSERT_TRUE(on.ok()) << on.error();
  for (const auto* w : {&main_, &*second}) {
    SCOPED_TRACE(w->label());
    EXPECT_TRUE(wait_until([&] { return got(*w, "ping").size() == 2; }));
    EXPECT_EQ(got(*w, "ping"), Json({{{"n", 1}}, {{"n", 2}}}));
  }

  // From a page: to every page, and to one window's page.
  EXPECT_EQ(invoke(*second, "plugin:event|emit", "{event: 'ping', payload: 'from page'}"), ok(nullptr));
  auto to = js(*second, "return await window.__SHELL__.emitTo('main', 'only', [1, 2]);");
  ASSERT_TRUE(to.ok()) << to.error();
  EXPECT_TRUE(wait_until([&] { return got(main_, "only").size() == 1; }));
  // The count of three includes the event this page sent itself: an emit to every page reaches the
  // sender too.
  EXPECT_TRUE(wait_until([&] { return got(*second, "ping").size() == 3; }));
  // One delivery whose payload is the array [1, 2], hence the nested list.
  EXPECT_EQ(got(main_, "only"), Json({{1, 2}}));
  EXPECT_EQ(got(*second, "only"), Json::array());

  // After unlisten, and after a reload of the page, nothing more arrives there.
  ASSERT_TRUE(js(main_, "await window.__unlisten['ping'](); return 1;").ok());
  auto reload = platform::url::Url::parse("shell://localhost/second.html");
  ASSERT_TRUE(second->webview().navigate(*reload).ok());
  ASSERT_TRUE(wait_page(*second, "shell://localhost/second.html").ok());
  // Navigation gave the window a new document with an empty __got, so it has to listen afresh and
  // should hold only the event sent from now on.
  ASSERT_TRUE(listen(*second, "ping").ok());
  ASSERT_TRUE(app().emit_to_all_pages("ping", {{"n", 3}}).ok());
  EXPECT_TRUE(wait_until([&] { return got(*second, "ping").size() == 1; }));
  EXPECT_EQ(got(*second, "ping"), Json({{{"n", 3}}}));
  // Still {"n": 1}, {"n": 2} and "from page"; the event sent after unlisten added nothing. The
  // other window's delivery above shows that this event did go out.
  EXPECT_EQ(got(main_, "ping").size(), 3u);
  close(*second);
}

// The page gets each payload as the JSON it was sent as, in sending order, including members
// that a script literal would read otherwise ("__proto__" sets an object literal's prototype).
TEST_F(Pages, EventsCarryTheirPayloadAsSentInOrder) {
  auto w = open("win-payloads", "index.html");
  ASSERT_TRUE(w.ok()) << w.error();
  ASSERT_TRUE(listen(*w, "shape").ok());
  // Besides __proto__, these cover a line separator, a NUL, a closing script tag, quotes and
  // backslashes, a surrogate pair, and 2^53 - 1, the largest integer up to which script numbers
  // are all exact. Raw strings leave the escapes for the JSON reader.
  const std::vector<std::string> payloads = {
      R"({"__proto__":{"x":1}})",
      R"([{"__proto__":1},{"a":{"__proto__":null}}])",
      R"("line\u2028separator \u0000 </script> \"quoted\" \\")",
      R"({"big":9007199254740991,"neg":-0.5,"e":1e300,"t":true,"n":null})",
      R"("\ud83d\ude00 \u00fc")",
  };
  for (const auto& text : payloads) {
    auto payload = platform::json::read(text);
    ASSERT_TRUE(payload.ok()) << text;
    ASSERT_TRUE(app().emit_to_all_pages("shape", *payload).ok());
  }
  constexpr int kRun = 500;
  // Sent without waiting in between, so many events are under way together; the running number
  // exposes a lost, repeated or misplaced one.
  for (int i = 0; i < kRun; ++i) ASSERT_TRUE(app().emit_to_all_pages("shape", {{"i", i}}).ok());
  ASSERT_TRUE(wait_until([&] { return got(*w, "shape").size() == payloads.size() + kRun; }));
  // Compared as text made in the page, because stringify writes only own members. Had the first
  // payload been read as an object literal, __proto__ would have set the prototype and the text
  // would be {}.
  auto texts = js(*w, "return window.__got['shape'].map((p) => JSON.stringify(p));");
  ASSERT_TRUE(texts.ok()) << texts.error();
  for (std::size_t i = 0; i < payloads.size(); ++i)
    EXPECT_EQ((*texts)[i], platform::json::write_compact(*platform::json::read(payloads[i]))) << payloads[i];
  // The numbered events follow the five payloads, so i = 0 is at index 5. ASSERT stops at the
  // first mismatch instead of reporting hundreds.
  for (int i = 0; i < kRun; ++i) ASSERT_EQ((*texts)[payloads.size() + i], "{\"i\":" + std::to_string(i) + "}");
  close(*w);
}

// A page that comes back from the back-forward cache, its state and callbacks intact, listens
// again: it gets the events sent after its return, none of those sent while it was away,
// and the page that is not shown gets nothing. What it unlistened before leaving stays
// unlistened, and once still fires once.
TEST_F(Pages, ListenersComeBackWithTheirPage) {
  auto w = open("win-away", "index.html");
  ASSERT_TRUE(w.ok()) << w.error();
  for (const char* event : {"away", "dropped"}) ASSERT_TRUE(listen(*w, event).ok());
  ASSERT_TRUE(listen(*w, "one", "once").ok());
  // The __left mark lives only in this document. Finding it after going back proves that the page
  // was restored and not loaded again.
  ASSERT_TRUE(js(*w, "await window.__unlisten['dropped'](); window.__left = 'index'; return 1;").ok());

  ASSERT_TRUE(w->webview().navigate(*platform::url::Url::parse("shell://localhost/second.html")).ok());
  ASSERT_TRUE(wait_page(*w, "shell://localhost/second.html").ok());
  // The second page has its own window object, so it needs its own listener and collects into its
  // own __got.
  ASSERT_TRUE(listen(*w, "away").ok());
  ASSERT_TRUE(js(*w, "window.__left = 'second'; return 1;").ok());
  ASSERT_TRUE(app().emit_to_all_pages("away", {{"n", 1}}).ok());
  ASSERT_TRUE(wait_until([&] { return got(*w, "away").size() == 1; }));

  // Back: the first page, restored from the cache.
  ASSERT_TRUE(js(*w, "history.back(); return 1;").ok());
  ASSERT_TRUE(wait_page(*w, "shell://localhost/index.html").ok());
  // Stops the test here, since the checks on returning listeners mean nothing for a freshly loaded
  // page.
  ASSERT_EQ(page_value(*w, "return window.__left;"), "index") << "the page was not restored";
  // Events arrive in sending order: once the last one is there, the others would be too.
  for (const char* event : {"dropped", "one", "one"}) ASSERT_TRUE(app().emit_to_all_pages(event, {{"n", 2}}).ok());
  ASSERT_TRUE(app().emit_to_all_pages("away", {{"n", 2}}).ok());
  EXPECT_TRUE(wait_until([&] { return got(*w, "away").size() == 1; }));
  // The absence of {"n": 1} shows that the event sent while this page was away was not delivered
  // later.
  EXPECT_EQ(got(*w, "away"), Json({{{"n", 2}}}));
  EXPECT_EQ(got(*w, "dropped"), Json::array());
  // The event was sent twice after the return, but the once listener took only the first.
  EXPECT_EQ(got(*w, "one"), Json({{{"n", 2}}}));

  // Forward: the second page, which was not shown while "away" {"n": 2} was sent.
  ASSERT_TRUE(js(*w, "history.forward(); return 1;").ok());
  ASSERT_TRUE(wait_page(*w, "shell://localhost/second.html").ok());
  ASSERT_EQ(page_value(*w, "return window.__left;"), "second") << "the page was not restored";
  ASSERT_TRUE(app().emit_to_all_pages("away", {{"n", 3}}).ok());
  EXPECT_TRUE(wait_until([&] { return got(*w, "away").size() == 2; }));
  // The first entry was collected before the page was left and came back with it; {"n": 2} is
  // missing because the other page was showing then.
  EXPECT_EQ(got(*w, "away"), Json({{{"n", 1}}, {{"n", 3}}}));
  close(*w);
}

TEST_F(Pages, EventNamesFollowTheRule) {
  for (const char* name : {"velmo://update-progress", "a-b/c:d_e9"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(app().emit_to_all_pages(name, nullptr).ok());
    // dump() writes the name as a quoted, escaped literal that the script can take as it is.
    EXPECT_EQ(invoke(main_, "plugin:event|emit", std::string("{event: ") + Json(name).dump() + "}"), ok(nullptr));
  }
  // Pages listen to the layer's own events but cannot send them.
  EXPECT_EQ(invoke(main_, "plugin:event|emit", "{event: 'shell://drag-drop', payload: {paths: ['/etc/passwd']}}"),
            Json({{"err",
                   "invalid args `event` for command `plugin:event|emit`: the event `shell://drag-drop` is "
                   "the layer's own"},
                  {"type", "string"}}));
  EXPECT_EQ(invoke(main_, "plugin:event|emit_to", "{target: 'main', event: 'shell://x'}")["err"],
            "invalid args `event` for command `plugin:event|emit_to`: the event `shell://x` is the layer's own");
  // Listening to the name that was just refused for sending must succeed.
  EXPECT_TRUE(listen(main_, "shell://drag-drop").ok());
  // Empty, with a space, with a dot, and a letter outside ASCII: each breaks the rule in a
  // different way.
  for (const char* name : {"", "bad name", "dot.ted", "\xc3\xbc"}) {
    SCOPED_TRACE(name);
    auto status = app().emit_to_all_pages(name, nullptr);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(),
              std::string("invalid event name `") + name + "`: use letters, digits, \"-\", \"/\", \":\" and \"_\"");
    // The handler and document arguments are supplied so that the name is what gets refused. The
    // page's text ends after the name, without the list of permitted characters that the
    // application gets.
    Json refused = invoke(main_, "plugin:event|listen",
                          std::string("{event: ") + Json(name).dump() + ", handler: 1, document: 'x'}");
    EXPECT_EQ(refused.value("err", ""), std::string("invalid args `event` for command `plugin:event|listen`: "
                                                    "invalid event name `") +
                                            name + "`");
  }
}

TEST_F(Pages, WindowListenersSeeTheWindowClose) {
  auto window = open("win-listen", "index.html");
  ASSERT_TRUE(window.ok()) << window.error();
  // The listener appends on the UI thread while the test reads on the driver thread, so both take
  // this lock.
  std::mutex m;
  std::vector<fw::WindowEventKind> kinds;
  std::atomic<bool> all_on_ui{true};
  ASSERT_TRUE(window
                  ->add_window_listener([&](const fw::WindowEvent& e) {
                    all_on_ui = all_on_ui && fw::on_ui_thread();
                    std::lock_guard lock(m);
                    kinds.push_back(e.kind);
                  })
                  .ok());
  close(*window);
  std::lock_guard lock(m);
  // Other events may come before the closing pair, so only the last two are compared. The size
  // check must stop the test: with one entry, size() - 2 would wrap to a huge index.
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[kinds.size() - 2], fw::WindowEventKind::CloseRequested);
  EXPECT_EQ(kinds.back(), fw::WindowEventKind::Destroyed);
  EXPECT_TRUE(all_on_ui);
}

}  // namespace
}  // namespace e2e
