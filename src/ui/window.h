#pragma once

// VornaWindow: the program's one application window. It is built before the
// service core exists (it shows the starting page at once, and the
// core-failure page when the core cannot be opened); once the core is open
// the application wires it to the core in one pass.
//
// This header is the window's face to the application and to the tests.
// Everything the window's own files share lies in window_private.h.

#include <adwaita.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.h"
#include "desktop/desktop_entry_installer.h"
#include "ui/weak_ref.h"

G_BEGIN_DECLS

#define VORNA_TYPE_WINDOW (vorna_window_get_type())
G_DECLARE_FINAL_TYPE(VornaWindow, vorna_window, VORNA, WINDOW, AdwApplicationWindow)

G_END_DECLS

namespace vorna::host {
struct CoreParts;
struct SessionView;
class WindowPort;
}  // namespace vorna::host

namespace vorna::desktop {
class LocalClock;
class ClockFormatWatcher;
class UriOpener;
}  // namespace vorna::desktop

namespace vorna::ui {

using WeakWindow = WeakRef<VornaWindow>;

// Builds the window for `application` with its accelerators installed.
VornaWindow* vorna_window_new(AdwApplication* application);

// Translates `message_id` in the program's domain and shows it as a toast
// (plain text, never markup). The overlay owns the toast; the returned
// pointer may be kept (with a reference) to dismiss it later.
AdwToast* window_show_toast(VornaWindow* window, std::string_view message_id);

// Enables or disables the window action `name`; does nothing when there is
// no such action or it is not a simple action.
void window_set_action_enabled(VornaWindow* window, std::string_view name, bool enabled);

// Brings pages, texts, focus and action enabling in line with `view`.
void window_mirror_session_state(VornaWindow* window, const host::SessionView& view);

// Wires the window to the opened core, once per run: the introduction, the
// clocks, the core watches, the settings listeners, the geometry and the
// first render.
void restore_and_wire_window(VornaWindow* window, const std::shared_ptr<host::CoreParts>& parts,
                             std::shared_ptr<desktop::LocalClock> local_clock,
                             std::shared_ptr<desktop::ClockFormatWatcher> clock_format);

// The browser launcher the window opens pages with: the core's, or one of
// its own when the core could not be opened.
void window_set_uri_opener(VornaWindow* window, std::shared_ptr<desktop::UriOpener> opener);

// The update banner offers `version`; none hides it.
void window_set_available_update(VornaWindow* window, std::optional<std::string> version);
// The alert banner shows while desktop alerts are off.
void window_set_alerts_off(VornaWindow* window, bool off);

// A desktop notification's default action: opens `id` now when signed in,
// remembers it while the session is still starting, drops it otherwise.
void open_notification_from_alert(VornaWindow* window, std::int64_t id);

// The three session actions the host adds after the window's own: "log-in",
// "cancel-log-in" and "retry-unlock". Each runs its function; the window
// enables them by the session it mirrors.
struct SessionActions {
    std::function<void()> log_in;
    std::function<void()> cancel_log_in;
    std::function<void()> retry_unlock;
};
void window_add_session_actions(VornaWindow* window, SessionActions actions);

// A stored-session check started from the locked page: its button shows a
// spinner and "retry-unlock" is off until the check mirrors its outcome.
void window_show_unlock_busy(VornaWindow* window);

// The core could not be opened: the error text on the "unavailable" page.
void window_show_core_failure(VornaWindow* window, const std::string& error_text);

// The alert banner's button: installs the program's desktop entry, one
// request at a time, then re-checks alerting; while the entry has not shown
// up yet, the application list is watched for a while.
struct AlertBannerHooks {
    // One install request; its outcome as the desktop gave it.
    std::function<async::Task<desktop::DesktopEntryOutcome>()> install;
    // Re-checks whether desktop alerts can work; answers whether the entry
    // is there. Empty once the host's alerting state is gone.
    std::function<std::optional<bool>()> update_alerting;
    // How long to wait for the entry to show up after an install.
    std::chrono::milliseconds entry_watch = std::chrono::seconds(30);
};
void connect_alert_banner(VornaWindow* window, AlertBannerHooks hooks);

// The update banner's button opens the download page (AppImage builds).
void connect_update_banner(VornaWindow* window);

// The host's way to the window: held weakly by the host, alive as long as
// the window.
std::shared_ptr<host::WindowPort> window_port(VornaWindow* window);

// The application's quit: the first main window decides whether to ask.
void quit_if_confirmed(GtkApplication* application);

// Tests watch another file than "/etc/localtime"; set before the window is built.
void set_localtime_path(std::string path);
}  // namespace vorna::ui
