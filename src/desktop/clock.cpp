/*
 * Supplies clock readings, the 12- or 24-hour preference and a timer source for the GLib main
 * loop. read_clock_format_with asks the settings portal, then GSettings, then the locale, and the
 * first one to yield a format decides which object the watcher keeps and listens to; with the
 * locale there is none. Both signal handlers lead to set_clock_format, which drops repeats and
 * tells the listeners. The handlers hold a bare pointer to the watcher, so its destructor
 * disconnects them before releasing the object.
 */
#include "desktop/clock.h"

#include <glib-unix.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/log.h"

namespace vorna::desktop {

namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kClockFormatKey = "clock-format";
constexpr gint64 kAfternoon = 978354000;  // 2001-01-01 13:00:00 UTC
constexpr gint64 kMorning = 978339600;    // 2001-01-01 09:00:00 UTC

// On failure the outputs are left untouched, which is how a stamp keeps its initial zeros.
// Nanoseconds always end up below one second: a value of 1,500,000,000 would add 1 to the seconds
// and leave 500,000,000.
void read_clock(clockid_t id, std::uint64_t& seconds, std::uint32_t& nanoseconds) {
    timespec value{};
    if (clock_gettime(id, &value) != 0) return;
    seconds =
        static_cast<std::uint64_t>(value.tv_sec) + static_cast<std::uint64_t>(value.tv_nsec / 1'000'000'000);
    nanoseconds = static_cast<std::uint32_t>(value.tv_nsec % 1'000'000'000);
}

class SystemClock final : public Clock {
  public:
    ClockStamp now() const override { return clock_now(); }
};

class SystemLocalClock final : public LocalClock {
  public:
    DateTimePtr now() const override {
        if (GDateTime* local = g_date_time_new_now_local()) return DateTimePtr(local);
        if (GDateTime* epoch = g_date_time_new_from_unix_utc(0)) return DateTimePtr(epoch);
        // g_error ends the process, so callers never receive a null pointer and no return has to
        // follow.
        g_error("%s", "the epoch is a date");
    }
};

// Formatting in UTC keeps the sample hours fixed: in the local zone 13:00 could turn into a
// morning hour. No value means that the date could not be made or formatted.
std::optional<std::string> format_utc(gint64 instant, const char* format) {
    GDateTime* time = g_date_time_new_from_unix_utc(instant);
    if (time == nullptr) return std::nullopt;
    gchar* text = g_date_time_format(time, format);
    g_date_time_unref(time);
    if (text == nullptr) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
}

// The match is exact. Null or unknown text gives no value, which sends the first read on to its
// next source and makes a change signal leave the current format alone.
std::optional<ClockFormat> clock_format_from_text(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view value(text);
    if (value == "12h") return ClockFormat::TwelveHour;
    if (value == "24h") return ClockFormat::TwentyFourHour;
    return std::nullopt;
}

// The key must exist in the schema, as GSettings aborts the program on an unknown one;
// read_clock_format_with checks that before it calls this.
std::optional<ClockFormat> settings_clock_format(GSettings* settings) {
    gchar* text = g_settings_get_string(settings, kClockFormatKey);
    const auto format = clock_format_from_text(text);
    g_free(text);
    return format;
}

// The 1000 ms limit holds for this one call, while the cancellable carries the deadline for the
// whole D-Bus part. An error, a timeout and an unknown value all give nothing.
std::optional<ClockFormat> portal_read(GDBusProxy* proxy, const char* method, GCancellable* cancellable) {
    GVariant* reply =
        g_dbus_proxy_call_sync(proxy, method, g_variant_new("(ss)", kInterfaceSchema, kClockFormatKey),
                               G_DBUS_CALL_FLAGS_NONE, 1000, cancellable, nullptr);
    if (reply == nullptr) return std::nullopt;
    std::optional<ClockFormat> format;
    // Asking an empty tuple for its first child would be a GLib usage error, hence the count
    // first.
    if (g_variant_n_children(reply) > 0) {
        GVariant* first = g_variant_get_child_value(reply, 0);
        format = clock_format_from_variant(first);
        g_variant_unref(first);
    }
    g_variant_unref(reply);
    return format;
}

// Cancels the D-Bus part of the read after the deadline, whatever the bus
// does; it keeps its own reference, as it may outlive the read.
void start_watchdog(GCancellable* cancellable, std::chrono::milliseconds deadline) {
    // The reference is taken before the thread starts, since the caller may drop its own before
    // the thread first runs. The thread is not stopped by a quick read: it sleeps out the deadline
    // and then cancels an object the read has finished with.
    g_object_ref(cancellable);
    std::thread([cancellable, deadline] {
        std::this_thread::sleep_for(deadline);
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
    }).detach();
}

struct TimerSourceData {
    std::function<void(TimerOutcome)> callback;
    TimerRead read;
};

gboolean on_timer_ready(int descriptor, GIOCondition, gpointer user_data) {
    auto* state = static_cast<TimerSourceData*>(user_data);
    std::uint64_t expirations = 0;
    // Clearing errno keeps an old ECANCELED from being taken for a clock change if the supplied
    // reader fails without setting it.
    errno = 0;
    // The read also resets the expiry count; without it the descriptor would stay readable and
    // wake the loop again at once. A count of zero bytes is treated as a failure.
    const ssize_t got = state->read(descriptor, &expirations);
    // A clock set while the timer was armed with cancel-on-set shows as
    // ECANCELED: the day may have changed under us.
    TimerOutcome outcome = TimerOutcome::Failed;
    if (got > 0) {
        outcome = TimerOutcome::Fired;
    } else if (got < 0 && errno == ECANCELED) {
        outcome = TimerOutcome::ClockChanged;
    }
    state->callback(outcome);
    return G_SOURCE_CONTINUE;
}

}  // namespace

ClockStamp clock_now() {
    ClockStamp stamp;
    read_clock(CLOCK_MONOTONIC, stamp.monotonic_seconds, stamp.monotonic_nanoseconds);
    read_clock(CLOCK_BOOTTIME, stamp.boottime_seconds, stamp.boottime_nanoseconds);
    return stamp;
}

std::shared_ptr<Clock> system_clock() {
    return std::make_shared<SystemClock>();
}

std::shared_ptr<LocalClock> system_local_clock() {
    return std::make_shared<SystemLocalClock>();
}

// The loop owns exactly one reference at a time, so the caller's stays intact. A string "12h"
// boxed twice takes two turns to reach; a null value or a box holding anything but a string gives
// nothing.
std::optional<ClockFormat> clock_format_from_variant(GVariant* value) {
    GVariant* current = value != nullptr ? g_variant_ref(value) : nullptr;
    while (current != nullptr && !g_variant_is_of_type(current, G_VARIANT_TYPE_STRING)) {
        if (!g_variant_is_of_type(current, G_VARIANT_TYPE_VARIANT)) {
            g_variant_unref(current);
            return std::nullopt;
        }
        GVariant* inner = g_variant_get_variant(current);
        g_variant_unref(current);
        current = inner;
    }
    if (current == nullptr) return std::nullopt;
    const auto format = clock_format_from_text(g_variant_get_string(current, nullptr));
    g_variant_unref(current);
    return format;
}

// Formats 13:00 and looks for the locale's own afternoon word in it: "01:00:00 PM" contains "PM"
// and means twelve-hour, "13:00:00" does not. The check for an empty word is needed because an
// empty string is found in any text.
ClockFormat locale_clock_format() {
    const auto time = format_utc(kAfternoon, "%X");
    const auto meridiem = format_utc(kAfternoon, "%p");
    if (!time || !meridiem || meridiem->empty() || time->find(*meridiem) == std::string::npos) {
        return ClockFormat::TwentyFourHour;
    }
    return ClockFormat::TwelveHour;
}

std::string meridiem_label(bool pm) {
    return format_utc(pm ? kAfternoon : kMorning, "%p").value_or("");
}

// At most one of the two objects is set, and handler_ belongs to that one. Disconnecting matters
// even though the reference is dropped next, as someone else may keep the object alive.
ClockFormatWatcher::~ClockFormatWatcher() {
    if (proxy_ != nullptr) {
        if (handler_ != 0) g_signal_handler_disconnect(proxy_, handler_);
        g_object_unref(proxy_);
    }
    if (settings_ != nullptr) {
        if (handler_ != 0) g_signal_handler_disconnect(settings_, handler_);
        g_object_unref(settings_);
    }
}

void ClockFormatWatcher::add_clock_format_listener(std::function<void(ClockFormat)> listener) {
    state_->listeners.push_back(std::move(listener));
}

void ClockFormatWatcher::set_clock_format(ClockFormat format) {
    if (state_->format == format) return;
    state_->format = format;
    // The list is borrowed for the calls: listeners must not add listeners.
    for (const auto& listener : state_->listeners) listener(format);
}

void ClockFormatWatcher::on_portal_signal(GDBusProxy*, const char*, const char* signal, GVariant* parameters,
                                          gpointer self) {
    // The type is checked before unpacking, since g_variant_get requires the format to match.
    if (std::string_view(signal) != "SettingChanged" ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) {
        return;
    }
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The two strings are borrowed from parameters and must not be freed; the value is a new
    // reference, released at the end on every path.
    g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
    if (std::string_view(space) == kInterfaceSchema && std::string_view(key) == kClockFormatKey) {
        if (const auto format = clock_format_from_variant(value)) {
            static_cast<ClockFormatWatcher*>(self)->set_clock_format(*format);
        }
    }
    g_variant_unref(value);
}

void ClockFormatWatcher::on_settings_changed(GSettings* settings, const char*, gpointer self) {
    if (const auto format = settings_clock_format(settings)) {
        static_cast<ClockFormatWatcher*>(self)->set_clock_format(*format);
    }
}

std::unique_ptr<ClockFormatWatcher> read_clock_format() {
    return read_clock_format_with(ClockFormatOptions{});
}

std::unique_ptr<ClockFormatWatcher> read_clock_format_with(const ClockFormatOptions& options) {
    std::unique_ptr<ClockFormatWatcher> watcher(new ClockFormatWatcher());
    std::optional<ClockFormat> read;

    GCancellable* cancellable = g_cancellable_new();
    start_watchdog(cancellable, options.portal_deadline);
    // Without auto-start neither the proxy nor its calls launch the portal service. A missing name
    // owner then means that no portal is running, and both reads are skipped.
    GDBusProxy* proxy = g_dbus_proxy_new_for_bus_sync(
        G_BUS_TYPE_SESSION,
        static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                     G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START),
        nullptr, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", cancellable, nullptr);
    if (proxy != nullptr) {
        gchar* owner = g_dbus_proxy_get_name_owner(proxy);
        if (owner != nullptr) {
            // Read is the older method and boxes its value once more than ReadOne;
            // clock_format_from_variant unwraps either depth.
            read = portal_read(proxy, "ReadOne", cancellable);
            if (!read) read = portal_read(proxy, "Read", cancellable);
        }
        g_free(owner);
        if (read) {
            watcher->source_ = ClockFormatSource::Portal;
            // Ownership passes to the watcher, which needs the live proxy for its change signal.
            watcher->proxy_ = proxy;
        } else {
            g_object_unref(proxy);
        }
    }
    g_object_unref(cancellable);

    if (!read) {
        GSettingsSchemaSource* source =
            options.schema_source != nullptr ? options.schema_source : g_settings_schema_source_get_default();
        GSettingsSchema* schema =
            source != nullptr ? g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE) : nullptr;
        // GSettings aborts on a missing schema or key, so both are looked up before the settings
        // object is made.
        if (schema != nullptr && g_settings_schema_has_key(schema, kClockFormatKey)) {
            GSettings* settings = g_settings_new_full(schema, options.settings_backend, nullptr);
            read = settings_clock_format(settings);
            if (read) {
                watcher->source_ = ClockFormatSource::Settings;
                watcher->settings_ = settings;
            } else {
                g_object_unref(settings);
            }
        } else {
            log_debug(std::string("no ") + kInterfaceSchema + " schema \u2014 clock times follow the locale");
        }
        if (schema != nullptr) g_settings_schema_unref(schema);
    }

    // Stored directly and not through set_clock_format, as no listener can have been added yet.
    watcher->state_->format = read.value_or(locale_clock_format());
    if (watcher->proxy_ != nullptr) {
        // The bare pointer stays valid after the return: moving the unique_ptr does not move the
        // watcher.
        watcher->handler_ = g_signal_connect(watcher->proxy_, "g-signal",
                                             G_CALLBACK(ClockFormatWatcher::on_portal_signal), watcher.get());
    } else if (watcher->settings_ != nullptr) {
        watcher->handler_ =
            g_signal_connect(watcher->settings_, "changed::clock-format",
                             G_CALLBACK(ClockFormatWatcher::on_settings_changed), watcher.get());
    }
    return watcher;
}

GSource* timerfd_source(int fd, std::function<void(TimerOutcome)> callback) {
    return timerfd_source(fd, std::move(callback), [](int descriptor, std::uint64_t* expirations) {
        return ::read(descriptor, expirations, sizeof *expirations);
    });
}

// The source owns the callback and the reader and deletes them with itself. It does not close the
// descriptor, which must stay open while the source is attached. The caller gets the one reference
// to the source.
GSource* timerfd_source(int fd, std::function<void(TimerOutcome)> callback, TimerRead read) {
    GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
    auto* data = new TimerSourceData{std::move(callback), std::move(read)};
    g_source_set_callback(source, G_SOURCE_FUNC(on_timer_ready), data,
                          [](gpointer user_data) { delete static_cast<TimerSourceData*>(user_data); });
    return source;
}

}  // namespace vorna::desktop
