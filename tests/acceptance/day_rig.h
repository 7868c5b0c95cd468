#pragma once

// The acceptance rig: the bootstrapped core as the program runs it, against
// the service double over HTTPS on loopback. One rig holds
//   - a main context of its own, pushed as the thread default while the rig
//     lives (the bootstrap, the drivers and every task run there);
//   - a temporary data directory (the store and the sealed credential file);
//   - the fake Secret portal and, optionally, a fake org.gtk.Notifications
//     server on the test's private session bus (run the test under
//     dbus-run-session);
//   - the parts made by core_bootstrap, wired the way the application wires
//     them: the credential-rejection listener, the supervised drivers, the
//     network-change restart, and the session tasks (sign-in, stored-session
//     check, sign-out) with every view they mirror recorded.
//
// Real I/O is awaited by running the rig's context until a condition holds
// or a deadline passes; nothing sleeps for a fixed time.
//
// Use DayRigTest as the fixture (one double per suite, reset before each
// test), or make a DayRig over a ServiceDouble of your own.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/spawn.h"
#include "async/task.h"
#include "host/alerter.h"
#include "host/core_bootstrap.h"
#include "host/core_parts.h"
#include "host/session_controller.h"
#include "host/sign_in_tasks.h"
#include "host/supervisor.h"
#include "host/window_port.h"
#include "portal_test_support.h"
#include "service_double.h"
#include "store/notification_record.h"
#include "test_notifications_fake_bus.h"

namespace vorna::test {

struct DayRigOptions {
    // Start the fake org.gtk.Notifications server on the session bus.
    bool notification_server = true;
    // Passed to the bootstrap as they are.
    desktop::SecretRetrievalLimits secret_limits{};
    // The deadline of every wait that does not name its own.
    std::chrono::milliseconds default_deadline{60'000};
};

// One destination the double keeps.
struct DoubleDestination {
    std::int64_t id = 0;
    std::string device;
    bool dnd = false;
    std::string min_priority;
};

// The double's inbox as GET /control/state reports it.
struct DoubleInbox {
    std::vector<std::int64_t> ids;  // ascending
    std::optional<std::int64_t> read_watermark;
    std::optional<std::int64_t> delete_watermark;
    std::vector<std::string> tokens;             // the bearers it accepts
    int connections = 0;                         // live channel connections
    std::vector<std::string> connection_topics;  // all joined topics, over all connections
    std::vector<DoubleDestination> destinations;
    int held = 0;  // requests held by a "hold" fault
};

// One failure the core reported to crash reporting.
struct CapturedFailure {
    std::string kind;
    std::string detail;
};

class DayRig {
  public:
    // Makes the context, the data directory and the fake desktop services.
    // Check ready() (or setup_error()) before use.
    explicit DayRig(ServiceDouble& service, DayRigOptions options = {});
    ~DayRig();
    DayRig(const DayRig&) = delete;
    DayRig& operator=(const DayRig&) = delete;

    bool ready() const noexcept { return setup_error_.empty(); }
    const std::string& setup_error() const noexcept { return setup_error_; }

    // ---- the core ------------------------------------------------------

    // core_bootstrap over the double and the data directory, then the
    // rejection listener (as the session wiring installs it). A second call
    // drops the earlier parts first (a restart of the program).
    std::expected<void, std::string> bootstrap();
    // The record, the drivers started in order, and the network-change
    // restart on the default network monitor.
    void start_supervision();
    // What the default network monitor says when the network is back (or
    // gone): "network-changed" with that availability.
    void announce_network(bool available);

    // Desktop alerts as the application sets them up once the desktop knows
    // the program: the program's GApplication registered on the session bus
    // (posted through; it is not made the default), the alerter over the
    // store and the core,
    // allowed while the session is signed in (every mirrored view updates
    // it). Call after bootstrap(); false when the application could not
    // register. Posted alerts reach gtk_notifications().
    bool enable_alerting();
    const std::shared_ptr<host::AlertingHandle>& alerting() const { return alerting_; }

    host::CoreParts& parts() { return *parts_; }
    const std::shared_ptr<host::CoreParts>& parts_handle() const { return parts_; }
    const core::VornaHandle& core() const { return parts_->core; }
    store::Store& store() { return *parts_->store; }
    const std::shared_ptr<host::Supervision>& supervision() const { return supervision_; }

    // ---- waiting -------------------------------------------------------

    GMainContext* context() const noexcept { return context_; }
    // Runs the context until `done` holds; false when the deadline passed.
    bool run_until(const std::function<bool()>& done, std::optional<std::chrono::milliseconds> deadline = {});
    // Runs the context for a while without a condition (lets ready work
    // settle; never needed to wait for something that can be awaited).
    void run_for(std::chrono::milliseconds span);
    // Runs one task on the context to its end, or none when the deadline passed.
    template <class T>
    std::optional<async::ValueOf<T>> run(async::Task<T> task,
                                         std::optional<std::chrono::milliseconds> deadline = {}) {
        auto out = std::make_shared<std::optional<async::ValueOf<T>>>();
        auto handle = async::spawn_local(capture(std::move(task), out), context_);
        run_until([out] { return out->has_value(); }, deadline);
        if (!out->has_value()) handle.abort();
        return std::move(*out);
    }

    // Starts a task on the context and lets it run on its own; its value
    // lands in the slot when it ends (await it with run_until).
    template <class T>
    std::shared_ptr<std::optional<async::ValueOf<T>>> start(async::Task<T> task) {
        auto out = std::make_shared<std::optional<async::ValueOf<T>>>();
        async::spawn_local(capture(std::move(task), out), context_).detach();
        return out;
    }

    // ---- the session ---------------------------------------------------

    host::SessionView session_view();
    // Every view the session tasks and the rejection hop mirrored, in order.
    std::vector<host::SessionView> views() const;
    // The stored-session check of the start-up (spawned; see views()).
    void verify_stored_session();
    // "log-in": starts the device sign-in, waits for the double's pending
    // grant, approves it there and waits until the session is signed in.
    ::testing::AssertionResult sign_in_with_device_code();
    // The confirmed sign-out, run to its end.
    ::testing::AssertionResult sign_out();
    // The bearer the core holds, read through the credential store.
    std::optional<std::string> held_bearer();

    // ---- comparing with the double --------------------------------------

    DoubleInbox double_inbox();
    // Every visible row of the store, ascending by id (pending writes folded in).
    std::vector<store::NotificationRecord> store_rows();
    // The store shows exactly the double's notifications, and a row reads as
    // read exactly when the double's read watermark covers it.
    ::testing::AssertionResult store_matches_double();
    // Waits (running the context) until store_matches_double() holds.
    ::testing::AssertionResult await_store_matches_double(
        std::optional<std::chrono::milliseconds> deadline = {});

    // DELETE /auth/session at the double with this bearer: the double forgets
    // it and closes its live connections. The HTTP status, or the error.
    std::expected<long, std::string> revoke_at_double(const std::string& bearer);

    // ---- the desktop side -----------------------------------------------

    FakePortal& portal() { return *portal_; }
    // Null when the rig was made without it.
    FakeBusService* gtk_notifications() { return gtk_notifications_.get(); }
    std::vector<CapturedFailure> captured() const;

    const std::string& data_dir() const { return data_.path(); }
    std::filesystem::path program_dir() const;      // <data dir>/vorna
    std::filesystem::path credential_file() const;  // <data dir>/vorna/credentials
    std::filesystem::path store_file() const;       // <data dir>/vorna/store.sqlite

    ServiceDouble& service() { return *service_; }

  private:
    template <class T>
    static async::Task<void> capture(async::Task<T> task,
                                     std::shared_ptr<std::optional<async::ValueOf<T>>> out) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out->emplace();
        } else {
            out->emplace(co_await std::move(task));
        }
    }
    class RigWindow;
    void drop_core();

    ServiceDouble* service_;
    DayRigOptions options_;
    std::string setup_error_;
    GMainContext* context_ = nullptr;
    TempDir data_;
    std::unique_ptr<FakePortal> portal_;
    std::unique_ptr<FakeBusService> gtk_notifications_;

    std::shared_ptr<host::CoreParts> parts_;
    std::shared_ptr<host::Supervision> supervision_;
    host::SignalConnection network_restart_;
    std::unique_ptr<host::SignInRunner> sign_in_;
    std::shared_ptr<std::atomic<bool>> unlock_busy_;
    std::shared_ptr<host::AlertingHandle> alerting_;
    GApplication* application_ = nullptr;

    struct Shared {
        mutable std::mutex mutex;
        std::vector<host::SessionView> views;
        std::vector<CapturedFailure> captured;
        std::weak_ptr<host::AlertingHandle> alerting;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    // The window's port: the session tasks and the rejection hop tell it
    // every view.
    std::shared_ptr<host::WindowPort> window_;
};

// A fixture with a ready rig in `rig` (the double's ServiceDoubleTest below it).
class DayRigTest : public ServiceDoubleTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Override to change the rig's options.
    virtual DayRigOptions rig_options() const { return {}; }

    std::unique_ptr<DayRig> rig;
};

}  // namespace vorna::test
