#include "host/residency.h"

#include <utility>

#include "host/window_port.h"

namespace vorna::host {

namespace {

ResidencyOutcome outcome_of(ResidencySwitch which, bool value,
                            const std::expected<desktop::BackgroundGrant, std::string>& answer) {
    // Turning background running off cannot be refused: whatever the desktop
    // says about the autostart entry, the window stops hiding on close.
    if (which == ResidencySwitch::Background && !value) return ResidencyOutcome::None;
    if (!answer) return ResidencyOutcome::Unavailable;
    // Only this switch reads the grant's autostart: for a refused request the
    // portal reports the autostart state as unchanged, which is the opposite
    // of what was asked.
    if (which == ResidencySwitch::Autostart) {
        return answer->autostart != value ? ResidencyOutcome::Declined : ResidencyOutcome::None;
    }
    return answer->background ? ResidencyOutcome::None : ResidencyOutcome::Declined;
}

}  // namespace

std::string_view residency_toast(ResidencySwitch which, ResidencyOutcome outcome) {
    switch (outcome) {
        case ResidencyOutcome::None:
            return {};
        case ResidencyOutcome::Declined:
            return which == ResidencySwitch::Autostart ? "settings_autostart_declined"
                                                       : "settings_background_declined";
        case ResidencyOutcome::Unavailable:
            return which == ResidencySwitch::Autostart ? "settings_autostart_unavailable"
                                                       : "settings_background_unavailable";
    }
    return {};
}

void apply_residency_rule(const ResidencyParts& parts) {
    if (auto window = parts.window.lock()) window->apply_hide_on_close(hides_on_close(*parts.residency));
}

async::Task<std::expected<desktop::BackgroundGrant, std::string>> request_residency(ResidencyParts parts,
                                                                                    bool autostart,
                                                                                    bool background) {
    auto answer = co_await parts.portal->request_background(autostart, background && autostart);
    parts.residency->granted = answer.has_value() && answer->background;
    apply_residency_rule(parts);
    if (parts.residency->granted) co_await parts.portal->set_background_status();
    co_return answer;
}

async::Task<void> residency_at_start(ResidencyParts parts) {
    const bool autostart = parts.settings->autostart_enabled();
    const bool background = parts.settings->background_enabled();
    parts.residency->background = background;
    apply_residency_rule(parts);
    if (!autostart && !background) co_return;
    // The portal has logged any failure; at start only `granted` follows it.
    (void)co_await request_residency(parts, autostart, background);
}

async::Task<void> change_residency(ResidencyParts parts, std::weak_ptr<SettingsDialogPort> dialog,
                                   ResidencySwitch which, bool value) {
    const bool background_switch = which == ResidencySwitch::Background;
    const bool other =
        background_switch ? parts.settings->autostart_enabled() : parts.settings->background_enabled();

    ResidencyOutcome outcome = ResidencyOutcome::None;
    bool kept = value;
    if (background_switch && !value && !other) {
        // Nothing left to ask the desktop for: drop background running now.
        parts.settings->store_background(false);
        parts.residency->background = false;
        apply_residency_rule(parts);
    } else {
        const bool autostart = background_switch ? other : value;
        const bool background = background_switch ? value : other;
        const auto answer = co_await request_residency(parts, autostart, background);
        outcome = outcome_of(which, value, answer);
        // A change that did not go through is undone.
        kept = outcome == ResidencyOutcome::None ? value : !value;
        if (background_switch) {
            parts.settings->store_background(kept);
            parts.residency->background = kept;
        } else {
            parts.settings->store_autostart(kept);
        }
        apply_residency_rule(parts);
    }

    auto shown = dialog.lock();
    if (!shown) co_return;
    shown->set_refreshing(true);
    shown->set_residency_switch(which, kept);
    shown->set_residency_switches_sensitive(true);
    shown->set_refreshing(false);
    if (outcome != ResidencyOutcome::None) shown->show_toast(residency_toast(which, outcome));
}

}  // namespace vorna::host
