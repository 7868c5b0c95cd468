// Bounding a text from the service for an error text or a log line: cut to
// a bounded length on a character boundary, control characters written out.

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "base/service_text.h"

namespace vorna {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Held as a std::string so that both a literal and a std::string can be joined to it with +.
const std::string kMark(kServiceTextCutMark);

TEST(BoundedServiceText, Table) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"plain text stays as it is", "slow down, try again later", "slow down, try again later"},
        {"non-ASCII letters and a no-break space stay", "caf\u00e9\u00a0\u2713 \U0001F600",
         "caf\u00e9\u00a0\u2713 \U0001F600"},
        {"a backslash stays", R"(C:\path)", R"(C:\path)"},
        {"CR and LF cannot start a line of their own", "x\r\n** (vorna): CRITICAL **: forged",
         R"(x\r\n** (vorna): CRITICAL **: forged)"},
        {"an ESC sequence cannot colour a terminal", "\x1b[31mred\x1b[0m", R"(\u{1b}[31mred\u{1b}[0m)"},
        {"tab, NUL, BEL and DEL",
         std::string("a\tb\0c\x07"
                     "d\x7f",
                     8),
         R"(a\tb\u{0}c\u{7}d\u{7f})"},
        {"C1 controls (NEL, CSI)",
         "a\xc2\x85"
         "b\xc2\x9b",
         R"(a\u{85}b\u{9b})"},
        {"bytes that start no character",
         "a\xff"
         "b",
         R"(a\x{ff}b)"},
        {"an overlong NUL", "\xc0\x80", R"(\x{c0}\x{80})"},
        {"a surrogate", "\xed\xa0\x80", R"(\x{ed}\x{a0}\x{80})"},
        {"a character cut short at the end", "a\xe2\x82", R"(a\x{e2}\x{82})"},
        {"exactly at the limit", repeated("a", 1000), repeated("a", 1000)},
        {"one past the limit", repeated("a", 1001), repeated("a", 1000) + kMark},
        {"10 MiB", repeated("a", 10 * 1024 * 1024), repeated("a", 1000) + kMark},
        {"three-byte characters are counted as characters", repeated("\u20ac", 1000),
         repeated("\u20ac", 1000)},
        {"cut between multi-byte characters, never inside one", repeated("\u20ac", 1001),
         repeated("\u20ac", 1000) + kMark},
        {"cut after 999 letters before a four-byte character", repeated("a", 999) + "\U0001F600\U0001F600",
         repeated("a", 999) + "\U0001F600" + kMark},
        {"an escape that would pass the limit is left out whole", repeated("a", 998) + "\x1b" + "b",
         repeated("a", 998) + kMark},
        {"escapes count towards the limit", repeated("\n", 600), repeated("\\n", 500) + kMark},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bounded = bounded_service_text(c.text);
        EXPECT_EQ(bounded, c.expected);
        // With an explicit length, GLib also rejects NUL bytes, so this catches a raw NUL as well
        // as a split character.
        EXPECT_TRUE(g_utf8_validate(bounded.data(), static_cast<gssize>(bounded.size()), nullptr));
        // Checked apart from the expected text, so a mistake in a row cannot let a raw line break
        // or ESC through.
        EXPECT_EQ(bounded.find_first_of("\r\n\x1b"), std::string::npos);
    }
}

TEST(BoundedServiceText, TheLimitCanBeChosen) {
    EXPECT_EQ(bounded_service_text("abcdef", 3), "abc" + kMark);
    EXPECT_EQ(bounded_service_text("abc", 3), "abc");
    // With no room for any character, a non-empty text leaves just the mark.
    EXPECT_EQ(bounded_service_text("abc", 0), kMark);
}

TEST(LeadingCharacters, NeverEndsInsideACharacter) {
    // Six characters in twelve bytes: the stray \xff counts as one and comes back unescaped, and a
    // cut adds no mark.
    const std::string text =
        "a\u00e9\u20ac\U0001F600\xff"
        "z";
    const struct {
        std::size_t max;
        std::string_view expected;
    } cases[] = {
        {0, ""},
        {1, "a"},
        {2, "a\u00e9"},
        {3, "a\u00e9\u20ac"},
        {4, "a\u00e9\u20ac\U0001F600"},
        {5, "a\u00e9\u20ac\U0001F600\xff"},
        {6, text},
        {100, text},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(leading_characters(text, c.max), c.expected) << c.max;
    }
}

}  // namespace
}  // namespace vorna
