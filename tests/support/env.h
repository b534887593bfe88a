// Test helper: one environment variable set (or, with none, unset) for the holder's scope,
// then put back. The changes go through platform::env, under the lock the program's own
// reads take.
#pragma once

#include <optional>
#include <string>

#include "platform/env.h"

namespace velmo::test {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), saved_(platform::env::raw(name_.c_str())) {
    put(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { put(saved_); }

 private:
  void put(const std::optional<std::string>& value) const {
    if (value) (void)platform::env::set(name_.c_str(), value->c_str());
    else (void)platform::env::unset(name_.c_str());
  }

  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace velmo::test
