// The quiet hours between the model's "H:M" texts and the preferences
// dialog's spins, without a display: what a stored text shows in the 12- and
// 24-hour forms (or that it shows nothing), the text an edit sends back, and
// the spins' own two-digit text.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "ui/quiet_time.h"

namespace vorna::ui {
namespace {

using Shown = std::optional<QuietTimeShown>;
constexpr auto Am = Meridiem::Am;
constexpr auto Pm = Meridiem::Pm;

TEST(QuietTimeShown, StoredTextsInBothForms) {
    const struct Case {
        const char* text;
        Shown twelve;
        Shown twenty_four;
    } cases[] = {
        {"00:30", QuietTimeShown{12, 30, Am}, QuietTimeShown{0, 30, std::nullopt}},
        {"07:00", QuietTimeShown{7, 0, Am}, QuietTimeShown{7, 0, std::nullopt}},
        {"11:59", QuietTimeShown{11, 59, Am}, QuietTimeShown{11, 59, std::nullopt}},
        {"12:00", QuietTimeShown{12, 0, Pm}, QuietTimeShown{12, 0, std::nullopt}},
        {"13:05", QuietTimeShown{1, 5, Pm}, QuietTimeShown{13, 5, std::nullopt}},
        {"23:55", QuietTimeShown{11, 55, Pm}, QuietTimeShown{23, 55, std::nullopt}},
        // Leading zeros and a plus sign are read like the service's texts.
        {"7:5", QuietTimeShown{7, 5, Am}, QuietTimeShown{7, 5, std::nullopt}},
        {"+007:05", QuietTimeShown{7, 5, Am}, QuietTimeShown{7, 5, std::nullopt}},
        {"0000000000000000000022:07", QuietTimeShown{10, 7, Pm}, QuietTimeShown{22, 7, std::nullopt}},
        // Out of range, malformed, very long digits or empty: nothing is shown.
        {"24:00", std::nullopt, std::nullopt},
        {"12:60", std::nullopt, std::nullopt},
        {"99999999999999999999:00", std::nullopt, std::nullopt},
        {"4294967296:00", std::nullopt, std::nullopt},
        {"-1:00", std::nullopt, std::nullopt},
        {"12:30:00", std::nullopt, std::nullopt},
        {"12h30", std::nullopt, std::nullopt},
        {" 7:00", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(quiet_time_shown(c.text, HourFormat::TwelveHour), c.twelve);
        EXPECT_EQ(quiet_time_shown(c.text, HourFormat::TwentyFourHour), c.twenty_four);
        // Before the first refresh the dialog reads like the 24-hour clock.
        EXPECT_EQ(quiet_time_shown(c.text, HourFormat::Unset), c.twenty_four);
    }
}

TEST(QuietTimeText, EditsBecomeTwentyFourHourTexts) {
    const struct Case {
        double hour;
        double minute;
        std::optional<Meridiem> meridiem;
        const char* text;
    } cases[] = {
        // 12-hour edits, the minute kept.
        {12, 0, Am, "00:00"},
        {12, 0, Pm, "12:00"},
        {1, 5, Pm, "13:05"},
        {11, 30, Am, "11:30"},
        {11, 30, Pm, "23:30"},
        // Only the meridiem changed: the same time shifted by twelve hours.
        {7, 0, Am, "07:00"},
        {7, 0, Pm, "19:00"},
        // 24-hour (and a 12-hour group with no active toggle).
        {22, 15, std::nullopt, "22:15"},
        {0, 7, std::nullopt, "00:07"},
        {7, 5, std::nullopt, "07:05"},
        // Values are clamped to 0 … 4,294,967,295 and truncated.
        {7.9, 5.99, std::nullopt, "07:05"},
        {-3, -1, std::nullopt, "00:00"},
        {std::nan(""), std::nan(""), std::nullopt, "00:00"},
        {1e12, 0, std::nullopt, "4294967295:00"},
        {1e12, 0, Pm, "15:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(quiet_time_text(c.hour, c.minute, c.meridiem), c.text);
    }
}

TEST(QuietTimeText, AStoredTimeSurvivesTheRoundTripInBothForms) {
    for (const char* text : {"00:00", "00:30", "06:07", "11:59", "12:00", "12:01", "13:05", "23:55"}) {
        for (const HourFormat format : {HourFormat::TwelveHour, HourFormat::TwentyFourHour}) {
            SCOPED_TRACE(text);
            const Shown shown = quiet_time_shown(text, format);
            ASSERT_TRUE(shown.has_value());
            EXPECT_EQ(quiet_time_text(shown->hour, shown->minute, shown->meridiem), text);
        }
    }
}

TEST(TimeSpinText, AtLeastTwoDigits) {
    const struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0, "00"},
        {5, "05"},
        {12, "12"},
        {59, "59"},
        {100, "100"},
        {7.99, "07"},
        {-0.5, "00"},
        {-5, "-5"},
        {std::nan(""), "00"},
        {std::numeric_limits<double>::infinity(), "9223372036854775807"},
        {1e300, "9223372036854775807"},
        {-1e300, "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(time_spin_text(c.value), c.text);
    }
}

}  // namespace
}  // namespace vorna::ui
