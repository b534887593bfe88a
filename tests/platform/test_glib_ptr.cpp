/*
 * Checks that the owning pointer takes, shares and gives up GLib references exactly as often as it
 * should. Copy rules and size are settled at compile time; the tests then watch real objects
 * through their reference count and through a weak pointer that turns null on destruction.
 */
#include "platform/glib_ptr.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

using platform::GPtr;

namespace {

static_assert(std::is_copy_constructible_v<GPtr<GObject>> && std::is_copy_assignable_v<GPtr<GObject>>);
static_assert(std::is_copy_constructible_v<GPtr<GBytes>> && std::is_copy_constructible_v<GPtr<GVariant>>);
// Single owners only move.
static_assert(!std::is_copy_constructible_v<GPtr<GError>> && !std::is_copy_assignable_v<GPtr<GError>>);
// Plain text has no reference count, so a copied owner would lead to a second free of the same
// block.
static_assert(!std::is_copy_constructible_v<GPtr<char>> && std::is_nothrow_move_constructible_v<GPtr<char>>);
static_assert(!std::is_copy_constructible_v<GPtr<GList, platform::GObjectListTraits>>);
// Nothing beside the pointer: the owner costs what a raw pointer costs.
static_assert(sizeof(GPtr<GObject>) == sizeof(void*) && sizeof(GPtr<GBytes>) == sizeof(void*));

// A plain GObject that nulls `gone_when_finalized` once its last reference goes.
GObject* watched_object(GObject** gone_when_finalized) {
  // The new object starts with one reference, which the caller has to adopt or hand to another
  // owner.
  GObject* o = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  *gone_when_finalized = o;
  // A weak pointer adds no reference. GLib writes null to this address on destruction, so the
  // caller's variable must outlive the object.
  g_object_add_weak_pointer(o, reinterpret_cast<gpointer*>(gone_when_finalized));
  return o;
}

// Valid only while the object is alive, so tests that expect destruction look at the watched
// pointer instead.
unsigned ref_count(GObject* o) { return g_atomic_int_get(&o->ref_count); }

GQuark test_quark() { return g_quark_from_static_string("glib-ptr-test"); }

// adopt takes over the existing reference, while a copy and ref each add one. The count goes 1, 2,
// stays 2 over the move, reaches 3, and returns to 1 when the inner owners leave scope.
TEST(GPtr, ObjectReferencesFollowTheOwners) {
  GObject* alive = nullptr;
  {
    auto a = GPtr<GObject>::adopt(watched_object(&alive));
    EXPECT_EQ(ref_count(a.get()), 1u);
    {
      GPtr<GObject> copy = a;
      EXPECT_EQ(copy.get(), a.get());
      EXPECT_EQ(ref_count(a.get()), 2u);
      GPtr<GObject> moved = std::move(copy);
      EXPECT_FALSE(copy);
      EXPECT_EQ(ref_count(a.get()), 2u);
      auto extra = GPtr<GObject>::ref(a.get());
      EXPECT_EQ(ref_count(a.get()), 3u);
    }
    EXPECT_EQ(ref_count(a.get()), 1u);
    EXPECT_NE(alive, nullptr);
  }
  EXPECT_EQ(alive, nullptr);
}

TEST(GPtr, AssignmentReleasesWhatWasHeld) {
  GObject* first = nullptr;
  GObject* second = nullptr;
  auto a = GPtr<GObject>::adopt(watched_object(&first));
  auto b = GPtr<GObject>::adopt(watched_object(&second));
  a = b;  // copy: the first goes, the second is held twice
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(ref_count(second), 2u);
  GPtr<GObject>& same = a;
  a = same;  // self-assignment keeps the count
  EXPECT_EQ(ref_count(second), 2u);
  // b gives up its own reference and takes the one a held, so the count drops from 2 to 1.
  b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(ref_count(second), 1u);
  b = nullptr;
  EXPECT_EQ(second, nullptr);
}

TEST(GPtr, ReleaseHandsTheReferenceOver) {
  GObject* alive = nullptr;
  GObject* raw = nullptr;
  {
    auto a = GPtr<GObject>::adopt(watched_object(&alive));
    raw = a.release();
    EXPECT_FALSE(a);
  }
  // Fatal, since reading the count of a destroyed object would be invalid.
  ASSERT_NE(alive, nullptr);
  EXPECT_EQ(ref_count(raw), 1u);
  { auto again = GPtr<GObject>::adopt(raw); }
  EXPECT_EQ(alive, nullptr);
}

// Both adopt and ref accept null and yield an empty owner, and copying an empty owner gives
// another.
TEST(GPtr, NullOwnersAreEmptyAndReleaseNothing) {
  GPtr<GObject> none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(GPtr<GObject>::ref(nullptr));
  EXPECT_FALSE(GPtr<char>::adopt(nullptr));
  GPtr<GObject> copy = none;
  EXPECT_EQ(copy.get(), nullptr);
}

TEST(GPtr, OutParameterReleasesTheEarlierValue) {
  GPtr<GError> error;
  g_set_error_literal(error.out(), test_quark(), 1, "first");
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->message, "first");
  // A second call through the same owner neither leaks the first error nor meets it as set.
  g_set_error_literal(error.out(), test_quark(), 2, "second");
  EXPECT_STREQ(error->message, "second");
  EXPECT_EQ(error->code, 2);
}

// GBytes whose data stays until the last owner lets go.
TEST(GPtr, CountedBoxedValuesFreeOnce) {
  // Static because the callback must be a plain C function pointer, so the lambda cannot capture a
  // local counter.
  static int freed = 0;
  static char data[] = "abc";
  auto bytes = GPtr<GBytes>::adopt(g_bytes_new_with_free_func(
      data, 3, [](gpointer) { ++freed; }, nullptr));
  {
    GPtr<GBytes> copy = bytes;
    auto extra = GPtr<GBytes>::ref(copy.get());
    // Drops the first owner while two others remain, so the free function must not have run yet.
    bytes = nullptr;
    EXPECT_EQ(freed, 0);
  }
  EXPECT_EQ(freed, 1);
}

TEST(GPtr, ObjectListsReleaseTheirItems) {
  GObject* first = nullptr;
  GObject* second = nullptr;
  {
    // Each new object's single reference passes to the list, so destroying the items proves that
    // the owner releases them and not just the list nodes.
    GList* list = g_list_append(nullptr, watched_object(&first));
    list = g_list_append(list, watched_object(&second));
    auto items = GPtr<GList, platform::GObjectListTraits>::adopt(list);
    EXPECT_EQ(g_list_length(items.get()), 2u);
  }
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
}

// Covers a single allocated string and a null-terminated array of strings, which GLib frees in
// different ways.
TEST(GPtr, TextsAndTextArrays) {
  auto text = GPtr<char>::adopt(g_strdup_printf("%d-%s", 7, "x"));
  EXPECT_STREQ(text.get(), "7-x");
  auto parts = GPtr<char*>::adopt(g_strsplit("a,b,c", ",", -1));
  ASSERT_EQ(g_strv_length(parts.get()), 3u);
  EXPECT_STREQ(parts.get()[2], "c");
}

}  // namespace
