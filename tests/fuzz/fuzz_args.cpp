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

std::string prefix(const fw::CommandCall& call, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + call.name + "`: ";
}

// The error of a reader: the bytes-payload, missing-key or wrong-type text for key.
template <class T>
void require_error(const platform::Result<T>& r, const fw::CommandCall& call, std::string_view key,
                   const Json* member, std::string_view want) {
  require(!r.ok());
  const std::string head = prefix(call, key);
  require(r.error().starts_with(head));
  const std::string_view reason = std::string_view(r.error()).substr(head.size());
  if (std::holds_alternative<fw::Bytes>(call.payload)) {
    require(reason == "command " + call.name + " expected a value for key " + std::string(key) +
                          " but the IPC call used a bytes payload");
  } else if (!member) {
    require(reason == "command " + call.name + " missing required key " + std::string(key));
  } else {
    require(reason == "invalid type: " + std::string(platform::json::type_name(*member)) + ", expected " +
                          std::string(want));
  }
}

void check_key(const fw::CommandCall& call, std::string_view key) {
  const Json* member = nullptr;
  if (const auto* json = std::get_if<Json>(&call.payload); json && json->is_object()) {
    auto it = json->find(key);
    if (it != json->end()) member = &*it;
  }
  const bool bytes = std::holds_alternative<fw::Bytes>(call.payload);
  const bool absent = !bytes && (!member || member->is_null());

  auto text = fw::args::string(call, key);
  if (!bytes && member && member->is_string()) require(text.ok() && *text == member->get<std::string>());
  else require_error(text, call, key, member, "a string");

  auto opt_text = fw::args::opt_string(call, key);
  if (absent) require(opt_text.ok() && !*opt_text);
  else if (!bytes && member->is_string()) require(opt_text.ok() && **opt_text == member->get<std::string>());
  else require_error(opt_text, call, key, member, "a string");

  auto number = fw::args::opt_number(call, key);
  if (absent) require(number.ok() && !*number);
  else if (!bytes && member->is_number()) require(number.ok() && **number == member->get<double>());
  else require_error(number, call, key, member, "a number");

  auto opt_count = fw::args::opt_u64(call, key);
  if (absent) require(opt_count.ok() && !*opt_count);
  else if (!bytes && member->is_number_unsigned()) require(opt_count.ok() && **opt_count == member->get<std::uint64_t>());
  else require_error(opt_count, call, key, member, "an unsigned 64-bit integer");

  auto count = fw::args::u64(call, key);
  if (!bytes && member && member->is_number_unsigned()) require(count.ok() && *count == member->get<std::uint64_t>());
  else require_error(count, call, key, member, "an unsigned 64-bit integer");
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
