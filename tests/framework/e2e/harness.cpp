/*
 * Runs one named suite of end-to-end tests inside a real application built on the framework. main
 * picks the suite's settings, then prepares the display, site or bus it asks for, and only then
 * builds the application, which reads the environment and origins set up by those steps. The setup
 * hook starts the tests on a thread of their own, so the UI thread stays free to serve them. The
 * helpers that tests call post work towards the page or the UI thread and block until it answers
 * or a time bound passes, so they belong on the test thread. Handler counts cross threads and sit
 * behind a mutex.
 */
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "framework/tasks.h"
#include "framework/ui.h"
#include "platform/env.h"
#include "platform/glib_ptr.h"
#include "standin_server.h"

namespace e2e {
namespace {

// ---- embedded test pages ----------------------------------------------------------------

struct Page {
  std::string path;
  std::string text;
};

// Makes 1,048,576 bytes from a fixed xorshift seed, so each run and each caller gets the same
// content. The noise hardly compresses, which keeps the Brotli form about as large as the plain
// one.
std::vector<std::uint8_t> big_asset() {
  std::vector<std::uint8_t> bytes(1 << 20);
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    // The comma operator runs the three shifts in order, each on the result of the one before. The
    // state must not start at zero, since xorshift would then give zeros for ever.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = std::uint8_t(x);
  }
  return bytes;
}

std::vector<Page> test_pages() {
  auto big = big_asset();
  // Paths start with a slash and are in plain, unescaped form, as the one with the space shows.
  // The binary entry is built from iterators because it holds zero bytes, at which a C string
  // would end.
  return {
      {"/index.html", "<!doctype html>\n<meta charset=utf-8><title>index</title><body>index</body>\n"},
      {"/second.html", "<!doctype html>\n<meta charset=utf-8><title>second</title><body>second</body>\n"},
      // No charset declaration: the scheme's content type must say UTF-8.
      {"/plain.html", "<!doctype html><title>plain</title><body>\xc3\xbc\xe2\x82\xac</body>"},
      {"/sub/index.html", "<!doctype html><title>sub</title><body>sub</body>"},
      {"/a b.txt", "spaced"},
      {"/style.css", "body { color: red }"},
      {"/data.json", "{\"a\":1}"},
      {"/app.js", "window.fromScript = 1;"},
      // The caller's init script must run before this page's own script.
      {"/order.html",
       "<!doctype html><meta charset=utf-8><script>window.seenAtStart = window.__initRan === true;"
       "window.shellAtStart = typeof window.__SHELL__;</script><body>order</body>"},
      {"/frames.html", "<!doctype html><meta charset=utf-8><body><iframe id=f src=\"/second.html\"></iframe></body>"},
      {"/big.bin", std::string(big.begin(), big.end())},
  };
}

// Keeps the bytes behind the asset table: entries are made from elements of paths and data, so the
// three belong together and the first two must not change once table is filled.
struct CompressedAssets {
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> data;
  std::vector<fw::EmbeddedAsset> table;
};

CompressedAssets& compressed_assets() {
  // Built on first use, exactly once even if threads race here, and never freed, so the assets
  // stay valid until the process ends.
  static CompressedAssets* assets = [] {
    auto* a = new CompressedAssets;
    auto pages = test_pages();
    a->paths.reserve(pages.size());
    a->data.reserve(pages.size());
    for (auto& page : pages) {
      // An in-out value: it goes into the encoder as the room in out and comes back as the
      // compressed length, to which the resize below trims the buffer.
      std::size_t size = BrotliEncoderMaxCompressedSize(page.text.size());
      std::vector<std::uint8_t> out(size);
      BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, page.text.size(),
                            reinterpret_cast<const std::uint8_t*>(page.text.data()), &size, out.data());
      out.resize(size);
      a->paths.push_back(page.path);
      a->data.push_back(std::move(out));
    }
    // A second pass, after paths and data have stopped growing: an entry that refers to their
    // elements cannot be left dangling by a reallocation.
    for (std::size_t i = 0; i < pages.size(); ++i) a->table.push_back({a->paths[i], a->data[i]});
    return a;
  }();
  return *assets;
}

// ---- the access table -------------------------------------------------------------------

const std::vector<std::string> kAppCommands = {"echo",  "echo_async",      "drop", "drop_async", "decline", "fail",
                                               "twice", "url_from_worker", "count"};

// test_handler knows none of these names. One that reaches it is counted and then declined, like
// any unknown command.
const std::vector<std::string> kPluginCommands = {"plugin:app|version",
                                                  "plugin:app|name",
                                                  "plugin:app|framework_version",
                                                  "plugin:app|identifier",
                                                  "plugin:app|bundle_type",
                                                  "plugin:app|register_listener",
                                                  "plugin:app|remove_listener",
                                                  "plugin:app|supports_multiple_windows",
                                                  "plugin:event|listen",
                                                  "plugin:event|unlisten",
                                                  "plugin:event|emit",
                                                  "plugin:event|emit_to",
                                                  "plugin:window|get_all_windows",
                                                  "plugin:window|scale_factor",
                                                  "plugin:window|inner_position",
                                                  "plugin:window|outer_position",
                                                  "plugin:window|inner_size",
                                                  "plugin:window|outer_size",
                                                  "plugin:window|is_fullscreen",
                                                  "plugin:window|is_minimized",
                                                  "plugin:window|is_maximized",
                                                  "plugin:window|is_focused",
                                                  "plugin:window|is_decorated",
                                                  "plugin:window|is_resizable",
                                                  "plugin:window|is_visible",
                                                  "plugin:window|title",
                                                  "plugin:window|theme",
                                                  "plugin:window|current_monitor",
                                                  "plugin:window|available_monitors",
                                                  "plugin:window|activity_name",
                                                  "plugin:window|internal_toggle_maximize",
                                                  "plugin:webview|get_all_webviews",
                                                  "plugin:webview|webview_size",
                                                  "plugin:webview|internal_toggle_devtools",
                                                  "plugin:path|join",
                                                  "plugin:menu|new",
                                                  "plugin:tray|new",
                                                  "plugin:made|up"};

// Gives every listed command the same grants: local pages in windows labelled main or win-*, and,
// when remote_origin is not empty, pages of that origin in the same windows. A new test command
// must be added to one of the two lists above, or it has no entry here.
std::shared_ptr<const fw::CommandAccessTable> access_table(const std::string& remote_origin) {
  auto table = std::make_shared<fw::CommandAccessTable>();
  std::vector<fw::LabelPattern> windows{fw::LabelPattern::compile("main"), fw::LabelPattern::compile("win-*")};
  std::vector<fw::CommandGrant> grants;
  grants.push_back({fw::GrantOrigin{fw::GrantOrigin::Kind::Local, nullptr}, windows, {}, std::nullopt});
  if (!remote_origin.empty()) {
    auto pattern = fw::OriginPattern::compile(remote_origin);
    if (!pattern) {
      std::fprintf(stderr, "bad test origin pattern: %s\n", pattern.error().c_str());
      // A bad pattern is a mistake in the harness itself, found before any test runs, so the
      // process stops instead of going on with fewer grants.
      std::abort();
    }
    grants.push_back({fw::GrantOrigin{fw::GrantOrigin::Kind::Remote, *pattern}, windows, {}, std::nullopt});
  }
  for (const auto& name : kAppCommands) table->allowed[name] = grants;
  for (const auto& name : kPluginCommands) table->allowed[name] = grants;
  return table;
}

// ---- the application's command handler ----------------------------------------------------

std::mutex calls_mutex;
// Calls seen per command name, guarded by calls_mutex. The transparent comparison lets
// handler_calls look up a string_view without building a string.
std::map<std::string, int, std::less<>> calls;

// Turns a payload into JSON that a test can compare. JSON passes through unchanged; raw bytes
// become their count, a hash and the first eight at most. The bytes 1, 2, 3 give bytes 3 and head
// [1,2,3]; an empty payload gives bytes 0, an empty head and the hash's start value, 2166136261.
Json describe(const fw::Payload& payload) {
  if (const auto* json = std::get_if<Json>(&payload)) return *json;
  const auto& bytes = std::get<fw::Bytes>(payload);
  std::uint32_t hash = 2166136261u;
  // FNV-1a: the exclusive-or comes before the multiplication, and the product wraps at 32 bits. A
  // page script that recomputes the hash must wrap in the same way.
  for (auto b : bytes) hash = (hash ^ b) * 16777619u;
  Json head = Json::array();
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) head.push_back(bytes[i]);
  return {{"bytes", bytes.size()}, {"fnv", hash}, {"head", head}};
}

// Returns true when the handler has taken the call, even if it never replies, and false when it
// declines the name. Each branch shows one way a command can end: at once, from a task, without a
// reply, with an error or with several replies.
bool test_handler(fw::CommandCall call) {
  {
    // The inner block releases the mutex before any branch runs. The count branch calls
    // handler_calls, which locks the same non-recursive mutex. Counting comes first, so declined
    // and unknown names are counted too.
    std::lock_guard lock(calls_mutex);
    ++calls[call.name];
  }
  // Refers into call, which some branches move into a task. Nothing may read name after such a
  // move; the else-if chain keeps to this, as no further comparison follows a taken branch.
  const std::string& name = call.name;
  if (name == "echo") {
    call.reply.ok(describe(call.payload));
  } else if (name == "echo_async") {
    fw::spawn_command_task([call = std::move(call)] { call.reply.ok(describe(call.payload)); });
  } else if (name == "drop") {
    // The reply goes unsent with the call.
  } else if (name == "drop_async") {
    // The task owns the call and does nothing with it, so the unsent reply is destroyed with the
    // task and not inside the handler.
    fw::spawn_command_task([call = std::move(call)] {});
  } else if (name == "decline") {
    return false;
  } else if (name == "fail") {
    call.reply.err("boom");
  } else if (name == "twice") {
    call.reply.ok(1);
    call.reply.ok(2);
    call.reply.err("late");
  } else if (name == "url_from_worker") {
    // Asks for the address from a task, not from the handler itself, and passes on either the
    // address or the error text as the one reply.
    fw::spawn_command_task([call = std::move(call)] {
      auto url = call.webview->current_url();
      call.reply.send(url ? fw::Result<Json>(Json(*url)) : fw::Result<Json>(platform::fail(url.error())));
    });
  } else if (name == "count") {
    auto key = fw::args::string(call, "name");
    if (!key) {
      call.reply.err(key.error());
      return true;
    }
    // The call being answered is already in the tally: the first call to count that asks about
    // count itself gets 1, not 0.
    call.reply.ok(handler_calls(*key));
  } else {
    return false;
  }
  return true;
}

// ---- suites -----------------------------------------------------------------------------

struct SuiteConfig {
  bool app = true;                             // false: the tests run without an application
  bool site = false;                           // serve the stand-in site
  bool own_display = false;                    // a private X display with a window manager
  std::optional<std::uint32_t> portal;         // a fake settings portal answering this colour scheme
  bool portal_read_only = false;               // ... which has only the older Read method
  std::string setup_error;                     // the setup hook fails with this text
  std::function<void(fw::RunningApp&)> setup;  // instead of running tests
};

// A suite not named here keeps the defaults: an application that runs the tests, with no site,
// private display or portal. The name must equal the test suite's name, because main also builds
// the test filter from it.
SuiteConfig config_for(std::string_view suite) {
  SuiteConfig c;
  if (suite == "Process") c.app = false;
  if (suite == "Remote") c.site = true;
  if (suite == "Windows") c.own_display = true;
  if (suite == "ThemeDark") c.portal = 1;
  if (suite == "ThemeLight") c.portal = 2;
  if (suite == "ThemeReadOnly") c.portal = 1, c.portal_read_only = true;
  if (suite == "SetupFails") c.setup_error = "the hook says no";
  if (suite == "ExitFromWorker") {
    // The detached thread holds its own copy of the application handle, since the reference is
    // only lent to the hook. No test runs in this suite; the result is the process's exit code, 3.
    c.setup = [](fw::RunningApp& app) { std::thread([app] { (void)app.exit_app(3); }).detach(); };
  }
  if (suite == "LastWindowCloses") {
    c.setup = [](fw::RunningApp& app) {
      auto window = app.build_window(spec("main", "index.html"));
      if (!window) std::abort();
      // Nothing here asks the application to exit: the run ends when closing its only window ends
      // it, or else when the alarm set in main goes off.
      std::thread([window = *window] {
        std::this_thread::sleep_for(300ms);
        (void)window.close();
      }).detach();
    };
  }
  return c;
}

// ---- process-wide state of the harness -----------------------------------------------------

fw::RunningApp g_app;
// Holds the folder the site serves. It must outlive g_site, so the test thread resets the server
// first and the folder after it.
std::optional<velmo::test::TempDir> g_site_folder;
std::optional<velmo::test::StandinServer> g_site;
// Two names for one server and port. The host differs, so a browser treats them as separate
// origins, and only g_admitted goes into the access table. Both stay empty in suites without the
// site.
std::string g_admitted, g_foreign;
std::vector<pid_t> g_children;

// Starts a program that ends with this process (the main thread never exits before it).
pid_t start_child(std::vector<std::string> argv, int out_fd = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    // Linux ties this signal to the thread that forked, not to the whole process, so children must
    // be started from the main thread: one started from a short-lived thread would be ended with
    // it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (out_fd >= 0) dup2(out_fd, 3);
    // Not the test runner's output: a service the bus starts on demand (the accessibility
    // registry) inherits these and may outlive the suite, and ctest would wait for it.
    if (int null = ::open("/dev/null", O_WRONLY); null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
      // Descriptors 0 to 3 are left alone, since 3 may be the pipe on which the server reports.
      if (null > 3) close(null);
    }
    std::vector<char*> args;
    // argv is this function's own copy, so its strings are writable and live until the exec;
    // execvp needs the closing null pointer.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when the exec failed. _exit skips the exit handlers and the stdio buffers
    // copied from the parent, which would otherwise run or be written twice.
    _exit(127);
  }
  if (pid > 0) g_children.push_back(pid);
  return pid;
}

// Starts a server that writes where it listens, and a line feed, to its descriptor 3 once
// it takes clients; gives that line.
std::string start_server(std::vector<std::string> argv) {
  // An empty result covers every failure: no pipe, no fork, a program that could not be executed,
  // or one that ended without writing. Callers need only test for empty. There is no time limit
  // here besides the alarm in main.
  int fds[2];
  if (pipe(fds) != 0) return {};
  start_child(std::move(argv), fds[1]);
  // The parent must give up its write end before reading. While it held one, the death of the
  // child would not end the input, and the loop below would block.
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  return line;
}

// A private Xvfb display with openbox managing it: window state is then real.
bool start_own_display() {
  // With -displayfd the X server picks a free number itself, so suites running side by side do not
  // collide. If it writes 7, DISPLAY becomes :7.
  std::string number = start_server({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
  if (number.empty()) return false;
  // Set before openbox starts, because the child inherits the environment, and before the
  // application is built, so that its toolkit opens this display.
  if (!platform::env::set("DISPLAY", (":" + number).c_str())) return false;
  start_child({"openbox", "--sm-disable"});
  // Unlike the X server, openbox does not report on descriptor 3, so its readiness has to be
  // waited for.
  return wait_for_window_manager(15s);
}

// The order matters: the server needs the folder's path to start, and the frame page needs the
// server's port, so the pages are written after the start.
bool start_site() {
  velmo::test::StandinOptions options;
  auto folder = velmo::test::TempDir::make("framework-site");
  if (!folder) return false;
  g_site_folder.emplace(std::move(folder).value());
  options.static_dir = g_site_folder->path();
  options.max_seconds = 250;  // past this process's own bound
  options.routes_json =
      R"([{"path":"/slow","delay":20,"content_type":"text/html","body":"<!doctype html><body>slow</body>"}])";
  auto server = velmo::test::StandinServer::start(options);
  if (!server) {
    std::fprintf(stderr, "stand-in site: %s\n", server.error().c_str());
    return false;
  }
  g_site.emplace(std::move(server).value());
  g_admitted = "https://127.0.0.1:" + std::to_string(g_site->port());
  g_foreign = "https://localhost:" + std::to_string(g_site->port());
  auto write = [&](const char* name, const std::string& text) { std::ofstream(g_site_folder->path() / name) << text; };
  write("page.html", "<!doctype html><meta charset=utf-8><title>page</title><body>page</body>");
  // The frame tries the channel without the key and reports to its parent.
  write("frame-host.html",
        "<!doctype html><meta charset=utf-8><body><iframe id=f src=\"" + g_foreign + "/frame.html\"></iframe></body>");
  // Each typeof reads undefined when that global is absent from the frame. parentShell keeps the
  // text blocked when reading the parent throws, as it does across origins. raw tells a settled
  // answer, a rejection and a missing channel apart.
  write(
      "frame.html",
      "<!doctype html><meta charset=utf-8><body><script>"
      "var out = {shell: typeof window.__SHELL__, internals: typeof window.__SHELL_INTERNALS__,"
      " helper: typeof window.__t, parentShell: 'blocked'};"
      "try { out.parentShell = typeof parent.__SHELL__; } catch (e) {}"
      "var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shellIpc;"
      "var done = function (r) { out.raw = r; parent.postMessage(out, '*'); };"
      "if (h) h.postMessage('forged{}\\necho').then(function (v) { done(v === undefined ? 'undefined' : String(v)); },"
      " function (e) { done('rejected: ' + e.message); }); else done('no channel');"
      "</script></body>");
  return true;
}

// ---- a fake desktop settings portal on a session bus of its own ---------------------------

// Suites run side by side on the test bed's bus: the portal gets a private bus.
bool start_own_bus() {
  // --nofork keeps the daemon in the child that was started, so the parent-death signal reaches
  // the daemon itself.
  std::string address = start_server({"dbus-daemon", "--session", "--nofork", "--print-address=3"});
  if (address.empty()) return false;
  // start_portal looks the session bus up through this variable, so the bus has to be in place
  // before the portal starts.
  return platform::env::set("DBUS_SESSION_BUS_ADDRESS", address.c_str()).ok();
}

std::thread g_portal_thread;

bool start_portal(std::uint32_t scheme, bool read_only) {
  struct Ready {
    std::mutex m;
    std::condition_variable cv;
    std::optional<bool> ok;
  };
  // Shared, not on the stack: if the wait below gives up, the portal thread may still report later
  // and needs a live place to write to.
  auto ready = std::make_shared<Ready>();
  auto set = [ready](bool ok) {
    std::lock_guard lock(ready->m);
    ready->ok = ok;
    ready->cv.notify_all();
  };
  g_portal_thread = std::thread([scheme, read_only, set] {
    auto context = platform::GPtr<GMainContext>::adopt(g_main_context_new());
    // GDBus delivers an object's method calls in the context that is thread-default when the
    // object is registered. Pushed first, this one brings them to the loop at the end of this
    // thread and keeps them off the application's.
    g_main_context_push_thread_default(context.get());
    platform::GPtr<GError> error;
    auto address =
        platform::GPtr<char>::adopt(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    // A connection of the portal's own, not the shared one that GDBus hands to the rest of the
    // process, so the application meets the portal as a separate bus client.
    platform::GPtr<GDBusConnection> bus;
    if (address)
      bus = platform::GPtr<GDBusConnection>::adopt(
          g_dbus_connection_new_for_address_sync(address.get(),
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, error.out()));
    // Released by hand here, as is the reply further down: the thread stays in its loop until the
    // process ends, so the end of the scope is never reached.
    address = nullptr;
    if (!bus) return set(false);
    std::string xml =
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>";
    // GDBus refuses methods that the interface description does not list. Without ReadOne, a
    // client gets an error for it and can get the value only through Read.
    if (!read_only)
      xml +=
          "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
          "<arg type='v' direction='out'/></method>";
    xml += "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static std::uint32_t answer;
    // The handler is a plain function pointer and cannot capture, so the scheme reaches it through
    // a static. It is set before the object is registered, hence before any call can read it.
    answer = scheme;
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
           GDBusMethodInvocation* invocation, gpointer) {
          GVariant* value = g_variant_new_uint32(answer);
          // Read wraps its value in one variant more than ReadOne does. For scheme 1, ReadOne
          // returns a variant holding 1 and Read a variant holding a variant holding 1. The
          // arguments are not looked at, so every setting asked for gets this answer.
          if (std::string_view(method) == "Read") value = g_variant_new_variant(value);
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        },
        nullptr,
        nullptr,
        {}};
    // Registered before the name is requested: once a client can see the name, the object behind
    // it already exists.
    g_dbus_connection_register_object(bus.get(), "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable,
                                      nullptr, nullptr, nullptr);
    auto reply = platform::GPtr<GVariant>::adopt(
        g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    // Stays 0 when the request fails or takes longer than 5000 ms, and then the caller is told
    // false.
    guint32 result = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &result);
    reply = nullptr;
    set(result == 1);  // the primary owner
    auto loop = platform::GPtr<GMainLoop>::adopt(g_main_loop_new(context.get(), FALSE));
    g_main_loop_run(loop.get());
  });
  g_portal_thread.detach();
  std::unique_lock lock(ready->m);
  // Ten seconds leaves room for the five that the name request may take. No report by then counts
  // as a failure.
  ready->cv.wait_for(lock, 10s, [&] { return ready->ok.has_value(); });
  return ready->ok.value_or(false);
}

// WebKit trusts the stand-in site's certificate for both of its names. The hidden window
// that gives access to the web context is not admitted to any command.
fw::Status trust_site(fw::RunningApp& app) {
  // Runs in the setup hook, before the tests start, so that no test page of the site loads before
  // its certificate is accepted.
  auto boot = app.build_window([] {
    fw::WindowSpec s = spec("boot", "index.html");
    s.visible = false;
    return s;
  }());
  if (!boot) return platform::fail(boot.error());
  std::string cert = (g_site->ca_cert().parent_path() / "server.pem").string();
  // Starts as a failure, and only the last line of the callback clears it. The callback captures
  // by reference, so it has to finish before with_native_webview returns.
  fw::Status trusted = platform::fail("certificate not read");
  auto ran = boot->webview().with_native_webview([&](WebKitWebView* webview) {
    platform::GPtr<GError> error;
    auto certificate =
        platform::GPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_file(cert.c_str(), error.out()));
    if (!certificate) {
      trusted = platform::fail(error->message);
      return;
    }
    WebKitWebContext* context = webkit_web_view_get_context(webview);
    // The exception holds for one host name at a time. Both are needed, because the admitted and
    // the foreign origin use different names.
    webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(), "127.0.0.1");
    webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(), "localhost");
    trusted = {};
  });
  if (!ran) return ran;
  return trusted;
}

// ---- running a suite --------------------------------------------------------------------

int run_tests_without_app() { return RUN_ALL_TESTS(); }

// Call it after start_site: the access table is built from g_admitted, and an origin still empty
// at this point would leave out the remote grant.
fw::AppContext test_context() {
  fw::AppContext context;
  context.settings.product_name = "framework-e2e";
  context.settings.version = "2.3.4";
  context.settings.identifier = "io.test.framework";
  context.settings.with_global_api = true;
  context.assets = std::make_unique<fw::AssetTable>(compressed_assets().table);
  // Two by three pixels at four bytes each, 24 bytes in all. Static, so the pixels last as long as
  // the process, however the icon image refers to them.
  static const std::uint8_t icon[2 * 3 * 4] = {255, 0, 0, 255, 0, 255, 0, 255, 0,   0,   255, 255,
                                               0,   0, 0, 0,   9, 9,   9, 9,   200, 100, 50,  255};
  context.default_window_icon = fw::IconImage{icon, 2, 3};
  context.package.name = "framework-e2e";
  // Differs on purpose from the settings' 2.3.4 by its pre-release part, rc.1, so a test can tell
  // which of the two versions it was given.
  context.package.version = fw::SemVer{2, 3, 4, {"rc", "1"}, {}};
  context.access_table = access_table(g_admitted);
  context.global_api_scripts = {std::string(fw::global_api_script())};
  return context;
}

}  // namespace

fw::RunningApp& app() { return g_app; }
const std::string& admitted_origin() { return g_admitted; }
const std::string& foreign_origin() { return g_foreign; }
std::vector<Json> site_requests() { return g_site ? g_site->requests() : std::vector<Json>{}; }

int handler_calls(std::string_view name) {
  std::lock_guard lock(calls_mutex);
  auto it = calls.find(name);
  return it == calls.end() ? 0 : it->second;
}

fw::WindowSpec spec(std::string label, std::string where) {
  fw::WindowSpec s;
  s.label = std::move(label);
  if (where.starts_with("https://")) {
    auto parsed = platform::url::Url::parse(where);
    if (!parsed) std::abort();
    s.url = fw::WindowUrl::external(*parsed);
  } else {
    s.url = fw::WindowUrl::app(std::move(where));
  }
  s.title = s.label;
  s.width = 640;
  s.height = 480;
  // Runs before the page's own scripts. call never rejects: success comes back under ok, and a
  // failure under err with its JavaScript type, so a test can check whether the error was a
  // string.
  s.init_scripts.push_back(
      {"window.__initRan = true;"
       "window.__t = { call: async function (c, a) {"
       "  try { return { ok: await window.__SHELL__.invoke(c, a) }; } catch (e) { return { err: e, type: typeof e }; }"
       "} };",
       true});
  return s;
}

fw::Status wait_page(const fw::WindowHandle& window, const std::string& href, std::chrono::milliseconds bound) {
  std::string last;
  bool ok = wait_until(
      [&] {
        // While a page is being replaced the script may fail or time out. That only sets last, and
        // the next round asks again; the error surfaces only if the whole bound runs out. A script
        // begun just before the deadline can overrun it by up to five seconds.
        auto state = js(window, "return location.href + ' ' + document.readyState;", 5s);
        last = state ? (state->is_string() ? state->get<std::string>() : state->dump()) : state.error();
        return last == href + " complete";
      },
      bound);
  if (!ok) return platform::fail("page did not load " + href + " (last: " + last + ")");
  return {};
}

fw::Result<fw::WindowHandle> main_window() {
  // An existing main window is given back as it is, on whatever page an earlier test left it; only
  // a new one is sure to show index.html.
  if (auto w = g_app.window_by_label("main")) return *w;
  return open("main", "index.html");
}

fw::Status close_window(const fw::WindowHandle& window) {
  if (auto closed = window.close(); !closed) return closed;
  // A successful close does not yet mean the window is gone. Waiting until its label is unknown
  // lets the next test open a window with the same label.
  if (!wait_until([&] { return !g_app.window_by_label(window.label()); }))
    return platform::fail("window " + window.label() + " did not close");
  return {};
}

fw::Result<fw::WindowHandle> open(std::string label, std::string where, std::function<void(fw::WindowSpec&)> adjust) {
  fw::WindowSpec s = spec(label, where);
  if (adjust) adjust(s);
  std::string href = where.starts_with("https://") ? std::string(platform::url::Url::parse(where)->href())
                                                   : "shell://localhost/" + where;
  auto window = g_app.build_window(s);
  if (!window) return window;
  if (auto loaded = wait_page(*window, href); !loaded) return platform::fail(loaded.error());
  return window;
}

// Runs body as the body of an async function, so it needs its own return and may await; a promise
// it returns is waited for. Must not be called on the UI thread: the answer arrives through that
// thread's loop, which the wait would block.
fw::Result<Json> js(const fw::WindowHandle& window, const std::string& body, std::chrono::milliseconds bound) {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<fw::Result<Json>> result;
  };
  auto slot = std::make_shared<Slot>();
  // A C callback carries only a raw pointer, so a heap-allocated shared_ptr passes it a share of
  // the slot. A script that answers after the time bound then still writes into live memory.
  auto* held = new std::shared_ptr<Slot>(slot);
  auto started = window.webview().with_native_webview([body, held](WebKitWebView* webview) {
    webkit_web_view_call_async_javascript_function(
        webview, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto slot = *static_cast<std::shared_ptr<Slot>*>(data);
          delete static_cast<std::shared_ptr<Slot>*>(data);
          platform::GPtr<GError> error;
          auto value = platform::GPtr<JSCValue>::adopt(
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, error.out()));
          fw::Result<Json> out = platform::fail("no result");
          if (!value) {
            out = platform::fail(std::string("script failed: ") + (error ? error->message : "?"));
          } else {
            // undefined has no JSON form, so it is mapped to null here; a caller cannot tell a
            // script that returned nothing from one that returned null.
            auto text = platform::GPtr<char>::adopt(
                jsc_value_is_undefined(value.get()) ? nullptr : jsc_value_to_json(value.get(), 0));
            auto parsed = text ? platform::json::read(text.get()) : fw::Result<Json>(Json(nullptr));
            out = parsed ? std::move(parsed) : fw::Result<Json>(platform::fail("result is not JSON"));
          }
          std::lock_guard lock(slot->m);
          slot->result.emplace(std::move(out));
          slot->cv.notify_all();
        },
        held);
  });
  if (!started) {
    // The callback will not run in this case, so the share it would have freed is freed here.
    delete held;
    return platform::fail(started.error());
  }
  std::unique_lock lock(slot->m);
  if (!slot->cv.wait_for(lock, bound, [&] { return slot->result.has_value(); }))
    return platform::fail("script did not answer in time");
  return std::move(*slot->result);
}

Json invoke(const fw::WindowHandle& window, const std::string& command, const std::string& args_js) {
  // The command is quoted as a JSON string, but args_js goes in as JavaScript source. It can
  // therefore be any expression, typed arrays included, and must not be empty.
  auto result = js(window, "return await window.__t.call(" + Json(command).dump() + ", " + args_js + ");");
  // A failure to run the script at all is put under its own key, apart from the ok and err of a
  // command that did answer.
  if (!result) return {{"harness", result.error()}};
  return *result;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Tested before the clock, so even a bound of zero gives the condition one try.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool on_ui(const std::function<void()>& fn, std::chrono::milliseconds bound) {
  // Shared with the posted function, which may run after the wait has given up. False means not
  // posted or not finished in time, so anything fn refers to must outlive a late run.
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (!fw::post_to_ui([fn, done] {
        fn();
        *done = true;
      }))
    return false;
  return wait_until([&] { return done->load(); }, bound);
}

StderrCapture::StderrCapture() {
  // Empties the stream first, so text written before the capture goes to the old target. The swap
  // below acts on descriptor 2 itself and so also catches output that bypasses stdio, from every
  // thread.
  std::fflush(stderr);
  std::string name = (std::filesystem::temp_directory_path() / "framework-stderr.XXXXXX").string();
  int fd = mkstemp(name.data());
  // Taken after mkstemp, which replaces the X characters in name with the real ending.
  file_ = name;
  saved_ = dup(2);
  dup2(fd, 2);
  close(fd);
}

StderrCapture::~StderrCapture() {
  // Flushed while descriptor 2 still points at the file, so captured text does not spill into the
  // restored output. Nested captures must end in reverse order, since each restores what it found.
  std::fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  std::filesystem::remove(file_);
}

// Gives everything since the capture began, not just what is new since the last call; reading
// through a separate stream leaves the capture running.
std::string StderrCapture::text() const {
  std::fflush(stderr);
  std::ifstream in(file_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace e2e

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: framework_e2e <Suite> [gtest flags]\n");
    return 2;
  }
  std::string suite = argv[1];
  if (std::getenv("FRAMEWORK_E2E_STDERR_TO_STDOUT")) dup2(1, 2);
  // A stuck run must end: the tests' own waits are bounded, this bounds the whole.
  alarm(240);
  // For the suite Remote this gives --gtest_filter=Remote.*. Flags from the command line come
  // after it, so a filter given there takes its place.
  std::string filter = "--gtest_filter=" + suite + ".*";
  std::vector<char*> gtest_argv{argv[0], filter.data()};
  for (int i = 2; i < argc; ++i) gtest_argv.push_back(argv[i]);
  int gtest_argc = int(gtest_argv.size());
  testing::InitGoogleTest(&gtest_argc, gtest_argv.data());

  e2e::SuiteConfig config = e2e::config_for(suite);
  // Leaves before any window system or bus is touched, so this suite's tests must not use app() or
  // the window helpers.
  if (!config.app) return e2e::run_tests_without_app();
  if (config.own_display && !e2e::start_own_display()) {
    std::fprintf(stderr, "no private display with a window manager\n");
    return 1;
  }
  if (config.site && !e2e::start_site()) return 1;
  // The bus comes first: the portal takes its name on whichever session bus the environment names
  // at that moment.
  if (config.portal && (!e2e::start_own_bus() || !e2e::start_portal(*config.portal, config.portal_read_only))) {
    std::fprintf(stderr, "the fake portal could not take its bus name\n");
    return 1;
  }

  auto built = fw::AppBuilder()
                   .invoke_handler(e2e::test_handler)
                   .setup([config](fw::RunningApp& app) -> fw::Status {
                     // Stored before the test thread starts, as the window helpers reach the
                     // application only through this copy.
                     e2e::g_app = app;
                     if (!config.setup_error.empty()) return platform::fail(config.setup_error);
                     if (config.site)
                       if (auto trusted = e2e::trust_site(app); !trusted) return trusted;
                     if (config.setup) {
                       config.setup(app);
                       return {};
                     }
                     // The tests block while they wait for pages, so they cannot run in the hook
                     // itself: the UI thread has to return to its loop to answer them.
                     std::thread([app] {
                       int failed = RUN_ALL_TESTS();
                       std::fflush(stdout);
                       // The process ends with _exit: stop the site and remove its files first.
                       e2e::g_site.reset();
                       e2e::g_site_folder.reset();
                       (void)app.exit_app(failed ? 1 : 0);
                     }).detach();
                     return {};
                   })
                   .build(e2e::test_context());
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
    return 1;
  }
  built->run();
}
