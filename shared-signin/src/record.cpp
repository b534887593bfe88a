#include "shared_signin/record.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "platform/json.h"
#include "shared_signin/folder.h"
#include "velmo/build_config.h"

namespace shared_signin {
namespace {

constexpr std::size_t kUserIdMax = 64;
constexpr std::size_t kTokenMin = 16;
constexpr std::size_t kTokenMax = 4096;

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Streams the stored text through the strict JSON reader, which checks the grammar and the
// end of input; this handler keeps only the four members, skips every other value whatever
// it is, and refuses what the record format forbids (a DOM would silently keep the last of
// duplicate keys).
class RecordReader final : public platform::json::Events {
 public:
  using Number = platform::json::Number;

  bool null() override { return scalar(Kind::Null, nullptr, nullptr); }
  bool boolean(bool) override { return scalar(Kind::Other, nullptr, nullptr); }
  bool number(const Number& n) override {
    const Kind kind = n.kind == Number::Kind::Unsigned ? Kind::Unsigned
                      : n.kind == Number::Kind::Signed ? Kind::Signed
                                                       : Kind::Other;
    return scalar(kind, &n, nullptr);
  }
  bool string(std::string& s) override { return scalar(Kind::String, nullptr, &s); }

  bool start_object() override { return open(Form::Object); }
  bool start_array() override { return open(Form::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(std::string& k) override {
    if (depth_ != 1) return true;
    slot_ = Slot::Skip;
    if (k == "v") slot_ = Slot::V;
    else if (k == "user_id") slot_ = Slot::UserId;
    else if (k == "refresh_token") slot_ = Slot::Token;
    else if (k == "updated_at") slot_ = Slot::UpdatedAt;
    if (slot_ == Slot::Skip) return true;
    auto bit = 1u << static_cast<unsigned>(slot_);
    if (seen_ & bit) return false;
    seen_ |= bit;
    return true;
  }

  // After a successful parse: the record when the required members were there.
  std::optional<SharedRecord> take() && {
    const unsigned required = (1u << static_cast<unsigned>(Slot::V)) | (1u << static_cast<unsigned>(Slot::UserId)) |
                              (1u << static_cast<unsigned>(Slot::Token));
    if (form_ == Form::Array) {
      if (index_ < 3) return std::nullopt;
    } else if ((seen_ & required) != required) {
      return std::nullopt;
    }
    return std::move(record_);
  }

 private:
  enum class Form { None, Object, Array };
  enum class Slot : unsigned { V, UserId, Token, UpdatedAt, Skip };
  enum class Kind { Null, Signed, Unsigned, String, Other };

  bool open(Form form) {
    if (depth_ == 0) {
      form_ = form;
    } else if (depth_ == 1 && (form_ == Form::Array || slot_ != Slot::Skip)) {
      return false;  // a container where one of the four values belongs
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool scalar(Kind kind, const Number* n, std::string* s) {
    if (depth_ == 0) return false;  // the value must be an object or an array
    if (depth_ > 1) return true;
    Slot slot = slot_;
    if (form_ == Form::Array) {
      if (index_ > 3) return false;  // more than four elements
      slot = static_cast<Slot>(index_++);
    }
    switch (slot) {
      case Slot::V:
        if (kind != Kind::Unsigned || n->unsigned_value > 255) return false;
        record_.v = static_cast<std::uint8_t>(n->unsigned_value);
        return true;
      case Slot::UserId:
        if (kind != Kind::String) return false;
        record_.user_id = std::move(*s);
        return true;
      case Slot::Token:
        if (kind != Kind::String) return false;
        record_.refresh_token = std::move(*s);
        return true;
      case Slot::UpdatedAt:
        if (kind == Kind::Signed) {
          record_.updated_at = n->signed_value;
        } else if (kind == Kind::Unsigned &&
                   n->unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          record_.updated_at = static_cast<std::int64_t>(n->unsigned_value);
        } else {
          return false;
        }
        return true;
      case Slot::Skip: return true;
    }
    return false;
  }

  SharedRecord record_{0, {}, {}, 0};
  Form form_ = Form::None;
  Slot slot_ = Slot::Skip;
  unsigned seen_ = 0;
  std::size_t depth_ = 0;
  std::size_t index_ = 0;  // array form: elements seen at depth 1
};

}  // namespace

EntryIds shared_record_entry_ids() { return {std::string(velmo::config::signin_store_service), "shared"}; }

bool valid_user_id(std::string_view user_id) {
  if (user_id.empty() || user_id.size() > kUserIdMax) return false;
  for (unsigned char c : user_id) {
    if (!is_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool valid_refresh_token_chars(std::string_view token) {
  for (unsigned char c : token) {
    switch (c) {
      case '+':
      case '-':
      case '.':
      case '/':
      case '=':
      case '_':
      case '~': continue;
      default:
        if (!is_alnum(c)) return false;
    }
  }
  return true;
}

namespace {
bool valid_refresh_token(std::string_view token) {
  return token.size() >= kTokenMin && token.size() <= kTokenMax && valid_refresh_token_chars(token);
}
}  // namespace

bool record_is_valid(const SharedRecord& record) {
  return record.v == 1 && valid_user_id(record.user_id) && valid_refresh_token(record.refresh_token);
}

std::optional<SharedRecord> parse_shared_record(std::string_view text) {
  RecordReader reader;
  if (!platform::json::read_events(text, reader, platform::json::Values::AnyGrammarValue)) return std::nullopt;
  return std::move(reader).take();
}

std::optional<SharedRecord> new_shared_record(std::string_view user_id, std::string_view refresh_token) {
  if (!valid_user_id(user_id) || !valid_refresh_token(refresh_token)) return std::nullopt;
  return SharedRecord{1, std::string(user_id), std::string(refresh_token), now_ms()};
}

std::string shared_record_to_json(const SharedRecord& record) {
  platform::json::OrderedJson out;
  out["v"] = record.v;
  out["user_id"] = record.user_id;
  out["refresh_token"] = record.refresh_token;
  out["updated_at"] = record.updated_at;
  return platform::json::write_compact(out);
}

platform::Result<platform::secrets::SecretStoreEntry> open_shared_record_entry(const EntryIds& ids) {
  return platform::secrets::SecretStoreEntry::open(ids.service_name, ids.user_name);
}

platform::Result<std::optional<SharedRecord>> read_shared_record(const EntryIds& ids) {
  VELMO_ASSIGN_OR_RETURN(const platform::secrets::SecretStoreEntry entry, open_shared_record_entry(ids));
  VELMO_ASSIGN_OR_RETURN(const std::optional<std::string> text, entry.read_secret());
  if (!text) return std::optional<SharedRecord>();
  auto record = parse_shared_record(*text);
  if (!record || !record_is_valid(*record)) return std::optional<SharedRecord>();
  return record;
}

platform::Status store_shared_record(const EntryIds& ids, const std::string& text) {
  VELMO_ASSIGN_OR_RETURN(const platform::secrets::SecretStoreEntry entry, open_shared_record_entry(ids));
  return entry.write_secret(text);
}

platform::Status delete_shared_record(const EntryIds& ids) {
  VELMO_ASSIGN_OR_RETURN(const platform::secrets::SecretStoreEntry entry, open_shared_record_entry(ids));
  VELMO_TRY(entry.delete_secret());
  return {};
}

}  // namespace shared_signin
