#pragma once

// The program's notions of time: the monotonic and boot-time clocks read
// together (a suspend shows as a gap between them), the local time for the
// window's day sections, whether the desktop shows 12- or 24-hour times (and
// following changes of that), the locale's AM/PM words, and a timer
// descriptor on the GLib main loop for the midnight rollover.

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorna::desktop {

struct ClockStamp {
    std::uint64_t monotonic_seconds = 0;
    std::uint32_t monotonic_nanoseconds = 0;
    std::uint64_t boottime_seconds = 0;
    std::uint32_t boottime_nanoseconds = 0;
    bool operator==(const ClockStamp&) const = default;
};

class Clock {
  public:
    virtual ~Clock() = default;
    virtual ClockStamp now() const = 0;
};

// CLOCK_MONOTONIC then CLOCK_BOOTTIME; a failing reading stays zero.
ClockStamp clock_now();
std::shared_ptr<Clock> system_clock();

struct DateTimeUnref {
    void operator()(GDateTime* value) const { g_date_time_unref(value); }
};
using DateTimePtr = std::unique_ptr<GDateTime, DateTimeUnref>;

class LocalClock {
  public:
    virtual ~LocalClock() = default;
    virtual DateTimePtr now() const = 0;
};

// The local date and time now (the epoch in UTC if the zone cannot say).
std::shared_ptr<LocalClock> system_local_clock();

enum class ClockFormat { TwelveHour, TwentyFourHour };
enum class ClockFormatSource { Portal, Settings, None };

// "12h" / "24h", unwrapping boxed variants ("v") until a string.
std::optional<ClockFormat> clock_format_from_variant(GVariant* value);
// What the locale says: twelve-hour only when its AM/PM word shows in its time.
ClockFormat locale_clock_format();
// The locale's AM (false) or PM (true) word; empty when it has none.
std::string meridiem_label(bool pm);

struct ClockFormatOptions;

// The result of `read_clock_format`: where the format came from, the current
// value, and the listeners told (in order) when it really changes.
class ClockFormatWatcher {
  public:
    ~ClockFormatWatcher();
    ClockFormatWatcher(const ClockFormatWatcher&) = delete;
    ClockFormatWatcher& operator=(const ClockFormatWatcher&) = delete;

    ClockFormatSource source() const { return source_; }
    ClockFormat format() const { return state_->format; }
    void add_clock_format_listener(std::function<void(ClockFormat)> listener);
    // Stores the value and tells every listener when it differs.
    void set_clock_format(ClockFormat format);

  private:
    friend std::unique_ptr<ClockFormatWatcher> read_clock_format_with(const ClockFormatOptions&);
    struct State {
        ClockFormat format = ClockFormat::TwentyFourHour;
        std::vector<std::function<void(ClockFormat)>> listeners;
    };
    ClockFormatWatcher() = default;
    static void on_portal_signal(GDBusProxy*, const char*, const char* signal, GVariant* parameters,
                                 gpointer self);
    static void on_settings_changed(GSettings* settings, const char* key, gpointer self);

    ClockFormatSource source_ = ClockFormatSource::None;
    GDBusProxy* proxy_ = nullptr;
    GSettings* settings_ = nullptr;
    gulong handler_ = 0;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct ClockFormatOptions {
    // How long the D-Bus part may take before it is cancelled.
    std::chrono::milliseconds portal_deadline{1000};
    // Where "org.gnome.desktop.interface" is looked up; none = the default source.
    GSettingsSchemaSource* schema_source = nullptr;
    // Backend of the interface settings; none = GSettings' default.
    GSettingsBackend* settings_backend = nullptr;
};

// Portal Settings first, then GSettings, then the locale. Synchronous, on the
// main thread; the D-Bus part is cancelled after the deadline.
std::unique_ptr<ClockFormatWatcher> read_clock_format();
std::unique_ptr<ClockFormatWatcher> read_clock_format_with(const ClockFormatOptions& options);

enum class TimerOutcome { Fired, ClockChanged, Failed };

// Reads the expiry count of a timer descriptor: bytes read, or -1 with errno.
using TimerRead = std::function<ssize_t(int fd, std::uint64_t* expirations)>;

// A source (not attached) that reads the descriptor on each wake-up and
// reports what it said; it stays attached whatever the outcome.
GSource* timerfd_source(int fd, std::function<void(TimerOutcome)> callback);
GSource* timerfd_source(int fd, std::function<void(TimerOutcome)> callback, TimerRead read);

}  // namespace vorna::desktop
