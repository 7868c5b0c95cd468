// What an inbox row shows, without a display: priority marks, day frames,
// time texts, white space, the row's record, and the template-child check.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/translations.h"
#include "ui/row_text.h"
#include "ui/template_check.h"

namespace vorna::ui {
namespace {

using api::Priority;
using api::utc_instant_from_civil;
using api::UtcInstant;
using store::DaySection;

// U+2068 and U+2069 are the Unicode first strong isolate and its closing mark. Text between them
// picks its own direction and does not reorder what stands around it.
constexpr const char* kFsi = "\u2068";
constexpr const char* kPdi = "\u2069";

// A local date and time in a named zone (the test fails when the zone is
// not installed).
GDateTime* local_time(const char* zone_name, int year, int month, int day, int hour, int minute,
                      double seconds = 0) {
    // An unknown identifier gives null. EXPECT_NE records the failure without leaving the
    // function, which an ASSERT could not do here because the function returns a value. UTC then
    // stands in, so that the date is still made from a valid zone.
    GTimeZone* zone = g_time_zone_new_identifier(zone_name);
    EXPECT_NE(zone, nullptr) << "time zone " << zone_name << " is not installed";
    if (zone == nullptr) zone = g_time_zone_new_utc();
    // The date keeps its own reference to the zone, so the zone can be released right after. The
    // caller owns the returned date and must unref it.
    GDateTime* made = g_date_time_new(zone, year, month, day, hour, minute, seconds);
    g_time_zone_unref(zone);
    return made;
}

// The date is released before the frame is returned, so the tests read a frame that has to stand
// on its own.
DayFrame frame_at(const char* zone_name, int year, int month, int day, int hour, int minute, bool clock_24h) {
    GDateTime* now = local_time(zone_name, year, month, day, hour, minute);
    DayFrame frame = compute_day_frame(now, clock_24h);
    g_date_time_unref(now);
    return frame;
}

// The expected instants are written in UTC through this helper. They therefore do not depend on
// the zone rules that the frames under test are computed with.
UtcInstant utc(int year, unsigned month, unsigned day, unsigned hour, unsigned minute = 0,
               unsigned second = 0) {
    return utc_instant_from_civil(year, month, day, hour, minute, second);
}

// The expected names are message ids such as "priority_high", not the words a user reads. All five
// priorities have a mark here, even those that a row leaves out.
TEST(PriorityMarks, EveryPriorityHasGlyphStyleAndName) {
    const struct {
        Priority priority;
        const char* glyph;
        const char* style;
        const char* name;
    } cases[] = {
        {Priority::VeryLow, "\u2193\u2193", "dim-label", "priority_very_low"},
        {Priority::Moderate, "\u2193", "dim-label", "priority_moderate"},
        {Priority::Normal, "\u2014", "dim-label", "priority_normal"},
        {Priority::High, "\u2191", "warning", "priority_high"},
        {Priority::Emergency, "\u2191\u2191", "error", "priority_emergency"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PriorityMark& mark = priority_mark(c.priority);
        EXPECT_STREQ(mark.glyph, c.glyph);
        EXPECT_STREQ(mark.style, c.style);
        EXPECT_STREQ(mark.name, c.name);
        // Marks compare by their texts, not by where the texts live.
        const std::string glyph = c.glyph;
        const std::string style = c.style;
        const std::string name = c.name;
        // The three strings hold the same characters at other addresses, so comparing the pointers
        // would fail here. They are named locals because the mark only points at their characters.
        EXPECT_EQ(mark, (PriorityMark{glyph.c_str(), style.c_str(), name.c_str()}));
    }
    EXPECT_NE(priority_mark(Priority::High), priority_mark(Priority::Emergency));
}

// Each case gives a local wall-clock time and the four instants expected from it. A day's start
// has to be found in the zone: on 31 March in Berlin it is 23:00 UTC the evening before (UTC+1),
// while the next midnight is 22:00 UTC (UTC+2). Adding 86,400 seconds to today's start would miss
// it by an hour.
TEST(DayFrames, MidnightsOfOrdinaryDaysAndOfDaysWhoseClocksChange) {
    const struct {
        const char* name;
        const char* zone;
        int year, month, day, hour;
        // In a POSIX zone name the sign is reversed, so "XYZ-03:00:07" lies 3 h 0 min 7 s east of
        // UTC. Its 10:00 is 06:59:53 UTC, and its midnight is 20:59:53 UTC on the day before.
        UtcInstant now, yesterday_start, today_start, tomorrow;
    } cases[] = {
        {"ordinary day", "Europe/Berlin", 2024, 3, 10, 15, utc(2024, 3, 10, 14), utc(2024, 3, 8, 23),
         utc(2024, 3, 9, 23), utc(2024, 3, 10, 23)},
        // 02:00 becomes 03:00: a day of 23 hours.
        {"spring forward at night", "Europe/Berlin", 2024, 3, 31, 12, utc(2024, 3, 31, 10),
         utc(2024, 3, 29, 23), utc(2024, 3, 30, 23), utc(2024, 3, 31, 22)},
        // 03:00 becomes 02:00: a day of 25 hours.
        {"fall back at night", "Europe/Berlin", 2024, 10, 27, 12, utc(2024, 10, 27, 11),
         utc(2024, 10, 25, 22), utc(2024, 10, 26, 22), utc(2024, 10, 27, 23)},
        // Havana jumps from 00:00 to 01:00: that day begins at 01:00, the
        // days around it at their own midnights.
        {"midnight skipped", "America/Havana", 2024, 3, 10, 12, utc(2024, 3, 10, 16), utc(2024, 3, 9, 5),
         utc(2024, 3, 10, 5), utc(2024, 3, 11, 4)},
        {"the day after a skipped midnight", "America/Havana", 2024, 3, 11, 12, utc(2024, 3, 11, 16),
         utc(2024, 3, 10, 5), utc(2024, 3, 11, 4), utc(2024, 3, 12, 4)},
        {"the day before a skipped midnight", "America/Havana", 2024, 3, 9, 12, utc(2024, 3, 9, 17),
         utc(2024, 3, 8, 5), utc(2024, 3, 9, 5), utc(2024, 3, 10, 5)},
        // Havana goes back from 01:00 to 00:00: midnight happens twice and
        // the day begins at the first.
        {"midnight twice", "America/Havana", 2024, 11, 3, 12, utc(2024, 11, 3, 17), utc(2024, 11, 2, 4),
         utc(2024, 11, 3, 4), utc(2024, 11, 4, 5)},
        {"the day after midnight twice", "America/Havana", 2024, 11, 4, 12, utc(2024, 11, 4, 17),
         utc(2024, 11, 3, 4), utc(2024, 11, 4, 5), utc(2024, 11, 5, 5)},
        // A POSIX zone with seconds in its offset keeps them.
        {"offset with seconds", "XYZ-03:00:07", 2024, 1, 1, 10, utc(2024, 1, 1, 6, 59, 53),
         utc(2023, 12, 30, 20, 59, 53), utc(2023, 12, 31, 20, 59, 53), utc(2024, 1, 1, 20, 59, 53)},
        {"before the epoch", "UTC", 1969, 12, 31, 12, utc(1969, 12, 31, 12), utc(1969, 12, 30, 0),
         utc(1969, 12, 31, 0), utc(1970, 1, 1, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DayFrame frame = frame_at(c.zone, c.year, c.month, c.day, c.hour, 0, true);
        // The four instants are compared one at a time, so that a failure tells which boundary is
        // wrong.
        EXPECT_EQ(frame.now.seconds, c.now.seconds);
        EXPECT_EQ(frame.yesterday_start.seconds, c.yesterday_start.seconds);
        EXPECT_EQ(frame.today_start.seconds, c.today_start.seconds);
        EXPECT_EQ(frame.tomorrow.seconds, c.tomorrow.seconds);
        // The frame has to keep the zone under the name it was made with, since frames are later
        // compared by that name as well.
        EXPECT_EQ(frame.time_zone.identifier(), c.zone);
    }
}

// The start time has a fraction, 20.75 s. The frame must cut it to 20 and not round it to 21, and
// the fraction must not leak into the midnights derived from it.
TEST(DayFrames, AreWholeSecondsAndKeepTheClockFormat) {
    GDateTime* now = local_time("UTC", 2024, 5, 1, 8, 30, 20.75);
    const DayFrame twelve = compute_day_frame(now, false);
    const DayFrame twenty_four = compute_day_frame(now, true);
    g_date_time_unref(now);
    for (const UtcInstant& instant :
         {twelve.now, twelve.today_start, twelve.yesterday_start, twelve.tomorrow}) {
        EXPECT_EQ(instant.nanos, 0U);
    }
    EXPECT_EQ(twelve.now.seconds, utc(2024, 5, 1, 8, 30, 20).seconds);
    EXPECT_FALSE(twelve.clock_24h);
    EXPECT_TRUE(twenty_four.clock_24h);
}

// Two frames are equal when rows drawn with one would read the same with the other. The current
// time is left out of the comparison, so 08:00 and 23:59 on one day are equal, while 00:01 on the
// next day is not.
TEST(DayFrames, CompareByMidnightsZoneAndClockFormatOnly) {
    const DayFrame morning = frame_at("Europe/Berlin", 2024, 3, 10, 8, 0, true);
    const struct {
        const char* name;
        DayFrame other;
        bool equal;
    } cases[] = {
        {"later the same day", frame_at("Europe/Berlin", 2024, 3, 10, 23, 59, true), true},
        {"the next day", frame_at("Europe/Berlin", 2024, 3, 11, 0, 1, true), false},
        {"the other clock format", frame_at("Europe/Berlin", 2024, 3, 10, 8, 0, false), false},
        // Same midnights, another zone name.
        {"another zone with the same midnights", frame_at("Europe/Paris", 2024, 3, 10, 8, 0, true), false},
        {"another offset", frame_at("Europe/London", 2024, 3, 10, 8, 0, true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(day_frame_eq(morning, c.other), c.equal);
        // Both orders are checked, since a comparison that looked at one side only could pass in
        // the first.
        EXPECT_EQ(day_frame_eq(c.other, morning), c.equal);
    }
    const DayFrame copy = morning;
    EXPECT_TRUE(day_frame_eq(copy, morning));
}

// The date is a floor second plus nanoseconds that count forward, also before the epoch. Failure
// is reported as an empty string, whether the date is outside GLib's years, the pattern has an
// unknown conversion such as %Q, or the zone is null.
TEST(NotificationTime, WholeSecondsInTheZoneTrimmedAndEmptyOnFailure) {
    GTimeZone* berlin = g_time_zone_new_identifier("Europe/Berlin");
    GTimeZone* utc_zone = g_time_zone_new_utc();
    const struct {
        const char* name;
        UtcInstant date;
        GTimeZone* zone;
        // The patterns are g_date_time_format's. Its %l and %e pad a single digit with a blank,
        // which is why "9:05 AM" and "4 Mar" need the trimming.
        const char* pattern;
        const char* text;
    } cases[] = {
        {"epoch", {0, 0}, utc_zone, "%Y-%m-%d %H:%M:%S", "1970-01-01 00:00:00"},
        {"nanoseconds dropped", {0, 999'999'999}, utc_zone, "%H:%M:%S", "00:00:00"},
        {"one second before the epoch", {-1, 0}, utc_zone, "%Y-%m-%d %H:%M:%S", "1969-12-31 23:59:59"},
        // 1.5 s before the epoch is the floor second -2 plus half a second.
        {"one and a half seconds before the epoch", {-2, 500'000'000}, utc_zone, "%H:%M:%S", "23:59:58"},
        {"converted to the zone", utc(2024, 3, 10, 8, 5), berlin, "%H:%M", "09:05"},
        {"summer time", utc(2024, 7, 10, 8, 5), berlin, "%H:%M", "10:05"},
        {"twelve-hour clock trimmed", utc(2024, 3, 10, 8, 5), berlin, "%l:%M %p", "9:05 AM"},
        {"afternoon", utc(2024, 3, 10, 14, 5), berlin, "%l:%M %p", "3:05 PM"},
        {"day and month trimmed", utc(2024, 3, 4, 12), berlin, "%e %b", "4 Mar"},
        {"white space at both ends", utc(2024, 3, 4, 12), berlin, " \t%H\u00A0", "13"},
        {"out of range", {std::numeric_limits<std::int64_t>::max(), 0}, utc_zone, "%H", ""},
        {"far before", {std::numeric_limits<std::int64_t>::min(), 0}, utc_zone, "%H", ""},
        {"bad pattern", {0, 0}, utc_zone, "%H %Q", ""},
        {"no zone", {0, 0}, nullptr, "%H", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_notification_time(c.date, c.zone, c.pattern), c.text);
    }
    // The cases only borrow the two zones, so these are released after the loop has used them.
    g_time_zone_unref(berlin);
    g_time_zone_unref(utc_zone);
}

// Today and Yesterday choose by the clock format alone. Earlier ignores the clock and chooses by
// age: day and month below 330 days, and the year as well from exactly 330 days on.
TEST(NotificationTime, FormatChosenBySectionClockAndAge) {
    const DayFrame frame24 = frame_at("Europe/Berlin", 2024, 3, 10, 15, 30, true);
    const DayFrame frame12 = frame_at("Europe/Berlin", 2024, 3, 10, 15, 30, false);
    constexpr std::int64_t kDay = 86'400;
    // The nanoseconds move the date forward, towards now: 330 days with 1 ns is one nanosecond
    // younger than 330 days and still goes without the year. A negative count of seconds gives a
    // date after now. The result suits both frames, because they are made from the same local
    // time.
    const auto before_now = [&](std::int64_t seconds, std::uint32_t nanos = 0) {
        return UtcInstant{frame24.now.seconds - seconds, nanos};
    };
    // The smallest and largest 64-bit seconds are included because an age taken by plain
    // subtraction could overflow and land on the wrong side of the limit. The oldest date must
    // still count as old, and the far future as not old.
    const struct {
        const char* name;
        DaySection section;
        const DayFrame* frame;
        UtcInstant date;
        const char* msgid;
    } cases[] = {
        {"today, 24-hour", DaySection::Today, &frame24, before_now(60), "inbox_time_of_day_format_24h"},
        {"today, 12-hour", DaySection::Today, &frame12, before_now(60), "inbox_time_of_day_format_12h"},
        {"yesterday, 24-hour", DaySection::Yesterday, &frame24, before_now(kDay),
         "inbox_time_of_day_format_24h"},
        {"yesterday, 12-hour", DaySection::Yesterday, &frame12, before_now(kDay),
         "inbox_time_of_day_format_12h"},
        {"329 days old", DaySection::Earlier, &frame24, before_now(329 * kDay), "inbox_day_and_month_format"},
        {"just under 330 days old", DaySection::Earlier, &frame24, before_now(330 * kDay, 1),
         "inbox_day_and_month_format"},
        {"330 days old", DaySection::Earlier, &frame24, before_now(330 * kDay),
         "inbox_day_month_and_year_format"},
        {"ten years old", DaySection::Earlier, &frame12, before_now(3650 * kDay),
         "inbox_day_month_and_year_format"},
        {"after now", DaySection::Earlier, &frame24, before_now(-1), "inbox_day_and_month_format"},
        {"far in the future",
         DaySection::Earlier,
         &frame24,
         {std::numeric_limits<std::int64_t>::max(), 0},
         "inbox_day_and_month_format"},
        {"the oldest instant",
         DaySection::Earlier,
         &frame24,
         {std::numeric_limits<std::int64_t>::min(), 0},
         "inbox_day_month_and_year_format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is a message id, not a pattern. The pattern itself comes from the
        // translations, so a language can order day, month and year in its own way.
        EXPECT_STREQ(time_format_msgid(c.section, *c.frame, c.date), c.msgid);
    }
}

// A run may mix kinds of white space, so "\r\n" becomes one space and not two. Text made of white
// space alone becomes empty, and entities such as "&amp;" are left as they are.
TEST(WhiteSpace, RunsBecomeOneSpaceAndEndsAreTrimmed) {
    const struct {
        const char* text;
        const char* collapsed;
    } cases[] = {
        {"", ""},
        {" \t\n ", ""},
        {"plain", "plain"},
        {"  a \t b\n\nc  ", "a b c"},
        {"line\r\nbreaks\u2028and\u2029paragraphs", "line breaks and paragraphs"},
        // Unicode White_Space, including what GLib's own test leaves out.
        {"a\u000Bb\u0085c\u00A0d\u3000e\u2003f\u202Fg\u205Fh\u1680i", "a b c d e f g h i"},
        // Not white space: zero-width space, word joiner, the isolates.
        {"a\u200Bb\u2060c\u2068d\u2069", "a\u200Bb\u2060c\u2068d\u2069"},
        {"<b>&amp;</b>", "<b>&amp;</b>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(collapse_whitespace(c.text), c.collapsed);
    }
}

TEST(WhiteSpace, ExcerptsStopAtTheirLength) {
    const struct {
        const char* text;
        std::size_t max;
        const char* excerpt;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc\u2026"},
        {"abc   ", 3, "abc"},
        {"a b c", 3, "a b\u2026"},
        {"ab  c", 3, "ab\u2026"},
        {"\u00E9\u00E9\u00E9", 2, "\u00E9\u00E9\u2026"},
        {"  spaced   out  ", 100, "spaced out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // For "ab  c" and 3 the collapsed text is "ab c", whose first three characters are "ab ".
        // The blank at the cut is dropped, which leaves "ab" and the ellipsis.
        EXPECT_EQ(collapse_whitespace_excerpt(c.text, c.max), c.excerpt);
    }

    // Ten megabytes of description come back as a short excerpt.
    std::string huge;
    huge.reserve(10 * 1024 * 1024);
    while (huge.size() < 10 * 1024 * 1024) huge += "word\n\t ";
    const std::string excerpt = collapse_whitespace_excerpt(huge, kRowBodyCharacters);
    // One character more than the limit is allowed for the ellipsis. The lower bound below is
    // looser, since a blank that falls on the cut is dropped.
    EXPECT_LE(g_utf8_strlen(excerpt.c_str(), -1), static_cast<glong>(kRowBodyCharacters + 1));
    EXPECT_GE(g_utf8_strlen(excerpt.c_str(), -1), static_cast<glong>(kRowBodyCharacters - 4));
    EXPECT_TRUE(excerpt.starts_with("word word word"));
    EXPECT_TRUE(excerpt.ends_with("\u2026"));
}

// The texts carry stray tabs, line breaks and doubled spaces on purpose, so that every rendered
// field shows whether it was collapsed. The link has a user part, a path and a query, of which
// only the host may appear in a row. 08:05 UTC is 09:05 in Berlin on that winter date.
store::NotificationRecord sample_record() {
    store::NotificationRecord record;
    record.id = 7;
    record.application = "  Mail\tServer ";
    record.event = "Disk\n\nfull";
    record.description = "  /dev/sda1   at 95% ";
    record.url = "https://ops@status.example.com/disk?x=1";
    record.date = utc(2024, 3, 10, 8, 5);
    record.priority = Priority::High;
    record.read = false;
    return record;
}

// Builds the expected isolated text by hand, so that the checks do not lean on the code under
// test.
std::string iso(const std::string& text) {
    return kFsi + text + kPdi;
}

TEST(RenderedRecords, FromANotificationAndItsDay) {
    const DayFrame frame24 = frame_at("Europe/Berlin", 2024, 3, 10, 15, 30, true);
    const DayFrame frame12 = frame_at("Europe/Berlin", 2024, 3, 10, 15, 30, false);
    // Longer than the title limit, so the row has to cut it. The case that uses it captures by
    // reference, and the string therefore has to outlive the loop.
    const std::string long_title(5000, 'x');

    struct Case {
        const char* name;
        // Changes the sample record before it is rendered. A null function means that the record
        // is used as it is.
        std::function<void(store::NotificationRecord&)> change;
        DaySection section;
        const DayFrame* frame;
        Rendered expected;
    };
    // The row expected for the unchanged sample on a 24-hour clock: the title comes from the
    // event, the body from the description and the meta from the application. The announcement
    // joins the read state, application, priority, host and time, but has neither the title nor
    // the body.
    const Rendered base{
        .id = 7,
        .section = DaySection::Today,
        .title = "Disk full",
        .body = "/dev/sda1 at 95%",
        .meta = "Mail Server",
        .compact_meta = iso("Mail Server") + " \u00B7 " + iso("/dev/sda1 at 95%"),
        .priority = "High",
        .host = "status.example.com",
        .time = "09:05",
        .unread = true,
        .mark = priority_mark(Priority::High),
        .announcement = "Unread \u00B7 Mail Server \u00B7 High \u00B7 status.example.com \u00B7 09:05",
    };
    // Edits a copy of the base row, so each case lists just the fields that its change to the
    // record may touch. Any other field that moves makes the case fail.
    const auto with = [&](const std::function<void(Rendered&)>& edit) {
        Rendered r = base;
        edit(r);
        return r;
    };
    const std::vector<Case> cases = {
        {"today, 24-hour", nullptr, DaySection::Today, &frame24, base},
        {"today, 12-hour", nullptr, DaySection::Today, &frame12, with([](Rendered& r) {
             r.time = "9:05 AM";
             r.announcement =
                 "Unread \u00B7 Mail Server \u00B7 High \u00B7 status.example.com \u00B7 9:05 AM";
         })},
        {"read, normal, no description",
         [](auto& n) {
             n.read = true;
             n.priority = Priority::Normal;
             n.description.reset();
         },
         DaySection::Yesterday, &frame24, with([](Rendered& r) {
             r.section = DaySection::Yesterday;
             // A missing description also removes the separator from the compact line, so no
             // dangling dot is left after the application.
             r.body.reset();
             r.compact_meta = iso("Mail Server");
             // Normal priority has a mark in priority_mark, but a row shows neither mark nor word
             // for it, and the announcement skips that part.
             r.priority = "";
             r.mark.reset();
             r.unread = false;
             r.announcement = "Read \u00B7 Mail Server \u00B7 status.example.com \u00B7 09:05";
         })},
        {"description of white space only", [](auto& n) { n.description = " \n\t\u00A0 "; },
         DaySection::Today, &frame24, with([](Rendered& r) {
             // White space alone collapses to nothing and then counts as no description: the body
             // is absent, not an empty string.
             r.body.reset();
             r.compact_meta = iso("Mail Server");
         })},
        {"emergency", [](auto& n) { n.priority = Priority::Emergency; }, DaySection::Today, &frame24,
         with([](Rendered& r) {
             r.mark = priority_mark(Priority::Emergency);
             r.priority = "Emergency";
             r.announcement =
                 "Unread \u00B7 Mail Server \u00B7 Emergency \u00B7 status.example.com \u00B7 09:05";
         })},
        {"very low shows no mark in a row", [](auto& n) { n.priority = Priority::VeryLow; },
         DaySection::Today, &frame24, with([](Rendered& r) {
             // As with Normal, the mark exists but stays out of the row. Only High and Emergency
             // are shown.
             r.mark.reset();
             r.priority = "";
             r.announcement = "Unread \u00B7 Mail Server \u00B7 status.example.com \u00B7 09:05";
         })},
        {"moderate shows no mark in a row", [](auto& n) { n.priority = Priority::Moderate; },
         DaySection::Today, &frame24, with([](Rendered& r) {
             r.mark.reset();
             r.priority = "";
             r.announcement = "Unread \u00B7 Mail Server \u00B7 status.example.com \u00B7 09:05";
         })},
        {"a link without an authority", [](auto& n) { n.url = "mailto:ops@example.com"; }, DaySection::Today,
         &frame24, with([](Rendered& r) {
             // A mailto link has no "//" part and so no host. The announcement leaves the part out
             // together with its separator.
             r.host.reset();
             r.announcement = "Unread \u00B7 Mail Server \u00B7 High \u00B7 09:05";
         })},
        {"not a link", [](auto& n) { n.url = "1http://example.com"; }, DaySection::Today, &frame24,
         with([](Rendered& r) {
             // A URI scheme has to begin with a letter, so "1http" makes this no link, although a
             // host seems to follow.
             r.host.reset();
             r.announcement = "Unread \u00B7 Mail Server \u00B7 High \u00B7 09:05";
         })},
        {"a link with an empty host", [](auto& n) { n.url = "https://"; }, DaySection::Today, &frame24,
         with([](Rendered& r) {
             r.host.reset();
             r.announcement = "Unread \u00B7 Mail Server \u00B7 High \u00B7 09:05";
         })},
        {"earlier this year", [](auto& n) { n.date = utc(2024, 1, 5, 12); }, DaySection::Earlier, &frame24,
         with([](Rendered& r) {
             r.section = DaySection::Earlier;
             // 5 January is 65 days before the frame's 10 March, well under the 330 days from
             // which the year is added.
             r.time = "5 Jan";
             r.announcement = "Unread \u00B7 Mail Server \u00B7 High \u00B7 status.example.com \u00B7 5 Jan";
         })},
        {"more than 330 days ago", [](auto& n) { n.date = utc(2023, 3, 1, 12); }, DaySection::Earlier,
         &frame12, with([](Rendered& r) {
             r.section = DaySection::Earlier;
             // 1 March 2023 is 375 days before the frame's day, so the year is shown. The 12-hour
             // clock of this frame makes no difference to a date.
             r.time = "1 Mar 2023";
             r.announcement =
                 "Unread \u00B7 Mail Server \u00B7 High \u00B7 status.example.com \u00B7 1 Mar 2023";
         })},
        // The compact line isolates a description that stands alone too.
        {"no application name", [](auto& n) { n.application = " "; }, DaySection::Today, &frame24,
         with([](Rendered& r) {
             // A blank application leaves the meta as an empty string, unlike the body and the
             // host, which become absent. The announcement skips it.
             r.meta = "";
             r.compact_meta = iso("/dev/sda1 at 95%");
             r.announcement = "Unread \u00B7 High \u00B7 status.example.com \u00B7 09:05";
         })},
        {"right-to-left names",
         [](auto& n) {
             n.application = "\u05D3\u05D5\u05D0\u05E8";
             n.description = "\u05E9\u05DC\u05D5\u05DD";
         },
         DaySection::Today, &frame24, with([](Rendered& r) {
             r.meta = "\u05D3\u05D5\u05D0\u05E8";
             r.body = "\u05E9\u05DC\u05D5\u05DD";
             // Each name gets its own isolate, so the dot between two right-to-left names keeps
             // its place. The announcement below holds the same name without isolates.
             r.compact_meta = iso("\u05D3\u05D5\u05D0\u05E8") + " \u00B7 " + iso("\u05E9\u05DC\u05D5\u05DD");
             r.announcement =
                 "Unread \u00B7 \u05D3\u05D5\u05D0\u05E8 \u00B7 High \u00B7 status.example.com \u00B7 09:05";
         })},
        {"a very long title is cut", [&](auto& n) { n.event = long_title; }, DaySection::Today, &frame24,
         with([](Rendered& r) { r.title = std::string(kRowTitleCharacters, 'x') + "\u2026"; })},
        {"markup stays text",
         [](auto& n) {
             n.event = "<b>bold</b> & co";
             n.application = "A&B <i>";
         },
         DaySection::Today, &frame24, with([](Rendered& r) {
             // Rows hold plain text, so "<" and "&" are neither escaped nor read as markup. Code
             // that puts these texts into a markup property would have to escape them first.
             r.title = "<b>bold</b> & co";
             r.meta = "A&B <i>";
             r.compact_meta = iso("A&B <i>") + " \u00B7 " + iso("/dev/sda1 at 95%");
             r.announcement = "Unread \u00B7 A&B <i> \u00B7 High \u00B7 status.example.com \u00B7 09:05";
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh record, so that one case's change does not reach the next.
        store::NotificationRecord record = sample_record();
        // Calling an empty std::function would throw.
        if (c.change) c.change(record);
        const Rendered rendered = rendered_from_record(record, c.section, *c.frame);
        // The fields are compared one by one first, so that a failure names the field. The
        // comparison of whole rows at the end also covers the equality operator itself.
        EXPECT_EQ(rendered.id, c.expected.id);
        EXPECT_EQ(rendered.section, c.expected.section);
        EXPECT_EQ(rendered.title, c.expected.title);
        EXPECT_EQ(rendered.body, c.expected.body);
        EXPECT_EQ(rendered.meta, c.expected.meta);
        EXPECT_EQ(rendered.compact_meta, c.expected.compact_meta);
        EXPECT_EQ(rendered.priority, c.expected.priority);
        EXPECT_EQ(rendered.host, c.expected.host);
        EXPECT_EQ(rendered.time, c.expected.time);
        EXPECT_EQ(rendered.unread, c.expected.unread);
        EXPECT_EQ(rendered.mark, c.expected.mark);
        EXPECT_EQ(rendered.announcement, c.expected.announcement);
        EXPECT_EQ(rendered, c.expected);
    }
}

// Guards the equality of rows: a field left out of it would let a changed row pass as unchanged. A
// field added to Rendered needs an edit here too.
TEST(RenderedRecords, DifferInAnyOneField) {
    const DayFrame frame = frame_at("Europe/Berlin", 2024, 3, 10, 15, 30, true);
    const Rendered base = rendered_from_record(sample_record(), DaySection::Today, frame);
    const std::vector<std::function<void(Rendered&)>> edits = {
        [](Rendered& r) { r.id = 8; },
        [](Rendered& r) { r.section = DaySection::Yesterday; },
        [](Rendered& r) { r.title += "!"; },
        [](Rendered& r) { r.body.reset(); },
        [](Rendered& r) { r.meta += "!"; },
        [](Rendered& r) { r.compact_meta += "!"; },
        [](Rendered& r) { r.priority += "!"; },
        [](Rendered& r) { r.host.reset(); },
        [](Rendered& r) { r.time += "!"; },
        [](Rendered& r) { r.unread = !r.unread; },
        [](Rendered& r) { r.mark = priority_mark(Priority::Emergency); },
        [](Rendered& r) { r.announcement += "!"; },
    };
    for (std::size_t i = 0; i < edits.size(); ++i) {
        SCOPED_TRACE(i);
        // A new copy for each edit, so that exactly one field differs from the base.
        Rendered changed = base;
        edits[i](changed);
        EXPECT_NE(changed, base);
    }
    // Two separate renderings of equal records are equal, so equality does not depend on sharing
    // the same strings.
    EXPECT_EQ(rendered_from_record(sample_record(), DaySection::Today, frame), base);
}

// The first flag picks the compact line over the application alone. The second picks the leading
// mark, U+200F for right-to-left and U+200E otherwise. The mark is needed because the
// bidirectional algorithm skips isolated text when it looks for a paragraph's direction, so the
// isolates alone would not settle it.
TEST(RowTexts, ApplicationClauseSeparatorLargeTextAndFitting) {
    Rendered rendered;
    rendered.meta = "Mail";
    rendered.compact_meta = iso("Mail") + " \u00B7 " + iso("Body");
    EXPECT_EQ(application_text(rendered, false, false), "\u200E\u2068Mail\u2069");
    EXPECT_EQ(application_text(rendered, false, true), "\u200F\u2068Mail\u2069");
    EXPECT_EQ(application_text(rendered, true, false), "\u200E" + rendered.compact_meta);
    EXPECT_EQ(application_text(rendered, true, true), "\u200F" + rendered.compact_meta);
    EXPECT_EQ(meta_separator_text(), "\u00B7");
    // A host is wrapped in U+2066, which fixes left-to-right order, instead of the first strong
    // isolate, which would take the direction from the text.
    EXPECT_EQ(isolated_left_to_right("example.com"), "\u2066example.com\u2069");

    // The limit of 1.5 belongs to large text. NaN counts as not large, as every ordered comparison
    // with it is false.
    const struct {
        double scale;
        bool large;
    } scales[] = {{1.0, false},
                  {1.49, false},
                  {1.5, true},
                  {2.0, true},
                  {std::numeric_limits<double>::quiet_NaN(), false}};
    for (const auto& c : scales) EXPECT_EQ(is_large_text(c.scale), c.large) << c.scale;

    // Stage 0 fits everything, stage 1 fits once the host is dropped, and stage 2 fits neither
    // way. An exact fit counts as fitting: with widths 300 and 200, 300 gives stage 0, 299 and 200
    // give stage 1, and 199 gives stage 2.
    const struct {
        int full, without_host, width, stage;
    } fits[] = {
        {300, 200, 400, 0}, {300, 200, 300, 0}, {300, 200, 299, 1},
        {300, 200, 200, 1}, {300, 200, 199, 2}, {300, 200, 0, 2},
    };
    for (const auto& c : fits) EXPECT_EQ(meta_fit_stage(c.full, c.without_host, c.width), c.stage) << c.width;
}

// A mark needs both the flag and the id in the list. With the ids 3 and 5, id 5 is marked while
// the flag is set and not once it is cleared, and a null list marks nothing.
TEST(RowTexts, SelectionMarksDrawOnlyShownIds) {
    const auto ids = std::make_shared<const std::vector<std::int64_t>>(std::vector<std::int64_t>{3, 5});
    EXPECT_TRUE((SelectionMarks{ids, true}).marks(5));
    EXPECT_FALSE((SelectionMarks{ids, true}).marks(4));
    EXPECT_FALSE((SelectionMarks{ids, false}).marks(5));
    EXPECT_FALSE((SelectionMarks{nullptr, true}).marks(5));
}

// A child passes when it is an instance of its declared type or of a subtype, so a GListStore
// declared as GObject is accepted. The reverse, a plain GObject declared as GListStore, is a
// fault. No value means no fault.
TEST(TemplateChildren, AMissingOrMistypedChildIsNamedWithBothTypes) {
    GObject* plain = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    GListStore* store = g_list_store_new(G_TYPE_OBJECT);
    const struct {
        const char* name;
        BoundChild child;
        std::optional<std::string> fault;
    } cases[] = {
        {"bound", {"list", G_TYPE_LIST_STORE, store}, std::nullopt},
        {"a subtype", {"list", G_TYPE_OBJECT, store}, std::nullopt},
        {"missing",
         {"list", G_TYPE_LIST_STORE, nullptr},
         "template of GObject: child \"list\" is missing (declared GListStore)"},
        {"mistyped",
         {"list", G_TYPE_LIST_STORE, plain},
         "template of GObject: child \"list\" is a GObject, declared GListStore"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first argument is the type that owns the template and supplies the "template of
        // GObject" at the start of each message.
        EXPECT_EQ(template_child_fault(G_TYPE_OBJECT, c.child), c.fault);
    }
    g_object_unref(store);
    g_object_unref(plain);
}

TEST(TemplateChildrenDeathTest, TheFirstFaultStopsTheProgram) {
    // The threadsafe style runs the test program anew for the child process instead of continuing
    // from a bare fork, which matters once GLib may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GListStore* store = g_list_store_new(G_TYPE_OBJECT);
    // With every child bound the call has to return. If it ended the program here, the test would
    // not reach the death check.
    verify_template_children(G_TYPE_OBJECT, {{"content", G_TYPE_LIST_STORE, store}});
    // Two children are missing, and the message must name "list", the first of them. The pattern
    // is a regular expression, hence the escaped parentheses. The program ends in the child
    // process only, so the store is still released below.
    EXPECT_DEATH(verify_template_children(G_TYPE_OBJECT, {{"content", G_TYPE_LIST_STORE, store},
                                                          {"list", G_TYPE_LIST_STORE, nullptr},
                                                          {"empty", G_TYPE_LIST_STORE, nullptr}}),
                 "child \"list\" is missing \\(declared GListStore\\)");
    g_object_unref(store);
}

}  // namespace
}  // namespace vorna::ui

int main(int argc, char** argv) {
    // Texts are read in English, as the program's catalogue gives them, with
    // English month names and AM/PM words whatever the caller's locale.
    setenv("LC_ALL", "C.UTF-8", 1);
    // GNU gettext can prefer LANGUAGE over LC_ALL when it picks a catalogue, so setting the locale
    // alone might not be enough.
    unsetenv("LANGUAGE");
    // Runs after the environment is set, so that the locale is chosen from it, and before any
    // test, since the rendered rows expect words such as "Unread" and not their message ids. A
    // threadsafe death test starts this function again in its child and gets the same setup.
    vorna::host::i18n_init();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
