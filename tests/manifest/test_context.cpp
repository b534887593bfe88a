// The application context: settings, identity, embedded page, icons, permission manifests
// and the shape of the access table.
#include "manifest/context.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "core.h"
#include "framework/app.h"
#include "internal.h"
#include "platform/glib_ptr.h"
#include "velmo/build_config.h"

namespace {

namespace cfg = velmo::config;

// Holds one application context that the tests in this suite share. It is built once and handed
// out as a const reference, so one test cannot change what a later one reads.
class ManifestContext : public ::testing::Test {
 protected:
  // This runs before any fixture object exists, so the context lives behind a static pointer
  // rather than in an ordinary member.
  static void SetUpTestSuite() { context_ = new fw::AppContext(manifest::build_context(manifest::embedded_assets())); }
  static void TearDownTestSuite() {
    delete context_;
    context_ = nullptr;
  }
  // Dereferences without a check, so it may be called only between SetUpTestSuite and
  // TearDownTestSuite; outside that span the pointer is null.
  static const fw::AppContext& ctx() { return *context_; }
  static inline fw::AppContext* context_ = nullptr;
};

// Takes its argument by value so the replacement can be done in place: "velmo_signin_forget_here"
// becomes "velmo-signin-forget-here". The mapping cannot be undone reliably, which is why the
// manifest test goes from command to identifier and not back.
std::string dashed(std::string s) {
  std::ranges::replace(s, '_', '-');
  return s;
}

// Copies byte for byte with an explicit end, so a zero byte inside the data would not cut the text
// short.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Names, version text and identifier are compared with the build configuration, while the
// remaining values are written out here and must be edited along with the context.
TEST_F(ManifestContext, SettingsAndIdentity) {
  const fw::AppSettings& s = ctx().settings;
  EXPECT_EQ(s.product_name, cfg::product_name);
  EXPECT_EQ(s.version, cfg::version);
  EXPECT_EQ(s.identifier, cfg::identifier);
  EXPECT_EQ(s.frontend_dist, "../dist-stub");
  EXPECT_EQ(s.bundle_icons, (std::vector<std::string>{"desktop-icons/32x32.png", "desktop-icons/128x128.png",
                                                      "desktop-icons/128x128@2x.png", "desktop-icons/icon.png",
                                                      "desktop-icons/icon.ico"}));
  EXPECT_TRUE(s.windows.empty()) << "the setup hook builds the main window itself";
  EXPECT_FALSE(s.csp.has_value());
  EXPECT_FALSE(s.dev_csp.has_value());
  EXPECT_TRUE(s.with_global_api);
  EXPECT_FALSE(s.freeze_prototype);
  EXPECT_FALSE(s.asset_protocol);
  EXPECT_TRUE(s.asset_protocol_scope.empty());
  EXPECT_FALSE(s.identifier_as_app_id);
  EXPECT_TRUE(s.plugins.empty());

  const fw::PackageIdentity& p = ctx().package;
  EXPECT_EQ(p.name, cfg::product_name);
  // The version text above follows the build configuration, but these three numbers are literals
  // for 1.0.0, so a version bump has to change them as well.
  EXPECT_EQ(p.version.major, 1u);
  EXPECT_EQ(p.version.minor, 0u);
  EXPECT_EQ(p.version.patch, 0u);
  EXPECT_TRUE(p.version.pre.empty());
  EXPECT_TRUE(p.version.build.empty());
  EXPECT_EQ(p.authors, "Velmo");
  // The three escapes are the UTF-8 bytes of an em dash. A hex escape swallows every hex digit
  // that follows, so the space after the last one is what ends it.
  EXPECT_EQ(p.description, "Velmo desktop standalone \xE2\x80\x94 sentrix");
  EXPECT_EQ(p.package_name, "velmo_sentrix");

  EXPECT_FALSE(ctx().app_icon.has_value());
  EXPECT_EQ(ctx().pattern, fw::PagePattern::Plain);
  // Fatal on a wrong size, because the next line indexes the first element.
  ASSERT_EQ(ctx().global_api_scripts.size(), 1u);
  EXPECT_EQ(ctx().global_api_scripts[0], fw::global_api_script());
}

// Follows the single page through the asset table: lookup by path, the decoded text, the hashes,
// and finally the bytes as they are stored.
TEST_F(ManifestContext, EmbeddedStartPage) {
  ASSERT_TRUE(ctx().assets);
  const fw::AssetTable& assets = *ctx().assets;
  const auto page = assets.get("/index.html");
  ASSERT_TRUE(page.has_value());
  const std::string text = text_of(*page);
  // The start and end checks together pin everything except the text inside the comment, so that
  // text may be reworded without touching this test.
  EXPECT_TRUE(text.starts_with("<!doctype html>\n<!--")) << text;
  EXPECT_TRUE(text.ends_with("-->\n<html><body></body></html>\n")) << text;
  // The fixed start holds one line break and the fixed end two, which makes three. Asking for four
  // therefore demands at least one break within the comment itself.
  EXPECT_GE(std::ranges::count(text, '\n'), 4) << "the comment spans several lines";
  EXPECT_EQ(text.find("<script"), std::string::npos);
  EXPECT_EQ(text.find("<style"), std::string::npos);

  // Lookup takes the exact key: "/" does not fall back to the index page, a missing leading slash
  // is not added, a trailing one is not dropped, and case counts.
  for (const char* other : {"/", "", "index.html", "/index.htm", "/INDEX.html", "/index.html/"}) {
    EXPECT_FALSE(assets.get(other).has_value()) << other;
  }
  // With no script or style in the page both hash lists are empty, and paths that are not in the
  // table give the same empty result instead of an error.
  for (const char* path : {"/index.html", "/", "/other.html"}) {
    const fw::PageHashes hashes = assets.page_hashes(path);
    EXPECT_TRUE(hashes.global.empty() && hashes.page.empty()) << path;
  }

  std::vector<std::string> paths;
  // iterate passes the stored bytes while get returns decoded ones, so the two must differ. The
  // path is copied into a string because a view might not outlive the callback.
  assets.iterate([&](std::string_view path, std::span<const std::uint8_t> stored) {
    paths.emplace_back(path);
    EXPECT_NE(std::string(stored.begin(), stored.end()), text) << "stored compressed";
  });
  EXPECT_EQ(paths, std::vector<std::string>{"/index.html"});
}

// Derives damaged variants from the real embedded stream, so each differs from a readable one in a
// known way, and expects an empty optional rather than partial text.
TEST(AssetTable, DamagedStreamsReadAsNone) {
  std::span<const std::uint8_t> good;
  // The span is used after the callback has returned, which relies on the embedded bytes outliving
  // the iteration. With several assets the last one would be taken.
  manifest::embedded_assets().iterate([&](std::string_view, std::span<const std::uint8_t> b) { good = b; });
  // Must stop here when nothing was found, since stepping back from the end of an empty span below
  // would be undefined.
  ASSERT_FALSE(good.empty());
  const std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  // One extra zero byte after a complete stream must be refused too, so decoding has to end
  // exactly at the last stored byte.
  std::vector<std::uint8_t> trailing(good.begin(), good.end());
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage = {'<', 'h', 't', 'm', 'l', '>'};
  const fw::EmbeddedAsset assets[] = {
      {"/good", good}, {"/truncated", truncated}, {"/trailing", trailing}, {"/garbage", garbage}, {"/empty", {}},
  };
  const fw::AssetTable table(assets);
  // The undamaged entry is the control: it shows that the refusals below come from the damage and
  // not from how this table was built.
  EXPECT_TRUE(table.get("/good").has_value());
  for (const char* path : {"/truncated", "/trailing", "/garbage", "/empty"}) {
    EXPECT_FALSE(table.get(path).has_value()) << path;
  }
}

// The icon files as gdk-pixbuf reads them: size and RGBA rows without padding.
std::optional<std::vector<std::uint8_t>> decode_rgba(const std::string& file, int* w, int* h) {
  platform::GPtr<GError> error;
  auto image = platform::GPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(file.c_str(), error.out()));
  if (!image) {
    // Reports without leaving the function, because the fatal assertions of GoogleTest need a void
    // return type. Callers stop on the empty optional instead.
    ADD_FAILURE() << file << ": " << (error ? error->message : "?");
    return std::nullopt;
  }
  *w = gdk_pixbuf_get_width(image.get());
  *h = gdk_pixbuf_get_height(image.get());
  // Stays empty for an image that is not four-channel with alpha. The result then still holds a
  // value and the sizes are set, so a caller that wants only the dimensions can use it.
  std::vector<std::uint8_t> out;
  if (gdk_pixbuf_get_has_alpha(image.get()) && gdk_pixbuf_get_n_channels(image.get()) == 4) {
    const guint8* data = gdk_pixbuf_read_pixels(image.get());
    const int stride = gdk_pixbuf_get_rowstride(image.get());
    // A row in memory may be longer than its pixels, so the start advances by the stride but only
    // width times four bytes are copied. A 32 pixel wide image gives 128 bytes per row.
    for (int y = 0; y < *h; ++y) out.insert(out.end(), data + y * stride, data + y * stride + *w * 4);
  }
  return out;
}

// Compares the icon held by the context with an independent decoding of the same size from the
// icon folder, so a stale or wrongly ordered pixel table shows up.
TEST_F(ManifestContext, DefaultWindowIconIsTheDecodedBundleIcon) {
  const fw::IconImage& icon = ctx().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 x 32 pixels with four bytes each make 4096. The check is fatal because fixed positions are
  // read further down.
  ASSERT_EQ(icon.pixels.size(), 4096u);

  int w = 0, h = 0;
  const auto decoded = decode_rgba(VELMO_ICONS_DIR "/32x32.png", &w, &h);
  ASSERT_TRUE(decoded.has_value());
  // Also fails when the lengths differ, which covers a file that decode_rgba returned without
  // pixels.
  EXPECT_TRUE(std::ranges::equal(*decoded, icon.pixels));
  // Alpha is the fourth byte of a pixel, so index 3 belongs to the top left corner.
  EXPECT_EQ(icon.pixels[3], 0) << "the rounded corner is transparent";
  // Row 16, column 16 is pixel 16 * 32 + 16 = 528, and its alpha byte sits at 528 * 4 + 3 = 2115.
  EXPECT_EQ(icon.pixels[(16 * 32 + 16) * 4 + 3], 255) << "the middle is opaque";
}

// Checks the pixel sizes through gdk-pixbuf first, then reads the directory of the .ico file by
// hand, since a decoder returns just one of its bitmaps. The "@2x" file has twice the pixels its
// name states, hence 256.
TEST(BundleIcons, FilesHaveTheirSizes) {
  const struct {
    const char* file;
    int size;
  } cases[] = {{"32x32.png", 32},
               {"128x128.png", 128},
               {"128x128@2x.png", 256},
               {"icon.png", 512},
               {"icon.ico", 128}};  // gdk-pixbuf takes the largest bitmap
  for (const auto& c : cases) {
    int w = 0, h = 0;
    ASSERT_TRUE(decode_rgba(std::string(VELMO_ICONS_DIR "/") + c.file, &w, &h).has_value()) << c.file;
    EXPECT_EQ(w, c.size) << c.file;
    EXPECT_EQ(h, c.size) << c.file;
  }

  // The icon directory: one entry per size, 256 written as 0.
  std::ifstream ico(VELMO_ICONS_DIR "/icon.ico", std::ios::binary);
  // Stream buffer iterators read raw bytes without skipping whitespace. A file that cannot be
  // opened yields an empty vector, which the size check then catches.
  const std::vector<unsigned char> bytes(std::istreambuf_iterator<char>(ico), {});
  ASSERT_GE(bytes.size(), 6u);
  // The count is a little-endian 16-bit number at bytes 4 and 5, so 7 and 0 give 7. The shift
  // binds tighter than the "or".
  const std::size_t count = bytes[4] | bytes[5] << 8;
  // The header takes 6 bytes and each entry 16, so seven entries need at least 118 bytes before
  // the loop may index them.
  ASSERT_GE(bytes.size(), 6 + 16 * count);
  std::vector<int> sizes;
  // The first byte of an entry is its width; heights are not looked at. The comparison below also
  // fixes the order of the entries.
  for (std::size_t i = 0; i < count; ++i) sizes.push_back(bytes[6 + 16 * i] == 0 ? 256 : bytes[6 + 16 * i]);
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
}

// Checks each manifest against a row of expected counts, then checks that its permissions come in
// pairs: one "allow-" and one "deny-" entry per command, each naming just that command.
TEST_F(ManifestContext, ElevenManifestsByTheAllowDenyRule) {
  const struct {
    const char* key;
    std::size_t permissions;
    // No value means the manifest has no default group at all, which is different from a group
    // with zero members.
    std::optional<std::size_t> default_members;
  } expected[] = {
      {"__app-acl__", 40, std::nullopt},
      {"core", 0, 9},
      {"core:app", 30, 8},
      {"core:event", 8, 4},
      {"core:image", 10, 5},
      {"core:menu", 44, 22},
      {"core:path", 16, 8},
      {"core:resources", 2, 1},
      {"core:tray", 24, 12},
      {"core:webview", 36, 4},
      {"core:window", 156, 28},
  };
  const auto& manifests = ctx().permission_manifests;
  // Fatal, because the loop advances the iterator once per row without comparing it with the end.
  ASSERT_EQ(manifests.size(), std::size(expected));
  std::size_t total = 0;
  // Rows and manifests are walked side by side, so a new row must go where its key falls in the
  // iteration order. "__app-acl__" comes first because "_" sorts before "c".
  auto it = manifests.begin();
  for (const auto& e : expected) {
    const auto& [key, m] = *it++;
    EXPECT_EQ(key, e.key);
    EXPECT_EQ(m.permissions.size(), e.permissions) << key;
    // Fatal on a mismatch, since the expected count is dereferenced once the group is known to
    // exist.
    ASSERT_EQ(m.default_group.has_value(), e.default_members.has_value()) << key;
    if (m.default_group) {
      EXPECT_EQ(m.default_group->identifier, "default");
      EXPECT_TRUE(m.default_group->description.empty());
      EXPECT_EQ(m.default_group->members.size(), *e.default_members) << key;
      for (const std::string& member : m.default_group->members) {
        // The members of "core" name the default groups of other manifests, not permissions of its
        // own, of which it has none.
        if (key != "core") {
          EXPECT_TRUE(m.permissions.contains(member)) << key << " " << member;
        }
      }
    }
    EXPECT_TRUE(m.groups.empty()) << key;
    EXPECT_FALSE(m.global_scope_schema.has_value()) << key;
    total += m.permissions.size();

    std::set<std::string> allowed, denied;
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      EXPECT_FALSE(p.version || p.description || p.scope_allow || p.scope_deny || p.platforms) << id;
      // Anything without the "allow-" prefix is treated as a denial here; an identifier with some
      // other prefix is then caught when the full name is rebuilt below.
      const bool allow = id.starts_with("allow-");
      const auto& commands = allow ? p.commands_allow : p.commands_deny;
      const auto& others = allow ? p.commands_deny : p.commands_allow;
      ASSERT_EQ(commands.size(), 1u) << id;
      EXPECT_TRUE(others.empty()) << id;
      // Rebuilds the identifier from the command, so "velmo_signin_forget_here" must be listed
      // under "allow-velmo-signin-forget-here" or its "deny-" twin.
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + dashed(commands[0]));
      (allow ? allowed : denied).insert(commands[0]);
    }
    EXPECT_EQ(allowed, denied) << key << ": every command has both permissions";
    // Equal sets alone would miss two permissions for the same command. Requiring twice the set
    // size rules that out: the 30 permissions of "core:app" must cover 15 different commands.
    EXPECT_EQ(allowed.size() * 2, m.permissions.size()) << key;
  }
  EXPECT_EQ(total, 366u);

  const auto& app = manifests.at("__app-acl__").permissions;
  EXPECT_EQ(app.at("allow-velmo-signin-forget-here").commands_allow,
            std::vector<std::string>{"velmo_signin_forget_here"});
  EXPECT_EQ(app.at("deny-velmo-signin-forget-here").commands_deny,
            std::vector<std::string>{"velmo_signin_forget_here"});
  // Looks at a position, so the order of the members counts here and not just their presence.
  EXPECT_EQ(manifests.at("core:app").default_group->members[2], "allow-framework-version");
}

// Computes the expected keys from the manifests and compares them with the finished table as sets,
// so both a missing and a surplus key fail.
TEST_F(ManifestContext, AccessTableIsTheResolvedCapability) {
  // Resolve the capability by hand: core's default group through the plugin default
  // groups, plus every "allow-" permission of the application's own manifest.
  const auto& manifests = ctx().permission_manifests;
  std::set<std::string> resolved;
  for (const std::string& member : manifests.at("core").default_group->members) {
    // Fatal, because the next line cuts off this suffix by length alone: "core:app:default"
    // becomes the manifest key "core:app".
    ASSERT_TRUE(member.ends_with(":default")) << member;
    const std::string plugin_key = member.substr(0, member.size() - std::string(":default").size());
    const fw::PermissionManifest& plugin = manifests.at(plugin_key);
    for (const std::string& id : plugin.default_group->members) {
      for (const std::string& command : plugin.permissions.at(id).commands_allow) {
        // Dropping the five characters of "core:" turns "core:webview" into the key prefix
        // "plugin:webview|". Commands of the application's own manifest get no prefix.
        resolved.insert("plugin:" + plugin_key.substr(5) + "|" + command);
      }
    }
  }
  // This is the sum of the default member counts of the nine plugins: 8 + 4 + 5 + 22 + 8 + 1 + 12
  // + 4 + 28. The application's 20 commands raise it to the 112 expected below.
  EXPECT_EQ(resolved.size(), 92u);
  for (const auto& [id, p] : manifests.at("__app-acl__").permissions) {
    for (const std::string& command : p.commands_allow) resolved.insert(command);
  }

  const fw::CommandAccessTable& table = *ctx().access_table;
  std::set<std::string> keys;
  for (const auto& [key, grants] : table.allowed) keys.insert(key);
  EXPECT_EQ(keys, resolved);
  EXPECT_EQ(keys.size(), 112u);
  // The manifests define "deny-" permissions, but defining one does not deny anything: none of
  // them may turn up in the table.
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  EXPECT_TRUE(table.app_commands_guarded);

  // Not granted to pages: clearing browsing data is defined but left out of the group.
  const auto& webview = manifests.at("core:webview");
  // The permission has to exist for the next check to mean anything; a misspelt name would be
  // absent from the keys as well.
  EXPECT_TRUE(webview.permissions.contains("allow-clear-all-browsing-data"));
  EXPECT_FALSE(keys.contains("plugin:webview|clear_all_browsing_data"));
}

// A core plugin key the table grants but no row serves would answer "not found" to the page.
TEST_F(ManifestContext, EveryCorePluginKeyIsServedOrNotSupported) {
  // Counted so that the test cannot pass merely because the loop found no plugin key.
  std::size_t plugin_keys = 0;
  for (const auto& [key, grants] : ctx().access_table->allowed) {
    // The application's own commands carry no prefix and are not routed through the core plugins.
    if (!key.starts_with("plugin:")) continue;
    ++plugin_keys;
    EXPECT_NE(fw::detail::core_plugin_route(key), fw::detail::CorePluginRoute::none) << key;
  }
  EXPECT_GT(plugin_keys, 0u);
  // The route itself: a served row, a plugin of other systems, a command without a part here.
  EXPECT_EQ(fw::detail::core_plugin_route("plugin:window|title"), fw::detail::CorePluginRoute::served);
  EXPECT_EQ(fw::detail::core_plugin_route("plugin:path|join"), fw::detail::CorePluginRoute::not_supported);
  EXPECT_EQ(fw::detail::core_plugin_route("plugin:webview|internal_toggle_devtools"),
            fw::detail::CorePluginRoute::not_supported);
  // A known plugin with a command it has no row for gives none, and so does a key that lacks the
  // "|" and command part.
  EXPECT_EQ(fw::detail::core_plugin_route("plugin:window|close"), fw::detail::CorePluginRoute::none);
  EXPECT_EQ(fw::detail::core_plugin_route("plugin:window"), fw::detail::CorePluginRoute::none);
}

// Expects the same four grants for each key in a fixed order: the local one first, then one per
// remote origin. Window labels are compared in order too.
TEST_F(ManifestContext, EveryKeyHasTheFourGrantsWithItsOwnPatterns) {
  const std::string origins[] = {"https://" + std::string(cfg::panel_host), "https://" + std::string(cfg::second_host),
                                 "https://*." + std::string(cfg::maker_domain)};
  const std::vector<std::string> labels = {"main", "velmo-tessel-*", "private-*"};
  // Collects addresses rather than texts, because the texts repeat from key to key while the
  // pattern objects must not.
  std::set<const fw::OriginPattern*> patterns;
  for (const auto& [key, grants] : ctx().access_table->allowed) {
    ASSERT_EQ(grants.size(), 4u) << key;
    for (std::size_t i = 0; i < grants.size(); ++i) {
      const fw::CommandGrant& g = grants[i];
      std::vector<std::string> windows;
      for (const auto& p : g.window_patterns) windows.push_back(p.text());
      EXPECT_EQ(windows, labels) << key;
      EXPECT_TRUE(g.page_view_patterns.empty()) << key;
      EXPECT_FALSE(g.scope_ref.has_value()) << key;
      // The local grant has no origin pattern to compare. Skipping it is also what makes the index
      // i - 1 below start at zero.
      if (i == 0) {
        EXPECT_EQ(g.origin.kind, fw::GrantOrigin::Kind::Local) << key;
        continue;
      }
      ASSERT_EQ(g.origin.kind, fw::GrantOrigin::Kind::Remote) << key;
      ASSERT_TRUE(g.origin.pattern) << key;
      EXPECT_EQ(g.origin.pattern->text(), origins[i - 1]) << key;
      patterns.insert(g.origin.pattern.get());
    }
  }
  // With 112 keys this means 336 different objects. Addresses can be compared this way because the
  // table keeps all the patterns alive during the loop.
  EXPECT_EQ(patterns.size(), 3 * ctx().access_table->allowed.size()) << "no key shares a pattern";
}

}  // namespace

namespace manifest {
namespace {

// The death test runs the macro in a child process and matches its error output as a regular
// expression, hence the escaped brackets and dots. The line number is left open, so edits above do
// not matter, but renaming the file does.
TEST(FatalConstant, NamesTheErrorAndTheCallSite) {
  EXPECT_DEATH(MANIFEST_FATAL_CONSTANT("version \"x\"", "empty version"),
               "fatal: the built-in version \"x\" is invalid: empty version \\(at .*test_context\\.cpp:[0-9]+\\)");
}

}  // namespace
}  // namespace manifest
