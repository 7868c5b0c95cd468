// RFC 3339 date-times: accepted forms, the offset applied, impossible dates
// and the full year range without clock overflow.

#include <gtest/gtest.h>

#include "api/date_time.h"

namespace vorna::api {
namespace {

// Feeds date-time texts to parse_rfc3339 and checks what it returns in three ways: formatted back
// to UTC text, as raw seconds and nanoseconds, or as a failure reason. An instant is a signed
// count of whole seconds from the start of 1970 plus nanoseconds that count forward from that
// second. The two tables print the text of the failing row, so a new case needs only a new row.
TEST(DateTimeTest, ValidTextsBecomeTheSameInstantInUtc) {
    // A positive offset is subtracted: 00:30 at +23:59 lands on 00:31 of the previous day, here
    // also the previous year. The formatter prints no fraction when it is zero, three digits for
    // .5 and nine for .123456789. Digits past the ninth are cut off, not rounded.
    const struct {
        const char* text;
        const char* utc;
    } cases[] = {
        {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
        {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
        {"2024-05-01t12:00:00z", "2024-05-01T12:00:00Z"},
        {"2024-01-01T00:30:00-05:00", "2024-01-01T05:30:00Z"},
        {"2024-01-01T00:30:00+23:59", "2023-12-31T00:31:00Z"},
        {"2024-02-29T23:59:59.123456789Z", "2024-02-29T23:59:59.123456789Z"},
        {"2024-02-29T23:59:59.5Z", "2024-02-29T23:59:59.500Z"},
        {"2024-02-29T23:59:59.1234567891234Z", "2024-02-29T23:59:59.123456789Z"},  // kept to nanoseconds
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
        {"1900-03-01T00:00:00Z", "1900-03-01T00:00:00Z"},
        {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
        {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},  // leap second
    };
    for (const auto& tc : cases) {
        const auto parsed = parse_rfc3339(tc.text);
        ASSERT_TRUE(parsed.has_value()) << tc.text << ": " << parsed.error();
        EXPECT_EQ(format_rfc3339(*parsed), tc.utc) << tc.text;
    }
}

TEST(DateTimeTest, InstantsOutsideTheNanosecondClockRangeDoNotOverflow) {
    // A signed 64-bit count of nanoseconds reaches only about 292 years either side of 1970, so
    // neither end of the year range would fit. Keeping seconds and nanoseconds apart avoids that
    // limit.
    const auto early = parse_rfc3339("0000-01-01T00:00:00Z");
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(early->seconds, -62167219200);
    const auto late = parse_rfc3339("9999-12-31T23:59:59.999999999Z");
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->seconds, 253402300799);
    EXPECT_EQ(late->nanos, 999999999u);
    const auto before_epoch = parse_rfc3339("1969-12-31T23:59:59.5Z");
    ASSERT_TRUE(before_epoch.has_value());
    // Seconds round down, not toward zero: half a second before 1970 is -1 s plus 500,000,000 ns,
    // so the nanoseconds stay non-negative.
    EXPECT_EQ(before_epoch->seconds, -1);
    EXPECT_EQ(before_epoch->nanos, 500000000u);
}

TEST(DateTimeTest, FaultyTextsFailWithTheirReasons) {
    // The reason depends on how the text fails. Digits in the right places with an impossible
    // value are out of range, such as 29 February 1900, since a century year is a leap year only
    // when 400 divides it. A wrong character is invalid: `+0200` has a digit where the colon
    // belongs, and `2024-5-01` a dash where the second month digit belongs. A text that stops
    // early, like `+02`, is premature, and anything after a complete date-time, even one space, is
    // trailing input.
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"2024-05-01T12:00:00", "premature end of input"},  // no offset
        {"2024-02-30T00:00:00Z", "input is out of range"},
        {"2023-02-29T00:00:00Z", "input is out of range"},
        {"1900-02-29T00:00:00Z", "input is out of range"},
        {"2024-04-31T00:00:00Z", "input is out of range"},
        {"2024-13-01T00:00:00Z", "input is out of range"},
        {"2024-00-01T00:00:00Z", "input is out of range"},
        {"2024-05-00T00:00:00Z", "input is out of range"},
        {"2024-05-01T24:00:00Z", "input is out of range"},
        {"2024-05-01T12:60:00Z", "input is out of range"},
        {"2024-05-01T12:00:61Z", "input is out of range"},
        {"2024-05-01T12:00:00+24:00", "input is out of range"},
        {"2024-05-01T12:00:00+01:60", "input is out of range"},
        {"2024-05-01X12:00:00Z", "input contains invalid characters"},
        {"2024/05/01T12:00:00Z", "input contains invalid characters"},
        {"2024-05-01T12:00:00.Z", "input contains invalid characters"},
        {"2024-05-01T12:00:00+0200", "input contains invalid characters"},
        {"2024-5-01T12:00:00Z", "input contains invalid characters"},
        {"", "premature end of input"},
        {"2024-05-01", "premature end of input"},
        {"2024-05-01T12:00:00+02", "premature end of input"},
        {"2024-05-01T12:00:00Zx", "trailing input"},
        {"2024-05-01T12:00:00+02:00 ", "trailing input"},
    };
    for (const auto& tc : cases) {
        const auto parsed = parse_rfc3339(tc.text);
        // The row stops the test if it parses, since error() may be read only on a failed result.
        ASSERT_FALSE(parsed.has_value()) << tc.text;
        EXPECT_EQ(parsed.error(), tc.reason) << tc.text;
    }
}

}  // namespace
}  // namespace vorna::api
