// The two banners of the inbox page: desktop alerts are off (the program's
// desktop entry is missing), and a newer release is available. At most one
// shows; the alert banner wins.

#include <format>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "async/spawn.h"
#include "base/log.h"
#include "config.h"
#include "desktop/uri_opener.h"
#include "host/text_helpers.h"
#include "ui/translate.h"
#include "ui/window_private.h"

namespace vorna::ui {

// Both banners are recomputed from the stored state on each call, so the two setters below may run
// in any order and as often as needed.
void render_banners(VornaWindow* window) {
    const BannerState banners = state_of(window).banners;
    if (banners.available_update) {
        std::string title = tr("update_available_banner");
        // The 9 is the length of "{version}". A translation without the placeholder keeps its text
        // as it is. U+2068 and U+2069 isolate the version, so that its digits and dots keep their
        // order inside right-to-left text.
        if (auto at = title.find("{version}"); at != std::string::npos) {
            title.replace(at, 9, "\u2068" + *banners.available_update + "\u2069");
        }
        adw_banner_set_title(window->update_banner, host::join_last_word(title).c_str());
    }
    adw_banner_set_revealed(window->alert_banner, banners.alerts == AlertsState::Off);
    // With a version stored and alerts off, the title is set but the banner stays hidden; turning
    // alerts back on reveals it without the version being given again.
    adw_banner_set_revealed(window->update_banner,
                            banners.available_update.has_value() && banners.alerts != AlertsState::Off);
}

void window_set_available_update(VornaWindow* window, std::optional<std::string> version) {
    state_of(window).banners.available_update = std::move(version);
    render_banners(window);
}

// The about dialog is told the inverse: alerts off counts there as the desktop entry not being
// installed.
void window_set_alerts_off(VornaWindow* window, bool off) {
    state_of(window).banners.alerts = off ? AlertsState::Off : AlertsState::On;
    render_banners(window);
    about_dialog_set_desktop_entry_installed(window, !off);
}

}  // namespace vorna::ui

namespace vorna::ui {

namespace {

// The alert banner's click state, owned by its signal connection.
struct AlertBannerState {
    AlertBannerState(AlertBannerHooks given, VornaWindow* target) : hooks(std::move(given)), window(target) {}
    AlertBannerHooks hooks;
    // Weak, because an install request still waiting for its answer must not keep a closed window
    // alive.
    WeakWindow window;
    // Set by the click handler and cleared by the install task.
    bool install_in_flight = false;
};

// One follow-up watch of the application list, shared by its two callbacks.
struct EntryWatch {
    EntryWatch(VornaWindow* target, std::function<std::optional<bool>()> update)
        : window(target), update_alerting(std::move(update)) {}
    // Holds a reference while the watch runs; null means that it has ended.
    GAppInfoMonitor* monitor = nullptr;
    gulong handler = 0;
    WeakWindow window;
    std::function<std::optional<bool>()> update_alerting;
};

// Both callbacks may get here, in either order: the first disconnects and clears the monitor, the
// second finds null and returns.
void end_entry_watch(const std::shared_ptr<EntryWatch>& watch) {
    if (watch->monitor == nullptr) return;
    g_signal_handler_disconnect(watch->monitor, watch->handler);
    g_clear_object(&watch->monitor);
}

void watch_for_desktop_entry(VornaWindow* window, std::function<std::optional<bool>()> update_alerting,
                             std::chrono::milliseconds limit) {
    auto watch = std::make_shared<EntryWatch>(window, std::move(update_alerting));
    watch->monitor = g_app_info_monitor_get();
    watch->handler = g_signal_connect_data(
        watch->monitor, "changed", G_CALLBACK(+[](GAppInfoMonitor* /*monitor*/, gpointer data) {
            // A copy of its own keeps the watch alive through the re-check and the disconnect,
            // which gives up the connection's share.
            const std::shared_ptr<EntryWatch> held = *static_cast<std::shared_ptr<EntryWatch>*>(data);
            g_autoptr(VornaWindow) target = held->window.get();
            // False means that the entry is still missing, so the handler stays connected for the
            // next change. A closed window is treated like an empty answer.
            const std::optional<bool> present = target != nullptr ? held->update_alerting() : std::nullopt;
            // Found, or nobody left to tell: the watch ends.
            if (!present || *present) end_entry_watch(held);
        }),
        new std::shared_ptr<EntryWatch>(watch),
        +[](gpointer data, GClosure* /*closure*/) { delete static_cast<std::shared_ptr<EntryWatch>*>(data); },
        G_CONNECT_DEFAULT);
    // The timer is not cancelled when the entry turns up early; it then fires once on an ended
    // watch and frees the last share.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
        +[](gpointer data) -> gboolean {
            end_entry_watch(*static_cast<std::shared_ptr<EntryWatch>*>(data));
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<EntryWatch>(watch),
        +[](gpointer data) { delete static_cast<std::shared_ptr<EntryWatch>*>(data); });
}

// Takes the state by value: the coroutine may outlive the signal connection that otherwise owns
// it.
async::Task<void> desktop_entry_install_task(std::shared_ptr<AlertBannerState> state) {
    const desktop::DesktopEntryOutcome outcome = co_await state->hooks.install();
    // First, whatever comes next: a flag left set would lock the button.
    state->install_in_flight = false;
    g_autoptr(VornaWindow) window = state->window.get();
    if (window == nullptr) co_return;
    if (const auto* failed = std::get_if<desktop::DesktopEntryFailed>(&outcome)) {
        log_message(std::format("the desktop installed no entry ({})", failed->text));
        window_show_toast(window, "alerts_install_failed");
    } else if (std::holds_alternative<desktop::DesktopEntryUnanswered>(outcome)) {
        log_message("nothing ever answered the install request");
        window_show_toast(window, "alerts_install_unanswered");
    }
    // Asked after a failed or unanswered request too, since the entry may be there all the same.
    const std::optional<bool> present = state->hooks.update_alerting();
    if (!present) co_return;
    // An install that reported success can still be missing from the list here, so with the
    // default limit it is watched for 30 seconds. An unanswered request gets only the check above.
    const bool follow = std::holds_alternative<desktop::DesktopEntryInstalled>(outcome) ||
                        std::holds_alternative<desktop::DesktopEntryFailed>(outcome);
    if (!*present && follow)
        watch_for_desktop_entry(window, state->hooks.update_alerting, state->hooks.entry_watch);
}

const std::string& download_page() {
    static const std::string address = std::string("https://") + VORNA_DOWNLOAD_HOST + "/linux/";
    return address;
}

// The strong window reference lasts until the opener answers, so the parent stays valid across the
// wait. With the window already gone, the page is opened without a parent.
async::Task<void> open_download_page_task(std::shared_ptr<desktop::UriOpener> opener, WeakWindow weak) {
    g_autoptr(VornaWindow) window = weak.get();
    GtkWindow* parent = window != nullptr ? GTK_WINDOW(window) : nullptr;
    const desktop::UriOpenResult result = co_await opener->open(download_page(), parent);
    if (!result) log_message(std::format("no browser opened for the download page ({})", result.error()));
}

}  // namespace

// Call once per window: each call connects another handler with an in-flight flag of its own, and
// the flags don't see each other.
void connect_alert_banner(VornaWindow* window, AlertBannerHooks hooks) {
    auto state = std::make_shared<AlertBannerState>(std::move(hooks), window);
    g_signal_connect_data(
        window->alert_banner, "button-clicked", G_CALLBACK(+[](AdwBanner* /*banner*/, gpointer data) {
            const std::shared_ptr<AlertBannerState> held =
                *static_cast<std::shared_ptr<AlertBannerState>*>(data);
            if (held->install_in_flight) return;
            // Set before the task is spawned, so a second click is ignored even if the task has
            // not run yet.
            held->install_in_flight = true;
            async::spawn_local(desktop_entry_install_task(held)).detach();
        }),
        new std::shared_ptr<AlertBannerState>(std::move(state)),
        +[](gpointer data, GClosure* /*closure*/) {
            delete static_cast<std::shared_ptr<AlertBannerState>*>(data);
        },
        G_CONNECT_DEFAULT);
}

void connect_update_banner(VornaWindow* window) {
    g_signal_connect(
        window->update_banner, "button-clicked", G_CALLBACK(+[](AdwBanner* /*banner*/, gpointer data) {
            auto* target = VORNA_WINDOW(data);
            // Looked up at each click, so the opener in place at that moment is used; without one,
            // or before the window is wired, the click does nothing.
            std::shared_ptr<desktop::UriOpener> opener = state_of(target).wiring.uri_opener;
            if (!opener || !window_is_wired(target)) return;
            async::spawn_local(open_download_page_task(std::move(opener), WeakWindow(target))).detach();
        }),
        window);
}

}  // namespace vorna::ui
