// The reader's syntax rules and messages, independent of any record: what a
// body with a JSON fault reads as, number classification, string decoding
// and skipping of values nobody declared.

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "api/json_reader.h"
#include "api/record.h"
#include "read_failure.h"

namespace vorna::api {
namespace {

// Skipping a whole body: the raw text must be well-formed JSON of any kind.
std::string skip_body(std::string_view body) {
    JsonCursor c(body);
    // finish runs once skip_value has succeeded, so the reason returned belongs to the first
    // fault. For the body 1 2 the value 1 is skipped without trouble and finish then reports the
    // 2.
    if (!c.skip_value() || !c.finish()) return c.error().reason;
    return "";
}

// An empty reason stands for a body that was accepted. The table pins which of two similar
// messages applies: nul is a word cut short and gives an EOF fault, while nulx has a wrong byte
// and gives expected ident.
TEST(JsonReaderTest, SyntaxFaultsHaveTheirMessages) {
    const struct {
        const char* body;
        const char* reason;
    } cases[] = {
        {"", "EOF while parsing a value"},
        {"   \n ", "EOF while parsing a value"},
        {"[1,2", "EOF while parsing a list"},
        {"{\"a\":1", "EOF while parsing an object"},
        {"\"abc", "EOF while parsing a string"},
        {"[1,]", "trailing comma"},
        {"{\"a\":1,}", "trailing comma"},
        {"[1 2]", "expected `,` or `]`"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
        {"{\"a\" 1}", "expected `:`"},
        {"{1:2}", "key must be a string"},
        {"nul", "EOF while parsing a value"},
        {"nulx", "expected ident"},
        {"tru e", "expected ident"},
        {"x", "expected value"},
        {"01", "invalid number"},
        {"-", "EOF while parsing a value"},
        {"-a", "invalid number"},
        {"1.e5", "invalid number"},
        {"1e+", "EOF while parsing a value"},
        {"\"a\\x\"", "invalid escape"},
        {"\"\\u12G4\"", "invalid escape"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape"},
        {"\"\\uD800x\"", "lone leading surrogate in hex escape"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\"\xC3\x28\"", "invalid unicode code point"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point"},  // an encoded surrogate
        {"1 2", "trailing characters"},
        {"{} {}", "trailing characters"},
        {"1e400", ""},  // a skipped number is only checked for its form
        {"[[],{},\"\",0,-1.5e-3,true,false,null]", ""},
        {"\"\\ud83d\\ude00 \\u00e9\"", ""},
    };
    for (const auto& tc : cases) {
        // skip_body returns a std::string, so this compares text; two char pointers would be
        // compared by address.
        EXPECT_EQ(skip_body(tc.body), tc.reason) << "body: " << tc.body;
    }
}

TEST(JsonReaderTest, PositionCountsLinesFromOneAndColumnsFromTheLineStart) {
    JsonCursor empty("");
    EXPECT_FALSE(empty.skip_value());
    EXPECT_EQ(empty.error().text(), "EOF while parsing a value at line 1 column 0");

    JsonCursor trailing("{}\n\n  x");
    // skip_value stops right after the closing brace and does not judge what follows; the stray x
    // is found by finish.
    ASSERT_TRUE(trailing.skip_value());
    EXPECT_FALSE(trailing.finish());
    EXPECT_EQ(trailing.error().line, 3u);
    EXPECT_EQ(trailing.error().column, 3u);
    EXPECT_EQ(trailing.error().text(), "trailing characters at line 3 column 3");
}

TEST(JsonReaderTest, DeepNestingIsSkippedWithoutRecursion) {
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');
    EXPECT_EQ(skip_body(deep), "");
    // With 999 closing brackets the outermost list stays open, so the text ends inside a list.
    EXPECT_EQ(skip_body(std::string(1000, '[') + std::string(999, ']')), "EOF while parsing a list");

    // Far deeper than any call stack could follow.
    const std::size_t huge = 2'000'000;
    std::string very_deep;
    // One opening is six bytes long, so the two million openings take 12,000,000 bytes and are
    // appended without a reallocation.
    very_deep.reserve(huge * 6);
    for (std::size_t i = 0; i < huge; ++i) very_deep += "{\"a\":[";
    // The text ends just after a bracket, where an element could begin, so the reason speaks of a
    // value and not of a list.
    EXPECT_EQ(skip_body(very_deep), "EOF while parsing a value");
    for (std::size_t i = 0; i < huge; ++i) very_deep += "]}";
    EXPECT_EQ(skip_body(very_deep), "");
}

// Unsigned reaches up to 18446744073709551615 and Negative down to -9223372036854775808; an
// integer one step outside either end becomes Float. That rounds it, so 18446744073709551616 is
// described as 18446744073709552000.0. -0 is Float too, which keeps its sign, and an exponent
// gives Float even for a whole value such as 1e3.
TEST(JsonReaderTest, NumbersAreClassified) {
    const struct {
        const char* token;
        JsonNumber::Kind kind;
        const char* described;
    } cases[] = {
        {"0", JsonNumber::Kind::Unsigned, "integer `0`"},
        {"18446744073709551615", JsonNumber::Kind::Unsigned, "integer `18446744073709551615`"},
        {"-9223372036854775808", JsonNumber::Kind::Negative, "integer `-9223372036854775808`"},
        {"-1", JsonNumber::Kind::Negative, "integer `-1`"},
        {"-0", JsonNumber::Kind::Float, "floating point `-0.0`"},
        {"1.0", JsonNumber::Kind::Float, "floating point `1.0`"},
        {"1.5", JsonNumber::Kind::Float, "floating point `1.5`"},
        {"1e3", JsonNumber::Kind::Float, "floating point `1000.0`"},
        {"5E-1", JsonNumber::Kind::Float, "floating point `0.5`"},
        {"18446744073709551616", JsonNumber::Kind::Float, "floating point `18446744073709552000.0`"},
        {"-9223372036854775809", JsonNumber::Kind::Float, "floating point `-9223372036854776000.0`"},
    };
    for (const auto& tc : cases) {
        JsonCursor c(tc.token);
        JsonNumber n;
        ASSERT_TRUE(c.read_number(n)) << tc.token;
        EXPECT_EQ(n.kind, tc.kind) << tc.token;
        EXPECT_EQ(JsonCursor::describe_number(n), tc.described) << tc.token;
    }
    // The same token passes in skip_body, which checks its form. read_number has to convert it,
    // and 1e400 is beyond the largest double, about 1.8e308.
    JsonCursor out_of_range("1e400");
    JsonNumber n;
    EXPECT_FALSE(out_of_range.read_number(n));
    EXPECT_EQ(out_of_range.error().reason, "number out of range");
}

// The program runs under the user's locale, where the decimal separator may
// be a comma; a number in a body is still read with a full stop.
TEST(JsonReaderTest, FloatsAreReadTheSameUnderAnyLocale) {
    // A null locale argument asks for the current setting without changing it. The answer is
    // copied into a string because a later setlocale call may overwrite the text it points to.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    bool comma_locale = false;
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            comma_locale = true;
            break;
        }
    }
    // Leaving here needs no restoring: a setlocale call that returns null leaves the locale as it
    // was.
    if (!comma_locale) GTEST_SKIP() << "no locale with a decimal comma is installed";
    // The destructor puts the locale back even when a failed ASSERT_TRUE returns early, so later
    // tests in the same process do not run with a decimal comma.
    struct Restore {
        std::string locale;
        ~Restore() { std::setlocale(LC_NUMERIC, locale.c_str()); }
    } restore{saved};

    const struct {
        const char* token;
        const char* described;
    } cases[] = {
        {"1.5", "floating point `1.5`"},
        {"-22.25", "floating point `-22.25`"},
        {"2.5e1", "floating point `25.0`"},
    };
    // Both directions are checked. A conversion that followed the locale would stop at the full
    // stop and read 1.5 as 1, and a description that followed it would print 1,5.
    for (const auto& tc : cases) {
        JsonCursor c(tc.token);
        JsonNumber n;
        ASSERT_TRUE(c.read_number(n)) << tc.token;
        EXPECT_EQ(JsonCursor::describe_number(n), tc.described) << tc.token;
    }
    JsonCursor out_of_range("1.5e400");
    JsonNumber n;
    EXPECT_FALSE(out_of_range.read_number(n));
    EXPECT_EQ(out_of_range.error().reason, "number out of range");
    EXPECT_EQ(failure_of<std::int64_t>("1.5"), "invalid type: floating point `1.5`, expected i64");
}

// An escaped surrogate pair makes one code point: D83D and DE00 give 0x10000 + 0x3D * 0x400 +
// 0x200 = 0x1F600, which is the four bytes F0 9F 98 80 in UTF-8. The raw form of the same
// character passes through unchanged.
TEST(JsonReaderTest, StringsAreDecoded) {
    const struct {
        const char* body;
        const char* text;
    } cases[] = {
        {R"("plain")", "plain"},
        {R"("")", ""},
        {R"("q\"b\\s\/n\nt\tr\rb\bf\f")", "q\"b\\s/n\nt\tr\rb\bf\f"},
        {R"("\u0068igh")", "high"},
        {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"\"\xF0\x9F\x98\x80 raw\"", "\xF0\x9F\x98\x80 raw"},
    };
    for (const auto& tc : cases) {
        JsonCursor c(tc.body);
        std::string text;
        ASSERT_TRUE(c.read_string(text)) << tc.body << ": " << c.error().reason;
        EXPECT_EQ(text, tc.text);
        // read_string must leave the cursor just past the closing quote, or finish would find
        // leftover text.
        EXPECT_TRUE(c.finish());
    }
}

TEST(JsonReaderTest, InvalidTypeNamesWhatWasFound) {
    const struct {
        const char* body;
        const char* reason;
    } cases[] = {
        {"null", "invalid type: null, expected a string"},
        {"true", "invalid type: boolean `true`, expected a string"},
        {"5", "invalid type: integer `5`, expected a string"},
        {"-2.5", "invalid type: floating point `-2.5`, expected a string"},
        {"[]", "invalid type: sequence, expected a string"},
        {"{}", "invalid type: map, expected a string"},
    };
    for (const auto& tc : cases) {
        auto read = read_json<std::string>(tc.body);
        ASSERT_FALSE(read.has_value()) << tc.body;
        EXPECT_EQ(read.error().reason, tc.reason);
    }
    // The message shows the decoded string escaped again, so a quote or newline in the value does
    // not break up the message.
    auto quoted = read_json<bool>(R"("a\"b\n")");
    ASSERT_FALSE(quoted.has_value());
    EXPECT_EQ(quoted.error().reason, R"(invalid type: string "a\"b\n", expected a boolean)");
}

TEST(JsonReaderTest, RawValueIsTheTextOfTheSkippedValue) {
    // The blanks before the value and the text after it stay out of raw. The brace inside the
    // string must not close the object. finish is not called, because the comma and the 2 are
    // still unread.
    JsonCursor c(R"(  {"a": [1, {"b": "}"}]} , 2)");
    std::string_view raw;
    ASSERT_TRUE(c.skip_value(raw));
    EXPECT_EQ(raw, R"({"a": [1, {"b": "}"}]})");
}

}  // namespace
}  // namespace vorna::api
