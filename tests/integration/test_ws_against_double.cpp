// The real WebSocket transport against the service double over WSS on
// loopback, speaking the live channel as the core does: the bearer header on
// the upgrade, the join of "sync", a heartbeat, a push, a clean close; then
// the ways the service ends a connection and how each reaches next_event.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "async/block_on.h"
#include "async/task.h"
#include "service_double.h"
#include "transport/runtime.h"
#include "transport/ws_connection.h"

namespace {

using namespace std::chrono_literals;
using vorna::test::RecordedFrame;
using vorna::test::RecordedRequest;
using vorna::transport::WebSocketConnection;
using vorna::transport::WsClosed;
using vorna::transport::WsConnectFailed;
using vorna::transport::WsError;
using vorna::transport::WsEvent;
using vorna::transport::WsFailed;
using vorna::transport::WsResult;
using vorna::transport::WsText;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The frames the client writes, in the compact form the core writes them.
constexpr std::string_view kJoinSync = R"(["1","1","sync","phx_join",{}])";
constexpr std::string_view kHeartbeat = R"([null,"2","phoenix","heartbeat",{}])";
constexpr std::string_view kReplyOk = R"({"status":"ok","response":{}})";

const WsError kNotConnected = WsClosed{1006, "not connected"};
const WsError kReplaced = WsClosed{1006, "connection replaced"};

// One frame as it came off the socket; the payload minified, so that the
// comparison does not depend on how the service spaces its JSON.
struct Frame {
    std::optional<std::string> join_ref;
    std::optional<std::string> ref;
    std::string topic;
    std::string event;
    std::string payload;
    bool operator==(const Frame&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Frame& f) {
    return out << "[" << f.join_ref.value_or("null") << ", " << f.ref.value_or("null") << ", " << f.topic
               << ", " << f.event << ", " << f.payload << "]";
}

// Only the refs' JSON kinds that the protocol uses: a string or null.
std::optional<Frame> decode_frame(std::string_view text) {
    simdjson::dom::parser parser;
    simdjson::dom::array array;
    if (parser.parse(text.data(), text.size()).get_array().get(array) != simdjson::SUCCESS ||
        array.size() != 5) {
        return std::nullopt;
    }
    auto ref_at = [&](std::size_t i, std::optional<std::string>& out) {
        simdjson::dom::element element = array.at(i);
        if (element.is_null()) {
            return true;
        }
        std::string_view value;
        if (element.get_string().get(value) != simdjson::SUCCESS) {
            return false;
        }
        out = std::string(value);
        return true;
    };
    Frame frame;
    std::string_view topic;
    std::string_view event;
    if (!ref_at(0, frame.join_ref) || !ref_at(1, frame.ref) ||
        array.at(2).get_string().get(topic) != simdjson::SUCCESS ||
        array.at(3).get_string().get(event) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    frame.topic = topic;
    frame.event = event;
    frame.payload = simdjson::minify(array.at(4));
    return frame;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string describe(const WsEvent& event) {
    if (!event) {
        return vorna::transport::ws_error_text(event.error());
    }
    if (const auto* text = std::get_if<WsText>(&*event)) {
        return "text " + text->text;
    }
    return "binary message";
}

// Every wait is bounded: a hang fails the test instead of stalling the suite.
WsResult await_result(vorna::async::Task<WsResult> task) {
    auto outcome = vorna::async::block_on(std::move(task), 15s);
    if (!outcome) {
        ADD_FAILURE() << "the operation did not finish in time";
        return std::unexpected(WsError(WsFailed{"did not finish in time"}));
    }
    return std::move(*outcome);
}

WsEvent await_event(vorna::async::Task<WsEvent> task) {
    auto outcome = vorna::async::block_on(std::move(task), 15s);
    if (!outcome) {
        ADD_FAILURE() << "next_event did not finish in time";
        return std::unexpected(WsError(WsFailed{"did not finish in time"}));
    }
    return std::move(*outcome);
}

WsError error_of(const WsResult& result) {
    return result ? WsError(WsFailed{"<success>"}) : result.error();
}
WsError error_of(const WsEvent& event) {
    return event ? WsError(WsFailed{"<" + describe(event) + ">"}) : event.error();
}

class WsAgainstDouble : public vorna::test::ServiceDoubleTest {
  protected:
    void SetUp() override {
        ServiceDoubleTest::SetUp();
        // Made after the suite set SSL_CERT_FILE: the connector reads its trust anchors now.
        vorna::transport::WsConnectorOptions options;
        options.connect_limit = 5s;
        options.send_limit = 5s;
        options.close_limit = 5s;
        auto made = vorna::transport::websocket_connector_new(*vorna::transport::shared_runtime(), options);
        ASSERT_TRUE(made.has_value()) << vorna::transport::ws_error_text(made.error());
        connector_ = std::move(*made);
    }

    void TearDown() override {
        connector_.reset();
        // Nothing of a connection outlives it on the shared runtime: sockets, watches, timers.
        auto runtime = vorna::transport::shared_runtime();
        ASSERT_TRUE(runtime.has_value());
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        auto clean = [&] {
            return vorna::transport::ws_open_sockets() == 0 && (*runtime)->live_watches() == 0 &&
                   (*runtime)->live_timers() == 0;
        };
        while (!clean() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(clean()) << "open sockets " << vorna::transport::ws_open_sockets() << ", watches "
                             << (*runtime)->live_watches() << ", timers " << (*runtime)->live_timers();
    }

    // The one header the live channel sends on the upgrade.
    Headers bearer_header() const { return {{"x-vorna-bearer", token_}}; }

    std::shared_ptr<WebSocketConnection> connected() {
        auto connection = connector_->new_connection();
        auto result = await_result(connection->connect(service().channel_url(), bearer_header()));
        EXPECT_TRUE(result.has_value()) << vorna::transport::ws_error_text(error_of(result));
        return connection;
    }

    void send_text(const std::shared_ptr<WebSocketConnection>& connection, std::string_view text) {
        auto sent = await_result(connection->send(WsText{std::string(text)}));
        EXPECT_TRUE(sent.has_value()) << vorna::transport::ws_error_text(error_of(sent));
    }

    // The next event, which must be a text message holding a frame.
    std::optional<Frame> next_frame(const std::shared_ptr<WebSocketConnection>& connection) {
        auto event = await_event(connection->next_event());
        const auto* text = event ? std::get_if<WsText>(&*event) : nullptr;
        if (text == nullptr) {
            ADD_FAILURE() << "expected a text frame, got " << describe(event);
            return std::nullopt;
        }
        auto frame = decode_frame(text->text);
        EXPECT_TRUE(frame.has_value()) << "not a channel frame: " << text->text;
        return frame;
    }

    // Connects with the bearer and joins "sync", as the live channel does first.
    std::shared_ptr<WebSocketConnection> joined() {
        auto connection = connected();
        send_text(connection, kJoinSync);
        EXPECT_EQ(next_frame(connection), (Frame{"1", "1", "sync", "phx_reply", std::string(kReplyOk)}));
        return connection;
    }

    std::shared_ptr<vorna::transport::WebSocketConnector> connector_;
};

// The socket events of the double's connections, waiting until one of them closed.
std::vector<RecordedFrame> frames_until_close(vorna::test::ServiceDouble& service) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        auto frames = service.frames();
        for (const auto& f : frames) {
            if (f.kind == "close") {
                return frames;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the double recorded no close";
            return frames;
        }
        std::this_thread::sleep_for(20ms);
    }
}

TEST_F(WsAgainstDouble, JoinsSyncAnswersHeartbeatsReceivesAPushAndClosesCleanly) {
    auto connection = joined();

    send_text(connection, kHeartbeat);
    EXPECT_EQ(next_frame(connection),
              (Frame{std::nullopt, "2", "phoenix", "phx_reply", std::string(kReplyOk)}));

    // A push reaches only joined connections; this one is joined, so it is the one.
    EXPECT_EQ(service().push("sync", "sync", R"({"why":"changed"})"), 1);
    EXPECT_EQ(next_frame(connection), (Frame{"1", std::nullopt, "sync", "sync", R"({"why":"changed"})"}));

    EXPECT_TRUE(await_result(connection->close(1000, "bye")).has_value());
    // Closed means empty at once, whatever the server still does.
    EXPECT_EQ(error_of(await_result(connection->send(WsText{"late"}))), kNotConnected);
    EXPECT_EQ(error_of(await_event(connection->next_event())), kNotConnected);

    // The double saw our frames byte for byte, and our close frame with its code and reason.
    auto frames = frames_until_close(service());
    std::vector<std::string> seen;
    for (const auto& f : frames) {
        seen.push_back(f.kind + " " + f.data);
    }
    ASSERT_EQ(frames.size(), 7u) << ::testing::PrintToString(seen);
    EXPECT_EQ(frames[0].kind, "open");
    EXPECT_EQ(seen[1], "text " + std::string(kJoinSync));
    EXPECT_EQ(frames[2].kind, "sent");
    EXPECT_EQ(seen[3], "text " + std::string(kHeartbeat));
    EXPECT_EQ(frames[4].kind, "sent");
    EXPECT_EQ(frames[5].kind, "sent");
    const RecordedFrame& end = frames[6];
    EXPECT_EQ(end.kind, "close");
    EXPECT_EQ(end.by, "client");
    EXPECT_EQ(end.code, 1000);
    EXPECT_EQ(end.reason, "bye");
    for (const auto& f : frames) {
        EXPECT_EQ(f.connection, frames[0].connection) << "one connection only";
    }

    // The upgrade carried the bearer exactly once, under the channel's own header name.
    auto requests = service().requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& upgrade = requests[0];
    EXPECT_EQ(upgrade.method, "GET");
    EXPECT_EQ(upgrade.path, "/client/websocket");
    EXPECT_EQ(upgrade.query, "vsn=2.0.0");
    EXPECT_EQ(upgrade.answer, 101);
    int bearers = 0;
    for (const auto& [name, value] : upgrade.headers) {
        if (lower(name) == "x-vorna-bearer") {
            ++bearers;
            EXPECT_EQ(value, token_);
        }
    }
    EXPECT_EQ(bearers, 1);
    EXPECT_EQ(upgrade.header("upgrade"), "websocket");
    EXPECT_EQ(upgrade.header("sec-websocket-version"), "13");
    EXPECT_FALSE(upgrade.header("authorization").has_value());
}

TEST_F(WsAgainstDouble, AnUpgradeWithoutAKnownBearerIsRefusedAndLeavesNothing) {
    struct Case {
        const char* name;
        Headers headers;
    };
    const std::vector<Case> cases = {
        {"an unknown bearer", {{"x-vorna-bearer", "not-a-token"}}},
        {"no bearer header", {}},
    };
    auto connection = connector_->new_connection();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().clear_requests();
        auto result = await_result(connection->connect(service().channel_url(), c.headers));
        ASSERT_FALSE(result.has_value());
        const auto* failed = std::get_if<WsConnectFailed>(&result.error());
        ASSERT_NE(failed, nullptr) << vorna::transport::ws_error_text(result.error());
        EXPECT_NE(failed->text.find("401"), std::string::npos) << failed->text;
        // A failed connect leaves the handle empty.
        EXPECT_EQ(error_of(await_event(connection->next_event())), kNotConnected);
        auto requests = service().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].endpoint, "/client/websocket");
        EXPECT_EQ(requests[0].answer, 401);
    }
    EXPECT_TRUE(service().frames().empty()) << "no socket may have been opened";

    // The same handle connects once the bearer is good.
    auto good = await_result(connection->connect(service().channel_url(), bearer_header()));
    ASSERT_TRUE(good.has_value()) << vorna::transport::ws_error_text(error_of(good));
    send_text(connection, kJoinSync);
    EXPECT_EQ(next_frame(connection), (Frame{"1", "1", "sync", "phx_reply", std::string(kReplyOk)}));
    EXPECT_TRUE(await_result(connection->close(1000, "")).has_value());
}

TEST_F(WsAgainstDouble, TheServiceEndingTheConnectionReachesAWaitingNextEvent) {
    struct Case {
        const char* name;
        std::function<int(vorna::test::ServiceDouble&)> end;
        // The closed error next_event must give; none: the failed kind with the client's text.
        std::optional<WsError> expected;
        std::string recorded_by;  // who ended it, as the double recorded; empty: not checked
    };
    const std::vector<Case> cases = {
        {"close with a private code (a revoked bearer)",
         [](auto& s) { return s.close_connections(4001, "token revoked"); },
         WsError(WsClosed{4001, "token revoked"}), "server"},
        {"close going away", [](auto& s) { return s.close_connections(1001, "restarting"); },
         WsError(WsClosed{1001, "restarting"}), "server"},
        {"close normal without a reason", [](auto& s) { return s.close_connections(1000, ""); },
         WsError(WsClosed{1000, ""}), "server"},
        {"a close frame without a code", [](auto& s) { return s.close_connections_without_code(); },
         WsError(WsClosed{1005, ""}), ""},
        {"TCP dropped without a close frame", [](auto& s) { return s.drop_connections(); }, std::nullopt,
         "lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().clear_frames();
        auto connection = joined();

        // The double ends it while next_event is already waiting; a missed wake-up would hang here.
        int affected = 0;
        std::thread ender([&] {
            std::this_thread::sleep_for(200ms);
            affected = c.end(service());
        });
        auto ended = await_event(connection->next_event());
        ender.join();
        EXPECT_EQ(affected, 1);

        ASSERT_FALSE(ended.has_value()) << describe(ended);
        if (c.expected) {
            EXPECT_EQ(ended.error(), *c.expected) << vorna::transport::ws_error_text(ended.error());
        } else {
            const auto* failed = std::get_if<WsFailed>(&ended.error());
            ASSERT_NE(failed, nullptr) << vorna::transport::ws_error_text(ended.error());
            EXPECT_FALSE(failed->text.empty());
        }
        // One ending only; after it the handle reports its reader gone.
        EXPECT_EQ(error_of(await_event(connection->next_event())), kReplaced);
        EXPECT_TRUE(await_result(connection->close(1000, "")).has_value());

        if (!c.recorded_by.empty()) {
            auto frames = frames_until_close(service());
            ASSERT_FALSE(frames.empty());
            const RecordedFrame& end = frames.back();
            EXPECT_EQ(end.kind, "close");
            EXPECT_EQ(end.by, c.recorded_by);
            if (c.expected) {
                const auto& closed = std::get<WsClosed>(*c.expected);
                EXPECT_EQ(end.code, closed.code);
                EXPECT_EQ(end.reason, closed.reason);
            }
        }
    }
}

}  // namespace
