/*
 * Runs the real window over a temporary store, with a settable clock and no reachable service, and
 * reads its inbox back for comparison. Tests build sync operations, apply them to the store as
 * pages, and open a window that is wired to the core and then waited on until its list settles.
 * The list model can then be read as rows and as sections, and full_render derives the same two
 * shapes straight from the store. Both sides count section starts in rows without headings, so
 * they can be compared directly.
 */
#include "inbox_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "host/core_bootstrap.h"
#include "store/inbox.h"
#include "ui/inbox_list_model.h"
#include "ui/inbox_pane.h"
#include "ui/inbox_row_item.h"
#include "ui/window_private.h"
#include "ui_harness.h"

namespace vorna::test::ui {

namespace {

// Never asked to open anything in these tests.
class NoOpener final : public desktop::UriOpener {
  public:
    // Answers with an error instead of aborting, so an unexpected open fails as an ordinary
    // result.
    async::Task<desktop::UriOpenResult> open(std::string, GtkWindow*) override {
        co_return std::unexpected(std::string("not in these tests"));
    }
};

}  // namespace

TempDirectory::TempDirectory() {
    g_autoptr(GError) error = nullptr;
    g_autofree char* made = g_dir_make_tmp("vorna-inbox-XXXXXX", &error);
    EXPECT_NE(made, nullptr) << (error != nullptr ? error->message : "");
    // The expectation above does not stop the test. On failure path_ stays empty, which the
    // destructor checks before it removes anything.
    if (made != nullptr) path_ = made;
}

TempDirectory::~TempDirectory() {
    // The overload with an error code does not throw on a file system error, which matters in a
    // destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

void SettableLocalClock::set(const char* zone, int year, int month, int day, int hour, int minute) {
    GTimeZone* time_zone = g_time_zone_new_identifier(zone);
    EXPECT_NE(time_zone, nullptr) << zone;
    now_.reset(g_date_time_new(time_zone, year, month, day, hour, minute, 0));
    // The date holds its own reference to the zone, so this one can be released.
    g_time_zone_unref(time_zone);
}

desktop::DateTimePtr SettableLocalClock::now() const {
    // Hands out a new reference, so a caller's time stays valid and unchanged when set() later
    // replaces the stored one.
    return desktop::DateTimePtr(g_date_time_ref(now_.get()));
}

// The id goes into both the operation and the notification inside it. A note without an event gets
// one made from its id, such as "Event 7", so rows can be told apart.
api::SyncOp upsert_op(const Note& note) {
    return api::SyncOp{
        .entity = "notification",
        .id = note.id,
        .notification =
            api::Notification{
                .application = note.application,
                .date = note.date,
                .description = note.description,
                .event = note.event.empty() ? "Event " + std::to_string(note.id) : note.event,
                .id = note.id,
                .priority = note.priority,
                .source_id = std::nullopt,
                .url = note.url,
            },
        .op = "upsert",
    };
}

api::SyncOp delete_op(std::int64_t id) {
    // A deletion names only the id and carries no notification.
    return api::SyncOp{.entity = "notification", .id = id, .notification = std::nullopt, .op = "delete"};
}

void apply_page(store::Store& store, const std::vector<api::SyncOp>& changes,
                store::SyncWatermarks watermarks) {
    // Each page is stored with the same fixed cursor text; only the changes and the watermarks
    // vary between calls.
    const auto applied = store::apply_sync_page(store, changes, "cursor", watermarks);
    EXPECT_TRUE(applied.has_value()) << (applied ? "" : applied.error().message);
}

InboxRig::InboxRig() {
    host::BootstrapOptions options;
    options.data_dir = data_.path().string();
    // Nothing answers there: no test reaches a service.
    options.api_base = "https://127.0.0.1:9";
    auto parts = host::core_bootstrap(std::make_shared<NoOpener>(), std::move(options));
    EXPECT_TRUE(parts.has_value()) << (parts ? "" : parts.error());
    // After a failed bootstrap parts_ stays null and the expectation has marked the test as
    // failed.
    if (parts) parts_ = std::make_shared<host::CoreParts>(std::move(*parts));
    // A fixed start time keeps day sections and time texts from depending on when the tests run.
    clock_->set("UTC", 2026, 3, 18, 10, 0);
    desktop::ClockFormatOptions clock_options;
    clock_options.portal_deadline = std::chrono::milliseconds(200);
    clock_format_ = desktop::read_clock_format_with(clock_options);
    // Overrides whatever was read, so that times are formatted alike on every desktop.
    clock_format_->set_clock_format(desktop::ClockFormat::TwentyFourHour);
}

InboxRig::~InboxRig() {
    // The core is let go first, and then the main context runs the work that this leaves queued.
    parts_.reset();
    drain();
}

VornaWindow* InboxRig::open_window(AdwApplication* application, int width, int height) {
    VornaWindow* window = vorna::ui::vorna_window_new(application);
    // The content gets `width`: the default size also counts the frame the
    // decorations draw around it.
    gtk_window_set_default_size(GTK_WINDOW(window), std::max(width, 400), height);
    gtk_window_present(GTK_WINDOW(window));
    wait_for_draw(GTK_WIDGET(window));
    GtkWidget* content = adw_application_window_get_content(ADW_APPLICATION_WINDOW(window));
    // Measures the frame as requested minus actual width. For a width of 360 the window asks for
    // 400; if the content then gets 348, the frame is 52 and the second request is 412, which
    // leaves 360.
    const int frame = std::max(width, 400) - gtk_widget_get_width(content);
    gtk_window_set_default_size(GTK_WINDOW(window), width + frame, height);
    // The resize takes effect later, so the list is wired only once the content has its final
    // width.
    wait_until([&] { return gtk_widget_get_width(content) == width; });
    vorna::ui::restore_and_wire_window(window, parts_, clock_, clock_format_);
    vorna::ui::window_mirror_session_state(window, host::SessionView{host::SessionView::SignedIn{}});
    EXPECT_TRUE(settle(window)) << "the first page never came";
    wait_for_draw(GTK_WIDGET(window));
    return window;
}

void InboxRig::close_window(VornaWindow* window) {
    // Keeps the window alive through its destruction so that the last line can release the final
    // reference and assert that nothing else holds one. The caller's pointer is invalid
    // afterwards.
    g_object_ref(window);
    gtk_window_destroy(GTK_WINDOW(window));
    drain();
    g_assert_finalize_object(window);
}

bool settle(VornaWindow* window) {
    // Settled twice in a row across a drain: an update may ask for another.
    return wait_until(
        [&] {
            // Draining is put off until the first check passes; the second then catches an update
            // that the drained work started. After 20 seconds without success the answer is false.
            if (!vorna::ui::inbox_cycle_settled(window)) return false;
            drain();
            return vorna::ui::inbox_cycle_settled(window);
        },
        std::chrono::seconds(20));
}

std::vector<vorna::ui::Rendered> shown_rows(VornaWindow* window) {
    GListModel* model = G_LIST_MODEL(vorna::ui::inbox_pane_model(window->inbox_pane));
    std::vector<vorna::ui::Rendered> rows;
    const guint size = g_list_model_get_n_items(model);
    rows.reserve(size);
    for (guint position = 0; position < size; ++position) {
        // The model returns a new reference for each item, which is released at the end of each
        // turn.
        g_autoptr(GObject) item = G_OBJECT(g_list_model_get_item(model, position));
        // Headings sit in the same model and are skipped, so positions in the result differ from
        // those in the model.
        if (VORNA_IS_INBOX_ROW_ITEM(item))
            rows.push_back(vorna::ui::inbox_row_item_rendered(VORNA_INBOX_ROW_ITEM(item)));
    }
    return rows;
}

// Pairs each day with the index of its first row, not counting headings: a heading, two rows, a
// heading and one row give 0 and 2.
std::vector<std::pair<store::DaySection, guint>> shown_sections(VornaWindow* window) {
    GListModel* model = G_LIST_MODEL(vorna::ui::inbox_pane_model(window->inbox_pane));
    const guint size = g_list_model_get_n_items(model);
    std::vector<std::pair<store::DaySection, guint>> sections;
    guint rows = 0;
    for (guint position = 0; position < size; ++position) {
        g_autoptr(GObject) item = G_OBJECT(g_list_model_get_item(model, position));
        if (VORNA_IS_INBOX_HEADING(item)) {
            const store::DaySection day = vorna::ui::inbox_heading_section(VORNA_INBOX_HEADING(item));
            // Every row that follows a heading is of its day.
            sections.emplace_back(day, rows);
        } else {
            EXPECT_FALSE(sections.empty()) << "a row before any heading at " << position;
            // The expectation only records the failure, and back() on an empty vector is
            // undefined, so the check is repeated.
            if (!sections.empty()) {
                EXPECT_EQ(vorna::ui::inbox_row_item_rendered(VORNA_INBOX_ROW_ITEM(item)).section,
                          sections.back().first)
                    << position;
            }
            ++rows;
        }
    }
    return sections;
}

// For a comparison with a window, pass that window's own day frame, since the row texts are made
// with it.
FullRender full_render(store::Inbox& inbox, const vorna::ui::DayFrame& frame) {
    FullRender render;
    auto page = store::inbox_load_page(inbox);
    EXPECT_TRUE(page.has_value());
    if (!page) return render;
    for (const store::InboxSection& section : page->sections) {
        // The rows gathered so far give the index at which this section starts, as in
        // shown_sections.
        render.sections.emplace_back(section.day, static_cast<guint>(render.rows.size()));
        for (const store::NotificationRecord& record : section.rows) {
            render.rows.push_back(vorna::ui::rendered_from_record(record, section.day, frame));
        }
    }
    // Moved only after the loop, which still reads the sections. They are then cleared, as rows
    // and sections already hold their content, and the page keeps its other fields.
    render.page = std::move(*page);
    render.page.sections.clear();
    return render;
}

const vorna::ui::DayFrame& window_day_frame(VornaWindow* window) {
    // Refers to the window's own state, so the result must not be kept beyond the window or a
    // change of its day frame.
    return *vorna::ui::state_of(window).inbox.day_frame;
}

}  // namespace vorna::test::ui
