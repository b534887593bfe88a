// Window operations and window state, on a private display managed by openbox (so that
// maximising, sizing, centring and focus are real): the GTK state is read back on the UI
// thread, and the window plugin's queries are asked through the channel.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "harness.h"

namespace e2e {
namespace {

// The shape of a successful reply. Replies are compared as whole objects, so ok(true) matches only
// {"ok": true} and an error reply fails the check with its text printed.
Json ok(Json value) { return {{"ok", std::move(value)}}; }

// Reads a value of the window's GTK state on the UI thread.
template <class T>
T read_ui(const fw::WindowHandle& w, std::function<T(GtkWindow*)> read) {
  // Value-initialised because the results of both calls below are dropped: if the reader never
  // runs, the caller gets false or 0x0. The lambdas write to this frame by reference, so the read
  // has to be finished when on_ui returns.
  T out{};
  (void)on_ui([&] {
    (void)w.webview().with_native_webview(
        [&](WebKitWebView* webview) { out = read(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(webview)))); });
  });
  return out;
}

// The size in GTK's logical pixels, without the window manager's title bar and borders.
std::pair<int, int> size_of(const fw::WindowHandle& w) {
  return read_ui<std::pair<int, int>>(w, [](GtkWindow* g) {
    int width = 0, height = 0;
    gtk_window_get_size(g, &width, &height);
    return std::pair{width, height};
  });
}

// T is named explicitly here and below, so a plain GTK function converts to the std::function
// parameter and its gboolean becomes a bool.
bool maximized(const fw::WindowHandle& w) { return read_ui<bool>(w, gtk_window_is_maximized); }
bool active(const fw::WindowHandle& w) { return read_ui<bool>(w, gtk_window_is_active); }
bool decorated(const fw::WindowHandle& w) { return read_ui<bool>(w, gtk_window_get_decorated); }
bool visible(const fw::WindowHandle& w) {
  return read_ui<bool>(w, [](GtkWindow* g) { return bool(gtk_widget_get_visible(GTK_WIDGET(g))); });
}
bool fullscreen(const fw::WindowHandle& w) {
  return read_ui<bool>(w, [](GtkWindow* g) {
    // A widget has no GdkWindow until it is realised; such a window counts as not fullscreen.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(g));
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
  });
}

// The frame's offset from being centred on the monitor's work area.
std::pair<int, int> off_centre(const fw::WindowHandle& w) {
  return read_ui<std::pair<int, int>>(w, [](GtkWindow* g) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(g));
    GdkRectangle frame, area;
    // Unlike size_of, the frame extents take in the title bar and borders, so it is the whole
    // frame that is measured against the work area.
    gdk_window_get_frame_extents(gdk, &frame);
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk), &area);
    // Centre minus centre on each axis. A 900x700 frame at 350,150 in a 1600x1000 area at 0,0
    // gives 350 + 450 - 800 = 0 and 150 + 350 - 500 = 0.
    return std::pair{frame.x + frame.width / 2 - (area.x + area.width / 2),
                     frame.y + frame.height / 2 - (area.y + area.height / 2)};
  });
}

// The tests count on a window labelled "main" being open beside their own:
// QueriesAnswerThroughTheChannel looks it up without opening it.
class Windows : public MainWindowTest {};

// One window goes through all the steps, and each state is undone before the next step starts. The
// window manager applies changes some time after the call returns, so GTK's state is waited for
// first and the plugin is asked only then.
TEST_F(Windows, OperationsTakeEffect) {
  auto opened = open("win-ops", "index.html");
  ASSERT_TRUE(opened.ok()) << opened.error();
  fw::WindowHandle w = *opened;
  EXPECT_EQ(size_of(w), std::pair(640, 480));

  ASSERT_TRUE(w.maximize().ok());
  EXPECT_TRUE(wait_until([&] { return maximized(w); }));
  EXPECT_EQ(invoke(w, "plugin:window|is_maximized"), ok(true));
  ASSERT_TRUE(w.unmaximize().ok());
  EXPECT_TRUE(wait_until([&] { return !maximized(w); }));
  // Leaving the maximised state has to give back the size from before it, not just clear the flag.
  EXPECT_TRUE(wait_until([&] { return size_of(w) == std::pair(640, 480); }));

  ASSERT_TRUE(w.set_fullscreen(true).ok());
  EXPECT_TRUE(wait_until([&] { return fullscreen(w); }));
  EXPECT_EQ(invoke(w, "plugin:window|is_fullscreen"), ok(true));
  ASSERT_TRUE(w.set_fullscreen(false).ok());
  EXPECT_TRUE(wait_until([&] { return !fullscreen(w); }));

  ASSERT_TRUE(w.set_decorations(false).ok());
  EXPECT_TRUE(wait_until([&] { return !decorated(w); }));
  EXPECT_EQ(invoke(w, "plugin:window|is_decorated"), ok(false));
  ASSERT_TRUE(w.set_decorations(true).ok());
  EXPECT_TRUE(wait_until([&] { return decorated(w); }));

  // Sizing then centring at once: the centre is that of the new size.
  ASSERT_TRUE(w.set_size(900, 700).ok());
  // Asked for without waiting for the new size to arrive, so the position has to be worked out
  // from the requested size.
  ASSERT_TRUE(w.center().ok());
  EXPECT_TRUE(wait_until([&] { return size_of(w) == std::pair(900, 700); }));
  EXPECT_TRUE(wait_until([&] {
    auto [dx, dy] = off_centre(w);
    // Two pixels leave room for rounding in the halving. Centring by the old 640x480 would miss by
    // (900 - 640) / 2 = 130 and (700 - 480) / 2 = 110, far outside that.
    return std::abs(dx) <= 2 && std::abs(dy) <= 2;
  })) << off_centre(w).first
      << "," << off_centre(w).second;
  Json size = invoke(w, "plugin:window|inner_size");
  // The plugin answers in device pixels and GTK in logical ones: at scale 2 the expected size is
  // 1800x1400.
  int scale = invoke(w, "plugin:window|scale_factor")["ok"].get<int>();
  EXPECT_EQ(size, ok({{"width", 900 * scale}, {"height", 700 * scale}}));

  ASSERT_TRUE(w.set_focus().ok());
  EXPECT_TRUE(wait_until([&] { return active(w); }));
  EXPECT_EQ(invoke(w, "plugin:window|is_focused"), ok(true));

  EXPECT_EQ(invoke(w, "plugin:window|internal_toggle_maximize"), ok(nullptr));
  // The second toggle goes by the current state, so the first has to have taken effect before it
  // is sent.
  EXPECT_TRUE(wait_until([&] { return maximized(w); }));
  EXPECT_EQ(invoke(w, "plugin:window|internal_toggle_maximize"), ok(nullptr));
  EXPECT_TRUE(wait_until([&] { return !maximized(w); }));
  close(w);
}

TEST_F(Windows, TheSpecIsApplied) {
  auto big = open("win-spec", "index.html", [](fw::WindowSpec& s) {
    // The escapes are the two UTF-8 bytes of one non-ASCII letter, which has to come back
    // unchanged in the title query.
    s.title = "Spec \xc3\xbc";
    s.width = 700;
    s.height = 500;
    // Below the starting 700x500, so it plays no part until the 300x200 request, which it raises
    // on both axes.
    s.min_size = std::pair{600.0, 450.0};
    // Hides the requested size at first: 700x500 can be checked only after unmaximize.
    s.maximized = true;
  });
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_TRUE(wait_until([&] { return maximized(*big); }));
  EXPECT_EQ(invoke(*big, "plugin:window|title"), ok("Spec \xc3\xbc"));
  ASSERT_TRUE(big->unmaximize().ok());
  EXPECT_TRUE(wait_until([&] { return size_of(*big) == std::pair(700, 500); }));
  // The minimum size holds against a smaller request.
  ASSERT_TRUE(big->set_size(300, 200).ok());
  EXPECT_TRUE(wait_until([&] { return size_of(*big) == std::pair(600, 450); }))
      << size_of(*big).first << "x" << size_of(*big).second;
  close(*big);

  auto hidden = app().build_window([] {
    fw::WindowSpec s = spec("win-hidden", "index.html");
    s.visible = false;
    return s;
  }());
  ASSERT_TRUE(hidden.ok()) << hidden.error();
  // The page has to load and answer calls while its window is not shown, so the wait goes by the
  // page's address.
  ASSERT_TRUE(wait_page(*hidden, "shell://localhost/index.html").ok());
  EXPECT_FALSE(visible(*hidden));
  EXPECT_EQ(invoke(*hidden, "plugin:window|is_visible"), ok(false));
  ASSERT_TRUE(hidden->show().ok());
  EXPECT_TRUE(wait_until([&] { return visible(*hidden); }));
  close(*hidden);
}

TEST_F(Windows, FocusChangesReachWindowListeners) {
  auto a = open("win-a", "index.html");
  ASSERT_TRUE(a.ok()) << a.error();
  // The focus must have arrived before the listener is added, so that what it records next is the
  // loss to win-b.
  ASSERT_TRUE(wait_until([&] { return active(*a); }));
  // Guards focus, which the listener fills while the test's thread polls it.
  std::mutex m;
  std::vector<bool> focus;  // gained or lost, in order
  ASSERT_TRUE(a->add_window_listener([&](const fw::WindowEvent& e) {
                 if (e.kind != fw::WindowEventKind::Focused) return;
                 std::lock_guard lock(m);
                 focus.push_back(e.focused);
               }).ok());
  auto b = open("win-b", "index.html");  // takes the focus when shown
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_TRUE(wait_until([&] { return active(*b) && !active(*a); }));
  ASSERT_TRUE(a->set_focus().ok());
  EXPECT_TRUE(wait_until([&] { return active(*a); }));
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(m);
    return focus.size() >= 2;
  }));
  {
    std::lock_guard lock(m);
    ASSERT_GE(focus.size(), 2u);
    // Only the last two entries are judged, lost and then gained; earlier focus changes may stand
    // before them.
    EXPECT_FALSE(focus[focus.size() - 2]);
    EXPECT_TRUE(focus.back());
  }

  // A window built without the focus leaves it where it is.
  auto c = open("win-c", "index.html", [](fw::WindowSpec& s) { s.focused = false; });
  ASSERT_TRUE(c.ok()) << c.error();
  // Until win-c is showing, the two focus checks below would hold without proving anything.
  EXPECT_TRUE(wait_until([&] { return visible(*c); }));
  EXPECT_FALSE(active(*c));
  EXPECT_TRUE(active(*a));
  for (auto* w : {&*a, &*b, &*c}) close(*w);
}

TEST_F(Windows, QueriesAnswerThroughTheChannel) {
  auto opened = open("win-q", "index.html");
  ASSERT_TRUE(opened.ok()) << opened.error();
  fw::WindowHandle w = *opened;
  Json all = invoke(w, "plugin:window|get_all_windows")["ok"];
  EXPECT_NE(std::find(all.begin(), all.end(), "win-q"), all.end()) << all;
  EXPECT_NE(std::find(all.begin(), all.end(), "main"), all.end()) << all;
  // The label argument picks the window asked about; without it the calling window answers. An
  // unknown label gives an error reply, not a null title.
  EXPECT_EQ(invoke(w, "plugin:window|title", "{label: 'main'}"), ok("main"));
  EXPECT_EQ(invoke(w, "plugin:window|title", "{label: 'nobody'}"),
            Json({{"err", "window not found"}, {"type", "string"}}));
  EXPECT_EQ(invoke(w, "plugin:window|theme"), ok("light"));
  EXPECT_EQ(invoke(w, "plugin:window|is_resizable"), ok(true));
  EXPECT_EQ(invoke(w, "plugin:window|is_minimized"), ok(false));
  int scale = invoke(w, "plugin:window|scale_factor")["ok"].get<int>();
  Json monitor = invoke(w, "plugin:window|current_monitor")["ok"];
  // The private display is a single monitor of 1600x1000 logical pixels, scaled here like the
  // window sizes.
  EXPECT_EQ(monitor["size"], Json({{"width", 1600 * scale}, {"height", 1000 * scale}})) << monitor;
  EXPECT_EQ(monitor["scale_factor"], scale);
  EXPECT_EQ(invoke(w, "plugin:window|available_monitors")["ok"].size(), 1u);
  // The page fills the whole window, so its size is the window's 640x480.
  EXPECT_EQ(invoke(w, "plugin:webview|webview_size"), ok({{"width", 640 * scale}, {"height", 480 * scale}}));
  Json views = invoke(w, "plugin:webview|get_all_webviews")["ok"];
  // A window's webview carries the same label as the window itself.
  EXPECT_NE(std::find(views.begin(), views.end(), Json({{"label", "win-q"}, {"window_label", "win-q"}})), views.end());
  Json inner = invoke(w, "plugin:window|inner_position")["ok"];
  Json outer = invoke(w, "plugin:window|outer_position")["ok"];
  EXPECT_GE(inner["y"].get<int>(), outer["y"].get<int>());  // the title bar is above the page
  close(w);
}

}  // namespace
}  // namespace e2e
