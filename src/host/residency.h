#pragma once

// Residency: whether closing the window keeps the program running in the
// background, and whether it starts with the user's session.
//
// Both are user choices kept in the preferences ("background", "autostart")
// and both need the desktop's consent through the Background portal. The
// stored choices are applied at session start; a change of either switch in
// the settings dialog asks the desktop and undoes the change when the desktop
// refuses, cannot be asked or does not answer. Running in the background is
// done by hiding the window on close, never by holding the application, so
// the window's hide-on-close rule is re-applied after every change made here.
//
// Everything here runs on the main context.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "async/task.h"
#include "desktop/background_portal.h"
#include "desktop/preferences.h"

namespace vorna::host {

// Shared between the window (whose session mirror sets signed_in) and the
// residency tasks. Main thread only.
struct Residency {
    // The last Background request said the program may run in the background.
    bool granted = false;
    // Running in the background is chosen (mirrors the "background" key).
    bool background = false;
    // The session is signed in.
    bool signed_in = false;

    friend bool operator==(const Residency&, const Residency&) = default;
};

// The windows close to the background only when the desktop granted it, the
// user chose it and there is a session to keep current.
inline bool hides_on_close(const Residency& residency) {
    return residency.granted && residency.background && residency.signed_in;
}

// The ports to the window and the settings dialog (host/window_port.h).
class WindowPort;
class SettingsDialogPort;

enum class ResidencySwitch : std::uint8_t { Autostart, Background };

// How a switch change ended, from least to most severe.
enum class ResidencyOutcome : std::uint8_t { None, Declined, Unavailable };

// The toast's message id for a switch change that did not go through; empty
// for None.
std::string_view residency_toast(ResidencySwitch which, ResidencyOutcome outcome);

// What the residency tasks work with. The record and the stores are shared;
// the window is reached weakly, through its port, and skipped once it is gone.
struct ResidencyParts {
    std::shared_ptr<Residency> residency;
    std::shared_ptr<desktop::BackgroundPortal> portal;
    std::shared_ptr<desktop::SettingsStore> settings;
    std::weak_ptr<WindowPort> window;
};

// Applies the hide-on-close rule of the current record to the window, if it
// still exists.
void apply_residency_rule(const ResidencyParts& parts);

// Asks the desktop for background running and autostart. The login entry
// starts the program hidden only when it also runs in the background.
// Records whether background running was granted (false on a failure),
// re-applies the hide-on-close rule and, when granted, sets the background
// status. Returns the desktop's grant or the failure's text.
async::Task<std::expected<desktop::BackgroundGrant, std::string>> request_residency(ResidencyParts parts,
                                                                                    bool autostart,
                                                                                    bool background);

// Applies the stored choices at session start: the record's background and
// the hide-on-close rule at once, then one request when either choice is on
// (its outcome only changes `granted`; nothing is shown).
async::Task<void> residency_at_start(ResidencyParts parts);

// Carries out the user's change of one switch to `value`. The dialog has made
// both switches insensitive before starting it; they are made sensitive
// again at the end, the switch is set to the value that was kept (under the
// dialog's refreshing flag), and a change that did not go through shows its
// toast. A dialog closed meanwhile gets nothing.
async::Task<void> change_residency(ResidencyParts parts, std::weak_ptr<SettingsDialogPort> dialog,
                                   ResidencySwitch which, bool value);

}  // namespace vorna::host
