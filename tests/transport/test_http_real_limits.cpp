// The program's own time limits, at their real values: 10 s to connect and
// 30 s for the whole exchange. Both run at once, so the test takes ~30 s.

#include <gtest/gtest.h>

#include <chrono>

#include "async/block_on.h"
#include "async/spawn.h"
#include "http_fixture.h"
#include "loopback.h"
#include "transport/http.h"

namespace vorna::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sends two requests through one transport at the same time, to a listener with a full backlog and
// to a silent one, and checks that each fails with a timeout inside its own window. timed()
// measures one exchange and both() overlaps two of them. The test blocks on the pair, so it lasts
// as long as the slower request, about 30 s, and not the 40 s of one after the other.
struct Timed {
    HttpOutcome outcome;
    Clock::duration took{};
};

async::Task<Timed> timed(std::shared_ptr<HttpTransport> transport, std::string url) {
    const auto started = Clock::now();
    auto outcome = co_await transport->execute(testing::get(std::move(url)));
    co_return Timed{std::move(outcome), Clock::now() - started};
}

async::Task<std::pair<Timed, Timed>> both(std::shared_ptr<HttpTransport> transport,
                                          std::string never_connects, std::string never_answers) {
    // Both tasks are spawned before either is awaited. Awaiting the first before spawning the
    // second would run them in series.
    auto connect = async::spawn_local(timed(transport, std::move(never_connects)));
    auto request = async::spawn_local(timed(transport, std::move(never_answers)));
    auto connected = co_await connect;
    auto requested = co_await request;
    co_return std::pair{std::move(*connected), std::move(*requested)};
}

TEST(HttpRealLimits, TenSecondsToConnectThirtyForTheExchange) {
    ASSERT_NE(testing::shared_servers(), nullptr);
    const auto full = test::LoopbackListener::with_full_backlog();
    const auto silent = test::LoopbackListener::silent();
    ASSERT_TRUE(full.ok());
    ASSERT_TRUE(silent.ok());
    auto transport = http_transport_new(*shared_runtime());
    ASSERT_TRUE(transport.has_value()) << transport_error_text(transport.error());

    // The 60 s here only bounds a hang. It must stay above the 33 s allowed for the slower
    // request, or block_on would give up before the transport does.
    auto result = async::block_on(both(*transport, "http://127.0.0.1:" + std::to_string(full.port()) + "/",
                                       "http://127.0.0.1:" + std::to_string(silent.port()) + "/"),
                                  60s);
    ASSERT_TRUE(result.has_value());
    const auto& [connect, request] = *result;
    ASSERT_FALSE(connect.outcome.has_value());
    EXPECT_EQ(connect.outcome.error(), TransportError::timeout()) << connect.outcome.error().message;
    // The window runs from 9.95 s to 13 s. Its upper end shows that the connect limit ended this
    // request, since the limit on the whole exchange would have let it run to 30 s.
    EXPECT_GE(connect.took, 10s - 50ms);
    EXPECT_LT(connect.took, 13s);
    ASSERT_FALSE(request.outcome.has_value());
    EXPECT_EQ(request.outcome.error(), TransportError::timeout()) << request.outcome.error().message;
    EXPECT_GE(request.took, 30s - 50ms);
    EXPECT_LT(request.took, 33s);
}

}  // namespace
}  // namespace vorna::transport
