// Windows and their page views: building them, the registry of labels, window events,
// and the window and page-view operations behind the handles.
#include <algorithm>
#include <cmath>

#include "core.h"

namespace fw {

using detail::AppCore;
using detail::WindowRecord;

namespace detail {

std::weak_ptr<WindowRecord>* new_weak(const std::shared_ptr<WindowRecord>& record) {
  return new std::weak_ptr<WindowRecord>(record);
}

void free_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowRecord>*>(data); }

namespace {

template <class Callback>
void connect(gpointer instance, const char* signal, Callback callback, const std::shared_ptr<WindowRecord>& record) {
  g_signal_connect_data(instance, signal, G_CALLBACK(callback), new_weak(record), free_weak, GConnectFlags(0));
}

std::string first_address(const WindowUrl& url) {
  if (url.kind == WindowUrl::Kind::External) return url.value;
  std::string_view path = url.value;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kAssetOrigin) + "/" + std::string(path);
}

// Starts the name look-up of a page's host (and with it the network process) while the page
// view and its web process are still being made, so the first request need not wait for it.
void prefetch_host(WebKitWebContext* context, const WindowUrl& url) {
  if (url.kind != WindowUrl::Kind::External) return;
  auto parsed = platform::url::Url::parse(url.value);
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http")) return;
  std::string host(parsed->hostname());
  if (host.empty() || host.front() == '[') return;  // no look-up for an IPv6 address
  webkit_web_context_prefetch_dns(context, host.c_str());
}

void add_script(WebKitUserContentManager* manager, const std::string& source, bool top_frame_only) {
  auto script = platform::GPtr<WebKitUserScript>::adopt(webkit_user_script_new(
      source.c_str(), top_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

int logical_pixels(double value) { return int(std::lround(std::clamp(value, 1.0, 1e6))); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  if (auto record = lock_weak(data)) emit_window_event(*record, {WindowEventKind::CloseRequested});
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto record = lock_weak(data);
  if (!record || !record->window) return;
  // The window is gone for its handles before its listeners hear of it.
  record->window = nullptr;
  record->webview = nullptr;
  record->page_listeners.clear();
  auto listeners = std::move(record->listeners);
  record->listeners.clear();
  for (auto& listener : listeners) listener({WindowEventKind::Destroyed});
  auto core = current_core();
  if (!core) return;
  bool last = false;
  {
    std::lock_guard lock(core->mutex);
    auto it = core->windows.find(record->label);
    if (it != core->windows.end() && it->second == record) core->windows.erase(it);
    last = core->windows.empty();
  }
  if (last) core->request_exit(0);
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  if (auto record = lock_weak(data)) emit_window_event(*record, {WindowEventKind::Focused, true});
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  if (auto record = lock_weak(data)) emit_window_event(*record, {WindowEventKind::Focused, false});
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto record = lock_weak(data);
  if (!record) return FALSE;
  bool moved = event->x != record->last_x || event->y != record->last_y;
  bool resized = event->width != record->last_width || event->height != record->last_height;
  record->last_x = event->x;
  record->last_y = event->y;
  record->last_width = event->width;
  record->last_height = event->height;
  if (record->requested_size == std::pair{event->width, event->height}) record->requested_size.reset();
  if (moved) emit_window_event(*record, {WindowEventKind::Moved});
  if (resized) emit_window_event(*record, {WindowEventKind::Resized});
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  if (auto record = lock_weak(data)) {
    record->state = event->new_window_state;
    // The window manager decides the size of a maximized or full-screen window.
    if (event->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))
      record->requested_size.reset();
  }
  return FALSE;
}

void on_scale_factor(GObject*, GParamSpec*, gpointer data) {
  if (auto record = lock_weak(data)) emit_window_event(*record, {WindowEventKind::ScaleFactorChanged});
}

void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  if (auto record = lock_weak(data)) {
    end_page_listeners(*record);
    track_page_address(*record, webview, true);
  }
}

void on_uri_changed(WebKitWebView* webview, GParamSpec*, gpointer data) {
  if (auto record = lock_weak(data)) track_page_address(*record, webview, false);
}

// Centres the window on its monitor's work area; before it is shown, when it is mapped.
void center_window(WindowRecord& record) {
  GtkWindow* window = record.window;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk_window || !gtk_widget_get_mapped(GTK_WIDGET(window))) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    return;
  }
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window);
  if (!monitor) return;
  GdkRectangle area, frame;
  gdk_monitor_get_workarea(monitor, &area);
  gdk_window_get_frame_extents(gdk_window, &frame);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  // A size just asked for may not have reached the window yet: centre for that size.
  auto [target_width, target_height] = record.requested_size.value_or(std::pair{width, height});
  int outer_width = target_width + (frame.width - width);
  int outer_height = target_height + (frame.height - height);
  int x = area.x + std::max(0, (area.width - outer_width) / 2);
  int y = area.y + std::max(0, (area.height - outer_height) / 2);
  gtk_window_move(window, x, y);
}

void clear_finished(GObject* source, GAsyncResult* result, gpointer data) {
  webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
  auto record = lock_weak(data);
  free_weak(data, nullptr);
  if (!record || --record->clears_running > 0) return;
  std::vector<std::string> waiting = std::move(record->navigations_waiting);
  record->navigations_waiting.clear();
  // Each load replaces the one before it: only the last address matters.
  if (record->webview && !waiting.empty()) webkit_web_view_load_uri(record->webview, waiting.back().c_str());
}

}  // namespace

void emit_window_event(WindowRecord& record, const WindowEvent& event) {
  // A listener may add listeners or close the window: call a snapshot.
  auto listeners = record.listeners;
  for (auto& listener : listeners) listener(event);
}

std::vector<std::shared_ptr<WindowRecord>> window_records(const AppCore& core) {
  std::lock_guard lock(core.mutex);
  std::vector<std::shared_ptr<WindowRecord>> out;
  out.reserve(core.windows.size());
  for (auto& [label, record] : core.windows) out.push_back(record);
  return out;
}

std::shared_ptr<WindowRecord> find_record(const AppCore& core, std::string_view label) {
  std::lock_guard lock(core.mutex);
  auto it = core.windows.find(label);
  return it == core.windows.end() ? nullptr : it->second;
}

Result<WindowHandle> build_window_now(const std::shared_ptr<AppCore>& core, WindowSpec spec) {
  if (!plain_name(spec.label))
    return platform::fail("invalid window label `" + spec.label +
                          "`: use letters, digits, \"-\", \"/\", \":\" and \"_\"");
  if (find_record(*core, spec.label))
    return platform::fail("a window with the label `" + spec.label + "` already exists");

  auto record = std::make_shared<WindowRecord>();
  record->label = spec.label;
  record->weak_self = std::make_shared<std::weak_ptr<WindowRecord>>(record);
  record->drag_drop_handler = spec.drag_drop_handler;

  prefetch_host(core->web_context.get(), spec.url);
  auto manager = platform::GPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager.get(), kChannelName, nullptr))
    return platform::fail("the command channel of window `" + spec.label + "` could not be opened");
  connect_channel(manager.get(), record);
  add_script(manager.get(), core->channel_script, true);
  if (core->context.settings.with_global_api)
    for (const auto& script : core->context.global_api_scripts) add_script(manager.get(), script, true);
  for (const auto& script : spec.init_scripts) add_script(manager.get(), script.source, script.main_frame_only);

  auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->web_context.get(),
                                               "user-content-manager", manager.get(), nullptr));
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, logical_pixels(spec.width), logical_pixels(spec.height));
  if (spec.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = logical_pixels(spec.min_size->first);
    geometry.min_height = logical_pixels(spec.min_size->second);
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.maximized) gtk_window_maximize(window);
  record->window = window;
  record->webview = webview;

  connect(window, "delete-event", on_delete, record);
  connect(window, "destroy", on_destroy, record);
  connect(window, "focus-in-event", on_focus_in, record);
  connect(window, "focus-out-event", on_focus_out, record);
  connect(window, "configure-event", on_configure, record);
  connect(window, "window-state-event", on_window_state, record);
  connect(window, "notify::scale-factor", on_scale_factor, record);
  connect(webview, "load-changed", on_load_changed, record);
  connect(webview, "notify::uri", on_uri_changed, record);
  if (spec.drag_drop_handler) connect_file_drops(record);

  {
    std::lock_guard lock(core->mutex);
    core->windows.emplace(record->label, record);
  }
  webkit_web_view_load_uri(webview, first_address(spec.url).c_str());
  gtk_widget_show(GTK_WIDGET(webview));
  if (spec.focused) gtk_widget_grab_focus(GTK_WIDGET(webview));
  else gtk_window_set_focus_on_map(window, FALSE);
  if (spec.visible) {
    if (spec.focused) gtk_window_present(window);
    else gtk_widget_show(GTK_WIDGET(window));
  }
  return Internals::window(*record);
}

Status on_record(const std::shared_ptr<std::weak_ptr<WindowRecord>>& weak, std::function<Status(WindowRecord&)> fn) {
  if (!weak) return platform::fail(std::string(kWindowGoneText));
  if (on_ui_thread()) {
    auto record = weak->lock();
    if (!record || !record->window) return platform::fail(std::string(kWindowGoneText));
    return fn(*record);
  }
  if (weak->expired()) return platform::fail(std::string(kWindowGoneText));
  bool posted = post_to_ui([weak, fn = std::move(fn)] {
    auto record = weak->lock();
    if (record && record->window) (void)fn(*record);
  });
  if (!posted) return platform::fail(std::string(kEndingText));
  return {};
}

}  // namespace detail

namespace {

std::shared_ptr<std::weak_ptr<WindowRecord>> weak_of(const std::shared_ptr<void>& impl) {
  return std::static_pointer_cast<std::weak_ptr<WindowRecord>>(impl);
}

std::shared_ptr<WindowRecord> live(const std::shared_ptr<void>& impl) {
  auto weak = weak_of(impl);
  return weak ? weak->lock() : nullptr;
}

// A window operation without a result of its own.
Status window_op(const std::shared_ptr<void>& impl, void (*op)(WindowRecord&)) {
  return detail::on_record(weak_of(impl), [op](WindowRecord& record) -> Status {
    op(record);
    return {};
  });
}

}  // namespace

WindowHandle Internals::window(const WindowRecord& record) {
  WindowHandle handle;
  handle.label_ = record.label;
  handle.impl_ = record.weak_self;
  return handle;
}

WebViewHandle Internals::webview(const WindowRecord& record) { return window(record).webview(); }

std::shared_ptr<WindowRecord> Internals::record(const WindowHandle& handle) { return live(handle.impl_); }

std::shared_ptr<WindowRecord> Internals::record(const WebViewHandle& handle) { return live(handle.impl_); }

WebViewHandle WindowHandle::webview() const {
  WebViewHandle handle;
  handle.label_ = label_;
  handle.impl_ = impl_;
  return handle;
}

Status WindowHandle::show() const {
  return window_op(impl_, [](WindowRecord& r) {
    gtk_widget_show(GTK_WIDGET(r.window));
    if (r.state & GDK_WINDOW_STATE_ICONIFIED) gtk_window_deiconify(r.window);
  });
}

Status WindowHandle::set_focus() const {
  return window_op(impl_, [](WindowRecord& r) {
    gtk_window_present(r.window);
    gtk_widget_grab_focus(GTK_WIDGET(r.webview));
  });
}

Status WindowHandle::close() const {
  return window_op(impl_, [](WindowRecord& r) { gtk_window_close(r.window); });
}

Status WindowHandle::unmaximize() const {
  return window_op(impl_, [](WindowRecord& r) { gtk_window_unmaximize(r.window); });
}

Status WindowHandle::maximize() const {
  return window_op(impl_, [](WindowRecord& r) { gtk_window_maximize(r.window); });
}

Status WindowHandle::set_fullscreen(bool on) const {
  if (on) return window_op(impl_, [](WindowRecord& r) { gtk_window_fullscreen(r.window); });
  return window_op(impl_, [](WindowRecord& r) { gtk_window_unfullscreen(r.window); });
}

Status WindowHandle::set_decorations(bool on) const {
  return detail::on_record(weak_of(impl_), [on](WindowRecord& r) -> Status {
    gtk_window_set_decorated(r.window, on);
    return {};
  });
}

Status WindowHandle::center() const { return window_op(impl_, detail::center_window); }

Status WindowHandle::set_size(double width, double height) const {
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0)
    return platform::fail("invalid window size");
  return detail::on_record(weak_of(impl_), [width, height](WindowRecord& r) -> Status {
    int w = detail::logical_pixels(width), h = detail::logical_pixels(height);
    r.requested_size = std::pair{w, h};
    gtk_window_resize(r.window, w, h);
    return {};
  });
}

Status WindowHandle::add_window_listener(std::function<void(const WindowEvent&)> fn) const {
  return detail::on_record(weak_of(impl_), [fn = std::move(fn)](WindowRecord& r) -> Status {
    r.listeners.push_back(fn);
    return {};
  });
}

Result<std::string> WebViewHandle::current_url() const {
  auto weak = weak_of(impl_);
  return detail::ui_call<std::string>([weak]() -> Result<std::string> {
    auto record = weak ? weak->lock() : nullptr;
    if (!record || !record->webview) return platform::fail(std::string(detail::kWindowGoneText));
    const char* uri = webkit_web_view_get_uri(record->webview);
    return std::string(uri ? uri : "about:blank");
  });
}

Status WebViewHandle::navigate(const platform::url::Url& to) const {
  return detail::on_record(weak_of(impl_), [href = std::string(to.href())](WindowRecord& r) -> Status {
    // After a clear of the website data, load only once the clear has ended.
    if (r.clears_running > 0) r.navigations_waiting.push_back(href);
    else webkit_web_view_load_uri(r.webview, href.c_str());
    return {};
  });
}

Status WebViewHandle::clear_browsing_data() const {
  return detail::on_record(weak_of(impl_), [](WindowRecord& r) -> Status {
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(r.webview);
    auto self = r.weak_self->lock();
    ++r.clears_running;
    webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, detail::clear_finished,
                                      detail::new_weak(self));
    return {};
  });
}

std::optional<platform::url::Url> committed_page_url(WebKitWebView* view) {
  auto core = detail::current_core();
  if (!core || !view) return std::nullopt;
  for (const auto& record : detail::window_records(*core))
    if (record->webview == view) return record->page_url;
  return std::nullopt;
}

Status WebViewHandle::with_native_webview(std::function<void(WebKitWebView*)> fn) const {
  return detail::on_record(weak_of(impl_), [fn = std::move(fn)](WindowRecord& r) -> Status {
    fn(r.webview);
    return {};
  });
}

}  // namespace fw
