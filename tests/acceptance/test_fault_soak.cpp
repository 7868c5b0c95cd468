// The fault soak: the supervised sync driver with its live channel runs
// against the service double while the double, driven by a seeded random
// script, fails requests and connections in every way it knows and another
// device of the account keeps adding, reading and deleting notifications.
// Once the faults stop and one more sync has run, the store must hold exactly
// the double's inbox, the core must never have retried faster than its
// back-off allows, and stopping the driver must give back every task, GLib
// source, socket and curl handle the run took.
//
// The back-off runs on virtual time here, so the spacing of retries is read
// from the waits the core asked its sleeper for and from the virtual instants
// of its connection attempts, not from the double's wall-clock record.
//
// VORNA_SOAK_SEED replays a run; the seed is printed at the start.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <format>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "async/block_on.h"
#include "async/task.h"
#include "async/wait.h"
#include "core/bearer.h"
#include "core/live_channel.h"
#include "core/sign_in.h"
#include "core/signals.h"
#include "core/sync_pass.h"
#include "host/supervisor.h"
#include "service_double.h"
#include "soak_rig.h"

namespace vorna::soak {
namespace {

using namespace std::chrono_literals;
using async::Task;
using test::Fault;

constexpr std::uint64_t kDefaultSeed = 0x5eed'2026'1218ULL;
constexpr int kRounds = 320;
constexpr auto kFaultPhase = 40s;

struct Soak {
    test::ServiceDouble* service = nullptr;
    SoakCore* rig = nullptr;
    const OtherDevice* device = nullptr;
    std::uint64_t seed = 0;

    std::map<std::string, int> applied;  // what the script did, by kind
    int sign_ins = 0;
    int changes = 0;
};

core::ChannelState channel_state(core::Vorna& core) {
    return core.activity.lock()->channel;
}

// Real time for the loopback I/O to happen; virtual time stands still.
Task<void> let_io_run(std::chrono::milliseconds duration) {
    co_await async::sleep_for(duration);
}

Task<bool> sign_in_again(Soak* soak) {
    const std::string token = soak->service->issue_token();
    soak->rig->credentials->set_load_answer(core::CredentialPresent{token});
    auto adopted = co_await core::adopt_bearer(soak->rig->core, token);
    if (!adopted) {
        ADD_FAILURE() << "sign-in again failed: " << adopted.error().display();
        co_return false;
    }
    ++soak->sign_ins;
    co_return true;
}

// Moves virtual time to the next timer the core set, if any.
void advance_virtual_time(SoakCore& rig) {
    auto& clock = rig.sleeper->clock();
    if (auto next = clock.next_deadline(); next && *next != UINT64_MAX) clock.advance_to(*next);
}

std::string random_sync_fault_path(std::mt19937_64& random) {
    switch (random() % 3) {
        case 0:
            return "/sync";
        case 1:
            return "/client/websocket";
        default:
            return "/account";
    }
}

// One step of the script: a change at the service, a fault, or time passing.
Task<void> script_step(Soak* soak, std::mt19937_64* random, int* knob_rounds) {
    auto& service = *soak->service;
    auto& rig = *soak->rig;
    auto& rng = *random;
    auto note = [soak](std::string kind) { ++soak->applied[std::move(kind)]; };
    const int draw = static_cast<int>(rng() % 100);

    if (draw < 16) {
        const int count = 1 + static_cast<int>(rng() % 4);
        std::string list;
        for (int i = 0; i < count; ++i) list += (i ? "," : "") + varied_notification_json(rng());
        const bool push = rng() % 4 != 0;
        auto added = service.control("POST", "/notifications",
                                     std::format(R"({{"notifications":[{}],"push":{}}})", list, push));
        EXPECT_TRUE(added && added->status == 200);
        note("add");
        ++soak->changes;
    } else if (draw < 22) {
        EXPECT_TRUE(soak->device->mark_all_read());
        note("mark-read elsewhere");
        ++soak->changes;
    } else if (draw < 30) {
        auto ids = double_ids(service);
        if (!ids.empty()) {
            EXPECT_TRUE(soak->device->delete_one(ids[rng() % ids.size()]));
            note("delete elsewhere");
            ++soak->changes;
        }
    } else if (draw < 31) {
        EXPECT_TRUE(soak->device->delete_all());
        note("delete all elsewhere");
        ++soak->changes;
    } else if (draw < 37) {
        static constexpr int kStatuses[] = {500, 502, 503, 504};
        const int status = kStatuses[rng() % 4];
        service.add_fault(
            Fault::answer(random_sync_fault_path(rng), status).with_count(1 + static_cast<int>(rng() % 3)));
        note(std::format("{}", status));
    } else if (draw < 40) {
        service.add_fault(Fault::answer(random_sync_fault_path(rng), 429)
                              .with_retry_after(std::to_string(1 + rng() % 120)));
        note("429");
    } else if (draw < 44) {
        service.add_fault(Fault::act(random_sync_fault_path(rng), "drop"));
        note("drop request");
    } else if (draw < 47) {
        service.add_fault(Fault::act(rng() % 2 ? "/sync" : "/account", "malformed"));
        note("malformed body");
    } else if (draw < 50) {
        service.add_fault(Fault::act(random_sync_fault_path(rng), "delay")
                              .with_delay_ms(50 + static_cast<int>(rng() % 600)));
        note("slow answer");
    } else if (draw < 51) {
        service.add_fault(Fault::act("/sync", "silent"));
        note("silence");
    } else if (draw < 53) {
        service.add_fault(Fault::answer("/sync", 403).with_count(1 + static_cast<int>(rng() % 2)));
        note("403");
    } else if (draw < 54) {
        service.add_fault(Fault::answer("/sync", 401));
        note("401");
    } else if (draw < 58) {
        static constexpr int kCodes[] = {1000, 1001, 1011, 4000, 4001};
        service.close_connections(kCodes[rng() % 5], "soak");
        note("close with code");
    } else if (draw < 60) {
        service.close_connections_without_code();
        note("close without code");
    } else if (draw < 64) {
        service.drop_connections();
        note("drop socket");
    } else if (draw < 67) {
        if (*knob_rounds == 0) {
            static constexpr const char* kKnobs[] = {R"({"refuse_joins":"unauthorized"})",
                                                     R"({"ignore_joins":true})",
                                                     R"({"silent_heartbeats":true})"};
            service.configure(kKnobs[rng() % 3]);
            *knob_rounds = 2 + static_cast<int>(rng() % 6);
            note("channel knob");
        }
    } else if (draw < 69) {
        service.new_epoch();
        note("new epoch");
    } else if (draw < 71) {
        if (rng() % 2) {
            service.push_raw(rng() % 2 ? "not a frame" : R"([null,null,"sync","sync",{}])");
        } else {
            (void)service.control("POST", "/push", R"({"binary":"AAEC"})");
        }
        note("stray frame");
    } else if (draw < 84) {
        advance_virtual_time(rig);
        note("virtual time");
    } else {
        co_await let_io_run(std::chrono::milliseconds(20 + rng() % 80));
    }

    if (*knob_rounds > 0 && --*knob_rounds == 0) {
        service.configure(R"({"refuse_joins":null,"ignore_joins":false,"silent_heartbeats":false})");
    }
    // Signed out by a refused join or a 401: the user signs in again a little later.
    if (!core::has_bearer(rig.core->bearer_slot) && rng() % 3 == 0) (void)co_await sign_in_again(soak);
    co_await let_io_run(std::chrono::milliseconds(3 + rng() % 25));
}

// Drives virtual time until the channel is live and joined at the double.
Task<bool> until_live(Soak* soak, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!core::has_bearer(soak->rig->core->bearer_slot)) (void)co_await sign_in_again(soak);
        if (channel_state(*soak->rig->core) == core::ChannelState::Live &&
            double_has_sync_connection(*soak->service)) {
            co_return true;
        }
        co_await let_io_run(30ms);
        // Virtual time moves on so that a back-off in progress runs out.
        advance_virtual_time(*soak->rig);
    }
    co_return false;
}

// A sync pass of its own that starts now and runs to its end. A start made
// while another pass runs only coalesces into that pass, and a pass that then
// fails drops it; so wait until no pass runs (all on this thread, nothing can
// start one between the check and the start).
Task<bool> one_more_sync(Soak* soak) {
    for (int i = 0; i < 1000 && soak->rig->core->sync_running.load(); ++i) co_await let_io_run(10ms);
    if (soak->rig->core->sync_running.load()) {
        ADD_FAILURE() << "a sync pass never ended";
        co_return false;
    }
    auto pass = co_await core::run_sync_pass(soak->rig->core);
    if (!pass) {
        ADD_FAILURE() << "the final sync failed: " << pass.error().display();
        co_return false;
    }
    co_return true;
}

Task<bool> eventually(std::function<bool()> condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await let_io_run(20ms);
    }
    co_return true;
}

void check_waits(const Soak& soak) {
    const auto allowed = backoff_waits_for(soak.rig->jitter);
    std::size_t backoffs = 0;
    for (const auto& wait : soak.rig->sleeper->waits()) {
        if (wait.ms == 30'000 || wait.ms == 60'000) continue;  // heartbeat and silence
        ++backoffs;
        EXPECT_TRUE(std::ranges::find(allowed, wait.ms) != allowed.end())
            << "a wait of " << wait.ms << " ms at virtual " << wait.at_ms << " ms is no back-off step";
    }
    std::fprintf(stderr, "back-off waits asked: %zu\n", backoffs);

    // Consecutive connection attempts under the same bearer are spaced by at
    // least the shortest back-off wait: nothing but the back-off (or a change
    // of credentials, which raises the generation) lets the channel retry.
    const auto attempts = soak.rig->connector->attempts();
    std::size_t hot = 0;
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        if (attempts[i].generation != attempts[i - 1].generation) continue;
        const std::uint64_t gap = attempts[i].at_ms - attempts[i - 1].at_ms;
        if (gap < allowed.front()) {
            if (++hot <= 5) {
                ADD_FAILURE() << std::format(
                    "connection attempts {} and {} only {} virtual ms apart (at {} ms)", i - 1, i, gap,
                    attempts[i].at_ms);
            }
        }
    }
    EXPECT_EQ(hot, 0u) << "connection attempts that came faster than the back-off allows";
    std::fprintf(stderr, "connection attempts: %zu\n", attempts.size());
}

void check_sync_requests(Soak& soak, std::size_t connection_attempts) {
    std::size_t sync_requests = 0;
    for (const auto& request : soak.service->requests()) {
        if (request.endpoint == "/sync") ++sync_requests;
    }
    // Passes start on changes, joins, channel loops and sign-ins; a few pages
    // each. Anything far beyond that is a pass retrying on its own.
    const std::size_t bound = 6 * (static_cast<std::size_t>(soak.changes) + connection_attempts +
                                   static_cast<std::size_t>(soak.sign_ins) + 10);
    std::fprintf(stderr, "sync requests: %zu (bound %zu)\n", sync_requests, bound);
    EXPECT_LE(sync_requests, bound) << "the sync endpoint was hammered";
}

Task<void> run_soak(Soak* soak) {
    auto& rig = *soak->rig;
    GMainContext* context = g_main_context_get_thread_default();

    // A first pass warms the transports (curl pool, TLS) so that the baseline
    // holds what the runtime keeps for the whole process.
    auto warm = co_await core::run_sync_pass(rig.core);
    EXPECT_TRUE(warm.has_value());
    co_await let_io_run(50ms);
    const std::size_t sources_before = attached_sources(context);
    const std::size_t descriptors_before = open_descriptors();

    std::vector<std::string> reports;
    auto sync = host::driver_spec_new(
        "sync", [core = rig.core] { return host::driver_outcome_of(core::run_sync_service(core)); });
    host::start_driver(
        sync, [&reports](std::string kind, std::string detail) { reports.push_back(kind + ": " + detail); });
    if (!co_await until_live(soak, 20s)) {
        ADD_FAILURE() << "the channel never became live before the soak";
        sync.restart_state->task.abort();
        co_return;
    }

    std::mt19937_64 random(soak->seed);
    int knob_rounds = 0;
    const auto stop_at = std::chrono::steady_clock::now() + kFaultPhase;
    int round = 0;
    for (; round < kRounds && std::chrono::steady_clock::now() < stop_at; ++round) {
        co_await script_step(soak, &random, &knob_rounds);
    }
    std::string summary;
    for (const auto& [kind, count] : soak->applied) summary += std::format(" {}={}", kind, count);
    std::fprintf(stderr, "soak: %d rounds, %d sign-ins;%s\n", round, soak->sign_ins, summary.c_str());

    // The faults stop.
    soak->service->clear_faults();
    soak->service->configure(R"({"refuse_joins":null,"ignore_joins":false,"silent_heartbeats":false})");
    (void)soak->service->release_held();
    EXPECT_TRUE(co_await until_live(soak, 30s)) << "the channel did not come back after the faults stopped";
    EXPECT_TRUE(reports.empty()) << "the sync driver exited: " << (reports.empty() ? "" : reports.front());
    EXPECT_TRUE(co_await one_more_sync(soak));

    std::string why;
    auto inbox = double_inbox(*soak->service, *soak->device, &why);
    if (!inbox) {
        ADD_FAILURE() << why;
    } else {
        std::fprintf(stderr, "inbox at the end: %zu notifications\n", inbox->size());
        const std::string difference = compare_store_with(*rig.store, *inbox);
        EXPECT_EQ(difference, "") << "seed " << soak->seed;
        if (!difference.empty()) {
            // For the replay: how the last sync requests went.
            auto requests = soak->service->requests();
            std::size_t shown = 0;
            for (auto it = requests.rbegin(); it != requests.rend() && shown < 6; ++it) {
                if (it->endpoint != "/sync") continue;
                ++shown;
                std::fprintf(stderr, "sync ?%s -> %d %s %.300s\n", it->query.c_str(), it->answer.value_or(0),
                             it->fault.c_str(), it->body.c_str());
            }
        }
    }

    const auto attempts = rig.connector->attempts();
    check_waits(*soak);
    check_sync_requests(*soak, attempts.size());

    // Stopping the driver gives everything back.
    sync.restart_state->task.abort();
    EXPECT_TRUE(co_await eventually([soak] { return double_connection_count(*soak->service) == 0; }, 10s))
        << "the live connection outlived its driver";
    EXPECT_TRUE(co_await eventually([&] { return attached_sources(context) <= sources_before; }, 5s))
        << attached_sources(context) << " GLib sources attached, " << sources_before << " before";
    // Idle keep-alive connections of the shared HTTP pool may outlive a run;
    // anything beyond a small pool is a leak.
    constexpr std::size_t kPoolAllowance = 4;
    EXPECT_TRUE(
        co_await eventually([&] { return open_descriptors() <= descriptors_before + kPoolAllowance; }, 10s))
        << open_descriptors() << " descriptors open, " << descriptors_before << " before";
    std::fprintf(stderr, "sources %zu -> %zu, descriptors %zu -> %zu\n", sources_before,
                 attached_sources(context), descriptors_before, open_descriptors());
    EXPECT_EQ(rig.sleeper->clock().pending_timers(), 0u) << "a timer outlived the driver";
}

class FaultSoak : public test::ServiceDoubleTest {};

TEST_F(FaultSoak, StoreEqualsTheInboxAfterRandomFaults) {
    Soak soak;
    soak.seed = soak_seed(kDefaultSeed);
    soak.service = &service();
    auto rig = make_soak_core(service(), token_);
    ASSERT_NE(rig, nullptr);
    soak.rig = rig.get();
    OtherDevice device(service(), service().issue_token());
    soak.device = &device;
    service().configure(R"({"page_size":7})");

    auto ran = async::block_on(run_soak(&soak), 150s);
    EXPECT_TRUE(ran.has_value()) << "the soak did not finish in time (seed " << soak.seed << ")";
}

}  // namespace
}  // namespace vorna::soak
