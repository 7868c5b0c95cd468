// The settings save: what is compared and built, and the service's cycles
// against the scripted transport in virtual time: coalescing, what is sent
// and in which order, retries, refusals and the status it reports.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/block_on.h"
#include "async/spawn.h"
#include "core/backoff.h"
#include "core/registration.h"
#include "core/settings_save.h"
#include "core/signals.h"
#include "core/vorna.h"
#include "core_rig.h"
#include "destination_test_support.h"

namespace vorna::core {
namespace {

using namespace std::chrono_literals;
using test::CoreRig;
using test::destination_reply;
using test::DestinationReply;
using test::problem_reply;
using test::settle;
using test::until;
using S = api::Sound;

// The fields are the failure count, the last outcome and the current activity. All three constants
// have a count of 0, so comparing with them also asserts that no failure was counted.
constexpr SettingsSaveStatus kIdle{0, SaveOutcome::NoFailure, SaveActivity::NothingPending};
constexpr SettingsSaveStatus kSaving{0, SaveOutcome::NoFailure, SaveActivity::Saving};
constexpr SettingsSaveStatus kRetrying{0, SaveOutcome::NoFailure, SaveActivity::Retrying};

// An edit that differs from the default destination in every field.
SettingsEdit full_edit() {
    // The sound slots run very_low, moderate, normal, high, emergency, so None is very_low, Beep
    // is normal and Chime is emergency. The two unset slots go out as elysium, as the body below
    // shows.
    return SettingsEdit{
        .start = "22:30",
        .end = "06:45",
        .utc_offset = 120,
        .dnd = true,
        .quiet_enabled = true,
        .allow_emergency = true,
        .min_priority = api::Priority::High,
        .sounds = {S::None, std::nullopt, S::Beep, std::nullopt, S::Chime},
    };
}

// Compared as text, so key order and spacing count. The keys stand in alphabetical order within
// each object.
constexpr std::string_view kFullEditBody =
    R"({"device":"dev-1","dnd":true,"min_priority":"high",)"
    R"("quiet_hours":{"allow_emergency":true,"enabled":true,"end":"06:45","start":"22:30","utc_offset":120},)"
    R"("sounds":{"emergency":"chime","high":"elysium","moderate":"elysium","normal":"beep","very_low":"none"}})";

// The destination as the service returns it after taking full_edit().
DestinationReply full_edit_reply() {
    // Has to mirror full_edit() with the unset sounds filled in as elysium. The tests rely on the
    // applied reply matching the edit, so that sending the same edit again is seen to cost no
    // request.
    return DestinationReply{
        .dnd = true,
        .min_priority = "high",
        .quiet_hours =
            R"({"allow_emergency":true,"enabled":true,"end":"06:45","start":"22:30","utc_offset":120})",
        .sounds =
            R"({"emergency":"chime","high":"elysium","moderate":"elysium","normal":"beep","very_low":"none"})",
    };
}

// ---------------------------------------------------------------- pure parts

TEST(EditMatchesDestination, WhatCountsAsADifference) {
    // Quiet hours are off in this view and on in quiet_view, with the same times and offset. The
    // pair separates fields that always count from those that count once quiet hours are on.
    DestinationSettingsView view{.utc_offset = 60, .start = "22:00", .end = "07:00"};
    DestinationSettingsView quiet_view = view;
    quiet_view.quiet_enabled = true;
    // Equals quiet_view in all that is compared, so a row that changes one field owes its result
    // to that field.
    SettingsEdit quiet_edit{.start = "22:00", .end = "07:00", .utc_offset = 60, .quiet_enabled = true};

    struct Case {
        const char* name;
        SettingsEdit edit;
        DestinationSettingsView view;
        bool matches;
    };
    // Works on a copy and returns it, so quiet_edit is unchanged for the rows that follow.
    auto with = [](SettingsEdit e, auto change) {
        change(e);
        return e;
    };
    auto view_with = [](DestinationSettingsView v, auto change) {
        change(v);
        return v;
    };
    // With quiet hours off, a start of 01:00 and an offset of -300 still match; with them on,
    // 22:01 against 22:00 is already a difference. An unset sound stands for elysium, so Elysium
    // in slot 2 of the view matches while None in slot 4 does not. Beep in slot 0 against Beep in
    // slot 1 fails, because slots are compared one by one and not as a set.
    const std::vector<Case> cases = {
        {"defaults match", SettingsEdit{}, view, true},
        {"dnd differs", with(SettingsEdit{}, [](auto& e) { e.dnd = true; }), view, false},
        {"priority differs", with(SettingsEdit{}, [](auto& e) { e.min_priority = api::Priority::Normal; }),
         view, false},
        {"quiet off: times, offset and bypass ignored",
         with(SettingsEdit{},
              [](auto& e) { e.start = "01:00", e.utc_offset = -300, e.allow_emergency = true; }),
         view, true},
        {"quiet switched on", with(SettingsEdit{}, [](auto& e) { e.quiet_enabled = true; }), view, false},
        {"quiet on, all equal", quiet_edit, quiet_view, true},
        {"quiet on, start differs", with(quiet_edit, [](auto& e) { e.start = "22:01"; }), quiet_view, false},
        {"quiet on, end differs", with(quiet_edit, [](auto& e) { e.end = "07:01"; }), quiet_view, false},
        {"quiet on, offset differs", with(quiet_edit, [](auto& e) { e.utc_offset = 0; }), quiet_view, false},
        {"quiet on, bypass differs", with(quiet_edit, [](auto& e) { e.allow_emergency = true; }), quiet_view,
         false},
        {"quiet on, destination without offset", quiet_edit,
         view_with(quiet_view, [](auto& v) { v.utc_offset.reset(); }), false},
        {"unset sound equals elysium", SettingsEdit{},
         view_with(view, [](auto& v) { v.sounds[2] = S::Elysium; }), true},
        {"unset sound differs from none", SettingsEdit{},
         view_with(view, [](auto& v) { v.sounds[4] = S::None; }), false},
        {"sounds compared by position", with(SettingsEdit{}, [](auto& e) { e.sounds[0] = S::Beep; }),
         view_with(view, [](auto& v) { v.sounds[1] = S::Beep; }), false},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports all failing cases by name.
    for (const auto& c : cases) EXPECT_EQ(edit_matches_destination(c.edit, c.view), c.matches) << c.name;
}

// The checks run in the order device id, presence of both times, form of the times. Several cases
// carry two faults at once, so the message tells which check came first.
TEST(BuildDestinationUpdate, BodyAndChecksInOrder) {
    auto body = build_destination_update(update_from_edit(full_edit()), "dev-1");
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(api::serialize_destination_settings(*body), kFullEditBody);

    SettingsEdit off = full_edit();
    off.quiet_enabled = false;
    off.start = "not a time";
    body = build_destination_update(update_from_edit(off), "dev-1");
    ASSERT_TRUE(body.has_value()) << "times are not sent, so not checked, when quiet hours are off";
    // The searched text runs from enabled straight to utc_offset, exactly where end and start
    // would stand if they were sent.
    EXPECT_NE(api::serialize_destination_settings(*body).find(
                  R"("quiet_hours":{"allow_emergency":true,"enabled":false,"utc_offset":120})"),
              std::string::npos);

    // Admits 00:00 to 23:59 with two-digit hours: 24:00 fails on the range of the hour, 7:00 on
    // its missing digit.
    constexpr std::string_view pattern = "doesn't match pattern \"^([01][0-9]|2[0-3]):[0-5][0-9]$\"";
    struct Case {
        const char* name;
        SettingsUpdate update;
        std::string device;
        std::string_view error;
    };
    SettingsUpdate bad_times = update_from_edit(full_edit());
    // An empty start counts as given, so it passes the presence check and is refused for its form.
    bad_times.quiet_hours.start = "";
    bad_times.quiet_hours.end = "24:00";
    SettingsUpdate bad_end = update_from_edit(full_edit());
    bad_end.quiet_hours.end = "7:00";
    SettingsUpdate missing_end = update_from_edit(full_edit());
    // The end is missing while the start is malformed, so the message about both times shows that
    // presence is checked before form.
    missing_end.quiet_hours.end.reset();
    missing_end.quiet_hours.start = "garbage";
    // The device id is tried just outside its limits: 0 characters against a minimum of 1, and 256
    // against a maximum of 255. Both cases also carry bad times, which must not be what gets
    // reported.
    const std::vector<Case> cases = {
        {"device checked first", bad_times, "", "shorter than 1 characters"},
        {"device too long", bad_times, std::string(256, 'd'), "longer than 255 characters"},
        {"both times needed before their form", missing_end, "dev-1",
         "enabled quiet hours require both start and end"},
        {"empty start", bad_times, "dev-1", pattern},
        {"end in the wrong form", bad_end, "dev-1", pattern},
    };
    for (const auto& c : cases) {
        auto refused = build_destination_update(c.update, c.device);
        // ASSERT is needed because error() below has a meaning only for a refusal.
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error(), c.error) << c.name;
    }
}

TEST(Sounds, ToAndFromTheApiAreInverse) {
    // The five slots all differ, so swapping any two would fail a field check. The unset one has
    // to stay unset in both directions and must not turn into elysium at this stage.
    const SoundSlots slots{S::Rezso, std::nullopt, S::None, S::Bidi, S::Bleep};
    const api::SoundSet set = sounds_to_api(slots);
    EXPECT_EQ(set.very_low, S::Rezso);
    EXPECT_EQ(set.moderate, std::nullopt);
    EXPECT_EQ(set.normal, S::None);
    EXPECT_EQ(set.high, S::Bidi);
    EXPECT_EQ(set.emergency, S::Bleep);
    EXPECT_EQ(sounds_from_api(set), slots);
}

// ---------------------------------------------------------------- the service

class SettingsSaveService : public ::testing::Test {
  public:
    // Subscribes before run() starts the service, so statuses_ includes the first change the
    // service reports.
    void SetUp() override {
        rig_.credentials->set_load_answer(CredentialPresent{"token-1"});
        // The callback receives no value and reads the status when it is called. statuses_ is
        // therefore the sequence an observer would see, and the tests compare it in order.
        status_subscription_ = subscribe_settings_save_status(
            *rig_.core, [this] { statuses_.push_back(settings_save_status(core())); });
    }

    // A destination registered under "dev-1" as the service would return it.
    void register_destination(const DestinationReply& reply = {}) {
        // Goes through the API parser and destination_record_from_api, so the record has the form
        // a real answer would give it. It is then written straight into the core, which wakes
        // nobody: a test that calls this while the service runs must follow it with
        // notify_destination_changed.
        auto parsed = api::read_json<api::Destination>(test::destination_body(reply));
        ASSERT_TRUE(parsed.has_value());
        *core().registered_destination.lock() =
            RegisteredDestination{destination_record_from_api(*parsed),
                                  RegistrationIdentity{"dev-1", std::nullopt, kLinuxDeviceKind}};
    }

    // Takes a plain function pointer, so the bodies cannot capture and get the fixture as a
    // parameter. This matters for coroutines: a parameter is copied into the coroutine frame,
    // whereas captures live in the lambda object and are gone once that is destroyed.
    void run(async::Task<void> (*body)(SettingsSaveService*)) {
        auto result = async::block_on(run_with_service(this, body), 10s);
        ASSERT_TRUE(result.has_value()) << "timed out";
    }

    static async::Task<void> run_with_service(SettingsSaveService* self,
                                              async::Task<void> (*body)(SettingsSaveService*)) {
        // The service starts before the body and runs beside it, so the bodies must await until()
        // or settle() before they look at its effects.
        auto service = async::spawn_local(run_settings_save_service(self->rig_.core));
        co_await body(self);
        // The service is meant to keep running through refusals, server errors and sign-outs, so
        // having ended by itself is a failure even if the checks in the body held. It is then
        // aborted, since it would otherwise go on waiting for work.
        EXPECT_FALSE(service.finished());
        service.abort();
    }

    // Lets the debounce sleep run out once it started.
    async::Task<bool> pass_debounce() {
        // The wait has to come before the advance: moving the clock before the sleep has begun
        // would leave the later deadline a full debounce away. If no debounce starts, the answer
        // is false and the clock is left alone.
        auto* clock = rig_.clock.get();
        if (!co_await until([clock] { return debounce_started(*clock); })) co_return false;
        clock->advance(kSettingsSaveDebounceMs);
        co_return true;
    }
    // One timer, due exactly a full debounce from now, means the sleep has just begun. A timer
    // that has partly run down does not qualify, but a back-off with exactly that much left would,
    // so the retry tests move past the back-off first.
    static bool debounce_started(const async::ManualClock& clock) {
        return clock.pending_timers() == 1 &&
               clock.next_deadline() == clock.now_ms() + kSettingsSaveDebounceMs;
    }

    Vorna& core() { return *rig_.core; }
    std::size_t sent() const { return rig_.http->request_count(); }
    // Takes the first wait of a new back-off made from the rig's store. The retry test expects the
    // service to reach the same number, so the first wait has to be repeatable for a given store.
    // The 0 is returned after the expectation has already failed the test.
    std::uint64_t first_backoff_ms() {
        auto backoff = backoff_for_install(*rig_.store);
        EXPECT_TRUE(backoff.has_value());
        return backoff ? backoff->wait_ms() : 0;
    }

    CoreRig rig_;
    std::vector<SettingsSaveStatus> statuses_;
    // Declared last and so destroyed first, before the vector its callback appends to and the core
    // it reads.
    base::Subscription status_subscription_;
};

TEST_F(SettingsSaveService, BurstOfEditsGivesOnePutThenEqualEditsNone) {
    register_destination();
    run([](SettingsSaveService* t) -> async::Task<void> {
        auto& clock = *t->rig_.clock;
        t->rig_.http->answer_next(destination_reply(full_edit_reply()));
        for (int i = 0; i < 10; ++i) {
            SettingsEdit edit = full_edit();
            edit.utc_offset = 111 + i;  // only the last one (120) is the one to send
            queue_destination_settings(t->core(), edit);
            // Makes sure the debounce is running before time moves, so that the 40 ms count
            // towards it.
            co_await until([&] { return clock.pending_timers() == 1; });
            clock.advance(40);  // all ten within the 500 ms
        }
        EXPECT_EQ(t->sent(), 0u);
        // Ten steps of 40 ms make 400, and the remaining 100 reach 500 ms after the first edit.
        // That this is enough shows that later edits join the running debounce and do not restart
        // it.
        clock.advance(kSettingsSaveDebounceMs - 400);
        // The second status marks the end of the cycle. The settle() after it gives a surplus
        // request the chance to appear before the requests are counted.
        EXPECT_TRUE(co_await until([t] { return t->statuses_.size() == 2; }));
        co_await settle();
        const auto requests = t->rig_.http->requests();
        CO_ASSERT_TRUE(requests.size() == 1u);
        EXPECT_EQ(requests[0].method, transport::HttpMethod::Put);
        EXPECT_EQ(requests[0].url, "https://api.vorna.test/2/destinations/current");
        EXPECT_EQ(requests[0].body, kFullEditBody);
        EXPECT_EQ(t->statuses_, (std::vector{kSaving, kIdle}));
        // One applied answer moves the revision by one, whereas the discarded answer in the
        // sign-out test leaves it at 0.
        EXPECT_EQ(t->core().destination_revision.load(), 1u);
        const auto view = destination_settings_view(t->core());
        CO_ASSERT_TRUE(view.has_value());
        EXPECT_TRUE(edit_matches_destination(full_edit(), *view)) << "the returned destination was applied";
        EXPECT_FALSE(t->core().pending_settings.lock()->has_value());

        // Submitting what is already in effect costs no request.
        t->statuses_.clear();
        // An equal edit still wakes the service, waits out the debounce and reports saving and
        // then idle. The comparison with the destination belongs to the cycle and not to the
        // queueing.
        queue_destination_settings(t->core(), full_edit());
        EXPECT_TRUE(co_await t->pass_debounce());
        EXPECT_TRUE(co_await until([t] { return t->statuses_.size() == 2; }));
        EXPECT_EQ(t->statuses_, (std::vector{kSaving, kIdle}));
        EXPECT_EQ(t->sent(), 1u);
        EXPECT_FALSE(t->core().pending_settings.lock()->has_value()) << "dropped unsent";
    });
}

TEST_F(SettingsSaveService, SettingsGoBeforePauseAndARefusedEditIsDoneWithOnce) {
    register_destination();
    run([](SettingsSaveService* t) -> async::Task<void> {
        // Scripted answers are used up in the order of the requests: this one for the settings,
        // the next one for the pause.
        t->rig_.http->answer_next(destination_reply(full_edit_reply()));
        auto paused = full_edit_reply();
        paused.paused = true;
        t->rig_.http->answer_next(destination_reply(paused));
        // Queued before the settings and still sent after them, so the order comes from the cycle
        // and not from the order of submission.
        set_pause_request(t->core(), true);
        queue_destination_settings(t->core(), full_edit());
        EXPECT_TRUE(co_await t->pass_debounce());
        // Two statuses for two requests: settings and pause share one cycle, and nothing is
        // reported between them when both succeed.
        EXPECT_TRUE(co_await until([t] { return t->statuses_.size() == 2; }));
        auto requests = t->rig_.http->requests();
        CO_ASSERT_TRUE(requests.size() == 2u);
        EXPECT_EQ(requests[0].url, "https://api.vorna.test/2/destinations/current");
        EXPECT_EQ(requests[1].method, transport::HttpMethod::Put);
        EXPECT_EQ(requests[1].url, "https://api.vorna.test/2/destinations/1001/pause");
        EXPECT_EQ(requests[1].body, R"({"paused":true})");
        EXPECT_TRUE(destination_settings_view(t->core())->paused);
        EXPECT_EQ(t->statuses_.back(), kIdle);

        // The settings refused for good: the failure is counted once, the
        // edit is done with, and the resume behind it still goes out.
        t->statuses_.clear();
        t->rig_.http->answer_next(problem_reply(422, "invalid_parameters"));
        t->rig_.http->answer_next(destination_reply(full_edit_reply()));
        SettingsEdit next = full_edit();
        // Makes the edit differ from the destination just applied. An equal edit would be dropped
        // before it could meet the scripted 422.
        next.dnd = false;
        queue_destination_settings(t->core(), next);
        set_pause_request(t->core(), false);
        EXPECT_TRUE(co_await t->pass_debounce());
        EXPECT_TRUE(co_await until([t] { return t->statuses_.size() == 3; }));
        co_await settle();
        requests = t->rig_.http->requests();
        CO_ASSERT_TRUE(requests.size() == 4u);
        EXPECT_EQ(requests[2].url, "https://api.vorna.test/2/destinations/current");
        EXPECT_EQ(requests[3].url, "https://api.vorna.test/2/destinations/1001/pause");
        EXPECT_EQ(requests[3].body, R"({"paused":false})");
        EXPECT_FALSE(destination_settings_view(t->core())->paused);
        // The middle status still says Saving because the resume is yet to be sent. The last one
        // keeps SaveFailed: a resume that succeeds does not hide the settings refused in the same
        // cycle.
        EXPECT_EQ(
            t->statuses_,
            (std::vector{kSaving, SettingsSaveStatus{1, SaveOutcome::SaveFailed, SaveActivity::Saving},
                         SettingsSaveStatus{1, SaveOutcome::SaveFailed, SaveActivity::NothingPending}}));
        EXPECT_FALSE(t->core().pending_settings.lock()->has_value());
        EXPECT_FALSE(t->core().pause_request.lock()->has_value());

        // Wake-ups (restart sweeps) find nothing to send: no debounce, no
        // request, the failure not counted again.
        for (int wake = 0; wake < 3; ++wake) {
            // Raised by hand with both slots empty. The service has to notice this before it
            // sleeps, or each sweep would start a debounce and report saving for nothing.
            t->core().settings_save_wakeup.raise();
            co_await settle();
            EXPECT_EQ(t->rig_.clock->pending_timers(), 0u) << "wake-up " << wake;
        }
        EXPECT_EQ(t->sent(), 4u);
        EXPECT_EQ(t->statuses_.size(), 3u);
        EXPECT_EQ(settings_save_status(t->core()).failures, 1u);
    });
}

TEST_F(SettingsSaveService, ARefusedEditAndARefusedResumeCountTwoFailures) {
    DestinationReply paused;
    // The destination has to start out paused, because a resume equal to its state would be
    // dropped and never meet the 409.
    paused.paused = true;
    register_destination(paused);
    run([](SettingsSaveService* t) -> async::Task<void> {
        t->rig_.http->answer_next(problem_reply(422, "invalid_parameters"));
        t->rig_.http->answer_next(problem_reply(409, "pause_not_clearable"));
        queue_destination_settings(t->core(), full_edit());
        set_pause_request(t->core(), false);
        EXPECT_TRUE(co_await t->pass_debounce());
        EXPECT_TRUE(co_await until([t] { return t->statuses_.size() == 3; }));
        co_await settle();
        EXPECT_EQ(t->sent(), 2u);
        // Each refusal adds one to the count, while the outcome names the latest of them:
        // SaveFailed after the settings, then PauseRefused after the resume.
        EXPECT_EQ(
            t->statuses_,
            (std::vector{kSaving, SettingsSaveStatus{1, SaveOutcome::SaveFailed, SaveActivity::Saving},
                         SettingsSaveStatus{2, SaveOutcome::PauseRefused, SaveActivity::NothingPending}}));
        EXPECT_FALSE(t->core().pending_settings.lock()->has_value());
        EXPECT_FALSE(t->core().pause_request.lock()->has_value());
    });
}

TEST_F(SettingsSaveService, ARefusedEditIsNotSentAgainWhileThePauseBehindItIsRetried) {
    register_destination();
    run([](SettingsSaveService* t) -> async::Task<void> {
        auto& clock = *t->rig_.clock;
        // The two answers are treated differently: the 422 is final for the edit, the 503 leaves
        // the pause waiting for a retry.
        t->rig_.http->answer_next(problem_reply(422, "invalid_parameters"));
        t->rig_.http->answer_next(problem_reply(503, "server_error"));
        DestinationReply paused;
        paused.paused = true;
        t->rig_.http->answer_next(destination_reply(paused));
        queue_destination_settings(t->core(), full_edit());
        set_pause_request(t->core(), true);
        EXPECT_TRUE(co_await t->pass_debounce());
        // Two requests sent and one timer pending identify the back-off, because the debounce
        // timer has already run out by then.
        const bool backing_off =
            co_await until([&] { return t->sent() == 2 && clock.pending_timers() == 1; });
        CO_ASSERT_TRUE(backing_off);
        // The count is 1 and not 2, since an error that will be retried is not counted as a
        // failure. The edit's SaveFailed stays visible beside Retrying.
        EXPECT_EQ(settings_save_status(t->core()),
                  (SettingsSaveStatus{1, SaveOutcome::SaveFailed, SaveActivity::Retrying}));
        clock.advance_to(*clock.next_deadline());  // the back-off
        // A retry is a full new cycle, so after the back-off it waits out its own debounce before
        // sending.
        EXPECT_TRUE(co_await t->pass_debounce());
        EXPECT_TRUE(co_await until([t] { return !t->core().pause_request.lock()->has_value(); }));
        co_await settle();
        const auto requests = t->rig_.http->requests();
        CO_ASSERT_TRUE(requests.size() == 3u);
        EXPECT_TRUE(requests[0].url.ends_with("/destinations/current"));
        EXPECT_TRUE(requests[1].url.ends_with("/destinations/1001/pause"));
        // A service that kept the refused edit would have sent the settings URL again here, ahead
        // of the pause.
        EXPECT_TRUE(requests[2].url.ends_with("/destinations/1001/pause"))
            << "the refused edit stays done with";
        EXPECT_TRUE(destination_settings_view(t->core())->paused);
        EXPECT_EQ(settings_save_status(t->core()).failures, 1u);
        EXPECT_EQ(settings_save_status(t->core()).activity, SaveActivity::NothingPending);
    });
}

TEST_F(SettingsSaveService, ServerErrorRetriesAfterTheBackoffWindow) {
    register_destination();
    run([](SettingsSaveService* t) -> async::Task<void> {
        auto& clock = *t->rig_.clock;
        const std::uint64_t window = t->first_backoff_ms();
        t->rig_.http->answer_next(problem_reply(500, "server_error"));
        t->rig_.http->answer_next(destination_reply(full_edit_reply()));
        queue_destination_settings(t->core(), full_edit());
        EXPECT_TRUE(co_await t->pass_debounce());
        EXPECT_TRUE(co_await until([t] { return t->statuses_.size() == 2; }));
        EXPECT_EQ(t->statuses_.back(), kRetrying);
        // The timer is awaited as well as the status, because next_deadline() can be compared only
        // once the back-off sleep is set.
        EXPECT_TRUE(co_await until([&] { return clock.pending_timers() == 1; }));
        EXPECT_EQ(clock.next_deadline(), clock.now_ms() + window) << "the first back-off step";
        // The equality above would also hold if both sides arrived at the same wrong wait, so the
        // range is checked separately.
        EXPECT_GE(window, 250u);
        EXPECT_LE(window, 750u);

        clock.advance(window);
        // Then the next cycle's own 500 ms before the second request.
        EXPECT_TRUE(co_await until([&] { return SettingsSaveService::debounce_started(clock); }));
        // Stops one millisecond short of the debounce, and settle() then gives the service the
        // chance to send too early. The single millisecond after that must be what releases the
        // second request.
        clock.advance(kSettingsSaveDebounceMs - 1);
        co_await settle();
        EXPECT_EQ(t->sent(), 1u);
        clock.advance(1);
        EXPECT_TRUE(co_await until([t] { return t->statuses_.size() == 3; }));
        EXPECT_EQ(t->sent(), 2u);
        // The edit has to survive the failed attempt unchanged, since nothing queues it a second
        // time.
        EXPECT_EQ(t->rig_.http->requests()[1].body, kFullEditBody);
        // A server error overcome by a retry leaves no trace: the count is 0 and the outcome
        // NoFailure in all three statuses.
        EXPECT_EQ(t->statuses_, (std::vector{kSaving, kRetrying, kIdle}));
    });
}

TEST_F(SettingsSaveService, RefusedResumeIsPauseRefusedAndDropped) {
    DestinationReply paused;
    paused.paused = true;
    register_destination(paused);
    run([](SettingsSaveService* t) -> async::Task<void> {
        t->rig_.http->answer_next(problem_reply(409, "pause_not_clearable"));
        set_pause_request(t->core(), false);
        EXPECT_TRUE(co_await t->pass_debounce());
        EXPECT_TRUE(co_await until([t] { return t->statuses_.size() == 2; }));
        EXPECT_EQ(t->statuses_, (std::vector{kSaving, SettingsSaveStatus{1, SaveOutcome::PauseRefused,
                                                                         SaveActivity::NothingPending}}));
        EXPECT_FALSE(t->core().pause_request.lock()->has_value());
        // The refused resume must not touch the local view, which goes on showing the destination
        // as paused.
        EXPECT_TRUE(destination_settings_view(t->core())->paused);

        // A pause request equal to the destination's state is dropped unsent.
        set_pause_request(t->core(), true);
        EXPECT_TRUE(co_await t->pass_debounce());
        EXPECT_TRUE(co_await until([t] { return !t->core().pause_request.lock()->has_value(); }));
        EXPECT_EQ(t->sent(), 1u);
        // The count carries over from the cycle before, while the outcome starts afresh: still 1
        // failure, but NoFailure for a cycle in which nothing went wrong.
        EXPECT_EQ(settings_save_status(t->core()),
                  (SettingsSaveStatus{1, SaveOutcome::NoFailure, SaveActivity::NothingPending}));
    });
}

TEST_F(SettingsSaveService, LocalCheckFailureGivesUpWithoutARequest) {
    register_destination();
    run([](SettingsSaveService* t) -> async::Task<void> {
        SettingsEdit edit = full_edit();
        // With quiet hours on, an empty start fails the local pattern check, so no answer is
        // scripted. It is reported just as a refusal by the service would be, with one failure and
        // SaveFailed.
        edit.start = "";
        queue_destination_settings(t->core(), edit);
        EXPECT_TRUE(co_await t->pass_debounce());
        EXPECT_TRUE(co_await until([t] { return t->statuses_.size() == 2; }));
        EXPECT_EQ(t->sent(), 0u);
        EXPECT_EQ(t->statuses_.back(),
                  (SettingsSaveStatus{1, SaveOutcome::SaveFailed, SaveActivity::NothingPending}));
        EXPECT_FALSE(t->core().pending_settings.lock()->has_value());

        // A later wake-up does not try the same edit again.
        t->core().settings_save_wakeup.raise();
        co_await settle();
        EXPECT_EQ(t->rig_.clock->pending_timers(), 0u) << "no debounce: nothing to send";
        EXPECT_EQ(t->statuses_.size(), 2u);
    });
}

TEST_F(SettingsSaveService, EditSubmittedWhileOneIsInFlightIsSentNext) {
    register_destination();
    run([](SettingsSaveService* t) -> async::Task<void> {
        // Held back, so that the newer edit arrives after the first has been sent and before it is
        // answered.
        t->rig_.http->answer_next(destination_reply(full_edit_reply()), /*hold=*/true);
        queue_destination_settings(t->core(), full_edit());
        EXPECT_TRUE(co_await t->pass_debounce());
        EXPECT_TRUE(co_await until([t] { return t->rig_.http->held_count() == 1; }));

        SettingsEdit newer = full_edit();
        newer.min_priority = api::Priority::Emergency;
        // This edit takes the pending slot while the first is out. The first answer must therefore
        // not simply clear the slot, or the newer edit would be lost.
        queue_destination_settings(t->core(), newer);
        t->rig_.http->answer_next(destination_reply());
        t->rig_.http->release();
        // The newer edit gets a cycle of its own, debounce included, once the first answer has
        // been dealt with.
        EXPECT_TRUE(co_await t->pass_debounce());
        EXPECT_TRUE(co_await until([t] { return t->sent() == 2; }));
        const auto body = t->rig_.http->requests()[1].body.value_or("");
        EXPECT_NE(body.find(R"("min_priority":"emergency")"), std::string::npos) << body;
    });
}

TEST_F(SettingsSaveService, RefusedBearerSignsOutAndDropsTheAccountsWork) {
    register_destination();
    run([](SettingsSaveService* t) -> async::Task<void> {
        t->rig_.http->answer_next(problem_reply(401, "invalid_token"));
        queue_destination_settings(t->core(), full_edit());
        set_pause_request(t->core(), true);
        EXPECT_TRUE(co_await t->pass_debounce());
        // Waits on the rejection recorded by the credential store. The status would be a poor
        // signal, because it is reset to the same idle value it had at the start.
        EXPECT_TRUE(co_await until([t] { return !t->rig_.credentials->rejections().empty(); }));
        co_await settle();
        // Two pieces of work were pending and one request went out: a refused bearer ends the
        // cycle before the pause is tried.
        EXPECT_EQ(t->sent(), 1u);
        EXPECT_EQ(settings_save_status(t->core()), kIdle) << "the credentials change reset the status";
        EXPECT_FALSE(t->core().pending_settings.lock()->has_value());
        EXPECT_FALSE(t->core().pause_request.lock()->has_value());

        // The next account's destination gets none of it.
        DestinationReply next;
        next.id = 2002;
        t->register_destination(next);
        // Wakes the service for the new record. Without it, zero timers would show merely that the
        // service slept on, not that it had nothing to send.
        notify_destination_changed(t->core());
        co_await settle();
        EXPECT_EQ(t->rig_.clock->pending_timers(), 0u);
        EXPECT_EQ(t->sent(), 1u);
    });
}

TEST_F(SettingsSaveService, SignOutWhileThePutIsOutSendsNothingMoreForTheNextAccount) {
    register_destination();
    run([](SettingsSaveService* t) -> async::Task<void> {
        auto* http = t->rig_.http.get();
        http->answer_next(destination_reply(full_edit_reply()), /*hold=*/true);
        queue_destination_settings(t->core(), full_edit());
        // Would normally follow the settings in the same cycle, which is what the sign-out has to
        // prevent.
        set_pause_request(t->core(), true);
        EXPECT_TRUE(co_await t->pass_debounce());
        EXPECT_TRUE(co_await until([http] { return http->held_count() == 1; }));

        // Signed out; the next account's destination registers before the
        // earlier account's PUT comes back.
        reset_after_credentials_change(t->core());
        // The reset empties both slots at once, while the service is still waiting for its PUT.
        // What follows is about the cycle already under way.
        EXPECT_FALSE(t->core().pending_settings.lock()->has_value());
        EXPECT_FALSE(t->core().pause_request.lock()->has_value());
        DestinationReply next;
        next.id = 2002;
        t->register_destination(next);
        notify_destination_changed(t->core());
        // Taken after the reset and the registration, so that the later comparison covers just
        // what the released answer brings about.
        const auto statuses_before = t->statuses_.size();
        // The answer comes back into a core whose credentials have changed. The service has to
        // notice this before it applies the answer, goes on to the pause or reports a status.
        http->release();
        co_await settle();
        EXPECT_EQ(t->rig_.clock->pending_timers(), 0u);
        EXPECT_EQ(t->sent(), 1u) << "no pause for the next account's destination";
        // The held answer carries dnd true, so false can come only from the next account's record.
        EXPECT_EQ(destination_settings_view(t->core())->dnd, false)
            << "the earlier account's answer is not applied";
        EXPECT_EQ(t->core().destination_revision.load(), 0u);
        EXPECT_EQ(t->statuses_.size(), statuses_before) << "nothing reported for the earlier account";
        EXPECT_EQ(settings_save_status(t->core()), kIdle);

        // The next account's own edit goes out as usual.
        SettingsEdit own;
        // Differs from the new destination in its priority, so it is not dropped as equal and has
        // to be sent.
        own.min_priority = api::Priority::Emergency;
        http->answer_next(destination_reply());
        queue_destination_settings(t->core(), own);
        EXPECT_TRUE(co_await t->pass_debounce());
        EXPECT_TRUE(co_await until([t] { return t->sent() == 2; }));
        const auto body = http->requests()[1].body.value_or("");
        EXPECT_NE(body.find(R"("min_priority":"emergency")"), std::string::npos) << body;
    });
}

TEST_F(SettingsSaveService, ACycleDropsWorkOfEarlierCredentialsUnsent) {
    register_destination();
    run([](SettingsSaveService* t) -> async::Task<void> {
        // Work that a sign-out raced: submitted under generation 0, read
        // after the generation moved.
        t->core().credential_generation.store(1);
        *t->core().pending_settings.lock() = PendingEdit{full_edit(), 0};
        *t->core().pause_request.lock() = PendingPause{true, 0};
        // The slots were filled directly with generation 0 and not through the queue functions, so
        // the service has to be woken by hand.
        t->core().settings_save_wakeup.raise();
        // Stale work still starts a debounce. Its generation 0 is found to differ from the current
        // 1 in the cycle after the wait, and both items are then dropped.
        EXPECT_TRUE(co_await t->pass_debounce());
        EXPECT_TRUE(co_await until([t] { return !t->core().pending_settings.lock()->has_value(); }));
        co_await settle();
        EXPECT_FALSE(t->core().pause_request.lock()->has_value());
        EXPECT_EQ(t->sent(), 0u);
        EXPECT_TRUE(t->statuses_.empty()) << "nothing reported for another account's work";
    });
}

// Both services together: work submitted before a destination exists goes
// out after the registration that records one.
TEST(SettingsSaveAndRegistration, PendingWorkIsSentAfterTheRegistration) {
    CoreRig rig;
    rig.credentials->set_load_answer(CredentialPresent{"token-1"});
    auto body = [](CoreRig* r) -> async::Task<void> {
        auto registration = async::spawn_local(run_registration_service(r->core));
        auto save = async::spawn_local(run_settings_save_service(r->core));
        auto* clock = r->clock.get();
        auto* http = r->http.get();

        // Answers are tied to paths here because two services share the transport. Holding the
        // registration keeps the core without a destination while the edit is queued.
        http->answer_path("/destinations/register", destination_reply(), 1, /*hold=*/true);
        http->answer_path("/destinations/current", destination_reply(full_edit_reply()));
        queue_destination_settings(*r->core, full_edit());
        set_registration_identity(*r->core, "dev-1", kLinuxDeviceKind, std::string("host"));
        EXPECT_TRUE(co_await until([http] { return http->held_count() == 1; }));
        co_await settle();
        // The edit is pending, yet no debounce runs: the save service waits for a destination
        // before it starts one.
        EXPECT_EQ(clock->pending_timers(), 0u) << "nothing to save to yet";
        EXPECT_EQ(http->request_count(), 1u);

        http->release();
        // The test raises no signal between the release and this point, so it is the completed
        // registration that must wake the save service.
        EXPECT_TRUE(co_await until([clock] { return SettingsSaveService::debounce_started(*clock); }));
        clock->advance(kSettingsSaveDebounceMs);
        EXPECT_TRUE(co_await until([http] { return http->request_count() == 2; }));
        co_await settle();
        const auto requests = http->requests();
        CO_ASSERT_TRUE(requests.size() == 2u);
        EXPECT_TRUE(requests[0].url.ends_with("/destinations/register"));
        EXPECT_TRUE(requests[1].url.ends_with("/destinations/current"));
        EXPECT_EQ(requests[1].body, kFullEditBody);
        EXPECT_EQ(settings_save_status(*r->core), kIdle);
        // Both services run until aborted, so they are stopped here before the body returns and
        // the rig goes away.
        registration.abort();
        save.abort();
    };
    auto result = async::block_on(body(&rig), 10s);
    ASSERT_TRUE(result.has_value()) << "timed out";
}

}  // namespace
}  // namespace vorna::core
