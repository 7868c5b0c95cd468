// The inbox row widget: what a bound row shows in each density, priority,
// read state, day, clock format, text direction and text size (records taken
// through the real store and Inbox), recycling, the fitted meta line,
// selection marks, hostile content and screenshots.

#include <adwaita.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "store/inbox.h"
#include "store/store_opening.h"
#include "store/sync_apply.h"
#include "ui/inbox_meta_line.h"
#include "ui/inbox_row.h"
#include "ui/inbox_row_item.h"
#include "ui/style.h"
#include "ui_harness.h"

namespace vorna::ui {
namespace {

using api::Priority;
using api::UtcInstant;
using store::DaySection;
using test::ui::UiTest;

// U+2068 opens an isolate that takes its direction from the first strong character inside it, and
// U+2069 closes it. Text between the two cannot reorder what stands around it.
constexpr const char* kFsi = "\u2068";
constexpr const char* kPdi = "\u2069";
constexpr const char* kDot = " \u00B7 ";

// The form in which the row is expected to show text that came from a notification.
std::string iso(const std::string& text) {
    return kFsi + text + kPdi;
}

UtcInstant utc(int year, unsigned month, unsigned day, unsigned hour, unsigned minute = 0) {
    return api::utc_instant_from_civil(year, month, day, hour, minute, 0);
}

// Copies the text out, because the label owns the string it returns and replaces it on the next
// bind.
std::string label_text(GtkWidget* label) {
    return gtk_label_get_text(GTK_LABEL(label));
}

// Reads the widget's own visible flag, not whether it is on screen. That is why the checks also
// work on a row that is not in a window yet.
bool visible(GtkWidget* widget) {
    return gtk_widget_get_visible(widget) != FALSE;
}

bool has_class(GtkWidget* widget, const char* css_class) {
    return gtk_widget_has_css_class(widget, css_class) != FALSE;
}

// Whether the accessible property holds `text` (the toolkit's test backend).
::testing::AssertionResult accessible_text(GtkWidget* widget, GtkAccessibleProperty property,
                                           const std::string& text) {
    // Returns null when the property matches, otherwise an allocated message that has to be freed.
    // The expected value goes through variable arguments, so its type must suit the property: a C
    // string for label and description.
    char* error = gtk_test_accessible_check_property(GTK_ACCESSIBLE(widget), property, text.c_str());
    if (error == nullptr) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure() << error;
    g_free(error);
    return failure;
}

// Builds the day frame for a wall clock time in a named zone, so that the sections and time texts
// do not depend on when or where the test runs.
DayFrame frame_at(const char* zone_name, int year, int month, int day, int hour, int minute, bool clock_24h) {
    GTimeZone* zone = g_time_zone_new_identifier(zone_name);
    EXPECT_NE(zone, nullptr) << zone_name;
    GDateTime* now = g_date_time_new(zone, year, month, day, hour, minute, 0);
    DayFrame frame = compute_day_frame(now, clock_24h);
    // Both objects are released while the frame is still in use by the caller, so a frame has to
    // hold whatever it needs from them itself.
    g_date_time_unref(now);
    g_time_zone_unref(zone);
    return frame;
}

// The input for one notification. An absent description and an empty one are different inputs with
// the same result: seed 8 has none, seed 6 has "", and neither row shows a body.
struct Seed {
    std::int64_t id;
    std::string application;
    std::string event;
    std::optional<std::string> description;
    std::optional<std::string> url;
    UtcInstant date;
    Priority priority;
};

// A store with notifications in it and the real Inbox over it: rows come
// back through a page, in the sections the Inbox splits them into.
class InboxRows {
  public:
    // Fills the store through the same sync call that applies a page from the service, so the rows
    // pass through the real parsing of ids, dates and watermarks. The checks are EXPECT because a
    // fatal assertion cannot return from a constructor.
    InboxRows(const std::vector<Seed>& seeds, std::int64_t read_watermark) {
        auto opened = store::open_memory_store();
        EXPECT_TRUE(opened.has_value());
        store_ = std::move(*opened);
        std::vector<api::SyncOp> ops;
        for (const Seed& seed : seeds) {
            ops.push_back(api::SyncOp{
                .entity = "notification",
                .id = seed.id,
                .notification =
                    api::Notification{
                        .application = seed.application,
                        .date = seed.date,
                        .description = seed.description,
                        .event = seed.event,
                        .id = seed.id,
                        .priority = seed.priority,
                        .source_id = std::nullopt,
                        .url = seed.url,
                    },
                .op = "upsert",
            });
        }
        // All seeds go in as one page together with the read watermark; a note counts as read when
        // its id is not above it.
        const auto applied = store::apply_sync_page(*store_, ops, "cursor",
                                                    store::SyncWatermarks{.read_watermark = read_watermark});
        EXPECT_TRUE(applied.has_value());
        inbox_ = store::inbox_new(store_);
    }

    // The record of notification `id` and its section, as a page for
    // `frame` gives them.
    std::pair<store::NotificationRecord, DaySection> find(std::int64_t id, const DayFrame& frame) {
        // The boundaries decide how the page is split, so they are set before it is loaded.
        // Setting them on every call lets one store serve frames of different zones and days.
        store::inbox_set_day_boundaries(*inbox_, frame.today_start, frame.yesterday_start);
        auto page = store::inbox_load_page(*inbox_);
        EXPECT_TRUE(page.has_value());
        if (page) {
            for (auto& section : page->sections) {
                for (auto& record : section.rows) {
                    // The record can be moved out because the page is a local result that ends
                    // with this function.
                    if (record.id == id) return {std::move(record), section.day};
                }
            }
        }
        // Records a failure and hands back an empty record, so the caller goes on and its own
        // checks add to the report.
        ADD_FAILURE() << "notification " << id << " is not on the page";
        return {};
    }

    // The row of notification `id` as the window would render it in `frame`.
    Rendered render(std::int64_t id, const DayFrame& frame) {
        // The section comes from the Inbox and the texts from the frame. Using one frame for both
        // keeps the heading and the time in step.
        const auto [record, section] = find(id, frame);
        return rendered_from_record(record, section, frame);
    }

  private:
    // Declared before the inbox that is built over it. Members are destroyed in reverse order, so
    // the inbox goes first.
    store::StoreHandle store_;
    store::InboxHandle inbox_;
};

// The loop adds 18 characters at a time and stops at 3006. Both long texts must stay above kSeeds:
// globals in one file are initialised in the order they are written, and kSeeds copies them.
const std::string kLongTitle = [] {
    std::string text;
    while (text.size() < 3000) text += "overflowing title ";
    return text;
}();
// Each round adds 24 characters, which ends at 20,016. The line breaks matter, since the excerpt
// is expected to show them as spaces.
const std::string kLongBody = [] {
    std::string text;
    while (text.size() < 20000) text += "a long description line\n";
    return text;
}();

// Each seed covers a variation: user name and path in the link (10), a different day by zone (9),
// right-to-left names without body or link (8), overlong texts (7), and an empty body with a link
// that has no web host (6).
const std::vector<Seed> kSeeds = {
    {10, "Mail", "Disk full", "sda1 at 95%", "https://ops@status.example.com/disk", utc(2024, 3, 10, 22, 30),
     Priority::Emergency},
    // 05:30 in Berlin, but 23:30 of the day before in New York.
    {9, "Builds", "Deploy finished", "main at 4f2a", "https://ci.example.com/", utc(2024, 3, 10, 4, 30),
     Priority::High},
    {8, "\u05D3\u05D5\u05D0\u05E8", "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD", std::nullopt,
     std::nullopt, utc(2024, 3, 9, 12), Priority::Normal},
    {7, "Backups", kLongTitle, kLongBody, std::nullopt, utc(2024, 2, 1, 8), Priority::Moderate},
    {6, "Calendar", "Dentist", "", "mailto:desk@example.com", utc(2023, 1, 1, 8), Priority::VeryLow},
};
// Ids up to 8 are read.
constexpr std::int64_t kReadWatermark = 8;

// One binding and its expected result. The fields up to right_to_left are the input; those after
// them say what must be seen. A row can announce more than it shows, so the announcement is listed
// separately.
struct RowCase {
    const char* name;
    std::int64_t id;
    DayFrame frame;
    bool compact;
    double scale;
    bool right_to_left;
    // What the row shows.
    DaySection section;
    std::string time;
    std::optional<std::string> body;  // shown body text, none when hidden
    // When this is set, mark_style must be set too, because check_bound_row then uses it as a
    // class name. Without a glyph mark_style is not read.
    const char* glyph;                // the priority mark, null without one
    const char* mark_style;
    // None in the compact cases even where the note has a link, since compact rows leave the link
    // clause out. The announcement still names the host.
    std::optional<std::string> host;  // shown host text, none when hidden
    std::string announcement;
};

class InboxRowTest : public UiTest {
  protected:
    // The base set-up comes first, then the program's style sheet, so rows are measured and drawn
    // with the styles of the real window.
    void SetUp() override {
        UiTest::SetUp();
        install_style_sheet();
    }
    // The default text direction is global to the process. Resetting it here covers a test that
    // stops at a failed ASSERT while it is right-to-left.
    void TearDown() override {
        gtk_widget_set_default_direction(GTK_TEXT_DIR_LTR);
        UiTest::TearDown();
    }
};

// Everything a bound row shows that depends on density and text size,
// checked against the layout the row promises.
void check_bound_row(VornaInboxRow* row, const Rendered& rendered, const RowCase& c) {
    const InboxRowParts& p = inbox_row_parts(row);
    const bool rich = !c.compact;
    // 1.5 itself already counts as large; the cases use 1.0 below the limit and 1.5, 2.0 and 3.0
    // from it upwards.
    const bool large = c.scale >= 1.5;
    EXPECT_EQ(inbox_row_bound_id(row), c.id);

    // Title: isolated plain text; lines by density and size.
    EXPECT_EQ(label_text(p.title_label), iso(rendered.title));
    EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(p.title_label)));
    // -1 means no limit on lines. Large text gives -1 in either density; at normal size a rich row
    // has 2 lines and a compact row 1. A title held to one line does not wrap, the others do.
    const int title_lines = large ? -1 : (rich ? 2 : 1);
    EXPECT_EQ(gtk_label_get_lines(GTK_LABEL(p.title_label)), title_lines);
    EXPECT_EQ(gtk_label_get_wrap(GTK_LABEL(p.title_label)) != FALSE, title_lines != 1);

    // Time: beside the title, or under it and start-aligned with large text.
    EXPECT_EQ(label_text(p.time_label), c.time);
    EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(p.header_line)),
              large ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL);
    // Comparing floats for equality works here because 0 and 1 are stored exactly.
    EXPECT_EQ(gtk_label_get_xalign(GTK_LABEL(p.time_label)), large ? 0.0F : 1.0F);

    // Column spacing and margins.
    EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(p.column)), rich ? 2 : 0);
    EXPECT_EQ(gtk_widget_get_margin_top(p.column), rich ? 6 : 3);
    EXPECT_EQ(gtk_widget_get_margin_bottom(p.column), rich ? 6 : 3);
    EXPECT_EQ(gtk_widget_get_margin_start(p.column), 12);

    // Application clause and body.
    const std::string mark = c.right_to_left ? "\u200F" : "\u200E";
    // The leading mark is a strong character of the interface's direction, so the line follows the
    // interface and not the application's name. A Hebrew name in a left-to-right window still
    // starts at the left. The compact text is compared without iso() because it brings its
    // isolates with it.
    EXPECT_EQ(label_text(p.application_label),
              rich ? mark + iso(rendered.meta) : mark + rendered.compact_meta);
    // The compact line gets a second line with large text and is the one case that wraps; the
    // other three combinations stay at one.
    EXPECT_EQ(gtk_label_get_lines(GTK_LABEL(p.application_label)), c.compact && large ? 2 : 1);
    EXPECT_EQ(gtk_label_get_wrap(GTK_LABEL(p.application_label)) != FALSE, c.compact && large);
    EXPECT_EQ(visible(p.body_label), c.body.has_value());
    if (c.body) {
        EXPECT_EQ(label_text(p.body_label), *c.body);
    }

    // Unread signal.
    EXPECT_EQ(visible(p.rail), c.compact);
    EXPECT_EQ(visible(p.dot), rich);
    // The column's own top margin plus 6: 12 in a rich row and 9 in a compact one. It is set even
    // while the dot is hidden.
    EXPECT_EQ(gtk_widget_get_margin_top(p.dot), (rich ? 6 : 3) + 6);
    EXPECT_EQ(has_class(p.rail, "vorna-unread-rail"), rendered.unread);
    EXPECT_EQ(has_class(p.dot, "vorna-unread-dot"), rendered.unread);

    // Priority mark.
    const bool marked = c.glyph != nullptr;
    EXPECT_EQ(visible(p.priority_clause), marked && rich);
    EXPECT_EQ(visible(p.title_mark), marked && c.compact);
    // Both glyphs are styled in either density, although at most one of them is visible. The style
    // test is guarded by `marked`, so a null mark_style is not compared.
    for (GtkWidget* glyph : {p.meta_mark_glyph, p.title_mark_glyph}) {
        EXPECT_TRUE(has_class(glyph, "vorna-priority-mark"));
        for (const char* style : {"warning", "error"}) {
            EXPECT_EQ(has_class(glyph, style), marked && std::string(style) == c.mark_style) << style;
        }
    }
    // The priority label is dimmed exactly when there is no mark; with a mark it takes the warning
    // or error style instead.
    EXPECT_EQ(has_class(p.priority_label, "dim-label"), !marked);
    if (marked) {
        EXPECT_EQ(label_text(p.meta_mark_glyph), c.glyph);
        EXPECT_EQ(label_text(p.title_mark_glyph), c.glyph);
        EXPECT_TRUE(has_class(p.priority_label, c.mark_style));
        EXPECT_EQ(label_text(p.priority_label), rendered.priority);
        // The arrows say little when read aloud, so each mark carries the priority's name as its
        // accessible label.
        EXPECT_TRUE(accessible_text(p.meta_mark, GTK_ACCESSIBLE_PROPERTY_LABEL, rendered.priority));
        EXPECT_TRUE(accessible_text(p.title_mark, GTK_ACCESSIBLE_PROPERTY_LABEL, rendered.priority));
    }

    // Link host.
    EXPECT_EQ(visible(p.link_clause), c.host.has_value());
    if (c.host) {
        EXPECT_EQ(label_text(p.host_label), *c.host);
    }

    // Separators between the clauses that show.
    const bool priority_shown = visible(p.priority_clause);
    const bool link_shown = visible(p.link_clause);
    // The first separator follows the application name and is needed when either clause comes
    // after it; the second stands between priority and link and needs both. Seed 10 in a rich row
    // shows two, and seed 8 shows none.
    EXPECT_EQ(visible(p.first_separator), priority_shown || link_shown);
    EXPECT_EQ(visible(p.second_separator), priority_shown && link_shown);
    EXPECT_EQ(label_text(p.first_separator), "\u00B7");

    // The fitted meta line: widths only for rich rows at normal size.
    const MetaLineFit fit = meta_line_fit(VORNA_INBOX_META_LINE(p.meta_line));
    EXPECT_EQ(fit.rich, rich);
    // Outside rich rows at normal size nothing is fitted, and both widths must then be 0 and not
    // left over from an earlier bind.
    EXPECT_EQ(fit.fitting, rich && !large);
    if (fit.fitting) {
        EXPECT_GT(fit.full_width, 0);
        EXPECT_LE(fit.width_without_host, fit.full_width);
        if (c.host) {
            // With a host the two widths must differ, because hiding it has to free some room.
            // Without one they may be equal.
            EXPECT_LT(fit.width_without_host, fit.full_width);
        }
    } else {
        EXPECT_EQ(fit.full_width, 0);
        EXPECT_EQ(fit.width_without_host, 0);
    }
    EXPECT_EQ(
        adw_wrap_box_get_wrap_policy(ADW_WRAP_BOX(meta_line_clauses(VORNA_INBOX_META_LINE(p.meta_line)))),
        rich ? ADW_WRAP_NATURAL : ADW_WRAP_MINIMUM);

    // What a screen reader gets.
    EXPECT_EQ(rendered.announcement, c.announcement);
    EXPECT_TRUE(accessible_text(GTK_WIDGET(row), GTK_ACCESSIBLE_PROPERTY_LABEL, rendered.title));
    EXPECT_TRUE(accessible_text(GTK_WIDGET(row), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, c.announcement));
}

TEST_F(InboxRowTest, ShowsEachDensityPriorityDayClockDirectionAndTextSize) {
    // A quarter to midnight in Berlin; the same moment in New York; a
    // quarter past midnight in Berlin; the 12-hour clock.
    const DayFrame berlin = frame_at("Europe/Berlin", 2024, 3, 10, 23, 45, true);
    // New York moved its clocks forward that morning, so this frame is at UTC-4 while note 9 falls
    // under UTC-5. 04:30 UTC is 23:30 on the 9th, which is yesterday. With the offset of the
    // frame's own moment it would be 00:30 on the 10th and count as today.
    const DayFrame new_york = frame_at("America/New_York", 2024, 3, 10, 18, 45, true);
    // Half an hour after the first frame. Note 10 from 23:30 is then 45 minutes old and yet
    // belongs to yesterday, since the calendar day counts and not the age.
    const DayFrame after_midnight = frame_at("Europe/Berlin", 2024, 3, 11, 0, 15, true);
    const DayFrame twelve_hour = frame_at("Europe/Berlin", 2024, 3, 10, 23, 45, false);
    // A host sits in a left-to-right isolate (U+2066), not a first-strong one, so its labels keep
    // their order whatever letters it starts with. The user name and path of the link are gone.
    const std::string host10 = "\u2066status.example.com\u2069";
    // The seed has a line break between the two sentences; the excerpt must have a space there.
    const std::string long_body_start = iso("a long description line a long description line");

    // The expected dates also cover the year: seed 7 from February of the frame's year reads "1
    // Feb", while seed 6 from the year before reads "1 Jan 2023".
    const std::vector<RowCase> cases = {
        {"emergency, unread, rich", 10, berlin, false, 1.0, false, DaySection::Today, "23:30",
         iso("sda1 at 95%"), "\u2191\u2191", "error", host10,
         std::string("Unread") + kDot + "Mail" + kDot + "Emergency" + kDot + "status.example.com" + kDot +
             "23:30"},
        {"emergency, unread, compact", 10, berlin, true, 1.0, false, DaySection::Today, "23:30", std::nullopt,
         "\u2191\u2191", "error", std::nullopt,
         std::string("Unread") + kDot + "Mail" + kDot + "Emergency" + kDot + "status.example.com" + kDot +
             "23:30"},
        {"after midnight it is yesterday's", 10, after_midnight, false, 1.0, false, DaySection::Yesterday,
         "23:30", iso("sda1 at 95%"), "\u2191\u2191", "error", host10,
         std::string("Unread") + kDot + "Mail" + kDot + "Emergency" + kDot + "status.example.com" + kDot +
             "23:30"},
        {"twelve-hour clock", 10, twelve_hour, false, 1.0, false, DaySection::Today, "11:30 PM",
         iso("sda1 at 95%"), "\u2191\u2191", "error", host10,
         std::string("Unread") + kDot + "Mail" + kDot + "Emergency" + kDot + "status.example.com" + kDot +
             "11:30 PM"},
        {"high, today in Berlin", 9, berlin, false, 1.0, false, DaySection::Today, "05:30",
         iso("main at 4f2a"), "\u2191", "warning", "\u2066ci.example.com\u2069",
         std::string("Unread") + kDot + "Builds" + kDot + "High" + kDot + "ci.example.com" + kDot + "05:30"},
        {"high, yesterday in New York", 9, new_york, false, 1.0, false, DaySection::Yesterday, "23:30",
         iso("main at 4f2a"), "\u2191", "warning", "\u2066ci.example.com\u2069",
         std::string("Unread") + kDot + "Builds" + kDot + "High" + kDot + "ci.example.com" + kDot + "23:30"},
        {"high, compact, large text", 9, berlin, true, 2.0, false, DaySection::Today, "05:30", std::nullopt,
         "\u2191", "warning", std::nullopt,
         std::string("Unread") + kDot + "Builds" + kDot + "High" + kDot + "ci.example.com" + kDot + "05:30"},
        {"normal, read, right-to-left names, rich", 8, berlin, false, 1.0, false, DaySection::Yesterday,
         "13:00", std::nullopt, nullptr, nullptr, std::nullopt,
         std::string("Read") + kDot + "\u05D3\u05D5\u05D0\u05E8" + kDot + "13:00"},
        {"normal, read, right-to-left interface, compact", 8, berlin, true, 1.0, true, DaySection::Yesterday,
         "13:00", std::nullopt, nullptr, nullptr, std::nullopt,
         std::string("Read") + kDot + "\u05D3\u05D5\u05D0\u05E8" + kDot + "13:00"},
        {"moderate, long title and body, rich", 7, berlin, false, 1.0, false, DaySection::Earlier, "1 Feb",
         std::nullopt, nullptr, nullptr, std::nullopt,
         std::string("Read") + kDot + "Backups" + kDot + "1 Feb"},
        {"moderate, long title and body, large text", 7, berlin, false, 1.5, false, DaySection::Earlier,
         "1 Feb", std::nullopt, nullptr, nullptr, std::nullopt,
         std::string("Read") + kDot + "Backups" + kDot + "1 Feb"},
        {"very low, empty body, no web link, rich", 6, berlin, false, 1.0, false, DaySection::Earlier,
         "1 Jan 2023", std::nullopt, nullptr, nullptr, std::nullopt,
         std::string("Read") + kDot + "Calendar" + kDot + "1 Jan 2023"},
        {"very low, compact, large text", 6, twelve_hour, true, 3.0, false, DaySection::Earlier, "1 Jan 2023",
         std::nullopt, nullptr, nullptr, std::nullopt,
         std::string("Read") + kDot + "Calendar" + kDot + "1 Jan 2023"},
    };

    InboxRows rows(kSeeds, kReadWatermark);
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the row is built, because a widget without a direction of its own follows the
        // default, and the row's direction mark depends on it.
        gtk_widget_set_default_direction(c.right_to_left ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
        const Rendered rendered = rows.render(c.id, c.frame);
        EXPECT_EQ(rendered.section, c.section);
        VornaInboxRow* row = build_inbox_row();
        bind_inbox_row(row, rendered, c.compact, SelectionMarks{}, c.scale);
        // The long body shows as a pre-cut excerpt.
        std::optional<std::string> body = c.body;
        // The table gives no body for the rich cases of note 7, since the cut depends on
        // kRowBodyCharacters. The expected text is taken from the rendered record, after its start
        // and length have been checked.
        if (c.id == 7 && !c.compact) {
            ASSERT_TRUE(rendered.body.has_value());
            // Cuts the last three bytes, which are the closing isolate in UTF-8. The real excerpt
            // runs on at that point, so just the part before it can match.
            EXPECT_TRUE(
                iso(*rendered.body).starts_with(long_body_start.substr(0, long_body_start.size() - 3)));
            // Counted in characters, with one allowed beyond the limit. The body put in has
            // 20,016.
            EXPECT_LE(g_utf8_strlen(rendered.body->c_str(), -1), static_cast<glong>(kRowBodyCharacters + 1));
            body = iso(*rendered.body);
            EXPECT_LE(g_utf8_strlen(rendered.title.c_str(), -1), static_cast<glong>(kRowTitleCharacters + 1));
        }
        RowCase expected = c;
        expected.body = body;
        check_bound_row(row, rendered, expected);
        // Laid out and drawn in a narrow window without a toolkit complaint.
        GtkWindow* window = test::ui::show_in_window(GTK_WIDGET(row), 360);
        // Destroying the window also destroys the row in it, so each case starts with a new
        // widget.
        gtk_window_destroy(window);
        gtk_widget_set_default_direction(GTK_TEXT_DIR_LTR);
    }
}

// List views reuse row widgets, so a bind must undo whatever the last one set. The emergency has a
// mark, a body, a link and the unread state; the normal note has none of them, so anything left
// behind would show.
TEST_F(InboxRowTest, RebindingARecycledRowResetsEverythingConditional) {
    InboxRows rows(kSeeds, kReadWatermark);
    const DayFrame berlin = frame_at("Europe/Berlin", 2024, 3, 10, 23, 45, true);
    const Rendered emergency = rows.render(10, berlin);
    const Rendered normal = rows.render(8, berlin);
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compact" : "rich");
        VornaInboxRow* row = build_inbox_row();
        GtkWindow* window = test::ui::show_in_window(GTK_WIDGET(row), 480);
        bind_inbox_row(row, emergency, compact, SelectionMarks{}, 1.0);
        test::ui::wait_for_draw(GTK_WIDGET(row));
        // Taken once and used across the later binds: rebinding changes the parts and does not
        // replace them.
        const InboxRowParts& p = inbox_row_parts(row);
        // Checks that the first bind did set the mark. Without this the checks after the second
        // bind could pass on a row that had not shown one.
        ASSERT_TRUE(visible(compact ? p.title_mark : p.priority_clause));
        ASSERT_TRUE(has_class(p.title_mark_glyph, "error"));

        bind_inbox_row(row, normal, compact, SelectionMarks{}, 1.0);
        test::ui::wait_for_draw(GTK_WIDGET(row));
        EXPECT_FALSE(visible(p.priority_clause));
        EXPECT_FALSE(visible(p.title_mark));
        // Both glyphs and the label are checked in either density, since a class left on a hidden
        // widget would appear when the row is next bound in the other density.
        for (GtkWidget* styled : {p.meta_mark_glyph, p.title_mark_glyph, p.priority_label}) {
            EXPECT_FALSE(has_class(styled, "error"));
            EXPECT_FALSE(has_class(styled, "warning"));
        }
        EXPECT_TRUE(has_class(p.priority_label, "dim-label"));
        EXPECT_FALSE(has_class(p.dot, "vorna-unread-dot"));
        EXPECT_FALSE(has_class(p.rail, "vorna-unread-rail"));
        EXPECT_FALSE(visible(p.body_label));
        EXPECT_FALSE(visible(p.link_clause));
        EXPECT_FALSE(visible(p.first_separator));
        EXPECT_FALSE(visible(p.second_separator));
        EXPECT_EQ(label_text(p.title_label), iso(normal.title));
        EXPECT_EQ(label_text(p.time_label), "13:00");
        EXPECT_EQ(inbox_row_bound_id(row), 8);
        EXPECT_TRUE(
            accessible_text(GTK_WIDGET(row), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, normal.announcement));

        // And back: the same widget shows the emergency again.
        bind_inbox_row(row, emergency, compact, SelectionMarks{}, 1.0);
        EXPECT_EQ(visible(p.priority_clause), !compact);
        EXPECT_EQ(visible(p.title_mark), compact);
        EXPECT_TRUE(has_class(p.meta_mark_glyph, "error"));
        EXPECT_FALSE(has_class(p.priority_label, "dim-label"));
        gtk_window_destroy(window);
    }

    // From large text back to normal: title lines, header and fitting return.
    VornaInboxRow* row = build_inbox_row();
    // Two binds in a row without a draw between them: the second must put back by itself what
    // large text changed.
    bind_inbox_row(row, emergency, false, SelectionMarks{}, 2.0);
    bind_inbox_row(row, emergency, false, SelectionMarks{}, 1.0);
    const InboxRowParts& p = inbox_row_parts(row);
    EXPECT_EQ(gtk_label_get_lines(GTK_LABEL(p.title_label)), 2);
    EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(p.header_line)), GTK_ORIENTATION_HORIZONTAL);
    EXPECT_TRUE(meta_line_fit(VORNA_INBOX_META_LINE(p.meta_line)).fitting);
    // This row was not put into a window and still has its floating reference. Sinking it makes
    // the reference ours, and the unref then destroys the row.
    g_object_ref_sink(row);
    g_object_unref(row);
}

// The record is filled in by hand, so the long host name and the marked priority are certain to be
// there. The widths are not written down but asked from the line itself, which keeps the test
// independent of the font.
TEST_F(InboxRowTest, ANarrowMetaLineDropsTheHostNameFirstThenThePriorityName) {
    Rendered rendered;
    rendered.id = 1;
    rendered.title = "Deploy finished";
    rendered.meta = "Builds";
    // Isolates are already in the compact text, while `meta` is plain and gets its isolates from
    // the row.
    rendered.compact_meta = iso("Builds");
    rendered.priority = "Emergency";
    rendered.mark = priority_mark(Priority::Emergency);
    rendered.host = "a-rather-long-host-name.ci.example.com";
    rendered.time = "05:30";
    rendered.unread = true;

    for (const double scale : {1.0, 1.5}) {
        SCOPED_TRACE(scale);
        VornaInboxRow* row = build_inbox_row();
        bind_inbox_row(row, rendered, false, SelectionMarks{}, scale);
        const InboxRowParts& p = inbox_row_parts(row);
        auto* line = VORNA_INBOX_META_LINE(p.meta_line);
        // The row takes its own height, as in a list, whatever the window's.
        GtkWidget* holder = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_set_valign(GTK_WIDGET(row), GTK_ALIGN_START);
        gtk_box_append(GTK_BOX(holder), GTK_WIDGET(row));
        GtkWindow* window = test::ui::show_in_window(holder, 1000);
        // What the window needs besides the meta line: margins, the unread dot and the like.
        // Adding it to a wanted line width gives the window width. If the line is 950 wide in a
        // window of 1000, the offset is 50, and a line of 300 needs a window of 350.
        const int offset = gtk_widget_get_width(GTK_WIDGET(window)) - gtk_widget_get_width(p.meta_line);
        // Read while there is ample room. The stages below use these figures as their limits.
        const MetaLineFit fit = meta_line_fit(line);

        const auto at_line_width = [&](int width) {
            test::ui::resize_window(window, width + offset);
            // Confirms that the offset holds at this width as well; if it did not, the one-pixel
            // steps below would test the wrong side of a limit.
            EXPECT_EQ(gtk_widget_get_width(p.meta_line), width);
        };
        if (scale < 1.5) {
            // The two widths must differ, or the stages between them would contradict each other.
            ASSERT_GT(fit.full_width, fit.width_without_host);
            // Each limit is tried at the exact width, which still fits, and one pixel below it. If
            // the widths were 400 and 200, the stages would be 400, 399, 200, 199 and 400 again;
            // the last shows that hidden names come back when there is room.
            const struct {
                int width;
                bool host, priority;
            } stages[] = {
                {fit.full_width, true, true},          {fit.full_width - 1, false, true},
                {fit.width_without_host, false, true}, {fit.width_without_host - 1, false, false},
                {fit.full_width, true, true},
            };
            // Measured with everything shown in the wide window, as the height that each stage
            // must keep.
            const int one_line = gtk_widget_get_height(p.meta_line);
            int shot = 0;
            for (const auto& stage : stages) {
                SCOPED_TRACE(stage.width);
                at_line_width(stage.width);
                test::ui::save_screenshot(GTK_WIDGET(row), "inbox-row-meta-fit-" + std::to_string(shot++));
                EXPECT_EQ(visible(p.host_label), stage.host);
                EXPECT_EQ(visible(p.priority_label), stage.priority);
                // The icon and the arrow stay.
                EXPECT_TRUE(visible(p.link_clause));
                EXPECT_TRUE(visible(p.meta_mark_glyph));
                // What is left stays on one line once the layout settled.
                EXPECT_EQ(gtk_widget_get_height(p.meta_line), one_line);
            }
        } else {
            // Large text: nothing is fitted; the line wraps instead.
            at_line_width(120);
            // At 120 the names cannot stand side by side with large text, and still both must be
            // visible.
            EXPECT_TRUE(visible(p.host_label));
            EXPECT_TRUE(visible(p.priority_label));
        }
        gtk_window_destroy(window);
    }
}

TEST_F(InboxRowTest, SelectionMarksDrawTheListContainer) {
    Rendered rendered;
    // The id is what the marks are compared with; the other fields do not matter here and mostly
    // keep their defaults.
    rendered.id = 5;
    rendered.title = "Selected";
    VornaInboxRow* row = build_inbox_row();
    // Without a container nothing happens.
    apply_selection_mark(row, SelectionMarks{nullptr, true});

    // Stands in for the widget a list puts around each row. The mark is drawn on this parent and
    // not on the row itself.
    GtkWidget* container = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_append(GTK_BOX(container), GTK_WIDGET(row));
    // The list of ids is shared and constant, so many rows can hold the same one without copying
    // it.
    const auto ids = [](std::vector<std::int64_t> list) {
        return std::make_shared<const std::vector<std::int64_t>>(std::move(list));
    };
    // `flag` is what is drawn and `selected` what assistive technology is told. With the marks
    // hidden the accessible state must be undefined and not false, so a row is not announced as
    // unselected where selection is not shown.
    const struct {
        const char* name;
        SelectionMarks marks;
        bool flag;
        std::optional<bool> selected;  // none: the state is left undefined
    } cases[] = {
        {"marked", {ids({4, 5}), true}, true, true},
        {"another row marked", {ids({4}), true}, false, false},
        {"marks hidden", {ids({5}), false}, false, std::nullopt},
        {"marked again", {ids({5}), true}, true, true},
    };
    // The cases run on one row and their order counts: the state goes from true to false, then to
    // undefined, and back to true, so each step has to clear what the one before it left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bind_inbox_row(row, rendered, false, c.marks, 1.0);
        EXPECT_EQ((gtk_widget_get_state_flags(container) & GTK_STATE_FLAG_SELECTED) != 0, c.flag);
        EXPECT_EQ(
            gtk_test_accessible_has_state(GTK_ACCESSIBLE(container), GTK_ACCESSIBLE_STATE_SELECTED) != FALSE,
            c.selected.has_value());
        if (c.selected) {
            // Null means the state matches. On a mismatch the message is allocated, and g_free
            // accepts null as well.
            char* error = gtk_test_accessible_check_state(GTK_ACCESSIBLE(container),
                                                          GTK_ACCESSIBLE_STATE_SELECTED, *c.selected);
            EXPECT_EQ(error, nullptr) << error;
            g_free(error);
        }
        // The marks pass alone does the same.
        apply_selection_mark(row, c.marks);
        // The marks can change without a new bind, so applying them alone has to give the same
        // result, and doing it twice must change nothing.
        EXPECT_EQ((gtk_widget_get_state_flags(container) & GTK_STATE_FLAG_SELECTED) != 0, c.flag);
    }
    g_object_ref_sink(container);
    g_object_unref(container);
}

TEST_F(InboxRowTest, HostileContentShowsAsBoundedPlainTextAndBindsWithinAFrame) {
    std::string title = "\u202E<b>bold</b> & \x01\x07\x1b ";
    while (title.size() < 100'000) title += "x";
    std::string body;
    // Reserving the 10 MiB first avoids copying the text again and again while it grows.
    body.reserve(10 * 1024 * 1024);
    while (body.size() < 10 * 1024 * 1024) body += "<i>&amp;\u202E\t\n</i> ";
    const std::vector<Seed> seeds = {
        {2, "\u202E<b>App</b> &", title, body, "https://evil\u202E.example.com/", utc(2024, 3, 10, 12),
         Priority::Emergency},
        {1, "Mail", "Plain title", "Plain body", std::nullopt, utc(2024, 3, 10, 11), Priority::Normal},
    };
    InboxRows rows(seeds, 0);
    const DayFrame berlin = frame_at("Europe/Berlin", 2024, 3, 10, 23, 45, true);
    // The record is fetched outside the timed part, so render_ms covers cutting the excerpts and
    // not reading 10 MiB back from the store.
    const auto [hostile_record, hostile_section] = rows.find(2, berlin);
    Rendered hostile;
    const double render_ms =
        test::ui::time_ms([&] { hostile = rendered_from_record(hostile_record, hostile_section, berlin); });
    const Rendered plain = rows.render(1, berlin);

    // Bounded excerpts, as typed: no markup, the controls kept as text.
    EXPECT_LE(g_utf8_strlen(hostile.title.c_str(), -1), static_cast<glong>(kRowTitleCharacters + 1));
    // The override, the markup and the control characters must come through unchanged; the title
    // is shortened, not filtered.
    EXPECT_TRUE(hostile.title.starts_with("\u202E<b>bold</b> & \x01\x07\x1b x"));
    ASSERT_TRUE(hostile.body.has_value());
    EXPECT_LE(g_utf8_strlen(hostile.body->c_str(), -1), static_cast<glong>(kRowBodyCharacters + 1));
    // A link with a format character is not shown as one.
    EXPECT_FALSE(hostile.host.has_value());

    VornaInboxRow* row = build_inbox_row();
    GtkWindow* window = test::ui::show_in_window(GTK_WIDGET(row), 800);
    const InboxRowParts& p = inbox_row_parts(row);
    // Warm the row with a plain bind, then compare.
    bind_inbox_row(row, plain, false, SelectionMarks{}, 1.0);
    test::ui::wait_for_draw(GTK_WIDGET(row));
    // Starts above any real time, so the first round replaces it.
    double plain_bind_ms = 1e9;
    double hostile_bind_ms = 1e9;
    double hostile_frame_ms = 1e9;
    // The least of three rounds is kept, because other load on the machine can only make a round
    // slower.
    for (int round = 0; round < 3; ++round) {
        // The plain bind gives a figure to compare with, and it also puts other content into the
        // row, so the hostile bind that follows has real work to do.
        plain_bind_ms =
            std::min(plain_bind_ms,
                     test::ui::time_ms([&] { bind_inbox_row(row, plain, false, SelectionMarks{}, 1.0); }));
        test::ui::wait_for_draw(GTK_WIDGET(row));
        hostile_bind_ms = std::min(hostile_bind_ms, test::ui::time_ms([&] {
                                       // Rounds 0 and 2 bind the rich form and round 1 the compact
                                       // one, so the minimum covers both densities.
                                       bind_inbox_row(row, hostile, round % 2 == 1, SelectionMarks{}, 1.0);
                                   }));
        // Bind, measure, allocate and draw the row once more.
        hostile_frame_ms = std::min(hostile_frame_ms, test::ui::time_ms([&] {
                                        bind_inbox_row(row, hostile, false, SelectionMarks{}, 1.0);
                                        // Asks for the width first and then for the height at a
                                        // width of 800, the window's own, as a layout pass would.
                                        gtk_widget_measure(GTK_WIDGET(row), GTK_ORIENTATION_HORIZONTAL, -1,
                                                           nullptr, nullptr, nullptr, nullptr);
                                        gtk_widget_measure(GTK_WIDGET(row), GTK_ORIENTATION_VERTICAL, 800,
                                                           nullptr, nullptr, nullptr, nullptr);
                                        // The result may be null and is otherwise owned here, so
                                        // it is released within the timed part.
                                        GdkTexture* texture = test::ui::render_widget(GTK_WIDGET(window));
                                        if (texture != nullptr) g_object_unref(texture);
                                    }));
        test::ui::wait_for_draw(GTK_WIDGET(row));
    }
    std::printf(
        "hostile row: rendered_from_record %.3f ms; bind %.3f ms (plain %.3f ms); bind+measure+draw %.2f "
        "ms\n",
        render_ms, hostile_bind_ms, plain_bind_ms, hostile_frame_ms);
    // Properties are recorded as whole numbers; microseconds keep the detail that milliseconds
    // would lose, so 0.35 ms becomes 350.
    RecordProperty("hostile_bind_us", static_cast<int>(hostile_bind_ms * 1000));
    RecordProperty("hostile_frame_us", static_cast<int>(hostile_frame_ms * 1000));
    // One frame is 16 ms; binding must leave nearly all of it to the rest.
    if (!test::ui::kSanitized) {
        // The limits hold for normal builds; sanitizers slow the code down too much for them.
        // Binding may take a quarter of a frame, and bind, measure and draw together must fit into
        // one.
        EXPECT_LT(hostile_bind_ms, 4.0);
        EXPECT_LT(hostile_frame_ms, 16.0);
        EXPECT_LT(render_ms, 2.0) << "the excerpts read only what they keep";
    }

    // Plain text: the label shows "<b>" as typed and the isolates hold the
    // right-to-left override inside the title.
    bind_inbox_row(row, hostile, false, SelectionMarks{}, 1.0);
    for (GtkWidget* label : {p.title_label, p.body_label, p.application_label}) {
        EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(label)));
    }
    EXPECT_TRUE(label_text(p.title_label).starts_with(std::string(kFsi) + "\u202E<b>bold</b> & "));
    // The closing isolate must be added after the excerpt is cut. If it were added to the full
    // title, the cut would remove it and the override would reach the text that follows.
    EXPECT_TRUE(label_text(p.title_label).ends_with(kPdi));
    // The row shows the typed ampersand and tags. The first character is the left-to-right mark,
    // because the interface direction is the default here.
    EXPECT_EQ(label_text(p.application_label), "\u200E" + iso("\u202E<b>App</b> &"));
    test::ui::wait_for_draw(GTK_WIDGET(row));
    // The row is 800 wide at this point. The limit would be broken if the excerpt kept its line
    // breaks or the line limits were not applied.
    EXPECT_LT(gtk_widget_get_height(GTK_WIDGET(row)), 200) << "the row is two lines of title and body";
    test::ui::save_screenshot(GTK_WIDGET(row), "inbox-row-hostile");
    gtk_window_destroy(window);
}

TEST_F(InboxRowTest, DayFramesFollowTheLocalZoneATestPins) {
    // Asks for the zone anew on each call, so that a zone taken up earlier and kept would be
    // noticed.
    const auto local_zone = [] {
        GDateTime* now = g_date_time_new_now_local();
        const DayFrame frame = compute_day_frame(now, true);
        g_date_time_unref(now);
        return frame.time_zone.identifier();
    };
    {
        const test::ui::ScopedTimeZone zone("America/Havana");
        EXPECT_EQ(local_zone(), "America/Havana");
    }
    {
        // Not a name from the zone database but a rule with an offset down to the second. The
        // frame must give it back word for word.
        const test::ui::ScopedTimeZone zone("XYZ-03:00:07");
        EXPECT_EQ(local_zone(), "XYZ-03:00:07");
    }
    // Both scopes have ended, so the zone in force before them must be back.
    EXPECT_EQ(local_zone(), "UTC");
}

TEST_F(InboxRowTest, ItemsCarryTheirRecord) {
    Rendered rendered;
    rendered.id = 42;
    rendered.title = "Kept";
    VornaInboxRowItem* item = inbox_row_item_new(rendered);
    // Compares the whole record and not just the id, so a field lost on the way into the item
    // would show.
    EXPECT_EQ(inbox_row_item_rendered(item), rendered);
    g_object_unref(item);
}

// Needs no window, hence a plain TEST without the fixture.
TEST(InboxRowItemDeathTest, AnItemWithoutARecordIsAFault) {
    // The threadsafe style starts the test program again for the child instead of only forking.
    // That matters here because GLib and GTK may have threads running, which a fork does not carry
    // over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The text is matched against what the child writes to its error output, so ending for some
    // other reason does not pass.
    EXPECT_DEATH(
        {
            auto* empty = VORNA_INBOX_ROW_ITEM(g_object_new(VORNA_TYPE_INBOX_ROW_ITEM, nullptr));
            (void)inbox_row_item_rendered(empty);
        },
        "set at construction");
}

// Sample rows in both densities and both styles, as a list shows them, for
// a person to look at.
TEST_F(InboxRowTest, Screenshots) {
    // One store serves all the looks; only the colours, the density and the direction change
    // between them.
    InboxRows rows(kSeeds, kReadWatermark);
    const DayFrame berlin = frame_at("Europe/Berlin", 2024, 3, 10, 23, 45, true);
    struct Look {
        bool dark, compact, right_to_left;
    };
    // Four looks combine style and density. The fifth shows right-to-left in the light rich form
    // alone.
    for (const Look look : {Look{false, false, false}, Look{false, true, false}, Look{true, false, false},
                            Look{true, true, false}, Look{false, false, true}}) {
        const test::ui::ScopedColourScheme scheme(look.dark);
        // Set before the list and its rows are built, so that they take it up. The last look
        // leaves it right-to-left, and TearDown puts it back.
        gtk_widget_set_default_direction(look.right_to_left ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
        const bool compact = look.compact;
        {
            GtkWidget* list = gtk_list_box_new();
            // Only the marks draw the selection, as in the inbox list.
            gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
            gtk_widget_add_css_class(list, "navigation-sidebar");
            std::vector<VornaInboxRow*> bound;
            // All rows go into the list before the first bind. The list box wraps each in a row
            // widget of its own, which is the container the marks are drawn on, and a row bound
            // without a container would not show its mark.
            for (std::size_t i = 0; i < kSeeds.size(); ++i) {
                VornaInboxRow* row = build_inbox_row();
                gtk_list_box_append(GTK_LIST_BOX(list), GTK_WIDGET(row));
                bound.push_back(row);
            }
            // Note 9 is the selected one, so each picture has one marked row among unmarked ones.
            const auto selected =
                std::make_shared<const std::vector<std::int64_t>>(std::vector<std::int64_t>{9});
            for (std::size_t i = 0; i < kSeeds.size(); ++i) {
                bind_inbox_row(bound[i], rows.render(kSeeds[i].id, berlin), compact,
                               SelectionMarks{selected, true}, 1.0);
            }
            GtkWindow* window = test::ui::show_in_window(list, 420);
            // The suffix appears for the right-to-left look alone, as in
            // "inbox-rows-rich-light-rtl", which keeps it from overwriting the picture of the
            // left-to-right one.
            const std::string name = std::string("inbox-rows-") + (compact ? "compact" : "rich") + "-" +
                                     (look.dark ? "dark" : "light") + (look.right_to_left ? "-rtl" : "");
            test::ui::save_screenshot(list, name);
            // Closed while the colour scheme of this look is still in force; the scheme is put
            // back when the round ends.
            gtk_window_destroy(window);
        }
    }
}

}  // namespace
}  // namespace vorna::ui
