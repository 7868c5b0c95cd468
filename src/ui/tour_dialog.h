#pragma once

// The release tour dialog: the cards of the latest release in a dialog of
// their own, offered once to a signed-in user whose install predates the
// release, and opened on request from the about dialog. Its whole face is
// its constructor; what closing it records is up to whoever presents it.

#include <adwaita.h>

#include <memory>

#include "host/tour_state.h"
#include "ui/tour_cards.h"

namespace vorna::ui {

// A new dialog over the cards of `pages`, not yet presented. The arrow keys
// step through the cards; with more than one card the dialog opens with the
// focus on the next button.
AdwDialog* tour_dialog_new(const host::TourPages& pages);

// The navigator of a dialog made by tour_dialog_new; null for any other.
std::shared_ptr<TourNavigator> tour_dialog_navigator(AdwDialog* dialog);

// Closing `dialog` records every release card of `state` as seen (for the
// dialog the about dialog opens, which shows them all).
void connect_tour_dialog_closed(AdwDialog* dialog, std::shared_ptr<host::TourState> state);

}  // namespace vorna::ui
