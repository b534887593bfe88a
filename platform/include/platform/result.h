// Failures cross every boundary of this code base as values. Result<T, E> holds either
// a value or an error (by default the error's display text); Status is Result<void>.
// VELMO_TRY and VELMO_ASSIGN_OR_RETURN hand a failure on to the caller.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

// Shorthand for the common text error: return platform::fail("text");
inline Err<std::string> fail(std::string text) { return Err<std::string>{std::move(text)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class U>
  requires std::is_constructible_v<E, U&&> Result(Err<U> err)
      : v_(std::in_place_index<1>, E(std::move(err.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class U>
  requires std::is_constructible_v<E, U&&> Result(Err<U> err)
      : failed_(true), error_(std::move(err.error)) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  bool failed_ = false;
  E error_{};
};

using Status = Result<void>;

}  // namespace platform

// The failure of the Result expression returned from the enclosing function, whose own
// Result's error type is made from it; a value is dropped.
//   VELMO_TRY(file.close());
#define VELMO_TRY(...)                                              \
  do {                                                              \
    if (auto velmo_try_result_ = (__VA_ARGS__); !velmo_try_result_) \
      return ::platform::Err{std::move(velmo_try_result_).error()}; \
  } while (false)

// lhs (a declaration or an lvalue) from the value of the Result expression, else its
// failure returned from the enclosing function.
//   VELMO_ASSIGN_OR_RETURN(auto label, args::opt_string(call, "label"));
#define VELMO_ASSIGN_OR_RETURN(lhs, ...) \
  VELMO_ASSIGN_OR_RETURN_IMPL_(VELMO_RESULT_NAME_(velmo_result_, __LINE__), lhs, __VA_ARGS__)
#define VELMO_ASSIGN_OR_RETURN_IMPL_(result, lhs, ...)            \
  auto result = (__VA_ARGS__);                                    \
  if (!result) return ::platform::Err{std::move(result).error()}; \
  lhs = std::move(result).value()
#define VELMO_RESULT_NAME_(prefix, line) VELMO_RESULT_CONCAT_(prefix, line)
#define VELMO_RESULT_CONCAT_(prefix, line) prefix##line
