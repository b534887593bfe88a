// The command argument reader over a call whose payload is the input read as JSON (or, when
// it is no JSON, the input as raw bytes): every reader gives the value of the right type or
// one of its three error forms, for the keys the payload has and for one it lacks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/command.h"
#include "platform/json.h"

namespace {

using platform::json::Json;

void require(bool condition) {
  if (!condition) std::abort();
}

// One key of the call as the reader should see it.
struct Probe {
  const fw::CommandCall& call;
  std::string_view key;
  const Json* member = nullptr;  // none when absent or the payload is no object
  bool bytes = false;            // a bytes payload
  bool absent = false;           // a JSON payload without the member, or with null there

  // The member is there and of the type that is_type tests.
  bool typed(bool (Json::*is_type)() const noexcept) const { return !bytes && member && (member->*is_type)(); }
};

// The error of a reader: the bytes-payload, missing-key or wrong-type text for the key.
template <class T>
void require_error(const platform::Result<T>& r, const Probe& p, std::string_view want) {
  require(!r.ok());
  const std::string name = p.call.name, key(p.key);
  const std::string head = "invalid args `" + key + "` for command `" + name + "`: ";
  require(r.error().starts_with(head));
  const std::string_view reason = std::string_view(r.error()).substr(head.size());
  if (p.bytes) {
    require(reason ==
            "command " + name + " expected a value for key " + key + " but the IPC call used a bytes payload");
  } else if (!p.member) {
    require(reason == "command " + name + " missing required key " + key);
  } else {
    require(reason ==
            "invalid type: " + std::string(platform::json::type_name(*p.member)) + ", expected " + std::string(want));
  }
}

// A required reader: the member's value when it has the type, else the error.
template <class T>
void check_required(const platform::Result<T>& r, const Probe& p, bool typed, std::string_view want) {
  if (typed) require(r.ok() && *r == p.member->get<T>());
  else require_error(r, p, want);
}

// An optional reader: none when absent or null, the value when the member has the type,
// else the error.
template <class T>
void check_optional(const platform::Result<std::optional<T>>& r, const Probe& p, bool typed, std::string_view want) {
  if (p.absent) require(r.ok() && !*r);
  else if (typed) require(r.ok() && **r == p.member->get<T>());
  else require_error(r, p, want);
}

void check_key(const fw::CommandCall& call, std::string_view key) {
  Probe p{call, key};
  if (const auto* json = std::get_if<Json>(&call.payload); json && json->is_object()) {
    auto it = json->find(key);
    if (it != json->end()) p.member = &*it;
  }
  p.bytes = std::holds_alternative<fw::Bytes>(call.payload);
  p.absent = !p.bytes && (!p.member || p.member->is_null());

  constexpr std::string_view kCount = "an unsigned 64-bit integer";
  check_required(fw::args::string(call, key), p, p.typed(&Json::is_string), "a string");
  check_optional(fw::args::opt_string(call, key), p, p.typed(&Json::is_string), "a string");
  check_optional(fw::args::opt_number(call, key), p, p.typed(&Json::is_number), "a number");
  check_optional(fw::args::opt_u64(call, key), p, p.typed(&Json::is_number_unsigned), kCount);
  check_required(fw::args::u64(call, key), p, p.typed(&Json::is_number_unsigned), kCount);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fw::CommandCall call;
  call.name = "fuzz_command";
  if (auto json = platform::json::read(input)) call.payload = std::move(*json);
  else call.payload = fw::Bytes(data, data + size);

  std::vector<std::string> keys{"text", ""};
  if (const auto* json = std::get_if<Json>(&call.payload); json && json->is_object()) {
    for (const auto& [key, value] : json->items()) keys.push_back(key);
  }
  for (const auto& key : keys) check_key(call, key);
  return 0;
}
