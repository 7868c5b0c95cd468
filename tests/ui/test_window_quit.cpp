// Quitting and closing, with the window wired to a core against the service
// double: each row of the one decision (hidden window, no core, confirmation
// off, signed out, running in the background or not) gives its confirmation
// or none, and the application quits, the window closes or hides, as the
// rule says; the answers to the confirmation; and the window's size saved
// once per burst of changes, never the maximized one, and restored.
//
// An application runs once, so every case runs in a new application of its
// own: whether it quit is whether its run ended before the first idle moment
// after the case.

#include <adwaita.h>
#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "host/core_parts.h"
#include "host/residency.h"
#include "ui/translate.h"
#include "ui/window.h"
#include "ui/window_private.h"
#include "window_rig.h"

namespace vorna::ui {
namespace {

using namespace std::chrono_literals;
namespace test_ui = vorna::test::ui;
using host::SessionView;

enum class Trigger : std::uint8_t { CtrlQ, CloseWindow };

// The application's "quit", as the program's start-up adds it.
void add_quit_action(GApplication* application, gpointer /*data*/) {
    const GActionEntry entry = {
        "quit",  +[](GSimpleAction*, GVariant*, gpointer data) {
                                    quit_if_confirmed(GTK_APPLICATION(data)); },
        nullptr, nullptr,
        nullptr, {}};
    g_action_map_add_action_entries(G_ACTION_MAP(application), &entry, 1, application);
    const char* accels[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(GTK_APPLICATION(application), "app.quit", accels);
}

// What a case left behind.
struct Outcome {
    bool quit = false;
    bool destroyed = false;
    bool visible = false;
    // The confirmation's body and response ids; empty without one.
    std::string body;
    std::vector<std::string> responses;
};

// The ids among the confirmation's possible responses that it has.
std::vector<std::string> responses_of(AdwAlertDialog* dialog) {
    std::vector<std::string> ids;
    for (const char* id : {"cancel", "settings", "quit"}) {
        if (adw_alert_dialog_has_response(dialog, id)) ids.emplace_back(id);
    }
    return ids;
}

class WindowQuitTest : public test_ui::WiredWindowTest {
  protected:
    void TearDown() override {
        // The settings outlive the test in this process.
        rig_->parts()->settings->store_confirm_before_quitting(true);
        *rig_->parts()->residency = host::Residency{};
        WiredWindowTest::TearDown();
    }

    // Runs `scenario` in a new application's run and answers whether the
    // application quit during it. The scenario gets the application after
    // its start-up, with the "quit" action and accelerator the program's
    // start-up adds.
    static bool quits(const std::function<void(AdwApplication*)>& scenario) {
        static int serial = 0;
        const std::string id = std::format("com.vornaapp.VornaTests.Quit{}", ++serial);
        AdwApplication* application = adw_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
        struct Run {
            const std::function<void(AdwApplication*)>* scenario;
            GApplication* application;
            guint idle = 0;
            bool alive = false;
        } run{&scenario, G_APPLICATION(application)};
        g_signal_connect(application, "startup", G_CALLBACK(add_quit_action), nullptr);
        g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication* app, gpointer data) {
                             auto* state = static_cast<Run*>(data);
                             // The run lasts until the case quits it or the idle below.
                             g_application_hold(app);
                             (*state->scenario)(ADW_APPLICATION(app));
                             state->idle = g_idle_add_full(
                                 G_PRIORITY_LOW,
                                 +[](gpointer inner) -> gboolean {
                                     auto* alive = static_cast<Run*>(inner);
                                     alive->alive = true;
                                     alive->idle = 0;
                                     g_application_quit(alive->application);
                                     return G_SOURCE_REMOVE;
                                 },
                                 state, nullptr);
                         }),
                         &run);
        g_application_run(G_APPLICATION(application), 0, nullptr);
        // A run that quit left the idle behind.
        if (run.idle != 0) g_source_remove(run.idle);
        g_application_release(G_APPLICATION(application));
        // The windows of the run are the case's to close; it still holds them.
        g_object_unref(application);
        return !run.alive;
    }

    // One decision: a window of `application` as given, then the trigger.
    Outcome decide(AdwApplication* application, Trigger trigger) {
        Outcome outcome;
        VornaWindow* window = window_;
        keep_window();
        if (trigger == Trigger::CtrlQ) {
            if (gtk_widget_get_visible(GTK_WIDGET(window))) {
                test_ui::press_keys(GTK_WINDOW(window), "ctrl+q");
            } else {
                // A hidden window takes no keys: the desktop's quit.
                g_action_group_activate_action(G_ACTION_GROUP(application), "quit", nullptr);
            }
        } else {
            g_action_group_activate_action(G_ACTION_GROUP(window), "close-window", nullptr);
        }
        test_ui::drain();
        outcome.destroyed = window_destroyed();
        if (!outcome.destroyed) {
            outcome.visible = gtk_widget_get_visible(GTK_WIDGET(window));
            AdwDialog* dialog = adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window));
            if (dialog != nullptr && ADW_IS_ALERT_DIALOG(dialog)) {
                outcome.body = adw_alert_dialog_get_body(ADW_ALERT_DIALOG(dialog));
                outcome.responses = responses_of(ADW_ALERT_DIALOG(dialog));
            }
        }
        return outcome;
    }

    // Holds the window through a case that may close it, as the host's port
    // does while it calls the window.
    void keep_window() {
        if (window_kept_) return;
        window_kept_ = true;
        g_object_ref(window_);
        // Its application too, which a destroyed window lets go.
        window_application_ = GTK_APPLICATION(g_object_ref(gtk_window_get_application(GTK_WINDOW(window_))));
    }

    // Whether a close went through: a destroyed window has left its
    // application (a hidden one stays with it).
    bool window_destroyed() const {
        return window_kept_ && window_application_ != nullptr &&
               g_list_find(gtk_application_get_windows(window_application_), window_) == nullptr;
    }

    // After a case: the window, destroyed or not, goes for good.
    void finish_window() {
        VornaWindow* window = window_;
        if (window == nullptr) return;
        const bool destroyed = window_destroyed();
        window_ = nullptr;
        if (!std::exchange(window_kept_, false)) g_object_ref(window);
        if (!destroyed) gtk_window_destroy(GTK_WINDOW(window));
        test_ui::drain();
        g_assert_finalize_object(window);
        g_clear_object(&window_application_);
    }

    void set_up_residency(bool in_force, bool confirm) {
        host::Residency& residency = *rig_->parts()->residency;
        residency.granted = in_force;
        residency.background = in_force;
        rig_->parts()->settings->store_confirm_before_quitting(confirm);
    }

    AdwAlertDialog* visible_alert() const {
        AdwDialog* dialog = adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window_));
        return dialog != nullptr && ADW_IS_ALERT_DIALOG(dialog) ? ADW_ALERT_DIALOG(dialog) : nullptr;
    }

    bool window_kept_ = false;
    GtkApplication* window_application_ = nullptr;
};

TEST_F(WindowQuitTest, EachRowOfTheDecisionAsksOrNot) {
    const std::string staying = tr("quit_confirm_staying_body");
    const std::string leaving = tr("quit_confirm_leaving_body");
    ASSERT_NE(staying, leaving);
    struct Case {
        const char* name;
        bool wired;
        bool signed_in;
        bool in_force;
        bool confirm;
        bool hidden;
        Trigger trigger;
        // Expected.
        bool quit;
        const char* body;  // null: no confirmation
        bool destroyed;
        bool visible;
    };
    const Case cases[] = {
        // Nothing asks: the quit goes ahead, the close closes for real.
        {"hidden window", true, true, false, true, true, Trigger::CtrlQ, true, nullptr, false, false},
        {"no core", false, true, false, true, false, Trigger::CtrlQ, true, nullptr, false, true},
        {"no core, close", false, true, false, true, false, Trigger::CloseWindow, false, nullptr, true,
         false},
        {"confirmation off", true, true, false, false, false, Trigger::CtrlQ, true, nullptr, false, true},
        {"confirmation off, close", true, true, false, false, false, Trigger::CloseWindow, false, nullptr,
         true, false},
        {"signed out", true, false, false, true, false, Trigger::CtrlQ, true, nullptr, false, true},
        {"signed out, close", true, false, false, true, false, Trigger::CloseWindow, false, nullptr, true,
         false},
        {"signed out in the background", true, false, true, true, false, Trigger::CloseWindow, false, nullptr,
         true, false},
        // In the background: the close hides, the quit asks whether to stop.
        {"in the background", true, true, true, true, false, Trigger::CtrlQ, false, staying.c_str(), false,
         true},
        {"in the background, close", true, true, true, true, false, Trigger::CloseWindow, false, nullptr,
         false, false},
        {"in the background, confirmation off", true, true, true, false, false, Trigger::CtrlQ, true, nullptr,
         false, true},
        // Not in the background: both ask, with a way to the preferences.
        {"not in the background", true, true, false, true, false, Trigger::CtrlQ, false, leaving.c_str(),
         false, true},
        {"not in the background, close", true, true, false, true, false, Trigger::CloseWindow, false,
         leaving.c_str(), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome;
        const bool quit = quits([&](AdwApplication* application) {
            set_up_residency(c.in_force, c.confirm);
            const SessionView view =
                c.signed_in ? SessionView{SessionView::SignedIn{}} : SessionView{SessionView::SignedOut{}};
            if (c.wired) {
                wired_window(1000, view, application);
            } else {
                unwired_window(1000, application);
                mirror(view);
            }
            if (c.hidden) gtk_widget_set_visible(GTK_WIDGET(window_), FALSE);
            outcome = decide(application, c.trigger);
        });
        EXPECT_EQ(quit, c.quit);
        EXPECT_EQ(outcome.body, c.body != nullptr ? c.body : "");
        EXPECT_EQ(outcome.destroyed, c.destroyed);
        if (!c.destroyed) {
            EXPECT_EQ(outcome.visible, c.visible);
        }
        if (c.body == nullptr) {
            EXPECT_TRUE(outcome.responses.empty());
        } else if (c.body == staying) {
            EXPECT_EQ(outcome.responses, (std::vector<std::string>{"cancel", "quit"}));
        } else {
            EXPECT_EQ(outcome.responses, (std::vector<std::string>{"cancel", "settings", "quit"}));
        }
        finish_window();
    }
}

TEST_F(WindowQuitTest, TheConfirmationOffersItsAnswers) {
    struct Case {
        const char* name;
        bool in_force;
        Trigger trigger;
        const char* answer;  // a response id, or "escape"
        bool remember;
        // Expected.
        bool quit;
        bool preferences;
        bool confirm_after;
    };
    const Case cases[] = {
        {"settings", false, Trigger::CtrlQ, "settings", false, false, true, true},
        {"settings, remembered", false, Trigger::CloseWindow, "settings", true, false, true, false},
        {"quit, remembered", false, Trigger::CloseWindow, "quit", true, true, false, false},
        {"quit while in the background", true, Trigger::CtrlQ, "quit", false, true, false, true},
        {"cancel, remembered", true, Trigger::CtrlQ, "cancel", true, false, false, true},
        {"escape, remembered", false, Trigger::CtrlQ, "escape", true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int preferences = 0;
        bool destroyed = false;
        bool visible = false;
        const bool quit = quits([&](AdwApplication* application) {
            set_up_residency(c.in_force, true);
            wired_window(1000, SessionView{SessionView::SignedIn{}}, application);
            test_ui::ActivationCounter counter(G_ACTION_MAP(window_), "preferences");
            const Outcome outcome = decide(application, c.trigger);
            AdwAlertDialog* dialog = visible_alert();
            ASSERT_NE(dialog, nullptr) << outcome.body;
            EXPECT_STREQ(adw_alert_dialog_get_heading(dialog), tr("quit_confirm_title"));
            EXPECT_EQ(adw_alert_dialog_get_response_appearance(dialog, "quit"), ADW_RESPONSE_DESTRUCTIVE);
            EXPECT_STREQ(adw_alert_dialog_get_default_response(dialog), "cancel");
            EXPECT_STREQ(adw_alert_dialog_get_close_response(dialog), "cancel");
            GtkWidget* remember = adw_alert_dialog_get_extra_child(dialog);
            ASSERT_TRUE(GTK_IS_CHECK_BUTTON(remember));
            EXPECT_STREQ(gtk_check_button_get_label(GTK_CHECK_BUTTON(remember)), tr("quit_confirm_remember"));
            EXPECT_FALSE(gtk_check_button_get_active(GTK_CHECK_BUTTON(remember)));
            gtk_check_button_set_active(GTK_CHECK_BUTTON(remember), c.remember);
            test_ui::wait_for_draw(GTK_WIDGET(window_));
            if (c.preferences && !c.remember)
                test_ui::save_screenshot(GTK_WIDGET(window_), "quit-confirmation");
            if (std::string(c.answer) == "escape") {
                test_ui::press_keys(GTK_WINDOW(window_), "Escape");
            } else {
                const char* label = std::string(c.answer) == "settings" ? "shell_preferences"
                                    : std::string(c.answer) == "quit"   ? "shell_quit"
                                                                        : "dialog_cancel";
                GtkWidget* button = test_ui::find_button(GTK_WIDGET(dialog), tr(label));
                ASSERT_NE(button, nullptr);
                g_signal_emit_by_name(button, "clicked");
            }
            test_ui::drain();
            preferences = counter.count();
            destroyed = window_destroyed();
            visible = !destroyed && gtk_widget_get_visible(GTK_WIDGET(window_));
        });
        EXPECT_EQ(quit, c.quit);
        EXPECT_EQ(preferences, c.preferences ? 1 : 0);
        EXPECT_EQ(rig_->parts()->settings->confirm_before_quitting(), c.confirm_after);
        // Neither answer closes the window by itself.
        EXPECT_FALSE(destroyed);
        EXPECT_TRUE(visible);
        finish_window();
        rig_->parts()->settings->store_confirm_before_quitting(true);
    }
}

TEST_F(WindowQuitTest, ASignOutClosesAWindowHiddenInTheBackground) {
    const bool quit = quits([&](AdwApplication* application) {
        set_up_residency(true, true);
        wired_window(1000, SessionView{SessionView::SignedIn{}}, application);
        keep_window();
        g_action_group_activate_action(G_ACTION_GROUP(window_), "close-window", nullptr);
        test_ui::drain();
        ASSERT_FALSE(window_destroyed());
        ASSERT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window_)));
        mirror(SessionView{SessionView::SignedOut{}});
        EXPECT_TRUE(window_destroyed());
        // The close went through: the last window is gone, and so the run
        // would end; the run's own hold keeps it here.
        EXPECT_EQ(gtk_application_get_windows(GTK_APPLICATION(application)), nullptr);
    });
    EXPECT_FALSE(quit);
    finish_window();
}

// ------------------------------------------------------------------ geometry

class ScopedSettings {
  public:
    ScopedSettings() : settings_(g_settings_new(VORNA_APP_ID)) {}
    ~ScopedSettings() { g_object_unref(settings_); }
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;
    GSettings* get() const { return settings_; }
    int integer(const char* key) const { return g_settings_get_int(settings_, key); }
    bool boolean(const char* key) const { return g_settings_get_boolean(settings_, key) != FALSE; }

  private:
    GSettings* settings_;
};

// Counts the changes of one key.
struct ChangeCounter {
    ChangeCounter(GSettings* settings, const char* key) {
        const std::string signal = std::string("changed::") + key;
        handler = g_signal_connect(
            settings, signal.c_str(),
            G_CALLBACK(+[](GSettings*, const char*, gpointer data) { ++*static_cast<int*>(data); }), &count);
        this->settings = settings;
    }
    ~ChangeCounter() { g_signal_handler_disconnect(settings, handler); }
    ChangeCounter(const ChangeCounter&) = delete;
    ChangeCounter& operator=(const ChangeCounter&) = delete;
    GSettings* settings = nullptr;
    gulong handler = 0;
    int count = 0;
};

TEST_F(WindowQuitTest, TheSizeIsSavedOncePerBurstAndNeverTheMaximizedOne) {
    ScopedSettings settings;
    g_settings_set_int(settings.get(), "window-width", 0);
    g_settings_set_int(settings.get(), "window-height", 0);
    g_settings_set_boolean(settings.get(), "window-maximized", FALSE);
    wired_window(1000, SessionView{SessionView::SignedOut{}});
    test_ui::wait_until([] { return false; }, 600ms);

    // Three sizes within the delay: one write of the last.
    ChangeCounter widths(settings.get(), "window-width");
    ChangeCounter heights(settings.get(), "window-height");
    for (const auto& [width, height] : {std::pair{900, 600}, std::pair{940, 620}, std::pair{980, 640}}) {
        gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
        test_ui::wait_until([] { return false; }, 50ms);
    }
    EXPECT_EQ(widths.count, 0);
    ASSERT_TRUE(test_ui::wait_until([&] { return widths.count > 0; }, 2s));
    test_ui::wait_until([] { return false; }, 600ms);
    EXPECT_EQ(widths.count, 1);
    EXPECT_EQ(heights.count, 1);
    EXPECT_EQ(settings.integer("window-width"), 980);
    EXPECT_EQ(settings.integer("window-height"), 640);

    // A real size change by the X server, as a window manager makes it.
    const std::string xid = test_ui::x_window_id(GTK_WINDOW(window_));
    test_ui::run_program({"xdotool", "windowsize", xid, "1100", "720"});
    ASSERT_TRUE(test_ui::wait_until([&] { return widths.count == 2; }, 3s));
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(GTK_WINDOW(window_), &width, &height);
    EXPECT_EQ(settings.integer("window-width"), width);
    EXPECT_EQ(settings.integer("window-height"), height);

    // The maximized state is stored at once, both ways. (Without a window
    // manager on this display the toolkit changes it only while the window
    // is not shown.)
    gtk_widget_set_visible(GTK_WIDGET(window_), FALSE);
    gtk_window_maximize(GTK_WINDOW(window_));
    EXPECT_TRUE(settings.boolean("window-maximized"));
    gtk_window_unmaximize(GTK_WINDOW(window_));
    EXPECT_FALSE(settings.boolean("window-maximized"));
}

TEST_F(WindowQuitTest, NothingIsRememberedOfTheSizeWhileMaximized) {
    ScopedSettings settings;
    g_settings_set_int(settings.get(), "window-width", 1000);
    g_settings_set_int(settings.get(), "window-height", 700);
    g_settings_set_boolean(settings.get(), "window-maximized", TRUE);
    window_ = vorna_window_new(application_);
    restore_and_wire_window(window_, rig_->parts(), desktop::system_local_clock(),
                            desktop::read_clock_format());
    gtk_window_present(GTK_WINDOW(window_));
    test_ui::wait_for_draw(GTK_WIDGET(window_));
    ASSERT_TRUE(gtk_window_is_maximized(GTK_WINDOW(window_)));

    ChangeCounter widths(settings.get(), "window-width");
    gtk_window_set_default_size(GTK_WINDOW(window_), 1600, 1200);
    test_ui::wait_until([] { return false; }, 700ms);
    EXPECT_EQ(widths.count, 0);
    EXPECT_EQ(settings.integer("window-width"), 1000);
    EXPECT_EQ(settings.integer("window-height"), 700);
    EXPECT_TRUE(settings.boolean("window-maximized"));
    g_settings_set_boolean(settings.get(), "window-maximized", FALSE);
}

TEST_F(WindowQuitTest, AWindowWiredLaterTakesTheStoredSizeAndState) {
    ScopedSettings settings;
    struct Case {
        int width;
        int height;
        bool maximized;
        // Expected default size.
        int expected_width;
        int expected_height;
    };
    const Case cases[] = {
        {1200, 800, false, 1200, 800},
        {1100, 760, true, 1100, 760},
        // Nothing stored: the window keeps the size it has.
        {0, 0, false, 1000, 700},
        {900, 0, false, 1000, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::format("{}x{}{}", c.width, c.height, c.maximized ? " maximized" : ""));
        g_settings_set_int(settings.get(), "window-width", c.width);
        g_settings_set_int(settings.get(), "window-height", c.height);
        g_settings_set_boolean(settings.get(), "window-maximized", c.maximized);
        // As the program builds it: the window shows first, the core comes later.
        window_ = vorna_window_new(application_);
        gtk_window_set_default_size(GTK_WINDOW(window_), 1000, 700);
        restore_and_wire_window(window_, rig_->parts(), desktop::system_local_clock(),
                                desktop::read_clock_format());
        gtk_window_present(GTK_WINDOW(window_));
        test_ui::wait_for_draw(GTK_WIDGET(window_));
        int width = 0;
        int height = 0;
        gtk_window_get_default_size(GTK_WINDOW(window_), &width, &height);
        EXPECT_EQ(width, c.expected_width);
        EXPECT_EQ(height, c.expected_height);
        EXPECT_EQ(gtk_window_is_maximized(GTK_WINDOW(window_)), c.maximized);
        // Restoring is no change of the user's: nothing is written back.
        test_ui::wait_until([] { return false; }, 600ms);
        EXPECT_EQ(settings.integer("window-width"), c.width);
        EXPECT_EQ(settings.boolean("window-maximized"), c.maximized);
        finish_window();
    }
}

}  // namespace
}  // namespace vorna::ui
