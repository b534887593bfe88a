// The permission manifests and the resolved capability, both from the tables below: a
// command N has the permissions "allow-" + M and "deny-" + M (M is N with "-" for "_"),
// and the capability grants every application command and every command of the core
// plugins' default groups.
#include <algorithm>
#include <string_view>

#include "internal.h"
#include "manifest/context.h"
#include "velmo/build_config.h"

namespace manifest {

namespace {

using Names = std::span<const std::string_view>;

// The application's own page commands (manifest "__app-acl__", no default group).
constexpr std::string_view kAppCommands[] = {
    "pyra_devtools",
    "pyra_private_window",
    "pyra_set_options",
    "tts_available",
    "tts_speak",
    "tts_stop",
    "velmo_app_ready",
    "velmo_gate_open",
    "velmo_gate_show",
    "velmo_open_app_window",
    "velmo_open_window",
    "velmo_signin_forget",
    "velmo_signin_forget_here",
    "velmo_signin_mint",
    "velmo_signin_share",
    "velmo_signin_state",
    "velmo_update_begin",
    "velmo_update_chunk",
    "velmo_update_install",
    "velmo_window_ctl",
};

// One core plugin: its default group in member order, then the commands it defines but
// grants to no page (showing, hiding, closing, moving or resizing windows and page views,
// clearing browsing data: pages do those through the shell's own commands).
struct CorePlugin {
  std::string_view name;
  Names granted;
  Names ungranted;
};

constexpr std::string_view kAppGranted[] = {
    "version",           "name",
    "framework_version", "identifier",
    "bundle_type",       "register_listener",
    "remove_listener",   "supports_multiple_windows",
};
constexpr std::string_view kAppUngranted[] = {
    "show", "hide", "set_theme", "default_window_icon", "exit", "restart", "data_store_identifiers",
};
constexpr std::string_view kEventGranted[] = {"listen", "unlisten", "emit", "emit_to"};
constexpr std::string_view kImageGranted[] = {"new", "from_bytes", "from_path", "rgba", "size"};
constexpr std::string_view kMenuGranted[] = {
    "new",
    "append",
    "prepend",
    "insert",
    "remove",
    "remove_at",
    "items",
    "get",
    "popup",
    "create_default",
    "set_as_app_menu",
    "set_as_window_menu",
    "text",
    "set_text",
    "is_enabled",
    "set_enabled",
    "set_accelerator",
    "set_as_windows_menu_for_nsapp",
    "set_as_help_menu_for_nsapp",
    "is_checked",
    "set_checked",
    "set_icon",
};
constexpr std::string_view kPathGranted[] = {
    "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute",
};
constexpr std::string_view kResourcesGranted[] = {"close"};
constexpr std::string_view kTrayGranted[] = {
    "new",
    "get_by_id",
    "remove_by_id",
    "set_icon",
    "set_menu",
    "set_tooltip",
    "set_title",
    "set_visible",
    "set_temp_dir_path",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_show_menu_on_left_click",
};
constexpr std::string_view kWebviewGranted[] = {
    "get_all_webviews",
    "webview_position",
    "webview_size",
    "internal_toggle_devtools",
};
constexpr std::string_view kWebviewUngranted[] = {
    "create_webview",   "create_webview_window",        "webview_close",           "webview_show",
    "webview_hide",     "set_webview_position",         "set_webview_size",        "set_webview_focus",
    "set_webview_zoom", "set_webview_background_color", "set_webview_auto_resize", "reparent",
    "webview_print",    "clear_all_browsing_data",
};
constexpr std::string_view kWindowGranted[] = {
    "get_all_windows",    "scale_factor",
    "inner_position",     "outer_position",
    "inner_size",         "outer_size",
    "is_fullscreen",      "is_minimized",
    "is_maximized",       "is_focused",
    "is_decorated",       "is_resizable",
    "is_maximizable",     "is_minimizable",
    "is_closable",        "is_visible",
    "is_enabled",         "title",
    "current_monitor",    "primary_monitor",
    "monitor_from_point", "available_monitors",
    "cursor_position",    "theme",
    "is_always_on_top",   "activity_name",
    "scene_identifier",   "internal_toggle_maximize",
};
constexpr std::string_view kWindowUngranted[] = {
    "create",
    "close",
    "destroy",
    "show",
    "hide",
    "set_focus",
    "set_focusable",
    "set_size",
    "set_min_size",
    "set_max_size",
    "set_size_constraints",
    "set_position",
    "center",
    "minimize",
    "unminimize",
    "maximize",
    "unmaximize",
    "toggle_maximize",
    "set_title",
    "set_fullscreen",
    "set_simple_fullscreen",
    "set_decorations",
    "set_shadow",
    "set_effects",
    "set_resizable",
    "set_maximizable",
    "set_minimizable",
    "set_closable",
    "set_enabled",
    "set_always_on_top",
    "set_always_on_bottom",
    "set_visible_on_all_workspaces",
    "set_content_protected",
    "set_icon",
    "set_skip_taskbar",
    "set_cursor_grab",
    "set_cursor_visible",
    "set_cursor_icon",
    "set_cursor_position",
    "set_ignore_cursor_events",
    "start_dragging",
    "start_resize_dragging",
    "request_user_attention",
    "set_progress_bar",
    "set_badge_count",
    "set_badge_label",
    "set_overlay_icon",
    "set_title_bar_style",
    "set_theme",
    "set_background_color",
};

// In manifest key order ("core:app" ... "core:window").
constexpr CorePlugin kCorePlugins[] = {
    {"app", kAppGranted, kAppUngranted},
    {"event", kEventGranted, {}},
    {"image", kImageGranted, {}},
    {"menu", kMenuGranted, {}},
    {"path", kPathGranted, {}},
    {"resources", kResourcesGranted, {}},
    {"tray", kTrayGranted, {}},
    {"webview", kWebviewGranted, kWebviewUngranted},
    {"window", kWindowGranted, kWindowUngranted},
};

// The members of "core"'s default group, in order: one plugin default group each.
constexpr std::string_view kCoreGroupOrder[] = {
    "path", "event", "window", "webview", "app", "image", "resources", "menu", "tray",
};

constexpr std::string_view kWindowLabels[] = {"main", "velmo-tessel-*", "private-*"};

std::string dashed(std::string_view command) {
  std::string m(command);
  std::ranges::replace(m, '_', '-');
  return m;
}

std::string allow_id(std::string_view command) { return "allow-" + dashed(command); }

void add_permission_pair(fw::PermissionManifest& manifest, std::string_view command) {
  fw::CommandPermission allows;
  allows.identifier = allow_id(command);
  allows.commands_allow = {std::string(command)};
  fw::CommandPermission denies;
  denies.identifier = "deny-" + dashed(command);
  denies.commands_deny = {std::string(command)};
  manifest.permissions[allows.identifier] = std::move(allows);
  manifest.permissions[denies.identifier] = std::move(denies);
}

fw::PermissionGroup default_group(std::vector<std::string> members) {
  return {.identifier = "default", .description = {}, .members = std::move(members)};
}

fw::CommandGrant make_grant(fw::GrantOrigin origin) {
  fw::CommandGrant grant;
  grant.origin = std::move(origin);
  grant.window_patterns.reserve(std::size(kWindowLabels));
  for (std::string_view label : kWindowLabels) {
    grant.window_patterns.push_back(fw::LabelPattern::compile(label));
  }
  return grant;
}

fw::GrantOrigin remote(std::string_view text) {
  auto pattern = fw::OriginPattern::compile(text);
  if (!pattern) MANIFEST_FATAL_CONSTANT("origin pattern \"" + std::string(text) + "\"", pattern.error());
  return {fw::GrantOrigin::Kind::Remote, std::move(*pattern)};
}

std::vector<fw::CommandGrant> grants_for_one_key() {
  const std::string wildcard_origin = "https://*." + std::string(velmo::config::maker_domain);
  std::vector<fw::CommandGrant> grants;
  grants.reserve(4);
  grants.push_back(make_grant({fw::GrantOrigin::Kind::Local, nullptr}));
  grants.push_back(make_grant(remote(velmo::config::panel_origin)));
  grants.push_back(make_grant(remote(velmo::config::second_origin)));
  grants.push_back(make_grant(remote(wildcard_origin)));
  return grants;
}

}  // namespace

std::map<std::string, fw::PermissionManifest> build_permission_manifests() {
  std::map<std::string, fw::PermissionManifest> manifests;

  fw::PermissionManifest app;
  for (std::string_view command : kAppCommands) add_permission_pair(app, command);
  manifests.emplace("__app-acl__", std::move(app));

  std::vector<std::string> core_members;
  for (std::string_view plugin : kCoreGroupOrder) {
    core_members.push_back("core:" + std::string(plugin) + ":default");
  }
  fw::PermissionManifest core;
  core.default_group = default_group(std::move(core_members));
  manifests.emplace("core", std::move(core));

  for (const CorePlugin& plugin : kCorePlugins) {
    fw::PermissionManifest manifest;
    std::vector<std::string> members;
    for (std::string_view command : plugin.granted) {
      add_permission_pair(manifest, command);
      members.push_back(allow_id(command));
    }
    for (std::string_view command : plugin.ungranted) add_permission_pair(manifest, command);
    manifest.default_group = default_group(std::move(members));
    manifests.emplace("core:" + std::string(plugin.name), std::move(manifest));
  }
  return manifests;
}

fw::CommandAccessTable build_access_table() {
  fw::CommandAccessTable table;
  table.app_commands_guarded = true;
  for (std::string_view command : kAppCommands) {
    table.allowed.emplace(std::string(command), grants_for_one_key());
  }
  for (const CorePlugin& plugin : kCorePlugins) {
    for (std::string_view command : plugin.granted) {
      std::string key = "plugin:" + std::string(plugin.name) + "|" + std::string(command);
      table.allowed.emplace(std::move(key), grants_for_one_key());
    }
  }
  return table;
}

}  // namespace manifest
