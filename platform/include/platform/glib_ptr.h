// RAII holders for GLib-owned values: every GObject reference, GError and g_malloc'd text
// the code takes is released on scope exit.
#pragma once

#include <glib-object.h>

#include <utility>

namespace platform {

template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns (a "transfer full" return value).
  static GObjectPtr adopt(T* p) { return GObjectPtr(p); }
  // Takes a new reference to an object the caller does not own.
  static GObjectPtr ref(T* p) { return GObjectPtr(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }

  GObjectPtr(const GObjectPtr& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GObjectPtr() {
    if (p_) g_object_unref(p_);
  }

  T* get() const { return p_; }
  T* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit GObjectPtr(T* p) : p_(p) {}
  T* p_ = nullptr;
};

// Owns a GError*; pass out_param() where GLib wants a GError**.
class GErrorPtr {
 public:
  GErrorPtr() = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  ~GErrorPtr() {
    if (e_) g_error_free(e_);
  }
  GError** out_param() { return &e_; }
  GError* get() const { return e_; }
  explicit operator bool() const { return e_ != nullptr; }
  const char* message() const { return e_ ? e_->message : ""; }

 private:
  GError* e_ = nullptr;
};

// Owns a g_malloc'd text.
class GCharPtr {
 public:
  explicit GCharPtr(gchar* p = nullptr) : p_(p) {}
  GCharPtr(GCharPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GCharPtr& operator=(GCharPtr&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GCharPtr() { g_free(p_); }
  const gchar* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  gchar* p_;
};

}  // namespace platform
