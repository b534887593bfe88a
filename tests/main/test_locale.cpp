// The window title and boot language rules over the locale variables.
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "env.h"
#include "main/locale.h"
#include "velmo/build_config.h"

namespace {

using Opt = std::optional<std::string>;

// One row of the table: the four locale variables as the test sets them, then the two results
// expected from them. The title and the boot language are separate columns because they follow
// different rules and can disagree for the same environment.
struct LocaleCase {
  // Ends up as the last part of the test's name, so it must be unique and hold only ASCII letters,
  // digits and underscores.
  const char* name;
  // An empty optional leaves the variable unset, while "" sets it to an empty value; the table
  // covers both.
  Opt lc_all, lc_messages, lang, language;
  bool persian_title;
  // Two bytes in lower case, or empty where no boot language is expected.
  std::string boot_language;
};
// GoogleTest finds this through the namespace of LocaleCase and prints the row's name instead of
// the object's raw bytes.
void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.name; }

// For example, LANG=en_US.UTF-8 with LANGUAGE=fa:en expects a Persian title but boot language
// "en", since LANGUAGE counts only for the title. LC_ALL=C over LANG=fa_IR.UTF-8 gives the
// reverse: C settles the title as not Persian, yet the boot language passes over it and takes "fa"
// from LANG.
const LocaleCase kCases[] = {
    {"lang_persian", {}, {}, "fa_IR.UTF-8", {}, true, "fa"},
    {"lc_all_c_wins_title_not_boot", "C", {}, "fa_IR.UTF-8", {}, false, "fa"},
    {"c_dot_locale_ignores_language", "C.UTF-8", {}, {}, "fa", false, ""},
    {"c_dot_alone_is_c", "C.", {}, {}, "fa", false, ""},
    {"language_decides_title", {}, {}, "en_US.UTF-8", "fa:en", true, "en"},
    {"first_language_entry_decides", {}, {}, "fa_IR.UTF-8", "en_US:fa", false, "fa"},
    {"blank_language_entries_skipped", {}, {}, "en_US.UTF-8", " : fa_IR", true, "en"},
    {"only_blank_language_entries", {}, {}, "fa_IR", " : :", true, "fa"},
    {"no_locale_language_ignored", {}, {}, {}, "fa", false, ""},
    {"empty_lc_all_passed_over", "", {}, "fa_IR", {}, true, "fa"},
    {"blank_lc_all_passed_over", " ", {}, "fa_IR", {}, true, "fa"},
    {"two_spaces_are_two_bytes", "  ", {}, "fa_IR", {}, true, "  "},
    {"lc_messages_before_lang", {}, "fa_IR", "en_US", {}, true, "fa"},
    {"lc_all_before_lc_messages", "en_GB", "fa_IR", {}, {}, false, "en"},
    {"dari", {}, {}, "prs_AF", {}, true, ""},
    {"iranian_persian", {}, {}, "pes", {}, true, ""},
    {"bibliographic_code", {}, {}, "per", {}, true, ""},
    {"upper_case_with_dash", {}, {}, "FA-IR", {}, true, "fa"},
    {"at_sign_cut", {}, {}, "fa@latin", {}, true, "fa"},
    {"not_persian_fai", {}, {}, "fai", {}, false, ""},
    {"not_persian_far", {}, {}, "far", {}, false, ""},
    {"boot_language_lower_cased", {}, {}, "FR_fr", {}, false, "fr"},
    {"three_letter_code_no_boot", {}, {}, "fas_IR", {}, true, ""},
    {"leading_space_no_boot", {}, {}, " fa_IR", {}, true, ""},
    {"c_locale", {}, {}, "C", {}, false, ""},
    {"posix_locale", {}, {}, "POSIX", {}, false, ""},
    {"lower_case_c_is_a_locale", {}, {}, "c", "fa", true, ""},
    {"posix_dot_is_a_locale", {}, {}, "POSIX.UTF-8", "fa", true, ""},
    {"c_skipped_for_boot_language", "C", "POSIX", "de_DE", {}, false, "de"},
    {"invalid_utf8_lc_all_is_unset", "fa\xff", {}, "fa_IR", {}, true, "fa"},
    {"invalid_utf8_lang_is_unset", {}, {}, "fa_IR\xff", {}, false, ""},
    {"invalid_utf8_language_is_unset", {}, {}, "fa_IR", "en\xff", true, "fa"},
    {"unicode_white_space_trimmed",
     {},
     {},
     "\xe2\x80\x83"
     "fa_IR\xc2\xa0",
     {},
     true,
     ""},
    // Full lower-casing before the length test: two Kelvin signs (6 bytes) become "kk".
    {"full_lower_casing_then_length", {}, {}, "\xe2\x84\xaa\xe2\x84\xaa", {}, false, "kk"},
    // U+0130 lower-cases to three bytes.
    {"dotted_capital_i_grows", {}, {}, "\xc4\xb0", {}, false, ""},
};

class LocaleRules : public testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleRules, TitleAndBootLanguage) {
  const auto& c = GetParam();
  // Each variable the case names is set, the others unset; all are back after the case.
  velmo::test::ScopedEnv lc_all("LC_ALL", c.lc_all), lc_messages("LC_MESSAGES", c.lc_messages), lang("LANG", c.lang),
      language("LANGUAGE", c.language);
  // Both checks must stay inside the scope of the variables set above.
  EXPECT_EQ(velmo::window_title_for_locale(),
            std::string(c.persian_title ? velmo::config::title_fa : velmo::config::title_en));
  // Still checked when the title is wrong, because EXPECT_EQ does not end the test.
  EXPECT_EQ(velmo::boot_language(), c.boot_language);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocaleRules, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
