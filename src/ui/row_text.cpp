/*
 * Turns a notification into the finished texts and flags a row shows, so that binding a row only
 * has to copy them into widgets. `compute_day_frame` fixes the current time, the midnights around
 * it, the time zone and the clock style. `rendered_from_source` then uses that frame and the row's
 * day section to choose a time format, shortens the texts and composes the compact line and the
 * screen reader's announcement. `rendered_from_record` leads into the same path from a stored
 * record. The remaining functions are small rules without state for text direction, large text,
 * fit and selection.
 */
#include "ui/row_text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "host/text_helpers.h"

namespace vorna::ui {

namespace {

using host::bidi::kFsi;
using host::bidi::kLri;
using host::bidi::kLrm;
using host::bidi::kPdi;
using host::bidi::kRlm;
constexpr std::string_view kEllipsis = "\u2026";

// 330 days: older rows of the earlier section also show their year.
constexpr std::uint64_t kYearShownAfterSeconds = 28'512'000;

// In the order of the indexes `priority_mark` uses. The third entry is a message id, translated
// when a row is rendered.
constexpr std::array<PriorityMark, 5> kMarks = {{
    {"\u2193\u2193", "dim-label", "priority_very_low"},
    {"\u2193", "dim-label", "priority_moderate"},
    {"\u2014", "dim-label", "priority_normal"},
    {"\u2191", "warning", "priority_high"},
    {"\u2191\u2191", "error", "priority_emergency"},
}};

// gettext returns the message id itself when it has no translation. The string is not the caller's
// to free.
const char* translate(const char* msgid) {
    return g_dgettext("vorna", msgid);
}

// Whole seconds of a GDateTime as an instant (the microseconds dropped).
api::UtcInstant whole_seconds_of(GDateTime* value) {
    return api::UtcInstant{.seconds = g_date_time_to_unix(value), .nanos = 0};
}

// The first instant of a local date. Where the clocks go back over
// midnight, 00:00 happens twice and the day begins at the first of them
// (GLib alone would pick the second); where they jump forward over it, the
// day begins at the jump, as GLib puts a missing 00:00. Null when GLib cannot
// represent the date.
GDateTime* start_of_local_day(GTimeZone* zone, int year, int month, int day) {
    // Reads the date as if it were UTC to get its wall-clock seconds, the form in which GLib looks
    // up a zone's interval for a local time.
    GDateTime* wall_clock = g_date_time_new_utc(year, month, day, 0, 0, 0);
    if (wall_clock == nullptr) return nullptr;
    const gint64 local_seconds = g_date_time_to_unix(wall_clock);
    g_date_time_unref(wall_clock);
    std::optional<gint64> earliest;
    // Where 00:00 happens twice, the two types find the two intervals, and the larger offset gives
    // the earlier instant: with offsets of +3 and +2 hours they are 21:00 and 22:00 UTC, and 21:00
    // is kept. On other days both types find the same interval.
    for (const GTimeType type : {G_TIME_TYPE_DAYLIGHT, G_TIME_TYPE_STANDARD}) {
        const gint interval = g_time_zone_find_interval(zone, type, local_seconds);
        // Negative when the zone has no such local time, as when the clocks jump over it. If both
        // lookups fail, the fallback below lets GLib place the missing midnight.
        if (interval < 0) continue;
        const gint64 instant = local_seconds - g_time_zone_get_offset(zone, interval);
        if (!earliest || instant < *earliest) earliest = instant;
    }
    if (!earliest) return g_date_time_new(zone, year, month, day, 0, 0, 0);
    GDateTime* utc = g_date_time_new_from_unix_utc(*earliest);
    if (utc == nullptr) return nullptr;
    GDateTime* local = g_date_time_to_timezone(utc, zone);
    g_date_time_unref(utc);
    return local;
}

// Walks UTF-8 one character at a time; a byte that does not start a valid
// sequence counts as one character of its own (the store refuses invalid
// UTF-8, so this only keeps the walk safe).
struct Utf8Walk {
    // Callers loop while `done()` is false, call `peek()` and add the length to `at` themselves.
    // `peek()` needs at least one byte left.
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at >= text.size(); }
    // The character at `at` and its length in bytes.
    std::pair<gunichar, std::size_t> peek() const {
        const auto remaining = static_cast<gssize>(text.size() - at);
        const gunichar c = g_utf8_get_char_validated(text.data() + at, remaining);
        // The two values GLib returns for an invalid and for an unfinished sequence. A length of 1
        // moves the walk past the bad byte, so a loop always ends.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return {0xFFFD, 1};
        const auto length = static_cast<std::size_t>(g_utf8_next_char(text.data() + at) - (text.data() + at));
        return {c, length};
    }
};

// The first loop finds the start; the second runs to the end and remembers where the last visible
// character stopped, so white space inside the text stays. A text of nothing but white space gives
// an empty string.
std::string trim_white_space(std::string_view text) {
    Utf8Walk walk{text};
    while (!walk.done()) {
        const auto [c, length] = walk.peek();
        if (!host::is_unicode_white_space(c)) break;
        walk.at += length;
    }
    const std::size_t begin = walk.at;
    // Where the last character that is not white space ends.
    std::size_t end = begin;
    while (!walk.done()) {
        const auto [c, length] = walk.peek();
        walk.at += length;
        if (!host::is_unicode_white_space(c)) end = walk.at;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace

// Compares the characters, not the pointers, so equal marks match wherever their strings are
// stored.
bool PriorityMark::operator==(const PriorityMark& other) const noexcept {
    return std::string_view(glyph) == other.glyph && std::string_view(style) == other.style &&
           std::string_view(name) == other.name;
}

// The reference is to a constant table and stays valid for the whole run. A value outside the
// named priorities gets the normal mark.
const PriorityMark& priority_mark(api::Priority priority) noexcept {
    switch (priority) {
        case api::Priority::VeryLow:
            return kMarks[0];
        case api::Priority::Moderate:
            return kMarks[1];
        case api::Priority::Normal:
            return kMarks[2];
        case api::Priority::High:
            return kMarks[3];
        case api::Priority::Emergency:
            return kMarks[4];
    }
    return kMarks[2];
}

// Takes a reference of its own, so the caller keeps the one it has. A null zone is allowed and
// stays null.
TimeZoneRef::TimeZoneRef(GTimeZone* zone) : zone_(zone != nullptr ? g_time_zone_ref(zone) : nullptr) {}

TimeZoneRef::TimeZoneRef(const TimeZoneRef& other) : TimeZoneRef(other.zone_) {}

// The source is left null, so its destructor releases nothing.
TimeZoneRef::TimeZoneRef(TimeZoneRef&& other) noexcept : zone_(std::exchange(other.zone_, nullptr)) {}

TimeZoneRef& TimeZoneRef::operator=(const TimeZoneRef& other) {
    // The copy takes its reference before the move assignment releases the old zone, so assigning
    // between two holders of the same zone does not free it in between.
    if (this != &other) *this = TimeZoneRef(other);
    return *this;
}

TimeZoneRef& TimeZoneRef::operator=(TimeZoneRef&& other) noexcept {
    // Without this test a self-move would release the zone it goes on to hold.
    if (this != &other) {
        if (zone_ != nullptr) g_time_zone_unref(zone_);
        zone_ = std::exchange(other.zone_, nullptr);
    }
    return *this;
}

TimeZoneRef::~TimeZoneRef() {
    if (zone_ != nullptr) g_time_zone_unref(zone_);
}

std::string TimeZoneRef::identifier() const {
    if (zone_ == nullptr) return {};
    const char* id = g_time_zone_get_identifier(zone_);
    return id != nullptr ? id : "";
}

// `now` decides both the date and the zone. The zone is borrowed from it, and the frame takes its
// own reference at the end, so the frame can outlive `now`.
DayFrame compute_day_frame(GDateTime* now, bool clock_24h) {
    GTimeZone* zone = g_date_time_get_timezone(now);
    const int year = g_date_time_get_year(now);
    const int month = g_date_time_get_month(now);
    const int day = g_date_time_get_day_of_month(now);
    GDateTime* midnight = start_of_local_day(zone, year, month, day);
    if (midnight == nullptr) {
        // Reached when GLib cannot build the day's start: counts back from `now` by its own clock
        // reading and, if that fails too, settles for `now` itself.
        midnight = g_date_time_add_full(now, 0, 0, 0, -g_date_time_get_hour(now),
                                        -g_date_time_get_minute(now), -g_date_time_get_seconds(now));
    }
    if (midnight == nullptr) midnight = g_date_time_ref(now);
    const api::UtcInstant today = whole_seconds_of(midnight);
    g_date_time_unref(midnight);

    // The neighbouring midnights each start their own date. Adding a day to
    // today's midnight would keep its wall-clock time, which is 01:00 where
    // the clocks jump forward at midnight: tomorrow would begin an hour late.
    const auto neighbour = [&](int days) {
        if (!g_date_valid_dmy(static_cast<GDateDay>(day), static_cast<GDateMonth>(month),
                              static_cast<GDateYear>(year))) {
            return today;
        }
        GDate date;
        g_date_clear(&date, 1);
        g_date_set_dmy(&date, static_cast<GDateDay>(day), static_cast<GDateMonth>(month),
                       static_cast<GDateYear>(year));
        if (days > 0) {
            g_date_add_days(&date, static_cast<guint>(days));
        } else {
            // GDate has no day before 1 January of year 1.
            if (g_date_get_julian(&date) <= static_cast<guint32>(-days)) return today;
            g_date_subtract_days(&date, static_cast<guint>(-days));
        }
        // Yesterday and tomorrow are found by calendar date, so they come out right on days of 23
        // or 25 hours.
        GDateTime* start =
            start_of_local_day(zone, g_date_get_year(&date), g_date_get_month(&date), g_date_get_day(&date));
        // After 31 December 9999, the last date GLib can represent, tomorrow falls back to today's
        // start.
        if (start == nullptr) return today;
        const api::UtcInstant instant = whole_seconds_of(start);
        g_date_time_unref(start);
        return instant;
    };
    return DayFrame{
        .now = whole_seconds_of(now),
        .tomorrow = neighbour(1),
        .today_start = today,
        .yesterday_start = neighbour(-1),
        .time_zone = TimeZoneRef(zone),
        .clock_24h = clock_24h,
    };
}

// Leaves out `now` and `tomorrow`, so two frames computed at different moments of one day compare
// equal. Zones are compared by identifier, since two objects can stand for the same zone.
bool day_frame_eq(const DayFrame& a, const DayFrame& b) {
    return a.today_start == b.today_start && a.yesterday_start == b.yesterday_start &&
           a.time_zone.identifier() == b.time_zone.identifier() && a.clock_24h == b.clock_24h;
}

// Gives an empty text when the zone or pattern is null or GLib cannot represent or format the
// date; each GLib object is released on the way out.
std::string format_notification_time(api::UtcInstant date, GTimeZone* zone, const char* pattern) {
    if (zone == nullptr || pattern == nullptr) return {};
    GDateTime* utc = g_date_time_new_from_unix_utc(date.seconds);
    if (utc == nullptr) return {};
    GDateTime* local = g_date_time_to_timezone(utc, zone);
    g_date_time_unref(utc);
    if (local == nullptr) return {};
    gchar* formatted = g_date_time_format(local, pattern);
    g_date_time_unref(local);
    if (formatted == nullptr) return {};
    // Some GLib fields pad with a space: a twelve-hour field can give " 9:05", which becomes
    // "9:05".
    std::string text = trim_white_space(formatted);
    g_free(formatted);
    return text;
}

const char* time_format_msgid(store::DaySection section, const DayFrame& frame, api::UtcInstant date) {
    if (section != store::DaySection::Earlier) {
        return frame.clock_24h ? "inbox_time_of_day_format_24h" : "inbox_time_of_day_format_12h";
    }
    // Comes before the subtraction below, which relies on the date not being later than now.
    if (date > frame.now) return "inbox_day_and_month_format";
    // The age in whole seconds, exact for any pair of instants (the
    // difference of two 64-bit values always fits 64 unsigned bits here,
    // since the date is not after now).
    const std::uint64_t seconds =
        static_cast<std::uint64_t>(frame.now.seconds) - static_cast<std::uint64_t>(date.seconds);
    // On the exact second of the limit the nanoseconds decide: if the date's are larger, the true
    // age is still a fraction under 330 days and the year stays hidden.
    const bool under = seconds < kYearShownAfterSeconds ||
                       (seconds == kYearShownAfterSeconds && frame.now.nanos < date.nanos);
    return under ? "inbox_day_and_month_format" : "inbox_day_month_and_year_format";
}

// Counts characters, not bytes, and turns each run of white space into one space. With a limit of
// 5, "ab  cd ef" becomes "ab cd…", while "ab cd" followed by spaces stays "ab cd" without an
// ellipsis. The ellipsis comes on top of the limit.
std::string collapse_whitespace_excerpt(std::string_view text, std::size_t max_characters) {
    std::string out;
    out.reserve(std::min(text.size(), max_characters * 4));
    std::size_t kept = 0;
    bool pending_space = false;
    Utf8Walk walk{text};
    while (!walk.done()) {
        const auto [c, length] = walk.peek();
        if (host::is_unicode_white_space(c)) {
            // A space is only noted here and written when a visible character follows. That drops
            // white space at both ends and leaves none before the ellipsis.
            pending_space = !out.empty();
            walk.at += length;
            continue;
        }
        // A pending space counts together with the character after it: with a limit of 3, "ab cd"
        // gives "ab…" and not "ab …".
        if (kept + (pending_space ? 1 : 0) >= max_characters) {
            out += kEllipsis;
            return out;
        }
        if (pending_space) {
            out += ' ';
            ++kept;
            pending_space = false;
        }
        // A length of 1 marks a bad byte replaced by `peek()`; a real U+FFFD takes three bytes and
        // is copied like other characters.
        if (length == 1 && c == 0xFFFD) {
            out += "\uFFFD";
        } else {
            out.append(text.substr(walk.at, length));
        }
        ++kept;
        walk.at += length;
    }
    return out;
}

std::string collapse_whitespace(std::string_view text) {
    // A text has at most as many characters as bytes, so this limit is not reached and no ellipsis
    // appears.
    return collapse_whitespace_excerpt(text, text.size() + 1);
}

// The first-strong isolate takes its direction from the text itself, and the closing mark keeps
// that direction from affecting what follows.
std::string isolated(std::string_view text) {
    std::string out(kFsi);
    out.append(text);
    out.append(kPdi);
    return out;
}

std::string isolated_left_to_right(std::string_view text) {
    std::string out(kLri);
    out.append(text);
    out.append(kPdi);
    return out;
}

Rendered rendered_from_record(const store::NotificationRecord& record, store::DaySection section,
                              const DayFrame& frame) {
    RowSource source{
        .id = record.id,
        .date = record.date,
        .priority = record.priority,
        .read = record.read,
        .application = record.application,
        .event = record.event,
        .description = std::nullopt,
        .host = host::link_host(record.url),
    };
    if (record.description) source.description = *record.description;
    return rendered_from_source(source, section, frame);
}

// Does the text work for both densities at once, so changing the density needs no new `Rendered`.
// The result depends on the section and frame given, which settle the time text.
Rendered rendered_from_source(const RowSource& source, store::DaySection section, const DayFrame& frame) {
    Rendered rendered;
    rendered.id = source.id;
    rendered.section = section;
    rendered.title = collapse_whitespace_excerpt(source.event, kRowTitleCharacters);
    rendered.meta = collapse_whitespace(source.application);
    if (source.description) {
        std::string body = collapse_whitespace_excerpt(*source.description, kRowBodyCharacters);
        // A description of nothing but white space counts as none, so a body that is present has
        // text in it.
        if (!body.empty()) rendered.body = std::move(body);
    }
    rendered.host = source.host;
    // Only the two highest priorities get a mark; for the others the mark stays unset and the
    // priority text empty, and `bind_inbox_row` hides the clause.
    if (source.priority == api::Priority::High || source.priority == api::Priority::Emergency) {
        rendered.mark = priority_mark(source.priority);
        rendered.priority = translate(rendered.mark->name);
    }
    // The chosen message id is translated into the pattern itself, so each language sets its own
    // order of day, month and time.
    rendered.time = format_notification_time(source.date, frame.time_zone.get(),
                                             translate(time_format_msgid(section, frame, source.date)));
    // Each part of the compact line is isolated, also when the application
    // name is empty and the description stands alone: the line starts with
    // the interface's direction mark, and an unisolated right-to-left
    // description would reorder it.
    if (rendered.body && !rendered.meta.empty()) {
        rendered.compact_meta = host::join_with_separator({rendered.meta, rendered.body}, false);
    } else {
        rendered.compact_meta = isolated(rendered.body ? *rendered.body : rendered.meta);
    }
    // Leaves out the title, which `bind_inbox_row` gives the screen reader as the row's name with
    // this text as its description.
    rendered.announcement = host::join_with_separator(
        {
            std::string(translate(source.read ? "inbox_row_read" : "inbox_row_unread")),
            rendered.meta,
            rendered.priority,
            rendered.host,
            rendered.time,
        },
        true);
    rendered.unread = !source.read;
    return rendered;
}

// The mark in front sets the direction of the whole line, so it follows the interface even when
// the first text runs the other way.
std::string application_text(const Rendered& rendered, bool compact, bool right_to_left) {
    if (!compact) return host::wrap_in_direction_mark(rendered.meta, right_to_left);
    std::string out(right_to_left ? kRlm : kLrm);
    out += rendered.compact_meta;
    return out;
}

std::string meta_separator_text() {
    // The spaces are trimmed because the clause boxes in the row put their own gap before the
    // separator.
    return trim_white_space(host::list_separator());
}

bool is_large_text(double text_scale) noexcept {
    return text_scale >= 1.5;
}

// The first width that fits wins. With a full width of 300 and 220 without the host, 320 gives
// stage 0, 250 gives 1 and 200 gives 2.
int meta_fit_stage(int full_width, int width_without_host, int width) noexcept {
    if (full_width <= width) return 0;
    if (width_without_host <= width) return 1;
    return 2;
}

// With marks not shown or no id list, no row counts as selected. The search goes through the list
// from the start, so its cost grows with the selection.
bool SelectionMarks::marks(std::int64_t id) const noexcept {
    return shown && ids != nullptr && std::ranges::find(*ids, id) != ids->end();
}

}  // namespace vorna::ui
