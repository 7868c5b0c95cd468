// The two banners of the inbox page: desktop alerts are off (the program's
// desktop entry is missing), and a newer release is available. At most one
// shows; the alert banner wins.

#include <string>
#include <utility>

#include "host/text_helpers.h"
#include "ui/translate.h"
#include "ui/window_private.h"

namespace vorna::ui {

void render_banners(VornaWindow* window) {
    const BannerState banners = state_of(window).banners;
    if (banners.available_update) {
        std::string title = tr("update_available_banner");
        if (auto at = title.find("{version}"); at != std::string::npos) {
            title.replace(at, 9, "\u2068" + *banners.available_update + "\u2069");
        }
        adw_banner_set_title(window->update_banner, host::join_last_word(title).c_str());
    }
    adw_banner_set_revealed(window->alert_banner, banners.alerts == AlertsState::Off);
    adw_banner_set_revealed(window->update_banner,
                            banners.available_update.has_value() && banners.alerts != AlertsState::Off);
}

void window_set_available_update(VornaWindow* window, std::optional<std::string> version) {
    state_of(window).banners.available_update = std::move(version);
    render_banners(window);
}

void window_set_alerts_off(VornaWindow* window, bool off) {
    state_of(window).banners.alerts = off ? AlertsState::Off : AlertsState::On;
    render_banners(window);
    about_dialog_set_desktop_entry_installed(window, !off);
}

}  // namespace vorna::ui
