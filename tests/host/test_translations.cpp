/*
 * Drives the language, locale and bidirectional-text helpers of vorna::host with tables of inputs
 * and expected results. Locale set-up changes the whole process, so an InitCase goes to
 * run_init_case inside a death-test child, which clears the environment, runs the set-up and
 * reports through its exit status. Two tests call setlocale in the test process itself, and that
 * setting stays in force for whatever runs after them.
 */
#include <gtest/gtest.h>
#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "host/text_helpers.h"
#include "host/translations.h"

namespace {

using namespace vorna::host;

// Named because these characters are invisible in source and output. U+2068 and U+2066 open an
// isolate, U+2069 closes one, and U+200E and U+200F are direction marks that stand alone.
const std::string kFsi = "\u2068";
const std::string kPdi = "\u2069";
const std::string kLri = "\u2066";
const std::string kLrm = "\u200E";
const std::string kRlm = "\u200F";
const std::string kNbsp = "\u00A0";

TEST(LanguageList, FollowsLanguageOrTheMessagesLocaleAndEndsInEnglish) {
    struct Case {
        const char* language;
        std::optional<std::string> messages;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"de:fr", "de_DE.UTF-8", {"de", "fr", "en"}},
        {"en_GB:en", "en_GB.UTF-8", {"en_GB", "en"}},
        {"en_US", "C", {"en_US", "en"}},
        {":de::", std::nullopt, {"de", "en"}},
        {nullptr, "de_DE.UTF-8", {"de_DE", "de", "en"}},
        {nullptr, "pt_BR@latin.UTF-8", {"pt_BR", "pt", "en"}},
        {nullptr, "sr_RS@latin", {"sr_RS", "sr", "en"}},
        {"", "fr", {"fr", "en"}},
        {nullptr, "C.UTF-8", {"en"}},
        {nullptr, "POSIX", {"en"}},
        {nullptr, std::nullopt, {"en"}},
        {"\xff\xfe", "ja_JP.UTF-8", {"ja_JP", "ja", "en"}},  // not text: ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language ? c.language : "(unset)");
        EXPECT_EQ(language_list(c.language, c.messages), c.expected);
    }
}

// A missing locale counts as C, but an empty name does not. C.UTF-8 shows that the codeset is left
// out of the comparison, and Ca_ES that a leading C is not enough.
TEST(LanguageList, EnglishIsForcedOnlyForTheCAndPosixLocales) {
    struct Case {
        std::optional<std::string> messages;
        bool forced;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, true},
                                           {"C", true},
                                           {"POSIX", true},
                                           {"C.UTF-8", true},
                                           {"", false},
                                           {"en_US.UTF-8", false},
                                           {"Ca_ES", false}}) {
        SCOPED_TRACE(c.messages.value_or("(none)"));
        EXPECT_EQ(must_force_english(c.messages), c.forced);
    }
}

// Takes the first name that still has text after its codeset and modifier are cut and that is not
// C or POSIX, and writes it with a hyphen. The name .UTF-8 is cut to nothing, so the search moves
// on to es.
TEST(FirstUsableLanguage, SkipsTheCLocalesAndEmptyCuts) {
    struct Case {
        std::vector<std::string> names;
        std::optional<std::string> expected;
    };
    for (const Case& c : std::vector<Case>{{{"C", "POSIX"}, std::nullopt},
                                           {{"fr_CA.UTF-8"}, "fr-CA"},
                                           {{".UTF-8", "es"}, "es"},
                                           {{"de_DE.UTF-8", "de", "C"}, "de-DE"},
                                           {{"sr_RS@latin", "C"}, "sr-RS"},
                                           {{}, std::nullopt}}) {
        EXPECT_EQ(first_usable_language(c.names), c.expected);
    }
}

// The language part is compared whole, up to an underscore or hyphen: zh_TW and zh-Hant share a
// separator, while jpn is not taken for ja and gets the middle dot.
TEST(ListSeparator, ChosenByTheMessagesLanguage) {
    struct Case {
        const char* locale;
        const char* separator;
    };
    for (const Case& c : {Case{"ja_JP.UTF-8", " \uFF5C "}, Case{"zh-Hant", " \uFF0F "},
                          Case{"zh_TW", " \uFF0F "}, Case{"jpn", " \u00B7 "}, Case{"C", " \u00B7 "},
                          Case{"", " \u00B7 "}, Case{"de_DE.UTF-8", " \u00B7 "}}) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(list_separator_for(c.locale), c.separator);
    }
}

TEST(JoinWithSeparator, IsolatesPartsOnlyWhenTwoOrMoreRemainAndNotPlain) {
    // The expected texts use the middle dot, which list_separator_for gives for C, so the locale
    // is fixed before joining.
    std::setlocale(LC_ALL, "C");
    const std::string dot = " \u00B7 ";
    struct Case {
        // Absent and empty parts are dropped before counting. A single survivor comes back bare;
        // in the four-part row three survive, and each gets an isolate of its own so that its
        // direction can't reorder its neighbours.
        std::vector<std::optional<std::string>> parts;
        bool plain;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"a"}, false, "a"},
        {{"a", ""}, false, "a"},
        {{std::nullopt, "b"}, false, "b"},
        {{"a", "b"}, true, "a" + dot + "b"},
        {{"a", std::nullopt, "b", "c"},
         false,
         kFsi + "a" + kPdi + dot + kFsi + "b" + kPdi + dot + kFsi + "c" + kPdi},
        {{}, false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(join_with_separator(c.parts, c.plain), c.expected);
    }
}

TEST(DirectionMarks, WrapAndUnwrap) {
    EXPECT_EQ(wrap_in_direction_mark("abc", false), kLrm + kFsi + "abc" + kPdi);
    EXPECT_EQ(wrap_in_direction_mark("abc", true), kRlm + kFsi + "abc" + kPdi);
    struct Case {
        std::string in;
        std::string out;
    };
    // A leading direction mark goes only if an isolate follows it. The opening and closing
    // isolates are removed independently, so a text with just the closing one loses that too.
    const std::vector<Case> cases = {
        {kLrm + kFsi + "abc" + kPdi, "abc"},
        {kRlm + kFsi + "abc" + kPdi, "abc"},
        {kLrm + "a", kLrm + "a"},  // a mark not followed by an isolate stays
        {kFsi + "a" + kPdi, "a"},
        {"a" + kPdi, "a"},
        {kLri + "x" + kPdi, "x"},
        {kPdi, kPdi},  // shorter than three bytes after the steps? exactly three: dropped
        {"plain", "plain"},
    };
    for (const Case& c : cases) {
        if (c.in == kPdi) {
            EXPECT_EQ(unwrap_direction_marks(c.in), "");
            continue;
        }
        EXPECT_EQ(unwrap_direction_marks(c.in), c.out);
    }
    // Round trip of a wrapped text.
    EXPECT_EQ(unwrap_direction_marks(wrap_in_direction_mark("x y", true)), "x y");
}

TEST(SignInPrompt, CodeAndAddressAreIsolated) {
    // A placeholder is filled wherever it occurs, here {code} twice. The code takes its direction
    // from its own characters, while the address is forced left to right so that its parts keep
    // their order in a right-to-left sentence.
    EXPECT_EQ(fill_sign_in_prompt("Enter {code} at {address}. {code}", "AB-12", "https://x.example/d"),
              "Enter " + kFsi + "AB-12" + kPdi + " at " + kLri + "https://x.example/d" + kPdi + ". " + kFsi +
                  "AB-12" + kPdi);
}

TEST(SignInPrompt, ACopyOfThePromptCarriesNoIsolates) {
    const std::string prompt =
        fill_sign_in_prompt("Enter {code} at {address}.", "AB-12", "https://x.example/d");
    EXPECT_EQ(without_isolates(prompt), "Enter AB-12 at https://x.example/d.");
    // Other marks and text around a cut-off sequence stay as they are.
    EXPECT_EQ(without_isolates("\u200Ea\u2067b\u2069"), "\u200Eab");
    // E2 81 are the first two of the three UTF-8 bytes of an isolate character. A scan has to
    // check that the third exists before comparing, and must keep the fragment.
    EXPECT_EQ(without_isolates("x\xE2\x81"), "x\xE2\x81");
    EXPECT_EQ(without_isolates(""), "");
}

// The blank nearest the end decides: in "a b c" the one before c is replaced, but if that one is
// already a no-break space, an ordinary blank further left is left alone. A trailing space counts
// as the last blank.
TEST(JoinLastWord, ReplacesTheLastBlankOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    for (const Case& c : std::vector<Case>{{"word", "word"},
                                           {"a b c", "a b" + kNbsp + "c"},
                                           {"a b" + kNbsp + "c", "a b" + kNbsp + "c"},
                                           {"a" + kNbsp + "b c", "a" + kNbsp + "b" + kNbsp + "c"},
                                           {"", ""},
                                           {"trailing ", "trailing" + kNbsp}}) {
        EXPECT_EQ(join_last_word(c.in), c.out);
    }
}

TEST(Links, WhatMayBeShownAsALinkAndHowItIsShown) {
    struct Case {
        std::string text;
        bool link;
    };
    // A scheme must start with a letter and may go on with letters, digits, plus, minus or dot up
    // to the colon; no slashes are needed, so x-y+z.1:thing passes. Blanks, invisible marks and
    // bytes that are not UTF-8 rule a link out.
    for (const Case& c : std::vector<Case>{{"example.com/path", false},
                                           {"1http://x", false},
                                           {"mailto:a@b.example", true},
                                           {"https://a.example/x y", false},
                                           {"https://a.example/\u00A0", false},
                                           {"https://a.example/\u200E", false},
                                           {"https://a.example/\t", false},
                                           {"https://a.example/ok", true},
                                           {"x-y+z.1:thing", true},
                                           {":nothing", false},
                                           {"ht tp://x", false},
                                           {"https://a.example/\xff", false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(looks_like_link(c.text), c.link);
    }

    using D = LinkDisplay;
    struct Split {
        std::optional<std::string> link;
        std::optional<D> expected;
    };
    const std::vector<Split> splits = {
        {std::nullopt, std::nullopt},
        {"not a link", std::nullopt},
        {"https://user@host.example/", D{"https://user@host.example/", "host.example", std::nullopt}},
        {"https://host.example/a/b?q=1", D{"https://host.example/a/b?q=1", "host.example", "/a/b?q=1"}},
        {"https://host.example", D{"https://host.example", "host.example", std::nullopt}},
        {"mailto:x@y.example", D{"mailto:x@y.example", "mailto:x@y.example", std::nullopt}},
        {"https://u@/", D{"https://u@/", "https://u@/", std::nullopt}},
        {"https://h.example#frag", D{"https://h.example#frag", "h.example", "#frag"}},
    };
    for (const Split& s : splits) {
        SCOPED_TRACE(s.link.value_or("(none)"));
        EXPECT_EQ(split_link_for_display(s.link), s.expected);
    }

    EXPECT_EQ(link_host(std::string("mailto:x@y.example")), std::nullopt);
    EXPECT_EQ(link_host(std::string("https://me:pw@host.example:8443/x")), "host.example:8443");
    EXPECT_EQ(link_host(std::string("https://u@/")), std::nullopt);
    EXPECT_EQ(link_host(std::nullopt), std::nullopt);
    EXPECT_EQ(split_scheme_authority("a:b://c"), std::nullopt);  // only the first ':' counts
}

// The process-wide set-up, each case in a child process of its own.
struct InitCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> environment;  // value null = unset
    const char* expected_language;
    const char* expected_lc_all;  // null = unset
    const char* expected_messages;
    const char* english_locale = "en_US.UTF-8";
    std::optional<std::vector<std::string>> other_english = std::nullopt;  // none = the program's list
    const char* app_name = "Vorna";  // what the "vorna" catalogue gives for "app_name"
};

// Does not return: it exits with 0 when each check holds and with 1 at the first mismatch, naming
// it on stderr. It alters environment and locale for the whole process, so it belongs in a child.
void run_init_case(const InitCase& c) {
    // Inherited settings must not decide the result: LC_ALL outranks LC_MESSAGES, which outranks
    // LANG, so a leftover would hide the value under test.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE", "APPDIR", "LOCPATH"})
        unsetenv(name);
    for (const auto& [name, value] : c.environment) {
        if (value != nullptr) setenv(name, value, 1);
    }
    if (c.other_english) {
        i18n_init_forcing(c.english_locale, *c.other_english);
    } else {
        i18n_init_forcing(c.english_locale);
    }
    // Null stands for an unset variable and equals only null. Both pointers are tested first
    // because building a std::string from null is undefined.
    auto check = [](const char* what, const char* got, const char* want) {
        const bool same = (got == nullptr && want == nullptr) ||
                          (got != nullptr && want != nullptr && std::string(got) == want);
        if (!same) {
            std::fprintf(stderr, "%s: got %s, want %s\n", what, got ? got : "(unset)",
                         want ? want : "(unset)");
            std::exit(1);
        }
    };
    check("LANGUAGE", std::getenv("LANGUAGE"), c.expected_language);
    check("LC_ALL", std::getenv("LC_ALL"), c.expected_lc_all);
    check("LC_MESSAGES", std::setlocale(LC_MESSAGES, nullptr), c.expected_messages);
    // Message ids are keys: the English catalogue must answer.
    check("app_name", dgettext("vorna", "app_name"), c.app_name);
    // So must the what's-new cards' catalogue, bound beside it; where the
    // first does not answer, neither does it.
    const bool translated = std::string(c.app_name) != "app_name";
    check("whats-new", whats_new_text("whatsnew.welcome.headline").c_str(),
          translated ? "Get notified everywhere" : "whatsnew.welcome.headline");
    check("charmap", locale_charmap().c_str(), "UTF-8");
    check("default domain", textdomain(nullptr), "vorna");
    // Returning would count as a failure to die in the parent's EXPECT_EXIT, so success has to be
    // an exit too.
    std::exit(0);
}

TEST(TranslationSetUpDeathTest, SetsTheLocaleAndLanguageAndFindsTheEnglishCatalogue) {
    // This style starts the test binary anew for each child instead of continuing from a bare
    // fork, so the child begins without the parent's changed locale or threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected LC_MESSAGES names require de_DE.UTF-8, en_US.UTF-8 and en_GB.UTF-8 to be
    // installed on the machine, while xx_XX.UTF-8 and yy_YY.UTF-8 must be missing for the fallback
    // rows to mean anything.
    const std::vector<InitCase> cases = {
        {"german", {{"LANG", "de_DE.UTF-8"}}, "de_DE:de:en", nullptr, "de_DE.UTF-8"},
        {"language list",
         {{"LC_ALL", "de_DE.UTF-8"}, {"LANGUAGE", "de:fr"}},
         "de:fr:en",
         "de_DE.UTF-8",
         "de_DE.UTF-8"},
        {"english", {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "en_US"}}, "en_US:en", nullptr, "en_US.UTF-8"},
        {"c locale", {{"LC_ALL", "C.UTF-8"}}, "en", "en_US.UTF-8", "en_US.UTF-8"},
        {"posix keeps language pieces",
         {{"LANG", "POSIX"}, {"LANGUAGE", "fr"}},
         "fr:en",
         "en_US.UTF-8",
         "en_US.UTF-8"},
        {"nothing set", {}, "en", "en_US.UTF-8", "en_US.UTF-8"},
        // Without en_US.UTF-8 another installed English locale keeps the
        // English catalogue on.
        {"en_US missing",
         {{"LC_ALL", "C"}},
         "en",
         "en_GB.UTF-8",
         "en_GB.UTF-8",
         "xx_XX.UTF-8",
         std::vector<std::string>{"yy_YY.UTF-8", "en_GB.UTF-8", "en_IE.UTF-8"}},
        {"en_US missing, the program's own list",
         {{"LC_ALL", "C.UTF-8"}},
         "en",
         "en_GB.UTF-8",
         "en_GB.UTF-8",
         "xx_XX.UTF-8"},
        // With no English locale at all the process still gets UTF-8, but
        // the C library's gettext reads no catalogue in C.UTF-8.
        {"no english locale",
         {{"LC_ALL", "C"}},
         "en",
         "C.UTF-8",
         "C.UTF-8",
         "xx_XX.UTF-8",
         std::vector<std::string>{"yy_YY.UTF-8"},
         "app_name"},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run_init_case(c), testing::ExitedWithCode(0), "");
    }
}

TEST(TranslationSetUpDeathTest, AnAppImageTakesItsCataloguesFromItsOwnTree) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both settings are made in the child, leaving the parent's APPDIR alone. The second half
    // needs locale_dir to read the variable anew at each call; exit codes 1 and 2 tell which half
    // failed.
    EXPECT_EXIT(
        {
            setenv("APPDIR", "/nonexistent-appdir", 1);
            if (locale_dir() != "/nonexistent-appdir/usr/share/locale") std::exit(1);
            setenv("APPDIR", "", 1);
            if (locale_dir().starts_with("/nonexistent-appdir")) std::exit(2);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(NgettextCount, PicksTheFormByMagnitudeAndWritesTheSignedCount) {
    std::setlocale(LC_ALL, "C");
    // Without a catalogue entry gettext answers with the ids themselves.
    EXPECT_EQ(ngettext_count("{count} item", "{count} items", 1), "1 item");
    EXPECT_EQ(ngettext_count("{count} item", "{count} items", 2), "2 items");
    // The form is chosen by the size without its sign, so -1 takes the singular like 1 does, and
    // the sign returns in the text.
    EXPECT_EQ(ngettext_count("{count} item", "{count} items", -1), "-1 item");
    EXPECT_EQ(ngettext_count("{count}/{count}", "{count}s", 0), "0s");
    // The size of INT64_MIN is 9223372036854775808, one more than int64_t can hold, so a plain
    // signed negation would overflow. The second form is expected, with the sign kept.
    EXPECT_EQ(ngettext_count("{count}", "{count}!", INT64_MIN), "-9223372036854775808!");
}

}  // namespace
