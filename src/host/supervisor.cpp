/*
 * Starts driver coroutines and starts them again after they have ended, prompted by events and not
 * by a timer for each driver. Two triggers, the suspend watchdog and the network signal, hold the
 * Supervision record weakly and meet in restart_drivers_weak, so both fall silent once the record
 * is gone. The sweep hands each DriverSpec to start_driver, which spawns driver_task around a
 * fresh run. Copies of a DriverSpec share one DriverRestartState, where the task handle and the
 * generation live, so a copy sees the same running task.
 */
#include "host/supervisor.h"

#include <format>
#include <utility>

#include "base/log.h"

namespace vorna::host {

ClockTime clock_difference(ClockTime later, ClockTime earlier) {
    if (later <= earlier) return {};
    ClockTime result;
    result.seconds = later.seconds - earlier.seconds;
    if (later.nanoseconds >= earlier.nanoseconds) {
        result.nanoseconds = later.nanoseconds - earlier.nanoseconds;
    } else {
        // later > earlier with fewer nanoseconds means more seconds: borrow one.
        result.seconds -= 1;
        // The inner difference is positive here, so the unsigned arithmetic stays in range. 5 s
        // 200,000,000 ns minus 3 s 700,000,000 ns: seconds go from 2 to 1, nanoseconds become
        // 1,000,000,000 − 500,000,000, giving 1.5 s.
        result.nanoseconds = 1'000'000'000U - (earlier.nanoseconds - later.nanoseconds);
    }
    return result;
}

ClockTime monotonic_of(const desktop::ClockStamp& stamp) {
    return {stamp.monotonic_seconds, stamp.monotonic_nanoseconds};
}

ClockTime boottime_of(const desktop::ClockStamp& stamp) {
    return {stamp.boottime_seconds, stamp.boottime_nanoseconds};
}

DriverSpec driver_spec_new(std::string name, DriverFactory factory) {
    DriverSpec spec;
    spec.name = std::move(name);
    spec.factory = std::move(factory);
    spec.restart_state = std::make_shared<DriverRestartState>();
    return spec;
}

DriverSpec with_restart_hook(DriverSpec spec, std::function<void()> hook) {
    spec.hook = std::move(hook);
    return spec;
}

DriverSpec with_restart_hook(DriverSpec spec, core::VornaHandle core) {
    return with_restart_hook(std::move(spec), [core = std::move(core)] { core::wake_all_services(*core); });
}

bool driver_running(const DriverSpec& spec) {
    return spec.restart_state && spec.restart_state->task.running();
}

async::Task<void> driver_task(async::Task<DriverOutcome> run, std::string name,
                              std::weak_ptr<DriverRestartState> state, std::uint64_t generation,
                              CrashCapture capture) {
    const DriverOutcome outcome = co_await std::move(run);
    if (!outcome) {
        std::string kind = std::format("the {} driver exited", name);
        log_warning(std::format("{} ({})", kind, outcome.error()));
        // The kind leaves out the error text, so different errors of one driver share a grouping
        // key. It may be moved only now, after the log line has used it.
        if (capture) capture(std::move(kind), outcome.error());
    }
    // The lock fails when the specs sharing this state were destroyed during the run; then there
    // is no handle left to clear.
    if (const auto strong = state.lock(); strong && strong->generation == generation) {
        // Only this start's own handle: a newer start keeps its handle.
        strong->task.detach();
    }
}

void start_driver(const DriverSpec& spec, const CrashCapture& capture) {
    DriverRestartState& state = *spec.restart_state;
    if (state.task.running()) return;
    // Counted before the spawn and passed to the task by value, so that at its end the task can
    // tell its own start from a later one.
    state.generation += 1;
    const std::uint64_t generation = state.generation;
    auto handle =
        async::spawn_local(driver_task(spec.factory(), spec.name, spec.restart_state, generation, capture));
    // The old handle (of an ended task) is dropped here; dropping only detaches.
    state.task = std::move(handle);
}

std::shared_ptr<Supervision> supervision_new(std::vector<DriverSpec> drivers,
                                             std::shared_ptr<const desktop::Clock> clock,
                                             std::function<void()> request_reregistration,
                                             CrashCapture capture) {
    auto record = std::make_shared<Supervision>();
    record->drivers = std::move(drivers);
    // Must be read before the next statement moves `clock` away and leaves it null.
    record->last_forced_reregistration = boottime_of(clock->now());
    record->clock = std::move(clock);
    record->request_reregistration = std::move(request_reregistration);
    record->capture = std::move(capture);
    return record;
}

void start_drivers(const Supervision& supervision) {
    for (const DriverSpec& spec : supervision.drivers) start_driver(spec, supervision.capture);
}

void restart_drivers(Supervision& supervision) {
    for (const DriverSpec& spec : supervision.drivers) {
        if (spec.hook) spec.hook();
        start_driver(spec, supervision.capture);
    }
    const ClockTime now = boottime_of(supervision.clock->now());
    // A boot-time clock earlier than the stamp should not happen; if it does,
    // nothing is forced and the stamp stays.
    if (now < supervision.last_forced_reregistration) return;
    // With the stamp at 1000 s, a sweep at 1299 s stops here; one at 1300 s goes on and becomes
    // the new stamp.
    if (clock_difference(now, supervision.last_forced_reregistration) < kReregistrationSpacing) return;
    supervision.last_forced_reregistration = now;
    if (supervision.request_reregistration) supervision.request_reregistration();
}

void restart_drivers_weak(const std::weak_ptr<Supervision>& supervision) {
    // The locked pointer keeps the record alive for the whole sweep, even if a hook drops the last
    // other reference.
    if (const auto strong = supervision.lock()) restart_drivers(*strong);
}

// A boot-time delta of 70 s with a monotonic delta of 10 s means 60 s of suspend.
ClockTime suspend_gap(const desktop::ClockStamp& now, const desktop::ClockStamp& previous) {
    const ClockTime boot = clock_difference(boottime_of(now), boottime_of(previous));
    const ClockTime mono = clock_difference(monotonic_of(now), monotonic_of(previous));
    return clock_difference(boot, mono);
}

void watchdog_tick(SuspendWatchdog& watchdog) {
    const desktop::ClockStamp now = watchdog.clock->now();
    const ClockTime gap = suspend_gap(now, watchdog.previous);
    // Stored before the threshold test, so gaps do not add up over ticks: two suspends of 3 s in
    // separate ticks cause no sweep at a threshold of 5 s.
    watchdog.previous = now;
    if (gap < watchdog.threshold) return;
    restart_drivers_weak(watchdog.record);
}

namespace {

// Both pointers are taken by value, so the coroutine frame keeps the watchdog and the sleeper
// alive. The loop has no exit of its own.
async::Task<void> watchdog_loop(std::shared_ptr<SuspendWatchdog> watchdog,
                                std::shared_ptr<async::Sleeper> sleeper) {
    for (;;) {
        co_await sleeper->sleep(kWatchdogIntervalMs);
        watchdog_tick(*watchdog);
    }
}

// GLib calls this when the closure is finalized, for instance after a disconnect; it frees the
// weak pointer allocated in connect_network_restart.
void release_weak_record(gpointer data, GClosure*) {
    delete static_cast<std::weak_ptr<Supervision>*>(data);
}

void on_network_changed(GNetworkMonitor*, gboolean network_available, gpointer data) {
    // The signal also reports a lost network, when restarting drivers would be of no use.
    if (!network_available) return;
    restart_drivers_weak(*static_cast<std::weak_ptr<Supervision>*>(data));
}

}  // namespace

async::JoinHandle<void> start_suspend_watchdog(std::weak_ptr<Supervision> record,
                                               std::shared_ptr<const desktop::Clock> clock,
                                               std::shared_ptr<async::Sleeper> sleeper) {
    auto watchdog = std::make_shared<SuspendWatchdog>();
    watchdog->previous = clock->now();
    watchdog->clock = std::move(clock);
    watchdog->record = std::move(record);
    return async::spawn_local(watchdog_loop(std::move(watchdog), std::move(sleeper)));
}

SignalConnection::SignalConnection(gpointer instance, gulong handler)
    : instance_(g_object_ref(instance)), handler_(handler) {}

SignalConnection::SignalConnection(SignalConnection&& other) noexcept
    : instance_(std::exchange(other.instance_, nullptr)), handler_(std::exchange(other.handler_, 0)) {}

SignalConnection& SignalConnection::operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
        // Without this the old handler would stay connected and the old instance's reference would
        // leak.
        disconnect();
        instance_ = std::exchange(other.instance_, nullptr);
        handler_ = std::exchange(other.handler_, 0);
    }
    return *this;
}

SignalConnection::~SignalConnection() {
    disconnect();
}

void SignalConnection::disconnect() noexcept {
    if (instance_ == nullptr) return;
    // The handler may already have been removed by other means, and GLib warns when asked to
    // disconnect an unknown id.
    if (handler_ != 0 && g_signal_handler_is_connected(instance_, handler_)) {
        g_signal_handler_disconnect(instance_, handler_);
    }
    handler_ = 0;
    // Released last, as the calls above need a live instance. The null left behind turns a second
    // disconnect into a no-op.
    g_object_unref(std::exchange(instance_, nullptr));
}

SignalConnection connect_network_restart(std::weak_ptr<Supervision> record, GNetworkMonitor* monitor) {
    // The default monitor is borrowed from GLib; SignalConnection takes its own reference, so
    // nothing is released here.
    if (monitor == nullptr) monitor = g_network_monitor_get_default();
    const gulong handler = g_signal_connect_data(monitor, "network-changed", G_CALLBACK(on_network_changed),
                                                 new std::weak_ptr<Supervision>(std::move(record)),
                                                 release_weak_record, GConnectFlags{});
    return SignalConnection(monitor, handler);
}

}  // namespace vorna::host
