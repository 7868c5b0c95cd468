// The tours through the real window, wired to a core from the real
// bootstrap: the introduction on the signed-out surface at a narrow and a
// wide width, stepped through with real key presses under Xvfb; the offer of
// the release tour when the session becomes signed in, for every recorded
// release, seen cards and earlier offer of the run; what closing the tour
// writes into a keyfile settings backend, and the next run reading it; the
// what's-new cards opened on request; and screenshots of every card.
//
// Each test keeps its files (the core's data directory and the settings
// keyfile) in a temporary directory of its own. A "run" of the program is a
// tour state loaded from the keyfile and a window wired to it.

#define G_SETTINGS_ENABLE_BACKEND
#include <adwaita.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/clock.h"
#include "desktop/preferences.h"
#include "host/core_bootstrap.h"
#include "host/core_parts.h"
#include "host/session_controller.h"
#include "host/tour_state.h"
#include "ui/tour_cards.h"
#include "ui/tour_dialog.h"
#include "ui/window.h"
#include "ui/window_private.h"
#include "ui_harness.h"

namespace vorna::ui {
namespace {

namespace test_ui = vorna::test::ui;
using host::SessionView;

const std::vector<std::string> kReleaseIds = {"2.0.sources", "2.0.destinations", "2.0.notifications",
                                              "2.0.inbox"};

// Never asked to open anything here; the bootstrap only needs one.
class UnusedOpener final : public desktop::UriOpener {
  public:
    async::Task<desktop::UriOpenResult> open(std::string, GtkWindow*) override {
        co_return std::unexpected(std::string("not in these tests"));
    }
};

// Runs a program to its end; answers its standard output.
std::string run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    g_autofree char* out = nullptr;
    g_autoptr(GError) error = nullptr;
    int status = 0;
    const bool ran = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                                  nullptr, &status, &error);
    EXPECT_TRUE(ran) << (error != nullptr ? error->message : "");
    EXPECT_TRUE(ran && g_spawn_check_wait_status(status, nullptr)) << argv.front() << " " << argv.at(1);
    return out != nullptr ? out : "";
}

// A real key press and release on the X server, to whichever window has the
// input focus.
void key(const char* name) {
    run({"xdotool", "key", "--clearmodifiers", name});
}

std::set<std::string> as_set(const std::vector<std::string>& ids) {
    return {ids.begin(), ids.end()};
}

GtkWidget* carousel_page_holding(AdwCarousel* carousel, GtkWidget* widget) {
    for (guint i = 0; i < adw_carousel_get_n_pages(carousel); ++i) {
        GtkWidget* page = adw_carousel_get_nth_page(carousel, i);
        if (widget == page || gtk_widget_is_ancestor(widget, page)) return page;
    }
    return nullptr;
}

class WindowToursTest : public test_ui::UiTest {
  protected:
    static void SetUpTestSuite() {
        application_ = adw_application_new("com.vornaapp.VornaTests.Tours", G_APPLICATION_NON_UNIQUE);
        // As the program does: the bundle's icons reach the icon theme.
        g_application_set_resource_base_path(G_APPLICATION(application_), "/com/vornaapp/Vorna");
        ASSERT_TRUE(g_application_register(G_APPLICATION(application_), nullptr, nullptr));
    }
    static void TearDownTestSuite() { g_clear_object(&application_); }

    void SetUp() override {
        test_ui::UiTest::SetUp();
        g_autofree char* dir = g_dir_make_tmp("vorna-tours-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        directory_ = dir;
        keyfile_ = directory_ / "settings.keyfile";
        host::BootstrapOptions options;
        options.data_dir = (directory_ / "data").string();
        auto parts = host::core_bootstrap(std::make_shared<UnusedOpener>(), options);
        ASSERT_TRUE(parts.has_value()) << parts.error();
        parts_ = std::make_shared<host::CoreParts>(std::move(*parts));
        ASSERT_EQ(parts_->tour_state->release_pages().size(), 4U);
    }

    void TearDown() override {
        for (VornaWindow* window : windows_) gtk_window_destroy(GTK_WINDOW(window));
        windows_.clear();
        test_ui::drain();
        parts_.reset();
        std::filesystem::remove_all(directory_);
        test_ui::UiTest::TearDown();
    }

    // A settings store over the test's keyfile, as a new process finds it.
    std::shared_ptr<desktop::SettingsStore> keyfile_settings() const {
        GSettingsBackend* backend = g_keyfile_settings_backend_new(keyfile_.c_str(), "/", nullptr);
        desktop::SettingsStoreOptions options;
        options.backend = backend;
        auto store = desktop::settings_store_open(options);
        g_object_unref(backend);
        EXPECT_TRUE(store->persistent());
        return store;
    }

    // What an earlier release of the program left in the settings.
    void seed(std::uint32_t release, const std::vector<std::string>& consumed) const {
        auto store = keyfile_settings();
        store->store_tour_installed_release(release);
        store->store_tour_consumed(consumed);
    }

    // The start of a run: the tour state the bootstrap loads.
    void start_run() {
        parts_->settings = keyfile_settings();
        parts_->tour_state = host::load_tour_state(parts_->settings);
    }

    // The keyfile as written to disk.
    std::optional<std::string> stored(const char* key) const {
        g_autoptr(GKeyFile) file = g_key_file_new();
        if (!g_key_file_load_from_file(file, keyfile_.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
        g_autofree char* value = g_key_file_get_value(file, "com/vornaapp/Vorna", key, nullptr);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }
    std::set<std::string> stored_consumed() const {
        const std::optional<std::string> text = stored("tour-consumed");
        if (!text) return {};
        g_autoptr(GVariant) value =
            g_variant_parse(G_VARIANT_TYPE_STRING_ARRAY, text->c_str(), nullptr, nullptr, nullptr);
        EXPECT_NE(value, nullptr) << *text;
        std::set<std::string> ids;
        if (value == nullptr) return ids;
        g_autofree const char** strings = g_variant_get_strv(value, nullptr);
        for (const char** id = strings; *id != nullptr; ++id) ids.insert(*id);
        return ids;
    }

    // A window wired to the parts, not yet shown.
    VornaWindow* wired_window(int width, int height = 760) {
        VornaWindow* window = vorna_window_new(application_);
        const std::string title = "vorna-tours-" + std::to_string(++serial_);
        gtk_window_set_title(GTK_WINDOW(window), title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        desktop::ClockFormatOptions clock;
        clock.portal_deadline = std::chrono::milliseconds(200);
        std::shared_ptr<desktop::ClockFormatWatcher> format = desktop::read_clock_format_with(clock);
        restore_and_wire_window(window, parts_, desktop::system_local_clock(), format);
        // What the host's session wiring adds: the session actions, here
        // doing nothing (the session is driven by mirroring views).
        for (const char* name : {"log-in", "cancel-log-in", "retry-unlock"}) {
            g_autoptr(GSimpleAction) action = g_simple_action_new(name, nullptr);
            g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(action));
        }
        windows_.push_back(window);
        return window;
    }

    static void present(VornaWindow* window) {
        gtk_window_present(GTK_WINDOW(window));
        ASSERT_TRUE(test_ui::wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) != FALSE; }));
        test_ui::wait_for_draw(GTK_WIDGET(window));
    }

    // A window shown with content `width` pixels wide. The default size also
    // counts the frame the decorations draw around the content, so a narrow
    // window is shown wide first and then given its width plus that frame.
    VornaWindow* shown_window(int width, int height = 760) {
        VornaWindow* window = wired_window(std::max(width, 1000), height);
        present(window);
        if (width < 1000) {
            GtkWidget* content = adw_application_window_get_content(ADW_APPLICATION_WINDOW(window));
            int default_width = 0;
            gtk_window_get_default_size(GTK_WINDOW(window), &default_width, nullptr);
            const int frame = default_width - gtk_widget_get_width(content);
            gtk_window_set_default_size(GTK_WINDOW(window), width + frame, height);
            EXPECT_TRUE(test_ui::wait_until([&] { return gtk_widget_get_width(content) == width; }));
            test_ui::wait_for_draw(GTK_WIDGET(window));
        }
        return window;
    }

    // Mirrors `view` and lets every offer it posted run.
    static void mirror(VornaWindow* window, SessionView view) {
        window_mirror_session_state(window, std::move(view));
        test_ui::drain();
    }
    static void sign_in(VornaWindow* window) { mirror(window, SessionView{SessionView::SignedIn{}}); }
    static void sign_out(VornaWindow* window) { mirror(window, SessionView{SessionView::SignedOut{}}); }

    static AdwDialog* offered(VornaWindow* window) { return state_of(window).dialogs.tour; }
    static AdwDialog* visible_dialog(VornaWindow* window) {
        return adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window));
    }

    // The release cards a dialog shows, by the positions it gives them.
    static std::vector<std::string> shown_titles(AdwDialog* dialog) {
        std::vector<std::string> titles;
        for (const std::string& position : tour_dialog_navigator(dialog)->positions())
            titles.push_back(position.substr(0, position.find(" (")));
        return titles;
    }

    // Closes the window and checks nothing kept it alive.
    void close_for_good(VornaWindow* window) {
        std::erase(windows_, window);
        g_object_ref(window);
        gtk_window_destroy(GTK_WINDOW(window));
        test_ui::drain();
        g_assert_finalize_object(window);
    }

    // Gives the window the X input focus, so that key presses reach it.
    static void take_keyboard(VornaWindow* window) {
        const std::string title = gtk_window_get_title(GTK_WINDOW(window));
        std::string id = run({"xdotool", "search", "--sync", "--name", "^" + title + "$"});
        id = id.substr(0, id.find('\n'));
        ASSERT_FALSE(id.empty());
        run({"xdotool", "windowfocus", "--sync", id});
        ASSERT_TRUE(test_ui::wait_until([&] { return gtk_window_is_active(GTK_WINDOW(window)) != FALSE; }));
    }

    static GtkWidget* focus_of(VornaWindow* window) { return gtk_root_get_focus(GTK_ROOT(window)); }

    static inline AdwApplication* application_ = nullptr;
    std::filesystem::path directory_;
    std::filesystem::path keyfile_;
    std::shared_ptr<host::CoreParts> parts_;
    std::vector<VornaWindow*> windows_;
    int serial_ = 0;
};

TEST_F(WindowToursTest, TheOfferFollowsTheRecordedReleaseTheSeenCardsAndTheRun) {
    struct Case {
        std::uint32_t release;
        std::vector<std::string> consumed;
        // The tour was offered (and closed unseen by a sign-out) earlier in
        // the run, whenever the state allowed an offer then.
        bool offered_before;
        // The titles of the cards offered; empty for no offer.
        std::vector<std::string> offer;
    };
    const std::vector<std::string> all = {"Sources", "Destinations", "Priorities", "Inbox"};
    const std::vector<std::string> two_seen = {"2.0.sources", "2.0.notifications"};
    std::vector<Case> cases;
    for (std::uint32_t release : {0U, 1U, 2U, 3U}) {
        for (const auto& consumed : {std::vector<std::string>{}, two_seen, kReleaseIds}) {
            for (bool before : {false, true}) {
                std::vector<std::string> offer;
                // Release 0 is a first run: it records release 2 and is not
                // offered the tour of the release it began with.
                if (release == 1 && consumed.size() < 4 && !before) {
                    offer = consumed.empty() ? all : std::vector<std::string>{"Destinations", "Inbox"};
                }
                cases.push_back({release, consumed, before, offer});
            }
        }
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "release " << c.release << ", " << c.consumed.size()
                                        << " seen, offered before: " << c.offered_before);
        std::filesystem::remove(keyfile_);
        seed(c.release, c.consumed);
        start_run();
        EXPECT_EQ(parts_->tour_state->installed_release(), c.release == 0 ? 2U : c.release);
        VornaWindow* window = shown_window(1000);
        // Mapped while starting: nothing is offered before the sign-in.
        EXPECT_EQ(offered(window), nullptr);

        if (c.offered_before) {
            sign_in(window);
            const bool could_offer = c.release == 1 && c.consumed.size() < 4;
            EXPECT_EQ(offered(window) != nullptr, could_offer);
            // Signing out closes the tour without recording anything.
            sign_out(window);
            EXPECT_EQ(offered(window), nullptr);
            EXPECT_EQ(visible_dialog(window), nullptr);
            EXPECT_EQ(stored_consumed(), as_set(c.consumed));
        }

        sign_in(window);
        AdwDialog* dialog = offered(window);
        if (c.offer.empty()) {
            EXPECT_EQ(dialog, nullptr);
            EXPECT_EQ(visible_dialog(window), nullptr);
        } else {
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(visible_dialog(window), dialog);
            EXPECT_EQ(shown_titles(dialog), c.offer);
            // Mirrored again, posted again: still the one dialog.
            sign_in(window);
            EXPECT_EQ(offered(window), dialog);
        }
        // The baseline a first run records is on disk.
        if (c.release == 0) {
            EXPECT_EQ(stored("tour-installed-release"), std::optional<std::string>("2"));
        }
        close_for_good(window);
    }
}

TEST_F(WindowToursTest, ClosingTheOfferedTourRecordsItsCardsAndTheNextRunOffersNothing) {
    seed(1, {"2.0.destinations"});
    start_run();
    VornaWindow* window = shown_window(1000);
    sign_in(window);
    AdwDialog* dialog = offered(window);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(shown_titles(dialog), (std::vector<std::string>{"Sources", "Priorities", "Inbox"}));
    // Shown alone records nothing.
    EXPECT_EQ(stored_consumed(), std::set<std::string>{"2.0.destinations"});

    adw_dialog_close(dialog);
    ASSERT_TRUE(test_ui::wait_until([&] { return offered(window) == nullptr; }));
    EXPECT_EQ(stored_consumed(), as_set(kReleaseIds));
    // Nothing more in this run, whatever posts the offer.
    sign_out(window);
    sign_in(window);
    EXPECT_EQ(offered(window), nullptr);
    close_for_good(window);

    // The next run reads what this one wrote.
    start_run();
    EXPECT_EQ(parts_->tour_state->installed_release(), 1U);
    EXPECT_EQ(parts_->tour_state->consumed(), as_set(kReleaseIds));
    VornaWindow* next_run = shown_window(1000);
    sign_in(next_run);
    EXPECT_EQ(offered(next_run), nullptr);
    EXPECT_EQ(visible_dialog(next_run), nullptr);
    close_for_good(next_run);
}

TEST_F(WindowToursTest, ANotificationOpenedFromAnAlertClosesTheTourUnrecordedAndEndsTheOffers) {
    seed(1, {});
    start_run();
    VornaWindow* window = shown_window(1000);
    sign_in(window);
    ASSERT_NE(offered(window), nullptr);
    open_notification_from_alert(window, 42);
    test_ui::drain();
    EXPECT_EQ(offered(window), nullptr);
    EXPECT_EQ(visible_dialog(window), nullptr);
    EXPECT_TRUE(parts_->tour_state->opened_from_notification());
    EXPECT_EQ(stored_consumed(), std::set<std::string>{});
    sign_out(window);
    sign_in(window);
    EXPECT_EQ(offered(window), nullptr);
    close_for_good(window);
}

TEST_F(WindowToursTest, ANotificationOpenedBeforeTheWindowMapsMeansNoOfferThisRun) {
    seed(1, {});
    start_run();
    VornaWindow* window = wired_window(1000);
    open_notification_from_alert(window, 7);
    present(window);
    sign_in(window);
    EXPECT_EQ(offered(window), nullptr);
    EXPECT_EQ(visible_dialog(window), nullptr);
    EXPECT_EQ(stored_consumed(), std::set<std::string>{});
    close_for_good(window);
}

TEST_F(WindowToursTest, WhatsNewOpensEveryReleaseCardOverTheOpenDialogAndRecordsThemAll) {
    seed(1, {"2.0.inbox"});
    start_run();
    VornaWindow* window = shown_window(1000);
    mirror(window, SessionView{SessionView::SignedOut{}});
    g_action_group_activate_action(G_ACTION_GROUP(window), "show-shortcuts", nullptr);
    AdwDialog* shortcuts = state_of(window).dialogs.shortcuts;
    ASSERT_NE(shortcuts, nullptr);

    show_whats_new(window);
    AdwDialog* tour = visible_dialog(window);
    ASSERT_NE(tour, nullptr);
    ASSERT_NE(tour, shortcuts);
    // Every release card, the seen one too; not the window's offered tour.
    EXPECT_EQ(shown_titles(tour),
              (std::vector<std::string>{"Sources", "Destinations", "Priorities", "Inbox"}));
    EXPECT_EQ(offered(window), nullptr);

    adw_dialog_close(tour);
    ASSERT_TRUE(test_ui::wait_until([&] { return visible_dialog(window) == shortcuts; }));
    EXPECT_EQ(stored_consumed(), as_set(kReleaseIds));
    EXPECT_TRUE(parts_->tour_state->offered());
    adw_dialog_close(shortcuts);
    ASSERT_TRUE(test_ui::wait_until([&] { return visible_dialog(window) == nullptr; }));
    // The install would have been offered the rest; now nothing is left.
    sign_in(window);
    EXPECT_EQ(offered(window), nullptr);
    close_for_good(window);
}

TEST_F(WindowToursTest, WhatsNewNeedsReleaseCards) {
    start_run();
    VornaWindow* window = shown_window(1000);
    parts_->tour_state = std::make_shared<host::TourState>(parts_->settings, host::WhatsNewPages{},
                                                           std::set<std::string>{}, 2);
    show_whats_new(window);
    EXPECT_EQ(visible_dialog(window), nullptr);
    close_for_good(window);
}

TEST_F(WindowToursTest, TheIntroductionFitsANarrowAndAWideWindow) {
    start_run();
    for (int width : {360, 1000}) {
        SCOPED_TRACE(width);
        VornaWindow* window = shown_window(width);
        sign_out(window);
        test_ui::wait_for_draw(GTK_WIDGET(window));
        GtkWidget* cards = adw_bin_get_child(window->introduction);
        auto navigator = tour_cards_navigator(cards);
        ASSERT_NE(navigator, nullptr);
        EXPECT_EQ(navigator->count(), 5U);
        EXPECT_TRUE(gtk_widget_get_mapped(cards));
        // Nothing of the cards is cut off at the side.
        int minimum = 0;
        gtk_widget_measure(cards, GTK_ORIENTATION_HORIZONTAL, -1, &minimum, nullptr, nullptr, nullptr);
        EXPECT_LE(minimum, gtk_widget_get_width(cards));
        EXPECT_LE(gtk_widget_get_width(cards), width);
        for (std::size_t card : {0U, 1U}) {
            navigator->show(card);
            test_ui::wait_for_draw(GTK_WIDGET(window));
            test_ui::save_screenshot(
                GTK_WIDGET(window), "introduction-" + std::to_string(width) + "-" + std::to_string(card + 1));
        }
        close_for_good(window);
    }
}

TEST_F(WindowToursTest, ScreenshotsOfEveryIntroductionCardLightAndDark) {
    start_run();
    VornaWindow* window = shown_window(1000);
    sign_out(window);
    auto navigator = tour_cards_navigator(adw_bin_get_child(window->introduction));
    ASSERT_NE(navigator, nullptr);
    for (bool dark : {false, true}) {
        test_ui::ScopedColourScheme scheme(dark);
        for (std::size_t card = 0; card < navigator->count(); ++card) {
            navigator->show(card);
            ASSERT_EQ(navigator->current(), card);
            test_ui::wait_for_draw(GTK_WIDGET(window));
            test_ui::save_screenshot(
                GTK_WIDGET(window), "introduction-" + std::to_string(card + 1) + (dark ? "-dark" : "-light"));
        }
        for (std::size_t card = navigator->count(); card > 0; --card) navigator->show(card - 1);
    }
    close_for_good(window);
}

TEST_F(WindowToursTest, TheOfferedTourAtTheNarrowWidth) {
    seed(1, {});
    start_run();
    VornaWindow* window = shown_window(360);
    sign_in(window);
    AdwDialog* dialog = offered(window);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(test_ui::wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(dialog)) != FALSE; }));
    test_ui::wait_for_draw(GTK_WIDGET(window));
    GtkWidget* focus = focus_of(window);
    ASSERT_NE(focus, nullptr);
    EXPECT_STREQ(gtk_widget_get_tooltip_text(focus), "Next") << G_OBJECT_TYPE_NAME(focus);
    test_ui::save_screenshot(GTK_WIDGET(window), "tour-dialog-360");
    close_for_good(window);
}

TEST_F(WindowToursTest, TheKeyboardAloneStepsThroughEveryIntroductionCard) {
    start_run();
    VornaWindow* window = shown_window(1000);
    sign_out(window);
    GtkWidget* cards = adw_bin_get_child(window->introduction);
    auto navigator = tour_cards_navigator(cards);
    ASSERT_NE(navigator, nullptr);
    auto* carousel = ADW_CAROUSEL(gtk_widget_get_first_child(cards));
    const std::size_t last = navigator->count() - 1;
    take_keyboard(window);
    // The sign-in button has the focus; the arrows are the introduction's.
    ASSERT_EQ(focus_of(window), GTK_WIDGET(window->sign_in_button));
    for (std::size_t card = 1; card <= last + 1; ++card) {
        key("Right");
        const std::size_t expected = std::min(card, last);
        EXPECT_TRUE(test_ui::wait_until([&] { return navigator->current() == expected; })) << card;
        EXPECT_TRUE(test_ui::wait_until(
            [&] { return adw_carousel_get_position(carousel) == static_cast<double>(expected); }));
    }
    for (std::size_t card = last; card > 0; --card) {
        key("Left");
        EXPECT_TRUE(test_ui::wait_until([&] { return navigator->current() == card - 1; })) << card;
    }
    EXPECT_EQ(focus_of(window), GTK_WIDGET(window->sign_in_button));

    // Tab from the start to the next button, on the welcome card and on the
    // second (where the welcome card's button is out of view): the focus
    // never goes into a card out of view or onto an insensitive button.
    GtkWidget* next = nullptr;
    for (std::size_t card : {0U, 1U}) {
        SCOPED_TRACE(card);
        if (card == 1) key("Right");
        ASSERT_TRUE(test_ui::wait_until([&] { return navigator->current() == card; }));
        GtkWidget* shown = adw_carousel_get_nth_page(carousel, static_cast<guint>(card));
        GtkWidget* before = focus_of(window);
        for (int step = 0; step < 40; ++step) {
            key("Tab");
            test_ui::wait_until([&] { return focus_of(window) != before; }, std::chrono::milliseconds(500));
            GtkWidget* focus = focus_of(window);
            before = focus;
            if (focus == nullptr) continue;
            GtkWidget* page = carousel_page_holding(carousel, focus);
            EXPECT_TRUE(page == nullptr || page == shown) << G_OBJECT_TYPE_NAME(focus);
            EXPECT_TRUE(gtk_widget_is_sensitive(focus) && gtk_widget_get_mapped(focus));
            if (GTK_IS_BUTTON(focus) && g_strcmp0(gtk_widget_get_tooltip_text(focus), "Next") == 0) {
                next = focus;
                break;
            }
        }
        ASSERT_NE(next, nullptr) << "Tab never reached the next button";
    }

    // The next button, pressed with the space bar, to the last card: the
    // focus then goes to the previous button, which goes back to the first.
    for (std::size_t card = 2; card <= last; ++card) {
        key("space");
        EXPECT_TRUE(test_ui::wait_until([&] { return navigator->current() == card; })) << card;
    }
    EXPECT_FALSE(gtk_widget_get_sensitive(next));
    GtkWidget* previous = focus_of(window);
    ASSERT_NE(previous, nullptr);
    EXPECT_STREQ(gtk_widget_get_tooltip_text(previous), "Previous");
    for (std::size_t card = last; card > 0; --card) {
        key("space");
        EXPECT_TRUE(test_ui::wait_until([&] { return navigator->current() == card - 1; })) << card;
    }
    EXPECT_EQ(focus_of(window), next);
    close_for_good(window);
}

TEST_F(WindowToursTest, TheIntroductionLeavesTheArrowsToAnOpenMenuOrDialog) {
    start_run();
    VornaWindow* window = shown_window(1000);
    sign_out(window);
    auto navigator = tour_cards_navigator(adw_bin_get_child(window->introduction));
    ASSERT_NE(navigator, nullptr);
    take_keyboard(window);

    // F10 opens the surface's menu, whose items take the arrows.
    key("F10");
    ASSERT_TRUE(test_ui::wait_until([&] {
        GtkWidget* focus = focus_of(window);
        return focus != nullptr && gtk_widget_get_ancestor(focus, GTK_TYPE_POPOVER) != nullptr;
    }));
    key("Right");
    key("Left");
    key("Right");
    test_ui::wait_for_draw(GTK_WIDGET(window));
    EXPECT_EQ(navigator->current(), 0U);
    key("Escape");
    ASSERT_TRUE(test_ui::wait_until([&] {
        GtkWidget* focus = focus_of(window);
        return focus == nullptr || gtk_widget_get_ancestor(focus, GTK_TYPE_POPOVER) == nullptr;
    }));
    key("Right");
    EXPECT_TRUE(test_ui::wait_until([&] { return navigator->current() == 1U; }));

    // A dialog over the surface.
    g_action_group_activate_action(G_ACTION_GROUP(window), "show-shortcuts", nullptr);
    ASSERT_TRUE(test_ui::wait_until([&] { return visible_dialog(window) != nullptr; }));
    test_ui::wait_for_draw(GTK_WIDGET(window));
    key("Right");
    key("Right");
    test_ui::wait_for_draw(GTK_WIDGET(window));
    EXPECT_EQ(navigator->current(), 1U);
    key("Escape");
    ASSERT_TRUE(test_ui::wait_until([&] { return visible_dialog(window) == nullptr; }));
    key("Right");
    EXPECT_TRUE(test_ui::wait_until([&] { return navigator->current() == 2U; }));

    // Signed in, the introduction is out of view and the arrows are free.
    sign_in(window);
    key("Left");
    test_ui::wait_for_draw(GTK_WIDGET(window));
    EXPECT_EQ(navigator->current(), 2U);
    close_for_good(window);
}

TEST_F(WindowToursTest, TheKeyboardAloneStepsThroughTheTourDialogAndClosesIt) {
    seed(1, {});
    start_run();
    VornaWindow* window = shown_window(1000);
    sign_in(window);
    AdwDialog* dialog = offered(window);
    ASSERT_NE(dialog, nullptr);
    auto navigator = tour_dialog_navigator(dialog);
    take_keyboard(window);
    ASSERT_TRUE(test_ui::wait_until([&] {
        GtkWidget* focus = focus_of(window);
        return focus != nullptr && g_strcmp0(gtk_widget_get_tooltip_text(focus), "Next") == 0;
    }));
    GtkWidget* next = focus_of(window);

    for (std::size_t card = 1; card <= 3; ++card) {
        key("Right");
        EXPECT_TRUE(test_ui::wait_until([&] { return navigator->current() == card; })) << card;
    }
    // On the last card the next button is insensitive; the focus moved on.
    EXPECT_FALSE(gtk_widget_get_sensitive(next));
    EXPECT_STREQ(gtk_widget_get_tooltip_text(focus_of(window)), "Previous");
    key("Left");
    EXPECT_TRUE(test_ui::wait_until([&] { return navigator->current() == 2U; }));
    key("space");
    EXPECT_TRUE(test_ui::wait_until([&] { return navigator->current() == 1U; }));

    // Escape closes the dialog: its cards are recorded as seen.
    key("Escape");
    ASSERT_TRUE(test_ui::wait_until([&] { return offered(window) == nullptr; }));
    EXPECT_EQ(stored_consumed(), as_set(kReleaseIds));
    close_for_good(window);
}

}  // namespace
}  // namespace vorna::ui
