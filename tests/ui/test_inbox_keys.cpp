// The inbox list in the real window under real input: Enter, Delete, Menu
// and Shift+F10 pressed through the X server (xdotool), a right click on a
// row, the selection drawn or not by the layout's marks, hostile content
// shown as bounded plain text without a stall, and screenshots of the inbox
// at three widths, light and dark, rich and compact.

#include <adwaita.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "inbox_rig.h"
#include "store/pending_writes.h"
#include "ui/inbox_list_model.h"
#include "ui/inbox_pane.h"
#include "ui/inbox_row.h"
#include "ui/window_private.h"
#include "ui_harness.h"
#include "x11_window.h"

namespace vorna::ui {
namespace {

namespace test_ui = vorna::test::ui;
using api::Priority;
using api::UtcInstant;
using test_ui::Note;

// The latest instant the generated notes carry: notes() counts back from it, and the hostile note
// in this file uses it unchanged.
constexpr UtcInstant kThisMorning{1'773'824'400, 0};  // 2026-03-18 09:00 UTC

// Builds one page of upserts with ids 1 to count, oldest first. The content follows from the id,
// so a test can name a row and know what it holds. Id 38 of 40 gives 38 % 4 = 2, so it is
// "Backups", Emergency and "Nightly backup finished #38"; it has a description because 38 % 3 is
// 2, and a link because it is even.
std::vector<api::SyncOp> notes(std::int64_t count) {
    const char* applications[] = {"Build Server", "Mail", "Backups", "Calendar"};
    const Priority priorities[] = {Priority::Normal, Priority::High, Priority::Emergency, Priority::Moderate};
    const char* titles[] = {"Build passed on main", "New message from Ana", "Nightly backup finished",
                            "Meeting in 10 minutes"};
    std::vector<api::SyncOp> ops;
    for (std::int64_t id = 1; id <= count; ++id) {
        Note note;
        note.id = id;
        note.application = applications[id % 4];
        note.priority = priorities[id % 4];
        note.event = std::string(titles[id % 4]) + " #" + std::to_string(id);
        // Ids divisible by three go without a description, so rows with and without body text mix
        // in one list.
        if (id % 3 != 0) {
            note.description =
                "The job took 4 minutes and copied 1,204 files to the archive; storage is now "
                "at 71% of the limit.";
        }
        if (id % 2 == 0) note.url = "https://ci.example.org/runs/" + std::to_string(id);
        // Notes lie 90 minutes apart and the highest id is the newest. With 40 notes, id 38 is 3
        // hours before kThisMorning and id 1 is 58.5 hours before it, at 22:30 UTC on 15 March, so
        // the list spans several days.
        note.date = UtcInstant{kThisMorning.seconds - (count - id) * 5'400, 0};
        ops.push_back(test_ui::upsert_op(note));
    }
    return ops;
}

// The lookup returns an allocated path or null; g_autofree releases it on return. Tests that need
// real input skip themselves when this is false.
bool have_xdotool() {
    g_autofree char* path = g_find_program_in_path("xdotool");
    return path != nullptr;
}

// Runs xdotool with `arguments`; the display is the test's own.
bool xdotool(const std::vector<std::string>& arguments) {
    // The vector borrows the character pointers from `arguments`, which outlives the call. The
    // closing null marks the end of the argument list, as g_spawn_sync expects.
    std::vector<const char*> argv = {"xdotool"};
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    int status = 0;
    g_autoptr(GError) error = nullptr;
    // This blocks until xdotool has exited, and the test's main loop does not run meanwhile. The
    // window therefore handles the input only when the caller next drains or waits.
    const bool ran = g_spawn_sync(nullptr, const_cast<char**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH,
                                  nullptr, nullptr, nullptr, nullptr, &status, &error);
    // `status` is a raw wait status, not an exit code, so GLib decodes it. A failure to start, a
    // non-zero exit and death by a signal all give false.
    return ran && g_spawn_check_wait_status(status, nullptr);
}

std::string xid_of(VornaWindow* window) {
    return test_ui::x11_window_id(GTK_WIDGET(window));
}

// Presses `key` with the window holding the X input focus, then lets the
// program take it.
void press(VornaWindow* window, const std::string& key) {
    // A failed ASSERT here leaves press() alone, not the test that called it. The test runs on
    // with the failure recorded, and its own waits then report what did not happen.
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", xid_of(window)}));
    test_ui::drain();
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", key}));
    // The condition cannot come true, so this is a plain wait of 150 ms for the key event to
    // arrive and be handled. The result is dropped on purpose.
    test_ui::wait_until([] { return false; }, std::chrono::milliseconds(150));
}

// The row widget of notification `id` and its list container.
GtkWidget* container_of(VornaWindow* window, std::int64_t id) {
    // Walks the widgets the list view has at present. A list view builds widgets just for rows in
    // or near the visible part, so null can mean that the row is out of view and not that the note
    // is missing.
    GtkListView* list = inbox_pane_list(window->inbox_pane);
    for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(list)); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        // Children that do not hold an inbox row are passed over. Rows are matched by the id bound
        // to them, since a list view reuses one widget for different items.
        GtkWidget* row = gtk_widget_get_first_child(child);
        if (row != nullptr && VORNA_IS_INBOX_ROW(row) && inbox_row_bound_id(VORNA_INBOX_ROW(row)) == id)
            return child;
    }
    return nullptr;
}

// Gives the keyboard focus to the row of notification `id`.
void focus_row(VornaWindow* window, std::int64_t id) {
    // Without a window manager the window is active once X gives it the focus.
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", xid_of(window)}));
    ASSERT_TRUE(test_ui::wait_until([&] { return gtk_window_is_active(GTK_WINDOW(window)) != FALSE; }));
    // The scroll call needs a position in the model, which shifts as notes come and go, so it is
    // looked up from the id on each call.
    const auto position = inbox_list_model_position_of(inbox_pane_model(window->inbox_pane), id);
    ASSERT_TRUE(position.has_value());
    // GTK_LIST_SCROLL_NONE brings the row into view without focusing or selecting it. The tests
    // rely on that: focus_row must leave the selection as it was.
    gtk_list_view_scroll_to(inbox_pane_list(window->inbox_pane), *position, GTK_LIST_SCROLL_NONE, nullptr);
    ASSERT_TRUE(test_ui::wait_until([&] { return container_of(window, id) != nullptr; }));
    test_ui::wait_for_draw(GTK_WIDGET(window));
    // Looked up again after the draw, because layout can rebind the widgets and leave an earlier
    // pointer on another note's row.
    GtkWidget* container = container_of(window, id);
    ASSERT_NE(container, nullptr);
    ASSERT_TRUE(gtk_widget_grab_focus(container));
    // Focus may settle on the container or on a widget inside it; either way key presses reach
    // this row.
    ASSERT_TRUE(test_ui::wait_until([&] {
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
        return focus != nullptr && (focus == container || gtk_widget_is_ancestor(focus, container));
    }));
}

// One application serves the whole suite, while each test opens and closes its own windows on it.
class InboxKeysTest : public test_ui::UiTest {
  protected:
    static void SetUpTestSuite() {
        // With G_APPLICATION_NON_UNIQUE the application does not look for a running instance under
        // the same id, so parallel runs stay apart.
        application_ = adw_application_new("com.vornaapp.VornaTests.InboxKeys", G_APPLICATION_NON_UNIQUE);
        // The program's icons: the application adds its bundle's to the icon theme.
        g_object_set(application_, "resource-base-path", "/com/vornaapp/Vorna", nullptr);
        // Registering runs the application's startup, where GTK reads the resource path for icons.
        // The path therefore has to be set before this call.
        ASSERT_TRUE(g_application_register(G_APPLICATION(application_), nullptr, nullptr));
    }
    static void TearDownTestSuite() { g_clear_object(&application_); }

    const std::vector<std::int64_t>& selection(VornaWindow* window) { return state_of(window).selection.ids; }

    static inline AdwApplication* application_ = nullptr;
};

// The steps build on each other: Enter selects 38, the menu keys act on that selection, and Delete
// at the end clears it. Moving the menu part before Enter would leave nothing selected, and then
// the menu stays closed, as the next test shows.
TEST_F(InboxKeysTest, EnterOpensDeleteDeletesAndTheMenuKeysOpenTheMenu) {
    if (!have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
    test_ui::InboxRig rig;
    test_ui::apply_page(rig.store(), notes(40));
    VornaWindow* window = rig.open_window(application_, 1400);

    focus_row(window, 38);
    press(window, "Return");
    ASSERT_TRUE(test_ui::wait_until([&] { return selection(window) == std::vector<std::int64_t>{38}; }))
        << "Enter did not open the focused row";
    EXPECT_TRUE(adw_navigation_split_view_get_show_content(window->inbox_split));

    GtkPopover* menu = inbox_pane_row_menu(window->inbox_pane);
    ASSERT_NE(menu, nullptr);
    for (const char* key : {"Menu", "shift+F10"}) {
        SCOPED_TRACE(key);
        // The popover of the round before may have taken the keyboard focus, so the row gets it
        // back before each key.
        focus_row(window, 38);
        press(window, key);
        ASSERT_TRUE(test_ui::wait_until([&] { return gtk_widget_get_visible(GTK_WIDGET(menu)); }))
            << "the menu did not open";
        // The menu has to be gone before the next key is tried. Otherwise the second round would
        // find it still visible and pass without Shift+F10 having done anything.
        gtk_popover_popdown(menu);
        test_ui::wait_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(menu)); });
    }

    focus_row(window, 38);
    press(window, "Delete");
    // The window takes the selection for its delete at once; the row goes
    // while the delete is under way (the service cannot be reached here, so
    // it comes back when the delete fails).
    ASSERT_TRUE(test_ui::wait_until([&] { return selection(window).empty(); })) << "Delete did nothing";
    test_ui::InboxRig::close_window(window);
}

// Focus and selection are separate things here: row 9 has the focus, yet the Menu key finds no
// selected note to act on.
TEST_F(InboxKeysTest, MenuWithNothingSelectedOpensNothing) {
    if (!have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
    test_ui::InboxRig rig;
    test_ui::apply_page(rig.store(), notes(10));
    VornaWindow* window = rig.open_window(application_, 1400);
    focus_row(window, 9);
    press(window, "Menu");
    // That something does not happen cannot be waited for. The 150 ms in press() and this drain
    // give a menu the time to appear before the check.
    test_ui::drain();
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(inbox_pane_row_menu(window->inbox_pane))));
    // The list's select-all selects nothing.
    press(window, "ctrl+a");
    EXPECT_TRUE(selection(window).empty());
    test_ui::InboxRig::close_window(window);
}

TEST_F(InboxKeysTest, ARightClickSelectsTheRowUnderThePointerAndOpensTheMenu) {
    if (!have_xdotool()) GTEST_SKIP() << "xdotool is not installed";
    test_ui::InboxRig rig;
    test_ui::apply_page(rig.store(), notes(20));
    VornaWindow* window = rig.open_window(application_, 1400);
    // There is no scrolling first, so row 18 has to be among the widgets the list builds when the
    // window opens.
    GtkWidget* container = container_of(window, 18);
    ASSERT_NE(container, nullptr);
    graphene_point_t centre;
    const graphene_point_t local =
        GRAPHENE_POINT_INIT(static_cast<float>(gtk_widget_get_width(container)) / 2,
                            static_cast<float>(gtk_widget_get_height(container)) / 2);
    // Turns the middle of the row into window coordinates. In a row 400 wide and 60 high the local
    // point is (200, 30), and the row's offset within the window is added to it.
    ASSERT_TRUE(gtk_widget_compute_point(container, GTK_WIDGET(window), &local, &centre));
    // The window's own coordinates: move relative to it.
    ASSERT_TRUE(xdotool({"mousemove", "--window", xid_of(window), std::to_string(static_cast<int>(centre.x)),
                         std::to_string(static_cast<int>(centre.y))}));
    // Button 3 is the right button. The click lands wherever the pointer is, so the move has to
    // come first.
    ASSERT_TRUE(xdotool({"click", "3"}));
    ASSERT_TRUE(test_ui::wait_until([&] { return selection(window) == std::vector<std::int64_t>{18}; }))
        << "the right click did not select the row";
    EXPECT_TRUE(test_ui::wait_until(
        [&] { return gtk_widget_get_visible(GTK_WIDGET(inbox_pane_row_menu(window->inbox_pane))); }));
    gtk_popover_popdown(inbox_pane_row_menu(window->inbox_pane));
    test_ui::InboxRig::close_window(window);
}

TEST_F(InboxKeysTest, RowsAreDrawnSelectedOnlyWhereTheLayoutShowsTheMarks) {
    test_ui::InboxRig rig;
    test_ui::apply_page(rig.store(), notes(20));
    for (const int width : {1400, 600}) {
        SCOPED_TRACE(width);
        VornaWindow* window = rig.open_window(application_, width);
        // Of the two widths, 600 counts as narrow and 1400 does not.
        const bool narrow = width < 680;
        // What a Control click does: the list's own selection changes, and
        // the list draws it before the window hears of it.
        GtkSelectionModel* model = gtk_list_view_get_model(inbox_pane_list(window->inbox_pane));
        const auto position = inbox_list_model_position_of(inbox_pane_model(window->inbox_pane), 19);
        ASSERT_TRUE(position.has_value());
        // FALSE keeps what is already selected. In a fresh window nothing is, so the result is
        // exactly {19}.
        gtk_selection_model_select_item(model, *position, FALSE);
        ASSERT_TRUE(test_ui::wait_until([&] { return selection(window) == std::vector<std::int64_t>{19}; }));
        ASSERT_TRUE(test_ui::settle(window));
        test_ui::wait_for_draw(GTK_WIDGET(window));
        GtkWidget* container = container_of(window, 19);
        ASSERT_NE(container, nullptr);
        const bool drawn = (gtk_widget_get_state_flags(container) & GTK_STATE_FLAG_SELECTED) != 0;
        // The wait above has shown that 19 is selected at both widths. A row without the flag at
        // 600 therefore comes from the layout hiding the marks and not from a lost selection.
        EXPECT_EQ(drawn, !narrow);
        test_ui::InboxRig::close_window(window);
    }
}

TEST_F(InboxKeysTest, HostileContentShowsAsBoundedPlainTextWithoutAStall) {
    test_ui::InboxRig rig;
    Note hostile;
    hostile.id = 1000;
    hostile.application = "<b>App</b> & \u202Erevo\u202C";
    // Markup and an entity sit behind 100,000 letters, and the body below is 10 MiB with control
    // characters at its end, so size and content are tried together.
    hostile.event = std::string(100'000, 'T') + " <i>&amp;</i>";
    hostile.description =
        "\u202E" + std::string(std::size_t{10} * 1024 * 1024, 'b') + " <b>bold</b> & \x01\x07\x1b";
    hostile.url = "https://evil.example/<script>";
    hostile.date = kThisMorning;
    hostile.priority = Priority::Emergency;
    test_ui::apply_page(rig.store(), {test_ui::upsert_op(hostile)});
    // Ordinary notes come in a second page, so the hostile row is laid out among normal
    // neighbours.
    test_ui::apply_page(rig.store(), notes(30));
    const auto started = std::chrono::steady_clock::now();
    VornaWindow* window = rig.open_window(application_, 1400);
    const double opened_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // The opening time goes into the report without a limit; the limit below applies to the time
    // the inbox itself measured for its last update.
    RecordProperty("open_with_hostile_ms", static_cast<int>(opened_ms));
    EXPECT_LT(state_of(window).inbox.figures.last_update_ms, 1000.0);

    const auto position = inbox_list_model_position_of(inbox_pane_model(window->inbox_pane), 1000);
    ASSERT_TRUE(position.has_value());
    gtk_list_view_scroll_to(inbox_pane_list(window->inbox_pane), *position, GTK_LIST_SCROLL_NONE, nullptr);
    ASSERT_TRUE(test_ui::wait_until([&] { return container_of(window, 1000) != nullptr; }));
    test_ui::wait_for_draw(GTK_WIDGET(window));
    auto* row = VORNA_INBOX_ROW(gtk_widget_get_first_child(container_of(window, 1000)));
    const InboxRowParts& parts = inbox_row_parts(row);
    for (GtkWidget* label :
         {parts.title_label, parts.body_label, parts.application_label, parts.host_label}) {
        EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(label)));
        const char* text = gtk_label_get_text(GTK_LABEL(label));
        // Counted in characters, not bytes. The 8 leaves room for what the row puts around an
        // excerpt, such as direction marks and isolates.
        EXPECT_LT(g_utf8_strlen(text, -1), static_cast<glong>(kRowTitleCharacters + 8));
    }
    const std::string application = gtk_label_get_text(GTK_LABEL(parts.application_label));
    // A search and not a comparison, since the label also holds direction characters around the
    // name.
    EXPECT_NE(application.find("<b>App</b> &"), std::string::npos) << "shown as typed: " << application;
    // The rows on screen must equal a render made from scratch for the same day frame, so what the
    // window built up has not drifted from the store.
    EXPECT_EQ(test_ui::shown_rows(window),
              test_ui::full_render(rig.inbox(), test_ui::window_day_frame(window)).rows);
    test_ui::save_screenshot(GTK_WIDGET(window), "inbox-hostile");
    test_ui::InboxRig::close_window(window);
}

TEST_F(InboxKeysTest, ScreenshotsAtEveryWidthInBothStylesAndDensities) {
    test_ui::InboxRig rig;
    // The watermark marks ids up to 30 as read and leaves 31 to 40 unread, so the pictures show
    // both states.
    test_ui::apply_page(rig.store(), notes(40), {.read_watermark = 30});
    for (const bool dark : {false, true}) {
        const test_ui::ScopedColourScheme scheme(dark);
        for (const bool compact : {false, true}) {
            // The density goes into the settings before the window opens and is set on the pane
            // again after it, so both agree when the picture is taken.
            rig.parts().settings->store_row_density(compact);
            for (const int width : {360, 800, 1400}) {
                VornaWindow* window = rig.open_window(application_, width, 800);
                inbox_pane_set_compact(window->inbox_pane, compact);
                test_ui::wait_for_draw(GTK_WIDGET(window));
                // Twelve names come out of two styles, two densities and three widths, for example
                // "inbox-360-dark-compact".
                const std::string name = std::string("inbox-") + std::to_string(width) +
                                         (dark ? "-dark" : "-light") + (compact ? "-compact" : "-rich");
                test_ui::save_screenshot(GTK_WIDGET(window), name);
                test_ui::InboxRig::close_window(window);
            }
        }
    }
}

}  // namespace
}  // namespace vorna::ui
