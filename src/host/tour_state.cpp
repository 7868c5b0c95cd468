/*
 * Loads the tour cards once at start and decides when the release cards may be offered. Loading
 * runs one way: resource bytes are parsed, checked against the build's revision and release, and
 * moved into a TourState beside the ids read from the settings. Later claim_tour_offer filters the
 * cards against those ids, and consume_tour_pages adds to the ids and saves them. Both set the
 * offered flag, which lives only in memory, while the saved ids outlast the run.
 */
#include "host/tour_state.h"

#include <gio/gio.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "config.h"

namespace vorna::host {

namespace {

// The catalogue's bytes from the registered resources; none when the lookup
// fails (its error is of no use to anyone: the program runs without cards).
std::optional<std::string> resource_bytes(std::string_view path) {
    // The lookup hands over a reference, so the bytes are copied out and the reference is dropped
    // before returning. A string_view need not end in a NUL, hence the temporary string.
    GBytes* bytes = g_resources_lookup_data(std::string(path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // GLib may give a null pointer for zero bytes, and a std::string must not be built from null.
    std::string copy(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
    return copy;
}

}  // namespace

std::optional<WhatsNewPages> load_whats_new_catalog(std::string_view bytes, std::string_view revision) {
    auto catalogue = core::parse_whats_new_catalog(bytes);
    if (!catalogue) return std::nullopt;
    // Only the content the program was built with: its texts are the ones
    // the installed translations cover.
    if (catalogue->revision.size() != 64 || catalogue->revision != revision) return std::nullopt;
    if (catalogue->latest_version.sequence != kTourRelease) return std::nullopt;
    return WhatsNewPages{std::move(catalogue->introduction), std::move(catalogue->latest_version.pages)};
}

std::optional<WhatsNewPages> load_whats_new_catalog(std::string_view bytes) {
    return load_whats_new_catalog(bytes, VORNA_WHATS_NEW_REVISION);
}

TourState::TourState(std::shared_ptr<desktop::SettingsStore> settings, WhatsNewPages pages,
                     std::set<std::string> consumed, std::uint32_t installed_release)
    : settings_(std::move(settings)),
      pages_(std::move(pages)),
      consumed_(std::move(consumed)),
      installed_release_(installed_release) {}

std::shared_ptr<TourState> load_tour_state(std::shared_ptr<desktop::SettingsStore> settings,
                                           std::string_view resource) {
    std::uint32_t installed = settings->tour_installed_release();
    if (installed == 0) {
        // A first run: this install starts with the current catalogue, so
        // its release tour would only repeat the introduction.
        settings->store_tour_installed_release(kTourRelease);
        installed = kTourRelease;
    }
    // The set drops duplicate stored ids and makes the lookup in claim_tour_offer cheap.
    const std::vector<std::string> stored = settings->tour_consumed();
    std::set<std::string> consumed(stored.begin(), stored.end());

    WhatsNewPages pages;
    if (const auto bytes = resource_bytes(resource)) {
        if (auto loaded = load_whats_new_catalog(*bytes)) pages = std::move(*loaded);
    }
    return std::make_shared<TourState>(std::move(settings), std::move(pages), std::move(consumed), installed);
}

void consume_tour_pages(TourState& state, const TourPages& pages) {
    if (!pages.empty()) {
        state.offered_ = true;
        for (const auto& page : pages) state.consumed_.insert(page.id);
    }
    // Written even when `pages` is empty; the earlier ids are still in the set, so the write never
    // shortens the stored list.
    state.settings_->store_tour_consumed(
        std::vector<std::string>(state.consumed_.begin(), state.consumed_.end()));
}

void suppress_tour_offer(TourState& state) {
    state.opened_from_notification_ = true;
}

TourPages claim_tour_offer(TourState& state, const TourOfferWindow& window) {
    // A refusal because of the window leaves the flags alone, so a later call can still succeed.
    if (!window.mapped || !window.view.is<SessionView::SignedIn>() || window.showing_dialog) return {};
    if (state.offered_ || state.opened_from_notification_ || state.installed_release_ >= kTourRelease)
        return {};
    TourPages unseen;
    std::ranges::copy_if(
        state.pages_.release, std::back_inserter(unseen),
        [&state](const core::WhatsNewPageDefinition& page) { return !state.consumed_.contains(page.id); });
    // Set on claiming, not on closing, so a second call gets nothing while the dialog is still
    // open. With cards a, b, c and b consumed, a and c are returned; with all three consumed the
    // flag stays unset.
    if (!unseen.empty()) state.offered_ = true;
    return unseen;
}

}  // namespace vorna::host
