#pragma once

// The core's service signals: the wake-ups its long-running services wait
// on, the activity the window shows, the sync pass's single-flight flag, the
// alert destination id, the settings-save status moves, and the reset that
// keeps the services consistent when the credentials change.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "async/task.h"

namespace vorna::core {

struct Vorna;

enum class ChannelState : std::uint8_t { Offline = 0, Connecting = 1, Live = 2 };

struct ServiceActivity {
    bool syncing = false;
    ChannelState channel = ChannelState::Offline;

    friend bool operator==(const ServiceActivity&, const ServiceActivity&) = default;
};

// What the window's status line shows.
enum class ActivityStatus : std::uint8_t { Offline = 0, Connecting = 1, Syncing = 2, Live = 3 };

// --- wake-ups ----------------------------------------------------------------

void request_registration(Vorna& core);
// The next registration is forced.
void request_reregistration(Vorna& core);
// Sync, registration, settings save, in this order.
void wake_all_services(Vorna& core);
// Completes once `credential_generation` differs from `snapshot`. The task
// holds the core.
async::Task<void> wait_credential_change(std::shared_ptr<Vorna> core, std::uint64_t snapshot);

// --- activity ------------------------------------------------------------------

// Listeners are told only when the value changed.
void raise_sync_activity(Vorna& core);
void lower_sync_activity(Vorna& core);
void set_channel_state(Vorna& core, ChannelState state);
void lower_channel_activity(Vorna& core);
// Syncing only while the channel is Live and a pass runs; Offline and
// Connecting whatever the pass does.
ActivityStatus activity_status(Vorna& core);

// Lowers the sync activity when released (once); does nothing when the core is gone.
class [[nodiscard]] SyncActivityGuard {
  public:
    SyncActivityGuard() = default;
    explicit SyncActivityGuard(std::weak_ptr<Vorna> core) : core_(std::move(core)) {}
    SyncActivityGuard(SyncActivityGuard&& other) noexcept : core_(std::exchange(other.core_, {})) {}
    SyncActivityGuard& operator=(SyncActivityGuard&& other) noexcept;
    SyncActivityGuard(const SyncActivityGuard&) = delete;
    SyncActivityGuard& operator=(const SyncActivityGuard&) = delete;
    ~SyncActivityGuard() { end_sync_activity(); }

    void end_sync_activity();
    // Lets go without lowering: another pass took the activity over.
    void hand_over() noexcept { core_.reset(); }

  private:
    std::weak_ptr<Vorna> core_;
};

// Raises the sync activity; the guard lowers it.
SyncActivityGuard begin_sync_activity(const std::shared_ptr<Vorna>& core);

// --- sync single flight --------------------------------------------------------

// Clears the flag it set when released; releasing twice clears once.
class [[nodiscard]] SyncFlagGuard {
  public:
    explicit SyncFlagGuard(std::atomic<bool>& flag) : flag_(&flag) {}
    SyncFlagGuard(SyncFlagGuard&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    SyncFlagGuard& operator=(SyncFlagGuard&& other) noexcept;
    SyncFlagGuard(const SyncFlagGuard&) = delete;
    SyncFlagGuard& operator=(const SyncFlagGuard&) = delete;
    ~SyncFlagGuard() { end_sync_flag(); }

    void end_sync_flag() noexcept;

  private:
    std::atomic<bool>* flag_;
};

// A guard when this call set the flag from clear; none when a pass holds it
// (the flag is left alone).
std::optional<SyncFlagGuard> try_begin_sync(std::atomic<bool>& flag);

// --- alert destination ---------------------------------------------------------

// Stores `id` and takes it as the alert destination (waking the alert-topic
// watcher); the same non-zero id does nothing, a store failure changes nothing.
void set_alert_destination(Vorna& core, std::int64_t id);
// Clears the stored id (a failure is dropped) and the held one, and wakes the watcher.
void forget_alert_destination(Vorna& core);

// --- credentials ----------------------------------------------------------------

// Drops the registered destination, moves the credential generation, drops
// the settings work submitted under the earlier credentials, wakes every
// service, resets the settings-save status and wipes the notification cache
// (under the cache write lock), then tells the destination listeners when a
// destination was dropped. The bearer itself is the caller's.
void reset_after_credentials_change(Vorna& core);

// --- settings-save status and destination revision -------------------------------

void mark_save_submitted(Vorna& core);
void mark_save_round(Vorna& core);
void mark_save_retrying(Vorna& core);
void mark_save_failed(Vorna& core);

std::uint64_t destination_revision_value(const Vorna& core);
bool destination_revision_is(const Vorna& core, std::uint64_t value);
// Raises the settings-save wake-up, then tells the destination listeners.
void notify_destination_changed(Vorna& core);

}  // namespace vorna::core
