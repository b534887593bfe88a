// The core plugins: commands named "plugin:" + plugin + "|" + command, served on the UI
// thread once admission has passed, each by one row of the table below. Sizes and
// positions are physical pixels ({"width","height"}, {"x","y"}); the scale factor is its
// own query.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "core.h"
#include "platform/env.h"

namespace fw::detail {
namespace {

// GTK and GDK measure in logical pixels, so each value is multiplied by the integer scale: a
// window of 800 by 600 at scale 2 is answered as 1600 by 1200.
Json size_json(int width, int height, int scale) { return {{"width", width * scale}, {"height", height * scale}}; }
Json position_json(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }

// A null monitor becomes JSON null, so callers can pass the result of a lookup straight in without
// a check of their own.
Json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  // GDK may have no model name for a monitor; the name is then null rather than a missing key.
  return {{"name", model ? Json(model) : Json(nullptr)},
          {"position", position_json(geometry.x, geometry.y, scale)},
          {"size", size_json(geometry.width, geometry.height, scale)},
          {"work_area",
           {{"position", position_json(work.x, work.y, scale)}, {"size", size_json(work.width, work.height, scale)}}},
          {"scale_factor", scale}};
}

GdkDisplay* display() { return gdk_display_get_default(); }

// GDK can have a display without naming a primary monitor; the first monitor then stands in. The
// result is null only without a display or without a monitor, and monitor_json turns that into
// JSON null.
GdkMonitor* primary_monitor() {
  GdkDisplay* d = display();
  if (!d) return nullptr;
  GdkMonitor* primary = gdk_display_get_primary_monitor(d);
  return primary ? primary : gdk_display_get_monitor(d, 0);
}

// The first identifier of each list brings its own mark and later ones a dot: 1.2.3 with
// pre-release parts beta and 1 and build part 7 gives "1.2.3-beta.1+7". An empty list adds
// nothing, not even its mark.
std::string semver_text(const SemVer& v) {
  std::string text = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) text += (i ? "." : "-") + v.pre[i];
  for (std::size_t i = 0; i < v.build.size(); ++i) text += (i ? "." : "+") + v.build[i];
  return text;
}

// The window a query is about: its "label" argument, else the calling window.
Result<std::shared_ptr<WindowRecord>> target_window(AppCore& core, const CommandCall& call) {
  VELMO_ASSIGN_OR_RETURN(std::optional<std::string> label, args::opt_string(call, "label"));
  // A label that matches no window does not fall back to the calling window: the record stays null
  // and the query fails below.
  std::shared_ptr<WindowRecord> record = label         ? find_record(core, *label)
                                         : call.window ? Internals::record(*call.window)
                                                       : nullptr;
  // A record can still be held when its window pointer is already null, so both are checked before
  // a query touches GTK.
  if (!record || !record->window) return platform::fail(std::string(kWindowGoneText));
  return record;
}

// One command of a core plugin.
using Serve = Result<Json> (*)(AppCore& core, const CommandCall& call);

// What a query about one window sees of it.
struct Target {
  // Borrowed: on_window holds the shared pointer while the query runs, so a query must not keep
  // this reference or the pointers below after it returns.
  WindowRecord& record;
  GtkWindow* window;
  GtkWidget* widget;
  GdkWindow* gdk_window;  // none before the window is realised
  int scale;
};

// A query of the target window; the target is found before the query runs.
template <Json (*Query)(const Target&)>
Result<Json> on_window(AppCore& core, const CommandCall& call) {
  // The query is a template argument, so each instance is a plain function with the Serve
  // signature and fits in the constant table. This local shared pointer keeps the record alive
  // until the query has answered.
  VELMO_ASSIGN_OR_RETURN(std::shared_ptr<WindowRecord> record, target_window(core, call));
  GtkWidget* widget = GTK_WIDGET(record->window);
  // An unrealised widget has no GdkWindow, so that member may be null here and each query that
  // uses it needs another way to answer.
  return Query({*record, record->window, widget, gtk_widget_get_window(widget), gtk_widget_get_scale_factor(widget)});
}

Result<Json> all_windows(AppCore& core, const CommandCall&) {
  Json labels = Json::array();
  for (auto& record : window_records(core)) labels.push_back(record->label);
  return labels;
}

// Without a display the answer is an empty array, not null, so a page can always iterate over it.
Result<Json> available_monitors(AppCore&, const CommandCall&) {
  Json all = Json::array();
  if (GdkDisplay* d = display())
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) all.push_back(monitor_json(gdk_display_get_monitor(d, i)));
  return all;
}

Result<Json> monitor_from_point(AppCore&, const CommandCall& call) {
  // A coordinate left out counts as 0, so a call with neither asks about the point (0, 0).
  VELMO_ASSIGN_OR_RETURN(std::optional<double> x, args::opt_number(call, "x"));
  VELMO_ASSIGN_OR_RETURN(std::optional<double> y, args::opt_number(call, "y"));
  double px = x.value_or(0), py = y.value_or(0);
  GdkDisplay* d = display();
  // A null display ends the loop before its first turn, which leads to the null answer below.
  for (int i = 0; d && i < gdk_display_get_n_monitors(d); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(d, i);
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    // The point is in physical pixels, so the logical geometry is scaled before the comparison.
    // The left and top edges belong to the monitor, the right and bottom ones do not: at x 0,
    // width 1280 and scale 2 it takes px from 0 up to but not including 2560. The first monitor
    // that matches wins.
    if (px >= g.x * scale && px < (g.x + g.width) * scale && py >= g.y * scale && py < (g.y + g.height) * scale)
      return monitor_json(monitor);
  }
  // A point outside the monitors is an ordinary answer of null, not an error.
  return Json(nullptr);
}

Result<Json> cursor_position(AppCore&, const CommandCall&) {
  GdkDisplay* d = display();
  // Each lookup depends on the one before it, so a missing display, seat or pointer ends in the
  // same error below.
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return platform::fail("no pointer device");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The device position is logical and the factor belongs to a monitor, so the monitor at the
  // pointer supplies it; with none found the position is answered unscaled.
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(d, x, y);
  return position_json(x, y, monitor ? gdk_monitor_get_scale_factor(monitor) : 1);
}

// Position of the content, without the frame the window manager draws. Before the window is
// realised there is no origin to ask for, and GTK's own idea of the position is used.
Json inner_position(const Target& t) {
  int x = 0, y = 0;
  if (t.gdk_window) gdk_window_get_origin(t.gdk_window, &x, &y);
  else gtk_window_get_position(t.window, &x, &y);
  return position_json(x, y, t.scale);
}

// Position of the outer frame, decorations included. The fallback fills only x and y of the
// rectangle, which is all that is read here.
Json outer_position(const Target& t) {
  GdkRectangle frame{};
  if (t.gdk_window) gdk_window_get_frame_extents(t.gdk_window, &frame);
  else gtk_window_get_position(t.window, &frame.x, &frame.y);
  return position_json(frame.x, frame.y, t.scale);
}

// GTK answers this whether or not the window is realised, so no fallback is needed.
Json inner_size(const Target& t) {
  int w = 0, h = 0;
  gtk_window_get_size(t.window, &w, &h);
  return size_json(w, h, t.scale);
}

// An unrealised window has no frame yet, so its outer size then equals what inner_size answers.
Json outer_size(const Target& t) {
  GdkRectangle frame{};
  if (t.gdk_window) gdk_window_get_frame_extents(t.gdk_window, &frame);
  else gtk_window_get_size(t.window, &frame.width, &frame.height);
  return size_json(frame.width, frame.height, t.scale);
}

Json title(const Target& t) {
  // GTK returns null for a window whose title was never set; the page gets an empty string, so the
  // answer is a string in both cases.
  const char* title = gtk_window_get_title(t.window);
  return Json(title ? title : "");
}

Json current_monitor(const Target& t) {
  // A window that is not realised is on no monitor yet, so the primary one is answered.
  if (!t.gdk_window) return monitor_json(primary_monitor());
  return monitor_json(gdk_display_get_monitor_at_window(gdk_window_get_display(t.gdk_window), t.gdk_window));
}

Json toggle_maximize(const Target& t) {
  // A window that cannot be resized is left as it is, and the caller still gets null rather than
  // an error. This matches is_maximizable, which answers from the same property.
  if (gtk_window_get_resizable(t.window)) {
    if (gtk_window_is_maximized(t.window)) gtk_window_unmaximize(t.window);
    else gtk_window_maximize(t.window);
  }
  return Json(nullptr);
}

// Each window record stands for one webview under the window's own label, so both fields carry the
// same value.
Result<Json> all_webviews(AppCore& core, const CommandCall&) {
  Json all = Json::array();
  for (auto& record : window_records(core)) all.push_back({{"label", record->label}, {"window_label", record->label}});
  return all;
}

Json webview_position(const Target& t) {
  GtkWidget* webview = GTK_WIDGET(t.record.webview);
  int x = 0, y = 0;
  // Maps the webview's top left corner into the coordinates of the top-level window, so the result
  // is relative to the window and not to the screen.
  gtk_widget_translate_coordinates(webview, t.widget, 0, 0, &x, &y);
  return position_json(x, y, gtk_widget_get_scale_factor(webview));
}

Json webview_size(const Target& t) {
  GtkWidget* webview = GTK_WIDGET(t.record.webview);
  GtkAllocation a;
  // The allocation is the space GTK gave the webview itself, so other widgets in the window do not
  // count towards it.
  gtk_widget_get_allocation(webview, &a);
  return size_json(a.width, a.height, gtk_widget_get_scale_factor(webview));
}

// Application-level page events come from mobile systems (a back button and the like);
// the desktop raises none, so a listener is checked and never called.
Result<Json> app_listener(AppCore&, const CommandCall& call) {
  // Both arguments are read only for their errors and nothing is stored, which is why one function
  // can serve registering and removing alike.
  VELMO_TRY(args::string(call, "event"));
  VELMO_TRY(args::u64(call, "handler"));
  return Json(nullptr);
}

Result<std::string> event_argument(const CommandCall& call) {
  auto event = args::string(call, "event");
  // An error from reading the argument is passed on unchanged; only a string that was read reaches
  // the name check.
  if (!event) return event;
  if (!plain_name(*event))
    return platform::fail("invalid args `event` for command `" + call.name + "`: invalid event name `" + *event + "`");
  return event;
}

// The event of emit and emit_to: the layer's own events ("shell://...") come from the layer
// alone.
Result<std::string> emitted_event(const CommandCall& call) {
  VELMO_ASSIGN_OR_RETURN(std::string event, event_argument(call));
  // Only sending is refused here. listen uses event_argument directly, so this check does not stop
  // a page from listening to the layer's events.
  if (event.starts_with(kLayerEventPrefix))
    return platform::fail("invalid args `event` for command `" + call.name + "`: the event `" + event +
                          "` is the layer's own");
  return event;
}

// Never fails: a bytes payload, a payload that is not an object and an object without the
// "payload" key all give null, so an event sent without data arrives with null.
Json payload_argument(const CommandCall& call) {
  const Json* object = std::get_if<Json>(&call.payload);
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find("payload");
  return it == object->end() ? Json(nullptr) : *it;
}

Result<Json> listen(AppCore& core, const CommandCall& call) {
  // All three arguments are read before the record is touched, so a refused call leaves the
  // registered listeners as they were.
  VELMO_ASSIGN_OR_RETURN(std::string event, event_argument(call));
  VELMO_ASSIGN_OR_RETURN(std::uint64_t handler, args::u64(call, "handler"));
  VELMO_ASSIGN_OR_RETURN(std::string document, args::string(call, "document"));
  // Listeners belong to the webview that made the call; unlike the window queries, no label can
  // point this at another one.
  auto record = call.webview ? Internals::record(*call.webview) : nullptr;
  if (!record || !record->webview) return platform::fail(std::string(kWindowGoneText));
  // A new document of the view, or this one back from the back-forward cache under a new
  // token: what was registered before went with the old token.
  if (record->page_document != document) {
    // Further calls with the same token skip this block, so they add to the list instead of
    // emptying it.
    record->page_document = std::move(document);
    record->page_listeners.clear();
  }
  // The counter belongs to the core and not to the record, so listeners of different webviews get
  // different ids too.
  std::uint64_t id = core.next_listener_id++;
  record->page_listeners.push_back({std::move(event), handler, id});
  return Json(id);
}

Result<Json> unlisten(AppCore&, const CommandCall& call) {
  VELMO_ASSIGN_OR_RETURN(std::string event, event_argument(call));
  VELMO_ASSIGN_OR_RETURN(std::uint64_t id, args::u64(call, "eventId"));
  if (auto record = call.webview ? Internals::record(*call.webview) : nullptr) {
    // Both id and event must match. An id that is unknown or already removed erases nothing and
    // the answer is still null, so a page may repeat the call. Only the caller's own list is
    // searched.
    std::erase_if(record->page_listeners, [&](const PageListener& l) { return l.id == id && l.event == event; });
  }
  return Json(nullptr);
}

Result<Json> emit(AppCore& core, const CommandCall& call) {
  VELMO_ASSIGN_OR_RETURN(std::string event, emitted_event(call));
  // The payload is turned into JSON text once, here, and deliver_event gets the finished text.
  deliver_event(core, event, platform::json::write_compact(payload_argument(call)));
  return Json(nullptr);
}

Result<Json> emit_to(AppCore& core, const CommandCall& call) {
  VELMO_ASSIGN_OR_RETURN(std::string event, emitted_event(call));
  // The target is a label, or an object with one.
  // event_argument has already refused a bytes payload.
  const Json& object = std::get<Json>(call.payload);
  auto it = object.find("target");
  std::string label;
  // Two forms are taken: "main" and {"label": "main"} both give the label main. An absent target,
  // or one of another shape, is an error.
  if (it != object.end() && it->is_string()) {
    label = it->get<std::string>();
  } else if (it != object.end() && it->is_object() && it->contains("label") && (*it)["label"].is_string()) {
    label = (*it)["label"].get<std::string>();
  } else {
    return platform::fail("invalid args `target` for command `" + call.name + "`: expected a label");
  }
  // With an empty label nothing is delivered, and the caller still gets null.
  if (!label.empty()) deliver_event(core, event, platform::json::write_compact(payload_argument(call)), label);
  return Json(nullptr);
}

// Adapter for commands whose answer needs only the application context. The call is not looked at,
// so arguments sent along are ignored.
template <Json (*Value)(const AppContext&)>
Result<Json> app_value(AppCore& core, const CommandCall&) {
  return Value(core.context);
}

// Every served command: plugin + "|" + command, and what serves it.
struct PluginRow {
  // The part of the command name after "plugin:", for example "window|title"; route_of compares it
  // whole.
  std::string_view name;
  Serve serve;
};

// The lambdas capture nothing and so convert to plain function pointers, which lets the table be a
// constant. To serve another command, add a row; route_of looks at the two lists of unsupported
// names first, so a row that they cover would never be reached.
constexpr PluginRow kPluginRows[] = {
    {"app|version", app_value<[](const AppContext& c) { return Json(semver_text(c.package.version)); }>},
    {"app|name", app_value<[](const AppContext& c) { return Json(c.package.name); }>},
    {"app|framework_version", app_value<[](const AppContext&) { return Json(std::string(kLayerVersion)); }>},
    {"app|identifier", app_value<[](const AppContext& c) { return Json(c.settings.identifier); }>},
    {"app|supports_multiple_windows", app_value<[](const AppContext&) { return Json(true); }>},
    // The program does not know how it was packaged, unless it runs as an AppImage.
    {"app|bundle_type", app_value<[](const AppContext&) {
       return platform::env::present("APPIMAGE") ? Json("appimage") : Json(nullptr);
     }>},
    {"app|register_listener", app_listener},
    {"app|remove_listener", app_listener},

    {"event|listen", listen},
    {"event|unlisten", unlisten},
    {"event|emit", emit},
    {"event|emit_to", emit_to},

    {"window|get_all_windows", all_windows},
    {"window|theme", [](AppCore&, const CommandCall&) -> Result<Json> { return Json(current_theme()); }},
    {"window|primary_monitor",
     [](AppCore&, const CommandCall&) -> Result<Json> { return monitor_json(primary_monitor()); }},
    {"window|available_monitors", available_monitors},
    {"window|monitor_from_point", monitor_from_point},
    {"window|cursor_position", cursor_position},
    {"window|scale_factor", on_window<[](const Target& t) { return Json(t.scale); }>},
    {"window|inner_position", on_window<inner_position>},
    {"window|outer_position", on_window<outer_position>},
    {"window|inner_size", on_window<inner_size>},
    {"window|outer_size", on_window<outer_size>},
    {"window|is_fullscreen",
     on_window<[](const Target& t) { return Json(bool(t.record.state & GDK_WINDOW_STATE_FULLSCREEN)); }>},
    {"window|is_minimized",
     on_window<[](const Target& t) { return Json(bool(t.record.state & GDK_WINDOW_STATE_ICONIFIED)); }>},
    {"window|is_maximized", on_window<[](const Target& t) { return Json(bool(gtk_window_is_maximized(t.window))); }>},
    {"window|is_focused", on_window<[](const Target& t) { return Json(bool(gtk_window_is_active(t.window))); }>},
    {"window|is_decorated", on_window<[](const Target& t) { return Json(bool(gtk_window_get_decorated(t.window))); }>},
    {"window|is_resizable", on_window<[](const Target& t) { return Json(bool(gtk_window_get_resizable(t.window))); }>},
    {"window|is_maximizable",
     on_window<[](const Target& t) { return Json(bool(gtk_window_get_resizable(t.window))); }>},
    // GTK 3 cannot take the minimise action away.
    {"window|is_minimizable", on_window<[](const Target&) { return Json(true); }>},
    {"window|is_closable", on_window<[](const Target& t) { return Json(bool(gtk_window_get_deletable(t.window))); }>},
    {"window|is_visible", on_window<[](const Target& t) { return Json(bool(gtk_widget_get_visible(t.widget))); }>},
    {"window|is_enabled", on_window<[](const Target& t) { return Json(bool(gtk_widget_get_sensitive(t.widget))); }>},
    {"window|is_always_on_top",
     on_window<[](const Target& t) { return Json(bool(t.record.state & GDK_WINDOW_STATE_ABOVE)); }>},
    {"window|title", on_window<title>},
    {"window|current_monitor", on_window<current_monitor>},
    {"window|internal_toggle_maximize", on_window<toggle_maximize>},

    {"webview|get_all_webviews", all_webviews},
    {"webview|webview_position", on_window<webview_position>},
    {"webview|webview_size", on_window<webview_size>},
};

// Plugins of other systems, and commands this layer has no part for (mobile scenes, developer
// tools): answered "NAME: not supported".
constexpr std::string_view kUnsupportedPlugins[] = {"path", "image", "menu", "tray", "resources"};
// These are full keys, where the list above holds plugin names: the other commands of "window" and
// "webview" are still served.
constexpr std::string_view kUnsupportedCommands[] = {"window|activity_name", "window|scene_identifier",
                                                     "webview|internal_toggle_devtools"};

struct Route {
  CorePluginRoute kind;
  // Set only when kind is served, null for the other kinds. It points into the constant table, so
  // it stays valid for the life of the process.
  const PluginRow* row;
};

// "plugin:window|title" leaves the key "window|title"; its bar is at index 6, so the plugin is
// "window" and the whole key is looked up in the table.
Route route_of(std::string_view name) {
  if (!name.starts_with("plugin:")) return {CorePluginRoute::none, nullptr};
  const std::string_view key = name.substr(std::string_view("plugin:").size());
  const std::size_t bar = key.find('|');
  // A name with the prefix but without a bar, such as "plugin:window", cannot be a key of the
  // table and is treated like an unknown command.
  if (bar == std::string_view::npos) return {CorePluginRoute::none, nullptr};
  // The part before the bar alone decides for a whole plugin, so "tray|" followed by anything is
  // unsupported.
  if (std::ranges::find(kUnsupportedPlugins, key.substr(0, bar)) != std::end(kUnsupportedPlugins) ||
      std::ranges::find(kUnsupportedCommands, key) != std::end(kUnsupportedCommands))
    return {CorePluginRoute::not_supported, nullptr};
  for (const PluginRow& row : kPluginRows)
    if (row.name == key) return {CorePluginRoute::served, &row};
  return {CorePluginRoute::none, nullptr};
}

}  // namespace

// Looks the name up without running anything. It shares route_of with serve_core_plugin, so the
// two cannot disagree about a name.
CorePluginRoute core_plugin_route(std::string_view name) { return route_of(name).kind; }

// True means the call has been answered here, be it with a value or an error. False means the
// reply is untouched and the caller still has to deal with the command.
bool serve_core_plugin(AppCore& core, CommandCall& call) {
  const Route route = route_of(call.name);
  switch (route.kind) {
    case CorePluginRoute::not_supported: call.reply.err(call.name + ": not supported"); return true;
    // row is set for this kind. A failed Result goes to the page through the same send, so an
    // error of the command still counts as served.
    case CorePluginRoute::served: call.reply.send(route.row->serve(core, call)); return true;
    case CorePluginRoute::none: break;
  }
  return false;
}

}  // namespace fw::detail
