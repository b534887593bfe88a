// Small fixtures for the sign-in side's unit tests: a private sign-in folder, the switch,
// a clean secret-store entry and captured log lines.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "env.h"
#include "shared_signin/folder.h"
#include "shared_signin/record.h"

namespace signin_test {

namespace fs = std::filesystem;

using velmo::test::ScopedEnv;

// A fresh sign-in folder path (not created) under the test's temporary folder, the switch
// on, no stored entry, and LAST_SEEN_SIGNED_OUT_AT back at 0.
class SigninFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("velmo-signin-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
    folder_ = base_ / "signin";
    dir_.emplace("VELMO_SIGNIN_DIR", folder_.string());
    switch_.emplace("VELMO_SHARED_SIGNIN", std::nullopt);
    ASSERT_TRUE(shared_signin::delete_shared_record(shared_signin::shared_record_entry_ids()));
    shared_signin::LAST_SEEN_SIGNED_OUT_AT.store(0);
  }
  void TearDown() override {
    (void)shared_signin::delete_shared_record(shared_signin::shared_record_entry_ids());
    switch_.reset();
    dir_.reset();
    fs::remove_all(base_);
  }

  void store_text(const std::string& text) {
    ASSERT_TRUE(shared_signin::store_shared_record(shared_signin::shared_record_entry_ids(), text));
  }
  // The stored text, read through the secret-store client directly (no record rules).
  std::optional<std::string> stored_text() {
    auto entry = shared_signin::open_shared_record_entry(shared_signin::shared_record_entry_ids());
    if (!entry) return std::nullopt;
    auto text = entry->read_secret();
    if (!text) return std::nullopt;
    return *text;
  }
  bool lock_file_exists() const { return fs::exists(folder_ / "device.lock"); }

  fs::path base_, folder_;
  std::optional<ScopedEnv> dir_, switch_;
};

}  // namespace signin_test
