// quote_script_value and the init-script compositions, read back by a real JavaScript
// engine (JavaScriptCore).
#include <jsc/jsc.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "main/page_script.h"
#include "platform/glib_ptr.h"
#include "platform/json.h"
#include "platform/unicode.h"
#include "velmo/build_config.h"

#if defined(__SANITIZE_ADDRESS__)
// JavaScriptCore keeps its heap in memory that the leak checker does not scan.
extern "C" const char* __lsan_default_suppressions() { return "leak:libjavascriptcoregtk-4.1.so\n"; }
#endif

namespace {

using platform::GPtr;

// One engine for the whole run, never torn down: JavaScriptCore is built without RTTI, and
// a sanitizer build would flag its virtual machine's destruction through the std::shared_ptr
// code of this (instrumented) binary. Each evaluation is a self-contained program.
JSCContext* engine() {
  static JSCContext* const context = jsc_context_new();
  return context;
}

// Evaluates code; gives the string result or the exception's text.
struct Evaluation {
  bool ok;
  std::string text;
};
Evaluation evaluate(std::string_view code) {
  jsc_context_clear_exception(engine());
  auto value = GPtr<JSCValue>::adopt(jsc_context_evaluate(engine(), code.data(), static_cast<gssize>(code.size())));
  if (JSCException* exception = jsc_context_get_exception(engine()))
    return {false, jsc_exception_get_message(exception)};
  auto text = GPtr<char>::adopt(jsc_value_to_string(value.get()));
  return {true, text.get() ? text.get() : ""};
}

// The text that the engine reads back from a script literal, through JSON so that NUL and
// every other character survive the trip.
std::string read_back(const std::string& literal) {
  auto result = evaluate("JSON.stringify(" + literal + ")");
  EXPECT_TRUE(result.ok) << result.text << " for " << literal;
  auto parsed = platform::json::read(result.text);
  if (!parsed || !parsed->is_string()) {
    ADD_FAILURE() << "not a JSON string: " << result.text;
    return {};
  }
  return parsed->get<std::string>();
}

struct QuoteCase {
  const char* name;
  std::string text;
  std::optional<std::string> literal;  // none: any literal that reads back is right
};
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

const QuoteCase kQuoteCases[] = {
    {"empty", "", "\"\""},
    {"plain_address", "https://panel.velmo.io/app/sentrix?standalone=1&sv=1.0.0.13",
     "\"https://panel.velmo.io/app/sentrix?standalone=1&sv=1.0.0.13\""},
    {"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"single_quote_stays", "it's", "\"it's\""},
    {"tab_line_feed_return", "\t\n\r", "\"\\t\\n\\r\""},
    {"nul", std::string("a\0b", 3), "\"a\\0b\""},
    {"nul_before_digit",
     std::string("\0"
                 "1",
                 2),
     "\"\\u{0}1\""},
    {"escape_and_delete", "\x1b\x7f\x01", "\"\\u{1b}\\u{7f}\\u{1}\""},
    {"script_end_tag_is_harmless", "</script>", "\"</script>\""},
    {"persian_text_stays", "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", "\"\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85\""},
    {"combining_mark_escaped", "e\xcc\x81", "\"e\\u{301}\""},
    {"c1_control", "\xc2\x85", std::nullopt},
    {"line_separator", "\xe2\x80\xa8", std::nullopt},
    {"no_break_space", "\xc2\xa0", std::nullopt},
    {"byte_order_mark", "\xef\xbb\xbf", std::nullopt},
    {"invalid_utf8_is_replacement", "\xff", "\"\\u{fffd}\""},
    {"emoji_stays", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
};

class QuoteScriptValue : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteScriptValue, WritesTheLiteral) {
  if (GetParam().literal) {
    EXPECT_EQ(velmo::quote_script_value(GetParam().text), *GetParam().literal);
  }
}

TEST_P(QuoteScriptValue, ReadsBackAsTheText) {
  const auto& c = GetParam();
  if (c.name == std::string_view("invalid_utf8_is_replacement")) {
    EXPECT_EQ(read_back(velmo::quote_script_value(c.text)), "\xef\xbf\xbd");
    return;
  }
  EXPECT_EQ(read_back(velmo::quote_script_value(c.text)), c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuoteScriptValue, testing::ValuesIn(kQuoteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuoteScriptValue, EveryCodePointReadsBack) {
  std::string all;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xd800 && c <= 0xdfff) continue;
    platform::unicode::append_utf8(all, c);
  }
  EXPECT_EQ(read_back(velmo::quote_script_value(all)), all);
}

// The prelude of a composed script, run with a stand-in window object.
std::string prelude_globals(const std::string& script) {
  const auto bridge_at = script.find(velmo::bridge_script().substr(0, 60));
  auto result = evaluate("(function () { var window = {};\n" + script.substr(0, bridge_at) +
                         "return JSON.stringify([window.__VM_PANEL_URL, window.__VM_BOOT_LANG]); })()");
  EXPECT_TRUE(result.ok) << result.text;
  return result.text;
}

TEST(InitScript, MainWindowPreludeThenBridge) {
  const std::string start = "https://panel.velmo.io/app/sentrix?q=\"\\\n\xe2\x80\xa8";
  const std::string script = velmo::main_window_init_script(start, "fa");
  EXPECT_TRUE(script.starts_with("window.__VM_PANEL_URL=" + velmo::quote_script_value(start) +
                                 ";\nwindow.__VM_BOOT_LANG=\"fa\";\n"));
  auto globals = platform::json::read(prelude_globals(script));
  ASSERT_TRUE(globals.ok());
  EXPECT_EQ(*globals, platform::json::Json::array({start, "fa"}));
}

TEST(InitScript, PageWindowHasNoBootLanguage) {
  const std::string panel(velmo::config::builtin_panel_address);
  const std::string script = velmo::page_window_init_script(panel);
  EXPECT_TRUE(script.starts_with("window.__VM_PANEL_URL=\"" + panel + "\";\n"));
  EXPECT_EQ(script.find("__VM_BOOT_LANG="), std::string::npos);
  auto globals = platform::json::read(prelude_globals(script));
  ASSERT_TRUE(globals.ok());
  EXPECT_EQ(*globals, platform::json::Json::array({panel, nullptr}));
}

TEST(InitScript, BridgeCarriesTheMakersDomainAndIsValidScript) {
  const std::string script = velmo::main_window_init_script("https://panel.velmo.io/", "");
  const std::string domain_literal = velmo::quote_script_value(velmo::config::maker_domain);
  EXPECT_EQ(script.find("@VELMO_MAKER_DOMAIN@"), std::string::npos);
  EXPECT_NE(script.find("MAKER_DOMAIN = " + domain_literal + ";"), std::string::npos);
  EXPECT_NE(script.back(), '\n');
  // Same length as the stored text apart from the placeholder's replacement.
  EXPECT_EQ(script.size(), std::string_view("window.__VM_PANEL_URL=\"https://panel.velmo.io/\";\n"
                                            "window.__VM_BOOT_LANG=\"\";\n")
                                   .size() +
                               velmo::bridge_script().size() - std::string_view("\"@VELMO_MAKER_DOMAIN@\"").size() +
                               domain_literal.size());

  GPtr<JSCException> exception;
  auto checked = jsc_context_check_syntax(engine(), script.data(), static_cast<gssize>(script.size()),
                                          JSC_CHECK_SYNTAX_MODE_SCRIPT, "init.js", 1, exception.out());
  EXPECT_EQ(checked, JSC_CHECK_SYNTAX_RESULT_SUCCESS) << (exception ? jsc_exception_get_message(exception.get()) : "");
}

}  // namespace
