// Writing: compact output, the escape table, keys in declaration order and
// fields without a value left out.

#include <gtest/gtest.h>

#include <string>

#include "api/api.h"

namespace vorna::api {
namespace {

// Takes a fresh writer for each text, so nothing from an earlier case can end up in the output.
std::string written_text(std::string_view text) {
    JsonWriter w;
    w.string(text);
    return w.text();
}

TEST(JsonWriterTest, TextsAreEscapedByTheTable) {
    // The inputs are std::string so that one can hold a NUL byte; its length of 3 is given because
    // a plain literal would end at the NUL. The literals around \xFF are split because a following
    // b would be read as another hex digit.
    const struct {
        std::string text;
        const char* json;
    } cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"q\"b\\t\tx\x01", R"("q\"b\\t\tx\u0001")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x1f\x0b", 3), R"("\u0000\u001f\u000b")"},
        {"/ \x7f", "\"/ \x7f\""},  // solidus and DEL unchanged
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},  // UTF-8 unchanged
        {"a\xFF"
         "b\xC3",
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\""},  // bytes that are no UTF-8 become U+FFFD
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(written_text(tc.text), tc.json);
    }
}

TEST(JsonWriterTest, EscapedTextsReadBackUnchanged) {
    // Covers 0x00 to 0x1F, then the quote, backslash, solidus, DEL and a two-byte character, so
    // escaped and unescaped text are both read back.
    std::string all_controls;
    for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
    all_controls += "\"\\/\x7f\xC3\xA9";
    const auto back = read_json<std::string>(written_text(all_controls));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, all_controls);
}

TEST(JsonWriterTest, RecordsAreCompactWithKeysInDeclarationOrder) {
    // An unset optional drops its key, but a false flag is a value and stays. INT64_MIN is
    // included because its magnitude does not fit a positive int64.
    EXPECT_EQ(write_json(SignOutInput{}), "{}");
    EXPECT_EQ(write_json(SignOutInput{"dev-1"}), R"({"device":"dev-1"})");
    EXPECT_EQ(write_json(QuietHours{}), R"({"allow_emergency":false,"enabled":false})");
    QuietHours negative;
    negative.utc_offset = -300;
    EXPECT_EQ(write_json(negative), R"({"allow_emergency":false,"enabled":false,"utc_offset":-300})");
    EXPECT_EQ(write_json(std::vector<std::int64_t>{1, -2, INT64_MIN}), "[1,-2,-9223372036854775808]");
    EXPECT_EQ(write_json(std::vector<std::int64_t>{}), "[]");
}

}  // namespace
}  // namespace vorna::api
