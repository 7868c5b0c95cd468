// Residency against the fake Background portal on a private session bus: the
// choices applied at start, every outcome of a switch change, what is stored,
// what the window's hide-on-close rule is told and what the dialog shows.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/background_portal.h"
#include "desktop/preferences.h"
#include "host/residency.h"
#include "port_fakes.h"
#include "portal_test_support.h"
#include "test_log_capture.h"

namespace vorna::host {
namespace {

using desktop::BackgroundGrant;

// Remembers every hide-on-close decision it was told.
class RecordingWindow final : public test::QuietWindowPort {
  public:
    // Order and number count, since some tests compare the whole list.
    void apply_hide_on_close(bool hide) override { decisions.push_back(hide); }
    std::vector<bool> decisions;
};

// Records the dialog's side of a change, in order, with the guard's state
// at each switch update.
class RecordingDialog final : public test::QuietSettingsDialogPort {
  public:
    // The flag changes before the event is added, so switch updates that follow report the new
    // state.
    void set_refreshing(bool guarded) override {
        guard = guarded;
        events.push_back(guarded ? "guard on" : "guard off");
    }
    // The guard state becomes part of the text, so an update made outside the guard differs from
    // the expected list and fails the comparison.
    void set_residency_switch(ResidencySwitch which, bool active) override {
        events.push_back(std::string(which == ResidencySwitch::Autostart ? "autostart" : "background") +
                         (active ? " on" : " off") + (guard ? " (guarded)" : " (unguarded)"));
    }
    void set_residency_switches_sensitive(bool sensitive) override {
        events.push_back(sensitive ? "sensitive" : "insensitive");
    }
    void show_toast(std::string_view message_id) override {
        events.push_back("toast " + std::string(message_id));
    }

    bool guard = false;
    std::vector<std::string> events;
};

// Runs a hook when a request starts, then asks the real portal client.
class HookedPortal final : public desktop::BackgroundPortal {
  public:
    // Both stay alive as long as this object; a hook that captures a fixture by pointer needs the
    // fixture to outlive it.
    HookedPortal(std::shared_ptr<desktop::BackgroundPortal> inner, std::function<void()> hook)
        : inner_(std::move(inner)), hook_(std::move(hook)) {}
    async::Task<std::expected<BackgroundGrant, std::string>> request_background(bool autostart,
                                                                                bool hidden) override {
        // This method is no coroutine: the hook runs during the call itself, before the inner
        // client has made its task and so before any answer.
        hook_();
        return inner_->request_background(autostart, hidden);
    }
    async::Task<void> set_background_status() override { return inner_->set_background_status(); }

  private:
    std::shared_ptr<desktop::BackgroundPortal> inner_;
    std::function<void()> hook_;
};

// Drives the residency code with a real portal client that talks to the fake portal. The code
// under test gets its collaborators from parts(), and a test reads the outcome back from four
// places: residency for the live state, settings for the stored choices, window for the decisions
// and dialog for the switch updates. The fake, portal, tells which calls arrived.
class ResidencyTest : public test::PortalTest {
  protected:
    void SetUp() override {
        PortalTest::SetUp();
        desktop::BackgroundPortalOptions options;
        // A short answer wait stands for the portal's five minutes.
        options.timeouts = desktop::PortalTimeouts{2'000, std::chrono::milliseconds(300)};
        // Names a file that is never created, so the client doesn't depend on whether the tests
        // themselves run inside a sandbox.
        options.flatpak_info_path = dir.path() + "/no-flatpak-info";
        portal_client = std::make_shared<desktop::PortalBackground>(options);
        residency->signed_in = true;
    }

    // The handles are copied, not the objects: a test may replace one in its copy while the rest
    // still refers to the fixture's state.
    ResidencyParts parts() { return ResidencyParts{residency, portal_client, settings, window}; }

    // Writes the choices directly, without a portal request.
    void store(bool autostart, bool background) {
        settings->store_autostart(autostart);
        settings->store_background(background);
    }

    // The RequestBackground calls seen, as their option texts.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (const auto& call : portal->calls_of("RequestBackground")) out.push_back(call.args_json);
        return out;
    }
    std::size_t status_calls() { return portal->calls_of("SetStatus").size(); }

    test::TempDir dir;
    std::shared_ptr<desktop::BackgroundPortal> portal_client;
    // Without a GSettings object the store keeps its values in memory.
    std::shared_ptr<desktop::SettingsStore> settings = std::make_shared<desktop::SettingsStore>(nullptr);
    std::shared_ptr<Residency> residency = std::make_shared<Residency>();
    std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
    std::shared_ptr<RecordingDialog> dialog = std::make_shared<RecordingDialog>();
};

// Searches the raw JSON text, so it relies on there being no space after the colon.
bool asks_autostart(const std::string& request, bool autostart) {
    return request.find(autostart ? R"("autostart":true)" : R"("autostart":false)") != std::string::npos;
}
bool asks_hidden(const std::string& request) {
    return request.find(R"("--hidden")") != std::string::npos;
}

// What the fake portal answers. A grant carries two separate flags, so background can be allowed
// while autostart is refused.
constexpr const char* kGrant = R"({"background": {"results": {"background": true, "autostart": true}}})";
constexpr const char* kGrantWithoutAutostart =
    R"({"background": {"results": {"background": true, "autostart": false}}})";
// Response code 1 is the portal's way to say that the user cancelled.
constexpr const char* kCancelled = R"({"background": {"code": 1}})";
// The call is accepted but no response follows, so the client's 300 ms wait runs out.
constexpr const char* kNoAnswer = R"({"background": {"response": "none"}})";
// The method call itself fails, which leads to the unavailable texts; a cancelled or absent answer
// leads to the declined ones.
constexpr const char* kPortalMissing = R"({"background": {"call": "fail"}})";

// Each row starts from stored choices, changes one switch and lists what must hold afterwards. A
// request asks for a hidden start only when autostart and background are both to be on.
TEST_F(ResidencyTest, SwitchChangeOutcomes) {
    struct Expected {
        bool requested;
        bool asked_autostart;
        bool hidden;
        bool autostart;   // stored afterwards
        bool background;  // stored afterwards, and Residency's background
        // Follows the background flag of the answer: a grant without autostart still counts as
        // granted.
        bool granted;
        // Where the switch ends up, which is the old position when the change didn't take effect.
        bool switch_value;
        const char* toast;  // nullptr: none
        bool hides;         // the last hide-on-close decision
    };
    // The two switches treat failure differently. Turning autostart off without a portal leaves it
    // stored as on, since the desktop could not be told, and shows a toast. Turning background off
    // holds whatever the answer is and shows none; its request only asks for autostart with a
    // visible start. With autostart off there is nothing to ask for, so that row sends no request.
    const struct Case {
        const char* name;
        bool stored_autostart;
        bool stored_background;
        const char* knobs;
        ResidencySwitch which;
        bool value;
        Expected expect;
    } cases[] = {
        {"autostart on while background on: hidden start",
         false,
         true,
         kGrant,
         ResidencySwitch::Autostart,
         true,
         {true, true, true, true, true, true, true, nullptr, true}},
        {"autostart on while background off: visible start",
         false,
         false,
         kGrant,
         ResidencySwitch::Autostart,
         true,
         {true, true, false, true, false, true, true, nullptr, false}},
        {"autostart on, user cancels",
         false,
         false,
         kCancelled,
         ResidencySwitch::Autostart,
         true,
         {true, true, false, false, false, false, false, "settings_autostart_declined", false}},
        {"autostart on, grant without autostart",
         false,
         true,
         kGrantWithoutAutostart,
         ResidencySwitch::Autostart,
         true,
         {true, true, true, false, true, true, false, "settings_autostart_declined", true}},
        {"autostart on, no answer",
         false,
         false,
         kNoAnswer,
         ResidencySwitch::Autostart,
         true,
         {true, true, false, false, false, false, false, "settings_autostart_declined", false}},
        {"autostart on, portal missing",
         false,
         true,
         kPortalMissing,
         ResidencySwitch::Autostart,
         true,
         {true, true, true, false, true, false, false, "settings_autostart_unavailable", false}},
        {"autostart off, granted",
         true,
         true,
         kGrantWithoutAutostart,
         ResidencySwitch::Autostart,
         false,
         {true, false, false, false, true, true, false, nullptr, true}},
        {"autostart off, portal missing: stays on",
         true,
         false,
         kPortalMissing,
         ResidencySwitch::Autostart,
         false,
         {true, false, false, true, false, false, true, "settings_autostart_unavailable", false}},
        {"background on, granted",
         false,
         false,
         kGrantWithoutAutostart,
         ResidencySwitch::Background,
         true,
         {true, false, false, false, true, true, true, nullptr, true}},
        {"background on with autostart on: hidden start",
         true,
         false,
         kGrant,
         ResidencySwitch::Background,
         true,
         {true, true, true, true, true, true, true, nullptr, true}},
        {"background on, user cancels",
         false,
         false,
         kCancelled,
         ResidencySwitch::Background,
         true,
         {true, false, false, false, false, false, false, "settings_background_declined", false}},
        {"background on, no answer",
         false,
         false,
         kNoAnswer,
         ResidencySwitch::Background,
         true,
         {true, false, false, false, false, false, false, "settings_background_declined", false}},
        {"background on, portal missing",
         false,
         false,
         kPortalMissing,
         ResidencySwitch::Background,
         true,
         {true, false, false, false, false, false, false, "settings_background_unavailable", false}},
        {"background off with autostart off: no request",
         false,
         true,
         kGrant,
         ResidencySwitch::Background,
         false,
         {false, false, false, false, false, false, false, nullptr, false}},
        {"background off with autostart on, granted",
         true,
         true,
         kGrant,
         ResidencySwitch::Background,
         false,
         {true, true, false, true, false, true, false, nullptr, false}},
        {"background off with autostart on, cancelled",
         true,
         true,
         kCancelled,
         ResidencySwitch::Background,
         false,
         {true, true, false, true, false, false, false, nullptr, false}},
        {"background off with autostart on, portal missing",
         true,
         true,
         kPortalMissing,
         ResidencySwitch::Background,
         false,
         {true, true, false, true, false, false, false, nullptr, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one fixture, so calls, choices, decisions and events of the previous row
        // are cleared first; otherwise the counts below would add up.
        portal->reset();
        portal->configure(c.knobs);
        store(c.stored_autostart, c.stored_background);
        // As the window left it before the change: the stored choice, granted
        // by an earlier request.
        *residency = Residency{true, c.stored_background, true};
        window->decisions.clear();
        dialog->events.clear();
        test::LogCapture log;

        // Runs the task to its end; the outer value only says that it finished, not that the
        // portal agreed.
        ASSERT_TRUE(runner->run(change_residency(parts(), dialog, c.which, c.value)).has_value());

        const auto& e = c.expect;
        const auto seen = requests();
        ASSERT_EQ(seen.size(), e.requested ? 1u : 0u);
        if (e.requested) {
            EXPECT_TRUE(asks_autostart(seen[0], e.asked_autostart)) << seen[0];
            EXPECT_EQ(asks_hidden(seen[0]), e.hidden) << seen[0];
        }
        EXPECT_EQ(settings->autostart_enabled(), e.autostart);
        EXPECT_EQ(settings->background_enabled(), e.background);
        EXPECT_EQ(residency->background, e.background);
        // Without a request there is no new answer to compare, so the granted column of that row
        // isn't used.
        if (e.requested) {
            EXPECT_EQ(residency->granted, e.granted);
        }
        EXPECT_EQ(status_calls(), e.requested && e.granted ? 1u : 0u);
        ASSERT_FALSE(window->decisions.empty());
        // Earlier decisions may differ; the last one counts. With the portal missing and
        // background stored as on, granted is false and so the window isn't hidden.
        EXPECT_EQ(window->decisions.back(), e.hides);

        const char* name = c.which == ResidencySwitch::Autostart ? "autostart" : "background";
        // The switch is moved inside the guard, so that moving it from code can be told from a
        // choice by the user. A cancelled autostart gives guard on, autostart off (guarded),
        // sensitive, guard off and then toast settings_autostart_declined.
        std::vector<std::string> dialog_events = {
            "guard on", std::string(name) + (e.switch_value ? " on" : " off") + " (guarded)", "sensitive",
            "guard off"};
        if (e.toast) dialog_events.push_back(std::string("toast ") + e.toast);
        EXPECT_EQ(dialog->events, dialog_events);
    }
}

TEST_F(ResidencyTest, TheRuleHidesOnlyWhenGrantedChosenAndSignedIn) {
    portal->configure(kGrantWithoutAutostart);
    store(false, false);
    residency->signed_in = false;
    ASSERT_TRUE(
        runner->run(change_residency(parts(), dialog, ResidencySwitch::Background, true)).has_value());
    EXPECT_TRUE(residency->granted);
    EXPECT_TRUE(residency->background);
    // Granted and chosen, but never hidden while signed out.
    EXPECT_EQ(window->decisions, (std::vector<bool>{false, false}));

    // The grant and choice of the first run are still in residency, so signing in makes the rule
    // true even before the second request is answered. That gives true twice.
    residency->signed_in = true;
    window->decisions.clear();
    ASSERT_TRUE(
        runner->run(change_residency(parts(), dialog, ResidencySwitch::Background, true)).has_value());
    EXPECT_EQ(window->decisions, (std::vector<bool>{true, true}));
}

// Start-up sends one request if either choice is on and asks for a hidden start if both are. With
// neither on there is no request, and nothing is granted.
TEST_F(ResidencyTest, AtStart) {
    const struct Case {
        const char* name;
        bool autostart;
        bool background;
        const char* knobs;
        bool requested;
        bool hidden;
        bool granted;
    } cases[] = {
        {"both off: nothing requested", false, false, kGrant, false, false, false},
        {"background on, granted", false, true, kGrantWithoutAutostart, true, false, true},
        {"both on: hidden start", true, true, kGrant, true, true, true},
        {"autostart only", true, false, kGrant, true, false, true},
        {"background on, cancelled", false, true, kCancelled, true, false, false},
        {"background on, portal missing", false, true, kPortalMissing, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        portal->reset();
        portal->configure(c.knobs);
        store(c.autostart, c.background);
        *residency = Residency{false, !c.background, true};
        window->decisions.clear();
        test::LogCapture log;

        ASSERT_TRUE(runner->run(residency_at_start(parts())).has_value());

        const auto seen = requests();
        ASSERT_EQ(seen.size(), c.requested ? 1u : 0u);
        if (c.requested) {
            EXPECT_TRUE(asks_autostart(seen[0], c.autostart)) << seen[0];
            EXPECT_EQ(asks_hidden(seen[0]), c.hidden) << seen[0];
        }
        // It began as the opposite of the stored choice, so a match shows that
        // residency_at_start() loaded it.
        EXPECT_EQ(residency->background, c.background);
        EXPECT_EQ(residency->granted, c.granted);
        EXPECT_EQ(status_calls(), c.granted ? 1u : 0u) << "the background status follows a grant";
        // What the desktop answers at start changes no stored choice.
        EXPECT_EQ(settings->autostart_enabled(), c.autostart);
        EXPECT_EQ(settings->background_enabled(), c.background);
        // The rule is applied at once with the stored choice, and again
        // after any request.
        ASSERT_EQ(window->decisions.size(), c.requested ? 2u : 1u);
        // No grant exists yet at this point, so the first decision is not to hide, whatever is
        // stored.
        EXPECT_FALSE(window->decisions.front());
        // Autostart alone can be granted, but the window still doesn't hide because background is
        // off.
        EXPECT_EQ(window->decisions.back(), c.granted && c.background);
    }
}

TEST_F(ResidencyTest, ADialogClosedDuringTheRequestGetsNothingButTheChoiceIsKept) {
    portal->configure(kGrantWithoutAutostart);
    store(false, false);
    // A weak pointer keeps no dialog alive, so the fixture's pointer is the sole owner and the
    // hook can destroy it.
    std::weak_ptr<RecordingDialog> watched = dialog;
    // Fires as the request starts, so the dialog is already gone when the answer arrives.
    auto closes_dialog = std::make_shared<HookedPortal>(portal_client, [this] { dialog.reset(); });
    ResidencyParts with_hook = parts();
    with_hook.portal = closes_dialog;

    ASSERT_TRUE(
        runner->run(change_residency(with_hook, watched, ResidencySwitch::Background, true)).has_value());
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_TRUE(settings->background_enabled()) << "the granted choice is stored all the same";
    EXPECT_TRUE(residency->background);
    EXPECT_TRUE(residency->granted);
    ASSERT_FALSE(window->decisions.empty());
    EXPECT_TRUE(window->decisions.back());
}

TEST_F(ResidencyTest, AWindowGoneMeanwhileIsSkipped) {
    portal->configure(kGrant);
    store(false, true);
    ResidencyParts no_window = parts();
    // Only the handle in this copy is emptied. The fixture's window lives on, so its empty list
    // below shows that no decision was passed to it.
    no_window.window.reset();
    ASSERT_TRUE(runner->run(residency_at_start(no_window)).has_value());
    EXPECT_TRUE(residency->granted);
    EXPECT_TRUE(window->decisions.empty());
}

}  // namespace
}  // namespace vorna::host
