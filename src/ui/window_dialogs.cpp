// The dialogs the window hosts (one per kind) and the pages it opens.

#include <string>
#include <utility>

#include "async/spawn.h"
#include "base/log.h"
#include "config.h"
#include "core/sync_pass.h"
#include "host/core_parts.h"
#include "ui/about_dialog.h"
#include "ui/settings_dialog.h"
#include "ui/shortcuts_dialog.h"
#include "ui/window_private.h"

namespace vorna::ui {

namespace {

const std::string& help_page() {
    static const std::string address = std::string("https://") + VORNA_WEBSITE_HOST + "/help";
    return address;
}

async::Task<void> open_help_page_task(std::shared_ptr<desktop::UriOpener> opener, VornaWindow* window) {
    // The task holds the window strongly until the launch completed.
    desktop::UriOpenResult result = co_await opener->open(help_page(), GTK_WINDOW(window));
    if (!result) log_warning(std::format("nothing opened the help page ({})", result.error()));
    g_object_unref(window);
}

}  // namespace

void request_refresh(VornaWindow* window) {
    core::VornaHandle core = window_core(window);
    if (!core) return;
    async::spawn_local(core::requested_sync_task(std::move(core))).detach();
}

void show_help(VornaWindow* window) {
    if (!window_is_wired(window)) return;
    std::shared_ptr<desktop::UriOpener> opener = state_of(window).wiring.uri_opener;
    if (!opener) return;
    async::spawn_local(open_help_page_task(std::move(opener), VORNA_WINDOW(g_object_ref(window)))).detach();
}

void show_preferences(VornaWindow* window) {
    if (AdwDialog* held = state_of(window).dialogs.preferences) {
        // Shown again: the clock format and the stored choices may have
        // changed since it was made.
        if (VORNA_IS_SETTINGS_DIALOG(held)) refresh_settings_dialog(VORNA_SETTINGS_DIALOG(held));
        present_held_dialog(window, &DialogSlots::preferences);
        return;
    }
    std::shared_ptr<host::CoreParts> parts = window_parts(window);
    std::shared_ptr<desktop::ClockFormatWatcher> clock_format = state_of(window).wiring.clock_format;
    if (!parts || !clock_format) return;
    host_dialog(window, &DialogSlots::preferences,
                ADW_DIALOG(bind_settings_dialog(std::move(parts), std::move(clock_format))));
}

void show_about(VornaWindow* window) {
    if (present_held_dialog(window, &DialogSlots::about)) return;
    std::shared_ptr<desktop::UriOpener> opener = state_of(window).wiring.uri_opener;
    if (!opener) return;
    // The entry counts as installed only once the desktop-entry check found
    // it: while the alerts state is unknown it is reported missing.
    const bool installed = state_of(window).banners.alerts == AlertsState::On;
    VornaAboutDialog* dialog = render_about_version(std::move(opener), installed);
    // The what's-new row opens the release cards over the about dialog.
    if (std::shared_ptr<host::CoreParts> parts = window_parts(window); parts && parts->tour_state) {
        setup_whats_new_row(dialog, parts->tour_state->release_pages().size(),
                            [weak = WeakWindow(window)](VornaAboutDialog* /*about*/) {
                                g_autoptr(VornaWindow) target = weak.get();
                                if (target != nullptr) show_whats_new(target);
                            });
    }
    host_dialog(window, &DialogSlots::about, ADW_DIALOG(dialog));
}

void show_shortcuts(VornaWindow* window) {
    if (present_held_dialog(window, &DialogSlots::shortcuts)) return;
    host_dialog(window, &DialogSlots::shortcuts,
                shortcuts_dialog_new(gtk_window_get_application(GTK_WINDOW(window))));
}

void about_dialog_set_desktop_entry_installed(VornaWindow* window, bool installed) {
    AdwDialog* held = state_of(window).dialogs.about;
    if (held == nullptr || !VORNA_IS_ABOUT_DIALOG(held)) return;
    about_dialog_record_desktop_entry(VORNA_ABOUT_DIALOG(held), installed);
}

}  // namespace vorna::ui
