// The preferences dialog as the user meets it, opened from a wired window
// over a core made by the real bootstrap against the service double (the
// registration and settings-save drivers running, a bearer saved through the
// fake Secret portal), the fake Background portal answering the start-up
// switches, and a browser registered in the test's XDG directories. Every
// change goes through the dialog's own widgets; what reaches the service is
// read back from the double. Screenshots, narrow and wide, light and dark,
// go to build/screenshots.

#include <adwaita.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/spawn.h"
#include "core/account_fetch.h"
#include "core/registration.h"
#include "core/settings_save.h"
#include "core/signals.h"
#include "desktop/background_portal.h"
#include "desktop/clock.h"
#include "desktop/preferences.h"
#include "detail_rig.h"
#include "host/session_controller.h"
#include "host/supervisor.h"
#include "host/text_helpers.h"
#include "store/account_cache.h"
#include "ui/settings_dialog.h"
#include "ui/settings_dialog_private.h"
#include "ui/window.h"
#include "ui/window_private.h"
#include "ui_harness.h"
#include "x11_keys.h"

namespace vorna::ui {
namespace {

namespace fs = std::filesystem;
namespace test_ui = vorna::test::ui;
using namespace std::chrono_literals;
using test::Fault;
using test::RecordedRequest;
using test_ui::CoreRig;

// ---------------------------------------------------------------- helpers

// Lets the main loop run for `span`, for checks that nothing more happens.
void idle_for(std::chrono::milliseconds span) {
    // The condition is never true, so the wait runs for the whole span and its result is dropped.
    // This shows absence for that long and no longer, so callers pick a span that outlasts the
    // timer they care about, such as the debounce plus 300 ms.
    test_ui::wait_until([] { return false; }, span);
}

// An exact match on the path, so a pause, whose path ends in "/pause", is not counted as a
// settings save. The two filters do not overlap.
bool is_settings_put(const RecordedRequest& request) {
    return request.method == "PUT" && request.endpoint == "/destinations/current";
}

bool is_pause_put(const RecordedRequest& request) {
    return request.method == "PUT" && request.endpoint.ends_with("/pause");
}

// A toast the dialog showed: its message id and what it said.
struct ShownToast {
    std::string id;
    std::string title;
    // Starts as true so that an entry made without the toast's real flag fails a plain-text check
    // and does not pass it by accident.
    bool markup = true;
};

// Keeps order and duplicates, so comparing the result with a list of one id checks at once which
// toast came and that it came once.
std::vector<std::string> ids_of(const std::vector<ShownToast>& toasts) {
    std::vector<std::string> ids;
    for (const ShownToast& toast : toasts) ids.push_back(toast.id);
    return ids;
}

// The widgets under `root` (itself included) for which `wanted` holds.
void collect(GtkWidget* root, const std::function<bool(GtkWidget*)>& wanted, std::vector<GtkWidget*>& found) {
    // Depth first, a parent before its children and siblings in their order, so the first widget
    // found is the outermost of its branch. A match does not end the walk below it, and visibility
    // is not looked at: hidden rows are found too.
    if (wanted(root)) found.push_back(root);
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        collect(c, wanted, found);
    }
}

std::vector<GtkWidget*> descendants(GtkWidget* root, const std::function<bool(GtkWidget*)>& wanted) {
    std::vector<GtkWidget*> found;
    collect(root, wanted, found);
    return found;
}

// A null description becomes an empty string because EXPECT_STREQ tells null and "" apart, and the
// tests mean "no note" by either.
const char* description_of(AdwPreferencesGroup* group) {
    const char* description = adw_preferences_group_get_description(group);
    return description != nullptr ? description : "";
}

// The text as shown, leading zero included; the numeric value would not tell "07" from "7".
std::string spin_text(GtkSpinButton* spin) {
    return gtk_editable_get_text(GTK_EDITABLE(spin));
}

// Both ends matter here: the hour runs from 1 to 12 under a 12-hour clock and from 0 to 23 under a
// 24-hour one.
std::pair<double, double> spin_range(GtkSpinButton* spin) {
    double lower = 0;
    double upper = 0;
    gtk_spin_button_get_range(spin, &lower, &upper);
    return {lower, upper};
}

// Takes an untyped pointer so that action, switch and combo rows can be passed without a cast at
// the call; the macro checks the type at run time.
std::string row_title(gpointer row) {
    return adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row));
}

std::string row_subtitle(gpointer row) {
    const char* subtitle = adw_action_row_get_subtitle(ADW_ACTION_ROW(row));
    return subtitle != nullptr ? subtitle : "";
}

// The JSON state of the double's first destination, as the control
// interface reports it (Python's separators: ", " and ": ").
std::string double_state() {
    // A failed request gives an empty string. The tests search this text for parts that must be
    // there, so a state that could not be read fails them.
    auto reply = CoreRig::service().control("GET", "/state");
    return reply ? reply->body : std::string();
}

// ---------------------------------------------------------------- fixture

class SettingsDialogTest : public test_ui::UiTest {
  protected:
    // One application serves the whole suite, and the windows of the tests are made from it. Being
    // non-unique, it does not hand over to another instance of the same id, and it is registered
    // before the first window needs it.
    static void SetUpTestSuite() {
        CoreRig::start_suite();
        application_ = adw_application_new("com.vornaapp.VornaTests.Settings", G_APPLICATION_NON_UNIQUE);
        ASSERT_TRUE(g_application_register(G_APPLICATION(application_), nullptr, nullptr));
    }
    static void TearDownTestSuite() {
        g_clear_object(&application_);
        CoreRig::stop_suite();
    }

    void SetUp() override {
        UiTest::SetUp();
        // The in-memory settings backend is the process's: each test starts
        // from the defaults.
        raw_settings_ = g_settings_new("com.vornaapp.Vorna");
        // Reset before the handler below is connected, so that going back to the defaults is not
        // recorded as a change.
        for (const char* key : {"row-density", "background", "autostart", "confirm-before-quitting"}) {
            g_settings_reset(raw_settings_, key);
        }
        // This settings object is the fixture's own, beside the store in the parts, but both sit
        // on the same backend, so it hears what the dialog writes. Each change adds its key, which
        // lets a test tell one write from two. The handler holds a bare pointer to the fixture, so
        // the object has to be released before the fixture goes.
        g_signal_connect(raw_settings_, "changed",
                         G_CALLBACK(+[](GSettings*, const char* key, gpointer self) {
                             static_cast<SettingsDialogTest*>(self)->changed_keys_.emplace_back(key);
                         }),
                         this);
        test_ui::TestBrowser::forget();
        rig_ = std::make_unique<CoreRig>();
        ASSERT_TRUE(rig_->ok()) << rig_->error();
        desktop::ClockFormatOptions options;
        // The short deadline keeps a desktop that does not answer from slowing each test. The
        // format is then set by hand, so the tests start from the 24-hour clock whatever was read.
        options.portal_deadline = 300ms;
        clock_ = std::shared_ptr<desktop::ClockFormatWatcher>(desktop::read_clock_format_with(options));
        clock_->set_clock_format(desktop::ClockFormat::TwentyFourHour);
        // Cleared as the last step of the setup: what is listed afterwards was written during the
        // test.
        changed_keys_.clear();
    }

    void TearDown() override {
        // The order matters. The drivers' tasks are aborted while the core they work on exists,
        // the drain lets the aborts take effect, and then the clock and the rig are let go. When
        // the setup stopped because the rig was not ok, there are no parts to reach into, hence
        // the check.
        if (rig_ && rig_->ok()) {
            for (const host::DriverSpec& driver : rig_->parts()->drivers) driver.restart_state->task.abort();
        }
        test_ui::drain();
        clock_.reset();
        rig_.reset();
        g_clear_object(&raw_settings_);
        UiTest::TearDown();
    }

    host::CoreParts& parts() { return *rig_->parts(); }
    core::Vorna& core() { return *rig_->core(); }

    // Starts the named drivers of the bootstrapped parts.
    void start_drivers(std::initializer_list<std::string_view> names) {
        // Walks the parts' list and not the given names, so the drivers start in the parts' order
        // however the caller wrote them. A name that matches no driver is passed over silently.
        // What a driver reports through its callback is dropped.
        for (const host::DriverSpec& driver : parts().drivers) {
            if (std::ranges::find(names, driver.name) != names.end()) {
                host::start_driver(driver, [](std::string, std::string) {});
            }
        }
    }

    // The registration and settings-save drivers, and the destination the
    // registration made at the double.
    void register_destination() {
        // Tests that edit the delivery rows call this before opening the dialog, because both
        // delivery groups stay insensitive until the core knows a destination. The wait ends on
        // the core's own view of it, the one the settings save works with, and not on a request
        // seen at the service.
        ASSERT_TRUE(parts().has_device_identity()) << "the bootstrap made no device identity";
        start_drivers({"registration", "settings-save"});
        ASSERT_TRUE(
            test_ui::wait_until([this] { return core::destination_settings_view(core()).has_value(); }, 20s))
            << "the destination was not registered";
    }

    // A window of the given content width, wired to the core and signed in.
    VornaWindow* wired_window(int width = 1000, int height = 800) {
        // Opens the window at 1000 first to learn how much of that the frame takes, then asks for
        // the wanted content width plus the frame. If the content came out 948 wide, the frame is
        // 52, and a content of 360 needs a window of 412. At the default width no correction is
        // made, so the content may be a little narrower than 1000.
        VornaWindow* window = vorna_window_new(application_);
        gtk_window_set_default_size(GTK_WINDOW(window), 1000, height);
        gtk_window_present(GTK_WINDOW(window));
        test_ui::wait_for_draw(GTK_WIDGET(window));
        GtkWidget* content = adw_application_window_get_content(ADW_APPLICATION_WINDOW(window));
        const int frame = 1000 - gtk_widget_get_width(content);
        if (width != 1000) {
            gtk_window_set_default_size(GTK_WINDOW(window), width + frame, height);
            test_ui::wait_until([&] { return gtk_widget_get_width(content) == width; });
        }
        restore_and_wire_window(window, rig_->parts(), desktop::system_local_clock(), clock_);
        // The signed-in state is set by hand after the wiring, so the tests reach the signed-in
        // surface without waiting for a session check.
        window_mirror_session_state(window, host::SessionView{host::SessionView::SignedIn{}});
        test_ui::wait_for_draw(GTK_WIDGET(window));
        return window;
    }

    // "preferences" on the window; the dialog it holds afterwards.
    VornaSettingsDialog* open_preferences(VornaWindow* window) {
        // On a window whose dialog is already open the action refreshes that dialog, so tests call
        // this a second time to force a refresh and get the same pointer back. It returns null
        // when the window holds no dialog afterwards. Toasts are added to toasts_, which is not
        // cleared here: a test that wants a fresh list clears it first.
        g_action_group_activate_action(G_ACTION_GROUP(window), "preferences", nullptr);
        AdwDialog* held = state_of(window).dialogs.preferences;
        if (held == nullptr) return nullptr;
        auto* dialog = VORNA_SETTINGS_DIALOG(held);
        settings_dialog_observe_toasts(dialog, [this](AdwToast* toast, std::string_view id) {
            toasts_.push_back(ShownToast{std::string(id), adw_toast_get_title(toast),
                                         adw_toast_get_use_markup(toast) != FALSE});
        });
        test_ui::wait_for_draw(GTK_WIDGET(window));
        return dialog;
    }

    static void close_for_good(VornaWindow* window) {
        // The extra reference keeps the pointer valid while the window is destroyed, and the drain
        // lets queued callbacks let go of theirs. The final call drops the reference and aborts
        // the program if the window is still held by someone else, so each test that ends here
        // also checks for a leaked window.
        g_object_ref(window);
        gtk_window_destroy(GTK_WINDOW(window));
        test_ui::drain();
        g_assert_finalize_object(window);
    }

    // The PUTs of the settings the double received from `since` on.
    std::vector<RecordedRequest> settings_puts(std::size_t since) {
        // `since` is a position in the double's list of requests, taken with request_mark() before
        // the action under test. The list is asked for anew on each call, so this can be used as
        // the condition of a wait.
        std::vector<RecordedRequest> found;
        for (RecordedRequest& request : CoreRig::service().requests(since)) {
            if (is_settings_put(request)) found.push_back(std::move(request));
        }
        return found;
    }
    std::vector<RecordedRequest> pause_puts(std::size_t since) {
        std::vector<RecordedRequest> found;
        for (RecordedRequest& request : CoreRig::service().requests(since)) {
            if (is_pause_put(request)) found.push_back(std::move(request));
        }
        return found;
    }
    // The number of requests so far is the position of the next one, so a mark taken now leaves
    // out all that came before.
    static std::size_t request_mark() { return CoreRig::service().requests().size(); }

    // Nothing waits to be saved any more.
    bool save_settled() {
        // Asks for both the reported activity and the core's own answer on whether work is left,
        // so a wait on this does not rest on the status alone.
        return core::settings_save_status(core()).activity == core::SaveActivity::NothingPending &&
               !core::settings_save_has_work(core());
    }

    // Waits until `count` settings PUTs arrived since `mark`, the save
    // settled, and then a debounce and more passed without another.
    std::vector<RecordedRequest> await_settings_puts(std::size_t mark, std::size_t count) {
        // Waits for at least `count` and then returns all that came, so a surplus request does not
        // hang the wait but shows up in the caller's comparison of the size. The failures here do
        // not stop the function: the caller still gets the list and can report what was sent.
        EXPECT_TRUE(test_ui::wait_until([&] { return settings_puts(mark).size() >= count; }, 10s))
            << "expected " << count << " PUTs";
        EXPECT_TRUE(test_ui::wait_until([&] { return save_settled(); }, 10s));
        // The 400 ms come on top of the debounce, so an edit queued by the last answer would have
        // become a request before the list is read.
        idle_for(std::chrono::milliseconds(core::kSettingsSaveDebounceMs + 400));
        return settings_puts(mark);
    }

    static inline AdwApplication* application_ = nullptr;
    std::unique_ptr<CoreRig> rig_;
    std::shared_ptr<desktop::ClockFormatWatcher> clock_;
    GSettings* raw_settings_ = nullptr;
    std::vector<std::string> changed_keys_;
    std::vector<ShownToast> toasts_;
};

// ---------------------------------------------------------------- the template

TEST_F(SettingsDialogTest, TheDialogIsBuiltFromItsTemplateWithPlainTextRows) {
    auto* dialog = VORNA_SETTINGS_DIALOG(g_object_new(VORNA_TYPE_SETTINGS_DIALOG, nullptr));
    // A new widget has a floating reference; sinking it makes the test an owner, so the dialog
    // survives being closed until the matching unref at the end.
    g_object_ref_sink(dialog);
    GtkWidget* parent = adw_window_new();
    gtk_window_set_default_size(GTK_WINDOW(parent), 800, 900);
    gtk_window_present(GTK_WINDOW(parent));
    adw_dialog_present(ADW_DIALOG(dialog), parent);
    test_ui::wait_for_draw(parent);
    EXPECT_STREQ(adw_dialog_get_title(ADW_DIALOG(dialog)), "Preferences");
    EXPECT_FALSE(adw_preferences_dialog_get_search_enabled(ADW_PREFERENCES_DIALOG(dialog)));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(dialog->paused_group)));

    // Every row reads its texts as plain text, every subtitle wraps freely.
    const auto rows = descendants(GTK_WIDGET(dialog), [](GtkWidget* w) { return ADW_IS_PREFERENCES_ROW(w); });
    // The count keeps the loop below from passing on a walk that found too few rows. The rows
    // hidden at this point, such as the start and end times, are part of it. A row added to the
    // template changes this number.
    EXPECT_EQ(rows.size(), 14u);
    for (GtkWidget* row : rows) {
        SCOPED_TRACE(row_title(row));
        // Some rows show texts from the service. With markup on, a name such as "<b>Sam</b>" would
        // be read as formatting, and a bare ampersand would not parse.
        EXPECT_FALSE(adw_preferences_row_get_use_markup(ADW_PREFERENCES_ROW(row)));
        if (ADW_IS_ACTION_ROW(row)) {
            // In libadwaita 0 stands for no limit on the number of lines.
            EXPECT_EQ(adw_action_row_get_subtitle_lines(ADW_ACTION_ROW(row)), 0);
        }
    }

    // The priority choices, in the order of their values.
    GListModel* priorities = adw_combo_row_get_model(dialog->priority_row);
    // The position in the list is the value that is saved: the tests below select 3 and expect
    // "high", or 4 and expect "emergency". Reordering the choices would silently change what is
    // sent.
    ASSERT_EQ(g_list_model_get_n_items(priorities), 5u);
    const char* names[] = {"Very low", "Moderate", "Normal", "High", "Emergency"};
    for (guint i = 0; i < 5; ++i) {
        EXPECT_STREQ(gtk_string_list_get_string(GTK_STRING_LIST(priorities), i), names[i]);
    }
    auto toggle_labels = [](AdwToggleGroup* group) {
        std::vector<std::string> labels;
        for (guint i = 0; i < adw_toggle_group_get_n_toggles(group); ++i) {
            labels.emplace_back(adw_toggle_get_label(adw_toggle_group_get_toggle(group, i)));
        }
        return labels;
    };
    EXPECT_EQ(toggle_labels(dialog->density_toggles), (std::vector<std::string>{"Detailed", "Compact"}));
    EXPECT_EQ(toggle_labels(dialog->start_meridiem), (std::vector<std::string>{"AM", "PM"}));
    EXPECT_EQ(toggle_labels(dialog->end_meridiem), (std::vector<std::string>{"AM", "PM"}));

    // The time boxes keep hour, separator and minute left to right.
    EXPECT_EQ(gtk_widget_get_direction(GTK_WIDGET(dialog->start_time)), GTK_TEXT_DIR_LTR);
    EXPECT_EQ(gtk_widget_get_direction(GTK_WIDGET(dialog->end_time)), GTK_TEXT_DIR_LTR);
    struct Spin {
        GtkSpinButton* spin;
        double upper;
        double step;
        double page;
    };
    for (const Spin& s : {Spin{dialog->start_hour, 23, 1, 6}, Spin{dialog->end_hour, 23, 1, 6},
                          Spin{dialog->start_minute, 59, 5, 15}, Spin{dialog->end_minute, 59, 5, 15}}) {
        // The arrows move minutes by 5 and pages by 15, yet any minute may be stored or typed.
        // That is why snapping has to be off: with it the 06:07 of a later test would turn into
        // 06:05 by being shown.
        GtkAdjustment* adjustment = gtk_spin_button_get_adjustment(s.spin);
        EXPECT_EQ(gtk_adjustment_get_lower(adjustment), 0);
        EXPECT_EQ(gtk_adjustment_get_upper(adjustment), s.upper);
        EXPECT_EQ(gtk_adjustment_get_step_increment(adjustment), s.step);
        EXPECT_EQ(gtk_adjustment_get_page_increment(adjustment), s.page);
        EXPECT_TRUE(gtk_spin_button_get_numeric(s.spin));
        EXPECT_TRUE(gtk_spin_button_get_wrap(s.spin));
        EXPECT_FALSE(gtk_spin_button_get_snap_to_ticks(s.spin)) << "a stored 7 must not snap to 5";
        EXPECT_EQ(gtk_editable_get_width_chars(GTK_EDITABLE(s.spin)), 2);
        EXPECT_EQ(gtk_editable_get_max_width_chars(GTK_EDITABLE(s.spin)), 2);
    }
    gtk_test_accessible_assert_property(dialog->start_hour, GTK_ACCESSIBLE_PROPERTY_LABEL, "Start hour");
    gtk_test_accessible_assert_property(dialog->end_meridiem, GTK_ACCESSIBLE_PROPERTY_LABEL, "End AM or PM");
    gtk_test_accessible_assert_property(dialog->density_toggles, GTK_ACCESSIBLE_PROPERTY_LABEL, "Inbox Rows");

    // The rows under the quiet-hours switch show only while it is on.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(dialog->start_row)));
    // The rows are checked without a turn of the main loop and on a dialog that has no core behind
    // it: their visibility follows the switch itself, not a render.
    adw_switch_row_set_active(dialog->quiet_row, TRUE);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(dialog->start_row)));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(dialog->end_row)));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(dialog->emergency_row)));

    // Three web rows, made once; titles of the groups as plain translations.
    ASSERT_EQ(state_of(dialog).web_rows.size(), 3u);
    EXPECT_EQ(row_title(state_of(dialog).web_rows[0].row), "Account Settings");
    EXPECT_EQ(row_title(state_of(dialog).web_rows[1].row), "Notification Sources");
    EXPECT_EQ(row_title(state_of(dialog).web_rows[2].row), "Devices and Destinations");
    EXPECT_STREQ(adw_preferences_group_get_title(dialog->delivery_group), "Delivery to This Computer");
    EXPECT_STREQ(adw_preferences_group_get_title(dialog->web_group), "Account");

    // Unbound, it renders nothing and takes no edit as the user's.
    adw_switch_row_set_active(dialog->dnd_row, TRUE);
    // The dialog was made with g_object_new and not bound to any parts, so the handlers run with
    // nothing behind them. The edits, the render, the refresh and the click on resume are expected
    // to return quietly; a handler that took the parts for granted would crash here.
    adw_toggle_group_set_active(dialog->density_toggles, 1);
    render_delivery_state(dialog);
    refresh_settings_dialog(dialog);
    g_signal_emit_by_name(dialog->resume_button, "clicked");
    gpointer gone = dialog;
    g_object_add_weak_pointer(G_OBJECT(dialog), &gone);
    adw_dialog_force_close(ADW_DIALOG(dialog));
    gtk_window_destroy(GTK_WINDOW(parent));
    // Drops the reference taken at the start. It has to go before the wait below, since the dialog
    // cannot be finalized while the test still owns it.
    g_object_unref(dialog);
    EXPECT_TRUE(test_ui::wait_until([&] { return gone == nullptr; })) << "something kept the dialog alive";
}

// ---------------------------------------------------------------- opening

TEST_F(SettingsDialogTest, PreferencesOpensOneDialogRefreshedEachTimeAndOpeningWritesNothing) {
    register_destination();
    VornaWindow* window = wired_window();
    g_settings_set_string(raw_settings_, "row-density", "compact");
    g_settings_set_boolean(raw_settings_, "autostart", TRUE);
    g_settings_set_boolean(raw_settings_, "confirm-before-quitting", FALSE);
    // The writes above came from the test. With the list empty from here on, a key that appears in
    // it was written by the dialog.
    changed_keys_.clear();
    const std::size_t mark = request_mark();

    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window)), ADW_DIALOG(dialog));
    EXPECT_EQ(adw_toggle_group_get_active(dialog->density_toggles), 1u);
    EXPECT_TRUE(adw_switch_row_get_active(dialog->autostart_row));
    EXPECT_FALSE(adw_switch_row_get_active(dialog->background_row));
    EXPECT_FALSE(adw_switch_row_get_active(dialog->confirm_quit_row));
    // Registered: both delivery groups usable, no note under them.
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(dialog->delivery_group)));
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(dialog->quiet_group)));
    EXPECT_STREQ(description_of(dialog->delivery_group), "");
    // The times are filled in although quiet hours are off, so that turning them on has something
    // to send: the next test but one expects 22:00 and 07:00 from the switch alone.
    EXPECT_EQ(spin_text(dialog->start_hour), "22");
    EXPECT_EQ(spin_text(dialog->end_hour), "07");
    EXPECT_EQ(spin_text(dialog->end_minute), "00");

    // Again: the same dialog, refreshed from what is stored now. A density
    // other than exactly "compact" shows the detailed rows.
    g_settings_set_string(raw_settings_, "row-density", "Compact");
    g_settings_set_boolean(raw_settings_, "autostart", FALSE);
    changed_keys_.clear();
    EXPECT_EQ(open_preferences(window), dialog);
    EXPECT_EQ(adw_toggle_group_get_active(dialog->density_toggles), 0u);
    EXPECT_FALSE(adw_switch_row_get_active(dialog->autostart_row));

    // Neither opening nor the refresh wrote anything back.
    idle_for(std::chrono::milliseconds(core::kSettingsSaveDebounceMs + 300));
    // The streamed message is evaluated only when the check fails, that is when the list has an
    // entry, so front() is not reached on an empty one.
    EXPECT_TRUE(changed_keys_.empty()) << changed_keys_.front();
    EXPECT_TRUE(settings_puts(mark).empty());
    EXPECT_TRUE(pause_puts(mark).empty());
    EXPECT_FALSE(core().pending_settings.lock()->has_value());
    EXPECT_TRUE(toasts_.empty());
    EXPECT_TRUE(parts().background_portal != nullptr);
    // The portal object was there to be asked, as the line before shows, so the empty list means
    // that opening the dialog made no request, not that it had no means to.
    EXPECT_TRUE(test::fake_portal().calls_of("RequestBackground").empty());

    // Closing forgets it; nothing keeps it alive.
    gpointer gone = dialog;
    // The window first forgets its pointer, then the object itself has to go. The two are waited
    // for separately, so a failure tells a pointer left in the window from a reference held
    // elsewhere.
    g_object_add_weak_pointer(G_OBJECT(dialog), &gone);
    adw_dialog_close(ADW_DIALOG(dialog));
    ASSERT_TRUE(test_ui::wait_until([&] { return state_of(window).dialogs.preferences == nullptr; }));
    EXPECT_TRUE(test_ui::wait_until([&] { return gone == nullptr; })) << "the closed dialog was kept alive";
    close_for_good(window);
}

// Opens the dialog before any driver runs, so that it starts without a destination, then starts
// the drivers under the open dialog. The registration has to reach it through the core's
// announcement, since nothing here refreshes it.
TEST_F(SettingsDialogTest, WithoutADestinationTheDeliveryRowsWaitForTheRegistration) {
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(dialog->delivery_group)));
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(dialog->quiet_group)));
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(dialog->resume_button)));
    EXPECT_STREQ(
        adw_preferences_group_get_description(dialog->delivery_group),
        "This computer is not registered for delivery yet. These settings become available once it is.");

    // The registration lands while the dialog is open: the rows follow.
    start_drivers({"registration", "settings-save"});
    EXPECT_TRUE(test_ui::wait_until(
        [&] { return gtk_widget_get_sensitive(GTK_WIDGET(dialog->delivery_group)) != FALSE; }, 20s));
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(dialog->quiet_group)));
    EXPECT_STREQ(description_of(dialog->delivery_group), "");

    // Without a device identity the note says the computer is unidentified.
    parts().device_identity.device_id.reset();
    // The registration has succeeded by now, so both facts are taken back by hand before the
    // render. With neither an identity nor a destination, the note about the identity wins:
    // waiting for a registration would be no use to a computer that cannot be identified.
    state_of(dialog).settings_model->destination_known = false;
    render_delivery_state(dialog);
    EXPECT_STREQ(adw_preferences_group_get_description(dialog->delivery_group),
                 "This computer could not be identified, so notifications cannot be delivered to it.");
    close_for_good(window);
}

// ---------------------------------------------------------------- delivery edits

TEST_F(SettingsDialogTest, EachDeliveryControlChangedOnceSendsOnePutWithTheUsersValues) {
    register_destination();
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);

    // `body_has` lists parts that must occur in the body, not the whole of it, so fields the step
    // does not care about may change freely.
    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> body_has;
    };
    // The steps build on one another, because a PUT carries all the settings and not just the
    // changed one. "minimum priority" still expects the do-not-disturb of the step before, and
    // "end minute" expects the start of 21:00 set just before it. Moving a step changes what the
    // later ones must list.
    const std::vector<Step> steps = {
        {"do not disturb", [&] { adw_switch_row_set_active(dialog->dnd_row, TRUE); }, {R"("dnd":true)"}},
        {"minimum priority",
         [&] { adw_combo_row_set_selected(dialog->priority_row, 3); },
         {R"("dnd":true)", R"("min_priority":"high")"}},
        {"quiet hours on",
         [&] { adw_switch_row_set_active(dialog->quiet_row, TRUE); },
         {R"("enabled":true)", R"("start":"22:00")", R"("end":"07:00")", R"("allow_emergency":false)"}},
        {"emergencies allowed",
         [&] { adw_switch_row_set_active(dialog->emergency_row, TRUE); },
         {R"("allow_emergency":true)", R"("enabled":true)"}},
        {"start hour", [&] { gtk_spin_button_set_value(dialog->start_hour, 21); }, {R"("start":"21:00")"}},
        {"end minute",
         [&] { gtk_spin_button_set_value(dialog->end_minute, 45); },
         {R"("start":"21:00")", R"("end":"07:45")", R"("min_priority":"high")", R"("dnd":true)"}},
        {"do not disturb off",
         [&] { adw_switch_row_set_active(dialog->dnd_row, FALSE); },
         {R"("dnd":false)"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Taken anew for each step, so the count of one covers this step's change alone.
        const std::size_t mark = request_mark();
        step.change();
        const auto puts = await_settings_puts(mark, 1);
        ASSERT_EQ(puts.size(), 1u);
        EXPECT_EQ(puts[0].answer, 200);
        for (const std::string& part : step.body_has) {
            EXPECT_NE(puts[0].body.find(part), std::string::npos) << part << " not in " << puts[0].body;
        }
    }
    // The requests show what was sent; this shows what the service kept after the whole series.
    // The expected parts have a space after the colon here, unlike the request bodies above.
    const std::string state = double_state();
    for (const char* held : {R"("dnd": false)", R"("min_priority": "high")", R"("start": "21:00")",
                             R"("end": "07:45")", R"("allow_emergency": true)", R"("enabled": true)"}) {
        EXPECT_NE(state.find(held), std::string::npos) << held << " not at the double: " << state;
    }
    // What the service confirmed is what the dialog shows.
    EXPECT_FALSE(adw_switch_row_get_active(dialog->dnd_row));
    EXPECT_EQ(adw_combo_row_get_selected(dialog->priority_row), 3u);
    EXPECT_EQ(spin_text(dialog->start_hour), "21");
    EXPECT_EQ(spin_text(dialog->end_minute), "45");

    // Choosing what is already set, or a switch flipped and back before a
    // render, queues nothing.
    const std::size_t mark = request_mark();
    adw_combo_row_set_selected(dialog->priority_row, 3);
    adw_switch_row_set_active(dialog->dnd_row, FALSE);
    gtk_spin_button_set_value(dialog->start_hour, 21);
    // Looked at straight after the edits, before the debounce could hand a queued edit on. The
    // idle wait that follows covers the other half, a request sent later.
    EXPECT_FALSE(core().pending_settings.lock()->has_value());
    idle_for(std::chrono::milliseconds(core::kSettingsSaveDebounceMs + 300));
    EXPECT_TRUE(settings_puts(mark).empty());
    EXPECT_TRUE(toasts_.empty());
    close_for_good(window);
}

TEST_F(SettingsDialogTest, TenQuickEditsSendOnePutWithTheLastValues) {
    register_destination();
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    const std::size_t mark = request_mark();
    // The last of them leaves do-not-disturb off and the priority at emergency.
    for (int i = 0; i < 10; ++i) {
        // The last round has i = 9: 9 % 2 is 1, which leaves the switch off, and 9 % 5 is 4, the
        // fifth choice. The main loop does not run between the rounds, so all the changes fall
        // into a single debounce.
        adw_switch_row_set_active(dialog->dnd_row, i % 2 == 0);
        adw_combo_row_set_selected(dialog->priority_row, static_cast<guint>(i % 5));
    }
    const auto puts = await_settings_puts(mark, 1);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_NE(puts[0].body.find(R"("dnd":false)"), std::string::npos) << puts[0].body;
    EXPECT_NE(puts[0].body.find(R"("min_priority":"emergency")"), std::string::npos) << puts[0].body;
    close_for_good(window);
}

// A 422 refuses the values themselves, so sending them again would not help: the failure is final,
// told at once, and the dialog goes back to what the service holds. The 500 and 503 in the tests
// further down are retried instead and keep the user's choice on show.
TEST_F(SettingsDialogTest, ARefusedEditShowsTheFailureAndTheServicesValueComesBack) {
    register_destination();
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    // A fault without a count answers one request and is then used up; one with a count of -1
    // stays until the faults are cleared.
    CoreRig::service().add_fault(
        Fault::answer("/destinations/current", 422).with_method("PUT").with_code("invalid_parameters"));
    const std::size_t mark = request_mark();
    adw_switch_row_set_active(dialog->dnd_row, TRUE);

    // Reported at once, without the 3 s recheck.
    ASSERT_TRUE(test_ui::wait_until([&] { return !toasts_.empty(); }, 10s));
    EXPECT_EQ(ids_of(toasts_), std::vector<std::string>{"settings_alert_save_failed"});
    EXPECT_EQ(toasts_[0].title, "Settings could not be saved");
    EXPECT_FALSE(toasts_[0].markup);
    // The delayed check is for saves that are still being retried. With the outcome already known
    // there is nothing left for it to look at.
    EXPECT_FALSE(settings_dialog_recheck_armed(dialog));
    // The refused edit is done with: the switch shows the service's value
    // again and nothing is sent a second time.
    EXPECT_TRUE(test_ui::wait_until([&] { return !adw_switch_row_get_active(dialog->dnd_row); }));
    idle_for(std::chrono::milliseconds(core::kSettingsSaveDebounceMs + 500));
    EXPECT_EQ(settings_puts(mark).size(), 1u);
    EXPECT_EQ(toasts_.size(), 1u) << "an outcome is alerted once";
    EXPECT_NE(double_state().find(R"("dnd": false)"), std::string::npos);

    // Shown again, the same dialog says nothing more; a dialog opened later
    // tells the last failure once, as it first renders.
    open_preferences(window);
    // The refresh renders the failed status once more; a dialog that has told it must remember so.
    EXPECT_EQ(toasts_.size(), 1u);
    adw_dialog_close(ADW_DIALOG(dialog));
    ASSERT_TRUE(test_ui::wait_until([&] { return state_of(window).dialogs.preferences == nullptr; }));
    // The old dialog is gone, so what is collected from here on comes from the new one alone.
    toasts_.clear();
    VornaSettingsDialog* later = open_preferences(window);
    ASSERT_NE(later, nullptr);
    // The observer is installed once the dialog exists: its first render's
    // toast is read from the dialog's own overlay.
    EXPECT_TRUE(test_ui::wait_until([&] {
        const auto labels = test_ui::label_texts(GTK_WIDGET(later));
        return std::ranges::find(labels, "Settings could not be saved") != labels.end();
    }));
    // The new dialog told the failure in its first render, before the observer was in place. These
    // two further renders happen under the observer, so a repeated alert would show up in the
    // list.
    open_preferences(window);
    render_delivery_state(later);
    EXPECT_TRUE(toasts_.empty());
    close_for_good(window);
}

// The retrying case for the pause, with a message of its own: the user learns that the resume has
// not gone through, while the core keeps trying.
TEST_F(SettingsDialogTest, AResumeStillRetryingAfterThreeSecondsIsReportedAsSuch) {
    register_destination();
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    core::set_pause_request(core(), true);
    ASSERT_TRUE(test_ui::wait_until(
        [&] { return gtk_widget_get_visible(GTK_WIDGET(dialog->paused_group)) != FALSE; }, 10s));
    // The pause itself has to be saved before the fault is added. Otherwise its own PUT could meet
    // the 500 and the service would not be paused at all.
    ASSERT_TRUE(test_ui::wait_until([&] { return save_settled(); }, 10s));
    CoreRig::service().add_fault(
        Fault::answer("/destinations/*/pause", 500).with_method("PUT").with_count(-1));

    g_signal_emit_by_name(dialog->resume_button, "clicked");
    ASSERT_TRUE(test_ui::wait_until([&] { return !toasts_.empty(); }, 10s));
    EXPECT_EQ(ids_of(toasts_), std::vector<std::string>{"settings_alert_resume_failed"});
    // The alert is a notice and not the end of the request, so the button stays locked and a
    // second resume cannot be queued beside the first.
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(dialog->resume_button)))
        << "the resume is still under way";
    CoreRig::service().clear_faults();
    // The client is not told that the service has recovered. The next attempt comes at the pace of
    // the retries, hence the long limit.
    ASSERT_TRUE(
        test_ui::wait_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(dialog->paused_group)); }, 40s));
    EXPECT_EQ(toasts_.size(), 1u);
    close_for_good(window);
}

// The failure lasts for a single request, so the retry succeeds before the delayed notice is due.
// The user should see nothing but the switch where it was put.
TEST_F(SettingsDialogTest, AServerErrorIsRetriedAndTheSaveLandsWithoutAnAlert) {
    register_destination();
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    CoreRig::service().add_fault(Fault::answer("/destinations/current", 500).with_method("PUT"));
    const std::size_t mark = request_mark();
    adw_switch_row_set_active(dialog->dnd_row, TRUE);

    // Retrying: the delayed notice is armed, the switch keeps the user's value.
    ASSERT_TRUE(test_ui::wait_until([&] { return settings_dialog_recheck_armed(dialog); }, 10s));
    EXPECT_TRUE(adw_switch_row_get_active(dialog->dnd_row));
    // The service recovers: the retry saves, the notice is cancelled unshown.
    const auto puts = await_settings_puts(mark, 2);
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].answer, 500);
    EXPECT_EQ(puts[1].answer, 200);
    EXPECT_NE(puts[1].body.find(R"("dnd":true)"), std::string::npos);
    EXPECT_FALSE(settings_dialog_recheck_armed(dialog));
    EXPECT_TRUE(adw_switch_row_get_active(dialog->dnd_row));
    // Longer than the three seconds of the notice, so a recheck that was not cancelled would have
    // shown its toast by now.
    idle_for(3500ms);
    EXPECT_TRUE(toasts_.empty()) << toasts_.front().id;
    EXPECT_NE(double_state().find(R"("dnd": true)"), std::string::npos);
    close_for_good(window);
}

// Here the service fails past the three seconds, so the notice does appear. The save goes on
// behind it, and its later success must neither repeat the alert nor move the choice.
TEST_F(SettingsDialogTest, ASaveStillRetryingAfterThreeSecondsIsReportedOnceThenSaved) {
    register_destination();
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    CoreRig::service().add_fault(
        Fault::answer("/destinations/current", 503).with_method("PUT").with_count(-1));
    const std::size_t mark = request_mark();
    adw_combo_row_set_selected(dialog->priority_row, 4);

    ASSERT_TRUE(test_ui::wait_until([&] { return !toasts_.empty(); }, 10s));
    EXPECT_EQ(ids_of(toasts_), std::vector<std::string>{"settings_alert_save_failed"});
    // Going back to the service's value is for a refusal. While the save is retried, the row keeps
    // showing what is about to be saved.
    EXPECT_EQ(adw_combo_row_get_selected(dialog->priority_row), 4u)
        << "the user's choice stays while retrying";
    // A lower bound is all that can be said: how many attempts fit in before the alert depends on
    // timing.
    EXPECT_GE(settings_puts(mark).size(), 1u);

    CoreRig::service().clear_faults();
    ASSERT_TRUE(test_ui::wait_until(
        [&] {
            // The number of attempts is not fixed, so the last answer decides. The empty list is
            // ruled out first, because back() needs an element.
            const auto puts = settings_puts(mark);
            return !puts.empty() && puts.back().answer == 200;
        },
        40s));
    EXPECT_TRUE(test_ui::wait_until([&] { return save_settled(); }, 10s));
    test_ui::drain();
    EXPECT_EQ(ids_of(toasts_), std::vector<std::string>{"settings_alert_save_failed"});
    EXPECT_EQ(adw_combo_row_get_selected(dialog->priority_row), 4u);
    EXPECT_NE(double_state().find(R"("min_priority": "emergency")"), std::string::npos);
    close_for_good(window);
}

TEST_F(SettingsDialogTest, ResumeLiftsThePauseAtTheServiceOnce) {
    register_destination();
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(dialog->paused_group)));

    // Paused elsewhere (the dialog has no control that pauses).
    core::set_pause_request(core(), true);
    ASSERT_TRUE(test_ui::wait_until(
        [&] { return gtk_widget_get_visible(GTK_WIDGET(dialog->paused_group)) != FALSE; }, 10s));
    // The dialog shows the pause, but the request of this test only means something if the service
    // holds it too, so that is checked at its source.
    ASSERT_NE(double_state().find(R"("paused": true)"), std::string::npos);
    // Waits until the PUT that set the pause is over, so that it lies before the mark taken below
    // and is not counted among the resumes.
    EXPECT_TRUE(test_ui::wait_until([&] { return save_settled(); }, 10s));
    EXPECT_EQ(row_subtitle(dialog->paused_row),
              "Notifications are not sent to this computer until delivery is resumed.");
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(dialog->resume_button)));

    const std::size_t mark = request_mark();
    g_signal_emit_by_name(dialog->resume_button, "clicked");
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(dialog->resume_button))) << "insensitive until settled";
    // Emitting the signal runs the handlers whether or not the button is sensitive. The second
    // click therefore tests the handler's own guard and not just the greyed button.
    g_signal_emit_by_name(dialog->resume_button, "clicked");
    ASSERT_TRUE(
        test_ui::wait_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(dialog->paused_group)); }, 10s));
    EXPECT_TRUE(test_ui::wait_until([&] { return save_settled(); }, 10s));
    idle_for(std::chrono::milliseconds(core::kSettingsSaveDebounceMs + 300));
    const auto pauses = pause_puts(mark);
    ASSERT_EQ(pauses.size(), 1u) << "two clicks, one request";
    // The whole body is compared: lifting a pause sends this one field and no settings along with
    // it.
    EXPECT_EQ(pauses[0].body, R"({"paused":false})");
    EXPECT_NE(double_state().find(R"("paused": false)"), std::string::npos);
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(dialog->resume_button)));
    EXPECT_TRUE(toasts_.empty());
    close_for_good(window);
}

// The service takes the request but keeps the pause. That is an answer and not a failure, so it
// has an alert of its own and is not retried like the 500 above.
TEST_F(SettingsDialogTest, APauseTheServiceWillNotLiftIsReported) {
    register_destination();
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    core::set_pause_request(core(), true);
    ASSERT_TRUE(test_ui::wait_until(
        [&] { return gtk_widget_get_visible(GTK_WIDGET(dialog->paused_group)) != FALSE; }, 10s));
    // Lets the pause get through first; the double is told to hold on to it only afterwards.
    ASSERT_TRUE(test_ui::wait_until([&] { return save_settled(); }, 10s));
    CoreRig::service().configure(R"({"pause_not_clearable": true})");

    g_signal_emit_by_name(dialog->resume_button, "clicked");
    ASSERT_TRUE(test_ui::wait_until([&] { return !toasts_.empty(); }, 10s));
    EXPECT_EQ(ids_of(toasts_), std::vector<std::string>{"settings_alert_pause_refused"});
    // The request is settled, so the button can be used again, unlike in the retrying case. The
    // group stays visible because the destination is still paused.
    EXPECT_TRUE(test_ui::wait_until(
        [&] { return gtk_widget_get_sensitive(GTK_WIDGET(dialog->resume_button)) != FALSE; }));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(dialog->paused_group))) << "still paused";
    close_for_good(window);
}

TEST_F(SettingsDialogTest, ARefreshWhileSavingKeepsWhatTheUserChose) {
    register_destination();
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    // A held request is recorded at once but not answered until release_held(). This gives the
    // test a moment in which the save is certain to be under way.
    CoreRig::service().add_fault(Fault::act("/destinations/current", "hold").with_method("PUT"));
    const std::size_t mark = request_mark();
    adw_switch_row_set_active(dialog->quiet_row, TRUE);
    // Both edits fall into one debounce, so one request carries the switch and the new hour.
    gtk_spin_button_set_value(dialog->start_hour, 20);
    ASSERT_TRUE(test_ui::wait_until([&] { return settings_puts(mark).size() == 1; }, 10s));

    // The destination announces a change and the window shows the dialog
    // again while the save is held: the user's values stay.
    core::notify_destination_changed(core());
    open_preferences(window);
    test_ui::drain();
    EXPECT_TRUE(adw_switch_row_get_active(dialog->quiet_row));
    EXPECT_EQ(spin_text(dialog->start_hour), "20");

    CoreRig::service().release_held();
    // The mark was taken before the held request, so that one is the single PUT expected. A second
    // would mean that the announcement or the refresh had sent the values again.
    const auto puts = await_settings_puts(mark, 1);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_NE(puts[0].body.find(R"("start":"20:00")"), std::string::npos) << puts[0].body;
    EXPECT_TRUE(adw_switch_row_get_active(dialog->quiet_row));
    EXPECT_EQ(spin_text(dialog->start_hour), "20");
    close_for_good(window);
}

// ---------------------------------------------------------------- quiet hours

TEST_F(SettingsDialogTest, QuietHoursShowTheStoredTextInBothFormsAndLeaveUnreadableTexts) {
    register_destination();
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    // This is the pointer to the dialog's own model, so a text written through it is what the next
    // render reads. It lets the test use texts that the widgets could not produce.
    auto model = state_of(dialog).settings_model;
    // Under the 12-hour clock 00:30 shows as 12:30 AM, 12:00 as 12:00 PM and 13:05 as 01:05 PM.
    // "7:5" and "+007:05" are read as numbers and shown with two digits. The unreadable ones have
    // an hour out of range, an hour too large for any integer type in use, and no text at all. The
    // order matters, since those rely on the 06:07 shown just before them.
    const struct Case {
        const char* text;
        bool twelve;
        const char* hour;
        const char* minute;
        guint meridiem;  // GTK_INVALID_LIST_POSITION: not looked at
    } cases[] = {
        {"00:30", true, "12", "30", 0},
        {"12:00", true, "12", "00", 1},
        {"13:05", true, "01", "05", 1},
        {"23:55", true, "11", "55", 1},
        {"7:5", true, "07", "05", 0},
        {"+007:05", true, "07", "05", 0},
        {"07:00", false, "07", "00", GTK_INVALID_LIST_POSITION},
        {"06:07", false, "06", "07", GTK_INVALID_LIST_POSITION},
        // Unreadable: the spins keep the last time shown (06:07).
        {"24:00", false, "06", "07", GTK_INVALID_LIST_POSITION},
        {"99999999999999999999:00", false, "06", "07", GTK_INVALID_LIST_POSITION},
        {"", false, "06", "07", GTK_INVALID_LIST_POSITION},
    };
    const std::size_t mark = request_mark();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.twelve ? " 12h" : " 24h"));
        clock_->set_clock_format(c.twelve ? desktop::ClockFormat::TwelveHour
                                          : desktop::ClockFormat::TwentyFourHour);
        model->start = c.text;
        // Writing to the model tells no one, so the dialog has to be rendered by hand. The clock
        // format was changed first, which leaves this render to show the new text in the right
        // form.
        render_delivery_state(dialog);
        EXPECT_EQ(spin_text(dialog->start_hour), c.hour);
        EXPECT_EQ(spin_text(dialog->start_minute), c.minute);
        EXPECT_EQ(spin_range(dialog->start_hour), c.twelve ? std::pair(1.0, 12.0) : std::pair(0.0, 23.0));
        EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(dialog->start_meridiem)) != FALSE, c.twelve);
        EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(dialog->end_meridiem)) != FALSE, c.twelve);
        // Under a 24-hour clock the toggles are hidden and their position carries no meaning, so
        // those cases do not look at it.
        if (c.meridiem != GTK_INVALID_LIST_POSITION) {
            EXPECT_EQ(adw_toggle_group_get_active(dialog->start_meridiem), c.meridiem);
        }
    }
    // Setting a spin from code fires the same signal as an edit by the user. The wait proves that
    // the dialog tells the two apart, also for texts such as "7:5", which would come back as
    // 07:05.
    idle_for(std::chrono::milliseconds(core::kSettingsSaveDebounceMs + 300));
    EXPECT_TRUE(settings_puts(mark).empty()) << "rendering never sends a time back";
    EXPECT_FALSE(core().pending_settings.lock()->has_value());
    close_for_good(window);
}

// The widgets are edited in 12-hour form, but the service is expected to get 24-hour texts. Each
// edit moves one widget, and the dialog has to put the time together from all of them.
TEST_F(SettingsDialogTest, QuietHourEditsAreSentOnTheTwentyFourHourClock) {
    register_destination();
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    std::size_t mark = request_mark();
    adw_switch_row_set_active(dialog->quiet_row, TRUE);
    // Switching the quiet hours on is a save of its own. It is finished here so that each edit
    // below starts from a settled state and is answered by one PUT.
    ASSERT_EQ(await_settings_puts(mark, 1).size(), 1u);

    clock_->set_clock_format(desktop::ClockFormat::TwelveHour);
    // 22:00 under a 12-hour clock: 10, 00, PM.
    EXPECT_EQ(spin_text(dialog->start_hour), "10");
    EXPECT_EQ(adw_toggle_group_get_active(dialog->start_meridiem), 1u);
    struct Edit {
        const char* name;
        std::function<void()> change;
        const char* sent;
    };
    // A chain that starts from 22:00. AM makes it 10:00; hour 12 with AM is midnight, 00:00; PM
    // turns that into noon, 12:00; hour 1 with PM is 13:00. The typed 7 gives 13:07, and the typed
    // 40 ends as 12 with PM, 12:07. Each expected text depends on the edit before it.
    const std::vector<Edit> edits = {
        {"only the meridiem", [&] { adw_toggle_group_set_active(dialog->start_meridiem, 0); },
         R"("start":"10:00")"},
        {"12 AM", [&] { gtk_spin_button_set_value(dialog->start_hour, 12); }, R"("start":"00:00")"},
        {"12 PM", [&] { adw_toggle_group_set_active(dialog->start_meridiem, 1); }, R"("start":"12:00")"},
        {"1 PM", [&] { gtk_spin_button_set_value(dialog->start_hour, 1); }, R"("start":"13:00")"},
        // Typed into the spin and confirmed, as Enter or leaving it does.
        {"typed minute",
         [&] {
             // Setting the text alone leaves the spin's value as it was; the update reads the text
             // and makes it the value.
             gtk_editable_set_text(GTK_EDITABLE(dialog->start_minute), "7");
             gtk_spin_button_update(dialog->start_minute);
         },
         R"("start":"13:07")"},
        {"typed hour beyond the range",
         [&] {
             // The hour box ends at 12 under this clock, and the update brings a larger number
             // down to the upper limit. Wrapping round applies to stepping with the arrows, not to
             // typed text.
             gtk_editable_set_text(GTK_EDITABLE(dialog->start_hour), "40");
             gtk_spin_button_update(dialog->start_hour);
         },
         R"("start":"12:07")"},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.name);
        mark = request_mark();
        edit.change();
        const auto puts = await_settings_puts(mark, 1);
        ASSERT_EQ(puts.size(), 1u);
        EXPECT_NE(puts[0].body.find(edit.sent), std::string::npos) << puts[0].body;
    }
    EXPECT_EQ(spin_text(dialog->start_minute), "07") << "a minute off the step of 5 is kept";

    // Only the hour changes under a 24-hour clock: the odd minute goes back unchanged.
    clock_->set_clock_format(desktop::ClockFormat::TwentyFourHour);
    // Read without a turn of the main loop: the dialog renders within the call that changes the
    // format. The 12:07 left by the last edit shows as 12 in this form too.
    EXPECT_EQ(spin_text(dialog->start_hour), "12");
    mark = request_mark();
    // Setting the hour must not touch the minute, so the 07 typed earlier has to come back in
    // 06:07 and not as a multiple of 5.
    gtk_spin_button_set_value(dialog->start_hour, 6);
    const auto puts = await_settings_puts(mark, 1);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_NE(puts[0].body.find(R"("start":"06:07")"), std::string::npos) << puts[0].body;
    close_for_good(window);
}

// ---------------------------------------------------------------- start-up switches

TEST_F(SettingsDialogTest, BackgroundAndAutostartFollowWhatTheDesktopAnswers) {
    // A short answer wait stands for the portal's five minutes.
    desktop::BackgroundPortalOptions options;
    options.timeouts = desktop::PortalTimeouts{2'000, 400ms};
    test::TempDir no_flatpak;
    // Points at a file that does not exist in an empty directory, so the result does not depend on
    // whether the tests themselves run inside Flatpak.
    options.flatpak_info_path = no_flatpak.path() + "/none";
    // Replaced before the window is wired and the dialog opened, so that both work with the short
    // waits.
    parts().background_portal = std::make_shared<desktop::PortalBackground>(options);
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);

    // `requested` is what the user picks and `shown` what the switch and the store must hold once
    // the desktop has answered; no `toast` means that none may appear. The order matters, since
    // setting a switch to its present value changes nothing. The first two cases turn both
    // switches on, the next two turn them off again, and the denied and failed ones all start from
    // off.
    const struct Case {
        const char* name;
        const char* knobs;
        bool autostart_switch;  // else background
        bool requested;
        bool shown;
        const char* toast;
    } cases[] = {
        {"background granted", R"({"background": {"results": {"background": true, "autostart": false}}})",
         false, true, true, nullptr},
        {"autostart granted", R"({"background": {"results": {"background": true, "autostart": true}}})", true,
         true, true, nullptr},
        {"autostart off, granted", R"({"background": {"results": {"background": true, "autostart": false}}})",
         true, false, false, nullptr},
        {"background off", R"({"background": {"results": {"background": true, "autostart": false}}})", false,
         false, false, nullptr},
        {"background denied", R"({"background": {"code": 1}})", false, true, false,
         "settings_background_declined"},
        {"autostart denied", R"({"background": {"code": 1}})", true, true, false,
         "settings_autostart_declined"},
        {"background, no answer", R"({"background": {"response": "none"}})", false, true, false,
         "settings_background_declined"},
        {"autostart, portal failure", R"({"background": {"call": "fail"}})", true, true, false,
         "settings_autostart_unavailable"},
        {"background, portal failure", R"({"background": {"call": "fail"}})", false, true, false,
         "settings_background_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The portal's knobs and calls are the process's, so the previous case has to be wiped
        // before this one is set up.
        test::fake_portal().reset();
        test::fake_portal().configure(c.knobs);
        toasts_.clear();
        AdwSwitchRow* row = c.autostart_switch ? dialog->autostart_row : dialog->background_row;
        adw_switch_row_set_active(row, c.requested);
        // Both switches wait for the answer.
        EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(dialog->background_row)));
        EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(dialog->autostart_row)));
        // The switches come back once the request is over, whether by an answer, a failure or the
        // end of the wait. Only then do the switch and the store hold their final values.
        ASSERT_TRUE(test_ui::wait_until(
            [&] { return gtk_widget_get_sensitive(GTK_WIDGET(dialog->autostart_row)) != FALSE; }, 10s));
        EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(dialog->background_row)));
        EXPECT_EQ(adw_switch_row_get_active(row) != FALSE, c.shown);
        const bool stored = c.autostart_switch ? parts().settings->autostart_enabled()
                                               : parts().settings->background_enabled();
        // The switch and the store have to agree: a switch that goes back while its setting stays
        // on would show the wrong state the next time the dialog opens.
        EXPECT_EQ(stored, c.shown);
        if (c.toast != nullptr) {
            // A denial and a silence are both told as declined, while a call that fails is told as
            // unavailable, so the message depends on how the request ended.
            EXPECT_EQ(ids_of(toasts_), std::vector<std::string>{c.toast});
        } else {
            EXPECT_TRUE(toasts_.empty());
        }
    }
    // Turning background off with autostart off asks the desktop nothing.
    test::fake_portal().reset();
    // The table above ends with autostart off. If it were on, turning background off would be a
    // different case, so the test stops here.
    ASSERT_FALSE(parts().settings->autostart_enabled());
    adw_switch_row_set_active(dialog->background_row, TRUE);
    ASSERT_TRUE(test_ui::wait_until(
        [&] { return gtk_widget_get_sensitive(GTK_WIDGET(dialog->background_row)) != FALSE; }, 10s));
    // Turning background on has just asked the desktop. That call is forgotten here, so the empty
    // list below speaks of the turning off alone.
    test::fake_portal().reset();
    adw_switch_row_set_active(dialog->background_row, FALSE);
    ASSERT_TRUE(test_ui::wait_until(
        [&] { return gtk_widget_get_sensitive(GTK_WIDGET(dialog->background_row)) != FALSE; }, 10s));
    EXPECT_TRUE(test::fake_portal().calls_of("RequestBackground").empty());
    EXPECT_FALSE(parts().settings->background_enabled());
    close_for_good(window);
}

// There is no record to make the request with, so neither a grant nor a refusal can come. The
// switch must not be left in a position that nothing stands behind.
TEST_F(SettingsDialogTest, WithoutAResidencyRecordAStartUpSwitchGoesBack) {
    parts().residency.reset();
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    adw_switch_row_set_active(dialog->autostart_row, TRUE);
    // The switch may go back on a later turn of the main loop, so this is waited for. The portal
    // is checked after a drain, which gives a late call the chance to show up.
    EXPECT_TRUE(test_ui::wait_until([&] { return !adw_switch_row_get_active(dialog->autostart_row); }))
        << "a choice nobody could ask for is not shown";
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(dialog->autostart_row)));
    EXPECT_FALSE(parts().settings->autostart_enabled());
    test_ui::drain();
    EXPECT_TRUE(test::fake_portal().calls_of("RequestBackground").empty());
    close_for_good(window);
}

// These two settings stay on this computer: no service and no portal takes part, so the tests read
// them back from the settings backend and need no registered destination.
TEST_F(SettingsDialogTest, DensityAndQuitConfirmationAreStoredOnceAndTheWindowHearsAtOnce) {
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    std::vector<bool> heard;
    // A listener on the same store that the dialog writes to, so it hears a change in the way
    // other users of the store do.
    parts().settings->watch_row_density([&heard](bool compact) { heard.push_back(compact); });
    changed_keys_.clear();

    adw_toggle_group_set_active(dialog->density_toggles, 1);
    g_autofree char* density = g_settings_get_string(raw_settings_, "row-density");
    EXPECT_STREQ(density, "compact");
    // Checked before the main loop has run, so the listener must have been called within the write
    // itself.
    EXPECT_EQ(heard, std::vector<bool>{true}) << "the window's inbox hears it without a main-loop turn";
    EXPECT_EQ(changed_keys_, std::vector<std::string>{"row-density"});
    adw_toggle_group_set_active(dialog->density_toggles, GTK_INVALID_LIST_POSITION);
    EXPECT_EQ(changed_keys_.size(), 1u) << "no toggle active stores nothing";
    adw_toggle_group_set_active(dialog->density_toggles, 0);
    // Passing through no active toggle left no entry: there is one call for Compact and one for
    // Detailed.
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));

    changed_keys_.clear();
    adw_switch_row_set_active(dialog->confirm_quit_row, FALSE);
    EXPECT_FALSE(g_settings_get_boolean(raw_settings_, "confirm-before-quitting"));
    EXPECT_EQ(changed_keys_, std::vector<std::string>{"confirm-before-quitting"});
    changed_keys_.clear();
    open_preferences(window);
    EXPECT_TRUE(changed_keys_.empty()) << "the refresh writes nothing";
    close_for_good(window);
}

// ---------------------------------------------------------------- web rows

TEST_F(SettingsDialogTest, WebRowsOpenTheSignedInPageInTheBrowser) {
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    // A copy of the row's record, which is enough because its widgets were made once and stay the
    // same while the dialog lives.
    const WebRow sources = state_of(dialog).web_rows[1];
    ASSERT_EQ(sources.kind, host::WebLinkKind::Sources);
    EXPECT_TRUE(GTK_IS_IMAGE(adw_bin_get_child(sources.suffix)));
    // The icon only decorates a row that has a title, so assistive technology is told to pass over
    // it.
    EXPECT_EQ(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(adw_bin_get_child(sources.suffix))),
              GTK_ACCESSIBLE_ROLE_PRESENTATION);

    // Held at the service, so the busy row can be seen; a second activation
    // while it is busy asks for nothing.
    CoreRig::service().add_fault(Fault::act("/auth/handoff", "hold"));
    const std::size_t mark = request_mark();
    adw_action_row_activate(sources.row);
    // The spinner is there straight after the activation, without a turn of the main loop, so the
    // second activation below meets a row that is already busy.
    EXPECT_TRUE(ADW_IS_SPINNER(adw_bin_get_child(sources.suffix)));
    adw_action_row_activate(sources.row);
    ASSERT_TRUE(test_ui::wait_until([&] {
        return std::ranges::count_if(CoreRig::service().requests(mark), [](const RecordedRequest& r) {
                   return r.endpoint == "/auth/handoff";
               }) == 1;
    }));
    CoreRig::service().release_held();
    ASSERT_TRUE(test_ui::TestBrowser::wait_for_launches(1));
    EXPECT_TRUE(test_ui::wait_until([&] { return GTK_IS_IMAGE(adw_bin_get_child(sources.suffix)); }));
    const std::vector<std::string> launched = test_ui::TestBrowser::launched();
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_TRUE(launched[0].starts_with(CoreRig::service().api_base() + "/handoff/")) << launched[0];
    // The slashes of the page's path are escaped because the path travels as a query value:
    // /settings/sources becomes %2Fsettings%2Fsources.
    EXPECT_TRUE(launched[0].ends_with("return_to=%2Fsettings%2Fsources")) << launched[0];
    // Counted again after the browser has started. The wait above ended as soon as one request was
    // seen and could not have noticed a second one coming later.
    std::size_t handoffs = 0;
    for (const RecordedRequest& request : CoreRig::service().requests(mark)) {
        if (request.endpoint != "/auth/handoff") continue;
        ++handoffs;
        EXPECT_EQ(request.body, R"({"return_to":"/settings/sources"})");
    }
    EXPECT_EQ(handoffs, 1u);
    EXPECT_EQ(row_subtitle(sources.row), "");
    close_for_good(window);
}

// The address comes from the service's answer, and the row has to look at it before handing it to
// the desktop. A refused address is a failure of the row, told in its subtitle.
TEST_F(SettingsDialogTest, AHandOffAddressThatIsNotHttpsOpensNothingAndTheRowSaysSo) {
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    const WebRow destinations = state_of(dialog).web_rows[2];
    for (const char* address :
         {"http://127.0.0.1:1/handoff/abc", "file:///etc/passwd", "vorna-helper://run"}) {
        SCOPED_TRACE(address);
        // The fault answers 200 with a well-formed body, so the address itself is the one thing
        // wrong with it. Each fault serves a single request, which is why one is added for each
        // address.
        CoreRig::service().add_fault(
            Fault::answer("/auth/handoff", 200)
                .with_body(std::string(R"({"handoff_url":)") + test::json_quote(address) + "}")
                .with_content_type("application/json"));
        adw_action_row_activate(destinations.row);
        ASSERT_TRUE(test_ui::wait_until([&] {
            return parts().web_links->state(host::WebLinkKind::Destinations) ==
                   host::WebLinkState::LinkFailed;
        }));
        test_ui::drain();
        EXPECT_EQ(row_subtitle(destinations.row), "The page could not be opened. Try again.");
    }
    // Gives a launch that should not happen the time to be recorded before the list is read.
    idle_for(300ms);
    EXPECT_TRUE(test_ui::TestBrowser::launched().empty());
    EXPECT_TRUE(toasts_.empty()) << "a failed row is no toast";

    // The failure is the run's: a dialog opened later shows it too, until
    // the row is used again.
    adw_dialog_close(ADW_DIALOG(dialog));
    ASSERT_TRUE(test_ui::wait_until([&] { return state_of(window).dialogs.preferences == nullptr; }));
    // The outcome lives in the parts' web links and not in the dialog, so the new dialog reads the
    // old failure when it renders.
    VornaSettingsDialog* later = open_preferences(window);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(row_subtitle(state_of(later).web_rows[2].row), "The page could not be opened. Try again.");
    // The faults are used up, so this activation gets a real answer: the page opens and the
    // failure text goes.
    adw_action_row_activate(state_of(later).web_rows[2].row);
    ASSERT_TRUE(test_ui::TestBrowser::wait_for_launches(1));
    EXPECT_TRUE(test_ui::wait_until([&] { return row_subtitle(state_of(later).web_rows[2].row).empty(); }));
    close_for_good(window);
}

// Name, email and plan are free text, so they may hold markup, ampersands and characters that
// change the writing direction. They have to appear as they were typed and must not disturb the
// text around them.
TEST_F(SettingsDialogTest, AccountTextsFromTheServiceShowAsTyped) {
    const std::string name = "<b>Sam</b> & \u202eevil\u202c";
    const std::string email = "sam&co@<i>example</i>.test";
    const std::string plan = "Pro <u>&amp;</u> \u202dplus";
    // The name is sent with white space around it and is expected without, so the row trims it.
    // The plan opens a direction override and does not close it: the isolate the dialog puts round
    // each part has to keep it from spreading.
    CoreRig::service().set_account(
        R"({"created_at":"2024-05-01T10:00:00Z","email":)" + test::json_quote(email) +
        R"(,"locale":"en","plan":{"access_through":null,"action":{"kind":"manage","label":"Manage plan"},)" +
        R"("kind":"paid","name":)" + test::json_quote(plan) +
        R"(,"renews":true,"status_label":"Active","store":null,"tier":"pro"},)" +
        R"("terms_acceptance_required":false,"username":)" + test::json_quote("  " + name + " ") + "}");
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    AdwActionRow* account = state_of(dialog).web_rows[0].row;
    // A title other than the row's own is the sign that the account has been loaded.
    ASSERT_TRUE(test_ui::wait_until([&] { return row_title(account) != "Account Settings"; }, 10s));

    for (const bool rtl : {false, true}) {
        SCOPED_TRACE(rtl ? "right to left" : "left to right");
        // The direction is the process's default and the texts are put together when they are
        // rendered, so each pass needs a render after the change.
        gtk_widget_set_default_direction(rtl ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
        render_delivery_state(dialog);
        EXPECT_EQ(row_title(account), host::wrap_in_direction_mark(name, rtl));
        // The same text written out: a direction mark for the interface, then the name between
        // U+2068 and U+2069. The line above compares with the helper; this one would notice if the
        // helper itself changed.
        EXPECT_EQ(row_title(account), std::string(rtl ? "\u200f" : "\u200e") + "\u2068" + name + "\u2069");
        EXPECT_EQ(row_subtitle(account), std::string(rtl ? "\u200f" : "\u200e") + "\u2068" + email +
                                             "\u2069" + host::list_separator() + "\u2068" + plan + "\u2069");
        EXPECT_FALSE(adw_preferences_row_get_use_markup(ADW_PREFERENCES_ROW(account)));
        // What the row's labels really show.
        const auto labels = test_ui::label_texts(GTK_WIDGET(account));
        // Looks at the labels themselves and not at the row's property: a label that took the text
        // for markup would show the name without its tags.
        EXPECT_NE(std::ranges::find(labels, row_title(account)), labels.end());
        EXPECT_NE(std::ranges::find(labels, row_subtitle(account)), labels.end());
    }
    // Put back by hand, because the default direction would otherwise stay in force for the tests
    // that follow.
    gtk_widget_set_default_direction(GTK_TEXT_DIR_LTR);

    // A name of only white space keeps the row's own title.
    CoreRig::service().set_account(R"({"created_at":"2024-05-01T10:00:00Z","email":null,"locale":"en",)"
                                   R"("plan":{"access_through":null,"action":{"kind":"none","label":null},)"
                                   R"("kind":"free","name":"","renews":false,"status_label":"Active",)"
                                   R"("store":null,"tier":"free"},"terms_acceptance_required":false,)"
                                   R"("username":" \u3000 "})",
                                   /*push=*/false);
    // The new account was set without a push, so nothing tells the core about it and the fetch is
    // started here. The name holds two spaces and U+3000, the ideographic space, which has to
    // count as white space too. With no email and an empty plan name, the subtitle ends up empty.
    async::spawn_local(core::fetch_account(rig_->core())).detach();
    ASSERT_TRUE(test_ui::wait_until([&] { return row_title(account) == "Account Settings"; }, 10s));
    EXPECT_EQ(row_subtitle(account), "");

    // Toasts are plain text too.
    AdwToast* toast = settings_toast(dialog, "<b>not</b> & markup");
    EXPECT_FALSE(adw_toast_get_use_markup(toast));
    EXPECT_STREQ(adw_toast_get_title(toast), "<b>not</b> & markup");
    close_for_good(window);
}

// ---------------------------------------------------------------- sign-out

TEST_F(SettingsDialogTest, SignOutAsksThenWipesTheCredentialAndTheAccountAndShowsTheSignedOutSurface) {
    register_destination();
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    // The path is read while signed in, and the file is checked to be there, so that its absence
    // at the end means it was removed.
    const fs::path credential = parts().credential_store->path();
    ASSERT_TRUE(fs::exists(credential));
    ASSERT_TRUE(test_ui::wait_until(
        [&] {
            // Opening the dialog loads the account and stores it. The wait makes sure there is
            // something in the store for the sign-out to wipe.
            auto cached = store::read_account(*parts().store, 3600, "");
            return cached && cached->has_value();
        },
        10s))
        << "the dialog's account load did not cache the account";
    auto visible_alert = [&]() -> AdwAlertDialog* {
        // Gives the topmost dialog of the window, which is the alert while it is open and the
        // preferences otherwise; the latter counts as no alert.
        AdwDialog* shown = adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window));
        return ADW_IS_ALERT_DIALOG(shown) ? ADW_ALERT_DIALOG(shown) : nullptr;
    };
    auto sign_outs = [](std::size_t since) {
        return std::ranges::count_if(CoreRig::service().requests(since), [](const RecordedRequest& r) {
            return r.method == "DELETE" && r.endpoint == "/auth/session";
        });
    };

    // Cancel, and the close response, sign nothing out.
    const std::size_t mark = request_mark();
    // Two ways of saying no: the cancel button, and closing the alert without choosing, which
    // stands for its close response.
    for (const char* response : {"cancel", "close"}) {
        SCOPED_TRACE(response);
        g_signal_emit_by_name(dialog->sign_out_button, "clicked");
        ASSERT_TRUE(test_ui::wait_until([&] { return visible_alert() != nullptr; }));
        AdwAlertDialog* alert = visible_alert();
        EXPECT_STREQ(adw_alert_dialog_get_heading(alert), "Sign Out?");
        EXPECT_STREQ(adw_alert_dialog_get_response_label(alert, "sign-out"), "Sign Out");
        EXPECT_STREQ(adw_alert_dialog_get_response_label(alert, "cancel"), "Cancel");
        EXPECT_EQ(adw_alert_dialog_get_response_appearance(alert, "sign-out"), ADW_RESPONSE_DESTRUCTIVE);
        // Both the default and the close response are the harmless one, so neither a stray Enter
        // nor Escape signs the user out.
        EXPECT_STREQ(adw_alert_dialog_get_default_response(alert), "cancel");
        EXPECT_STREQ(adw_alert_dialog_get_close_response(alert), "cancel");
        if (std::string(response) == "close") {
            adw_dialog_close(ADW_DIALOG(alert));
        } else {
            // Emitting the signal delivers the answer as the button would, but does not take the
            // alert off the screen, so it is closed separately.
            g_signal_emit_by_name(alert, "response", response);
            adw_dialog_force_close(ADW_DIALOG(alert));
        }
        ASSERT_TRUE(test_ui::wait_until([&] { return visible_alert() == nullptr; }));
    }
    idle_for(300ms);
    EXPECT_EQ(sign_outs(mark), 0);
    // Saying no leaves the preferences open under the alert, and the window still holds the same
    // dialog.
    EXPECT_EQ(state_of(window).dialogs.preferences, ADW_DIALOG(dialog));
    EXPECT_TRUE(fs::exists(credential));

    g_signal_emit_by_name(dialog->sign_out_button, "clicked");
    ASSERT_TRUE(test_ui::wait_until([&] { return visible_alert() != nullptr; }));
    AdwAlertDialog* alert = visible_alert();
    g_signal_emit_by_name(alert, "response", "sign-out");
    adw_dialog_force_close(ADW_DIALOG(alert));
    // The dialog closes before the service is asked.
    ASSERT_TRUE(test_ui::wait_until([&] { return state_of(window).dialogs.preferences == nullptr; }));
    ASSERT_TRUE(test_ui::wait_until([&] { return !fs::exists(credential); }, 10s))
        << "the credential file stayed";
    // Counted from the mark before the two refusals, so this is one sign-out for the whole
    // exchange and none from "cancel" or "close".
    EXPECT_EQ(sign_outs(mark), 1);
    // The outer value says whether the store could be read, the inner one whether an account is in
    // it. Both are checked, so a failed read is not taken for an empty store.
    auto cached = store::read_account(*parts().store, 3600, "");
    ASSERT_TRUE(cached.has_value());
    EXPECT_FALSE(cached->has_value()) << "the account stayed in the store";
    EXPECT_FALSE(core::destination_settings_view(core()).has_value());
    EXPECT_TRUE(parts().session_controller->session_view().is<host::SessionView::SignedOut>());
    // The signed-in surface was set by hand when the window was made, so the change to the
    // signed-out one has to come from the session through the wiring.
    EXPECT_TRUE(test_ui::wait_until(
        [&] { return std::string(gtk_stack_get_visible_child_name(window->surfaces)) == "signed-out"; }, 10s))
        << gtk_stack_get_visible_child_name(window->surfaces);
    close_for_good(window);
}

// ---------------------------------------------------------------- lifetime

TEST_F(SettingsDialogTest, DisposeRemovesThePendingRecheckAndTasksFindTheDialogGone) {
    register_destination();
    VornaWindow* window = wired_window();
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    CoreRig::service().add_fault(
        Fault::answer("/destinations/current", 500).with_method("PUT").with_count(-1));
    adw_switch_row_set_active(dialog->dnd_row, TRUE);
    // The failing save leaves the timer armed, so the dialog is closed while a callback that
    // refers to it is still due.
    ASSERT_TRUE(test_ui::wait_until([&] { return settings_dialog_recheck_armed(dialog); }, 10s));
    // The id is copied while the dialog lives, since its state goes with it. That the source is
    // found now gives its absence later a meaning.
    const guint source = state_of(dialog).recheck_timer;
    ASSERT_NE(g_main_context_find_source_by_id(nullptr, source), nullptr);
    // A web link still running when the dialog goes.
    CoreRig::service().add_fault(Fault::act("/auth/handoff", "hold"));
    const std::size_t mark = request_mark();
    adw_action_row_activate(state_of(dialog).web_rows[0].row);
    // The dialog may be closed only once the request has reached the service; closing earlier
    // would test a link that had not begun.
    ASSERT_TRUE(test_ui::wait_until([&] {
        return std::ranges::any_of(CoreRig::service().requests(mark),
                                   [](const RecordedRequest& r) { return r.endpoint == "/auth/handoff"; });
    }));

    gpointer gone = dialog;
    g_object_add_weak_pointer(G_OBJECT(dialog), &gone);
    // An ordinary close while the save is failing and the link is held: neither may own the
    // dialog, or the weak pointer would not clear.
    adw_dialog_close(ADW_DIALOG(dialog));
    ASSERT_TRUE(test_ui::wait_until([&] { return gone == nullptr; })) << "something kept the dialog alive";
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, source), nullptr)
        << "the recheck outlived the dialog";
    // The answer arrives with no dialog left to show it. The link still runs to its end: the
    // browser opens and the kind goes back to idle in the shared web links.
    CoreRig::service().release_held();
    ASSERT_TRUE(test_ui::TestBrowser::wait_for_launches(1));
    EXPECT_TRUE(test_ui::wait_until([&] {
        return parts().web_links->state(host::WebLinkKind::Account) == host::WebLinkState::LinkIdle;
    }));
    // Past the moment the recheck would have fired; a toast now could only come from a callback
    // that had outlived the dialog.
    idle_for(3500ms);
    EXPECT_TRUE(toasts_.empty());
    CoreRig::service().clear_faults();
    close_for_good(window);
}

// ---------------------------------------------------------------- keyboard

bool within(GtkWidget* focus, gpointer control) {
    // The focus often sits on a part inside a control, such as the text of a spin button or one
    // toggle of a group, so a descendant counts as well. No focus at all counts as outside.
    return focus != nullptr && (focus == control || gtk_widget_is_ancestor(focus, GTK_WIDGET(control)));
}

TEST_F(SettingsDialogTest, EveryControlIsReachedWithTabAndWorksWithSpaceAndEnter) {
    register_destination();
    // Paused from the start, because the resume button is hidden otherwise and could not be
    // reached.
    core::set_pause_request(core(), true);
    VornaWindow* window = wired_window(1000, 1100);
    VornaSettingsDialog* dialog = open_preferences(window);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(test_ui::wait_until(
        [&] { return gtk_widget_get_visible(GTK_WIDGET(dialog->paused_group)) != FALSE; }, 10s));
    ASSERT_TRUE(test_ui::wait_until([&] { return save_settled(); }, 10s));
    // Quiet hours on, so that their rows are there to reach.
    adw_switch_row_set_active(dialog->quiet_row, TRUE);
    ASSERT_TRUE(
        test_ui::wait_until([&] { return core::destination_settings_view(core())->quiet_enabled; }, 10s));
    // The AM and PM toggles are shown under this clock alone, and they are among the controls to
    // reach.
    clock_->set_clock_format(desktop::ClockFormat::TwelveHour);
    test_ui::wait_for_draw(GTK_WIDGET(window));

    test_ui::X11Keys keys(GTK_WINDOW(window));
    struct Control {
        const char* name;
        gpointer widget;
        bool reached = false;
    };
    std::vector<Control> controls = {
        {"resume", dialog->resume_button},
        {"dnd", dialog->dnd_row},
        {"priority", dialog->priority_row},
        {"quiet", dialog->quiet_row},
        {"start hour", dialog->start_hour},
        {"start minute", dialog->start_minute},
        {"start meridiem", dialog->start_meridiem},
        {"end hour", dialog->end_hour},
        {"end minute", dialog->end_minute},
        {"end meridiem", dialog->end_meridiem},
        {"emergency", dialog->emergency_row},
        {"density", dialog->density_toggles},
        {"background", dialog->background_row},
        {"autostart", dialog->autostart_row},
        {"confirm quit", dialog->confirm_quit_row},
        {"account page", state_of(dialog).web_rows[0].row},
        {"sources page", state_of(dialog).web_rows[1].row},
        {"destinations page", state_of(dialog).web_rows[2].row},
        {"sign out", dialog->sign_out_button},
    };
    // Sixty presses leave room for the 19 controls, for extra stops on the way and for going round
    // again. Leaving the dialog fails at once; a moment without focus is allowed. The loop ends
    // early when all have been reached.
    for (int press = 0; press < 60; ++press) {
        keys.press("Tab");
        GtkWidget* focus = keys.focus();
        ASSERT_TRUE(focus == nullptr || gtk_widget_is_ancestor(focus, GTK_WIDGET(dialog)))
            << "Tab left the dialog for " << G_OBJECT_TYPE_NAME(focus);
        // Once reached, a control stays marked, however the focus moves on.
        for (Control& control : controls) control.reached = control.reached || within(focus, control.widget);
        if (std::ranges::all_of(controls, [](const Control& c) { return c.reached; })) break;
    }
    for (const Control& control : controls)
        EXPECT_TRUE(control.reached) << control.name << " is not reached by Tab";

    // Space on a switch row flips it; a real change, sent to the service.
    const std::size_t mark = request_mark();
    auto tab_to = [&](gpointer control) {
        // Checks before each press, so a control that already has the focus costs none. Tab goes
        // round within the dialog, so a control above the present one is found as well; the resume
        // button is reached in this way after the toggles.
        for (int press = 0; press < 60 && !within(keys.focus(), control); ++press) keys.press("Tab");
        return within(keys.focus(), control);
    };
    ASSERT_TRUE(tab_to(dialog->dnd_row));
    keys.press("space");
    EXPECT_TRUE(adw_switch_row_get_active(dialog->dnd_row));
    // Enter opens the priority list; a choice is made with the arrows.
    ASSERT_TRUE(tab_to(dialog->priority_row));
    keys.press("Return");
    keys.press("Down Return");
    EXPECT_TRUE(test_ui::wait_until([&] { return adw_combo_row_get_selected(dialog->priority_row) == 1; }));
    // Digits typed into the hour, confirmed by leaving it.
    ASSERT_TRUE(tab_to(dialog->start_hour));
    // The box holds 10 at this point, from 22:00. Selecting it all first makes the 9 replace that
    // text and not join it.
    keys.press("ctrl+a 9 Tab");
    EXPECT_EQ(gtk_spin_button_get_value_as_int(dialog->start_hour), 9);
    // Space on a toggle chooses it.
    ASSERT_TRUE(tab_to(dialog->density_toggles));
    // Space chooses the toggle that has the focus. If that is the first one, Right moves on to the
    // second for the next round; the limit of three keeps a group that does not react from looping
    // for ever.
    for (int press = 0; press < 3 && adw_toggle_group_get_active(dialog->density_toggles) != 1; ++press) {
        keys.press("space");
        if (adw_toggle_group_get_active(dialog->density_toggles) != 1) keys.press("Right");
    }
    EXPECT_EQ(adw_toggle_group_get_active(dialog->density_toggles), 1u);
    // Enter on resume lifts the pause.
    ASSERT_TRUE(tab_to(dialog->resume_button));
    keys.press("Return");
    EXPECT_TRUE(test_ui::wait_until([&] { return !pause_puts(mark).empty(); }, 10s));
    // Enter on sign-out asks; Escape answers "cancel".
    ASSERT_TRUE(tab_to(dialog->sign_out_button));
    keys.press("Return");
    ASSERT_TRUE(test_ui::wait_until([&] {
        return ADW_IS_ALERT_DIALOG(adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window)));
    }));
    // Escape closes the alert alone. The preferences have to be the visible dialog afterwards,
    // which shows that the key did not go through to them as well.
    keys.press("Escape");
    EXPECT_TRUE(test_ui::wait_until([&] {
        return adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window)) ==
               ADW_DIALOG(dialog);
    }));
    EXPECT_TRUE(fs::exists(parts().credential_store->path())) << "Escape signed out";

    const auto puts = await_settings_puts(mark, 1);
    // Typing by key takes time, so the edits may be spread over more than one save. The last body
    // is looked at, as it carries all the settings.
    ASSERT_GE(puts.size(), 1u);
    EXPECT_NE(puts.back().body.find(R"("dnd":true)"), std::string::npos) << puts.back().body;
    // 9 typed under a 12-hour clock keeps the PM of 22:00.
    EXPECT_NE(puts.back().body.find(R"("start":"21:00")"), std::string::npos) << puts.back().body;
    close_for_good(window);
}

// ---------------------------------------------------------------- screenshots

TEST_F(SettingsDialogTest, ScreenshotsNarrowAndWideLightAndDark) {
    register_destination();
    // Paused, so that the group with the resume button is in the pictures too.
    core::set_pause_request(core(), true);
    CoreRig::service().set_account(
        R"({"created_at":"2024-05-01T10:00:00Z","email":"sam@example.com","locale":"en",)"
        R"("plan":{"access_through":null,"action":{"kind":"manage","label":"Manage plan"},"kind":"paid",)"
        R"("name":"Pro","renews":true,"status_label":"Active","store":null,"tier":"pro"},)"
        R"("terms_acceptance_required":false,"username":"Sam Example"})");
    struct Size {
        const char* name;
        int width;
        int height;
    };
    for (const bool dark : {false, true}) {
        // The scheme holds for one round of the loop and is let go at its end, before the next one
        // is set.
        test_ui::ScopedColourScheme scheme(dark);
        for (const Size& size : {Size{"narrow", 360, 720}, Size{"wide", 800, 900}}) {
            SCOPED_TRACE(std::string(size.name) + (dark ? " dark" : " light"));
            // 360 is below 400, so the narrow pictures have the 12-hour form with its toggles, the
            // widest content in the least space; the wide ones have the 24-hour form.
            clock_->set_clock_format(size.width < 400 ? desktop::ClockFormat::TwelveHour
                                                      : desktop::ClockFormat::TwentyFourHour);
            VornaWindow* window = wired_window(size.width, size.height);
            VornaSettingsDialog* dialog = open_preferences(window);
            ASSERT_NE(dialog, nullptr);
            ASSERT_TRUE(test_ui::wait_until(
                [&] { return gtk_widget_get_visible(GTK_WIDGET(dialog->paused_group)) != FALSE; }, 10s));
            // Waits for the account's name, so that the picture does not depend on how fast the
            // account loads.
            ASSERT_TRUE(test_ui::wait_until(
                [&] { return row_title(state_of(dialog).web_rows[0].row) != "Account Settings"; }, 10s));
            // The destination belongs to the core and outlives the window: the first round turns
            // quiet hours on, and the later ones find them on already.
            if (!adw_switch_row_get_active(dialog->quiet_row))
                adw_switch_row_set_active(dialog->quiet_row, TRUE);
            ASSERT_TRUE(test_ui::wait_until(
                [&] { return save_settled() && core::destination_settings_view(core())->quiet_enabled; },
                10s));
            test_ui::wait_for_draw(GTK_WIDGET(dialog));
            const std::string name = std::string("settings-") + size.name + (dark ? "-dark" : "-light");
            test_ui::save_screenshot(GTK_WIDGET(window), name);
            // The lower half, scrolled into view.
            const auto scrolled = descendants(GTK_WIDGET(dialog), [](GtkWidget* w) {
                // Asking for mapped ones leaves out scrolled areas that are not on screen, such as
                // that of a closed list. The walk goes from the outside in, so the first one found
                // is the page itself.
                return GTK_IS_SCROLLED_WINDOW(w) && gtk_widget_get_mapped(w);
            });
            ASSERT_FALSE(scrolled.empty());
            GtkAdjustment* vertical = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled[0]));
            // The adjustment limits the value to its upper end less one page: with 1500 of content
            // and 700 in view it stops at 800, which is the bottom of the page.
            gtk_adjustment_set_value(vertical, gtk_adjustment_get_upper(vertical));
            test_ui::wait_for_draw(GTK_WIDGET(dialog));
            // The name is made of size and scheme, so the eight pictures do not overwrite one
            // another; the lower half of the first is "settings-narrow-light-lower".
            test_ui::save_screenshot(GTK_WIDGET(window), name + "-lower");
            // Nothing in the dialog is wider than the window.
            EXPECT_LE(gtk_widget_get_width(GTK_WIDGET(dialog->start_time)), size.width);
            close_for_good(window);
        }
    }
}

}  // namespace
}  // namespace vorna::ui
