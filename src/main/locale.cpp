#include "main/locale.h"

#include <optional>
#include <string_view>

#include "platform/env.h"
#include "platform/unicode.h"
#include "shared_signin/locale.h"
#include "velmo/build_config.h"

namespace velmo {
namespace {

constexpr const char* kLocaleVars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

std::optional<std::string> current_locale() {
  for (const char* name : kLocaleVars) {
    auto value = platform::env::text(name);
    if (!value) continue;
    auto trimmed = platform::unicode::trim_white_space(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// The first non-blank ":"-separated entry of LANGUAGE, trimmed.
std::optional<std::string> first_language_entry() {
  auto value = platform::env::text("LANGUAGE");
  if (!value) return std::nullopt;
  std::string_view rest = *value;
  while (true) {
    const auto colon = rest.find(':');
    auto entry = platform::unicode::trim_white_space(rest.substr(0, colon));
    if (!entry.empty()) return std::string(entry);
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string window_title_for_locale() {
  const auto locale = current_locale();
  if (!locale || *locale == "C" || *locale == "POSIX" || locale->starts_with("C."))
    return std::string(config::title_en);
  const auto candidate = first_language_entry().value_or(*locale);
  return std::string(shared_signin::is_persian_locale(candidate) ? config::title_fa : config::title_en);
}

std::string boot_language() {
  for (const char* name : kLocaleVars) {
    auto value = platform::env::text(name);
    if (!value) continue;
    const std::string_view part = std::string_view(*value).substr(0, value->find_first_of("_.-@"));
    auto lowered = platform::unicode::to_lower_full(part);
    if (lowered.size() == 2) return lowered;
  }
  return {};
}

}  // namespace velmo
