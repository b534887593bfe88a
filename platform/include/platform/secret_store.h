// Desktop secret store client over the freedesktop Secret Service (libsecret). An entry is
// addressed by a service name and a user name; its item lives in the default collection
// with the attributes "service", "username", "target" ("default") and "application", and
// the label user + "@" + service + ":" + target + " (" + client tag + ")". Items already
// stored are found by "service", "username" and "target" alone, whoever wrote them.
#pragma once

#include <optional>
#include <string>

#include "platform/result.h"

namespace platform::secrets {

class SecretStoreEntry {
 public:
  static Result<SecretStoreEntry> open(std::string service, std::string user);

  // The stored text; none when no item matches. A store that cannot be reached or stays
  // locked, a secret that is not UTF-8 and several matching items are failures.
  Result<std::optional<std::string>> read_secret() const;

  // Replaces the matching item's secret, or creates the item. A secret that is not UTF-8
  // and several matching items are failures.
  Status write_secret(const std::string& secret) const;

  // Removes the matching item (every one, when several match): true when one was removed,
  // false when there was none.
  Result<bool> delete_secret() const;

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

 private:
  SecretStoreEntry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}
  std::string service_;
  std::string user_;
};

}  // namespace platform::secrets
