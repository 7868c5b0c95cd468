/*
 * Plays scripted HTTP outcomes. execute() chooses the answer and records the request under the
 * mutex, then run() delivers that answer after suspending. A held request is a Pending shared by
 * held_ and its task, and release() clears its flag and wakes the task. The transport must outlive
 * its tasks, because run() and Finish reach it through a raw pointer.
 */
#include "fake_http_transport.h"

#include <format>
#include <utility>

#include "async/wait.h"

namespace vorna::core::test {

namespace {

std::string_view path_of(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t start = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (start == std::string_view::npos) return {};
    std::string_view path = url.substr(start);
    return path.substr(0, path.find_first_of("?#"));
}

}  // namespace

// Counts the request as cancelled when its task is dropped before the answer,
// and forgets it as held either way.
struct FakeHttpTransport::Finish {
    FakeHttpTransport* self;
    std::shared_ptr<Pending> pending;
    bool answered = false;
    ~Finish() {
        const std::lock_guard lock(self->mutex_);
        std::erase(self->held_, pending);
        // A request that was released but dropped before its task resumed counts as cancelled too.
        if (!answered) ++self->cancelled_;
    }
};

transport::HttpOutcome FakeHttpTransport::reply(std::uint16_t status, std::string body,
                                                std::vector<transport::HttpHeader> headers) {
    return transport::HttpResponse{.status = status, .headers = std::move(headers), .body = std::move(body)};
}

void FakeHttpTransport::answer_next(transport::HttpOutcome outcome, bool hold) {
    const std::lock_guard lock(mutex_);
    queue_.push_back(ScriptedAnswer{std::move(outcome), hold});
}

void FakeHttpTransport::answer_path(std::string path, transport::HttpOutcome outcome, int count, bool hold) {
    const std::lock_guard lock(mutex_);
    paths_.push_back(PathScript{std::move(path), ScriptedAnswer{std::move(outcome), hold}, count});
}

// The caller must hold mutex_. Path scripts are tried in the order they were added, before the
// general queue.
ScriptedAnswer FakeHttpTransport::take_answer(const transport::HttpRequest& request) {
    const std::string_view path = path_of(request.url);
    for (auto it = paths_.begin(); it != paths_.end(); ++it) {
        if (it->remaining == 0 || !path.ends_with(it->path)) continue;
        ScriptedAnswer answer = it->answer;
        // A count of 2 drops to 1, then to 0, and the script is removed; a negative count is never
        // reduced. The answer is copied first because erase destroys it.
        if (it->remaining > 0 && --it->remaining == 0) paths_.erase(it);
        return answer;
    }
    if (!queue_.empty()) {
        ScriptedAnswer answer = std::move(queue_.front());
        queue_.pop_front();
        return answer;
    }
    // An unscripted request fails loudly instead of hanging the test.
    return ScriptedAnswer{
        std::unexpected(transport::TransportError::other(std::format(
            "no scripted answer for {} {}", transport::http_method_name(request.method), request.url))),
        false};
}

async::Task<transport::HttpOutcome> FakeHttpTransport::execute(transport::HttpRequest request) {
    auto pending = std::make_shared<Pending>();
    {
        const std::lock_guard lock(mutex_);
        // Must come before the request is moved into requests_, since matching reads its address.
        ScriptedAnswer answer = take_answer(request);
        pending->outcome = std::move(answer.outcome);
        pending->held = answer.hold;
        requests_.push_back(std::move(request));
        if (pending->held) held_.push_back(pending);
    }
    return run(this, std::move(pending));
}

async::Task<transport::HttpOutcome> FakeHttpTransport::run(FakeHttpTransport* self,
                                                           std::shared_ptr<Pending> pending) {
    Finish finish{self, pending};
    // Always suspend once, so the caller resumes from the main context.
    co_await async::yield_now();
    co_await async::wait_until([self, &pending](const async::Waker& waker) {
        const std::lock_guard lock(self->mutex_);
        // Storing the waker and checking the flag under one lock means a release cannot slip
        // between them and leave the task asleep.
        pending->waker = waker;
        return !pending->held;
    });
    // Set after the last suspension, so a task dropped at either wait is counted as cancelled.
    finish.answered = true;
    co_return pending->outcome;
}

std::vector<transport::HttpRequest> FakeHttpTransport::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeHttpTransport::request_count() const {
    const std::lock_guard lock(mutex_);
    return requests_.size();
}

std::size_t FakeHttpTransport::held_count() const {
    const std::lock_guard lock(mutex_);
    std::size_t count = 0;
    // Released entries stay in held_ until their task ends, so its size alone would count too
    // many.
    for (const auto& pending : held_) count += pending->held ? 1 : 0;
    return count;
}

std::size_t FakeHttpTransport::cancelled_count() const {
    const std::lock_guard lock(mutex_);
    return cancelled_;
}

bool FakeHttpTransport::release() {
    async::Waker waker;
    bool found = false;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& pending : held_) {
            if (!pending->held) continue;
            pending->held = false;
            // Copied out so that wake() runs unlocked; the woken task's check takes this same
            // mutex.
            waker = pending->waker;
            found = true;
            break;
        }
    }
    // A request that has not suspended yet sees the release when it looks.
    waker.wake();
    return found;
}

std::size_t FakeHttpTransport::release_all() {
    std::size_t released = 0;
    while (release()) ++released;
    return released;
}

}  // namespace vorna::core::test
