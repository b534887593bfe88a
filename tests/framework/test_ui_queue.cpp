// The UI thread's queue: posted work runs on the UI thread in posting order; a waiter
// whose item is still queued when the loop ends gets an error instead of hanging, and
// posting then fails. (The test's main thread is the process's main thread, which the
// layer treats as the UI thread; each test runs in its own process.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../../framework/src/core.h"

namespace {

using namespace std::chrono_literals;

// Iterates the default main context until done() or the bound passes.
template <class F>
bool spin_until(F done, std::chrono::milliseconds bound = 10s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(UiQueue, PostedWorkRunsOnTheUiThreadInPostingOrder) {
  ASSERT_TRUE(fw::on_ui_thread());
  std::vector<int> order;  // touched on the UI thread only
  std::atomic<bool> all_on_ui{true};
  std::thread poster([&] {
    EXPECT_FALSE(fw::on_ui_thread());
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(fw::post_to_ui([&, i] {
        all_on_ui = all_on_ui && fw::on_ui_thread();
        order.push_back(i);
      }));
  });
  poster.join();
  ASSERT_TRUE(spin_until([&] { return order.size() == 200; }));
  EXPECT_TRUE(all_on_ui);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(UiQueue, UiCallAnswersOnTheUiThreadAndAtOnceThere) {
  auto here = fw::detail::ui_call<int>([] { return platform::Result<int>(7); });
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(*here, 7);

  std::atomic<bool> done{false};
  platform::Result<bool> remote = platform::fail("not run");
  std::thread caller([&] {
    remote = fw::detail::ui_call<bool>([] { return platform::Result<bool>(fw::on_ui_thread()); });
    done = true;
  });
  ASSERT_TRUE(spin_until([&] { return done.load(); }));
  caller.join();
  ASSERT_TRUE(remote.ok()) << remote.error();
  EXPECT_TRUE(*remote);
}

TEST(UiQueue, ClosingDropsQueuedWorkAndWaitersGetAnError) {
  std::atomic<bool> ran{false};
  std::atomic<bool> done{false};
  platform::Result<int> waited = platform::fail("not answered");
  std::thread caller([&] {
    waited = fw::detail::ui_call<int>([&] {
      ran = true;
      return platform::Result<int>(1);
    });
    done = true;
  });
  // Give the caller time to queue its item, without running the loop.
  std::this_thread::sleep_for(200ms);
  fw::detail::close_ui_queue();
  caller.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(ran);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(), "the application is ending");
  EXPECT_FALSE(fw::post_to_ui([] {}));
}

}  // namespace
