// The live channel service end to end: the real HTTP and WebSocket transports
// over HTTPS and WSS on loopback against the service double, a real in-memory
// store, and virtual time for the heartbeat, silence and back-off.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/block_on.h"
#include "async/manual_clock.h"
#include "async/spawn.h"
#include "async/wait.h"
#include "core/backoff.h"
#include "core/endpoints.h"
#include "core/live_channel.h"
#include "core/registries.h"
#include "core/signals.h"
#include "core/vorna.h"
#include "core_rig.h"
#include "fake_credential_store.h"
#include "service_double.h"
#include "store/notification_queries.h"
#include "transport/http.h"
#include "transport/runtime.h"
#include "transport/ws_connection.h"

namespace vorna::core {
namespace {

using namespace std::chrono_literals;
using async::Task;
using vorna::test::RecordedFrame;

#define CO_ASSERT_TRUE(condition)                             \
    do {                                                      \
        if (!(condition)) {                                   \
            ADD_FAILURE() << "assertion failed: " #condition; \
            co_return;                                        \
        }                                                     \
    } while (0)

// Waits for something the double or the transport does in real time; bounded.
Task<bool> eventually(std::function<bool()> condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) co_return true;
        co_await async::sleep_for(10ms);
    }
    co_return condition();
}

class ChannelAgainstDouble : public vorna::test::ServiceDoubleTest {
  public:
    void SetUp() override {
        ServiceDoubleTest::SetUp();
        auto runtime = transport::shared_runtime();
        ASSERT_TRUE(runtime.has_value());
        auto http = transport::http_transport_new(*runtime);
        ASSERT_TRUE(http.has_value());
        transport::WsConnectorOptions options;
        options.connect_limit = 5s;
        options.send_limit = 5s;
        options.close_limit = 5s;
        auto websocket = transport::websocket_connector_new(*runtime, options);
        ASSERT_TRUE(websocket.has_value());
        credentials->set_load_answer(CredentialPresent{token_});
        CoreConfig config = core_config_default();
        config.api_base = service().api_base();
        config.api_version = service().api_version();
        core = new_vorna(std::move(config), *http, credentials, store, clock, *websocket);
        auto backoff = backoff_for_install(*store);
        ASSERT_TRUE(backoff.has_value());
        first_wait = backoff->wait_ms();
    }

    static vorna::test::ServiceDouble& double_service() { return service(); }
    const std::string& token() const { return token_; }

    std::vector<RecordedFrame> frames_of(std::string_view kind) {
        std::vector<RecordedFrame> found;
        for (auto& frame : service().frames()) {
            if (frame.kind == kind) found.push_back(std::move(frame));
        }
        return found;
    }
    std::size_t opened() { return frames_of("open").size(); }
    bool sent_by_double(std::string_view needle) {
        for (const auto& frame : frames_of("sent")) {
            if (frame.data.find(needle) != std::string::npos) return true;
        }
        return false;
    }
    ChannelState channel_state() { return core->activity.lock()->channel; }

    std::vector<std::int64_t> stored_ids() {
        auto rows = store::list_notifications(*store, store::NotificationQuery{});
        std::vector<std::int64_t> ids;
        if (rows) {
            for (const auto& row : *rows) ids.push_back(row.id);
        }
        std::ranges::sort(ids);
        return ids;
    }

    // Runs a scenario with the service spawned beside it.
    void run(std::function<Task<void>(ChannelAgainstDouble*)> scenario) {
        auto ran = async::block_on(drive(this, std::move(scenario)), 60s);
        EXPECT_TRUE(ran.has_value()) << "scenario timed out";
    }
    static Task<void> drive(ChannelAgainstDouble* self,
                            std::function<Task<void>(ChannelAgainstDouble*)> scenario) {
        auto service = async::spawn_local(run_sync_service(self->core));
        co_await scenario(self);
        EXPECT_FALSE(service.finished());
        service.abort();
    }

    std::shared_ptr<test::FakeCredentialStore> credentials = std::make_shared<test::FakeCredentialStore>();
    store::StoreHandle store = test::make_memory_store();
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    VornaHandle core;
    std::uint64_t first_wait = 0;
    std::vector<AlertPayload> alerts;
};

TEST_F(ChannelAgainstDouble, PushedAlertReachesTheAlertListeners) {
    auto listener = subscribe_alerts(*core, [this](const AlertPayload& alert) { alerts.push_back(alert); });
    run([](ChannelAgainstDouble* t) -> Task<void> {
        auto device = api::DeviceText::parse("desk-1");
        CO_ASSERT_TRUE(device.has_value());
        api::RegisterDestinationInput input{.device = *device, .name = std::nullopt, .variant = std::nullopt};
        auto destination = co_await call_registration(t->core, t->token(), input);
        CO_ASSERT_TRUE(destination.has_value());
        set_alert_destination(*t->core, destination->id);
        const std::string topic = "alerts:" + std::to_string(destination->id);

        CO_ASSERT_TRUE(co_await eventually([t] { return t->channel_state() == ChannelState::Live; }));
        CO_ASSERT_TRUE(co_await eventually([&] { return t->sent_by_double(topic + "\",\"phx_reply\""); }));
        const std::int64_t id = t->double_service().alert(R"({"application":"Backups","event":"Disk full"})");
        CO_ASSERT_TRUE(co_await eventually([t] { return !t->alerts.empty(); }));
        EXPECT_EQ(t->alerts[0].id, id);
        EXPECT_EQ(t->alerts[0].title, "Backups");
        EXPECT_EQ(t->alerts[0].header, "Disk full");
    });
}

TEST_F(ChannelAgainstDouble, SyncPushBringsTheChangesIntoTheStore) {
    run([](ChannelAgainstDouble* t) -> Task<void> {
        CO_ASSERT_TRUE(co_await eventually([t] { return t->channel_state() == ChannelState::Live; }));
        CO_ASSERT_TRUE(co_await eventually([t] { return !t->core->sync_running.load(); }));
        EXPECT_TRUE(t->stored_ids().empty());
        auto ids = t->double_service().seed_notifications(3, /*push=*/true);
        std::ranges::sort(ids);
        EXPECT_TRUE(co_await eventually([&] { return t->stored_ids() == ids; }));
    });
}

// However the service ends the connection, the client connects again after
// the back-off, and a close with a code carries that code on both sides.
Task<void> reconnects_after(ChannelAgainstDouble* t, bool drop) {
    CO_ASSERT_TRUE(co_await eventually([t] { return t->channel_state() == ChannelState::Live; }));
    CO_ASSERT_TRUE(t->opened() == 1);
    const std::uint64_t now = t->clock->now_ms();
    if (drop) {
        t->double_service().drop_connections();
    } else {
        t->double_service().close_connections(4001, "maintenance");
    }
    CO_ASSERT_TRUE(co_await eventually([t] { return t->frames_of("close").size() == 1; }));
    const auto ending = t->frames_of("close").front();
    if (!drop) {
        EXPECT_EQ(ending.by, "server");
        EXPECT_EQ(ending.code, 4001);
        EXPECT_EQ(ending.reason, "maintenance");
    }
    // Connected and joined, so the back-off waits its first step before
    // anything reconnects; virtual time stands still until we move it.
    CO_ASSERT_TRUE(co_await eventually([&] { return t->clock->next_deadline() == now + t->first_wait; }));
    EXPECT_EQ(t->opened(), 1u);
    t->clock->advance_to(now + t->first_wait);
    EXPECT_TRUE(co_await eventually([t] { return t->opened() == 2; }));
    EXPECT_TRUE(co_await eventually([t] { return t->channel_state() == ChannelState::Live; }));
}

TEST_F(ChannelAgainstDouble, DroppedSocketReconnectsAfterTheBackoff) {
    run([](ChannelAgainstDouble* t) { return reconnects_after(t, true); });
}

TEST_F(ChannelAgainstDouble, CloseWithACodeIsReportedAndReconnects) {
    run([](ChannelAgainstDouble* t) { return reconnects_after(t, false); });
}

}  // namespace
}  // namespace vorna::core
