#pragma once

// FakeHttpTransport: an HttpTransport for core tests. It records every request
// (method, address, headers in order, body bytes) and answers from a script:
// per path (the address's path without the query ends with the given text),
// else from a queue of answers for any request. An answer may hold its request
// open until the test releases it. Completions always come later through the
// awaiting task's main context, never inside execute().

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/waker.h"
#include "transport/http.h"

namespace vorna::core::test {

struct ScriptedAnswer {
    transport::HttpOutcome outcome;
    // Held open until release() or release_all().
    bool hold = false;
};

class FakeHttpTransport final : public transport::HttpTransport {
  public:
    async::Task<transport::HttpOutcome> execute(transport::HttpRequest request) override;

    // Answers the next request that no path script takes.
    void answer_next(transport::HttpOutcome outcome, bool hold = false);
    // Answers the next requests whose path ends with `path` (the query is not
    // part of it); `count` uses, or every matching request when negative.
    void answer_path(std::string path, transport::HttpOutcome outcome, int count = 1, bool hold = false);

    // Shorthands for an answer with a status and a body.
    static transport::HttpOutcome reply(std::uint16_t status, std::string body = {},
                                        std::vector<transport::HttpHeader> headers = {});

    // Every request received, in order.
    std::vector<transport::HttpRequest> requests() const;
    std::size_t request_count() const;
    // Requests held right now, and requests whose task was dropped before an answer.
    std::size_t held_count() const;
    std::size_t cancelled_count() const;
    // Lets the oldest held request (or all of them) complete with its answer.
    bool release();
    std::size_t release_all();

  private:
    struct Pending {
        transport::HttpOutcome outcome;
        bool held = false;
        async::Waker waker;
    };
    struct PathScript {
        std::string path;
        ScriptedAnswer answer;
        int remaining = 1;
    };

    struct Finish;
    static async::Task<transport::HttpOutcome> run(FakeHttpTransport* self, std::shared_ptr<Pending> pending);
    ScriptedAnswer take_answer(const transport::HttpRequest& request);

    mutable std::mutex mutex_;
    std::vector<transport::HttpRequest> requests_;
    std::deque<ScriptedAnswer> queue_;
    std::vector<PathScript> paths_;
    std::deque<std::shared_ptr<Pending>> held_;
    std::size_t cancelled_ = 0;
};

}  // namespace vorna::core::test
