// The inbox in the real window, wired to a bootstrapped core: what the list
// shows against the full render on the same changes (the list is worked out
// off the main thread and patched, the full render loads the inbox model's
// page and renders every row), sections, facets and counts, empty states,
// that an unchanged render touches no widget and that a background change
// rebinds only the rows that changed.

#include <adwaita.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "inbox_rig.h"
#include "store/pending_writes.h"
#include "store/sync_state.h"
#include "ui/facet_pane.h"
#include "ui/inbox_pane.h"
#include "ui/window_private.h"
#include "ui_harness.h"

namespace vorna::ui {
namespace {

namespace test_ui = vorna::test::ui;
using api::Priority;
using api::UtcInstant;
using store::DaySection;
using test_ui::Note;

UtcInstant utc(int year, unsigned month, unsigned day, unsigned hour, unsigned minute = 0) {
    return api::utc_instant_from_civil(year, month, day, hour, minute, 0);
}

class InboxWindowTest : public test_ui::UiTest {
  protected:
    static void SetUpTestSuite() {
        application_ = adw_application_new("com.vornaapp.VornaTests.Inbox", G_APPLICATION_NON_UNIQUE);
        // The program's icons: the application adds its bundle's to the icon theme.
        g_object_set(application_, "resource-base-path", "/com/vornaapp/Vorna", nullptr);
        ASSERT_TRUE(g_application_register(G_APPLICATION(application_), nullptr, nullptr));
    }
    static void TearDownTestSuite() { g_clear_object(&application_); }

    // The visible texts of the window against the full render.
    static void expect_matches_full_render(VornaWindow* window, store::Inbox& inbox,
                                           const std::string& step) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(test_ui::settle(window));
        const test_ui::FullRender full = test_ui::full_render(inbox, test_ui::window_day_frame(window));
        const std::vector<Rendered> shown = test_ui::shown_rows(window);
        ASSERT_EQ(shown.size(), full.rows.size());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            ASSERT_EQ(shown[i], full.rows[i]) << "row " << i << " (notification " << full.rows[i].id << ")";
        }
        EXPECT_EQ(test_ui::shown_sections(window), full.sections);
        const InboxState& state = state_of(window).inbox;
        ASSERT_TRUE(state.snapshot.has_value());
        EXPECT_EQ(state.snapshot->page, full.page);
        // What the page decides besides the rows.
        GtkStack* content = inbox_pane_content(window->inbox_pane);
        EXPECT_STREQ(gtk_stack_get_visible_child_name(content),
                     full.page.content == store::InboxContent::Rows ? "list" : "empty");
        EXPECT_EQ(g_action_group_get_action_enabled(G_ACTION_GROUP(window), "mark-all-read"),
                  full.page.unread_total > 0);
        EXPECT_EQ(g_action_group_get_action_enabled(G_ACTION_GROUP(window), "clear-all"),
                  full.page.total > 0);
        EXPECT_STREQ(adw_window_title_get_title(window->inbox_title),
                     full.page.filter.folder == store::InboxFolder::Unread ? "Unread" : "Inbox");
    }

    static inline AdwApplication* application_ = nullptr;
};

// A mixed inbox: three applications, every priority, today, yesterday and
// earlier, some with bodies and links.
std::vector<api::SyncOp> mixed_notes(std::int64_t first, std::int64_t count) {
    const char* applications[] = {"Build", "Mail", "Backups"};
    const Priority priorities[] = {Priority::VeryLow, Priority::Moderate, Priority::Normal, Priority::High,
                                   Priority::Emergency};
    std::vector<api::SyncOp> ops;
    for (std::int64_t id = first; id < first + count; ++id) {
        Note note;
        note.id = id;
        note.application = applications[id % 3];
        note.priority = priorities[id % 5];
        note.event = "Event " + std::to_string(id) + (id % 7 == 0 ? " disk full" : "");
        if (id % 2 == 0) note.description = "Body of " + std::to_string(id);
        if (id % 4 == 0) note.url = "https://ci.example.org/run/" + std::to_string(id);
        // Newer ids are newer: from mid-2025 up to this morning.
        note.date = UtcInstant{utc(2026, 3, 18, 9).seconds - (first + count - id) * 3000, 0};
        ops.push_back(test_ui::upsert_op(note));
    }
    return ops;
}

TEST_F(InboxWindowTest, TheListShowsWhatTheFullRenderGivesThroughEveryKindOfChange) {
    test_ui::InboxRig rig;
    test_ui::apply_page(rig.store(), mixed_notes(1, 300), {.read_watermark = 100});
    VornaWindow* window = rig.open_window(application_, 1400);
    store::Inbox& inbox = rig.inbox();
    expect_matches_full_render(window, inbox, "first page");

    test_ui::apply_page(rig.store(), mixed_notes(301, 5));
    expect_matches_full_render(window, inbox, "a sync page with new notifications");

    Note edited{.id = 250, .application = "Mail", .event = "Edited", .description = "new body"};
    edited.date = utc(2026, 3, 17, 12);
    test_ui::apply_page(rig.store(), {test_ui::upsert_op(edited), test_ui::delete_op(40)});
    expect_matches_full_render(window, inbox, "an edit and a deletion");

    test_ui::apply_page(rig.store(), {}, {.read_watermark = 180});
    expect_matches_full_render(window, inbox, "read elsewhere");

    store::begin_pending_delete(rig.store(), 299);
    expect_matches_full_render(window, inbox, "a pending delete shown");
    store::end_pending_delete(rig.store(), 299);
    expect_matches_full_render(window, inbox, "and withdrawn");

    const store::PendingTicket read_ticket = store::begin_pending_mark_read(rig.store(), 305);
    expect_matches_full_render(window, inbox, "a pending mark-all-read");
    store::end_pending_mark_read(rig.store(), read_ticket);
    const store::PendingTicket clear_ticket = store::begin_pending_clear_all(rig.store(), 305);
    expect_matches_full_render(window, inbox, "a pending clear-all");
    store::end_pending_clear_all(rig.store(), clear_ticket);
    expect_matches_full_render(window, inbox, "the clear-all withdrawn");

    apply_facet_choice(window, FacetChoice{std::string("Mail")});
    expect_matches_full_render(window, inbox, "one application");
    apply_facet_choice(window, FacetChoice{Priority::High});
    expect_matches_full_render(window, inbox, "and one priority");
    apply_facet_choice(window, FacetChoice{store::InboxFolder::Unread});
    expect_matches_full_render(window, inbox, "unread only");
    gtk_search_bar_set_search_mode(window->search_bar, TRUE);
    gtk_editable_set_text(GTK_EDITABLE(window->search_entry), "DISK");
    ASSERT_TRUE(test_ui::wait_until([&] { return store::inbox_filter_snapshot(inbox).search == "DISK"; }));
    expect_matches_full_render(window, inbox, "a search on top");
    reset_inbox_filter(window);
    expect_matches_full_render(window, inbox, "the filter cleared");
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(window->search_entry)), "");

    gtk_search_bar_set_search_mode(window->search_bar, TRUE);
    gtk_editable_set_text(GTK_EDITABLE(window->search_entry), "nothing matches this");
    ASSERT_TRUE(test_ui::wait_until([&] { return !store::inbox_filter_snapshot(inbox).search.empty(); }));
    expect_matches_full_render(window, inbox, "no matches");
    gtk_search_bar_set_search_mode(window->search_bar, FALSE);
    expect_matches_full_render(window, inbox, "the search bar closed");

    // The day moves on: this morning's rows become yesterday's.
    rig.clock().set("UTC", 2026, 3, 19, 8, 30);
    update_day_frame(window);
    render_inbox(window);
    expect_matches_full_render(window, inbox, "after midnight");

    rig.clock_format().set_clock_format(desktop::ClockFormat::TwelveHour);
    expect_matches_full_render(window, inbox, "the 12-hour clock");

    rig.clock().set("America/New_York", 2026, 3, 19, 4, 30);
    update_day_frame(window);
    render_inbox(window);
    expect_matches_full_render(window, inbox, "another time zone");

    apply_facet_choice(window, FacetChoice{store::InboxFolder::Unread});
    test_ui::apply_page(rig.store(), {}, {.read_watermark = 400});
    expect_matches_full_render(window, inbox, "all read in the unread folder");

    ASSERT_TRUE(store::reset_notification_cache(rig.store()).has_value());
    expect_matches_full_render(window, inbox, "the cache emptied");
    test_ui::InboxRig::close_window(window);
}

TEST_F(InboxWindowTest, AnUnchangedRenderTouchesNoWidget) {
    test_ui::InboxRig rig;
    test_ui::apply_page(rig.store(), mixed_notes(1, 500), {.read_watermark = 200});
    VornaWindow* window = rig.open_window(application_, 1400);
    const std::uint64_t binds = inbox_pane_bind_count(window->inbox_pane);
    const std::uint64_t renders = state_of(window).inbox.figures.renders;
    EXPECT_GT(binds, 0U);

    // Every trigger of a render: a store change that changes nothing shown
    // (only the cursor moves), activation, an explicit render.
    test_ui::apply_page(rig.store(), {test_ui::upsert_op(Note{.id = 77})}, {});
    render_inbox(window);
    update_day_frame(window);
    render_inbox(window);
    ASSERT_TRUE(test_ui::settle(window));
    test_ui::wait_for_draw(GTK_WIDGET(window));
    // Row 77 was rewritten with other texts: that one is a change. Do it
    // again with the same texts: nothing.
    const std::uint64_t after_change = inbox_pane_bind_count(window->inbox_pane);
    const std::uint64_t renders_after_change = state_of(window).inbox.figures.renders;
    EXPECT_EQ(renders_after_change, renders + 1);
    test_ui::apply_page(rig.store(), {test_ui::upsert_op(Note{.id = 77})}, {});
    render_inbox(window);
    ASSERT_TRUE(test_ui::settle(window));
    test_ui::wait_for_draw(GTK_WIDGET(window));
    EXPECT_EQ(inbox_pane_bind_count(window->inbox_pane), after_change);
    EXPECT_EQ(state_of(window).inbox.figures.renders, renders_after_change);
    EXPECT_LE(after_change - binds, 1U) << "only the rewritten row, if it is on screen";
    test_ui::InboxRig::close_window(window);
}

TEST_F(InboxWindowTest, ABackgroundChangeRebindsOnlyTheRowsThatChanged) {
    test_ui::InboxRig rig;
    test_ui::apply_page(rig.store(), mixed_notes(1, 1000), {.read_watermark = 995});
    VornaWindow* window = rig.open_window(application_, 1400);
    GListModel* model = G_LIST_MODEL(inbox_pane_model(window->inbox_pane));

    // A row that goes lets one more row in below the rows the list keeps
    // widgets for: that one is bound too, and no other.
    struct Step {
        const char* what;
        std::function<void()> change;
        std::uint64_t rebinds;
    };
    const Step steps[] = {
        {"one new notification at the top", [&] { test_ui::apply_page(rig.store(), mixed_notes(1001, 1)); },
         1},
        {"one read elsewhere", [&] { test_ui::apply_page(rig.store(), {}, {.read_watermark = 996}); }, 1},
        {"one deleted", [&] { test_ui::apply_page(rig.store(), {test_ui::delete_op(999)}); }, 1},
        {"a delete overlay shown", [&] { store::begin_pending_delete(rig.store(), 998); }, 1},
        {"and withdrawn", [&] { store::end_pending_delete(rig.store(), 998); }, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::uint64_t binds = inbox_pane_bind_count(window->inbox_pane);
        const std::uint64_t items = inbox_list_model_items_made(inbox_pane_model(window->inbox_pane));
        step.change();
        ASSERT_TRUE(test_ui::settle(window));
        test_ui::wait_for_draw(GTK_WIDGET(window));
        EXPECT_LE(inbox_pane_bind_count(window->inbox_pane) - binds, step.rebinds);
        // No more items than rows that changed (a removal may bring one row
        // up from below the rows the list keeps widgets for).
        EXPECT_LE(inbox_list_model_items_made(inbox_pane_model(window->inbox_pane)) - items,
                  step.rebinds + 1);
        EXPECT_EQ(test_ui::shown_rows(window),
                  test_ui::full_render(rig.inbox(), test_ui::window_day_frame(window)).rows);
    }
    // 1,000 rows under their three headings.
    EXPECT_EQ(g_list_model_get_n_items(model), 1003U);
    test_ui::InboxRig::close_window(window);
}

TEST_F(InboxWindowTest, NewNotificationsComeIntoViewWhileTheListIsAtTheTop) {
    // A first sync brings the oldest page first: the list must not stay on
    // it while newer pages arrive above it.
    test_ui::InboxRig rig;
    // The oldest page first: the list starts with the earlier section.
    std::vector<api::SyncOp> oldest = mixed_notes(1, 100);
    for (api::SyncOp& op : oldest) op.notification->date.seconds -= 30 * 86400;
    test_ui::apply_page(rig.store(), oldest, {.read_watermark = 50});
    VornaWindow* window = rig.open_window(application_, 800, 640);
    GtkAdjustment* adjustment =
        gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(inbox_pane_list(window->inbox_pane)));
    test_ui::wait_for_draw(GTK_WIDGET(window));
    ASSERT_EQ(gtk_adjustment_get_value(adjustment), gtk_adjustment_get_lower(adjustment));
    for (std::int64_t first = 101; first <= 301; first += 100) {
        test_ui::apply_page(rig.store(), mixed_notes(first, 100));
        ASSERT_TRUE(test_ui::settle(window));
        test_ui::wait_for_draw(GTK_WIDGET(window));
        test_ui::wait_for_draw(GTK_WIDGET(window));
        EXPECT_EQ(gtk_adjustment_get_value(adjustment), gtk_adjustment_get_lower(adjustment))
            << "after the page from " << first;
    }
    // Pages written back to back, as a first sync writes them, while the
    // list works out the pages before: the list ends on the last one.
    for (std::int64_t first = 401; first <= 2401; first += 100) {
        test_ui::apply_page(rig.store(), mixed_notes(first, 100));
        g_main_context_iteration(nullptr, FALSE);
    }
    expect_matches_full_render(window, rig.inbox(), "after pages back to back");
    test_ui::InboxRig::close_window(window);
}

TEST_F(InboxWindowTest, ANewListAtTheTopShowsTheRowsInViewFirstThenTheRest) {
    test_ui::InboxRig rig;
    test_ui::apply_page(rig.store(), mixed_notes(1, 1000), {.read_watermark = 400});
    VornaWindow* window = rig.open_window(application_, 800, 640);
    GListModel* model = G_LIST_MODEL(inbox_pane_model(window->inbox_pane));
    GtkWidget* list = GTK_WIDGET(inbox_pane_list(window->inbox_pane));

    // Waits for the window to take the next page, and answers how many
    // entries the list was told then.
    gtk_search_bar_set_search_mode(window->search_bar, TRUE);
    // Only the test's own emissions count.
    g_object_set(window->search_entry, "search-delay", G_MAXUINT, nullptr);
    const auto search_for = [](VornaWindow* shown, const char* text) {
        gtk_editable_set_text(GTK_EDITABLE(shown->search_entry), text);
        g_signal_emit_by_name(shown->search_entry, "search-changed");
    };
    const auto told_when_rendered = [&](const std::function<void()>& change) {
        const std::uint64_t renders = state_of(window).inbox.figures.renders;
        change();
        EXPECT_TRUE(test_ui::wait_until([&] { return state_of(window).inbox.figures.renders > renders; }));
        return g_list_model_get_n_items(model);
    };
    // The entries in view: the list lays out only those.
    const auto entries_in_view = [&] {
        guint shown = 0;
        for (GtkWidget* child = gtk_widget_get_first_child(list); child != nullptr;
             child = gtk_widget_get_next_sibling(child)) {
            if (gtk_widget_get_child_visible(child) && gtk_widget_get_height(child) > 0) ++shown;
        }
        return shown;
    };

    struct Step {
        const char* what;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"one application", [&] { apply_facet_choice(window, FacetChoice{std::string("Mail")}); }},
        {"another application", [&] { apply_facet_choice(window, FacetChoice{std::string("Build")}); }},
        {"a search", [&] { search_for(window, "disk"); }},
        {"the search cleared", [&] { search_for(window, ""); }},
        // A third of them lists: more than a few frames' worth at the top.
        {"a page of new notifications at the top",
         [&] { test_ui::apply_page(rig.store(), mixed_notes(2001, 100)); }},
    };
    std::uint64_t rows_built = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const guint told = told_when_rendered(step.change);
        const guint total = inbox_pane_page(window->inbox_pane)->size();
        if (total > 300) {
            EXPECT_LT(told, total) << "the rest comes on the next frames";
        }
        expect_matches_full_render(window, rig.inbox(), step.what);
        test_ui::wait_for_draw(GTK_WIDGET(window));
        EXPECT_GE(told, entries_in_view()) << "the first frame fills the view";
        EXPECT_FALSE(inbox_pane_growing(window->inbox_pane));
        // From the second change on, the rows of the list items that went
        // serve the new ones.
        if (rows_built != 0) {
            EXPECT_EQ(inbox_pane_rows_built(window->inbox_pane), rows_built);
        }
        rows_built = inbox_pane_rows_built(window->inbox_pane);
    }

    // A background change while the rest is still to come: the list is told
    // the rest first, and the change leads from the whole page.
    told_when_rendered([&] { apply_facet_choice(window, FacetChoice{std::string("Build")}); });
    ASSERT_TRUE(inbox_pane_growing(window->inbox_pane));
    test_ui::apply_page(rig.store(), mixed_notes(1001, 3), {.read_watermark = 600});
    expect_matches_full_render(window, rig.inbox(), "a page while the rest was to come");

    // A selected row far down the new list is selected once it is told.
    ASSERT_FALSE(inbox_pane_growing(window->inbox_pane));
    set_selection(window, {250});
    ASSERT_TRUE(test_ui::settle(window));
    told_when_rendered([&] { apply_facet_choice(window, FacetChoice{std::string("Mail")}); });
    ASSERT_TRUE(test_ui::settle(window));
    {
        const auto position = inbox_list_model_position_of(inbox_pane_model(window->inbox_pane), 250);
        ASSERT_TRUE(position.has_value());
        EXPECT_GT(*position, 200U);
        GtkSelectionModel* selection = GTK_SELECTION_MODEL(gtk_list_view_get_model(GTK_LIST_VIEW(list)));
        EXPECT_TRUE(gtk_selection_model_is_selected(selection, *position));
    }
    set_selection(window, {});
    apply_facet_choice(window, FacetChoice{std::string("Mail")});
    expect_matches_full_render(window, rig.inbox(), "every application again");

    // Away from the top the view stays where it is: the change is told as
    // splices, not as a new list.
    GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(list));
    gtk_adjustment_set_value(adjustment, gtk_adjustment_get_upper(adjustment) / 2);
    test_ui::wait_for_draw(GTK_WIDGET(window));
    const double scrolled = gtk_adjustment_get_value(adjustment);
    ASSERT_GT(scrolled, 0);
    told_when_rendered([&] { apply_facet_choice(window, FacetChoice{store::InboxFolder::Unread}); });
    EXPECT_FALSE(inbox_pane_growing(window->inbox_pane));
    expect_matches_full_render(window, rig.inbox(), "the unread folder, scrolled down");
    EXPECT_GT(gtk_adjustment_get_value(adjustment), 0);
    test_ui::InboxRig::close_window(window);
}

TEST_F(InboxWindowTest, EmptyStatesFollowThePage) {
    test_ui::InboxRig rig;
    VornaWindow* window = rig.open_window(application_, 1400);
    AdwStatusPage* empty = inbox_pane_empty_page(window->inbox_pane);
    GtkStack* content = inbox_pane_content(window->inbox_pane);
    EXPECT_STREQ(gtk_stack_get_visible_child_name(content), "empty");
    EXPECT_STREQ(adw_status_page_get_icon_name(empty), "emblem-important-symbolic");
    EXPECT_STREQ(adw_status_page_get_title(empty), "No Notifications");

    test_ui::apply_page(rig.store(), mixed_notes(1, 10), {.read_watermark = 10});
    ASSERT_TRUE(test_ui::settle(window));
    EXPECT_STREQ(gtk_stack_get_visible_child_name(content), "list");

    apply_facet_choice(window, FacetChoice{store::InboxFolder::Unread});
    ASSERT_TRUE(test_ui::settle(window));
    EXPECT_STREQ(gtk_stack_get_visible_child_name(content), "empty");
    EXPECT_STREQ(adw_status_page_get_icon_name(empty), "object-select-symbolic");
    EXPECT_STREQ(adw_status_page_get_title(empty), "All Caught Up");

    apply_facet_choice(window, FacetChoice{std::string("Mail")});
    ASSERT_TRUE(test_ui::settle(window));
    EXPECT_STREQ(adw_status_page_get_icon_name(empty), "edit-find-symbolic");
    EXPECT_STREQ(adw_status_page_get_title(empty), "No Matching Notifications");
    test_ui::InboxRig::close_window(window);
}

}  // namespace
}  // namespace vorna::ui
