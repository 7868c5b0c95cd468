// The ASCII rules the protocol code shares: case folding touches only A-Z,
// comparisons cover the whole views, and only 0-9, a-f and A-F are hex digits.

#include <gtest/gtest.h>

#include <string_view>

#include "base/ascii.h"

namespace vorna::base {
namespace {

using namespace std::string_view_literals;

TEST(AsciiTest, IequalsFoldsOnlyAsciiLetters) {
    const struct {
        std::string_view a;
        std::string_view b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"Retry-After", "retry-after", true},
        {"HTTPS", "https", true},
        {"wss", "WsS", true},
        {"https", "http", false},  // a prefix is not equal
        {"http", "https", false},
        {"a", "b", false},
        // '@' and '[' sit beside 'A' and 'Z'; '`' and '{' beside 'a' and 'z'.
        {"@", "`", false},
        {"[", "{", false},
        {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, not folded
        {"\xC9", "\xE9", false},          // the same pair in Latin-1
        // An embedded NUL is compared, not taken for the end.
        {"a\0b"sv, "A\0B"sv, true},
        {"a\0b"sv, "a\0c"sv, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
        EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << "reversed: \"" << c.a << "\" vs \"" << c.b << '"';
    }
}

TEST(AsciiTest, LowerChangesOnlyCapitalLetters) {
    const struct {
        char in;
        char out;
    } cases[] = {
        {'A', 'a'}, {'M', 'm'}, {'Z', 'z'}, {'a', 'a'},   {'z', 'z'},       {'@', '@'},       {'[', '['},
        {'`', '`'}, {'{', '{'}, {'0', '0'}, {'\0', '\0'}, {'\xC1', '\xC1'}, {'\xDA', '\xDA'},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii_lower(c.in), c.out) << "byte " << static_cast<int>(static_cast<unsigned char>(c.in));
    }
    int changed = 0;
    for (int byte = 0; byte < 256; ++byte) {
        if (ascii_lower(static_cast<char>(byte)) != static_cast<char>(byte)) ++changed;
    }
    EXPECT_EQ(changed, 26);
}

TEST(AsciiTest, HexDigitValueReadsBothCasesAndRefusesEverythingElse) {
    const struct {
        char digit;
        int value;
    } cases[] = {
        {'0', 0},  {'9', 9},  {'a', 10},  {'f', 15},    {'A', 10},    {'F', 15},
        {'/', -1}, {':', -1}, {'@', -1},  {'G', -1},    {'`', -1},    {'g', -1},
        {'x', -1}, {' ', -1}, {'\0', -1}, {'\xB0', -1}, {'\xC1', -1}, {'\xE1', -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_digit_value(c.digit), c.value)
            << "byte " << static_cast<int>(static_cast<unsigned char>(c.digit));
    }
    int digits = 0;
    for (int byte = 0; byte < 256; ++byte) {
        if (hex_digit_value(static_cast<char>(byte)) >= 0) ++digits;
    }
    EXPECT_EQ(digits, 22);
}

}  // namespace
}  // namespace vorna::base
