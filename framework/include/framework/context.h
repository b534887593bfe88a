// The generated application context that the layer is built from: settings, identity,
// embedded assets, default window icon, permission manifests, the resolved access table
// and the global page scripts. Built once at start-up and owned by the application.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/acl.h"

namespace fw {

struct AppSettings {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> windows;  // window descriptions; empty: the app builds its own
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_scope;
  bool dangerous_disable_asset_csp_modification = false;
  bool with_global_api = false;
  bool macos_private_api = false;
  bool identifier_as_app_id = false;
  std::map<std::string, std::string> plugins;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// One embedded asset, stored compressed with Brotli.
struct EmbeddedAsset {
  std::string_view path;
  std::span<const std::uint8_t> compressed;
};

struct PageHashes {
  std::vector<std::string> global;
  std::vector<std::string> page;
};

// The embedded assets, keyed by their exact path ("/index.html"). The table refers to
// constant data of the program and is cheap to copy.
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const EmbeddedAsset> assets) : assets_(assets) {}
  void setup() const {}
  // The decompressed bytes of the asset at path; none for an unknown path (and for
  // stored bytes that do not decode).
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  // Every path with its bytes as stored.
  void iterate(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const;
  // Content-security-policy hashes of a page; the assets carry none, so both lists are empty.
  PageHashes page_hashes(std::string_view path) const;

 private:
  std::span<const EmbeddedAsset> assets_;
};

struct IconImage {
  std::span<const std::uint8_t> pixels;  // RGBA, rows top to bottom
  std::uint32_t width = 0, height = 0;
};

struct CommandPermission {
  std::string identifier;
  std::optional<std::uint64_t> version;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<std::string>> scope_allow;
  std::optional<std::vector<std::string>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, CommandPermission> permissions;
  std::map<std::string, PermissionGroup> groups;
  std::optional<std::string> global_scope_schema;
};

enum class PagePattern { Plain };

struct AppContext {
  AppSettings settings;
  std::unique_ptr<AssetTable> assets;
  IconImage default_window_icon;
  std::optional<IconImage> app_icon;
  PackageIdentity package;
  PagePattern pattern = PagePattern::Plain;
  std::map<std::string, PermissionManifest> permission_manifests;
  std::shared_ptr<const CommandAccessTable> access_table;
  std::vector<std::string> global_api_scripts;
};

}  // namespace fw
