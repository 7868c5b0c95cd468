#pragma once

// Crash reports to the error-reporting collector: one capture operation for
// failures the program wants to hear about, and a marker left by a fatal
// signal that is reported at the next start. Events are queued (bounded) and
// posted over HTTPS from one background thread; closing flushes them within a
// time-out. An empty collector address turns all of it off.
//
// The address may carry the project's key as its user part. The key only
// travels in the request header: it is never logged and never in an event.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::host {

struct CrashReportingOptions {
    // https address of the collector, "https://KEY@host/path"; empty disables.
    std::string collector_url;
    // Where a fatal signal leaves its marker; empty: no signal handlers.
    std::string marker_path;
    // How long closing may wait for queued events.
    std::chrono::milliseconds close_timeout{2000};
    // Events waiting beyond this are dropped, newest first.
    std::size_t queue_limit = 32;
};

// The program's settings: the build's collector address and the marker under
// the user's state directory.
CrashReportingOptions default_crash_reporting_options();

// "Flatpak" (FLATPAK_ID), "AppImage" (APPIMAGE) or "source".
std::string crash_distribution();
// "com.vornaapp.Vorna@2.0.0.1481"
std::string crash_release();

class CrashReporter;

// What `crash_reporting_init` returns: closing it (or dropping the last
// copy) flushes the queue within the time-out and unbinds the client.
class CrashReportingHandle {
  public:
    explicit CrashReportingHandle(std::shared_ptr<CrashReporter> reporter);
    ~CrashReportingHandle();
    CrashReportingHandle(const CrashReportingHandle&) = delete;
    CrashReportingHandle& operator=(const CrashReportingHandle&) = delete;

    bool enabled() const;
    void close();

  private:
    std::shared_ptr<CrashReporter> reporter_;
};

// Starts the client, makes it the process's client, reports a marker a
// fatal signal left in an earlier run and arms the signal handlers.
std::unique_ptr<CrashReportingHandle> crash_reporting_init();
std::unique_ptr<CrashReportingHandle> crash_reporting_init(const CrashReportingOptions& options);

// One error-level event: message "{kind}: {detail}", fingerprint [kind].
// Any thread; dropped when no client is bound.
void capture_crash_message(std::string_view kind, std::string_view detail);

}  // namespace vorna::host
