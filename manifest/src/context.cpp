#include <cstdio>
#include <cstdlib>

#include "framework/app.h"
#include "internal.h"
#include "manifest/context.h"
#include "manifest/semver.h"
#include "velmo/build_config.h"

namespace manifest {

namespace {

// Icon of a window built without one: desktop-icons/32x32.png, decoded when built.
constexpr std::uint32_t kDefaultIconSize = 32;

struct AppSettingsPart {
  fw::AppSettings settings;
  std::unique_ptr<fw::AssetTable> assets;
  fw::PackageIdentity package;
};

AppSettingsPart build_app_settings(const fw::AssetTable& assets) {
  AppSettingsPart part;
  fw::AppSettings& s = part.settings;
  s.product_name = std::string(velmo::config::product_name);
  s.version = std::string(velmo::config::version);
  s.identifier = std::string(velmo::config::identifier);
  s.frontend_dist = "../dist-stub";
  s.bundle_icons = {"desktop-icons/32x32.png", "desktop-icons/128x128.png", "desktop-icons/128x128@2x.png",
                    "desktop-icons/icon.png", "desktop-icons/icon.ico"};
  // Pages reach the shell through the global API object; the layer's default is off.
  s.with_global_api = true;

  part.assets = std::make_unique<fw::AssetTable>(assets);

  auto version = parse_semver(velmo::config::version);
  if (!version) MANIFEST_FATAL_CONSTANT("version \"" + std::string(velmo::config::version) + "\"", version.error());
  part.package = {.name = std::string(velmo::config::product_name),
                  .version = std::move(*version),
                  .authors = "Velmo",
                  .description = "Velmo desktop standalone \u2014 sentrix",
                  .package_name = "velmo_sentrix"};
  return part;
}

fw::AppContext assemble_context(AppSettingsPart part, std::map<std::string, fw::PermissionManifest> manifests,
                                fw::CommandAccessTable table) {
  fw::AppContext context;
  context.settings = std::move(part.settings);
  context.assets = std::move(part.assets);
  context.default_window_icon = {generated::default_icon_rgba(), kDefaultIconSize, kDefaultIconSize};
  context.package = std::move(part.package);
  context.pattern = fw::PagePattern::Plain;
  context.permission_manifests = std::move(manifests);
  context.access_table = std::make_shared<const fw::CommandAccessTable>(std::move(table));
  context.global_api_scripts = {std::string(fw::global_api_script())};
  return context;
}

}  // namespace

void fatal_constant(std::string_view what, std::string_view error, const char* file, unsigned line) {
  std::fprintf(stderr, "fatal: the built-in %.*s is invalid: %.*s (at %s:%u)\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(error.size()), error.data(), file, line);
  std::abort();
}

fw::AssetTable embedded_assets() {
  static const fw::EmbeddedAsset assets[] = {{"/index.html", generated::index_page_br()}};
  return fw::AssetTable(assets);
}

fw::AppContext build_context(const fw::AssetTable& assets) {
  AppSettingsPart settings = build_app_settings(assets);
  std::map<std::string, fw::PermissionManifest> manifests = build_permission_manifests();
  fw::CommandAccessTable table = build_access_table();
  return assemble_context(std::move(settings), std::move(manifests), std::move(table));
}

}  // namespace manifest
