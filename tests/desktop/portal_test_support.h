#pragma once

// Support for the tests that talk to portals: the fake portal peer on the
// test's private session bus, a runner that drives a task on a context of its
// own and drains it afterwards, and the bus's count of our match rules.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/spawn.h"
#include "async/task.h"

namespace vorna::test {

// One call the fake portal saw.
struct PortalCall {
    std::string interface;
    std::string method;
    std::string args_json;  // the arguments, as a JSON array
};

// The fake portal (tests/desktop/fake_portal.py) running on the session bus.
class FakePortal {
  public:
    static std::expected<std::unique_ptr<FakePortal>, std::string> start();
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // Knobs as JSON, e.g. {"secret": {"code": 1}} (merged into the defaults).
    void configure(const std::string& json);
    // Back to the defaults, call log emptied, kept pipes closed.
    void reset();
    std::vector<PortalCall> calls();
    std::vector<PortalCall> calls_of(const std::string& method);

  private:
    FakePortal(int pid, int stdin_fd, int stdout_fd, GDBusConnection* control);
    GVariant* control_call(const char* method, GVariant* parameters, const char* reply_type);

    int pid_;
    int stdin_fd_;
    int stdout_fd_;
    GDBusConnection* control_;
};

// The fake portal of this test process (started once, on first use).
FakePortal& fake_portal();

// Match rules the bus holds for the session-bus connection this process
// shares (the one the code under test uses).
std::optional<unsigned> shared_connection_match_rules();

// Drives tasks on a context of its own, pushed as the thread default while
// it lives (so code that remembers "the thread-default context" at
// construction gets this one). What the tasks leave behind (subscription
// clean-ups, cancelled calls) is drained before the context goes.
class TaskRunner {
  public:
    TaskRunner();
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    GMainContext* context() const noexcept { return context_; }

    template <class T>
    std::optional<async::ValueOf<T>> run(async::Task<T> task,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::optional<async::ValueOf<T>> out;
        auto handle = async::spawn_local(capture(std::move(task), &out), context_);
        iterate_until([&out] { return out.has_value(); }, limit);
        handle.abort();
        drain();
        return out;
    }

    // Runs ready sources (and replies still coming for cancelled calls) for
    // a short while.
    void drain();

  private:
    template <class T>
    static async::Task<void> capture(async::Task<T> task, std::optional<async::ValueOf<T>>* out) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out->emplace();
        } else {
            out->emplace(co_await std::move(task));
        }
    }
    void iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

    GMainContext* context_;
};

// A fresh temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const noexcept { return path_; }

  private:
    std::string path_;
};

// Sets (or unsets, for nullopt) an environment variable for a scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Fixture of the portal tests: the fake portal reset, a task runner, and a
// check at the end that no `Response` subscription was left behind, by our
// count and by the bus's count of match rules.
class PortalTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    FakePortal* portal = nullptr;
    std::unique_ptr<TaskRunner> runner;

  private:
    std::optional<unsigned> baseline_rules_;
};

}  // namespace vorna::test
