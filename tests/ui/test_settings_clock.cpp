// The preferences dialog following the desktop's clock format while it is
// open. The format comes from a Settings portal of the test's own on the
// private session bus (a program of its own: the fake Background and Secret
// portal of the other dialog tests owns the same bus name), the core is
// built from the scripted transport with a destination already registered,
// and nothing may reach the core's settings save while the quiet hours are
// shown again in the other form.

#include <adwaita.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/record.h"
#include "core/registration.h"
#include "core/registries.h"
#include "core/settings_save.h"
#include "core_rig.h"
#include "desktop/clock.h"
#include "desktop/preferences.h"
#include "destination_test_support.h"
#include "host/core_parts.h"
#include "test_notifications_fake_bus.h"
#include "ui/settings_dialog.h"
#include "ui/settings_dialog_private.h"
#include "ui_harness.h"

namespace vorna::ui {
namespace {

namespace test_ui = vorna::test::ui;
using namespace std::chrono_literals;

// Both read methods have the same signature, two strings in and one variant out, so a single
// handler can answer either of them. SettingChanged carries its two strings and the new value in
// the same order as the "(ssv)" tuple that change() builds; the two have to be altered together.
constexpr const char* kSettingsPortalXml = R"(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s"/><arg type="s"/><arg type="v"/>
    </signal>
  </interface>
</node>)";

// The desktop's Settings portal: answers the clock format it was given and
// announces changes of it.
class FakeSettingsPortal {
  public:
    // The handler captures `this` and uses mutex_ and format_, so both are declared before
    // service_. Members are destroyed in reverse order: the service goes first, while what its
    // handler reads still exists.
    explicit FakeSettingsPortal(std::string format)
        : format_(std::move(format)),
          service_("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kSettingsPortalXml,
                   [this](GDBusMethodInvocation* invocation, const std::string& /*method*/, GVariant*) {
                       std::lock_guard lock(mutex_);
                       // The out argument is itself a variant, so the reply is a tuple with the
                       // string wrapped once, "(v)". The arguments of the call are not looked at:
                       // whichever setting is asked for, the answer is the clock format.
                       g_dbus_method_invocation_return_value(
                           invocation, g_variant_new("(v)", g_variant_new_string(format_.c_str())));
                   }) {}
    bool start() { return service_.start(); }
    // Stores the new format before announcing it, so that a listener who reads again on hearing
    // the signal gets the new value. The inner block gives the mutex back before the signal goes
    // out, so the handler is not kept waiting by the emission.
    void change(const char* format) {
        {
            std::lock_guard lock(mutex_);
            format_ = format;
        }
        service_.emit_signal("org.freedesktop.portal.Settings", "SettingChanged",
                             g_variant_new("(ssv)", "org.gnome.desktop.interface", "clock-format",
                                           g_variant_new_string(format)));
    }

  private:
    std::mutex mutex_;
    std::string format_;
    test::FakeBusService service_;
};

class SettingsClockTest : public test_ui::UiTest {
  protected:
    // Puts the core together by hand: the destination is parsed from a body with quiet hours from
    // 22:05 to 06:30 and stored straight into the core, so no request is needed to register it.
    // The subscription comes last and counts from a finished setup.
    void SetUp() override {
        UiTest::SetUp();
        auto parsed = api::read_json<api::Destination>(core::test::destination_body(
            {.quiet_hours =
                 R"({"allow_emergency":true,"enabled":true,"end":"06:30","start":"22:05","utc_offset":0})"}));
        ASSERT_TRUE(parsed.has_value());
        *rig_.core->registered_destination.lock() = core::RegisteredDestination{
            core::destination_record_from_api(*parsed),
            core::RegistrationIdentity{"dev-1", std::nullopt, core::kLinuxDeviceKind}};
        parts_->core = rig_.core;
        parts_->settings = std::make_shared<desktop::SettingsStore>(nullptr);
        parts_->web_links = std::make_shared<host::WebLinks>();
        status_subscription_ =
            core::subscribe_settings_save_status(*rig_.core, [this] { ++status_changes_; });
    }

    // Nothing was handed to the core's settings save.
    void expect_nothing_submitted() {
        // The places a submission would leave a trace: an edit still waiting, a pause request, an
        // announced change of the save's status and a request already sent.
        EXPECT_FALSE(rig_.core->pending_settings.lock()->has_value());
        EXPECT_FALSE(rig_.core->pause_request.lock()->has_value());
        EXPECT_EQ(status_changes_, 0);
        EXPECT_EQ(rig_.http->request_count(), 0u);
    }

    core::test::CoreRig rig_;
    std::shared_ptr<host::CoreParts> parts_ = std::make_shared<host::CoreParts>();
    base::Subscription status_subscription_;
    int status_changes_ = 0;
};

// Reads the text shown and not the number, because 5 and "05" are the same value and the leading
// zero is part of what is checked.
std::string text_of(GtkSpinButton* spin) {
    return gtk_editable_get_text(GTK_EDITABLE(spin));
}

// The upper end is enough to tell the two forms apart: 23 under a 24-hour clock, 12 under a
// 12-hour one.
double upper_of(GtkSpinButton* spin) {
    double lower = 0;
    double upper = 0;
    gtk_spin_button_get_range(spin, &lower, &upper);
    return upper;
}

TEST_F(SettingsClockTest, SwitchingTheClockFormatReRendersTheQuietHoursWithoutSubmitting) {
    FakeSettingsPortal portal("24h");
    ASSERT_TRUE(portal.start());
    // The portal must be on the bus before the watcher is made. The two checks that follow stop
    // the test if the format came from another source, since the changes announced later would
    // then prove nothing.
    std::shared_ptr<desktop::ClockFormatWatcher> clock = desktop::read_clock_format_with({});
    ASSERT_EQ(clock->source(), desktop::ClockFormatSource::Portal);
    ASSERT_EQ(clock->format(), desktop::ClockFormat::TwentyFourHour);

    VornaSettingsDialog* dialog = bind_settings_dialog(parts_, clock);
    GtkWidget* parent = adw_window_new();
    gtk_window_set_default_size(GTK_WINDOW(parent), 800, 900);
    gtk_window_present(GTK_WINDOW(parent));
    adw_dialog_present(ADW_DIALOG(dialog), parent);
    test_ui::wait_for_draw(parent);

    EXPECT_TRUE(adw_switch_row_get_active(dialog->quiet_row));
    EXPECT_EQ(text_of(dialog->start_hour), "22");
    EXPECT_EQ(text_of(dialog->start_minute), "05");
    EXPECT_EQ(text_of(dialog->end_hour), "06");
    EXPECT_EQ(text_of(dialog->end_minute), "30");
    EXPECT_EQ(upper_of(dialog->start_hour), 23);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(dialog->start_meridiem)));

    // The meridiem fields are toggle positions, 0 for AM and 1 for PM. They are compared in the
    // 12-hour steps alone, so their values in the 24-hour step have no effect.
    struct Step {
        const char* format;
        bool twelve;
        const char* start_hour;
        guint start_meridiem;
        const char* end_hour;
        guint end_meridiem;
    };
    // Going to 12 hours twice shows that the way back loses nothing: 22:05 becomes 10 with PM,
    // then 22, then 10 with PM again, while 06:30 keeps its 06 throughout.
    const Step steps[] = {
        {"12h", true, "10", 1, "06", 0},
        {"24h", false, "22", 1, "06", 0},
        {"12h", true, "10", 1, "06", 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.format);
        portal.change(step.format);
        // The change arrives through the main loop, so one widget is waited for. The others are
        // read right after it without waiting, which requires the dialog to switch them all in the
        // same render.
        ASSERT_TRUE(test_ui::wait_until([&] {
            return (gtk_widget_get_visible(GTK_WIDGET(dialog->start_meridiem)) != FALSE) == step.twelve;
        })) << "the open dialog did not follow the desktop";
        EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(dialog->end_meridiem)) != FALSE, step.twelve);
        EXPECT_EQ(upper_of(dialog->start_hour), step.twelve ? 12 : 23);
        EXPECT_EQ(upper_of(dialog->end_hour), step.twelve ? 12 : 23);
        EXPECT_EQ(text_of(dialog->start_hour), step.start_hour);
        EXPECT_EQ(text_of(dialog->start_minute), "05");
        EXPECT_EQ(text_of(dialog->end_hour), step.end_hour);
        EXPECT_EQ(text_of(dialog->end_minute), "30");
        if (step.twelve) {
            EXPECT_EQ(adw_toggle_group_get_active(dialog->start_meridiem), step.start_meridiem);
            EXPECT_EQ(adw_toggle_group_get_active(dialog->end_meridiem), step.end_meridiem);
        }
        test_ui::drain();
        expect_nothing_submitted();
    }
    // The model still holds the stored texts, not ones put together again from the spins.
    EXPECT_EQ(state_of(dialog).settings_model->quiet_times().start, "22:05");
    EXPECT_EQ(state_of(dialog).settings_model->quiet_times().end, "06:30");

    // A dialog that is gone leaves its listener behind harmlessly.
    gpointer gone = dialog;
    // GObject sets `gone` to null when the dialog is disposed of; from then on `dialog` must not
    // be used.
    g_object_add_weak_pointer(G_OBJECT(dialog), &gone);
    adw_dialog_force_close(ADW_DIALOG(dialog));
    ASSERT_TRUE(test_ui::wait_until([&] { return gone == nullptr; })) << "something kept the dialog alive";
    // The last step left the clock at 12 hours, so this is a real change. Waiting for the
    // watcher's own format proves that it was delivered with the dialog gone.
    portal.change("24h");
    ASSERT_TRUE(test_ui::wait_until([&] { return clock->format() == desktop::ClockFormat::TwentyFourHour; }));
    test_ui::drain();
    expect_nothing_submitted();
    gtk_window_destroy(GTK_WINDOW(parent));
    test_ui::drain();
}

}  // namespace
}  // namespace vorna::ui
