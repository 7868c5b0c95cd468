// WebSocket connections against real servers on loopback: the in-test server
// that misbehaves on request (ws_test_server.h) and an independent peer in
// Python (ws_peer.py, plain and TLS). Every test ends by checking that no
// socket, socket watch or timer of a connection is left on the runtime.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "async/block_on.h"
#include "async/spawn.h"
#include "async/wait.h"
#include "loopback.h"
#include "python_server.h"
#include "throwaway_ca.h"
#include "transport/ws_connection.h"
#include "ws_test_server.h"

namespace vorna::transport {
namespace {

using namespace std::chrono_literals;
using testing::ServerConn;
using testing::ServerFrame;
using testing::WsTestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Twice the 10 s limits the fixture gives its connector, so a connect, send or close that runs out
// of time reports its own error before run() gives up on it.
constexpr auto kLimit = 20s;  // of every block_on

// Blocks the test's thread until the task has finished and hands back its result. After a time-out
// there is no T to return, so the failure is recorded and the whole process stops instead of going
// on with the next check.
template <class T>
T run(async::Task<T> task, std::chrono::milliseconds limit = kLimit) {
    // Two layers of outcome: the outer one says whether the task ended within the limit, and the
    // value inside may itself be an error, as with WsResult. Only the outer one is judged here;
    // the tests look at the inner one.
    auto result = async::block_on(std::move(task), limit);
    if (!result) {
        ADD_FAILURE() << "task did not finish in time";
        std::abort();
    }
    return std::move(*result);
}

// Turns a success into a WsFailed with a marker text. A test that expects an error then fails on
// an ordinary comparison, with "<success>" in the value, and does not read an error that is not
// there.
WsError error_of(const WsResult& r) {
    return r ? WsError(WsFailed{"<success>"}) : r.error();
}
WsError error_of(const WsEvent& e) {
    return e ? WsError(WsFailed{"<message>"}) : e.error();
}

// Gives every kind of event a text, so one comparison covers the content, the kind and the success
// of an event: an error or a binary message shows up in the failure output instead of ending the
// test.
std::string text_of(const WsEvent& e) {
    if (!e) return "<error: " + ws_error_text(e.error()) + ">";
    if (const auto* t = std::get_if<WsText>(&*e)) return t->text;
    return "<binary>";
}

// The answer of a handle that holds no connection: before the first connect, after close(), and
// after a connect that failed.
const WsError kNotConnected = WsClosed{1006, "not connected"};
// What next_event answers when its connection was replaced by a later connect, and also when the
// end of the connection has already been reported by an earlier next_event. A send in that second
// state answers "connection closed" instead.
const WsError kReplaced = WsClosed{1006, "connection replaced"};

// Polls until `done` holds, for the clean-up checks that happen on another thread.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition comes before the deadline check, so it is tried at least once whatever the
    // limit, and a condition that already holds costs no sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A door a server script waits at until the test opens it, so that the
// script's timing follows the test's steps instead of a guessed sleep.
class Gate {
  public:
    // There is no way to shut the gate again: a wait that starts after this returns at once, and
    // opening it twice does no harm.
    void open() {
        std::lock_guard guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until the gate opens or `limit` passes (a failed test must not hang).
    bool wait(std::chrono::milliseconds limit = 30s) {
        std::unique_lock guard(lock_);
        // The predicate covers a gate opened before the wait began as well as wake-ups without a
        // cause. The result is false only if the gate is still shut when the limit has passed.
        return changed_.wait_for(guard, limit, [&] { return open_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Limits of the tests that show a limit running out: short, so that they take a
// second or two. Every other test runs with generous limits, so that a loaded
// machine cannot turn a slow handshake or write into a spurious time-out.
constexpr WsConnectorOptions kShortLimits{
    .connect_limit = 1500ms, .send_limit = 1500ms, .close_limit = 1500ms};

// Gives each test its own connector on the runtime that all of them share. Because the runtime is
// shared, something left behind by one test would spoil the counts of the next, which is why
// TearDown insists on zero every time.
class WsConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = websocket_connector_new(*shared_runtime(), options_);
        ASSERT_TRUE(made.has_value()) << ws_error_text(made.error());
        connector_ = *made;
        runtime_ = *shared_runtime();
    }

    void TearDown() override {
        // The test body's own connections and servers have already gone out of scope here, so this
        // releases the last handle the fixture holds before the counts are read.
        connector_.reset();
        // Nothing of a connection may outlive it: sockets, socket watches, timers.
        EXPECT_TRUE(eventually([&] {
            // All three counts must be zero in the same poll. They are polled and not read once
            // because the teardown of a connection may still be running on the runtime when the
            // test body returns.
            return ws_open_sockets() == 0 && runtime_->live_watches() == 0 && runtime_->live_timers() == 0;
        })) << "open sockets "
            << ws_open_sockets() << ", watches " << runtime_->live_watches() << ", timers "
            << runtime_->live_timers();
    }

    // For tests that need a working connection to start from. A failed connect is recorded but the
    // handle is returned all the same, so the test runs on and its later calls answer with errors;
    // it never gets a null pointer from here.
    std::shared_ptr<WebSocketConnection> connected(const std::string& url, Headers headers = {}) {
        auto connection = connector_->new_connection();
        auto result = run(connection->connect(url, std::move(headers)));
        EXPECT_TRUE(result.has_value()) << ws_error_text(error_of(result));
        return connection;
    }

    // Builds a second connector beside the fixture's, for tests that need other limits. The result
    // is null if that fails, so callers check it before use.
    static std::shared_ptr<WebSocketConnector> connector_with(const WsConnectorOptions& options) {
        auto made = websocket_connector_new(*shared_runtime(), options);
        EXPECT_TRUE(made.has_value()) << ws_error_text(made.error());
        return made ? *made : nullptr;
    }

    WsConnectorOptions options_{.connect_limit = 10s, .send_limit = 10s, .close_limit = 10s};
    std::shared_ptr<WebSocketConnector> connector_;
    std::shared_ptr<Runtime> runtime_;
};

// ------------------------------------------------------------------ empty handles

TEST_F(WsConnectionTest, EmptyConnectionAnswersNotConnectedAndClosesQuietly) {
    // A new connection has no socket until connect succeeds. Sending and reading are errors in
    // that state, while close has nothing to do and succeeds, however often it is called.
    auto connection = connector_->new_connection();
    EXPECT_EQ(error_of(run(connection->send(WsText{"x"}))), kNotConnected);
    EXPECT_EQ(error_of(run(connection->next_event())), kNotConnected);
    EXPECT_TRUE(run(connection->close(1000, "bye")).has_value());
    EXPECT_TRUE(run(connection->close(1000, "bye")).has_value());
    EXPECT_EQ(ws_error_text(kNotConnected), "websocket closed (1006): not connected");
}

TEST_F(WsConnectionTest, RefusedHeadersAndAddressesSendNothing) {
    // The server is there only to count: the header cases carry its real address, so a header
    // check that came after dialling would show up in accepted().
    WsTestServer server([](ServerConn& c) { c.read_request(); });
    struct Case {
        std::string url;
        Headers headers;
        std::string expected;  // empty: any ConnectFailed text
    };
    // One bad header refuses the whole connect even after a good one, as in the second row. The
    // expected texts name the header but never repeat its value, so a bearer token does not end up
    // in an error message. The last two rows fail on the address, and their wording is left open.
    const std::vector<Case> cases = {
        {server.url(), {{"x-vorna-bearer", "abc\ndef"}}, "invalid value for header: x-vorna-bearer"},
        {server.url(), {{"x-ok", "fine"}, {"x-cr", "a\rb"}}, "invalid value for header: x-cr"},
        {server.url(), {{"x-del", "a\x7f"}}, "invalid value for header: x-del"},
        {server.url(), {{"bad name", "v"}}, "invalid header name: bad name"},
        {server.url(), {{"", "v"}}, "invalid header name: "},
        {"http://127.0.0.1:1/", {}, ""},
        {"not an address", {}, ""},
    };
    // One handle serves all the cases on purpose: a refused connect must leave it empty and ready
    // for the next attempt, which the send after the loop confirms.
    auto connection = connector_->new_connection();
    for (const Case& c : cases) {
        auto result = run(connection->connect(c.url, c.headers));
        ASSERT_FALSE(result.has_value()) << c.url;
        const auto* failed = std::get_if<WsConnectFailed>(&result.error());
        ASSERT_NE(failed, nullptr) << ws_error_text(result.error());
        if (!c.expected.empty()) {
            EXPECT_EQ(failed->text, c.expected);
        }
        EXPECT_FALSE(failed->text.empty());
    }
    EXPECT_EQ(server.accepted(), 0);
    EXPECT_EQ(error_of(run(connection->send(WsText{"x"}))), kNotConnected);
}

// ------------------------------------------------------------------ handshake

TEST_F(WsConnectionTest, HandshakeRequestCarriesTheHeadersAsTheRulesSay) {
    // The script stores the request on the server's side while the test reads it later from its
    // own thread, so both take this lock.
    std::mutex lock;
    std::string request;
    WsTestServer server([&](ServerConn& c) {
        if (!c.read_request()) return;
        {
            std::lock_guard guard(lock);
            request = c.request();
        }
        c.accept_upgrade();
        // Keeps the server's end open until the client hangs up, so that the connection ends
        // through the client's close and not through the script returning.
        c.wait_eof();
    });
    auto connection = connected(
        server.url("/client/websocket?vsn=2.0.0"),
        {{"X-A", "first"}, {"x-vorna-bearer", "to\tken"}, {"x-a", "second"}, {"host", "example.test"}});
    run(connection->close(1000, "done"));
    ASSERT_TRUE(server.wait_finished(1));
    std::lock_guard guard(lock);
    EXPECT_TRUE(request.starts_with("GET /client/websocket?vsn=2.0.0 HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("host: example.test\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("127.0.0.1"), std::string::npos) << request;
    EXPECT_NE(request.find("x-vorna-bearer: to\tken\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("x-a: second\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("first"), std::string::npos) << request;
    EXPECT_NE(request.find("Upgrade: websocket\r\n"), std::string::npos);
    EXPECT_NE(request.find("Connection: Upgrade\r\n"), std::string::npos);
    EXPECT_NE(request.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
    EXPECT_NE(request.find("Sec-WebSocket-Key: "), std::string::npos);
    // The client offers neither extensions nor a subprotocol. The searched words are parts of
    // Sec-WebSocket-Extensions and Sec-WebSocket-Protocol, so either header would be found.
    EXPECT_EQ(request.find("Extensions"), std::string::npos);
    EXPECT_EQ(request.find("Protocol"), std::string::npos);
}

TEST_F(WsConnectionTest, BadUpgradeAnswersFailTheConnect) {
    struct Case {
        const char* name;
        std::string response;  // empty: a correct upgrade with a wrong accept key
    };
    // Three different points of failure: a status other than 101, a 101 whose accept value does
    // not belong to the key the client sent, and a stream that ends inside the status line.
    const std::vector<Case> cases = {
        {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
        {"wrong accept key",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n"},
        {"closed mid-handshake", "HTTP/1.1 101 Switching"},
    };
    for (const Case& c : cases) {
        WsTestServer server([&](ServerConn& conn) {
            if (!conn.read_request()) return;
            conn.send_raw(c.response);
            // Ends the connection without a reset, so the client can still read the response that
            // was sent just before.
            conn.drop(false);
        });
        auto connection = connector_->new_connection();
        auto result = run(connection->connect(server.url(), {}));
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_TRUE(std::holds_alternative<WsConnectFailed>(result.error())) << ws_error_text(result.error());
        // The failure has to come from the answer itself. A client that ignored the bad answer and
        // waited out its 10 s would also end in WsConnectFailed, and only the text tells the two
        // apart.
        EXPECT_NE(ws_error_text(result.error()), "websocket connect failed: connect timed out") << c.name;
    }
}

TEST_F(WsConnectionTest, ConnectTimesOutWhenTheUpgradeOrTcpNeverCompletes) {
    // A server that accepts and never answers the upgrade.
    WsTestServer silent([](ServerConn& c) {
        c.read_request();
        // Longer than the 3.5 s at most that the client is given below, so it is the client's
        // limit that ends the attempt and not the server hanging up.
        c.wait_eof(5s);
    });
    // With the backlog full, the TCP connection itself does not complete, whereas the silent
    // server accepts it and then leaves the upgrade unanswered. One connect_limit has to cover
    // both stages.
    auto full = test::LoopbackListener::with_full_backlog();
    ASSERT_TRUE(full.ok());
    auto short_connector = connector_with(kShortLimits);
    ASSERT_NE(short_connector, nullptr);
    for (const std::string& url : {silent.url(), "ws://127.0.0.1:" + std::to_string(full.port()) + "/"}) {
        auto connection = short_connector->new_connection();
        const auto start = std::chrono::steady_clock::now();
        auto result = run(connection->connect(url, {}));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(result.has_value()) << url;
        EXPECT_EQ(result.error(), WsError(WsConnectFailed{"connect timed out"}))
            << ws_error_text(result.error());
        // With a limit of 1500 ms the attempt must take between 1450 ms and 3500 ms. The 50 ms
        // below allow for timer rounding, and the 2 s above for a loaded machine.
        EXPECT_GE(took, kShortLimits.connect_limit - 50ms);
        EXPECT_LT(took, kShortLimits.connect_limit + 2s);
    }
}

TEST_F(WsConnectionTest, RefusedPortFailsWithTheClientsText) {
    auto connection = connector_->new_connection();
    auto result =
        run(connection->connect("ws://127.0.0.1:" + std::to_string(test::closed_loopback_port()), {}));
    ASSERT_FALSE(result.has_value());
    const auto* failed = std::get_if<WsConnectFailed>(&result.error());
    ASSERT_NE(failed, nullptr);
    EXPECT_FALSE(failed->text.empty());
    // The wording of a refused connection is left open, but it must not be the time-out text: a
    // closed port is known at once and should not be waited for.
    EXPECT_NE(failed->text, "connect timed out");
}

// ------------------------------------------------------------------ incoming frames

// The server sends `frames` after the upgrade, then reads what the client
// answers until it closes the TCP connection.
struct Scripted {
    // Runs on the server's side: read the request, accept, run the test's part, then record
    // whatever the client still sends. Frames that after_upgrade reads itself do not appear in
    // received. The script captures this, so a Scripted must stay where it was built.
    explicit Scripted(std::function<void(ServerConn&)> after_upgrade)
        : server([this, after_upgrade = std::move(after_upgrade)](ServerConn& c) {
              if (!c.read_request()) return;
              c.accept_upgrade();
              after_upgrade(c);
              // Each frame has 10 s to arrive; the loop ends at once when the
              // client closes the TCP connection, as every test does.
              while (auto frame = c.read_frame(10s)) {
                  std::lock_guard guard(lock);
                  received.push_back(*frame);
              }
          }) {}
    // Returns a copy taken under the lock. Tests call wait_finished(1) first, since before that
    // the script may still be adding frames.
    std::vector<ServerFrame> frames() {
        std::lock_guard guard(lock);
        return received;
    }
    std::mutex lock;
    std::vector<ServerFrame> received;
    // Declared last on purpose: the script uses lock and received, so they have to exist before
    // the server starts and must outlive it. Members are built in order of declaration and
    // destroyed in reverse.
    WsTestServer server;
};

TEST_F(WsConnectionTest, ServerCloseFramesAndTheAnswersToThem) {
    struct Case {
        std::optional<std::uint16_t> code;  // none: a close frame without payload
        std::string reason;
        WsClosed expected;
        std::optional<std::string> answer_payload;  // what the client's close frame carries
    };
    // Codes that a peer may send come back as they are and are echoed with their reason. A frame
    // without payload is reported as 1005 and answered with an empty payload. Codes that are
    // reserved or out of range become 1002 in both directions, and the server's reason is dropped:
    // 1006 with "x" turns into 1002 "Protocol violation".
    const std::vector<Case> cases = {
        {std::nullopt, "", {1005, ""}, ""},
        {1000, "", {1000, ""}, ws_close_payload(1000, "")},
        {1001, "going away", {1001, "going away"}, ws_close_payload(1001, "going away")},
        {4000, "bye", {4000, "bye"}, ws_close_payload(4000, "bye")},
        {3000, "", {3000, ""}, ws_close_payload(3000, "")},
        {1006, "x", {1002, "Protocol violation"}, ws_close_payload(1002, "Protocol violation")},
        {1004, "", {1002, "Protocol violation"}, ws_close_payload(1002, "Protocol violation")},
        {2000, "", {1002, "Protocol violation"}, ws_close_payload(1002, "Protocol violation")},
        {999, "", {1002, "Protocol violation"}, ws_close_payload(1002, "Protocol violation")},
        {1015, "", {1002, "Protocol violation"}, ws_close_payload(1002, "Protocol violation")},
        {5000, "", {1002, "Protocol violation"}, ws_close_payload(1002, "Protocol violation")},
    };
    for (const Case& c : cases) {
        const std::string label = c.code ? std::to_string(*c.code) : "no payload";
        Scripted s([&](ServerConn& conn) {
            conn.send(WsOpcode::Text, "before");
            conn.send(WsOpcode::Close, c.code ? ws_close_payload(*c.code, c.reason) : "");
        });
        auto connection = connected(s.server.url());
        // The message sent ahead of the close frame must still be delivered; the close is reported
        // only when its turn comes.
        EXPECT_EQ(text_of(run(connection->next_event())), "before") << label;
        EXPECT_EQ(error_of(run(connection->next_event())), WsError(c.expected)) << label;
        // The end is reported once. From then on next_event gives the same answer as for a
        // replaced connection, although the handle has not been closed yet.
        EXPECT_EQ(error_of(run(connection->next_event())), kReplaced) << label;
        // The answer went out before anything else; then a send is refused.
        EXPECT_EQ(error_of(run(connection->send(WsText{"late"}))),
                  WsError(WsClosed{1006, "connection closed"}))
            << label;
        EXPECT_EQ(error_of(run(connection->send(WsText{"later"}))),
                  WsError(WsClosed{1006, "connection closed"}));
        // Still needed after the server's close: it lets go of the TCP connection, which ends the
        // script's read loop. It must not write a second close frame, hence exactly one frame
        // below.
        run(connection->close(1000, "done"));
        ASSERT_TRUE(s.server.wait_finished(1));
        const auto frames = s.frames();
        ASSERT_EQ(frames.size(), 1u) << label;
        EXPECT_EQ(frames[0].opcode, WsOpcode::Close) << label;
        EXPECT_TRUE(frames[0].masked);
        EXPECT_EQ(frames[0].payload, c.answer_payload) << label;
    }
}

TEST_F(WsConnectionTest, FragmentsAndPingsMidStream) {
    Scripted s([](ServerConn& c) {
        // "été" split inside a character, a ping between the fragments.
        c.send(WsOpcode::Text, "\xc3", false);
        // Control frames may come between the fragments of a message. The ping is answered at once
        // and must not disturb the text being put together.
        c.send(WsOpcode::Ping, "abc");
        // The first byte completes the character begun by the previous fragment: c3, then a9 74,
        // then c3 a9 join to "été". UTF-8 can therefore be judged only across fragments, not
        // within each one.
        c.send(WsOpcode::Continuation, "\xa9t", false);
        c.send(WsOpcode::Pong, "unasked");
        c.send(WsOpcode::Continuation, "\xc3\xa9", true);
        // The length is given because the literal starts with a zero byte, which would otherwise
        // end the string at once. The empty last fragment then adds no data and only completes the
        // message.
        c.send(WsOpcode::Binary, std::string("\x00\xff", 2), false);
        c.send(WsOpcode::Continuation, "", true);
        c.send(WsOpcode::Text, "last");
    });
    auto connection = connected(s.server.url());
    EXPECT_EQ(text_of(run(connection->next_event())), "\xc3\xa9t\xc3\xa9");
    auto binary = run(connection->next_event());
    ASSERT_TRUE(binary.has_value());
    EXPECT_EQ(*binary, WsMessage(WsBinary{std::string("\x00\xff", 2)}));
    EXPECT_EQ(text_of(run(connection->next_event())), "last");
    run(connection->close(1000, "done"));
    ASSERT_TRUE(s.server.wait_finished(1));
    const auto frames = s.frames();
    // Only the ping and the close produce frames: the pong nobody asked for is neither answered
    // nor shown to the test as an event.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, WsOpcode::Pong);  // answered once, with the same payload
    EXPECT_EQ(frames[0].payload, "abc");
    EXPECT_EQ(frames[1].opcode, WsOpcode::Close);
    EXPECT_EQ(frames[1].payload, ws_close_payload(1000, "done"));
}

TEST_F(WsConnectionTest, ProtocolViolationsEndTheConnectionAndAreAnswered) {
    struct Case {
        const char* name;
        std::string wire;
        std::uint16_t answer_code;
    };
    // Text that is not UTF-8 is answered with 1007, broken framing with 1002. c3 must be followed
    // by a continuation byte and 28 is none; e2 82 lacks its third byte when "x" arrives; a server
    // must not mask its frames; 83 is a final frame with the reserved opcode 3; a close payload is
    // either empty or at least the two bytes of a code.
    const std::vector<Case> cases = {
        {"invalid UTF-8", ws_encode_frame(WsOpcode::Text, true, "ok\xc3\x28", std::nullopt), 1007},
        {"invalid UTF-8 across fragments",
         ws_encode_frame(WsOpcode::Text, false, "\xe2\x82", std::nullopt) +
             ws_encode_frame(WsOpcode::Continuation, true, "x", std::nullopt),
         1007},
        {"masked frame", ws_encode_frame(WsOpcode::Text, true, "x", WsMask{1, 2, 3, 4}), 1002},
        {"unknown opcode", std::string("\x83\x00", 2), 1002},
        {"one-byte close", ws_encode_frame(WsOpcode::Close, true, "x", std::nullopt), 1002},
    };
    for (const Case& c : cases) {
        Scripted s([&](ServerConn& conn) {
            conn.send(WsOpcode::Text, "fine");
            conn.send_raw(c.wire);
        });
        auto connection = connected(s.server.url());
        EXPECT_EQ(text_of(run(connection->next_event())), "fine") << c.name;
        auto ended = run(connection->next_event());
        ASSERT_FALSE(ended.has_value()) << c.name;
        // These end as WsFailed, unlike a close frame with a forbidden code, which is reported as
        // WsClosed with 1002.
        EXPECT_TRUE(std::holds_alternative<WsFailed>(ended.error())) << ws_error_text(ended.error());
        EXPECT_EQ(error_of(run(connection->next_event())), kReplaced) << c.name;
        run(connection->close(1000, ""));
        ASSERT_TRUE(s.server.wait_finished(1));
        const auto frames = s.frames();
        ASSERT_FALSE(frames.empty()) << c.name;
        EXPECT_EQ(frames[0].opcode, WsOpcode::Close) << c.name;
        // Only the two bytes of the code are compared; the reason after them is left open.
        EXPECT_EQ(frames[0].payload.substr(0, 2), ws_close_payload(c.answer_code, "")) << c.name;
    }
}

TEST_F(WsConnectionTest, DroppedTcpConnectionEndsWithFailed) {
    for (bool reset : {true, false}) {
        WsTestServer server([&](ServerConn& c) {
            if (!c.read_request()) return;
            c.accept_upgrade();
            c.send(WsOpcode::Text, "one");
            // Gives the client time to read "one" before the connection goes, since a reset can
            // discard data the receiver has not read yet.
            std::this_thread::sleep_for(50ms);
            c.drop(reset);
        });
        auto connection = connected(server.url());
        EXPECT_EQ(text_of(run(connection->next_event())), "one");
        auto ended = run(connection->next_event());
        ASSERT_FALSE(ended.has_value());
        const auto* failed = std::get_if<WsFailed>(&ended.error());
        ASSERT_NE(failed, nullptr) << ws_error_text(ended.error());
        EXPECT_FALSE(failed->text.empty());
        // Only the orderly end has a fixed text. For a reset it is enough that some text is there.
        if (!reset) {
            EXPECT_EQ(failed->text, "connection reset without closing handshake");
        }
        EXPECT_EQ(error_of(run(connection->next_event())), kReplaced);
        run(connection->close(1000, ""));
    }
}

TEST_F(WsConnectionTest, FortyMessagesWaitBehindAFullQueueWithoutLoss) {
    // Declared before the server so that it outlives the script that writes to it.
    std::atomic<bool> pong_seen{false};
    Scripted s([&](ServerConn& c) {
        for (int i = 0; i < 40; ++i) c.send(WsOpcode::Text, "m" + std::to_string(i));
        // Behind the 40th message: answered only once the reader reads again.
        c.send(WsOpcode::Ping, "after");
        // The script waits for the pong itself, before the recording loop in Scripted starts, so
        // this pong does not appear in frames().
        auto frame = c.read_frame(10s);
        if (frame && frame->opcode == WsOpcode::Pong && frame->payload == "after") pong_seen = true;
    });
    auto connection = connected(s.server.url());
    // Nobody takes anything: the reader stops at 32 and leaves the rest unread.
    std::this_thread::sleep_for(400ms);
    // The ping lies behind all 40 messages in the stream. No pong yet means that the client has
    // stopped reading the socket, not that it is piling up messages without bound.
    EXPECT_FALSE(pong_seen.load());
    for (int i = 0; i < 40; ++i) EXPECT_EQ(text_of(run(connection->next_event())), "m" + std::to_string(i));
    EXPECT_TRUE(eventually([&] { return pong_seen.load(); }));
    run(connection->close(1000, ""));
}

// ------------------------------------------------------------------ outgoing frames

TEST_F(WsConnectionTest, CloseWritesEveryCodeAsGiven) {
    struct Case {
        std::uint16_t code;
        std::string reason;
    };
    // The caller's code is written without any check, even 1005, 1006 and 1015, which the protocol
    // keeps off the wire, and the two ends of the 16-bit range. Incoming close frames are judged
    // strictly instead.
    for (const Case& c : std::vector<Case>{
             {4999, ""}, {1000, "reconnect"}, {1005, ""}, {1006, ""}, {1015, ""}, {0, ""}, {65535, "x"}}) {
        Scripted s([](ServerConn&) {});
        auto connection = connected(s.server.url());
        EXPECT_TRUE(run(connection->close(c.code, c.reason)).has_value());
        // Empty at once, while the teardown may still run.
        EXPECT_EQ(error_of(run(connection->send(WsText{"x"}))), kNotConnected);
        EXPECT_EQ(error_of(run(connection->next_event())), kNotConnected);
        ASSERT_TRUE(s.server.wait_finished(1));
        const auto frames = s.frames();
        ASSERT_EQ(frames.size(), 1u) << c.code;
        EXPECT_EQ(frames[0].opcode, WsOpcode::Close);
        EXPECT_EQ(frames[0].payload, ws_close_payload(c.code, c.reason)) << c.code;
    }
}

TEST_F(WsConnectionTest, SendsGoOutInOrderAndCloseComesLast) {
    Scripted s([](ServerConn&) {});
    auto connection = connected(s.server.url());
    for (int i = 0; i < 20; ++i) {
        // Text and binary alternate, and so do short and long frames: the texts have one or two
        // bytes, the binaries from 1001 (i = 1) to 19001 (i = 19), which need the longer length
        // field of a frame.
        WsMessage m = i % 2 ? WsMessage(WsBinary{std::string(1 + i * 1000, 'b')})
                            : WsMessage(WsText{std::to_string(i)});
        ASSERT_TRUE(run(connection->send(m)).has_value()) << i;
    }
    run(connection->close(1000, "bye"));
    ASSERT_TRUE(s.server.wait_finished(1));
    const auto frames = s.frames();
    ASSERT_EQ(frames.size(), 21u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(frames[i].opcode, i % 2 ? WsOpcode::Binary : WsOpcode::Text);
        EXPECT_EQ(frames[i].payload.size(), i % 2 ? std::size_t(1 + i * 1000) : std::to_string(i).size());
        // Each message must go out as one unfragmented frame, masked as the protocol demands of a
        // client.
        EXPECT_TRUE(frames[i].masked && frames[i].fin);
    }
    EXPECT_EQ(frames[20].opcode, WsOpcode::Close);
}

// A pong owed to the server must not land inside a frame that is only partly
// written: the server pings once the client's big frame is under way, while
// most of it still waits to go out.
TEST_F(WsConnectionTest, PongNeverInterleavesWithAHalfSentFrame) {
    Scripted s([](ServerConn& c) {
        // Waits for the first 1 MiB without taking it out of the buffer, so the recording loop can
        // later read the same frame from its start.
        c.fill_until([](const std::string& b) { return b.size() >= (1u << 20); }, 10s);
        c.send(WsOpcode::Ping, "mid");
    });
    auto slow = websocket_connector_new(*shared_runtime(), {.send_limit = 20s});
    ASSERT_TRUE(slow.has_value());
    auto connection = (*slow)->new_connection();
    ASSERT_TRUE(run(connection->connect(s.server.url(), {})).has_value());
    const std::string big(32 << 20, 'z');  // far more than the socket buffers hold
    auto sent = run(connection->send(WsBinary{big}));
    ASSERT_TRUE(sent.has_value()) << ws_error_text(sent.error());
    run(connection->close(1000, ""));
    ASSERT_TRUE(s.server.wait_finished(1));
    const auto frames = s.frames();
    // The order is the point: the pong may follow only after the last byte of the binary frame,
    // and the close after both. A pong written in between would damage the payload compared below.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].opcode, WsOpcode::Binary);
    EXPECT_TRUE(frames[0].payload == big);  // (not printed: 32 MiB)
    EXPECT_EQ(frames[1].opcode, WsOpcode::Pong);
    EXPECT_EQ(frames[1].payload, "mid");
    EXPECT_EQ(frames[2].opcode, WsOpcode::Close);
}

TEST_F(WsConnectionTest, SendAndCloseKeepTheirTimeLimitsWhenTheServerStopsReading) {
    // The server reads nothing and keeps its socket open until the test is done
    // with both limits, however long the machine takes to get there.
    Gate done;
    WsTestServer server([&](ServerConn& c) {
        if (!c.read_request()) return;
        // A small receive buffer fills quickly, so the client's writes stall after little data.
        c.shrink_receive_buffer();
        c.accept_upgrade();
        done.wait();
    });
    // Opens the gate on every way out of the test, a failed ASSERT included. It is declared after
    // the server and so runs before the server is destroyed; otherwise the script would sit at the
    // gate until its 30 s are over.
    const std::unique_ptr<Gate, void (*)(Gate*)> open_on_exit(&done, [](Gate* g) { g->open(); });
    auto short_connector = connector_with(kShortLimits);
    ASSERT_NE(short_connector, nullptr);
    auto connection = short_connector->new_connection();
    ASSERT_TRUE(run(connection->connect(server.url(), {})).has_value());
    auto start = std::chrono::steady_clock::now();
    auto sent = run(connection->send(WsBinary{std::string(64 << 20, 'q')}));
    const auto send_took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error_of(sent), WsError(WsFailed{"send timed out"}));
    EXPECT_GE(send_took, kShortLimits.send_limit - 50ms);
    EXPECT_LT(send_took, kShortLimits.send_limit + 2s);
    // The close frame cannot get out either: close still comes back in time and tears down.
    start = std::chrono::steady_clock::now();
    // Running into the limit is not an error for close: it gives up on the close frame, tears the
    // connection down and reports success. The lower bound below shows that it did try for the
    // whole limit.
    EXPECT_TRUE(run(connection->close(1000, "")).has_value());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, kShortLimits.close_limit - 50ms);
    EXPECT_LT(took, kShortLimits.close_limit + 2s);
}

// ------------------------------------------------------------------ concurrency

async::Task<std::vector<WsEvent>> two_waiters(std::shared_ptr<WebSocketConnection> connection) {
    // Both waits are started in this order on the same connection, and the pause below lets them
    // settle in before the server has anything to send. The first must then get "1" and the second
    // "2".
    auto first = async::spawn_local(connection->next_event());
    auto second = async::spawn_local(connection->next_event());
    co_await async::sleep_for(50ms);
    auto sent = co_await connection->send(WsText{"go"});  // the server answers with "1", "2"
    EXPECT_TRUE(sent.has_value());
    auto a = co_await first;
    auto b = co_await second;
    co_return std::vector<WsEvent>{std::move(*a), std::move(*b)};
}

TEST_F(WsConnectionTest, WaitingNextEventCallsAreServedInOrder) {
    Scripted s([](ServerConn& c) {
        // Reading the client's "go" first holds both answers back until the two waits are in
        // place.
        if (c.read_frame()) {
            c.send(WsOpcode::Text, "1");
            c.send(WsOpcode::Text, "2");
        }
    });
    auto connection = connected(s.server.url());
    auto events = run(two_waiters(connection));
    EXPECT_EQ(text_of(events[0]), "1");
    EXPECT_EQ(text_of(events[1]), "2");
    run(connection->close(1000, ""));
}

// Starts a wait on the live connection and then connects again on the same handle. The old wait
// has to end with an error and must not carry over to the new connection.
async::Task<WsEvent> next_event_across_reconnect(std::shared_ptr<WebSocketConnection> connection,
                                                 std::string url) {
    auto waiting = async::spawn_local(connection->next_event());
    co_await async::sleep_for(50ms);
    auto again = co_await connection->connect(url, {});
    EXPECT_TRUE(again.has_value());
    auto event = co_await waiting;
    co_return std::move(*event);
}

// The server scripts below count the connections the client closed: a script
// that merely ran out of time waiting counts nothing.
TEST_F(WsConnectionTest, ReconnectReplacesTheOldConnection) {
    std::atomic<int> closed_by_client{0};
    WsTestServer server([&](ServerConn& c) {
        if (!c.read_request()) return;
        c.accept_upgrade();
        if (c.wait_eof(30s)) ++closed_by_client;
    });
    auto connection = connected(server.url());
    EXPECT_EQ(error_of(run(next_event_across_reconnect(connection, server.url()))), kReplaced);
    // The first connection is gone; the second is live.
    EXPECT_TRUE(eventually([&] { return closed_by_client == 1; }));
    EXPECT_TRUE(run(connection->send(WsText{"x"})).has_value());

    // An unusable address on a live connection: the live one goes all the same.
    auto failed = run(connection->connect("ws://", {}));
    EXPECT_TRUE(std::holds_alternative<WsConnectFailed>(error_of(failed)));
    // The count goes from 1 to 2 although this connect failed: the old connection is given up
    // before the new address has proved usable, and the handle is empty afterwards.
    EXPECT_TRUE(eventually([&] { return closed_by_client == 2; }));
    EXPECT_EQ(error_of(run(connection->send(WsText{"x"}))), kNotConnected);
}

async::Task<bool> close_during_connect(std::shared_ptr<WebSocketConnection> connection, std::string url,
                                       Gate* upgrade) {
    auto pending = async::spawn_local(connection->connect(url, {}));
    co_await async::sleep_for(100ms);
    // The slot is still empty: close answers at once and does not stop the connect.
    auto closed = co_await connection->close(1000, "bye");
    EXPECT_TRUE(closed.has_value());
    // The script is held at the gate, so the connect cannot have finished yet. If it had, the
    // close above would not have met an empty handle and the test would show nothing.
    EXPECT_TRUE(pending.running());
    upgrade->open();
    auto connected = co_await pending;
    // The first check says that the task ran to its end, the second that the connect itself
    // succeeded.
    co_return connected.has_value() && connected->has_value();
}

TEST_F(WsConnectionTest, CloseDuringAConnectLeavesThatConnectToFinish) {
    Gate upgrade;  // the upgrade is answered only after the close came back
    WsTestServer slow([&](ServerConn& c) {
        if (!c.read_request()) return;
        upgrade.wait();
        c.accept_upgrade();
        while (auto frame = c.read_frame(10s)) {
            if (frame->opcode == WsOpcode::Close) break;
        }
    });
    auto connection = connector_->new_connection();
    EXPECT_TRUE(run(close_during_connect(connection, slow.url(), &upgrade)));
    upgrade.open();  // (already open unless the test failed early)
    // The connect stored its connection after the close.
    EXPECT_TRUE(run(connection->send(WsText{"stored"})).has_value());
    run(connection->close(1000, ""));
}

// Drops a connect once the server has accepted its TCP connection (so that
// there is a handshake under way to stop); answers whether it was still running.
async::Task<bool> drop_connect(std::shared_ptr<WebSocketConnection> connection, std::string url,
                               const WsTestServer* server) {
    auto pending = async::spawn_local(connection->connect(url, {}));
    // Polls for up to 500 times 10 ms, that is 5 s. If the server never accepts, the function goes
    // on all the same and the test's later checks fail.
    for (int i = 0; i < 500 && server->accepted() == 0; ++i) co_await async::sleep_for(10ms);
    co_await async::sleep_for(50ms);
    // Read before the abort, since afterwards it would no longer tell whether there was a
    // handshake to stop.
    const bool was_running = pending.running();
    pending.abort();
    co_return was_running;
}

TEST_F(WsConnectionTest, DroppedConnectLeavesNothingRunning) {
    std::atomic<int> closed_by_client{0};
    WsTestServer silent([&](ServerConn& c) {
        c.read_request();
        if (c.wait_eof(30s)) ++closed_by_client;
    });
    WsTestServer live([&](ServerConn& c) {
        if (!c.read_request()) return;
        c.accept_upgrade();
        if (c.wait_eof(30s)) ++closed_by_client;
    });
    auto connection = connected(live.url());
    // Two closes are expected from here: the live connection goes because a new connect began, and
    // the half-made one because its task was aborted.
    EXPECT_TRUE(run(drop_connect(connection, silent.url(), &silent)));
    // The old connection went when the connect began; the attempt is stopped.
    EXPECT_TRUE(eventually([&] { return closed_by_client == 2; }));
    // The aborted attempt had a 10 s limit, so a timer left behind would still be running now and
    // would be seen here.
    EXPECT_TRUE(eventually([&] { return ws_open_sockets() == 0 && runtime_->live_timers() == 0; }));
    EXPECT_EQ(error_of(run(connection->send(WsText{"x"}))), kNotConnected);
}

TEST_F(WsConnectionTest, ReleasingTheLastReferenceClosesTheSocket) {
    std::atomic<bool> closed_by_client{false};
    WsTestServer server([&](ServerConn& c) {
        if (!c.read_request()) return;
        c.accept_upgrade();
        c.send(WsOpcode::Text, "unread");
        closed_by_client = c.wait_eof(30s);
    });
    auto connection = connected(server.url());
    // No close is called and a message may still be waiting unread; dropping the handle alone has
    // to close the socket.
    connection.reset();
    // The 10 s here are shorter than the script's 30 s, so a socket that stays open fails the test
    // at this line instead of waiting the script out.
    ASSERT_TRUE(server.wait_finished(1, 10s));
    EXPECT_TRUE(closed_by_client);
}

// ------------------------------------------------------------------ independent peer

class WsPeerTest : public WsConnectionTest {
  protected:
    // Runs once before the first test of the suite, and so before any SetUp builds a connector.
    // Setting the variable later would be too late for that connector.
    static void SetUpTestSuite() {
        auto ca = test::ThrowawayCa::create();
        ASSERT_TRUE(ca.has_value()) << ca.error();
        ca_.emplace(std::move(*ca));
        // Read by the connector when it builds its TLS configuration.
        setenv("SSL_CERT_FILE", ca_->ca_certificate().c_str(), 1);
    }
    static void TearDownTestSuite() {
        // Later suites in the same process must not be pointed at this certificate authority,
        // which goes away on the next line.
        unsetenv("SSL_CERT_FILE");
        ca_.reset();
    }

    std::optional<test::PythonServer> peer(bool tls, bool trusted = true) {
        // The running number gives every server its own log, even two within one test. peer_log()
        // therefore reads only the log of the server started last.
        log_ = ca_->directory() + "/peer-" + std::to_string(++peers_) + ".log";
        std::vector<std::string> args = {"--log", log_};
        if (tls) {
            args.insert(args.end(),
                        {"--cert", trusted ? ca_->server_certificate() : ca_->untrusted_certificate(),
                         "--key", trusted ? ca_->server_key() : ca_->untrusted_key()});
        }
        auto started = test::PythonServer::start(test::source_path("tests/transport/ws_peer.py"), args);
        EXPECT_TRUE(started.has_value()) << started.error();
        if (!started) return std::nullopt;
        return std::move(*started);
    }
    // Reads the file afresh on each call, so it can be polled while the server is still writing. A
    // log that does not exist yet gives an empty string.
    std::string peer_log() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Static because googletest makes a new fixture object for each test, while the certificates
    // serve the whole suite and the log numbers must keep counting up.
    static inline std::optional<test::ThrowawayCa> ca_;
    static inline int peers_ = 0;
    std::string log_;
};

TEST_F(WsPeerTest, EchoInOrderOverWsAndWss) {
    for (bool tls : {false, true}) {
        auto server = peer(tls);
        ASSERT_TRUE(server.has_value());
        auto connection = connected(server->url(tls ? "wss" : "ws", "/echo"));
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(run(connection->send(WsText{"t" + std::to_string(i)})).has_value());
        ASSERT_TRUE(run(connection->send(WsBinary{std::string("\x01\x02", 2)})).has_value());
        // 100000 bytes do not fit a 16-bit length, so this frame needs the 64-bit form in both
        // directions.
        ASSERT_TRUE(run(connection->send(WsText{std::string(100000, 'L')})).has_value());
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(text_of(run(connection->next_event())), "t" + std::to_string(i));
        auto binary = run(connection->next_event());
        ASSERT_TRUE(binary.has_value());
        EXPECT_EQ(*binary, WsMessage(WsBinary{std::string("\x01\x02", 2)}));
        EXPECT_EQ(text_of(run(connection->next_event())).size(), 100000u);
        EXPECT_TRUE(run(connection->close(1000, "reconnect")).has_value());
        // The peer's own log shows the code and reason as another implementation decoded them. It
        // is polled because close can return before the peer has written its entry.
        EXPECT_TRUE(eventually([&] {
            return peer_log().find(R"("code": 1000, "reason": "reconnect")") != std::string::npos;
        })) << peer_log();
    }
}

TEST_F(WsPeerTest, PeerCloseAndPingOverWss) {
    auto server = peer(true);
    ASSERT_TRUE(server.has_value());
    auto closing = connected(server->url("wss", "/close?code=4000&reason=bye"));
    EXPECT_EQ(error_of(run(closing->next_event())), WsError(WsClosed{4000, "bye"}));
    EXPECT_EQ(error_of(run(closing->next_event())), kReplaced);
    run(closing->close(1000, ""));

    auto pinging = connected(server->url("wss", "/ping"));
    // The client answers the ping without any call from the test. The peer's text arrives as an
    // ordinary message.
    EXPECT_EQ(text_of(run(pinging->next_event())), "pong received");
    run(pinging->close(1000, ""));
}

TEST_F(WsPeerTest, BurstOfFortyArrivesWhole) {
    auto server = peer(false);
    ASSERT_TRUE(server.has_value());
    auto connection = connected(server->url("ws", "/burst?n=40"));
    // Leaves time for the burst to run past the 32 messages the client holds before the first one
    // is taken, so the last eight have to wait in the socket.
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(text_of(run(connection->next_event())), "m" + std::to_string(i));
    run(connection->close(1000, ""));
}

TEST_F(WsPeerTest, UntrustedCertificateFailsTheConnect) {
    // The peer presents a certificate that the authority in SSL_CERT_FILE does not vouch for. The
    // refusal must surface as a failed connect, like any other failure before the connection is
    // up.
    auto server = peer(true, /*trusted=*/false);
    ASSERT_TRUE(server.has_value());
    auto connection = connector_->new_connection();
    auto result = run(connection->connect(server->url("wss", "/echo"), {}));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<WsConnectFailed>(result.error())) << ws_error_text(result.error());
}

}  // namespace
}  // namespace vorna::transport
