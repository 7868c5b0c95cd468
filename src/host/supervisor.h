#pragma once

// Keeping the core's long-running services alive.
//
// The drivers "sync", "registration" and "settings-save" run as tasks on the
// main context. A driver whose task still runs is left alone; one that ended
// (either way) is started again only by a restart sweep: when the machine
// comes back from a suspend (seen by the watchdog as a gap between the
// boot-time and the monotonic clock), when the network becomes available and
// when the window becomes active. There is no retry timer: a driver that
// keeps failing is not hammered, and a sweep also wakes every core service so
// their own back-offs end at once. At most once every 300 s of boot time a
// sweep asks the registration service to register again.
//
// Everything here runs on the main thread.

#include <gio/gio.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <format>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/sleeper.h"
#include "async/spawn.h"
#include "async/task.h"
#include "core/vorna.h"
#include "desktop/clock.h"

namespace vorna::host {

// A reading of one clock, or a duration: whole seconds and nanoseconds
// (always below 1,000,000,000).
struct ClockTime {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    friend auto operator<=>(const ClockTime&, const ClockTime&) = default;
};

// later − earlier, or zero when later is the earlier one (never wraps).
ClockTime clock_difference(ClockTime later, ClockTime earlier);

// The two halves of a desktop clock reading. The monotonic clock stops while
// the machine is suspended; the boot-time clock does not.
ClockTime monotonic_of(const desktop::ClockStamp& stamp);
ClockTime boottime_of(const desktop::ClockStamp& stamp);

// How a driver run ended: the error's display text on failure.
using DriverOutcome = std::expected<void, std::string>;
// Each call makes a fresh driver run.
using DriverFactory = std::function<async::Task<DriverOutcome>()>;
// Reports a failure to crash reporting: the kind (its grouping key) and the
// detail text.
using CrashCapture = std::function<void(std::string kind, std::string detail)>;

// Shared with the running task, which holds it weakly.
struct DriverRestartState {
    // How many times the driver was started.
    std::uint64_t generation = 0;
    // The task of the latest start, until that task clears it at its end.
    async::JoinHandle<void> task;
};

struct DriverSpec {
    std::string name;
    DriverFactory factory;
    std::shared_ptr<DriverRestartState> restart_state;
    // Run by every restart sweep just before start_driver, running or not.
    std::function<void()> hook;
};

// A DriverSpec with a fresh restart state (generation 0, no task) and no hook.
DriverSpec driver_spec_new(std::string name, DriverFactory factory);
// The DriverSpec with `hook` in place of any earlier one.
DriverSpec with_restart_hook(DriverSpec spec, std::function<void()> hook);
// The "sync" driver's hook: every sweep wakes all core services (the hook
// holds the core).
DriverSpec with_restart_hook(DriverSpec spec, core::VornaHandle core);

// A driver run of the core (a service returning nothing or its error) as the
// supervisor takes it: the error becomes its display text.
template <typename Error>
async::Task<DriverOutcome> driver_outcome_of(async::Task<std::expected<void, Error>> run) {
    auto outcome = co_await std::move(run);
    if (!outcome) co_return std::unexpected(std::format("{}", outcome.error()));
    co_return DriverOutcome{};
}

// Whether the task of the latest start still runs.
bool driver_running(const DriverSpec& spec);

// Starts the driver unless its task still runs: generation + 1, a fresh run
// from the factory wrapped in driver_task, spawned on the thread-default main
// context; the new handle replaces the old one.
void start_driver(const DriverSpec& spec, const CrashCapture& capture);

// One driver run: awaits it; an error is logged at WARNING "the {name} driver
// exited ({error})" and reported once as kind "the {name} driver exited" with
// the error text as detail; then the task handle is cleared, but only when no
// newer start has replaced it.
async::Task<void> driver_task(async::Task<DriverOutcome> run, std::string name,
                              std::weak_ptr<DriverRestartState> state, std::uint64_t generation,
                              CrashCapture capture);

// The supervisor's record: the drivers in their order ("sync",
// "registration", "settings-save"), the clock, and the boot-time stamp of the
// last forced re-registration.
struct Supervision {
    std::vector<DriverSpec> drivers;
    std::shared_ptr<const desktop::Clock> clock;
    ClockTime last_forced_reregistration;
    // Marks the registration as forced and wakes the registration service.
    std::function<void()> request_reregistration;
    CrashCapture capture;
};

// The record, with the stamp read from `clock` now: no forced
// re-registration within the first 300 s.
std::shared_ptr<Supervision> supervision_new(std::vector<DriverSpec> drivers,
                                             std::shared_ptr<const desktop::Clock> clock,
                                             std::function<void()> request_reregistration,
                                             CrashCapture capture);

// Starts every driver in order (without the hooks): the session's start.
void start_drivers(const Supervision& supervision);

// The restart sweep: for each driver its hook, then start_driver; then a
// forced re-registration when at least 300 s of boot time passed since the
// last one (and the clock did not go back).
void restart_drivers(Supervision& supervision);
// The sweep when the record still exists, else nothing.
void restart_drivers_weak(const std::weak_ptr<Supervision>& supervision);

inline constexpr ClockTime kReregistrationSpacing{300, 0};

// The time the machine spent suspended between two readings: the boot-time
// delta minus the monotonic delta, each delta and the result never below 0.
ClockTime suspend_gap(const desktop::ClockStamp& now, const desktop::ClockStamp& previous);

inline constexpr std::uint64_t kWatchdogIntervalMs = 10'000;
inline constexpr ClockTime kSuspendThreshold{5, 0};

struct SuspendWatchdog {
    desktop::ClockStamp previous;
    std::shared_ptr<const desktop::Clock> clock;
    ClockTime threshold = kSuspendThreshold;
    std::weak_ptr<Supervision> record;
};

// One tick: measure the gap since the previous reading, keep the new reading,
// and sweep when the gap reaches the threshold and the record still exists.
void watchdog_tick(SuspendWatchdog& watchdog);

// Reads the first stamp now (so a suspend before the first tick is seen too)
// and spawns, on the thread-default main context, a task that ticks every
// 10,000 ms of `sleeper` time for as long as it runs. Dropping the handle lets
// it run for the life of the main loop.
async::JoinHandle<void> start_suspend_watchdog(std::weak_ptr<Supervision> record,
                                               std::shared_ptr<const desktop::Clock> clock,
                                               std::shared_ptr<async::Sleeper> sleeper);

// A signal handler connected for as long as this object lives.
class SignalConnection {
  public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong handler);
    SignalConnection(SignalConnection&& other) noexcept;
    SignalConnection& operator=(SignalConnection&& other) noexcept;
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection();

    bool connected() const noexcept { return handler_ != 0; }
    void disconnect() noexcept;

  private:
    gpointer instance_ = nullptr;  // a strong reference
    gulong handler_ = 0;
};

// Connects "network-changed" of `monitor` (null: the default monitor) to a
// sweep that runs only when the network is reported available and the record
// still exists.
SignalConnection connect_network_restart(std::weak_ptr<Supervision> record,
                                         GNetworkMonitor* monitor = nullptr);

}  // namespace vorna::host
