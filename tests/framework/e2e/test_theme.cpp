// The desktop settings portal's colour scheme picks GTK's dark or light theme at start-up
// (each suite runs with a fake portal on the test bed's session bus).
#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

void expect_theme(bool dark) {
  gboolean prefer_dark = !dark;
  ASSERT_TRUE(on_ui(
      [&] { g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, nullptr); }));
  EXPECT_EQ(bool(prefer_dark), dark);
  auto window = open("main", "index.html");
  ASSERT_TRUE(window.ok()) << window.error();
  EXPECT_EQ(invoke(*window, "plugin:window|theme"), Json({{"ok", dark ? "dark" : "light"}}));
}

TEST(ThemeDark, PortalAsksForDark) { expect_theme(true); }
TEST(ThemeLight, PortalAsksForLight) { expect_theme(false); }
TEST(ThemeReadOnly, OlderPortalIsReadWithRead) { expect_theme(true); }

}  // namespace
}  // namespace e2e
