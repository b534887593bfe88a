// The stored sign-in record reader against the DOM reader of the same text: whatever the
// record reader accepts, the DOM reader reads alike; a record that keeps the rules writes
// back to a text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "shared_signin/record.h"

namespace {

using platform::json::Json;
using shared_signin::SharedRecord;

void require(bool condition) {
  if (!condition) std::abort();
}

bool same(const SharedRecord& a, const SharedRecord& b) {
  return a.v == b.v && a.user_id == b.user_id && a.refresh_token == b.refresh_token && a.updated_at == b.updated_at;
}

// The four members as the DOM reader sees them; none when a member is missing or of
// another type than the record allows.
std::optional<SharedRecord> from_dom(const Json& value) {
  const Json* v = nullptr;
  const Json* user = nullptr;
  const Json* token = nullptr;
  const Json* updated = nullptr;
  if (value.is_object()) {
    auto at = [&](const char* key) -> const Json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    v = at("v");
    user = at("user_id");
    token = at("refresh_token");
    updated = at("updated_at");
  } else if (value.is_array() && value.size() >= 3 && value.size() <= 4) {
    v = &value[0];
    user = &value[1];
    token = &value[2];
    if (value.size() == 4) updated = &value[3];
  } else {
    return std::nullopt;
  }
  if (!v || !v->is_number_unsigned() || v->get<std::uint64_t>() > 255) return std::nullopt;
  if (!user || !user->is_string() || !token || !token->is_string()) return std::nullopt;
  SharedRecord r{static_cast<std::uint8_t>(v->get<std::uint64_t>()), user->get<std::string>(),
                 token->get<std::string>(), 0};
  if (updated) {
    if (!updated->is_number_integer()) return std::nullopt;
    if (updated->is_number_unsigned() && updated->get<std::uint64_t>() > std::uint64_t{INT64_MAX}) return std::nullopt;
    r.updated_at = updated->get<std::int64_t>();
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = shared_signin::parse_shared_record(text);
  const auto dom = platform::json::read(text);

  if (record) {
    require(dom.ok());
    const auto expected = from_dom(*dom);
    require(expected.has_value() && same(*record, *expected));
  }
  if (dom) {
    // Written out again the text has no duplicate keys, so both readers must agree on it.
    if (const auto expected = from_dom(*dom)) {
      const auto again = shared_signin::parse_shared_record(platform::json::write_compact(*dom));
      require(again.has_value() && same(*again, *expected));
    }
  }
  if (record && shared_signin::record_is_valid(*record)) {
    const std::string stored = shared_signin::shared_record_to_json(*record);
    const auto back = shared_signin::parse_shared_record(stored);
    require(back.has_value() && same(*back, *record));
  }
  return 0;
}
