// The argument reader and the calling window of a command call.
#include "framework/command.h"

#include "core.h"

namespace fw {

Result<WindowHandle> calling_window(const CommandCall& call) {
  if (!call.window || !Internals::record(*call.window)) return platform::fail(std::string(detail::kWindowGoneText));
  return *call.window;
}

namespace args {
namespace {

std::string invalid(const CommandCall& call, std::string_view key, const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + call.name + "`: " + reason;
}

std::string missing(const CommandCall& call, std::string_view key) {
  return invalid(call, key, "command " + call.name + " missing required key " + std::string(key));
}

std::string wrong_type(const CommandCall& call, std::string_view key, const Json& got, std::string_view want) {
  return invalid(call, key,
                 "invalid type: " + std::string(platform::json::type_name(got)) + ", expected " + std::string(want));
}

// The member at key: none when absent; the error for a bytes payload.
Result<const Json*> member(const CommandCall& call, std::string_view key) {
  if (const auto* bytes = std::get_if<Bytes>(&call.payload); bytes) {
    return platform::fail(invalid(call, key,
                                  "command " + call.name + " expected a value for key " + std::string(key) +
                                      " but the IPC call used a bytes payload"));
  }
  const Json& object = std::get<Json>(call.payload);
  if (!object.is_object()) return static_cast<const Json*>(nullptr);
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An optional member: none when absent or null.
Result<const Json*> optional_member(const CommandCall& call, std::string_view key) {
  auto found = member(call, key);
  if (found && *found && (*found)->is_null()) return static_cast<const Json*>(nullptr);
  return found;
}

}  // namespace

Result<std::string> string(const CommandCall& call, std::string_view key) {
  VELMO_ASSIGN_OR_RETURN(const Json* found, member(call, key));
  if (!found) return platform::fail(missing(call, key));
  if (!found->is_string()) return platform::fail(wrong_type(call, key, *found, "a string"));
  return found->get<std::string>();
}

Result<std::optional<std::string>> opt_string(const CommandCall& call, std::string_view key) {
  VELMO_ASSIGN_OR_RETURN(const Json* found, optional_member(call, key));
  if (!found) return std::optional<std::string>();
  if (!found->is_string()) return platform::fail(wrong_type(call, key, *found, "a string"));
  return std::optional<std::string>(found->get<std::string>());
}

Result<std::optional<double>> opt_number(const CommandCall& call, std::string_view key) {
  VELMO_ASSIGN_OR_RETURN(const Json* found, optional_member(call, key));
  if (!found) return std::optional<double>();
  if (!found->is_number()) return platform::fail(wrong_type(call, key, *found, "a number"));
  return std::optional<double>(found->get<double>());
}

Result<std::optional<std::uint64_t>> opt_u64(const CommandCall& call, std::string_view key) {
  VELMO_ASSIGN_OR_RETURN(const Json* found, optional_member(call, key));
  if (!found) return std::optional<std::uint64_t>();
  // The reader keeps integers written without "-" that fit in 64 bits as unsigned; "-0",
  // fractions, exponents and larger numbers are other types.
  if (!found->is_number_unsigned()) return platform::fail(wrong_type(call, key, *found, "an unsigned 64-bit integer"));
  return std::optional<std::uint64_t>(found->get<std::uint64_t>());
}

Result<std::uint64_t> u64(const CommandCall& call, std::string_view key) {
  VELMO_ASSIGN_OR_RETURN(std::optional<std::uint64_t> value, opt_u64(call, key));
  if (!value) {
    auto found = member(call, key);
    if (found && *found) return platform::fail(wrong_type(call, key, **found, "an unsigned 64-bit integer"));
    return platform::fail(missing(call, key));
  }
  return *value;
}

}  // namespace args
}  // namespace fw
