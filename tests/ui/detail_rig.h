#pragma once

// What the detail pane and the window's selection routing are tested
// against: the service double over HTTPS on loopback, the fake Secret portal
// on the test's private bus, a core made by the real bootstrap over a store
// in a temporary directory with a bearer saved through it, and a browser
// registered for http and https in the test's own XDG directories that
// records the addresses it is started with.
//
// Everything runs on the default main context, as in the program: tasks are
// spawned there and the harness's wait_until iterates it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/spawn.h"
#include "async/task.h"
#include "host/core_parts.h"
#include "portal_test_support.h"
#include "service_double.h"
#include "ui_harness.h"

namespace vorna::test::ui {

// The http and https handler of this test program.
class TestBrowser {
  public:
    // Writes the handler's desktop file into $XDG_DATA_HOME/applications and
    // makes it the default in $XDG_CONFIG_HOME/mimeapps.list. Call once,
    // before anything asks GIO for a handler.
    static void install();
    // The addresses it was started with, in order.
    static std::vector<std::string> launched();
    // Waits until at least `count` launches were recorded.
    static bool wait_for_launches(std::size_t count,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));
    static void forget();
};

// Runs `task` on the default main context until it ends or `limit` runs out.
template <class T>
std::optional<async::ValueOf<T>> run_here(async::Task<T> task,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<async::ValueOf<T>> out;
    auto capture = [](async::Task<T> inner, std::optional<async::ValueOf<T>>* into) -> async::Task<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(inner);
            into->emplace();
        } else {
            into->emplace(co_await std::move(inner));
        }
    };
    auto handle = async::spawn_local(capture(std::move(task), &out));
    wait_until([&out] { return out.has_value(); }, limit);
    handle.abort();
    return out;
}

// A bootstrapped core against the double, per test.
class CoreRig {
  public:
    // Once per test program: the double (trusted by this process), the fake
    // portal and the browser.
    static void start_suite();
    static void stop_suite();
    static ServiceDouble& service();

    // Resets the double, bootstraps a core over a fresh data directory with
    // `opener` as its browser launcher (the GTK one when null) and saves a
    // bearer the double accepts. Check ok() before use.
    explicit CoreRig(std::shared_ptr<desktop::UriOpener> opener = nullptr);
    ~CoreRig();
    CoreRig(const CoreRig&) = delete;
    CoreRig& operator=(const CoreRig&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::shared_ptr<host::CoreParts>& parts() const { return parts_; }
    core::VornaHandle core() const { return parts_->core; }

    // Adds notifications to the double (JSON objects, as the control
    // interface takes them); answers their ids.
    std::vector<std::int64_t> add_notifications(const std::vector<std::string>& notifications);
    // One sync pass into the store; true when it succeeded.
    bool sync();
    // Deletes `id` on the service as another client would.
    bool delete_elsewhere(std::int64_t id);
    // GET requests for this notification the double received since the rig began.
    std::size_t detail_requests(std::int64_t id);

  private:
    std::string error_;
    std::string token_;
    std::unique_ptr<TempDir> data_;
    std::shared_ptr<host::CoreParts> parts_;
    std::size_t first_request_ = 0;
};

// A JSON object for the control interface's notifications.
std::string notification_json(std::int64_t id, std::string_view event,
                              std::optional<std::string_view> description,
                              std::optional<std::string_view> url, std::string_view priority = "normal");

}  // namespace vorna::test::ui

namespace vorna::test::ui {

// What a detail pane shows now: "loading", "gone", "failed", "shown" or
// "none" (no child).
std::string detail_state(GtkWidget* pane);
// Every label's text under `root`, in tree order.
std::vector<std::string> label_texts(GtkWidget* root);
// The first widget under `root` (itself included) of `type` that has the
// CSS class `css_class` (any class when null).
GtkWidget* find_widget(GtkWidget* root, GType type, const char* css_class = nullptr);

}  // namespace vorna::test::ui
