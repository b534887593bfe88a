#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <mutex>
#include <utility>

#include "platform/glib_ptr.h"
#include "platform/unicode.h"

template <>
struct platform::GTraits<SecretValue> {
  static void release(SecretValue* p) { secret_value_unref(p); }
};

namespace platform::secrets {
namespace {

// Texts of this client: the "application" attribute of the items it creates and the tag
// at the end of their labels.
constexpr const char* kApplication = "velmo-secret-store";
constexpr const char* kLabelTag = "velmo";
constexpr const char* kTarget = "default";

// The schema of the searches. DONT_MATCH_NAME: libsecret would otherwise add its own
// "xdg:schema" attribute to every search and miss the items that other clients stored
// under the same three attributes.
const SecretSchema* schema() {
  static const SecretSchema s = {"io.velmo.desktop.SecretStore",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

using Attributes = GPtr<GHashTable>;
using Value = GPtr<SecretValue>;
// The SecretItem references that a search gives.
using ItemList = GPtr<GList, GObjectListTraits>;

std::size_t count(const ItemList& items) { return g_list_length(items.get()); }

std::string failure_text(const char* what, const GPtr<GError>& error) {
  return std::string("secret store: ") + what + (error ? std::string(": ") + error->message : std::string());
}

// The Secret Service proxy, connected once and then shared by every entry and thread of
// the process. A failed connection is not kept, so a store that appears later is found.
Result<GPtr<SecretService>> backend() {
  static std::mutex mutex;
  static GPtr<SecretService> shared;
  std::lock_guard lock(mutex);
  if (!shared) {
    GPtr<GError> error;
    // Collections are not preloaded: loading them races with items that other processes
    // delete meanwhile, and searches and stores by alias do not need them.
    auto service =
        GPtr<SecretService>::adopt(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    if (!service || error) return fail(failure_text("cannot reach the Secret Service", error));
    shared = std::move(service);
  }
  return shared;
}

Attributes lookup_attributes(const std::string& service, const std::string& user) {
  auto a = Attributes::adopt(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(a.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(a.get(), const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  g_hash_table_insert(a.get(), const_cast<char*>("target"), const_cast<char*>(kTarget));
  return a;
}

struct Search {
  GPtr<SecretService> service;
  ItemList items;
};

// The items matching service, username and target, whoever stored them.
Result<Search> search_items(const std::string& service_name, const std::string& user, bool load_secrets) {
  VELMO_ASSIGN_OR_RETURN(auto service, backend());
  const Attributes attributes = lookup_attributes(service_name, user);
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                              (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  // An item that another process deletes between the search and the loading of its
  // proxy fails the search; a second search then no longer sees it.
  for (int attempt = 0;; ++attempt) {
    GPtr<GError> error;
    auto items = ItemList::adopt(
        secret_service_search_sync(service.get(), schema(), attributes.get(), flags, nullptr, error.out()));
    if (!error) return Search{std::move(service), std::move(items)};
    if (attempt == 1) return fail(failure_text("search failed", error));
  }
}

// The search above, with every found item unlocked.
Result<Search> search_unlocked(const std::string& service_name, const std::string& user, bool load_secrets) {
  VELMO_ASSIGN_OR_RETURN(Search found, search_items(service_name, user, load_secrets));
  for (GList* l = found.items.get(); l; l = l->next)
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return fail("secret store: the item stays locked");
  return found;
}

std::string several_items_text(std::size_t n) {
  return "secret store: " + std::to_string(n) + " items match the entry";
}

}  // namespace

Result<SecretStoreEntry> SecretStoreEntry::open(std::string service, std::string user) {
  if (!unicode::is_valid_utf8(service) || !unicode::is_valid_utf8(user))
    return fail("secret store: entry names must be UTF-8");
  if (service.find('\0') != std::string::npos || user.find('\0') != std::string::npos)
    return fail("secret store: entry names must not hold NUL");
  return SecretStoreEntry(std::move(service), std::move(user));
}

Result<std::optional<std::string>> SecretStoreEntry::read_secret() const {
  VELMO_ASSIGN_OR_RETURN(const Search found, search_unlocked(service_, user_, /*load_secrets=*/true));
  const std::size_t n = count(found.items);
  if (n == 0) return std::optional<std::string>();
  if (n > 1) return fail(several_items_text(n));
  const auto value = Value::adopt(secret_item_get_secret(SECRET_ITEM(found.items.get()->data)));
  if (!value) return fail("secret store: the item's secret could not be loaded");
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string text(bytes ? bytes : "", bytes ? length : 0);
  if (!unicode::is_valid_utf8(text)) return fail("secret store: the stored secret is not UTF-8");
  return std::optional<std::string>(std::move(text));
}

Status SecretStoreEntry::write_secret(const std::string& secret) const {
  if (!unicode::is_valid_utf8(secret)) return fail("secret store: the secret is not UTF-8");
  VELMO_ASSIGN_OR_RETURN(const Search found, search_unlocked(service_, user_, /*load_secrets=*/false));
  const std::size_t n = count(found.items);
  if (n > 1) return fail(several_items_text(n));
  const auto value = Value::adopt(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GPtr<GError> error;
  if (n == 1) {
    if (!secret_item_set_secret_sync(SECRET_ITEM(found.items.get()->data), value.get(), nullptr, error.out()))
      return fail(failure_text("cannot replace the secret", error));
    return {};
  }
  const std::string label = user_ + "@" + service_ + ":" + kTarget + " (" + kLabelTag + ")";
  const Attributes attributes = lookup_attributes(service_, user_);
  g_hash_table_insert(attributes.get(), const_cast<char*>("application"), const_cast<char*>(kApplication));
  // No schema here: with one, libsecret adds an "xdg:schema" attribute of its own, and the
  // item must carry exactly the four attributes that every client of the entry writes.
  if (!secret_service_store_sync(found.service.get(), nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                 label.c_str(), value.get(), nullptr, error.out()))
    return fail(failure_text("cannot store the secret", error));
  return {};
}

Result<bool> SecretStoreEntry::delete_secret() const {
  VELMO_ASSIGN_OR_RETURN(const Search found, search_unlocked(service_, user_, /*load_secrets=*/false));
  // Every match goes, so that a store holding duplicates can be cleared.
  for (GList* l = found.items.get(); l; l = l->next) {
    GPtr<GError> error;
    if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, error.out()))
      return fail(failure_text("cannot delete the item", error));
  }
  return count(found.items) > 0;
}

}  // namespace platform::secrets
