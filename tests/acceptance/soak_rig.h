#pragma once

// What the fault soak and the suspend cycles share: a core built from the
// real HTTPS and WebSocket transports, a real store in a temporary directory
// and a fake credential store, running on virtual time that records every wait
// the core asks for; a second client of the double ("another device") that
// reads and deletes notifications over the API; the comparison of the store
// with the double's inbox; and the process resources a run must give back.

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/manual_clock.h"
#include "async/sleeper.h"
#include "async/task.h"
#include "core/vorna.h"
#include "fake_credential_store.h"
#include "service_double.h"
#include "store/store.h"
#include "transport/ws_connection.h"

namespace vorna::soak {

// The seed of a run: VORNA_SOAK_SEED when set (to replay a failure), else
// `fallback`. Printed so that every run can be replayed.
std::uint64_t soak_seed(std::uint64_t fallback);

// Virtual time that remembers every wait asked of it.
class RecordingSleeper final : public async::Sleeper {
  public:
    struct Wait {
        std::uint64_t at_ms;
        std::uint64_t ms;
    };

    async::Task<void> sleep(std::uint64_t ms) override;

    async::ManualClock& clock() { return clock_; }
    std::vector<Wait> waits() const;

  private:
    async::ManualClock clock_;
    mutable std::mutex mutex_;
    std::vector<Wait> waits_;
};

// A connector whose connections note the virtual time and the credential
// generation of every connection attempt.
class RecordingConnector final : public transport::WebSocketConnector {
  public:
    struct Attempt {
        std::uint64_t at_ms;
        std::uint64_t generation;
    };
    struct Log {
        std::mutex mutex;
        std::vector<Attempt> attempts;
    };

    RecordingConnector(std::shared_ptr<transport::WebSocketConnector> inner, std::function<Attempt()> stamp);
    std::shared_ptr<transport::WebSocketConnection> new_connection() override;
    std::vector<Attempt> attempts() const;

  private:
    std::shared_ptr<transport::WebSocketConnector> inner_;
    std::function<Attempt()> stamp_;
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// The waits the back-off may take for this jitter, one per step.
std::vector<std::uint64_t> backoff_waits_for(std::uint64_t jitter);

// The core under test. Made on the test's thread before the scenario runs.
struct SoakCore {
    std::string data_dir;
    store::StoreHandle store;
    std::shared_ptr<core::test::FakeCredentialStore> credentials =
        std::make_shared<core::test::FakeCredentialStore>();
    std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
    std::shared_ptr<RecordingConnector> connector;
    core::VornaHandle core;
    std::uint64_t jitter = 0;

    ~SoakCore();
};

// Builds the core against `service` with `token` as the stored bearer. Short
// transport limits keep a silent peer from stalling a run for long.
std::unique_ptr<SoakCore> make_soak_core(test::ServiceDouble& service, const std::string& token);

// Another client of the same account, talking to the double's API directly
// (blocking; the double is another process).
class OtherDevice {
  public:
    OtherDevice(const test::ServiceDouble& service, std::string token);
    // The status, or 0 when no answer came.
    long call(std::string_view method, std::string_view path, std::string* body = nullptr) const;
    bool mark_all_read() const { return call("POST", "/notifications/mark-read") == 200; }
    bool delete_one(std::int64_t id) const {
        return call("DELETE", "/notifications/" + std::to_string(id)) == 204;
    }
    bool delete_all() const { return call("DELETE", "/notifications") == 200; }

  private:
    std::string base_;
    std::string ca_file_;
    std::string token_;
};

// One notification as the double holds it, and the read flag a client
// should show for it.
struct ExpectedNotification {
    std::int64_t id = 0;
    std::string application;
    std::string event;
    std::optional<std::string> description;
    std::optional<std::string> url;
    std::optional<std::int64_t> source_id;
    std::string priority;
    std::int64_t date_seconds = 0;
    bool read = false;
};

// The double's inbox right now, or why it could not be read.
std::optional<std::vector<ExpectedNotification>> double_inbox(test::ServiceDouble& service,
                                                              const OtherDevice& device, std::string* why);
std::vector<std::int64_t> double_ids(test::ServiceDouble& service);
// Every id the double holds and whether it is read, from its state alone (no
// API call per notification); none when the state could not be read.
std::optional<std::map<std::int64_t, bool>> double_read_flags(test::ServiceDouble& service);

// Empty when the store holds exactly the double's inbox; otherwise the first
// differences, one per line.
std::string compare_store_with(store::Store& store, const std::vector<ExpectedNotification>& expected);

// Open file descriptors of this process.
std::size_t open_descriptors();
// GLib sources attached to `context` and not yet destroyed (spawned tasks,
// timers and wake-ups all live as sources there).
std::size_t attached_sources(GMainContext* context);

// Whether the double holds a live connection joined on "sync".
bool double_has_sync_connection(test::ServiceDouble& service);
// Whether some live connection of the double has joined `topic`.
bool double_has_joined(test::ServiceDouble& service, std::string_view topic);
// How many live connections the double holds.
std::size_t double_connection_count(test::ServiceDouble& service);

// A notification with varied content, as a JSON object for the double.
std::string varied_notification_json(std::uint64_t draw);

}  // namespace vorna::soak
