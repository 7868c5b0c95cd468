// Code above the transport sees HTTP and timed waits only through
// HttpTransport and async::Sleeper. This drives a retrying request through
// both with a fake transport and a ManualClock standing in for them: no
// socket, no real timer, hours of back-off in virtual time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/block_on.h"
#include "async/manual_clock.h"
#include "async/sleeper.h"
#include "async/spawn.h"
#include "async/task.h"
#include "async/wait.h"
#include "transport/http.h"
#include "transport/transports.h"

namespace vorna::transport {
namespace {

using namespace std::chrono_literals;

// Answers from a script, one outcome per request, and records when (in the
// clock's time) each request came. The answer is delivered through the
// context, never inline, like the real transport's.
class ScriptedHttp final : public HttpTransport {
  public:
    explicit ScriptedHttp(const async::ManualClock* clock, std::deque<HttpOutcome> script)
        : clock_(clock), script_(std::move(script)) {}

    async::Task<HttpOutcome> execute(HttpRequest request) override {
        requests_.push_back(std::move(request));
        request_times_.push_back(clock_->now_ms());
        co_await async::yield_now();
        if (script_.empty()) co_return std::unexpected(TransportError::other("script ran out"));
        HttpOutcome next = std::move(script_.front());
        script_.pop_front();
        co_return next;
    }

    const std::vector<HttpRequest>& requests() const { return requests_; }
    const std::vector<std::uint64_t>& request_times() const { return request_times_; }

  private:
    const async::ManualClock* clock_;
    std::deque<HttpOutcome> script_;
    std::vector<HttpRequest> requests_;
    std::vector<std::uint64_t> request_times_;
};

// What a caller of the seams looks like: a request retried after a failure
// or a 5xx, the wait doubling from `first_delay_ms`, at most `attempts` tries.
async::Task<HttpOutcome> fetch_with_retry(std::shared_ptr<HttpTransport> http,
                                          std::shared_ptr<async::Sleeper> sleeper, HttpRequest request,
                                          int attempts, std::uint64_t first_delay_ms) {
    std::uint64_t delay = first_delay_ms;
    for (int attempt = 1;; ++attempt) {
        HttpOutcome outcome = co_await http->execute(request);
        const bool retryable = !outcome || outcome->status >= 500;
        if (!retryable || attempt == attempts) co_return outcome;
        co_await sleeper->sleep(delay);
        delay *= 2;
    }
}

// Moves virtual time to each sleep's deadline as soon as one is pending.
async::Task<void> run_clock(async::ManualClock* clock) {
    while (true) {
        co_await async::yield_now();
        if (auto deadline = clock->next_deadline()) clock->advance_to(*deadline);
    }
}

HttpResponse status(std::uint16_t code) {
    HttpResponse response;
    response.status = code;
    response.body = "status " + std::to_string(code);
    return response;
}

HttpRequest sync_request() {
    HttpRequest request;
    request.url = "https://service.invalid/2/sync";
    request.headers = {{"authorization", "Bearer t"}};
    return request;
}

struct RetryCase {
    const char* name;
    std::deque<HttpOutcome> script;
    std::vector<std::uint64_t> request_times;
    HttpOutcome outcome;
};

TEST(Seams, RetriesThroughTheFakeTransportInVirtualTime) {
    const TransportError timeout = TransportError::timeout();
    const RetryCase cases[] = {
        {"answered at once", {status(200)}, {0}, status(200)},
        {"two server errors, then an answer",
         {status(503), status(500), status(200)},
         {0, 1000, 3000},
         status(200)},
        {"a failure is retried like a server error",
         {std::unexpected(timeout), status(204)},
         {0, 1000},
         status(204)},
        {"a refusal is not retried", {status(404), status(200)}, {0}, status(404)},
        {"gives up after the last attempt",
         {std::unexpected(timeout), status(503), std::unexpected(timeout), status(200)},
         {0, 1000, 3000},
         std::unexpected(timeout)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<async::ManualClock>();
        auto http = std::make_shared<ScriptedHttp>(clock.get(), c.script);
        // The record the core is built with: the fake and the clock in it.
        const Transports transports{http, nullptr, clock};

        auto driver = [](Transports seams, async::ManualClock* time) -> async::Task<HttpOutcome> {
            auto ticker = async::spawn_local(run_clock(time));
            HttpOutcome outcome =
                co_await fetch_with_retry(seams.http, seams.sleeper, sync_request(), 3, 1000);
            ticker.abort();
            co_return outcome;
        };
        auto result = async::block_on(driver(transports, clock.get()), 2s);
        ASSERT_TRUE(result.has_value()) << "did not finish";
        EXPECT_EQ(*result, c.outcome);
        EXPECT_EQ(http->request_times(), c.request_times);
        ASSERT_EQ(http->requests().size(), c.request_times.size());
        for (const auto& sent : http->requests()) EXPECT_EQ(sent, sync_request());
        // Virtual time ends at the last request: nothing slept after it.
        EXPECT_EQ(clock->now_ms(), c.request_times.back());
        EXPECT_EQ(clock->pending_timers(), 0u);
    }
}

// Dropping the retrying task while it sleeps cancels the sleep: no timer is
// left, and no further request goes out however far time moves.
TEST(Seams, DroppingTheTaskDuringItsSleepLeavesNoTimer) {
    auto scenario = []() -> async::Task<bool> {
        auto clock = std::make_shared<async::ManualClock>();
        auto http =
            std::make_shared<ScriptedHttp>(clock.get(), std::deque<HttpOutcome>{status(503), status(200)});
        auto retrying = async::spawn_local(fetch_with_retry(http, clock, sync_request(), 3, 1000));
        while (clock->pending_timers() == 0) co_await async::yield_now();
        EXPECT_EQ(clock->next_deadline(), 1000u);
        EXPECT_EQ(http->requests().size(), 1u);

        retrying.abort();
        co_await async::yield_now();
        EXPECT_EQ(clock->pending_timers(), 0u);
        clock->advance(10'000);
        co_await async::yield_now();
        co_await async::yield_now();
        EXPECT_EQ(http->requests().size(), 1u);
        EXPECT_FALSE(retrying.finished());
        co_return true;
    };
    EXPECT_EQ(async::block_on(scenario(), 2s).value_or(false), true);
}

}  // namespace
}  // namespace vorna::transport
