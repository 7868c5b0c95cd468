// The registration of this desktop as a delivery destination: the body bytes,
// when a request is due, what an answer changes (and when it changes nothing),
// and the retry rules, against the scripted transport in virtual time.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/block_on.h"
#include "async/spawn.h"
#include "core/backoff.h"
#include "core/bearer.h"
#include "core/fit_text.h"
#include "core/registration.h"
#include "core/signals.h"
#include "core/vorna.h"
#include "core_rig.h"
#include "destination_test_support.h"
#include "store/account_cache.h"
#include "store/sync_state.h"

namespace vorna::core {
namespace {

using namespace std::chrono_literals;
using test::CoreRig;
using test::destination_reply;
using test::DestinationReply;
using test::FakeHttpTransport;
using test::problem_reply;
using test::settle;
using test::until;

// ---------------------------------------------------------------- fit_text

TEST(FitText, TrimsCutsAndDropsEmpty) {
    // A missing text and an empty result look the same to the caller: text that has nothing left
    // after trimming and cutting comes back as nullopt, not as an empty string.
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::size_t max;
        std::optional<std::string> expected;
    };
    // The cases pin the order of the steps. Leading blanks go first, so "   abcdef" with a limit
    // of 3 gives "abc". The cut comes next and trailing blanks go last, so "ab  cdef" with a limit
    // of 4 becomes "ab  " and then "ab". The limit counts characters: the accented word has four
    // characters in six bytes, and cutting it to three keeps five bytes without splitting a
    // character.
    const std::vector<Case> cases = {
        {"none stays none", std::nullopt, 10, std::nullopt},
        {"empty gives none", "", 10, std::nullopt},
        {"blanks only give none", " \t\n ", 10, std::nullopt},
        {"blanks around go", "  host \n", 10, "host"},
        {"cut to the limit", "abcdefghij", 4, "abcd"},
        {"blanks at the cut go too", "ab  cdef", 4, "ab"},
        {"leading blanks do not count", "   abcdef", 3, "abc"},
        {"characters, not bytes", "\xc3\xa9t\xc3\xa9s", 3, "\xc3\xa9t\xc3\xa9"},
        {"unicode blanks trimmed", "\xe2\x80\x83host\xc2\xa0", 10, "host"},
        {"zero keeps nothing", "host", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        // The view made here points into the string held by the case, which outlives the call. The
        // nullopt case needs its own branch because dereferencing an empty optional is undefined.
        EXPECT_EQ(fit_text(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt, c.max),
                  c.expected)
            << c.name;
    }
}

// ---------------------------------------------------------------- pure parts

TEST(RegistrationBody, BytesForLongAndEmptyHostNames) {
    // The digits mark where the cut falls: 250 letters plus "01234" make 255 characters, so a cut
    // one place early or late would show as a different last digit.
    const std::string long_name = std::string(250, 'h') + "0123456789" + std::string(40, 'x');  // 300
    struct Case {
        const char* name;
        std::optional<std::string> host;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"300 characters are cut to 255", long_name,
         R"({"device":"dev-1","name":")" + std::string(250, 'h') + "01234" + R"(","type":"linux"})"},
        {"blank host name sends no name", "   ", R"({"device":"dev-1","type":"linux"})"},
        {"empty host name sends no name", "", R"({"device":"dev-1","type":"linux"})"},
        {"no host name sends no name", std::nullopt, R"({"device":"dev-1","type":"linux"})"},
        {"quotes are escaped", "my \"box\"", R"({"device":"dev-1","name":"my \"box\"","type":"linux"})"},
    };
    // Each case gets a new rig, so an identity set by an earlier case cannot satisfy a later one.
    for (const auto& c : cases) {
        CoreRig rig;
        set_registration_identity(*rig.core, "dev-1", kLinuxDeviceKind, c.host);
        // This copies the identity out, and the temporary from lock() goes away at the end of the
        // statement. The body is therefore built from the copy, without holding the lock.
        const auto identity = *rig.core->registration_identity.lock();
        ASSERT_TRUE(identity.has_value()) << c.name;
        auto body = registration_body(*identity);
        ASSERT_TRUE(body.has_value()) << c.name;
        EXPECT_EQ(api::serialize_device_registration(*body), c.expected) << c.name;
    }
}

TEST(RegistrationBody, DeviceIdOutsideTheLimitsIsRefused) {
    struct Case {
        std::string device_id;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{"", "shorter than 1 characters"},
                                           {std::string(256, 'd'), "longer than 255 characters"}}) {
        // The identity is built directly instead of through set_registration_identity, so
        // registration_body itself has to refuse the id. 256 characters is one more than the
        // limit, and the empty id is one fewer than the minimum.
        auto body = registration_body(RegistrationIdentity{c.device_id, std::nullopt, kLinuxDeviceKind});
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error().kind, CoreErrorKind::InvalidParameters);
        EXPECT_EQ(body.error().message, c.text);
    }
}

TEST(DestinationRecord, EveryFieldCopiedAndSoundsInPriorityOrder) {
    // The reply leaves out two things on purpose: quiet hours have no "end" and sounds have no
    // "normal". Both must arrive in the record as nullopt, not as a default.
    auto parsed = api::read_json<api::Destination>(test::destination_body(DestinationReply{
        .id = 7,
        .dnd = true,
        .paused = true,
        .min_priority = "high",
        .quiet_hours = R"({"allow_emergency":true,"enabled":true,"start":"23:00","utc_offset":-120})",
        .sounds = R"({"very_low":"none","moderate":"beep","high":"chime","emergency":"vibrate"})",
    }));
    ASSERT_TRUE(parsed.has_value());
    const DestinationRecord record = destination_record_from_api(*parsed);
    EXPECT_EQ(record.id, 7);
    EXPECT_EQ(record.type, api::DestinationType::Linux);
    EXPECT_TRUE(record.confirmed && record.dnd && record.paused && record.quiet_enabled &&
                record.allow_emergency);
    EXPECT_EQ(record.min_priority, api::Priority::High);
    EXPECT_EQ(record.quiet_start, "23:00");
    EXPECT_EQ(record.quiet_end, std::nullopt);
    EXPECT_EQ(record.utc_offset, -120);
    // The slots run very_low, moderate, normal, high, emergency. The empty third slot stands for
    // the absent "normal", and it must stay in place so that "chime" remains at high and does not
    // slide down.
    const SoundSlots expected{api::Sound::None, api::Sound::Beep, std::nullopt, api::Sound::Chime,
                              api::Sound::Vibrate};
    EXPECT_EQ(record.sounds, expected);
}

TEST(RegistrationNeeded, IdentityForceAndRecordedIdentity) {
    CoreRig rig;
    Vorna& core = *rig.core;
    EXPECT_FALSE(registration_needed(core)) << "no identity: nothing to register";
    // The forced flag does not replace the identity check: without an identity there is no device
    // to put into a body, so the answer stays false.
    core.registration_forced = true;
    EXPECT_FALSE(registration_needed(core)) << "even forced, nothing without an identity";
    core.registration_forced = false;

    set_registration_identity(core, "dev-1", kLinuxDeviceKind, std::string("host"));
    EXPECT_TRUE(registration_needed(core)) << "nothing recorded";

    // This equals what set_registration_identity stored above, so a recorded destination carrying
    // it makes a new request unnecessary unless one is forced.
    const RegistrationIdentity same{"dev-1", "host", kLinuxDeviceKind};
    DestinationRecord record;
    record.id = 1;
    *core.registered_destination.lock() = RegisteredDestination{record, same};
    EXPECT_FALSE(registration_needed(core));
    core.registration_forced = true;
    EXPECT_TRUE(registration_needed(core));
    core.registration_forced = false;

    // Each entry differs from the recorded identity in one field: the device id, a missing name,
    // the case of the name, or the kind. Any one difference makes a registration due, and names
    // are compared exactly, so "Host" does not match "host".
    for (const auto& other : std::vector<RegistrationIdentity>{{"dev-2", "host", kLinuxDeviceKind},
                                                               {"dev-1", std::nullopt, kLinuxDeviceKind},
                                                               {"dev-1", "Host", kLinuxDeviceKind},
                                                               {"dev-1", "host", 4}}) {
        core.registered_destination.lock()->value().identity = other;
        EXPECT_TRUE(registration_needed(core)) << other.device_id << " " << other.device_name.value_or("-");
    }
}

TEST(DestinationSettingsView, QuietTimesFromTheDestinationTheStoreOrDefaults) {
    CoreRig rig;
    Vorna& core = *rig.core;
    EXPECT_FALSE(destination_settings_view(core).has_value());

    // Only the start time is set, which leaves the record with half a pair. The view must then
    // skip the record's times altogether, while paused and utc_offset still come from it.
    DestinationRecord record;
    record.id = 1;
    record.paused = true;
    record.quiet_start = "21:30";
    record.utc_offset = 60;
    *core.registered_destination.lock() = RegisteredDestination{record, {}};
    auto view = destination_settings_view(core);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->start, "22:00") << "one time alone is not used";
    EXPECT_EQ(view->end, "07:00");
    EXPECT_TRUE(view->paused);
    EXPECT_EQ(view->utc_offset, 60);

    // With the record still holding half a pair, the stored window replaces the defaults of 22:00
    // and 07:00. Its two times are taken together and the record's 21:30 is not mixed in.
    ASSERT_TRUE(store::write_quiet_window(*rig.store, "20:00", "06:15").has_value());
    view = destination_settings_view(core);
    EXPECT_EQ(view->start, "20:00");
    EXPECT_EQ(view->end, "06:15");

    // Now the record has both times, 21:30 and 05:00, and they win over the stored 20:00 and
    // 06:15. The order is destination, store, defaults.
    core.registered_destination.lock()->value().destination.quiet_end = "05:00";
    view = destination_settings_view(core);
    EXPECT_EQ(view->start, "21:30");
    EXPECT_EQ(view->end, "05:00");
}

// ---------------------------------------------------------------- the service

class RegistrationService : public ::testing::Test {
  public:
    // The credentials answer has to be in place before the service starts asking for a bearer. The
    // subscription counts notices, which the tests use both as a result and as the signal to go
    // on.
    void SetUp() override {
        rig_.credentials->set_load_answer(CredentialPresent{"token-1"});
        destination_subscription_ =
            subscribe_destination_changes(*rig_.core, [this] { ++destination_notices_; });
    }

    // Runs `body` with the service spawned beside it; the service is aborted
    // when the body ends.
    void run(async::Task<void> (*body)(RegistrationService*)) {
        // The body is a plain function pointer, so only lambdas without captures fit. All state
        // reaches the coroutine through the fixture pointer, which is copied into its frame, so it
        // does not depend on a closure object staying alive.
        auto result = async::block_on(run_with_service(this, body), 10s);
        ASSERT_TRUE(result.has_value()) << "timed out";
    }

    static async::Task<void> run_with_service(RegistrationService* self,
                                              async::Task<void> (*body)(RegistrationService*)) {
        auto service = async::spawn_local(run_registration_service(self->rig_.core));
        co_await body(self);
        // This is asked before the abort, so that a service which ended by itself during the body
        // is told apart from one stopped here.
        EXPECT_FALSE(service.finished()) << "the service must only end on a store failure";
        service.abort();
    }

    // This counts every request that reached the transport, whatever its endpoint, so the tests
    // rely on the service being the sole sender.
    std::size_t posts() const { return rig_.http->request_count(); }
    Vorna& core() { return *rig_.core; }
    // A second backoff built from the same store gives the same first wait as the service's own,
    // because both start from the seed kept there. That lets a test name the exact deadline. After
    // a failed EXPECT the function goes on, so the fallback of 0 avoids reading an empty result.
    std::uint64_t first_backoff_ms() {
        auto backoff = backoff_for_install(*rig_.store);
        EXPECT_TRUE(backoff.has_value());
        return backoff ? backoff->wait_ms() : 0;
    }

    // Members are destroyed in reverse order, so the subscription goes first, while the counter
    // its callback writes to and the core it belongs to still exist. Keep it declared last.
    CoreRig rig_;
    int destination_notices_ = 0;
    base::Subscription destination_subscription_;
};

TEST_F(RegistrationService, RegistersRecordsAndTellsThenWaits) {
    run([](RegistrationService* t) -> async::Task<void> {
        // The answer is queued before there is an identity. It stays unused through the first
        // settle and is taken by the first request.
        t->rig_.http->answer_next(destination_reply(DestinationReply{
            .id = 1001, .quiet_hours = R"({"enabled":true,"start":"23:00","end":"06:00","utc_offset":60})"}));
        co_await settle();
        EXPECT_EQ(t->posts(), 0u) << "no identity yet";

        // Setting the identity is what wakes the waiting service. The blanks around the name are
        // gone both in the body sent and in the recorded identity, so the two agree in later
        // comparisons.
        set_registration_identity(t->core(), "dev-1", kLinuxDeviceKind, std::string("  laptop  "));
        // The notice comes after the recording, so once it is counted the checks below can read
        // the record, the alert id and the stored window without further waiting.
        EXPECT_TRUE(co_await until([t] { return t->destination_notices_ == 1; }));
        const auto requests = t->rig_.http->requests();
        // The ASSERT macros of gtest use a plain return, which a coroutine does not allow, hence
        // the CO_ variant. It must stop here because the next lines index the first request.
        CO_ASSERT_TRUE(requests.size() == 1u);
        EXPECT_EQ(requests[0].method, transport::HttpMethod::Post);
        EXPECT_EQ(requests[0].url, "https://api.vorna.test/2/destinations/register");
        EXPECT_EQ(requests[0].body, R"({"device":"dev-1","name":"laptop","type":"linux"})");

        const auto recorded = *t->core().registered_destination.lock();
        CO_ASSERT_TRUE(recorded.has_value());
        EXPECT_EQ(recorded->destination.id, 1001);
        EXPECT_EQ(recorded->identity, (RegistrationIdentity{"dev-1", "laptop", kLinuxDeviceKind}));
        EXPECT_EQ(t->core().alert_destination_id.load(), 1001);
        EXPECT_EQ(store::read_alert_destination_id(*t->rig_.store).value_or(0), 1001);
        EXPECT_TRUE(t->core().settings_save_wakeup.pending()) << "the settings save is woken";
        auto window = store::read_quiet_window(*t->rig_.store);
        // There are two layers: the outer value says that the read worked, the inner one that a
        // window has been saved.
        CO_ASSERT_TRUE(window.has_value() && window->has_value());
        EXPECT_EQ(**window, (store::QuietWindow{"23:00", "06:00"}));

        // A join asks again, but the recorded destination matches: nothing sent.
        request_registration(t->core());
        // No notice is expected, so there is nothing to wait for. Settling gives the service its
        // chance to send before the count is checked.
        co_await settle();
        EXPECT_EQ(t->posts(), 1u);

        // A forced request sends the same body again and records the answer.
        t->rig_.http->answer_next(destination_reply(DestinationReply{.id = 1002}));
        request_reregistration(t->core());
        EXPECT_TRUE(co_await until([t] { return t->destination_notices_ == 2; }));
        CO_ASSERT_TRUE(t->posts() == 2u);
        EXPECT_EQ(t->rig_.http->requests()[1].body, R"({"device":"dev-1","name":"laptop","type":"linux"})");
        EXPECT_EQ(t->core().registered_destination.lock()->value().destination.id, 1002);
        EXPECT_EQ(t->core().alert_destination_id.load(), 1002);
        // The flag must be down after a successful answer. Left up, it would make
        // registration_needed true again at the next wakeup, even with a matching record.
        EXPECT_FALSE(t->core().registration_forced.load());
    });
}

TEST_F(RegistrationService, TransientFailuresWaitTheBackoffOthersTheNextWakeup) {
    run([](RegistrationService* t) -> async::Task<void> {
        // The wait is read up front so that the deadline below can be compared with an exact
        // number.
        const std::uint64_t window = t->first_backoff_ms();
        auto& clock = *t->rig_.clock;
        t->rig_.http->answer_next(problem_reply(500, "server_error"));
        t->rig_.http->answer_next(destination_reply());
        set_registration_identity(t->core(), "dev-1", kLinuxDeviceKind, std::nullopt);

        // The pending timer shows that the service has handled the 500 and is now waiting, so the
        // clock may be moved. Advancing earlier would shift the deadline.
        EXPECT_TRUE(co_await until([&] { return clock.pending_timers() == 1; })) << "backing off";
        EXPECT_EQ(t->posts(), 1u);
        EXPECT_EQ(clock.next_deadline(), clock.now_ms() + window);
        // The clock stops one millisecond short of the window and then takes the last one, which
        // pins the retry to the deadline itself.
        clock.advance(window - 1);
        co_await settle();
        EXPECT_EQ(t->posts(), 1u) << "not before the window ends";
        clock.advance(1);
        EXPECT_TRUE(co_await until([t] { return t->destination_notices_ == 1; }));
        EXPECT_EQ(t->posts(), 2u);

        // A refusal that is not transient: no timer, no retry until woken.
        t->rig_.http->answer_next(problem_reply(403, "destination_limit_reached"));
        t->rig_.http->answer_next(destination_reply());
        // The previous answer was recorded for this same identity, so an ordinary request would
        // send nothing. Forcing it is what produces the third post.
        request_reregistration(t->core());
        EXPECT_TRUE(co_await until([t] { return t->posts() == 3; }));
        co_await settle();
        EXPECT_EQ(clock.pending_timers(), 0u);
        // A minute of virtual time passes with no timer pending, so the success queued behind the
        // 403 stays unused until the next forced request.
        clock.advance(60'000);
        co_await settle();
        EXPECT_EQ(t->posts(), 3u) << "no timer-driven retry";
        request_reregistration(t->core());
        EXPECT_TRUE(co_await until([t] { return t->posts() == 4; }));
    });
}

TEST_F(RegistrationService, RefusedBearerIsRejectedAndTheServiceWaits) {
    run([](RegistrationService* t) -> async::Task<void> {
        t->rig_.http->answer_next(problem_reply(401, "invalid_token"));
        set_registration_identity(t->core(), "dev-1", kLinuxDeviceKind, std::nullopt);
        EXPECT_TRUE(co_await until([t] { return !t->rig_.credentials->rejections().empty(); }));
        // The rejection is seen first, then the service gets time to send again if it wanted to.
        // The single rejection and single post show that it did not loop on the refused token.
        co_await settle();
        EXPECT_EQ(t->rig_.credentials->rejections(), std::vector{RejectionKind::Unauthorized});
        EXPECT_EQ(t->posts(), 1u) << "without a bearer nothing more is sent";
        EXPECT_EQ(t->core().alert_destination_id.load(), 0);
    });
}

TEST_F(RegistrationService, AnswerAfterACredentialsChangeIsDropped) {
    run([](RegistrationService* t) -> async::Task<void> {
        t->rig_.http->answer_next(destination_reply(), /*hold=*/true);
        set_registration_identity(t->core(), "dev-1", kLinuxDeviceKind, std::nullopt);
        // Waiting for the held answer makes sure the request went out under the old credentials.
        // Rejecting the bearer sooner would stop the request and test something else.
        EXPECT_TRUE(co_await until([t] { return t->rig_.http->held_count() == 1; }));

        // The bearer is refused elsewhere while the request is out.
        reject_bearer(t->core(), RejectionKind::Unauthorized, "token-1");
        // The released answer is itself a success. It is dropped because the credentials changed
        // in the meantime: no record, no alert id and no notice may come from it.
        t->rig_.http->release();
        co_await settle();
        EXPECT_FALSE(t->core().registered_destination.lock()->has_value());
        EXPECT_EQ(t->core().alert_destination_id.load(), 0);
        EXPECT_EQ(t->destination_notices_, 0);
    });
}

TEST_F(RegistrationService, AnswerAfterASettingsSaveIsNotRecordedButAnnounced) {
    run([](RegistrationService* t) -> async::Task<void> {
        t->rig_.http->answer_next(destination_reply(DestinationReply{.id = 1001}));
        set_registration_identity(t->core(), "dev-1", kLinuxDeviceKind, std::nullopt);
        EXPECT_TRUE(co_await until([t] { return t->destination_notices_ == 1; }));

        // The held answer carries a different id and dnd, so it is plain afterwards which parts of
        // it were taken over.
        t->rig_.http->answer_next(destination_reply(DestinationReply{.id = 2002, .dnd = true}), true);
        request_reregistration(t->core());
        EXPECT_TRUE(co_await until([t] { return t->rig_.http->held_count() == 1; }));
        // A settings save lands first and moves the revision.
        t->core().registered_destination.lock()->value().destination.min_priority = api::Priority::High;
        // The revision is what tells the service that the record changed while its request was
        // out. Without this step the answer would count as current and replace the saved
        // min_priority.
        t->core().destination_revision.fetch_add(1);
        t->rig_.http->release();

        EXPECT_TRUE(co_await until([t] { return t->destination_notices_ == 2; }));
        const auto recorded = t->core().registered_destination.lock()->value();
        // Record and alert id now differ on purpose: the record keeps 1001 with its saved
        // priority, while the alert id moves to 2002.
        EXPECT_EQ(recorded.destination.id, 1001) << "the saved destination stays";
        EXPECT_EQ(recorded.destination.min_priority, api::Priority::High);
        EXPECT_EQ(t->core().alert_destination_id.load(), 2002) << "the alert topic follows the answer";
    });
}

TEST(RegistrationServiceEnd, EndsWithStorageErrorWhenTheSeedCannotBeRead) {
    CoreRig rig;
    {
        // The write access lives in its own block so that it is given back before the service
        // reads the same store.
        auto access = rig.store->write();
        ASSERT_TRUE(access.writer.execute_batch("DELETE FROM sync_meta").has_value());
    }
    // No identity is set, yet the service ends: it needs the seed for its backoff before it starts
    // waiting for work. The outer result says whether the time limit held, the inner one carries
    // the service's error.
    auto ended = async::block_on(run_registration_service(rig.core), 5s);
    ASSERT_TRUE(ended.has_value());
    ASSERT_FALSE(ended->has_value());
    EXPECT_EQ(ended->error().kind, CoreErrorKind::Storage);
}

}  // namespace
}  // namespace vorna::core
