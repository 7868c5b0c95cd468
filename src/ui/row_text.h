#pragma once

// What an inbox row shows, worked out without any widget: the priority marks,
// the day frame every date on screen is measured against, the date and time
// texts, white-space clean-up of service texts, and `Rendered`, the record a
// row is bound to. The window's other views (facets, detail) use the marks,
// the day frame and the time format too. Needs GLib only, no display.

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/date_time.h"
#include "api/enums.h"
#include "store/inbox.h"
#include "store/notification_record.h"

namespace vorna::ui {

// How a priority is shown: a glyph, the style class that colours it and the
// message id of its name. Rows show only the high and emergency marks; the
// facet sidebar and the detail pane show all five.
struct PriorityMark {
    const char* glyph;
    const char* style;
    const char* name;

    bool operator==(const PriorityMark& other) const noexcept;
};

const PriorityMark& priority_mark(api::Priority priority) noexcept;

// A held reference to a GTimeZone (copying takes another reference).
class TimeZoneRef {
  public:
    TimeZoneRef() = default;
    // Takes a new reference to `zone` (null stays empty).
    explicit TimeZoneRef(GTimeZone* zone);
    TimeZoneRef(const TimeZoneRef& other);
    TimeZoneRef(TimeZoneRef&& other) noexcept;
    TimeZoneRef& operator=(const TimeZoneRef& other);
    TimeZoneRef& operator=(TimeZoneRef&& other) noexcept;
    ~TimeZoneRef();

    GTimeZone* get() const noexcept { return zone_; }
    // The zone's identifier ("Europe/Berlin", "UTC", "+02:00"); empty without a zone.
    std::string identifier() const;

  private:
    GTimeZone* zone_ = nullptr;
};

// The calendar a render is drawn against. All four instants are whole
// seconds: `today_start` and `yesterday_start` are the local midnights that
// began today and yesterday, `tomorrow` the next one (the rollover point).
struct DayFrame {
    api::UtcInstant now;
    api::UtcInstant tomorrow;
    api::UtcInstant today_start;
    api::UtcInstant yesterday_start;
    TimeZoneRef time_zone;
    bool clock_24h = true;
};

// The frame for the local moment `now` (its own zone is the frame's zone).
// Each midnight is the first instant of its local date, also on the days
// whose clocks change at midnight.
DayFrame compute_day_frame(GDateTime* now, bool clock_24h);
// Whether two frames put rows into the same sections with the same time
// texts: the two midnights, the zone's identifier and the clock format (not
// `now`, not `tomorrow`).
bool day_frame_eq(const DayFrame& a, const DayFrame& b);

// The date as `pattern` (a GDateTime format) writes it in `zone`, trimmed of
// white space. Only whole seconds count; an instant before 1970 keeps its
// floor second (UtcInstant's own form), so 1.5 s before the epoch shows as
// 23:59:58 UTC. Empty when the date is out of range or the pattern fails.
std::string format_notification_time(api::UtcInstant date, GTimeZone* zone, const char* pattern);

// The message id of the format for a row's time: the time of day (12- or
// 24-hour) for today and yesterday; day and month for earlier rows up to 330
// days old (and for dates after `now`); day, month and year beyond that.
const char* time_format_msgid(store::DaySection section, const DayFrame& frame, api::UtcInstant date);

// Every run of Unicode white space becomes one space; none is left at either end.
std::string collapse_whitespace(std::string_view text);

// The same, but it stops once `max_characters` characters are kept and then
// ends the text with "…". Reads only as far as it keeps, so a 10 MB
// description costs no more than a short one.
std::string collapse_whitespace_excerpt(std::string_view text, std::size_t max_characters);

// The longest title and body excerpt a row keeps. A row shows at most two
// lines of either (a title at large text wraps further); these bounds are
// beyond what any screen's row can show, and keep binding a row cheap
// whatever the service sends. The detail pane shows the whole text.
//
// The body is cut shorter than the title: two lines of the widest list (the
// narrow layout, under 680 sp) hold about 200 characters, and the toolkit
// shapes all of a label's text to measure it, so a longer excerpt only makes
// every bound row dearer to measure (the list measures all of the 200 or so
// rows it keeps bound).
inline constexpr std::size_t kRowTitleCharacters = 1000;
inline constexpr std::size_t kRowBodyCharacters = 300;

// Everything a row shows, computed once per row and render. Two are equal
// when all twelve fields are; a list item is replaced only when they differ.
struct Rendered {
    std::int64_t id = 0;
    store::DaySection section = store::DaySection::Earlier;
    std::string title;
    std::optional<std::string> body;
    std::string meta;
    std::string compact_meta;
    std::string priority;
    std::optional<std::string> host;
    std::string time;
    bool unread = false;
    std::optional<PriorityMark> mark;
    std::string announcement;

    bool operator==(const Rendered&) const = default;
};

Rendered rendered_from_record(const store::NotificationRecord& record, store::DaySection section,
                              const DayFrame& frame);

// What a row is made from, for readers that keep notifications in a form of
// their own (the inbox list keeps the rows it does not show as a few texts).
// The event and description may already be row excerpts: an excerpt cut
// again is the same excerpt, so the row comes out the same.
struct RowSource {
    std::int64_t id = 0;
    api::UtcInstant date;
    api::Priority priority = api::Priority::Normal;
    bool read = false;
    std::string_view application;
    std::string_view event;
    std::optional<std::string_view> description;
    // The host of the notification's link (link_host of the link).
    std::optional<std::string> host;
};

Rendered rendered_from_source(const RowSource& source, store::DaySection section, const DayFrame& frame);

// Texts with their direction isolation, as the row's labels take them.
std::string isolated(std::string_view text);                // U+2068 text U+2069
std::string isolated_left_to_right(std::string_view text);  // U+2066 text U+2069
// The application clause: the application alone in the rich density, the
// one-line application and description in the compact one; both led by the
// interface direction's mark.
std::string application_text(const Rendered& rendered, bool compact, bool right_to_left);
// The separator between the meta line's clauses: the language's list
// separator without its spaces (the clauses box spaces them).
std::string meta_separator_text();

// Text scale 1.5 and above is large text: titles wrap without limit, the time
// moves under the title, the meta line is not fitted.
bool is_large_text(double text_scale) noexcept;

// How much of a rich row's meta line fits `width`: 0 everything, 1 without
// the host name, 2 without the host and priority names.
int meta_fit_stage(int full_width, int width_without_host, int width) noexcept;

// Which rows are drawn as selected: those whose id is in `ids`, while `shown`.
struct SelectionMarks {
    std::shared_ptr<const std::vector<std::int64_t>> ids;
    bool shown = false;

    bool marks(std::int64_t id) const noexcept;
};

}  // namespace vorna::ui
