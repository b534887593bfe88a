// Pages of an https site on loopback: admission by origin and window label through the
// real channel, frames of another origin, loads in progress, and clearing website data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "harness.h"

namespace e2e {
namespace {

Json ok(Json value) { return {{"ok", std::move(value)}}; }

// Closes every window but the hidden one that keeps the application alive.
class Remote : public testing::Test {
 protected:
  void TearDown() override {
    for (auto& w : app().windows())
      if (w.label() != "boot") (void)w.close();
    EXPECT_TRUE(wait_until([] { return app().windows().size() == 1; }));
  }
};
Json refused(const std::string& command) {
  return {{"err", "Command " + command + " not allowed by ACL"}, {"type", "string"}};
}

TEST_F(Remote, AdmissionByOriginAndWindowLabel) {
  struct Case {
    const char* label;
    std::string where;
    bool admitted;
  };
  const Case cases[] = {
      {"main", admitted_origin() + "/page.html", true},
      {"win-a", admitted_origin() + "/page.html?q=1#f", true},
      {"other", admitted_origin() + "/page.html", false},
      {"Main", admitted_origin() + "/page.html", false},
      {"main", foreign_origin() + "/page.html", false},
      {"main", "index.html", true},  // Local
      {"other", "index.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.where);
    auto window = open(c.label, c.where);
    ASSERT_TRUE(window.ok()) << window.error();
    int before = handler_calls("echo");
    EXPECT_EQ(invoke(*window, "echo", "{x: 1}"), c.admitted ? ok({{"x", 1}}) : refused("echo"));
    EXPECT_EQ(invoke(*window, "plugin:app|name"), c.admitted ? ok("framework-e2e") : refused("plugin:app|name"));
    EXPECT_EQ(handler_calls("echo"), before + (c.admitted ? 1 : 0));
    ASSERT_TRUE(close_window(*window).ok());
  }
}

TEST_F(Remote, FrameOfAnotherOriginCannotCall) {
  auto window = open("main", admitted_origin() + "/frame-host.html");
  ASSERT_TRUE(window.ok()) << window.error();
  int before = handler_calls("echo");
  StderrCapture capture;
  auto report = js(*window,
                   "return await new Promise((resolve) => {"
                   "  window.addEventListener('message', (e) => resolve(e.data));"
                   "  document.getElementById('f').src = document.getElementById('f').src; });");
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(*report, Json({{"shell", "undefined"},
                           {"internals", "undefined"},
                           {"helper", "undefined"},
                           {"parentShell", "blocked"},
                           {"raw", "undefined"}}));
  EXPECT_TRUE(wait_until([&] { return capture.text().find("command call dropped") != std::string::npos; }))
      << capture.text();
  EXPECT_EQ(handler_calls("echo"), before);
  // The top frame itself still calls.
  EXPECT_EQ(invoke(*window, "echo", "{top: true}"), ok({{"top", true}}));
}

// While a load that the application asked for is in progress, WebKit already reports its
// address; the page still showing is judged by its own address until the new one commits.
TEST_F(Remote, PageIsJudgedByItsCommittedDocument) {
  auto window = open("main", foreign_origin() + "/page.html");
  ASSERT_TRUE(window.ok()) << window.error();
  auto slow = platform::url::Url::parse(admitted_origin() + "/slow");  // the site holds the answer back
  ASSERT_TRUE(slow.ok());
  ASSERT_TRUE(window->webview().navigate(*slow).ok());
  std::string seen;
  EXPECT_TRUE(wait_until([&] {
    auto url = window->webview().current_url();
    seen = url ? *url : url.error();
    return url && *url == std::string(slow->href());
  })) << seen;
  auto still = js(*window, "return location.href;");
  ASSERT_TRUE(still.ok()) << still.error();
  EXPECT_EQ(*still, foreign_origin() + "/page.html");
  EXPECT_EQ(invoke(*window, "echo", "{}"), refused("echo"));
}

TEST_F(Remote, ClearingWebsiteDataGoesBeforeTheNextLoad) {
  auto window = open("main", admitted_origin() + "/page.html");
  ASSERT_TRUE(window.ok()) << window.error();
  auto stored = js(*window,
                   "document.cookie = 'kept=1; Secure; Max-Age=3600'; localStorage.setItem('kept', '1');"
                   "return [document.cookie, localStorage.getItem('kept')];");
  ASSERT_TRUE(stored.ok()) << stored.error();
  ASSERT_EQ(*stored, Json({"kept=1", "1"}));
  // Website data lives in the data folder named by the identifier.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data_home, nullptr);
  EXPECT_TRUE(wait_until(
      [&] { return std::filesystem::is_directory(std::filesystem::path(data_home) / "io.test.framework"); }));

  // Both asked for off the UI thread, in this order: the load waits for the clear.
  ASSERT_TRUE(window->webview().clear_browsing_data().ok());
  auto next = platform::url::Url::parse(admitted_origin() + "/page.html?after");
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(window->webview().navigate(*next).ok());
  ASSERT_TRUE(wait_page(*window, std::string(next->href())).ok());
  auto after = js(*window, "return [document.cookie, localStorage.getItem('kept')];");
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(*after, Json({"", nullptr}));
}

}  // namespace
}  // namespace e2e
