#pragma once

// Shared by the registration and settings-save tests: destination replies as
// the service writes them, and bounded waits that let the main context run
// until something happened (a wait that never ends fails instead of hanging).

#include <gtest/gtest.h>

#include <format>
#include <functional>
#include <string>

#include "async/manual_clock.h"
#include "async/task.h"
#include "async/wait.h"
#include "fake_http_transport.h"

// ASSERT_* cannot leave a coroutine: this one fails the test and co_returns.
#define CO_ASSERT_TRUE(condition)                     \
    do {                                              \
        if (!(condition)) {                           \
            ADD_FAILURE() << "expected: " #condition; \
            co_return;                                \
        }                                             \
    } while (false)

namespace vorna::core::test {

struct DestinationReply {
    std::int64_t id = 1001;
    bool dnd = false;
    bool paused = false;
    std::string min_priority = "very_low";
    // The quiet_hours member's value.
    std::string quiet_hours = R"({"allow_emergency":false,"enabled":false,"utc_offset":60})";
    // The sounds member's value.
    std::string sounds = "{}";
};

inline std::string destination_body(const DestinationReply& d) {
    return std::format(
        R"({{"confirmed":true,"dnd":{},"id":{},"min_priority":"{}","paused":{},"quiet_hours":{},"sounds":{},"type":"linux"}})",
        d.dnd ? "true" : "false", d.id, d.min_priority, d.paused ? "true" : "false", d.quiet_hours, d.sounds);
}

inline transport::HttpOutcome destination_reply(const DestinationReply& d = {}) {
    return FakeHttpTransport::reply(200, destination_body(d));
}

inline transport::HttpOutcome problem_reply(std::uint16_t status, std::string_view code) {
    return FakeHttpTransport::reply(
        status,
        std::format(R"({{"code":"{}","title":"t","status":{},"detail":"d","instance":"/i"}})", code, status),
        {{"content-type", "application/problem+json"}});
}

// Lets the context run until `ready` holds; false when it never did.
inline async::Task<bool> until(std::function<bool()> ready) {
    for (int round = 0; round < 2000; ++round) {
        if (ready()) co_return true;
        co_await async::yield_now();
    }
    co_return ready();
}

// Lets the context run for a while, for checks that nothing more happens.
inline async::Task<void> settle() {
    for (int round = 0; round < 200; ++round) co_await async::yield_now();
}

}  // namespace vorna::core::test
