// String reading passes plain text several bytes at a time. These cases put
// each byte that ends or interrupts plain text (the closing quote, an escape,
// a control character, a multi-byte or malformed sequence, the end of the
// body) at every position of the first blocks, and check the value or the
// failure and its column against what a byte-by-byte reading gives.

#include <gtest/gtest.h>

#include <format>
#include <string>

#include "api/json_reader.h"

namespace vorna::api {
namespace {

struct Read {
    bool ok = false;
    std::string value;  // the string read, or the failure text
};

// Reads one string value and the end of the body, both through the record
// path (read_string) and through skipping (skip_value), which must agree.
Read read_one(const std::string& body) {
    Read result;
    {
        JsonCursor c(body);
        std::string value;
        result.ok = c.read_string(value) && c.finish();
        result.value = result.ok ? value : c.error().text();
    }
    JsonCursor skip(body);
    const bool skipped = skip.skip_value() && skip.finish();
    EXPECT_EQ(skipped, result.ok) << body;
    if (!skipped && !result.ok) {
        EXPECT_EQ(skip.error().text(), result.value) << body;
    }
    return result;
}

TEST(JsonStringScanTest, EveryStopByteIsSeenAtEveryPosition) {
    const std::string filler = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t at = 0; at <= 24; ++at) {
        const std::string before = filler.substr(0, at);
        // Column of the byte at `at` inside the string, counted from 1 after
        // the opening quote: the failure texts name the byte after it.
        const std::size_t column_after = at + 2;
        const struct {
            std::string body;
            bool ok;
            std::string expected;
        } cases[] = {
            {"\"" + before + "\"", true, before},
            {"\"" + before + "\"  ", true, before},
            {"\"" + before + "\\n" + filler + "\"", true, before + "\n" + filler},
            {"\"" + before + "\\u00e9z\"", true, before + "\xC3\xA9z"},
            {"\"" + before + "\xC3\xA9" + filler + "\"", true, before + "\xC3\xA9" + filler},
            {"\"" + before + "\xF0\x9F\x98\x80" + filler + "\"", true, before + "\xF0\x9F\x98\x80" + filler},
            {"\"" + before + "\x7F" + filler + "\"", true, before + "\x7F" + filler},
            {"\"" + before + "\t" + filler + "\"", false,
             std::format(
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column {}",
                 column_after)},
            {"\"" + before + "\x1F" + "\"", false,
             std::format(
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column {}",
                 column_after)},
            {"\"" + before + "\xFF" + filler + "\"", false,
             std::format("invalid unicode code point at line 1 column {}", column_after)},
            {"\"" + before + "\xC3" + "(" + filler + "\"", false,
             std::format("invalid unicode code point at line 1 column {}", column_after)},
            {"\"" + before, false, std::format("EOF while parsing a string at line 1 column {}", at + 1)},
            {"\"" + before + "\\", false,
             std::format("EOF while parsing a string at line 1 column {}", at + 2)},
            // After an escape the rest of the text is read in blocks too.
            {"\"\\t" + before + "\t\"", false,
             std::format(
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column {}",
                 at + 4)},
            {"\"\\t" + before + "\xFF\"", false,
             std::format("invalid unicode code point at line 1 column {}", at + 4)},
            {"\"\\t" + before + "\"", true, "\t" + before},
        };
        for (const auto& c : cases) {
            const Read read = read_one(c.body);
            EXPECT_EQ(read.ok, c.ok) << "body " << c.body;
            EXPECT_EQ(read.value, c.expected) << "body " << c.body;
        }
    }
}

// A string whose closing quote is the very last byte, and one whose body ends
// inside a block of plain text: neither may read past the end.
TEST(JsonStringScanTest, BodiesEndingInsideABlockStopAtTheirEnd) {
    for (std::size_t length = 0; length <= 40; ++length) {
        const std::string text(length, 'x');
        // The view ends before the quote that the buffer still holds.
        const std::string buffer = "\"" + text + "\"";
        JsonCursor cut(std::string_view(buffer).substr(0, buffer.size() - 1));
        std::string value;
        EXPECT_FALSE(cut.read_string(value));
        EXPECT_EQ(cut.error().text(),
                  std::format("EOF while parsing a string at line 1 column {}", length + 1));

        JsonCursor whole(buffer);
        EXPECT_TRUE(whole.read_string(value) && whole.finish());
        EXPECT_EQ(value, text);
    }
}

}  // namespace
}  // namespace vorna::api
