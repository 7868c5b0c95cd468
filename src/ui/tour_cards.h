#pragma once

// The cards of a tour: what's-new catalogue pages shown as a row of cards the
// user steps through, with previous and next buttons, one indicator per
// card, the Left and Right arrow keys and a swipe. The same cards serve the
// introduction on the signed-out surface and the release tour dialog.
//
// The cards sit in a carousel, so that a touchpad or touchscreen swipe moves
// the card with the fingers. A carousel lays out every card side by side;
// only the card shown may take the keyboard focus or be read by a screen
// reader, so the cards out of view are kept out of both.
//
// A request to move goes through the navigator and moves at most one card,
// whatever index it asks for (an indicator four cards away shows the next
// card): a screen-reader user hears every card's position on the way.
//
// Main thread only.

#include <adwaita.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/tour_state.h"

namespace vorna::ui {

class TourNavigator;

// What building the cards gives. The widgets' handlers hold the navigator,
// so the cards keep working after this value is dropped.
struct TourCards {
    // The cards and, with more than one, the navigation bar: a floating
    // reference until it is placed.
    GtkWidget* root = nullptr;
    // The next button; null with fewer than two cards.
    GtkWidget* next = nullptr;
    std::shared_ptr<TourNavigator> navigator;
};

class TourNavigator {
  public:
    // The accessible announcement of a card's position; gtk_accessible_announce
    // on the carousel unless a test records it instead.
    using Announcer = std::function<void(GtkWidget* carousel, const std::string& text)>;

    TourNavigator(std::vector<std::string> positions, GtkWidget* carousel);
    TourNavigator(const TourNavigator&) = delete;
    TourNavigator& operator=(const TourNavigator&) = delete;
    ~TourNavigator();

    // Steps one card toward `requested` (none when it is the current card),
    // keeps the buttons' sensitivity, the focus, the indicators and the
    // cards out of view in line, and announces the new card's position.
    // Does nothing once the cards are gone.
    void show(std::size_t requested);

    std::size_t current() const noexcept { return current_; }
    std::size_t count() const noexcept { return positions_.size(); }
    // The position texts, one per card.
    const std::vector<std::string>& positions() const noexcept { return positions_; }

    void set_announcer(Announcer announcer) { announce_ = std::move(announcer); }

  private:
    friend TourCards build_tour_cards(const host::TourPages& pages);

    GtkWidget* widget(GWeakRef& ref) const;
    void sync_pages(GtkWidget* carousel, std::size_t shown) const;

    std::vector<std::string> positions_;
    std::size_t current_ = 0;
    // Set while the navigator scrolls the carousel itself.
    bool scrolling_ = false;
    GWeakRef carousel_;
    GWeakRef previous_;
    GWeakRef next_;
    std::vector<std::unique_ptr<GWeakRef>> indicators_;
    Announcer announce_;
};

// One position text per page: "tour_position" with "{page}" (from 1), then
// "{count}", then "{title}" (a content card's title, a welcome card's
// headline) filled in, in that order.
std::vector<std::string> tour_position_texts(const host::TourPages& pages);

// The cards of `pages`, the first one shown.
TourCards build_tour_cards(const host::TourPages& pages);

// The navigator of cards built by build_tour_cards, from their root; null
// for any other widget.
std::shared_ptr<TourNavigator> tour_cards_navigator(GtkWidget* root);

// Left and Right (no modifier) step one card back and forth, the other way
// round in a right-to-left layout; for the controller on the cards' root
// in the tour dialog. Capture phase, so the focused widget does not take
// the keys first.
GtkEventController* tour_shortcuts(const TourCards& cards);

// The same for the introduction, which the window runs in the global scope:
// it lets the key go on when the focus is in a popover (a menu wants its
// arrows) or when the cards cannot be targeted (a dialog is shown over them).
GtkEventController* introduction_shortcuts(const TourCards& cards);

}  // namespace vorna::ui
