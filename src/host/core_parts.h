#pragma once

// CoreParts: the application's one record of everything it keeps below the
// window, and everything the window and its dialogs use of the layers below
// it (the window is handed this record once and reaches nothing else). The
// core bootstrap makes it once per process; the application then holds it
// single-threaded in one shared holder and shares it with the session
// wiring, the window's actions, the drivers' supervisor and its own tasks.
// Tasks and signal handlers that may outlive the window hold it weakly and
// do nothing once it is gone.
//
// Everything is fixed after the bootstrap except the slots at the end, which
// change only on the main thread. Values that other threads reach (the core,
// the store, the transport) are shared through their own thread-safe handles.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/vorna.h"
#include "desktop/background_portal.h"
#include "desktop/clock.h"
#include "desktop/file_credential_store.h"
#include "desktop/launcher_badge.h"
#include "desktop/preferences.h"
#include "desktop/uri_opener.h"
#include "host/alerter.h"
#include "host/core_watch.h"
#include "host/device_identity.h"
#include "host/residency.h"
#include "host/session_controller.h"
#include "host/supervisor.h"
#include "host/tour_state.h"
#include "host/update_check.h"
#include "host/web_links.h"
#include "store/inbox.h"
#include "store/store.h"

namespace vorna::host {

// The launcher badge kept up to date: the store-change watch and the
// refresher it drives.
struct BadgeWatch {
    CoreWatch watch;
    std::shared_ptr<desktop::BadgeRefresher> refresher;
};

// Whether the desktop has an entry for the program, as the alerting set-up
// last found it.
enum class DesktopEntrySeen : std::uint8_t {
    Absent = 0,
    Present = 1,
    NotChecked = 2,
};

struct CoreParts {
    // "sync" (with its restart hook), "registration", "settings-save".
    std::vector<DriverSpec> drivers;
    DeviceIdentity device_identity;
    core::VornaHandle core;
    store::StoreHandle store;
    store::InboxHandle inbox;
    std::shared_ptr<desktop::Clock> clock;
    // Boot-time reading of the last forced re-registration (the bootstrap's
    // reading at first); the restart sweep spaces re-registrations by it.
    ClockTime last_forced_reregistration;
    // Both the core's CredentialStore and the rejection listener's target.
    std::shared_ptr<desktop::FileCredentialStore> credential_store;
    std::shared_ptr<desktop::UriOpener> uri_opener;
    std::shared_ptr<desktop::BackgroundPortal> background_portal;
    std::shared_ptr<desktop::SettingsStore> settings;
    std::shared_ptr<SessionController> session_controller;
    // The tours' cards and what is remembered of them.
    std::shared_ptr<TourState> tour_state;
    // Only AppImage builds check for updates themselves; null otherwise.
    std::shared_ptr<UpdateChecker> update_checker;
    // Background running and autostart as granted and chosen; shared by the
    // window's session mirror and the settings dialog's residency tasks.
    std::shared_ptr<Residency> residency;
    // Which web-link rows are busy or failed, shared by every settings
    // dialog of the run.
    std::shared_ptr<WebLinks> web_links;

    // Slots filled after the bootstrap, on the main thread.
    // The alerter once update_alerting found the desktop entry; it then lives
    // as long as this record.
    std::optional<AlertingHandle> alerting;
    std::optional<BadgeWatch> badge;
    DesktopEntrySeen desktop_entry_seen = DesktopEntrySeen::NotChecked;

    // Whether this install has a device identity (without one, this machine
    // registers nothing and gets no desktop alerts).
    bool has_device_identity() const noexcept { return device_identity.device_id.has_value(); }
};

}  // namespace vorna::host
