// The core plugins: commands named "plugin:" + plugin + "|" + command, served on the UI
// thread once admission has passed. Sizes and positions are physical pixels
// ({"width","height"}, {"x","y"}); the scale factor is its own query.
#include <cmath>

#include "core.h"
#include "platform/env.h"

namespace fw::detail {
namespace {

Json size_json(int width, int height, int scale) { return {{"width", width * scale}, {"height", height * scale}}; }
Json position_json(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }

Json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model ? Json(model) : Json(nullptr)},
          {"position", position_json(geometry.x, geometry.y, scale)},
          {"size", size_json(geometry.width, geometry.height, scale)},
          {"work_area",
           {{"position", position_json(work.x, work.y, scale)}, {"size", size_json(work.width, work.height, scale)}}},
          {"scale_factor", scale}};
}

GdkDisplay* display() { return gdk_display_get_default(); }

GdkMonitor* primary_monitor() {
  GdkDisplay* d = display();
  if (!d) return nullptr;
  GdkMonitor* primary = gdk_display_get_primary_monitor(d);
  return primary ? primary : gdk_display_get_monitor(d, 0);
}

std::string semver_text(const SemVer& v) {
  std::string text = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) text += (i ? "." : "-") + v.pre[i];
  for (std::size_t i = 0; i < v.build.size(); ++i) text += (i ? "." : "+") + v.build[i];
  return text;
}

// The window a query is about: its "label" argument, else the calling window.
Result<std::shared_ptr<WindowRecord>> target_window(AppCore& core, const CommandCall& call) {
  auto label = args::opt_string(call, "label");
  if (!label) return platform::fail(std::move(label).error());
  std::shared_ptr<WindowRecord> record = *label ? find_record(core, **label)
                                         : call.window ? Internals::record(*call.window)
                                                       : nullptr;
  if (!record || !record->window) return platform::fail(std::string(window_gone_text));
  return record;
}

// Each plugin's commands: none when the plugin has no such command.
using Answer = std::optional<Result<Json>>;

Answer window_query(AppCore& core, const CommandCall& call, std::string_view command) {
  if (command == "get_all_windows") {
    Json labels = Json::array();
    for (auto& record : window_records(core)) labels.push_back(record->label);
    return labels;
  }
  if (command == "theme") return Json(current_theme());
  if (command == "primary_monitor") return monitor_json(primary_monitor());
  if (command == "available_monitors") {
    Json all = Json::array();
    if (GdkDisplay* d = display())
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) all.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    return all;
  }
  if (command == "monitor_from_point") {
    auto x = args::opt_number(call, "x");
    if (!x) return platform::fail(std::move(x).error());
    auto y = args::opt_number(call, "y");
    if (!y) return platform::fail(std::move(y).error());
    double px = x->value_or(0), py = y->value_or(0);
    GdkDisplay* d = display();
    for (int i = 0; d && i < gdk_display_get_n_monitors(d); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(d, i);
      int scale = gdk_monitor_get_scale_factor(monitor);
      GdkRectangle g;
      gdk_monitor_get_geometry(monitor, &g);
      if (px >= g.x * scale && px < (g.x + g.width) * scale && py >= g.y * scale && py < (g.y + g.height) * scale)
        return monitor_json(monitor);
    }
    return Json(nullptr);
  }
  if (command == "cursor_position") {
    GdkDisplay* d = display();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return platform::fail("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(d, x, y);
    return position_json(x, y, monitor ? gdk_monitor_get_scale_factor(monitor) : 1);
  }

  auto target = target_window(core, call);
  if (!target) return platform::fail(std::move(target).error());
  WindowRecord& r = **target;
  GtkWindow* window = r.window;
  GtkWidget* widget = GTK_WIDGET(window);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  int scale = gtk_widget_get_scale_factor(widget);

  if (command == "scale_factor") return Json(scale);
  if (command == "inner_position") {
    int x = 0, y = 0;
    if (gdk_window) gdk_window_get_origin(gdk_window, &x, &y);
    else gtk_window_get_position(window, &x, &y);
    return position_json(x, y, scale);
  }
  if (command == "outer_position") {
    GdkRectangle frame{};
    if (gdk_window) gdk_window_get_frame_extents(gdk_window, &frame);
    else gtk_window_get_position(window, &frame.x, &frame.y);
    return position_json(frame.x, frame.y, scale);
  }
  if (command == "inner_size") {
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    return size_json(w, h, scale);
  }
  if (command == "outer_size") {
    GdkRectangle frame{};
    if (gdk_window) gdk_window_get_frame_extents(gdk_window, &frame);
    else gtk_window_get_size(window, &frame.width, &frame.height);
    return size_json(frame.width, frame.height, scale);
  }
  if (command == "is_fullscreen") return Json(bool(r.state & GDK_WINDOW_STATE_FULLSCREEN));
  if (command == "is_minimized") return Json(bool(r.state & GDK_WINDOW_STATE_ICONIFIED));
  if (command == "is_maximized") return Json(bool(gtk_window_is_maximized(window)));
  if (command == "is_focused") return Json(bool(gtk_window_is_active(window)));
  if (command == "is_decorated") return Json(bool(gtk_window_get_decorated(window)));
  if (command == "is_resizable" || command == "is_maximizable") return Json(bool(gtk_window_get_resizable(window)));
  if (command == "is_minimizable") return Json(true);  // GTK 3 cannot take the minimise action away
  if (command == "is_closable") return Json(bool(gtk_window_get_deletable(window)));
  if (command == "is_visible") return Json(bool(gtk_widget_get_visible(widget)));
  if (command == "is_enabled") return Json(bool(gtk_widget_get_sensitive(widget)));
  if (command == "is_always_on_top") return Json(bool(r.state & GDK_WINDOW_STATE_ABOVE));
  if (command == "title") {
    const char* title = gtk_window_get_title(window);
    return Json(title ? title : "");
  }
  if (command == "current_monitor") {
    if (!gdk_window) return monitor_json(primary_monitor());
    return monitor_json(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window));
  }
  if (command == "internal_toggle_maximize") {
    if (gtk_window_get_resizable(window)) {
      if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
      else gtk_window_maximize(window);
    }
    return Json(nullptr);
  }
  return std::nullopt;
}

Answer webview_query(AppCore& core, const CommandCall& call, std::string_view command) {
  if (command == "get_all_webviews") {
    Json all = Json::array();
    for (auto& record : window_records(core))
      all.push_back({{"label", record->label}, {"window_label", record->label}});
    return all;
  }
  auto target = target_window(core, call);
  if (!target) return platform::fail(std::move(target).error());
  GtkWidget* webview = GTK_WIDGET((*target)->webview);
  int scale = gtk_widget_get_scale_factor(webview);
  if (command == "webview_position") {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(webview, GTK_WIDGET((*target)->window), 0, 0, &x, &y);
    return position_json(x, y, scale);
  }
  if (command == "webview_size") {
    GtkAllocation a;
    gtk_widget_get_allocation(webview, &a);
    return size_json(a.width, a.height, scale);
  }
  return std::nullopt;
}

Answer app_query(AppCore& core, const CommandCall& call, std::string_view command) {
  const AppContext& c = core.context;
  if (command == "version") return Json(semver_text(c.package.version));
  if (command == "name") return Json(c.package.name);
  if (command == "framework_version") return Json(std::string(layer_version));
  if (command == "identifier") return Json(c.settings.identifier);
  if (command == "supports_multiple_windows") return Json(true);
  // The program does not know how it was packaged, unless it runs as an AppImage.
  if (command == "bundle_type") return platform::env::present("APPIMAGE") ? Json("appimage") : Json(nullptr);
  if (command == "register_listener" || command == "remove_listener") {
    // Application-level page events come from mobile systems (a back button and the
    // like); the desktop raises none, so a listener is checked and never called.
    auto event = args::string(call, "event");
    if (!event) return platform::fail(std::move(event).error());
    auto handler = args::u64(call, "handler");
    if (!handler) return platform::fail(std::move(handler).error());
    return Json(nullptr);
  }
  return std::nullopt;
}

Result<std::string> event_argument(const CommandCall& call) {
  auto event = args::string(call, "event");
  if (!event) return event;
  if (!plain_name(*event))
    return platform::fail("invalid args `event` for command `" + call.name + "`: invalid event name `" + *event + "`");
  return event;
}

Json payload_argument(const CommandCall& call) {
  const Json* object = std::get_if<Json>(&call.payload);
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find("payload");
  return it == object->end() ? Json(nullptr) : *it;
}

Answer event_command(AppCore& core, const CommandCall& call, std::string_view command) {
  if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") return std::nullopt;
  auto event = event_argument(call);
  if (!event) return platform::fail(std::move(event).error());
  if (command == "listen") {
    auto handler = args::u64(call, "handler");
    if (!handler) return platform::fail(std::move(handler).error());
    auto document = args::string(call, "document");
    if (!document) return platform::fail(std::move(document).error());
    auto record = call.webview ? Internals::record(*call.webview) : nullptr;
    if (!record || !record->webview) return platform::fail(std::string(window_gone_text));
    // A new document of the view: the listeners of the one before went with it.
    if (record->page_document != *document) {
      record->page_document = std::move(*document);
      record->page_listeners.clear();
    }
    std::uint64_t id = core.next_listener_id++;
    record->page_listeners.push_back({std::move(*event), *handler, id});
    return Json(id);
  }
  if (command == "unlisten") {
    auto id = args::u64(call, "eventId");
    if (!id) return platform::fail(std::move(id).error());
    if (auto record = call.webview ? Internals::record(*call.webview) : nullptr) {
      std::erase_if(record->page_listeners, [&](const PageListener& l) { return l.id == *id && l.event == *event; });
    }
    return Json(nullptr);
  }
  // The layer's own events ("shell://...") come from the layer alone.
  if ((command == "emit" || command == "emit_to") && event->starts_with(layer_event_prefix))
    return platform::fail("invalid args `event` for command `" + call.name + "`: the event `" + *event +
                          "` is the layer's own");
  if (command == "emit") {
    deliver_event(core, *event, platform::json::write_compact(payload_argument(call)));
    return Json(nullptr);
  }
  if (command == "emit_to") {
    // The target is a label, or an object with one.
    // event_argument has already refused a bytes payload.
    const Json& object = std::get<Json>(call.payload);
    auto it = object.find("target");
    std::string label;
    if (it != object.end() && it->is_string()) {
      label = it->get<std::string>();
    } else if (it != object.end() && it->is_object() && it->contains("label") && (*it)["label"].is_string()) {
      label = (*it)["label"].get<std::string>();
    } else {
      return platform::fail("invalid args `target` for command `" + call.name + "`: expected a label");
    }
    if (!label.empty()) deliver_event(core, *event, platform::json::write_compact(payload_argument(call)), label);
    return Json(nullptr);
  }
  return std::nullopt;
}

bool unsupported_plugin(std::string_view plugin) {
  return plugin == "path" || plugin == "image" || plugin == "menu" || plugin == "tray" || plugin == "resources";
}

}  // namespace

bool serve_core_plugin(AppCore& core, CommandCall& call) {
  std::string_view rest = std::string_view(call.name).substr(std::string_view("plugin:").size());
  std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  std::string_view plugin = rest.substr(0, bar), command = rest.substr(bar + 1);

  if (unsupported_plugin(plugin) || (plugin == "window" && (command == "activity_name" || command == "scene_identifier")) ||
      (plugin == "webview" && command == "internal_toggle_devtools")) {
    call.reply.err(call.name + ": not supported");
    return true;
  }
  Answer answer;
  if (plugin == "window") answer = window_query(core, call, command);
  else if (plugin == "webview") answer = webview_query(core, call, command);
  else if (plugin == "app") answer = app_query(core, call, command);
  else if (plugin == "event") answer = event_command(core, call, command);
  if (!answer) return false;
  call.reply.send(*answer);
  return true;
}

}  // namespace fw::detail
