// The shared sign-in record: its rules, its stored text and its secret-store entry.
// Every velmo desktop application of the user reads and writes the same entry, so the
// names, the text and the rules are a format shared between programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/secret_store.h"

namespace shared_signin {

struct SharedRecord {
  std::uint8_t v = 1;  // record version, always 1
  std::string user_id;
  std::string refresh_token;
  std::int64_t updated_at = 0;  // now_ms() at writing
};

// The secret-store entry's names: the build's store service and the user "shared".
struct EntryIds {
  std::string service_name;
  std::string user_name;
};
EntryIds shared_record_entry_ids();

// 1 to 64 bytes of A-Z a-z 0-9 "-" "_".
bool valid_user_id(std::string_view user_id);
// Every byte one of A-Z a-z 0-9 "+" "-" "." "/" "=" "_" "~" (length not tested).
bool valid_refresh_token_chars(std::string_view token);
// v is 1, the user id is valid, the token is 16 to 4096 valid bytes.
bool record_is_valid(const SharedRecord& record);

// Reads a stored text: an object (keys in any order, other keys skipped, none of the four
// twice, updated_at optional) or an array [v, user_id, refresh_token, updated_at?], with
// white space around it. Integers only for v (0-255) and updated_at (int64); null fails.
// The record rules are not applied here.
std::optional<SharedRecord> parse_shared_record(std::string_view text);

// A record made now, or none when the user id or the token breaks the rules.
std::optional<SharedRecord> new_shared_record(std::string_view user_id, std::string_view refresh_token);

// Compact JSON, keys in the order v, user_id, refresh_token, updated_at, no newline.
std::string shared_record_to_json(const SharedRecord& record);

platform::Result<platform::secrets::SecretStoreEntry> open_shared_record_entry(const EntryIds& ids);

// A valid record, none (no entry, or a text the reader or the rules refuse: silent, the
// entry is left alone), or the store failure's text.
platform::Result<std::optional<SharedRecord>> read_shared_record(const EntryIds& ids);

// Replaces the entry's text (or creates the entry).
platform::Status store_shared_record(const EntryIds& ids, const std::string& text);

// Removes the entry; no entry is success.
platform::Status delete_shared_record(const EntryIds& ids);

}  // namespace shared_signin
