// The one owner of GLib-managed values: every GObject reference, GVariant, GBytes, GError,
// g_malloc'd text and the rest that the code takes is released on scope exit through
// GPtr, and nowhere else.
//
// How a type is let go is its row in the GTraits table. A row with ref() makes the type
// counted: its GPtr can be copied and can take a new reference (GPtr::ref). A type without
// a row of its own is a GObject class (GIO, GDK, GTK, WebKit and JavaScriptCore objects).
// Types of libraries above GLib get their rows beside the code that includes them.
//
// Ownership handed to a GLib function that takes it ("transfer full") goes with release().
#pragma once

#include <glib-object.h>

#include <concepts>
#include <cstddef>
#include <utility>

namespace platform {

template <class T>
struct GTraits {
  static void release(T* p) { g_object_unref(p); }
  static T* ref(T* p) { return static_cast<T*>(g_object_ref(p)); }
};

// g_malloc'd text.
template <>
struct GTraits<char> {
  static void release(char* p) { g_free(p); }
};

// A NULL-terminated array of g_malloc'd texts (GStrv).
template <>
struct GTraits<char*> {
  static void release(char** p) { g_strfreev(p); }
};

template <>
struct GTraits<GError> {
  static void release(GError* p) { g_error_free(p); }
};

template <>
struct GTraits<GVariant> {
  static void release(GVariant* p) { g_variant_unref(p); }
  static GVariant* ref(GVariant* p) { return g_variant_ref(p); }
};

template <>
struct GTraits<GBytes> {
  static void release(GBytes* p) { g_bytes_unref(p); }
  static GBytes* ref(GBytes* p) { return g_bytes_ref(p); }
};

template <>
struct GTraits<GHashTable> {
  static void release(GHashTable* p) { g_hash_table_unref(p); }
  static GHashTable* ref(GHashTable* p) { return g_hash_table_ref(p); }
};

template <>
struct GTraits<GMainContext> {
  static void release(GMainContext* p) { g_main_context_unref(p); }
  static GMainContext* ref(GMainContext* p) { return g_main_context_ref(p); }
};

template <>
struct GTraits<GMainLoop> {
  static void release(GMainLoop* p) { g_main_loop_unref(p); }
  static GMainLoop* ref(GMainLoop* p) { return g_main_loop_ref(p); }
};

// The list cells only; the items belong to someone else.
template <>
struct GTraits<GList> {
  static void release(GList* p) { g_list_free(p); }
};

// A GList whose items are GObject references owned with it.
struct GObjectListTraits {
  static void release(GList* p) { g_list_free_full(p, g_object_unref); }
};

template <class Traits, class T>
concept GCounted = requires(T* p) {
  { Traits::ref(p) } -> std::same_as<T*>;
};

template <class T, class Traits = GTraits<T>>
class GPtr {
 public:
  GPtr() = default;
  GPtr(std::nullptr_t) {}
  // Takes over a reference or allocation the caller owns (a "transfer full" value).
  static GPtr adopt(T* p) {
    GPtr owner;
    owner.p_ = p;
    return owner;
  }
  // Takes a new reference to a value the caller does not own.
  static GPtr ref(T* p) requires GCounted<Traits, T> { return adopt(p ? Traits::ref(p) : nullptr); }

  GPtr(const GPtr& o) requires GCounted<Traits, T> : p_(o.p_ ? Traits::ref(o.p_) : nullptr) {}
  GPtr(GPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GPtr& operator=(const GPtr& o) requires GCounted<Traits, T> {
    GPtr copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  GPtr& operator=(GPtr&& o) noexcept {
    GPtr moved(std::move(o));
    std::swap(p_, moved.p_);
    return *this;
  }
  ~GPtr() {
    if (p_) Traits::release(p_);
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up ownership without releasing: for a callee that takes it over.
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
  // Releases what is held and gives the slot to a function that fills in an owned value
  // (GError**, gchar** and the like).
  T** out() {
    if (p_) Traits::release(std::exchange(p_, nullptr));
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace platform
