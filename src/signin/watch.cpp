#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/fatal.h"
#include "platform/os.h"
#include "platform/url.h"
#include "shared_signin/folder.h"
#include "signin/internal.h"
#include "signin/signin.h"

namespace velmo::signin {
namespace ss = shared_signin;

namespace {

// What the watcher thread owns for its life.
struct WatchCapture {
  fw::WindowHandle window;
  std::string start;
};

void* signin_watch_thread_main(void* arg) {
  std::unique_ptr<WatchCapture> capture(static_cast<WatchCapture*>(arg));
  signin_watch_loop(capture->window, capture->start);
  return nullptr;
}

}  // namespace

bool take_new_signout(std::int64_t marker) {
  std::int64_t seen = ss::LAST_SEEN_SIGNED_OUT_AT.load();
  // A compare-exchange, so that the watcher and the focus check racing on one new marker
  // act on it once between them.
  while (marker > seen) {
    if (ss::LAST_SEEN_SIGNED_OUT_AT.compare_exchange_weak(seen, marker)) return true;
  }
  return false;
}

bool check_signed_out_elsewhere(const fw::WindowHandle& window, std::string_view start) {
  fw::WebViewHandle page = window.webview();
  if (take_new_signout(ss::read_signed_out_at(ss::signin_dir()))) {
    signin_log("signed out elsewhere: clearing this app's cookies and showing the sign-in wall");
    (void)page.clear_browsing_data();
    if (auto to = platform::url::Url::parse(start)) return page.navigate(*to).ok();
  }
  // Whether the page view still answers decides whether to keep watching.
  return page.current_url().ok();
}

void signin_watch_loop(const fw::WindowHandle& window, std::string_view start) {
  using namespace std::chrono_literals;
  do {
    std::this_thread::sleep_for(1s + 500ms);
  } while (check_signed_out_elsewhere(window, start));
}

void signin_focus_check(const fw::WindowHandle& window, std::string_view start, const fw::WindowEvent& event) {
  if (event.kind == fw::WindowEventKind::Focused && event.focused) (void)check_signed_out_elsewhere(window, start);
}

void start_signout_watch(const fw::WindowHandle& main_window, std::string start_address) {
  // A listener that cannot be registered leaves the window without the focus check.
  (void)main_window.add_window_listener([window = main_window, start = start_address](const fw::WindowEvent& event) {
    signin_focus_check(window, start, event);
  });

  auto capture = std::make_unique<WatchCapture>(WatchCapture{main_window, std::move(start_address)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, signin_watch_thread_main, capture.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) velmo::fatal_stop("failed to spawn thread: " + platform::os::error_text(rc));
  capture.release();  // the thread owns it now
}

}  // namespace velmo::signin
