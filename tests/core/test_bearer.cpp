// The bearer holder: one shared load for concurrent callers, what each load
// outcome leaves behind, who wins when the bearer changes during a load,
// rejections, save and clear.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include "async/block_on.h"
#include "async/spawn.h"
#include "async/wait.h"
#include "core/bearer.h"
#include "core/vorna.h"
#include "core_rig.h"

namespace {

using namespace std::chrono_literals;
using vorna::async::Task;
using vorna::core::CoreErrorKind;
using vorna::core::CoreResult;
using vorna::core::CredentialAbsent;
using vorna::core::CredentialLoadFailed;
using vorna::core::CredentialLocked;
using vorna::core::CredentialPresent;
using vorna::core::HeldToken;
using vorna::core::RejectionKind;
using vorna::core::test::CoreRig;

// Drives the bearer slot of a test core through loads, saves, clears and rejections, with a
// scripted credential store whose operations can be held open and finished on demand. Each test
// then reads the slot directly and counts the calls that reached the store. The race tests share
// one pattern: spawn a caller, yield until its load is waiting, change the slot, and only then let
// the load finish. The slot is either Unloaded, which makes the next caller ask the store, or
// holds a Token or NoToken, both of which answer without asking.
HeldToken held(CoreRig& rig) {
    return *rig.core->bearer_slot.held.read();
}

// A timeout fails the test and comes back as a serialization error, just to have a result to
// return. Don't use it while loads are held, as nothing would finish the load during the
// one-second wait.
CoreResult<std::string> token_now(CoreRig& rig) {
    auto result = vorna::async::block_on(vorna::core::bearer_token(rig.core), 1s);
    EXPECT_TRUE(result.has_value());
    return result.value_or(std::unexpected(vorna::core::CoreError::serialization("timed out")));
}

// Takes the core by value, so the coroutine's own frame keeps it alive while the call is
// suspended.
Task<CoreResult<std::string>> ask(std::shared_ptr<vorna::core::Vorna> core) {
    co_return co_await vorna::core::bearer_token(std::move(core));
}

TEST(BearerToken, ThreeConcurrentCallersShareOneLoad) {
    CoreRig rig;
    rig.credentials->hold_loads(true);
    // The rig is passed as a parameter rather than captured: parameters are kept in the coroutine
    // frame, whereas captures live in the lambda object.
    auto scenario = [](CoreRig* r) -> Task<bool> {
        auto a = vorna::async::spawn_local(ask(r->core));
        auto b = vorna::async::spawn_local(ask(r->core));
        auto c = vorna::async::spawn_local(ask(r->core));
        // The yields let the three spawned callers run up to the held load before the calls are
        // counted.
        co_await vorna::async::yield_now();
        co_await vorna::async::yield_now();
        EXPECT_EQ(r->credentials->load_calls(), 1u);
        // The number returned is how many waiting loads were finished: one, though three callers
        // get the token.
        EXPECT_EQ(r->credentials->complete_loads(CredentialPresent{"tok"}), 1u);
        for (auto* handle : {&a, &b, &c}) {
            auto result = co_await *handle;
            EXPECT_TRUE(result.has_value() && result->has_value() && **result == "tok");
        }
        co_return true;
    };
    ASSERT_TRUE(vorna::async::block_on(scenario(&rig), 1s).value_or(false));
    EXPECT_EQ(rig.credentials->load_calls(), 1u);
    EXPECT_EQ(held(rig), HeldToken(vorna::core::Token{"tok"}));
    EXPECT_TRUE(rig.core->registration_wakeup.pending());
    EXPECT_TRUE(vorna::core::has_bearer(rig.core->bearer_slot));
}

TEST(BearerToken, ATokenFoundWakesTheSyncServiceAndAsksForRegistration) {
    CoreRig rig;
    rig.credentials->set_load_answer(CredentialPresent{"tok"});
    auto scenario = [](CoreRig* r) -> Task<bool> {
        bool woken = false;
        // The lambda is a temporary that is gone after this statement, while its coroutine runs
        // on, hence parameters again instead of captures. The flag it points to outlives it
        // because the scenario awaits the waiter before returning.
        auto waiter = vorna::async::spawn_local([](vorna::core::Vorna* core, bool* flag) -> Task<void> {
            // The waker is added before the slot is checked. The other way round, a token arriving
            // between the two would wake nobody.
            co_await vorna::async::wait_until([core](const vorna::async::Waker& waker) {
                core->bearer_ready_waker.add(waker);
                return vorna::core::has_bearer(core->bearer_slot);
            });
            *flag = true;
        }(r->core.get(), &woken));
        // Lets the waiter find the slot empty and go to sleep. Otherwise it might first look once
        // the token is there, and the test would prove nothing about waking.
        co_await vorna::async::yield_now();
        auto token = co_await vorna::core::bearer_token(r->core);
        // If the load woke nobody, this would wait until block_on gives up and the scenario fails.
        co_await waiter;
        co_return token.has_value() && woken;
    };
    ASSERT_TRUE(vorna::async::block_on(scenario(&rig), 1s).value_or(false));
    // Takes the request instead of just looking at it, so that a pending one after the next call
    // could only come from that call.
    EXPECT_TRUE(rig.core->registration_wakeup.take());
    // A token already held wakes nobody.
    ASSERT_TRUE(token_now(rig).has_value());
    EXPECT_FALSE(rig.core->registration_wakeup.pending());
    EXPECT_EQ(rig.credentials->load_calls(), 1u);
}

// The last column tells whether an outcome is remembered: 1 means the second call was answered
// from the slot, 2 means it asked the store again. Absent is a definite answer and is kept,
// whereas locked and failed may pass and leave the slot Unloaded.
TEST(BearerToken, LoadOutcomesTable) {
    struct Case {
        std::string name;
        vorna::core::CredentialLoad load;
        std::string text;  // of the error; empty for the token
        HeldToken after;
        std::size_t loads_after_second_call;
    };
    const std::vector<Case> cases = {
        {"present", CredentialPresent{"tok"}, "", vorna::core::Token{"tok"}, 1},
        {"absent sticks", CredentialAbsent{}, "no bearer token set", vorna::core::NoToken{}, 1},
        {"locked does not stick", CredentialLocked{}, "credential store is locked", vorna::core::Unloaded{},
         2},
        {"failure", CredentialLoadFailed{"no portal"}, "credential store failure: no portal",
         vorna::core::Unloaded{}, 2},
    };
    for (const auto& c : cases) {
        CoreRig rig;
        rig.credentials->set_load_answer(c.load);
        const auto first = token_now(rig);
        if (c.text.empty()) {
            EXPECT_EQ(first.value_or(""), "tok") << c.name;
        } else {
            ASSERT_FALSE(first.has_value()) << c.name;
            EXPECT_EQ(first.error().display(), c.text) << c.name;
            EXPECT_FALSE(rig.core->registration_wakeup.pending()) << c.name;
        }
        // Checked before the second call, which may load again and change the slot.
        EXPECT_EQ(held(rig), c.after) << c.name;
        (void)token_now(rig);
        EXPECT_EQ(rig.credentials->load_calls(), c.loads_after_second_call) << c.name;
    }
}

TEST(BearerToken, ASignOutDuringALoadWins) {
    CoreRig rig;
    rig.credentials->hold_loads(true);
    auto scenario = [](CoreRig* r) -> Task<bool> {
        auto a = vorna::async::spawn_local(ask(r->core));
        auto b = vorna::async::spawn_local(ask(r->core));
        co_await vorna::async::yield_now();
        co_await vorna::async::yield_now();
        // The clear finishes while the load is still held, so the token delivered next is already
        // out of date. It must neither fill the slot nor reach either caller.
        auto cleared = co_await vorna::core::clear_bearer(r->core->bearer_slot);
        EXPECT_TRUE(cleared.has_value());
        r->credentials->complete_loads(CredentialPresent{"stale"});
        auto ra = co_await a;
        auto rb = co_await b;
        // The outer value says that the spawned task ran to its end, the inner one is what
        // bearer_token returned.
        for (auto* result : {&ra, &rb}) {
            EXPECT_TRUE(result->has_value() && !(*result)->has_value() &&
                        (*result)->error().kind == CoreErrorKind::NoBearerToken);
        }
        co_return true;
    };
    ASSERT_TRUE(vorna::async::block_on(scenario(&rig), 1s).value_or(false));
    EXPECT_EQ(held(rig), HeldToken(vorna::core::NoToken{}));
}

TEST(BearerToken, ASignInDuringALoadWins) {
    CoreRig rig;
    rig.credentials->hold_loads(true);
    auto scenario = [](CoreRig* r) -> Task<std::string> {
        auto a = vorna::async::spawn_local(ask(r->core));
        co_await vorna::async::yield_now();
        co_await vorna::async::yield_now();
        // The save completes first, so when the older load delivers "stale" the slot already holds
        // "fresh", and the waiting caller gets the slot's token instead of the one it loaded.
        EXPECT_TRUE((co_await vorna::core::save_bearer(r->core->bearer_slot, "fresh")).has_value());
        r->credentials->complete_loads(CredentialPresent{"stale"});
        auto result = co_await a;
        co_return result.has_value() && result->has_value() ? **result : std::string("none");
    };
    EXPECT_EQ(vorna::async::block_on(scenario(&rig), 1s).value_or(""), "fresh");
    EXPECT_EQ(held(rig), HeldToken(vorna::core::Token{"fresh"}));
}

TEST(BearerToken, ACancelledLeaderLeavesTheFollowerItsOwnLoad) {
    CoreRig rig;
    rig.credentials->hold_loads(true);
    auto scenario = [](CoreRig* r) -> Task<std::string> {
        auto leader = vorna::async::spawn_local(ask(r->core));
        co_await vorna::async::yield_now();
        co_await vorna::async::yield_now();
        auto follower = vorna::async::spawn_local(ask(r->core));
        co_await vorna::async::yield_now();
        // Still one call, so the follower is waiting on the leader's load and not on one of its
        // own.
        EXPECT_EQ(r->credentials->load_calls(), 1u);
        // Ends the task that started the shared load. The follower must notice and start a second
        // load, or it would wait for a result that nobody passes on.
        leader.abort();
        // The follower may need several turns to take over. The limit of four makes a missing
        // second load fail the check below instead of looping forever.
        for (int i = 0; i < 4 && r->credentials->load_calls() < 2; ++i) co_await vorna::async::yield_now();
        EXPECT_EQ(r->credentials->load_calls(), 2u);
        r->credentials->complete_loads(CredentialPresent{"tok"});
        auto result = co_await follower;
        co_return result.has_value() && result->has_value() ? **result : std::string("none");
    };
    EXPECT_EQ(vorna::async::block_on(scenario(&rig), 1s).value_or(""), "tok");
}

TEST(BearerToken, ALoadCompletedOnAWorkerResumesOnTheMainContext) {
    CoreRig rig;
    rig.credentials->hold_loads(true);
    auto scenario = [](CoreRig* r) -> Task<bool> {
        const auto main_thread = std::this_thread::get_id();
        // The worker spins until a load is waiting, as completing earlier would find nothing to
        // finish. Its raw pointer stays valid because the thread is joined before the scenario
        // ends.
        std::thread worker([credentials = r->credentials.get()] {
            while (credentials->waiting_loads() == 0) std::this_thread::yield();
            credentials->complete_loads(CredentialPresent{"tok"});
        });
        auto token = co_await vorna::core::bearer_token(r->core);
        const bool on_main = std::this_thread::get_id() == main_thread;
        // Needed before the return: destroying a thread that is still joinable ends the program.
        worker.join();
        co_return on_main&& token.has_value();
    };
    EXPECT_TRUE(vorna::async::block_on(scenario(&rig), 2s).value_or(false));
}

TEST(RejectBearer, OnlyTheHeldTokenIsRejectedAndTheStoreHearsOnce) {
    CoreRig rig;
    rig.credentials->set_load_answer(CredentialPresent{"tok"});
    ASSERT_TRUE(token_now(rig).has_value());
    // The store's listener may look at the holder: the lock is released by then.
    bool saw_no_token = false;
    // Runs inside the rejection and reads the slot through the normal accessor, which gives an
    // error when no token is held. Seeing that error shows the token was dropped before the store
    // was told.
    rig.credentials->on_rejected_hook = [&](RejectionKind) {
        saw_no_token = std::holds_alternative<vorna::core::CoreError>(
            vorna::core::read_held_bearer(rig.core->bearer_slot));
    };

    // With "tok" held, a longer token and a shorter one sharing its start are both refused, so the
    // whole token has to match and not just a prefix.
    EXPECT_FALSE(vorna::core::reject_held_bearer(rig.core->bearer_slot, RejectionKind::Unauthorized, "tok2"));
    EXPECT_FALSE(vorna::core::reject_held_bearer(rig.core->bearer_slot, RejectionKind::Unauthorized, "to"));
    vorna::core::reject_bearer(*rig.core, RejectionKind::ChannelRejected, "other");
    EXPECT_TRUE(rig.credentials->rejections().empty());
    // A rejection that doesn't match leaves the generation alone too, so a late answer about an
    // older token resets nothing.
    EXPECT_EQ(rig.core->credential_generation.load(), 0u);

    vorna::core::reject_bearer(*rig.core, RejectionKind::ChannelRejected, "tok");
    // The call above already emptied the slot, so the same token no longer matches. That is why
    // the store hears only ChannelRejected and the generation stops at 1.
    vorna::core::reject_bearer(*rig.core, RejectionKind::Unauthorized, "tok");  // no longer held
    EXPECT_EQ(rig.credentials->rejections(), std::vector<RejectionKind>{RejectionKind::ChannelRejected});
    EXPECT_TRUE(saw_no_token);
    EXPECT_EQ(rig.core->credential_generation.load(), 1u);  // one reset

    // NoBearerToken until a sign-in saves a new token, without asking the store.
    const auto after = token_now(rig);
    // The count of loads stays at 1 below: a rejected bearer is remembered as missing, since
    // asking the store again could bring the refused token back.
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, CoreErrorKind::NoBearerToken);
    EXPECT_EQ(rig.credentials->load_calls(), 1u);
}

TEST(SaveAndClear, OrderingAndFailures) {
    CoreRig rig;
    rig.credentials->set_load_answer(CredentialPresent{"old"});
    ASSERT_TRUE(token_now(rig).has_value());

    rig.credentials->set_save_answer(std::unexpected(std::string("disk full")));
    auto failed = vorna::async::block_on(vorna::core::save_bearer(rig.core->bearer_slot, "new"), 1s);
    ASSERT_TRUE(failed.has_value());
    ASSERT_FALSE(failed->has_value());
    EXPECT_EQ(failed->error().display(), "credential store failure: disk full");
    // The failed save leaves the earlier token in use.
    EXPECT_EQ(held(rig), HeldToken(vorna::core::Token{"old"}));

    // A save sets the token only once the store kept it.
    rig.credentials->set_save_answer({});
    // Holding the save gives the test a moment to look at the slot while the store is still
    // writing.
    rig.credentials->hold_saves(true);
    auto scenario = [](CoreRig* r) -> Task<bool> {
        auto save = vorna::async::spawn_local(vorna::core::save_bearer(r->core->bearer_slot, "new"));
        co_await vorna::async::yield_now();
        co_await vorna::async::yield_now();
        EXPECT_EQ(*r->core->bearer_slot.held.read(), HeldToken(vorna::core::Token{"old"}));
        r->credentials->complete_saves({});
        auto saved = co_await save;
        co_return saved.has_value() && saved->has_value();
    };
    ASSERT_TRUE(vorna::async::block_on(scenario(&rig), 1s).value_or(false));
    EXPECT_EQ(held(rig), HeldToken(vorna::core::Token{"new"}));
    // The scripted store records attempts, so the save that failed is listed beside the one that
    // succeeded.
    EXPECT_EQ(rig.credentials->saved(), (std::vector<std::string>{"new", "new"}));

    // A clear forgets the token first; its failure is still reported.
    rig.credentials->set_clear_answer(std::unexpected(std::string("locked file")));
    auto cleared = vorna::async::block_on(vorna::core::clear_bearer(rig.core->bearer_slot), 1s);
    ASSERT_TRUE(cleared.has_value());
    ASSERT_FALSE(cleared->has_value());
    EXPECT_EQ(cleared->error().display(), "credential store failure: locked file");
    // The token is gone although the store failed to clear its copy, so a sign-out takes effect in
    // this process even then.
    EXPECT_EQ(held(rig), HeldToken(vorna::core::NoToken{}));
    EXPECT_EQ(rig.credentials->clear_calls(), 1u);
}

}  // namespace
