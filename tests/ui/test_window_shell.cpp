// The main window as a shell, before and without the core: its template,
// the icons it names, the layout tiers the breakpoints select, the desktop's
// text scale, toasts, the dialogs it hosts one per kind, and that it goes
// away completely. Then its day frame once wired: the timer that moves
// "today" at local midnight and the watch on the system's time zone.

#include <adwaita.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/timerfd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <format>
#include <string>
#include <vector>

#include "config.h"
#include "desktop/clock.h"
#include "detail_rig.h"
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
    static void SetUpTestSuite() { application_ = shell_application(); }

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

  public:
    // The program's resource base path: the window finds its icons below it.
    static AdwApplication* shell_application() {
        static AdwApplication* application = [] {
            auto* made = ADW_APPLICATION(g_object_new(
                ADW_TYPE_APPLICATION, "application-id", "com.vornaapp.VornaTests.Shell", "flags",
                G_APPLICATION_NON_UNIQUE, "resource-base-path", VORNA_RESOURCE_BASE_PATH, nullptr));
            EXPECT_TRUE(g_application_register(G_APPLICATION(made), nullptr, nullptr));
            return made;
        }();
        return application;
    }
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

// Every icon name the widgets under `root` show.
void collect_icon_names(GtkWidget* root, std::vector<std::string>& names) {
    const char* name = nullptr;
    if (GTK_IS_BUTTON(root)) name = gtk_button_get_icon_name(GTK_BUTTON(root));
    if (GTK_IS_MENU_BUTTON(root)) name = gtk_menu_button_get_icon_name(GTK_MENU_BUTTON(root));
    if (GTK_IS_IMAGE(root) && gtk_image_get_storage_type(GTK_IMAGE(root)) == GTK_IMAGE_ICON_NAME) {
        name = gtk_image_get_icon_name(GTK_IMAGE(root));
    }
    if (ADW_IS_STATUS_PAGE(root)) name = adw_status_page_get_icon_name(ADW_STATUS_PAGE(root));
    if (name != nullptr) names.emplace_back(name);
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        collect_icon_names(child, names);
    }
}

TEST_F(WindowShellTest, EveryIconTheWindowNamesIsInTheBundleOrTheIconTheme) {
    VornaWindow* window = present_window(1000);
    std::vector<std::string> names;
    for (const char* page : {"starting", "locked", "signed-out", "signed-in", "unavailable"}) {
        collect_icon_names(gtk_stack_get_child_by_name(window->surfaces, page), names);
    }
    // The facets toggle shows the filled funnel while a filter is set.
    names.emplace_back("funnel-symbolic");
    EXPECT_NE(std::ranges::find(names, "funnel-outline-symbolic"), names.end());
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(gtk_widget_get_display(GTK_WIDGET(window)));
    for (const std::string& name : names) {
        EXPECT_TRUE(gtk_icon_theme_has_icon(theme, name.c_str())) << name;
    }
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

// The window wired to a core (from the real bootstrap, against the service
// double), for its day frame.
class WindowDayFrameTest : public test_ui::UiTest {
  protected:
    static void SetUpTestSuite() { test_ui::CoreRig::start_suite(); }
    static void TearDownTestSuite() { test_ui::CoreRig::stop_suite(); }

    void SetUp() override {
        UiTest::SetUp();
        rig_ = std::make_unique<test_ui::CoreRig>();
        ASSERT_TRUE(rig_->ok()) << rig_->error();
    }
    void TearDown() override {
        if (window_ != nullptr) {
            VornaWindow* window = std::exchange(window_, nullptr);
            g_object_ref(window);
            gtk_window_destroy(GTK_WINDOW(window));
            test_ui::drain();
            g_assert_finalize_object(window);
        }
        rig_.reset();
        set_localtime_path("/etc/localtime");
        UiTest::TearDown();
    }

    VornaWindow* wired_window() {
        window_ = vorna_window_new(WindowShellTest::shell_application());
        gtk_window_present(GTK_WINDOW(window_));
        test_ui::wait_for_draw(GTK_WIDGET(window_));
        restore_and_wire_window(window_, rig_->parts(), desktop::system_local_clock(),
                                desktop::read_clock_format());
        return window_;
    }

    const DayFrame& frame() const { return *state_of(window_).inbox.day_frame; }

    std::unique_ptr<test_ui::CoreRig> rig_;
    VornaWindow* window_ = nullptr;
};

// A POSIX zone "XYZ±hh:mm:ss" whose offset from UTC is `offset` seconds east.
std::string zone_east_of_utc(long offset) {
    // POSIX counts west of Greenwich as positive.
    const char sign = offset >= 0 ? '-' : '+';
    const long magnitude = std::labs(offset);
    return std::format("XYZ{}{:02}:{:02}:{:02}", sign, magnitude / 3600, (magnitude / 60) % 60,
                       magnitude % 60);
}

// The zone, to the second, whose local midnight comes `ahead` seconds from now.
long offset_with_midnight_in(std::time_t ahead) {
    const std::time_t midnight = std::time(nullptr) + ahead;
    // Local time = UTC + offset; at `midnight` it must be a multiple of a day.
    long offset = -static_cast<long>(midnight % 86400);
    if (offset < -43200) offset += 86400;
    return offset;
}

TEST_F(WindowDayFrameTest, TheDayMovesOnAtLocalMidnightAndTheTimerIsArmedForTheNext) {
    const long offset = offset_with_midnight_in(3);
    const std::string zone = zone_east_of_utc(offset);
    // GLib keeps the seconds of such a zone (the test relies on them).
    GTimeZone* parsed = g_time_zone_new_identifier(zone.c_str());
    ASSERT_NE(parsed, nullptr) << zone;
    EXPECT_EQ(g_time_zone_get_offset(parsed, 0), offset) << zone;
    g_time_zone_unref(parsed);

    test_ui::ScopedTimeZone pinned(zone.c_str());
    wired_window();
    ASSERT_TRUE(state_of(window_).inbox.day_frame.has_value());
    const api::UtcInstant today = frame().today_start;
    const api::UtcInstant tomorrow = frame().tomorrow;
    EXPECT_GT(tomorrow.seconds, std::time(nullptr)) << "midnight came before the window was wired";
    EXPECT_EQ(tomorrow.seconds - today.seconds, 86400);

    // The timer fires at midnight: the next day is today, the rows were
    // rendered in the new frame, and the timer waits for the next midnight.
    ASSERT_TRUE(test_ui::wait_until([&] { return frame().today_start == tomorrow; }, std::chrono::seconds(8)))
        << "still " << frame().today_start.seconds << ", midnight at " << tomorrow.seconds;
    EXPECT_EQ(frame().yesterday_start, today);
    // The rows are worked out off the main thread: the new frame's snapshot follows.
    const auto rendered_in = [&](api::UtcInstant start) {
        const auto& snapshot = state_of(window_).inbox.snapshot;
        return snapshot.has_value() && snapshot->frame.today_start == start;
    };
    EXPECT_TRUE(test_ui::wait_until([&] { return rendered_in(tomorrow); }, std::chrono::seconds(5)));
    itimerspec armed{};
    ASSERT_EQ(timerfd_gettime(state_of(window_).inbox.timer_fd, &armed), 0);
    EXPECT_GT(armed.it_value.tv_sec, 86400 - 10);
    EXPECT_LE(armed.it_value.tv_sec, 86400);
}

TEST_F(WindowDayFrameTest, AChangeOfTheSystemZoneRendersTheDayFrameAgain) {
    vorna::test::TempDir directory;
    const std::string localtime = directory.path() + "/localtime";
    ASSERT_TRUE(g_file_set_contents(localtime.c_str(), "UTC\n", -1, nullptr));
    set_localtime_path(localtime);
    test_ui::ScopedTimeZone pinned("UTC");
    wired_window();
    ASSERT_TRUE(state_of(window_).inbox.day_frame.has_value());
    const api::UtcInstant utc_today = frame().today_start;
    EXPECT_EQ(utc_today.seconds % 86400, 0);

    // The system's zone changes (the file is replaced, as tools do), and
    // with it what the local clock reads: five hours east of UTC.
    test_ui::ScopedTimeZone moved("XYZ-05:00:00");
    const std::string replacement = localtime + ".new";
    ASSERT_TRUE(g_file_set_contents(replacement.c_str(), "XYZ-05:00:00\n", -1, nullptr));
    ASSERT_EQ(g_rename(replacement.c_str(), localtime.c_str()), 0);
    ASSERT_TRUE(
        test_ui::wait_until([&] { return frame().today_start != utc_today; }, std::chrono::seconds(5)));
    EXPECT_EQ((frame().today_start.seconds + 5 * 3600) % 86400, 0);
    // The rows follow once worked out off the main thread.
    EXPECT_TRUE(test_ui::wait_until(
        [&] {
            const auto& snapshot = state_of(window_).inbox.snapshot;
            return snapshot.has_value() && snapshot->frame.today_start == frame().today_start;
        },
        std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vorna::ui
