// The main window as a shell, before and without the core: its template,
// the layout tiers the breakpoints select, the desktop's text scale, toasts,
// the dialogs it hosts one per kind, and that it goes away completely.

#include <adwaita.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/shortcuts_dialog.h"
#include "ui/window.h"
#include "ui/window_private.h"
#include "ui_harness.h"

namespace vorna::ui {
namespace {

namespace test_ui = vorna::test::ui;

class WindowShellTest : public test_ui::UiTest {
  protected:
    // One registered application for the program: GIO registers an
    // application once per process.
    static void SetUpTestSuite() {
        application_ = adw_application_new("com.vornaapp.VornaTests.Shell", G_APPLICATION_NON_UNIQUE);
        ASSERT_TRUE(g_application_register(G_APPLICATION(application_), nullptr, nullptr));
    }
    static void TearDownTestSuite() { g_clear_object(&application_); }

    // A new window, presented at `width` (in pixels; the text scale is 1).
    VornaWindow* present_window(int width, int height = 700) {
        VornaWindow* window = vorna_window_new(application_);
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        gtk_window_present(GTK_WINDOW(window));
        test_ui::wait_for_draw(GTK_WIDGET(window));
        return window;
    }

    // Gives the window's content (what the breakpoints measure) `width`.
    // The default size also counts the frame the decorations draw around
    // the content, so it is offset by that. The harness's resize would
    // replace the window's minimum size, which the breakpoints need.
    static void resize(VornaWindow* window, int width, int height = 700) {
        GtkWidget* content = adw_application_window_get_content(ADW_APPLICATION_WINDOW(window));
        int default_width = 0;
        gtk_window_get_default_size(GTK_WINDOW(window), &default_width, nullptr);
        const int frame = default_width - gtk_widget_get_width(content);
        gtk_window_set_default_size(GTK_WINDOW(window), width + frame, height);
        test_ui::wait_until([&] { return gtk_widget_get_width(content) == width; });
        test_ui::wait_for_draw(GTK_WIDGET(window));
    }

    // Destroys the window and checks nothing of ours kept it alive.
    static void close_for_good(VornaWindow* window) {
        g_object_ref(window);
        gtk_window_destroy(GTK_WINDOW(window));
        test_ui::drain();
        g_assert_finalize_object(window);
    }

    static inline AdwApplication* application_ = nullptr;
};

std::string shell_tier(VornaWindow* window) {
    g_autofree char* tier = nullptr;
    g_object_get(window, "shell-tier", &tier, nullptr);
    return tier != nullptr ? tier : "(null)";
}

bool action_enabled(VornaWindow* window, const char* name) {
    return g_action_group_get_action_enabled(G_ACTION_GROUP(window), name);
}

TEST_F(WindowShellTest, ANewWindowBindsEveryChildAndStartsOnTheStartingPage) {
    VornaWindow* window = present_window(1024);
    const std::vector<gpointer> children = {
        window->toasts,         window->surfaces,
        window->footer,         window->introduction,
        window->sign_in_button, window->cancel_sign_in_button,
        window->notice_label,   window->waiting_label,
        window->retry_content,  window->unavailable_detail,
        window->facet_split,    window->inbox_split,
        window->detail_body,    window->delete_button,
        window->inbox_title,    window->inbox_pane,
        window->facet_pane,     window->facets_toggle,
        window->inbox_page,     window->search_bar,
        window->search_entry,   window->alert_banner,
        window->update_banner,
    };
    for (gpointer child : children) EXPECT_NE(child, nullptr);
    EXPECT_STREQ(gtk_stack_get_visible_child_name(window->surfaces), "starting");
    EXPECT_EQ(shell_tier(window), "");
    // The alert banner's last two words stay on one line.
    const std::string banner = adw_banner_get_title(window->alert_banner);
    EXPECT_NE(banner.rfind("\u00a0"), std::string::npos) << banner;
    EXPECT_EQ(banner.find(' ', banner.rfind("\u00a0")), std::string::npos) << banner;
    // Nothing is selected: neither delete nor close-detail does anything.
    EXPECT_FALSE(action_enabled(window, "close-detail"));
    EXPECT_FALSE(action_enabled(window, "delete-notification"));
    EXPECT_FALSE(action_enabled(window, "delete-selection"));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window->delete_button)));
    close_for_good(window);
}

TEST_F(WindowShellTest, BreakpointsSelectTheTierAtTheirExactWidths) {
    struct Case {
        int width;
        const char* tier;
        bool facets_collapsed;
        bool inbox_collapsed;
    };
    // The wide layout needs 880 px with its sidebar docked (200 + 320 +
    // 360), so it starts there: at 840 it would overflow the window.
    const Case cases[] = {
        {1000, "", false, false},     {880, "", false, false},      {879, "medium", true, false},
        {840, "medium", true, false}, {839, "medium", true, false}, {700, "medium", true, false},
        {680, "medium", true, false}, {679, "narrow", true, true},  {600, "narrow", true, true},
        {360, "narrow", true, true},
    };
    VornaWindow* window = present_window(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        resize(window, c.width);
        ASSERT_TRUE(test_ui::wait_until([&] { return shell_tier(window) == c.tier; }))
            << shell_tier(window) << " at "
            << gtk_widget_get_width(adw_application_window_get_content(ADW_APPLICATION_WINDOW(window)));
        EXPECT_EQ(adw_overlay_split_view_get_collapsed(window->facet_split), c.facets_collapsed);
        EXPECT_EQ(adw_navigation_split_view_get_collapsed(window->inbox_split), c.inbox_collapsed);
        const bool wide = std::string(c.tier).empty();
        EXPECT_EQ(adw_overlay_split_view_get_min_sidebar_width(window->facet_split), wide ? 200 : 240);
        EXPECT_EQ(adw_overlay_split_view_get_max_sidebar_width(window->facet_split), wide ? 280 : 320);
        EXPECT_DOUBLE_EQ(adw_overlay_split_view_get_sidebar_width_fraction(window->facet_split),
                         wide ? 0.25 : 0.8);
        EXPECT_EQ(adw_navigation_split_view_get_min_sidebar_width(window->inbox_split), 320);
        EXPECT_EQ(adw_navigation_split_view_get_max_sidebar_width(window->inbox_split), 420);
    }
    close_for_good(window);
}

TEST_F(WindowShellTest, EveryTierWriteAppliesAndNotifiesAlsoWhenUnchanged) {
    VornaWindow* window = present_window(1000);
    int notifies = 0;
    g_signal_connect(window, "notify::shell-tier",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) { ++*static_cast<int*>(data); }),
                     &notifies);
    g_object_set(window, "shell-tier", "medium", nullptr);
    g_object_set(window, "shell-tier", "medium", nullptr);
    EXPECT_EQ(notifies, 2);
    EXPECT_TRUE(adw_overlay_split_view_get_collapsed(window->facet_split));
    g_object_set(window, "shell-tier", "anything else", nullptr);
    EXPECT_FALSE(adw_overlay_split_view_get_collapsed(window->facet_split));
    close_for_good(window);
}

TEST_F(WindowShellTest, TheSidebarHiddenInTheWideLayoutStaysHiddenAfterAnOverlayLayout) {
    VornaWindow* window = present_window(1000);
    adw_overlay_split_view_set_show_sidebar(window->facet_split, FALSE);
    resize(window, 760);
    ASSERT_TRUE(test_ui::wait_until([&] { return shell_tier(window) == "medium"; }));
    // Opening and closing the overlay does not change the remembered choice.
    adw_overlay_split_view_set_show_sidebar(window->facet_split, TRUE);
    adw_overlay_split_view_set_show_sidebar(window->facet_split, FALSE);
    adw_overlay_split_view_set_show_sidebar(window->facet_split, TRUE);
    resize(window, 1000);
    ASSERT_TRUE(test_ui::wait_until([&] { return shell_tier(window).empty(); }));
    EXPECT_FALSE(adw_overlay_split_view_get_show_sidebar(window->facet_split));
    EXPECT_FALSE(state_of(window).layout.facets_shown);
    close_for_good(window);
}

TEST_F(WindowShellTest, WidthRequestsFollowTheDesktopTextScale) {
    VornaWindow* window = present_window(1000);
    GtkWidget* page = GTK_WIDGET(adw_navigation_split_view_get_content(window->inbox_split));
    auto requests = [&] {
        int window_width = 0;
        int page_width = 0;
        gtk_widget_get_size_request(GTK_WIDGET(window), &window_width, nullptr);
        gtk_widget_get_size_request(page, &page_width, nullptr);
        return std::make_pair(window_width, page_width);
    };
    struct Case {
        int dpi;
        int expected;
    };
    // 1.25 scales 360 to 450; below one dot per inch counts as unscaled; a
    // real factor below 1 (72 dpi) is kept.
    const Case cases[] = {{122880, 450}, {98304, 360}, {0, 360}, {-1, 360}, {73728, 270}};
    GtkSettings* settings = gtk_settings_get_default();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpi);
        g_object_set(settings, "gtk-xft-dpi", c.dpi, nullptr);
        EXPECT_EQ(requests(), std::make_pair(c.expected, c.expected));
    }
    gtk_settings_reset_property(settings, "gtk-xft-dpi");
    close_for_good(window);
}

TEST_F(WindowShellTest, ToastsShowTheirTextAsTyped) {
    VornaWindow* window = present_window(1000);
    // A message id without a translation shows as itself: plain text.
    AdwToast* toast = window_show_toast(window, "<b>bold</b> & co");
    EXPECT_FALSE(adw_toast_get_use_markup(toast));
    EXPECT_STREQ(adw_toast_get_title(toast), "<b>bold</b> & co");
    close_for_good(window);
}

TEST_F(WindowShellTest, ActionEnablingIgnoresUnknownActions) {
    VornaWindow* window = present_window(1000);
    window_set_action_enabled(window, "no-such-action", false);
    window_set_action_enabled(window, "refresh", false);
    EXPECT_FALSE(action_enabled(window, "refresh"));
    window_set_action_enabled(window, "refresh", true);
    EXPECT_TRUE(action_enabled(window, "refresh"));
    close_for_good(window);
}

TEST_F(WindowShellTest, DialogsAreHeldOnePerKindAndClosingEmptiesTheSlot) {
    VornaWindow* window = present_window(1000);
    g_action_group_activate_action(G_ACTION_GROUP(window), "show-shortcuts", nullptr);
    AdwDialog* first = state_of(window).dialogs.shortcuts;
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(VORNA_IS_SHORTCUTS_DIALOG(first));
    g_action_group_activate_action(G_ACTION_GROUP(window), "show-shortcuts", nullptr);
    EXPECT_EQ(state_of(window).dialogs.shortcuts, first);
    EXPECT_EQ(adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window)), first);

    // Held here so that a new dialog cannot take the same address.
    g_object_ref(first);
    adw_dialog_close(first);
    ASSERT_TRUE(test_ui::wait_until([&] { return state_of(window).dialogs.shortcuts == nullptr; }));
    g_action_group_activate_action(G_ACTION_GROUP(window), "show-shortcuts", nullptr);
    ASSERT_NE(state_of(window).dialogs.shortcuts, nullptr);
    EXPECT_NE(state_of(window).dialogs.shortcuts, first);
    g_object_unref(first);
    close_for_good(window);
}

TEST_F(WindowShellTest, TheShortcutsDialogListsTheAcceleratorsOfTheTable) {
    VornaWindow* window = present_window(1000);
    g_action_group_activate_action(G_ACTION_GROUP(window), "show-shortcuts", nullptr);
    auto* dialog = VORNA_SHORTCUTS_DIALOG(state_of(window).dialogs.shortcuts);
    ASSERT_NE(dialog, nullptr);
    test_ui::wait_for_draw(GTK_WIDGET(window));
    const std::vector<std::vector<std::string>> expected = {
        {"Ctrl+,"},
        {"F10"},
        {"Ctrl+?"},
        {"F1"},
        {"Ctrl+W"},
        {"Ctrl+Q"},
        {"Ctrl+F"},
        {"Ctrl+R", "F5"},
        {"F9"},
        {"Delete"},
        {"Menu", "Shift+F10"},
        {"Alt+Left"},
    };
    // The application action "quit" is the application's; this test adds it.
    const char* quit[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(GTK_APPLICATION(application_), "app.quit", quit);
    gtk_widget_set_direction(GTK_WIDGET(window), GTK_TEXT_DIR_LTR);
    gtk_widget_unmap(GTK_WIDGET(dialog));
    gtk_widget_map(GTK_WIDGET(dialog));
    EXPECT_EQ(shortcuts_dialog_keycaps(dialog), expected);

    // Right to left, "back" is Alt+Right; the open dialog follows at once.
    gtk_widget_set_direction(GTK_WIDGET(window), GTK_TEXT_DIR_RTL);
    gtk_widget_set_direction(GTK_WIDGET(dialog), GTK_TEXT_DIR_RTL);
    EXPECT_EQ(shortcuts_dialog_keycaps(dialog).back(), std::vector<std::string>{"Alt+Right"});
    gtk_widget_set_direction(GTK_WIDGET(window), GTK_TEXT_DIR_LTR);
    close_for_good(window);
}

TEST_F(WindowShellTest, AWindowDisposedTwiceReleasesNothingMore) {
    VornaWindow* window = present_window(1000);
    g_object_ref(window);
    gtk_window_destroy(GTK_WINDOW(window));
    g_object_run_dispose(G_OBJECT(window));
    test_ui::drain();
    g_assert_finalize_object(window);
}

}  // namespace
}  // namespace vorna::ui
