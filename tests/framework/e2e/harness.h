// The end-to-end test application: one App per process, built for the suite named by the
// first argument, with a hand-built access table and embedded test pages. The suite's
// tests (GoogleTest, filter "<Suite>.*") run on a driver thread while the main thread runs
// the UI loop; every wait is bounded.
//
//   framework_e2e <Suite> [gtest flags]
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "framework/command.h"

namespace e2e {

using fw::Json;
using namespace std::chrono_literals;

// The running application of this process (valid inside suite tests).
fw::RunningApp& app();

// The HTTPS origin of the stand-in site ("https://127.0.0.1:PORT"), which the table
// admits, and a second origin of the same server ("https://localhost:PORT"), which it
// does not. Empty unless the suite serves pages from the stand-in site.
const std::string& admitted_origin();
const std::string& foreign_origin();
// The stand-in site's request log (method, target) so far.
std::vector<Json> site_requests();

// Command calls that reached the application's handler, by name.
int handler_calls(std::string_view name);

// Builds a window ("main" unless given) with the test helper script and waits until its
// page has loaded. `where` is an asset path ("index.html") or an https address.
fw::Result<fw::WindowHandle> open(std::string label, std::string where,
                                  std::function<void(fw::WindowSpec&)> adjust = {});
fw::WindowSpec spec(std::string label, std::string where);
// The window "main" on "index.html", opened when there is none.
fw::Result<fw::WindowHandle> main_window();
// Closes the window and waits until it has left the registry.
fw::Status close_window(const fw::WindowHandle& window);

// Waits until the page's address is `href` and its document has loaded.
fw::Status wait_page(const fw::WindowHandle& window, const std::string& href, std::chrono::milliseconds bound = 15s);

// Runs the body of an async JavaScript function in the window's page and gives its result
// as JSON (undefined as null); a thrown error or a time-out is a failure.
fw::Result<Json> js(const fw::WindowHandle& window, const std::string& body, std::chrono::milliseconds bound = 15s);

// Calls a command from the page through window.__SHELL__.invoke: {"ok": value} or
// {"err": rejection, "type": typeof rejection}.
Json invoke(const fw::WindowHandle& window, const std::string& command, const std::string& args_js = "{}");

// Waits until a window manager has announced itself on the display of $DISPLAY.
bool wait_for_window_manager(std::chrono::milliseconds bound);

// Polls pred every 20 ms until it holds or the bound passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s);

// Runs fn on the UI thread and waits for it (bounded).
bool on_ui(const std::function<void()>& fn, std::chrono::milliseconds bound = 10s);

// A suite whose tests share the window "main" (which also keeps the application alive
// while they close their own windows).
class MainWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    auto w = main_window();
    ASSERT_TRUE(w.ok()) << w.error();
    main_ = *w;
  }
  void close(const fw::WindowHandle& w) { ASSERT_TRUE(close_window(w).ok()); }
  fw::WindowHandle main_;
};

// What this process writes to standard error while the object lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() const;

 private:
  int saved_ = -1;
  std::filesystem::path file_;
};

}  // namespace e2e
