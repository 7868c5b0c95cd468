#pragma once

// The tour state: the cards of the two tours, taken from the built-in
// what's-new catalogue at start, and what the program remembers of them.
//
// The introduction's cards stand on the signed-out surface; the release
// tour is a dialog offered to a signed-in user at most once per run, only on
// installs that began before this release ("tour-installed-release" below 2),
// and only with the release cards not yet seen ("tour-consumed"). An install
// that starts with this catalogue records release 2 at once, so it is never
// offered the release tour: its user meets the cards through the
// introduction and the about dialog.
//
// A catalogue that is missing, broken, of another revision than the one the
// program was built with, or of another release sequence gives no cards at
// all, silently. Main thread only; the state is held by the core parts and
// shared with the dialogs' "closed" handlers.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/whats_new.h"
#include "desktop/preferences.h"
#include "host/session_controller.h"

namespace vorna::host {

// Where the resource bundle holds the catalogue.
inline constexpr std::string_view kWhatsNewResource = "/com/vornaapp/Vorna/whats-new.json";
// The release sequence the program's catalogue describes; installs recorded
// below it are offered its tour.
inline constexpr std::uint32_t kTourRelease = 2;

using TourPages = std::vector<core::WhatsNewPageDefinition>;

// What an accepted catalogue gives the tours.
struct WhatsNewPages {
    TourPages introduction;
    TourPages release;

    friend bool operator==(const WhatsNewPages&, const WhatsNewPages&) = default;
};

// The catalogue's pages when it reads, its revision is exactly `revision`
// (64 bytes, compared byte for byte) and its release sequence is 2; none
// otherwise. Nothing is logged either way.
std::optional<WhatsNewPages> load_whats_new_catalog(std::string_view bytes, std::string_view revision);
// The same against the revision the program was built with.
std::optional<WhatsNewPages> load_whats_new_catalog(std::string_view bytes);

// What the window knows when the offer it posted runs.
struct TourOfferWindow {
    // The window still exists and is mapped.
    bool mapped = false;
    // The session view the window shows.
    SessionView view;
    // The window already shows a dialog.
    bool showing_dialog = false;
};

class TourState {
  public:
    TourState(std::shared_ptr<desktop::SettingsStore> settings, WhatsNewPages pages,
              std::set<std::string> consumed, std::uint32_t installed_release);
    TourState(const TourState&) = delete;
    TourState& operator=(const TourState&) = delete;

    // The accepted catalogue's cards, in catalogue order; empty without one.
    const TourPages& introduction_pages() const noexcept { return pages_.introduction; }
    const TourPages& release_pages() const noexcept { return pages_.release; }

    // Ids of the release cards already shown.
    const std::set<std::string>& consumed() const noexcept { return consumed_; }
    // "tour-installed-release" as the start found (or made) it.
    std::uint32_t installed_release() const noexcept { return installed_release_; }
    // The release tour was offered, or cards were recorded, in this run.
    bool offered() const noexcept { return offered_; }
    // A notification was opened from a desktop alert in this run.
    bool opened_from_notification() const noexcept { return opened_from_notification_; }

  private:
    friend void consume_tour_pages(TourState& state, const TourPages& pages);
    friend void suppress_tour_offer(TourState& state);
    friend TourPages claim_tour_offer(TourState& state, const TourOfferWindow& window);

    std::shared_ptr<desktop::SettingsStore> settings_;
    WhatsNewPages pages_;
    std::set<std::string> consumed_;
    std::uint32_t installed_release_ = 0;
    bool offered_ = false;
    bool opened_from_notification_ = false;
};

// Made once by the core bootstrap: the installed release (a first run, which
// reads 0, records 2 and goes on with it), the consumed ids, and the
// catalogue from the registered resources at `resource` (a lookup that fails
// gives no cards, silently).
std::shared_ptr<TourState> load_tour_state(std::shared_ptr<desktop::SettingsStore> settings,
                                           std::string_view resource = kWhatsNewResource);

// Records the pages' ids as shown (and, when there are any, that the tour
// was offered in this run), then writes the whole set as "tour-consumed" (a
// failed write is logged by the store; the state goes on). Called when a
// tour dialog closes: the offered one with the cards it showed, the one the
// about dialog opens with every release card.
void consume_tour_pages(TourState& state, const TourPages& pages);

// A notification was opened from a desktop alert: no offer in this run.
void suppress_tour_offer(TourState& state);

// The offer rule: the release cards to show now, in catalogue order, with
// the offer recorded for this run; empty when there is to be no offer. An
// offer needs a mapped window showing the signed-in view and no dialog, no
// offer made and no notification opened from an alert in this run, an
// install recorded below release 2, and at least one release card not yet
// shown. The window builds the dialog from the pages; when that dialog
// closes while the window still holds it, the pages are consumed.
TourPages claim_tour_offer(TourState& state, const TourOfferWindow& window);

}  // namespace vorna::host
