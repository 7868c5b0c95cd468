// The delivery settings model: clock texts, what reaches the core and when,
// how the save status is condensed for the dialog; then the model wired to a
// real core whose settings save runs against the scripted transport.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/block_on.h"
#include "async/spawn.h"
#include "core/registration.h"
#include "core/registries.h"
#include "core/settings_save.h"
#include "core/vorna.h"
#include "core_rig.h"
#include "destination_test_support.h"
#include "host/settings_model.h"

namespace vorna::host {
namespace {

using namespace std::chrono_literals;
using core::SaveActivity;
using core::SaveOutcome;
using core::SettingsEdit;
using core::SettingsSaveStatus;
using S = api::Sound;

// What the model is handed instead of a core.
struct FakeCore {
    // What destination_source answers; empty means that no destination is registered.
    std::optional<core::DestinationSettingsView> view;
    // The default value reads as no failure and nothing pending, the state in which a refresh
    // takes over the destination.
    SettingsSaveStatus status;
    // Kept in order of submission. Tests check the size as well as the content, to show that a
    // call sent nothing or sent exactly one edit.
    std::vector<SettingsEdit> edits;
    // Separate from the edits, because the model has an operation of its own for the pause.
    std::vector<bool> pauses;
    // In minutes. It is read through the operation at the time of a submission, so a test can
    // change it between two edits.
    std::int64_t offset = 60;

    // The operations capture this object, so it has to outlive the model and stay where it is. The
    // sources read the fields when they are called: a test moves the core on by assigning view or
    // status after the model was made.
    std::shared_ptr<SettingsModel> model() {
        return settings_model_new(SettingsOperations{
            .destination_source = [this] { return view; },
            .status_source = [this] { return status; },
            .submit_edit = [this](SettingsEdit edit) { edits.push_back(std::move(edit)); },
            .submit_pause = [this](bool paused) { pauses.push_back(paused); },
            .utc_offset_minutes = [this] { return offset; },
        });
    }
};

// A destination that differs from the model's start values everywhere.
core::DestinationSettingsView full_view() {
    // The offset 120 differs from the 60 of FakeCore, so an edit that passed on the destination's
    // offset would be noticed. The sounds mix S::None with empty slots, because a slot set to no
    // sound is not the same as a slot without a choice.
    return core::DestinationSettingsView{
        .utc_offset = 120,
        .start = "23:15",
        .end = "06:30",
        .quiet_enabled = true,
        .allow_emergency = true,
        .dnd = true,
        .paused = true,
        .min_priority = api::Priority::High,
        .sounds = {S::None, std::nullopt, S::Beep, std::nullopt, S::Chime},
    };
}

using Time = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// Each part may have one plus sign and leading zeros, so "+007:05" gives 7 and 5. A minus sign is
// refused even before a zero, and so are spaces, an empty part and a second colon. The range is
// checked on the number: 23:59 is the last time accepted, while 24:00 and 12:60 are refused.
// Numbers beyond 32 bits must be refused too, not cut down to a value in range.
TEST(ParseClockTime, AcceptsOnlyHourColonMinuteInRange) {
    const struct {
        const char* text;
        // nullopt expects the text to be refused.
        Time time;
    } cases[] = {
        {"0:0", std::pair{0u, 0u}},
        {"7:5", std::pair{7u, 5u}},
        {"07:05", std::pair{7u, 5u}},
        {"+007:05", std::pair{7u, 5u}},
        {"23:59", std::pair{23u, 59u}},
        {"+23:+59", std::pair{23u, 59u}},
        {"0000000000000000000012:30", std::pair{12u, 30u}},
        {"24:00", std::nullopt},
        {"12:60", std::nullopt},
        {"-1:00", std::nullopt},
        {"12:-0", std::nullopt},
        {":30", std::nullopt},
        {"12:", std::nullopt},
        {":", std::nullopt},
        {"", std::nullopt},
        {"1230", std::nullopt},
        {"12:30:00", std::nullopt},
        {"12h30", std::nullopt},
        {"+:30", std::nullopt},
        {"++1:30", std::nullopt},
        {" 1:30", std::nullopt},
        {"1:30 ", std::nullopt},
        {"4294967295:00", std::nullopt},
        {"4294967296:00", std::nullopt},
        {"12:4294967356", std::nullopt},  // 60 more than the largest value: must not wrap to 60 or 0
        {"99999999999999999999:00", std::nullopt},
    };
    // The quotes in the message make an empty text or a space at either end visible when a case
    // fails.
    for (const auto& c : cases) EXPECT_EQ(parse_clock_time(c.text), c.time) << '"' << c.text << '"';
}

TEST(SettingsModel, StartsWithTheDefaults) {
    FakeCore core;
    auto model = core.model();
    // All three flags start off. The two times are the same ones that replace an unreadable
    // destination time.
    EXPECT_EQ(model->quiet_times(),
              (QuietTimes{"22:00", "07:00", false, false, false, api::Priority::VeryLow}));
    EXPECT_EQ(model->last_outcome, SaveFailureNotice::Nothing);
    EXPECT_FALSE(model->destination_known);
    EXPECT_TRUE(core.edits.empty());
}

TEST(SettingsModel, EachUserChangeSubmitsOneFullEdit) {
    FakeCore core;
    auto model = core.model();
    model->apply_destination_settings(full_view());
    // The checks below address the edits by position, so a stray edit from the application would
    // shift them all.
    ASSERT_TRUE(core.edits.empty());

    // As the dialog does for its flags: store a different value, then submit.
    model->dnd = false;
    // Flags are plain fields: writing one sends nothing until this call.
    model->submit_settings();
    ASSERT_EQ(core.edits.size(), 1u);
    // The one changed flag travels with all the other values. With the offset 60 of the fake core
    // and not the 120 of the destination, the edit carries the device's own offset.
    EXPECT_EQ(core.edits[0], (SettingsEdit{.start = "23:15",
                                           .end = "06:30",
                                           .utc_offset = 60,
                                           .dnd = false,
                                           .quiet_enabled = true,
                                           .allow_emergency = true,
                                           .min_priority = api::Priority::High,
                                           .sounds = full_view().sounds}));

    // The setters compare with the current text first, so a dialog that writes back what it was
    // shown causes no save.
    model->set_quiet_start("23:15");  // unchanged text
    model->set_quiet_end("06:30");
    EXPECT_EQ(core.edits.size(), 1u);

    // Stores and submits in one call, unlike the flags, which need submit_settings afterwards.
    model->set_quiet_start("21:00");
    ASSERT_EQ(core.edits.size(), 2u);
    EXPECT_EQ(core.edits[1].start, "21:00");
    EXPECT_EQ(core.edits[1].end, "06:30");

    model->set_quiet_end("5:45");  // kept as typed; the core checks the form
    ASSERT_EQ(core.edits.size(), 3u);
    EXPECT_EQ(core.edits[2].start, "21:00");
    EXPECT_EQ(core.edits[2].end, "5:45");
    EXPECT_EQ(model->quiet_times().end, "5:45");
    // full_view left the model paused, yet changing other settings must not send a pause request.
    EXPECT_TRUE(core.pauses.empty());
}

TEST(SettingsModel, TheOffsetIsTakenAtEachSubmission) {
    FakeCore core;
    auto model = core.model();
    model->set_quiet_start("21:00");
    core.offset = 120;  // a daylight-saving change
    model->set_quiet_start("21:30");
    // A negative offset that is no whole number of hours, here 5 hours 30 minutes, has to pass
    // through unchanged.
    core.offset = -330;
    // Changes a flag instead of a time, so the offset is shown to be read anew on the
    // submit_settings path as well.
    model->quiet_enabled = true;
    model->submit_settings();
    ASSERT_EQ(core.edits.size(), 3u);
    EXPECT_EQ(core.edits[0].utc_offset, 60);
    EXPECT_EQ(core.edits[1].utc_offset, 120);
    EXPECT_EQ(core.edits[2].utc_offset, -330);
}

TEST(SettingsModel, ApplyingADestinationSubmitsNothing) {
    FakeCore core;
    auto model = core.model();
    model->apply_destination_settings(full_view());
    EXPECT_TRUE(core.edits.empty());
    EXPECT_EQ(model->quiet_times(), (QuietTimes{"23:15", "06:30", true, true, true, api::Priority::High}));
    EXPECT_EQ(model->sounds, full_view().sounds);
    EXPECT_TRUE(model->paused);
    // The mark must be down again once the call has returned.
    EXPECT_FALSE(model->applying);

    // Back to a destination with everything off.
    model->apply_destination_settings(
        core::DestinationSettingsView{.utc_offset = std::nullopt, .start = "22:00", .end = "07:00"});
    EXPECT_TRUE(core.edits.empty());
    // The second view names only the times. Its default values have to replace those of the first
    // destination: High goes back to VeryLow, and the flags, the pause and the sounds are cleared.
    EXPECT_EQ(model->quiet_times(),
              (QuietTimes{"22:00", "07:00", false, false, false, api::Priority::VeryLow}));
    EXPECT_FALSE(model->paused);
    EXPECT_EQ(model->sounds, core::SoundSlots{});
}

// The two times are judged separately: with "12:30:00" and "06:15" the start falls back to 22:00
// while the end is kept.
TEST(SettingsModel, UnreadableDestinationTimesFallBackToTheDefaults) {
    const struct {
        const char* start;
        const char* end;
        const char* shown_start;
        const char* shown_end;
    } cases[] = {
        {"25:00", "07:60", "22:00", "07:00"},
        {"", "", "22:00", "07:00"},
        {"7:05", "+1:2", "7:05", "+1:2"},  // readable texts are kept as written
        {"12:30:00", "06:15", "22:00", "06:15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        FakeCore core;
        auto model = core.model();
        // Neither a default nor a text from the cases, so a model that merely kept its old time
        // would fail.
        model->start = "01:00";
        model->end = "02:00";
        model->apply_destination_settings(
            core::DestinationSettingsView{.utc_offset = std::nullopt, .start = c.start, .end = c.end});
        EXPECT_EQ(model->start, c.shown_start);
        EXPECT_EQ(model->end, c.shown_end);
        EXPECT_TRUE(core.edits.empty());
    }
}

TEST(SettingsModel, RefreshTakesTheDestinationOnlyWhenNothingIsPending) {
    FakeCore core;
    auto model = core.model();
    // Set by hand while the core has no destination, so the refresh has something to take back.
    model->destination_known = true;
    model->refresh_settings_model();
    EXPECT_FALSE(model->destination_known) << "no destination registered";

    // Only quiet_enabled is switched on below, which is the second of the three flags here.
    const QuietTimes user_values{"21:00", "08:00", false, true, false, api::Priority::Normal};
    // Both activities count as pending: a retry still holds an edit that the service has not
    // accepted, and taking the destination would show the old values over it.
    for (const auto activity : {SaveActivity::Saving, SaveActivity::Retrying}) {
        SCOPED_TRACE(static_cast<int>(activity));
        // Direct assignment submits nothing, so the status set below is the only sign of a pending
        // edit.
        model->start = "21:00";
        model->end = "08:00";
        model->quiet_enabled = true;
        model->min_priority = api::Priority::Normal;
        core.view = full_view();
        core.status = SettingsSaveStatus{0, SaveOutcome::NoFailure, activity};
        model->refresh_settings_model();
        // Follows the view even while the values themselves are left alone.
        EXPECT_TRUE(model->destination_known);
        EXPECT_EQ(model->quiet_times(), user_values) << "an edit in flight is kept";
        // full_view is paused, so false shows that the pause is held back together with the other
        // values.
        EXPECT_FALSE(model->paused);
    }

    core.status = SettingsSaveStatus{};
    model->refresh_settings_model();
    EXPECT_EQ(model->quiet_times(), (QuietTimes{"23:15", "06:30", true, true, true, api::Priority::High}));
    EXPECT_TRUE(model->paused);
    EXPECT_TRUE(core.edits.empty());

    core.view.reset();
    model->refresh_settings_model();
    EXPECT_FALSE(model->destination_known);
    EXPECT_EQ(model->start, "23:15") << "the fields stay when the destination goes";
}

TEST(SettingsModel, ARetryWithNothingKnownArmsTheNoticeOnce) {
    FakeCore core;
    auto model = core.model();
    // Planted so that the end of the cycle has a request to clear.
    model->resume_requested = true;
    core.status = SettingsSaveStatus{0, SaveOutcome::NoFailure, SaveActivity::Retrying};
    EXPECT_EQ(model->poll_save_outcome(), SavePollAnswer::ArmRetryNotice);
    EXPECT_TRUE(model->retry_notice);
    // The notice is up by now, so the same status gives no second answer to arm it.
    EXPECT_EQ(model->poll_save_outcome(), SavePollAnswer::NothingToDo);
    EXPECT_EQ(model->poll_save_outcome(), SavePollAnswer::NothingToDo);
    EXPECT_EQ(model->last_outcome, SaveFailureNotice::Nothing);

    core.view = full_view();
    // Nothing is pending any more, which ends the cycle: this one poll takes the notice down,
    // clears the resume request and applies the destination.
    core.status = SettingsSaveStatus{};
    EXPECT_EQ(model->poll_save_outcome(), SavePollAnswer::RetryNoticeEnded);
    EXPECT_FALSE(model->retry_notice);
    EXPECT_FALSE(model->resume_requested);
    EXPECT_EQ(model->dnd, true) << "the destination is applied";
    EXPECT_EQ(model->start, "23:15");
    EXPECT_TRUE(core.edits.empty());
    // The end of the notice is also reported just once.
    EXPECT_EQ(model->poll_save_outcome(), SavePollAnswer::NothingToDo);
}

TEST(SettingsModel, PollSequences) {
    using St = SettingsSaveStatus;
    // The count is 2 while the case that uses this starts at 0. With the outcome NoFailure a
    // higher count alone must not be taken for a new failure.
    const St retrying_ok{2, SaveOutcome::NoFailure, SaveActivity::Retrying};
    // One poll: the status the core reports, the answer expected for it, and what the model must
    // hold afterwards.
    struct Step {
        St status;
        SavePollAnswer answer;
        SaveFailureNotice last_outcome;
        bool retry_notice;
    };
    const struct Case {
        const char* name;
        // The failure count the model has already taken over. A reported count of 3 with
        // SaveFailed is new against 2 and sets last_outcome; against 3 it is old, last_outcome
        // stays Nothing and the retry notice is armed instead.
        std::uint64_t last_failures;
        // A failure taken over but not yet shown. While it is not Nothing, a retry arms no notice,
        // as the last case shows.
        SaveFailureNotice last_outcome;
        // True stands for a notice that an earlier poll has armed.
        bool retry_notice;
        std::vector<Step> steps;
    } cases[] = {
        {"a new failure while retrying is shown instead of the notice",
         2,
         SaveFailureNotice::Nothing,
         false,
         {{{3, SaveOutcome::SaveFailed, SaveActivity::Retrying},
           SavePollAnswer::NothingToDo,
           SaveFailureNotice::SaveFailed,
           false}}},
        {"a failure already taken over is not taken again",
         3,
         SaveFailureNotice::Nothing,
         false,
         {{{3, SaveOutcome::SaveFailed, SaveActivity::Retrying},
           SavePollAnswer::ArmRetryNotice,
           SaveFailureNotice::Nothing,
           true}}},
        {"saving ends an armed notice",
         0,
         SaveFailureNotice::Nothing,
         false,
         {{retrying_ok, SavePollAnswer::ArmRetryNotice, SaveFailureNotice::Nothing, true},
          {{2, SaveOutcome::NoFailure, SaveActivity::Saving},
           SavePollAnswer::RetryNoticeEnded,
           SaveFailureNotice::Nothing,
           false},
          {{2, SaveOutcome::NoFailure, SaveActivity::Saving},
           SavePollAnswer::NothingToDo,
           SaveFailureNotice::Nothing,
           false}}},
        {"a refused pause at the end of a cycle is kept for the dialog",
         0,
         SaveFailureNotice::Nothing,
         true,
         {{{1, SaveOutcome::PauseRefused, SaveActivity::NothingPending},
           SavePollAnswer::RetryNoticeEnded,
           SaveFailureNotice::PauseRefused,
           false}}},
        {"a destination limit is taken over too",
         4,
         SaveFailureNotice::Nothing,
         false,
         {{{5, SaveOutcome::DestinationLimit, SaveActivity::NothingPending},
           SavePollAnswer::NothingToDo,
           SaveFailureNotice::DestinationLimit,
           false}}},
        {"a clean end clears a failure not yet shown",
         1,
         SaveFailureNotice::ResumeStillRetrying,
         false,
         {{{1, SaveOutcome::NoFailure, SaveActivity::NothingPending},
           SavePollAnswer::NothingToDo,
           SaveFailureNotice::Nothing,
           false}}},
        {"an unshown failure stops the notice",
         1,
         SaveFailureNotice::SaveFailed,
         false,
         {{{1, SaveOutcome::SaveFailed, SaveActivity::Retrying},
           SavePollAnswer::NothingToDo,
           SaveFailureNotice::SaveFailed,
           false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCore core;
        // full_view has dnd on and a new model has it off, so dnd tells in the loop below whether
        // the destination was applied.
        core.view = full_view();
        auto model = core.model();
        model->last_failures = c.last_failures;
        model->last_outcome = c.last_outcome;
        model->retry_notice = c.retry_notice;
        int index = 0;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(index++);
            core.status = step.status;
            EXPECT_EQ(model->poll_save_outcome(), step.answer);
            EXPECT_EQ(model->last_outcome, step.last_outcome);
            EXPECT_EQ(model->retry_notice, step.retry_notice);
            // For NoFailure the table makes no claim about the stored count.
            if (step.status.outcome != SaveOutcome::NoFailure) {
                EXPECT_EQ(model->last_failures, step.status.failures);
            }
            // Only a cycle that ended applies the destination.
            EXPECT_EQ(model->dnd, step.status.activity == SaveActivity::NothingPending);
        }
        EXPECT_TRUE(core.edits.empty());
    }
}

// ------------------------------------------------------------ with a core

class SettingsModelWithCore : public ::testing::Test {
  public:
    void SetUp() override {
        rig_.credentials->set_load_answer(core::CredentialPresent{"token-1"});
        auto parsed = api::read_json<api::Destination>(core::test::destination_body({}));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
        // registered destination.
        ASSERT_TRUE(parsed.has_value());
        *rig_.core->registered_destination.lock() = core::RegisteredDestination{
            core::destination_record_from_api(*parsed),
            core::RegistrationIdentity{"dev-1", std::nullopt, core::kLinuxDeviceKind}};
        // Counts the notifications about the save status. Tests compare the count to see that a
        // call changed nothing, or wait for it to rise.
        subscription_ = core::subscribe_settings_save_status(*rig_.core, [this] { ++status_changes_; });

        // What the settings dialog hands the model.
        core::Vorna* vorna = rig_.core.get();
        // The same operations as in FakeCore, bound to the real core. The fixed offset keeps the
        // expected edits independent of the time zone of the machine.
        model_ = settings_model_new(SettingsOperations{
            .destination_source = [vorna] { return core::destination_settings_view(*vorna); },
            .status_source = [vorna] { return core::settings_save_status(*vorna); },
            .submit_edit =
                [vorna](SettingsEdit edit) { core::queue_destination_settings(*vorna, std::move(edit)); },
            .submit_pause = [vorna](bool paused) { core::set_pause_request(*vorna, paused); },
            .utc_offset_minutes = [] { return std::int64_t{60}; },
        });
    }

    // Gives up after 10 seconds of real time, so a wait that is never met fails the test and does
    // not hang it. The body is a plain function pointer, which rules out captures: those would
    // live in the lambda object and not in the coroutine, so the fixture is passed as an argument.
    void run(async::Task<void> (*body)(SettingsModelWithCore*)) {
        auto result = async::block_on(with_service(this, body), 10s);
        ASSERT_TRUE(result.has_value()) << "timed out";
    }
    static async::Task<void> with_service(SettingsModelWithCore* self,
                                          async::Task<void> (*body)(SettingsModelWithCore*)) {
        // Started before the body, so an edit queued there finds the service at work, and aborted
        // after it, so the service does not run on past the test.
        auto service = async::spawn_local(core::run_settings_save_service(self->rig_.core));
        co_await body(self);
        service.abort();
    }

    // Lets the service's debounce sleep run out once it started.
    async::Task<bool> pass_debounce() {
        auto* clock = rig_.clock.get();
        // Looks for a single timer that is due exactly one debounce from now, which tells the
        // debounce from a back-off of another length.
        const bool started = co_await core::test::until([clock] {
            return clock->pending_timers() == 1 &&
                   clock->next_deadline() == clock->now_ms() + core::kSettingsSaveDebounceMs;
        });
        // Moves the clock only after the sleep was seen. Advancing earlier would merely shift the
        // deadline of a sleep that starts later.
        if (started) clock->advance(core::kSettingsSaveDebounceMs);
        co_return started;
    }

    // The dialog's do-not-disturb switch.
    void user_sets_dnd(bool value) {
        // Compares before it stores, as the setters for the times do, so setting the switch to the
        // value it already has submits nothing.
        if (model_->dnd == value) return;
        model_->dnd = value;
        model_->submit_settings();
    }

    // Declared first and so destroyed last: the model's operations and the subscription refer to
    // the core it owns.
    core::test::CoreRig rig_;
    std::shared_ptr<SettingsModel> model_;
    base::Subscription subscription_;
    int status_changes_ = 0;
};

TEST_F(SettingsModelWithCore, AnEditReachesTheQueueOnceAndARefusalShowsAsAFailure) {
    run([](SettingsModelWithCore* t) -> async::Task<void> {
        auto& core = *t->rig_.core;
        t->model_->refresh_settings_model();
        EXPECT_TRUE(t->model_->destination_known);
        EXPECT_FALSE(core.pending_settings.lock()->has_value()) << "taking the destination sends nothing";
        EXPECT_EQ(t->status_changes_, 0);

        t->user_sets_dnd(true);
        // The repeated value must not queue a second edit; the count of status changes below stays
        // at 1.
        t->user_sets_dnd(true);
        {
            // The inner block gives up the lock before the body awaits and the service gets its
            // turn.
            auto pending = core.pending_settings.lock();
            // A coroutine cannot use a plain return, which the ordinary ASSERT macros contain,
            // hence the CO_ variant.
            CO_ASSERT_TRUE(pending->has_value());
            EXPECT_TRUE((*pending)->value.dnd);
            EXPECT_EQ((*pending)->value.start, "22:00");
            EXPECT_EQ((*pending)->value.utc_offset, 60);
        }
        EXPECT_EQ(t->status_changes_, 1);
        EXPECT_EQ(t->model_->poll_save_outcome(), SavePollAnswer::NothingToDo) << "saving";

        // Prepared before the debounce runs out, because the request goes out as soon as it has.
        t->rig_.http->answer_next(core::test::problem_reply(422, "invalid_parameters"));
        EXPECT_TRUE(co_await t->pass_debounce());
        // The first change came from queueing the edit, the second comes with the refusal.
        EXPECT_TRUE(co_await core::test::until([&] { return t->status_changes_ == 2; }));
        EXPECT_EQ(t->rig_.http->request_count(), 1u);
        // The refused edit is done with, not kept for another try.
        EXPECT_EQ(core::settings_save_status(core),
                  (SettingsSaveStatus{1, SaveOutcome::SaveFailed, SaveActivity::NothingPending}));
        EXPECT_FALSE(core.pending_settings.lock()->has_value());
        EXPECT_EQ(t->model_->poll_save_outcome(), SavePollAnswer::NothingToDo)
            << "the failure is shown, not the retry notice";
        EXPECT_EQ(t->model_->last_outcome, SaveFailureNotice::SaveFailed);
        EXPECT_EQ(t->model_->last_failures, 1u);
        // The user had switched it on. Nothing is pending after the refusal, so the poll applies
        // the registered destination, where it is still off.
        EXPECT_FALSE(t->model_->dnd) << "the dialog shows again what the service holds";
        EXPECT_FALSE(core.pending_settings.lock()->has_value()) << "showing it submitted nothing";
    });
}

TEST_F(SettingsModelWithCore, AServerErrorArmsTheNoticeUntilTheRetrySucceeds) {
    run([](SettingsModelWithCore* t) -> async::Task<void> {
        auto& core = *t->rig_.core;
        auto& clock = *t->rig_.clock;
        t->model_->refresh_settings_model();
        // The replies are used in order: the 500 answers the first save, and the destination set
        // up below answers the retry.
        t->rig_.http->answer_next(core::test::problem_reply(500, "server_error"));
        core::test::DestinationReply taken;
        // The service confirms the edited value, so the destination applied at the end has the
        // flag on.
        taken.dnd = true;
        t->rig_.http->answer_next(core::test::destination_reply(taken));

        t->user_sets_dnd(true);
        EXPECT_TRUE(co_await t->pass_debounce());
        // A 500 keeps the edit for another try, whereas the 422 in the test before dropped it.
        EXPECT_TRUE(co_await core::test::until(
            [&] { return core::settings_save_status(core).activity == SaveActivity::Retrying; }));
        EXPECT_EQ(t->model_->poll_save_outcome(), SavePollAnswer::ArmRetryNotice);
        EXPECT_EQ(t->model_->poll_save_outcome(), SavePollAnswer::NothingToDo);

        // The back-off runs out, then the next cycle's debounce; the retry goes through.
        EXPECT_TRUE(co_await core::test::until([&] { return clock.pending_timers() == 1; }));
        // Jumps to whatever deadline the back-off has set, so the test does not depend on its
        // length.
        clock.advance_to(*clock.next_deadline());
        EXPECT_TRUE(co_await t->pass_debounce());
        EXPECT_TRUE(co_await core::test::until(
            [&] { return core::settings_save_status(core).activity == SaveActivity::NothingPending; }));
        // One request for the failed save and one for the retry.
        EXPECT_EQ(t->rig_.http->request_count(), 2u);
        t->model_->dnd = false;  // shows that the poll applies what the service confirmed
        EXPECT_EQ(t->model_->poll_save_outcome(), SavePollAnswer::RetryNoticeEnded);
        EXPECT_TRUE(t->model_->dnd);
        // The failed first try leaves nothing to show once the retry has gone through.
        EXPECT_EQ(t->model_->last_outcome, SaveFailureNotice::Nothing);
        EXPECT_FALSE(core.pending_settings.lock()->has_value()) << "the poll's application submitted nothing";
    });
}

}  // namespace
}  // namespace vorna::host
