// The tour cards and the release tour dialog on their own, over the built-in
// catalogue and a few made-up pages: what each card shows, how the
// navigator steps (one card per request, the focus handed over, the
// positions announced), the cards out of view kept away from the keyboard,
// the arrow keys in both directions, and the dialog around the cards, with a
// screenshot of every release card in the light and the dark style.

#include <adwaita.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/preferences.h"
#include "host/tour_state.h"
#include "ui/tour_cards.h"
#include "ui/tour_dialog.h"
#include "ui_harness.h"

namespace vorna::ui {
namespace {

namespace test_ui = vorna::test::ui;

// Reads the catalogue from the resources linked into the program and parses it. The checks are
// EXPECT, because ASSERT cannot be used in a function that returns a value; after a failed parse
// the caller gets empty pages and goes on.
host::WhatsNewPages built_in_pages() {
    GBytes* bytes =
        g_resources_lookup_data(host::kWhatsNewResource.data(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    EXPECT_NE(bytes, nullptr);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The view borrows the memory held by `bytes`, so the reference may be dropped only after
    // parsing.
    auto pages = host::load_whats_new_catalog(std::string_view(data, size));
    g_bytes_unref(bytes);
    EXPECT_TRUE(pages.has_value());
    return pages.value_or(host::WhatsNewPages{});
}

// The second field is a marker: if a card ever showed it in place of the key, the label
// comparisons would fail on "unused source".
core::WhatsNewText text(std::string key) {
    return core::WhatsNewText{std::move(key), "unused source"};
}

// A content card whose texts are keys without a translation, so the card
// shows the keys themselves.
core::WhatsNewPageDefinition made_up_card(std::string id, std::string title) {
    core::WhatsNewContent content;
    content.icon = core::WhatsNewIcon::Inbox;
    content.title = text(std::move(title));
    content.blocks.push_back({"intro", core::WhatsNewParagraph{text("a paragraph")}});
    // The tags and the bare ampersand are there on purpose, so that a label that parsed markup
    // would not show this text unchanged.
    content.blocks.push_back({"aside", core::WhatsNewNote{text("<b>a note</b> & more")}});
    return {std::move(id), std::move(content)};
}

// Direct children only, in sibling order, which parts_of relies on. The pointers are borrowed and
// are valid only while the parent keeps its children.
std::vector<GtkWidget*> children_of(GtkWidget* parent) {
    std::vector<GtkWidget*> children;
    for (GtkWidget* child = gtk_widget_get_first_child(parent); child != nullptr;
         child = gtk_widget_get_next_sibling(child))
        children.push_back(child);
    return children;
}

// Every descendant of `root` (depth first) that `keep` accepts.
std::vector<GtkWidget*> descendants(GtkWidget* root, const std::function<bool(GtkWidget*)>& keep) {
    std::vector<GtkWidget*> found;
    for (GtkWidget* child : children_of(root)) {
        if (keep(child)) found.push_back(child);
        // A child goes in before its own descendants, so the result follows the order of the
        // widget tree and can be compared with a plain list. An accepted widget is still searched
        // further; `root` itself is not tested.
        for (GtkWidget* below : descendants(child, keep)) found.push_back(below);
    }
    return found;
}

// Labels inside buttons count too, which is why the welcome card's list ends with "Learn More".
std::vector<std::string> label_texts(GtkWidget* root) {
    std::vector<std::string> texts;
    for (GtkWidget* label : descendants(root, [](GtkWidget* w) { return GTK_IS_LABEL(w); }))
        texts.emplace_back(gtk_label_get_text(GTK_LABEL(label)));
    return texts;
}

std::vector<std::string> icon_names(GtkWidget* root) {
    std::vector<std::string> names;
    for (GtkWidget* image : descendants(root, [](GtkWidget* w) { return GTK_IS_IMAGE(w); })) {
        const char* name = gtk_image_get_icon_name(GTK_IMAGE(image));
        // An image without an icon name still takes a place in the list, so the positions of the
        // others stay comparable.
        names.emplace_back(name != nullptr ? name : "(not an icon)");
    }
    return names;
}

// The parts of built cards, found the way a user meets them.
struct CardParts {
    AdwCarousel* carousel = nullptr;
    std::vector<GtkWidget*> pages;
    GtkWidget* previous = nullptr;
    GtkWidget* next = nullptr;
    std::vector<GtkWidget*> indicators;
};

// Relies on the layout under the root: the carousel first, then, if there is more than one card, a
// bar holding previous, one indicator per card, and next. For a single card the buttons stay null
// and the indicators empty. All pointers are borrowed from the cards.
CardParts parts_of(const TourCards& cards) {
    CardParts parts;
    const std::vector<GtkWidget*> top = children_of(cards.root);
    parts.carousel = ADW_CAROUSEL(top.at(0));
    for (guint i = 0; i < adw_carousel_get_n_pages(parts.carousel); ++i)
        parts.pages.push_back(adw_carousel_get_nth_page(parts.carousel, i));
    if (top.size() > 1) {
        std::vector<GtkWidget*> bar = children_of(top.at(1));
        parts.previous = bar.front();
        parts.next = bar.back();
        // Everything between the first and the last button: a bar of seven children for five cards
        // gives five indicators.
        parts.indicators.assign(bar.begin() + 1, bar.end() - 1);
    }
    return parts;
}

std::vector<bool> active_indicators(const CardParts& parts) {
    std::vector<bool> active;
    for (GtkWidget* indicator : parts.indicators)
        active.push_back(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(indicator)) != FALSE);
    return active;
}

// Emits the signal directly, so the handlers run even on an insensitive button, and the focus does
// not move. The tests use this to show that the navigator itself stops at the ends, not just the
// button's state; where the focus matters, they grab it first.
void click(GtkWidget* button) {
    g_signal_emit_by_name(button, "clicked");
}

// Runs the controller's shortcut for `keyval` as a key press would; answers
// whether the key counted as handled.
bool press(GtkEventController* controller, guint keyval) {
    GListModel* shortcuts = G_LIST_MODEL(controller);
    for (guint i = 0; i < g_list_model_get_n_items(shortcuts); ++i) {
        // The list model hands out a new reference for each item; the autoptr drops it on every
        // way out of the loop body, `continue` and `return` included.
        g_autoptr(GtkShortcut) shortcut = GTK_SHORTCUT(g_list_model_get_item(shortcuts, i));
        // Expects every shortcut of the controller to have a plain key trigger; another kind, such
        // as an alternative of two keys, would not survive this cast.
        auto* trigger = GTK_KEYVAL_TRIGGER(gtk_shortcut_get_trigger(shortcut));
        if (gtk_keyval_trigger_get_keyval(trigger) != keyval) continue;
        EXPECT_EQ(gtk_keyval_trigger_get_modifiers(trigger), 0);
        // The action runs on the controller's widget, so the controller must be added to a widget
        // before this is called. No key event is sent, so the propagation phase plays no part here
        // and needs a check of its own.
        return gtk_shortcut_action_activate(gtk_shortcut_get_action(shortcut), GTK_SHORTCUT_ACTION_EXCLUSIVE,
                                            gtk_event_controller_get_widget(controller), nullptr) != FALSE;
    }
    // Without this failure, a missing shortcut would look the same as a declined key to the tests
    // that expect false.
    ADD_FAILURE() << "no shortcut for key " << keyval;
    return false;
}

class TourCardsTest : public test_ui::UiTest {
  protected:
    // The program's icons come from the bundle, which the application adds
    // to the icon theme; these tests have no application.
    static void SetUpTestSuite() {
        // This runs before the suite's first SetUp, so a default display must exist by then.
        // TourDialogTest inherits it, so it runs for that suite as well.
        gtk_icon_theme_add_resource_path(gtk_icon_theme_get_for_display(gdk_display_get_default()),
                                         "/com/vornaapp/Vorna/icons");
    }

    // Builds cards over `pages` with their announcements recorded.
    TourCards build(const host::TourPages& pages) {
        TourCards cards = build_tour_cards(pages);
        // Set once the cards are built, so the record holds only what is announced after that. The
        // callback keeps `this`: the cards must not announce anything once the fixture is gone.
        cards.navigator->set_announcer(
            [this](GtkWidget* /*carousel*/, const std::string& text) { announced_.push_back(text); });
        return cards;
    }

    // Empty at the start of each test, since gtest makes a new fixture object for each. Cards
    // built one after another within a test add to the same list.
    std::vector<std::string> announced_;
};

TEST_F(TourCardsTest, TheBundleHasEveryIconTheCardsAndTheWindowName) {
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
    for (const char* name : {"vorna-source-symbolic", "vorna-destination-symbolic", "bell-symbolic",
                             "inbox-symbolic", "funnel-symbolic", "funnel-outline-symbolic",
                             "object-select-symbolic", "go-previous-symbolic", "go-next-symbolic"}) {
        // GTK draws a placeholder for an unknown icon name and carries on, so a misspelt or
        // forgotten icon would not fail anywhere else.
        EXPECT_TRUE(gtk_icon_theme_has_icon(theme, name)) << name;
    }
}

TEST_F(TourCardsTest, TheIntroductionShowsTheTranslatedTextsOfEveryCard) {
    TourCards cards = build(built_in_pages().introduction);
    // A new widget has a floating reference; sinking it makes the test the owner until the unref
    // at the end. The tests that put the cards in a window skip this, because the window's widget
    // tree takes the reference and destroying the window releases it.
    g_object_ref_sink(cards.root);
    CardParts parts = parts_of(cards);
    ASSERT_EQ(parts.pages.size(), 5U);

    // The welcome card: the headline, the body and the learn-more button;
    // its title (the product name) is not shown.
    const std::vector<std::string> welcome = label_texts(parts.pages[0]);
    const std::vector<std::string> expected_welcome = {
        "Get notified everywhere",
        "Notifications from e-mails, scripts, integrations and more reach all of your devices and services.",
        "Learn More"};
    EXPECT_EQ(welcome, expected_welcome);
    // The welcome card has one image, and it is not set by icon name.
    EXPECT_EQ(icon_names(parts.pages[0]), std::vector<std::string>{"(not an icon)"});

    struct Case {
        std::size_t page;
        const char* icon;
        const char* title;
        std::size_t bullets;
    };
    const Case cases[] = {
        {1, "vorna-source-symbolic", "Sources", 5},
        {2, "vorna-destination-symbolic", "Destinations", 5},
        {3, "bell-symbolic", "Priorities", 2},
        {4, "inbox-symbolic", "Inbox", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::vector<std::string> texts = label_texts(parts.pages[c.page]);
        // Title, overview and one label per bullet: the sources card with 5 bullets has 7 labels.
        // The count is asserted because the next lines index into the list.
        ASSERT_EQ(texts.size(), 2 + c.bullets);
        EXPECT_EQ(texts[0], c.title);
        // The overview leads into the list.
        EXPECT_TRUE(texts[1].ends_with(":")) << texts[1];
        // A key without a translation is shown as it is, so a label that starts with the key
        // prefix means a missing translation.
        for (const std::string& shown : texts) EXPECT_FALSE(shown.starts_with("whatsnew.")) << shown;
        // One check mark per bullet, with the first place then given to the card's own icon: 6
        // names for the sources card.
        std::vector<std::string> icons(1 + c.bullets, "object-select-symbolic");
        icons[0] = c.icon;
        EXPECT_EQ(icon_names(parts.pages[c.page]), icons);
    }
    g_object_unref(cards.root);
}

TEST_F(TourCardsTest, CardTextsArePlainTextAndAKeyWithoutTranslationShowsItself) {
    TourCards cards = build({made_up_card("a", "a title")});
    g_object_ref_sink(cards.root);
    const std::vector<std::string> expected = {"a title", "a paragraph", "<b>a note</b> & more"};
    EXPECT_EQ(label_texts(cards.root), expected);
    // The text comparison alone would not notice markup being on for a label without tags, such as
    // the title, so the property is checked on each label.
    for (GtkWidget* label : descendants(cards.root, [](GtkWidget* w) { return GTK_IS_LABEL(w); }))
        EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(label)));
    g_object_unref(cards.root);
}

// The order of filling shows only with a title that contains placeholders. For "{count} {page}" on
// a single card, filling the title first would give "1 1 (1 of 1)" rather than "{count} {page} (1
// of 1)".
TEST_F(TourCardsTest, PositionTextsFillPageThenCountThenTitle) {
    const host::WhatsNewPages pages = built_in_pages();
    const std::vector<std::string> introduction = {
        "Get notified everywhere (1 of 5)",
        "Sources (2 of 5)",
        "Destinations (3 of 5)",
        "Priorities (4 of 5)",
        "Inbox (5 of 5)",
    };
    EXPECT_EQ(tour_position_texts(pages.introduction), introduction);
    EXPECT_EQ(tour_position_texts(pages.release)[3], "Inbox (4 of 4)");
    // A title is filled in last: its own placeholders stay as they are.
    EXPECT_EQ(tour_position_texts({made_up_card("a", "{count} {page}")}),
              std::vector<std::string>{"{count} {page} (1 of 1)"});
    EXPECT_TRUE(tour_position_texts({}).empty());
}

// Follows one set of cards through a chain of clicks, so each block starts from the card the block
// before it left, and the announcements add up over the whole test.
TEST_F(TourCardsTest, ARequestMovesAtMostOneCardAndAnnouncesIt) {
    TourCards cards = build(built_in_pages().introduction);
    g_object_ref_sink(cards.root);
    CardParts parts = parts_of(cards);
    const std::vector<std::string>& positions = cards.navigator->positions();
    ASSERT_EQ(parts.indicators.size(), 5U);
    EXPECT_EQ(active_indicators(parts), (std::vector<bool>{true, false, false, false, false}));
    EXPECT_FALSE(gtk_widget_get_sensitive(parts.previous));
    EXPECT_TRUE(gtk_widget_get_sensitive(parts.next));
    for (std::size_t i = 0; i < parts.indicators.size(); ++i)
        EXPECT_STREQ(gtk_widget_get_tooltip_text(parts.indicators[i]), positions[i].c_str());

    // The fourth card's indicator, from the first card: the second card.
    click(parts.indicators[3]);
    // The request was for index 3 from index 0; it is cut to a single step in that direction, so
    // it ends on 1, and the active indicator is the second, not the one clicked.
    EXPECT_EQ(cards.navigator->current(), 1U);
    EXPECT_EQ(active_indicators(parts), (std::vector<bool>{false, true, false, false, false}));
    EXPECT_EQ(announced_, std::vector<std::string>{positions[1]});
    EXPECT_TRUE(gtk_widget_get_sensitive(parts.previous));

    // The shown card's own indicator changes nothing, but stays active.
    click(parts.indicators[1]);
    EXPECT_EQ(cards.navigator->current(), 1U);
    // A click on a toggle button can flip its state, so the indicators have to match the shown
    // card even when the navigator did not move.
    EXPECT_EQ(active_indicators(parts), (std::vector<bool>{false, true, false, false, false}));
    EXPECT_EQ(announced_.size(), 1U);

    // Back to the first card, where previous does nothing.
    click(parts.previous);
    click(parts.previous);
    EXPECT_EQ(cards.navigator->current(), 0U);
    // Two clicks, one announcement: the second came on the first card and moved nothing.
    EXPECT_EQ(announced_, (std::vector<std::string>{positions[1], positions[0]}));
    EXPECT_FALSE(gtk_widget_get_sensitive(parts.previous));

    // Next to the end, where next turns insensitive and does nothing more.
    for (int i = 0; i < 6; ++i) click(parts.next);
    EXPECT_EQ(cards.navigator->current(), 4U);
    EXPECT_FALSE(gtk_widget_get_sensitive(parts.next));
    EXPECT_TRUE(gtk_widget_get_sensitive(parts.previous));
    // Two announcements from before plus four for the moves from index 0 to index 4; the last two
    // of the six clicks add none.
    EXPECT_EQ(announced_.size(), 6U);
    EXPECT_EQ(announced_.back(), positions[4]);
    g_object_unref(cards.root);
}

TEST_F(TourCardsTest, LearnMoreShowsTheSecondCard) {
    TourCards cards = build(built_in_pages().introduction);
    g_object_ref_sink(cards.root);
    CardParts parts = parts_of(cards);
    std::vector<GtkWidget*> buttons =
        descendants(parts.pages[0], [](GtkWidget* w) { return GTK_IS_BUTTON(w) != FALSE; });
    // The search covers only the first page, so the buttons of the navigation bar are not counted.
    ASSERT_EQ(buttons.size(), 1U);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(buttons[0])), "Learn More");
    click(buttons[0]);
    EXPECT_EQ(cards.navigator->current(), 1U);
    g_object_unref(cards.root);
}

TEST_F(TourCardsTest, OneCardHasNoNavigationAndTheKeysLeaveItInPlace) {
    TourCards cards = build({made_up_card("only", "only")});
    g_object_ref_sink(cards.root);
    EXPECT_EQ(cards.next, nullptr);
    EXPECT_EQ(children_of(cards.root).size(), 1U);
    GtkEventController* keys = tour_shortcuts(cards);
    // The widget takes ownership of the controller, and press needs it attached, since it asks the
    // controller for its widget.
    gtk_widget_add_controller(cards.root, keys);
    // The key counts as handled although there is nowhere to go, so it is not passed on to other
    // widgets.
    EXPECT_TRUE(press(keys, GDK_KEY_Right));
    EXPECT_TRUE(press(keys, GDK_KEY_Left));
    EXPECT_EQ(cards.navigator->current(), 0U);
    EXPECT_TRUE(announced_.empty());
    g_object_unref(cards.root);
}

TEST_F(TourCardsTest, ArrowKeysStepByTheTextDirectionAndStopAtTheEnds) {
    struct Case {
        GtkTextDirection direction;
        guint key;
        std::size_t from;
        std::size_t to;
    };
    // Forward is Right in left-to-right text and Left in right-to-left text. Each direction has a
    // step forward from 0, a step back from 2, and a key pressed at either end, where `to` equals
    // `from`.
    const Case cases[] = {
        {GTK_TEXT_DIR_LTR, GDK_KEY_Right, 0, 1}, {GTK_TEXT_DIR_LTR, GDK_KEY_Left, 2, 1},
        {GTK_TEXT_DIR_LTR, GDK_KEY_Left, 0, 0},  {GTK_TEXT_DIR_LTR, GDK_KEY_Right, 4, 4},
        {GTK_TEXT_DIR_RTL, GDK_KEY_Left, 0, 1},  {GTK_TEXT_DIR_RTL, GDK_KEY_Right, 2, 1},
        {GTK_TEXT_DIR_RTL, GDK_KEY_Right, 0, 0}, {GTK_TEXT_DIR_RTL, GDK_KEY_Left, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "direction " << c.direction << " key " << c.key << " from " << c.from);
        for (bool introduction : {false, true}) {
            TourCards cards = build(built_in_pages().introduction);
            g_object_ref_sink(cards.root);
            // Both kinds of shortcuts must pass the same cases; they differ only in when the
            // introduction declines a key, which a later test covers.
            GtkEventController* keys = introduction ? introduction_shortcuts(cards) : tour_shortcuts(cards);
            EXPECT_EQ(gtk_event_controller_get_propagation_phase(keys), GTK_PHASE_CAPTURE);
            gtk_widget_add_controller(cards.root, keys);
            // The direction is set after the shortcuts are made, so it has to be looked up when
            // the key is pressed, not when the controller is created.
            gtk_widget_set_direction(cards.root, c.direction);
            // One request moves at most one card, so a far card is reached through each card
            // before it: `from` 4 takes show(1) to show(4). A single show(4) would stop at 1.
            for (std::size_t i = 0; i < c.from; ++i) cards.navigator->show(i + 1);
            ASSERT_EQ(cards.navigator->current(), c.from);
            EXPECT_TRUE(press(keys, c.key));
            EXPECT_EQ(cards.navigator->current(), c.to);
            g_object_unref(cards.root);
        }
    }
}

TEST_F(TourCardsTest, TheIntroductionLetsTheKeysGoUnderADialogOrInAPopover) {
    TourCards cards = build(built_in_pages().introduction);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* menu = gtk_menu_button_new();
    GtkWidget* popover = gtk_popover_new();
    GtkWidget* inside = gtk_button_new_with_label("in the popover");
    gtk_popover_set_child(GTK_POPOVER(popover), inside);
    // The menu button takes the popover, the box takes the button and the cards, and the window
    // takes the box, so destroying the window at the end releases them all.
    gtk_menu_button_set_popover(GTK_MENU_BUTTON(menu), popover);
    gtk_box_append(GTK_BOX(box), menu);
    gtk_box_append(GTK_BOX(box), cards.root);
    GtkEventController* keys = introduction_shortcuts(cards);
    gtk_widget_add_controller(cards.root, keys);
    GtkWindow* window = test_ui::show_in_window(box, 800, 600);

    // Under something that takes the pointer and keys (a dialog does this
    // to the window's content): declined, the card stays.
    gtk_widget_set_can_target(box, FALSE);
    // The flag was cleared on the box around the cards, not on their root, so the shortcut has to
    // take the widgets above it into account.
    EXPECT_FALSE(press(keys, GDK_KEY_Right));
    EXPECT_EQ(cards.navigator->current(), 0U);
    gtk_widget_set_can_target(box, TRUE);
    EXPECT_TRUE(press(keys, GDK_KEY_Right));
    EXPECT_EQ(cards.navigator->current(), 1U);

    // A menu is open and has the focus: its arrows are its own.
    gtk_menu_button_popup(GTK_MENU_BUTTON(menu));
    // The popover appears only after the main loop has run, and its button can take the focus only
    // once it is shown.
    ASSERT_TRUE(test_ui::wait_until([&] { return gtk_widget_get_mapped(inside) != FALSE; }));
    gtk_widget_grab_focus(inside);
    ASSERT_TRUE(test_ui::wait_until([&] { return gtk_root_get_focus(GTK_ROOT(window)) == inside; }));
    // From index 1 Left would have a card to go to, so staying there shows that the key was
    // declined and not stopped at an end.
    EXPECT_FALSE(press(keys, GDK_KEY_Left));
    EXPECT_EQ(cards.navigator->current(), 1U);
    // The dialog's own keys have no such exception.
    GtkEventController* dialog_keys = tour_shortcuts(cards);
    gtk_widget_add_controller(cards.root, dialog_keys);
    EXPECT_TRUE(press(dialog_keys, GDK_KEY_Left));
    EXPECT_EQ(cards.navigator->current(), 0U);
    gtk_menu_button_popdown(GTK_MENU_BUTTON(menu));
    gtk_window_destroy(window);
}

TEST_F(TourCardsTest, OnlyTheShownCardTakesTheFocusOrReachesAScreenReader) {
    TourCards cards = build(built_in_pages().introduction);
    GtkWindow* window = test_ui::show_in_window(cards.root, 800, 600);
    CardParts parts = parts_of(cards);
    auto check_only_shown = [&](std::size_t shown) {
        for (std::size_t i = 0; i < parts.pages.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(gtk_widget_get_can_focus(parts.pages[i]) != FALSE, i == shown);
            // The check returns null when the state matches and otherwise a new string describing
            // the difference. The message after EXPECT_EQ is evaluated only on failure, when that
            // string exists.
            g_autofree char* mismatch =
                gtk_test_accessible_check_state(GTK_ACCESSIBLE(parts.pages[i]), GTK_ACCESSIBLE_STATE_HIDDEN,
                                                static_cast<gboolean>(i != shown));
            EXPECT_EQ(mismatch, nullptr) << mismatch;
        }
    };
    // Gives the index of the page that holds the widget, or nothing for a widget outside the
    // pages, such as a button of the bar.
    auto inside_page = [&](GtkWidget* widget) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < parts.pages.size(); ++i)
            if (widget == parts.pages[i] || gtk_widget_is_ancestor(widget, parts.pages[i])) return i;
        return std::nullopt;
    };
    for (std::size_t shown = 0; shown < parts.pages.size(); ++shown) {
        SCOPED_TRACE(testing::Message() << "card " << shown);
        // The loop asks for the cards in order, so each request is at most one step away and is
        // met in full.
        cards.navigator->show(shown);
        ASSERT_EQ(cards.navigator->current(), shown);
        check_only_shown(shown);
        // Forty steps of Tab: the focus visits the shown card and the bar,
        // never a card out of view (the welcome card's button, say).
        for (int step = 0; step < 40; ++step) {
            gtk_widget_child_focus(GTK_WIDGET(window), GTK_DIR_TAB_FORWARD);
            GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
            // The window may be without a focused widget at some step; that is no failure, and the
            // next step simply tries again.
            if (focus == nullptr) continue;
            const std::optional<std::size_t> page = inside_page(focus);
            if (page) {
                EXPECT_EQ(*page, shown) << G_OBJECT_TYPE_NAME(focus);
            }
            EXPECT_TRUE(gtk_widget_is_sensitive(focus)) << G_OBJECT_TYPE_NAME(focus);
        }
    }
    gtk_window_destroy(window);
}

TEST_F(TourCardsTest, TheFocusLeavesWhatTheMoveTakesAway) {
    TourCards cards = build(built_in_pages().introduction);
    GtkEventController* keys = tour_shortcuts(cards);
    gtk_widget_add_controller(cards.root, keys);
    GtkWindow* window = test_ui::show_in_window(cards.root, 800, 600);
    CardParts parts = parts_of(cards);
    auto focus = [&] { return gtk_root_get_focus(GTK_ROOT(window)); };

    // On the welcome card's button, Right: the card goes, the focus goes to next.
    GtkWidget* more =
        descendants(parts.pages[0], [](GtkWidget* w) { return GTK_IS_BUTTON(w) != FALSE; }).at(0);
    // Asserted, because the handover below means nothing unless the focus really was on the card
    // that goes away.
    ASSERT_TRUE(gtk_widget_grab_focus(more));
    EXPECT_TRUE(press(keys, GDK_KEY_Right));
    EXPECT_EQ(cards.navigator->current(), 1U);
    EXPECT_EQ(focus(), parts.next);

    // Next on the last but one card: the last card, next insensitive, the
    // focus on previous.
    cards.navigator->show(2);
    cards.navigator->show(3);
    ASSERT_TRUE(gtk_widget_grab_focus(parts.next));
    click(parts.next);
    EXPECT_EQ(cards.navigator->current(), 4U);
    EXPECT_FALSE(gtk_widget_get_sensitive(parts.next));
    EXPECT_EQ(focus(), parts.previous);

    // And back: previous on the second card hands the focus to next.
    for (int i = 0; i < 3; ++i) click(parts.previous);
    EXPECT_EQ(cards.navigator->current(), 1U);
    // Three clicks lead from index 4 to index 1. Previous stays sensitive all the way, so it keeps
    // the focus; only the next click, which reaches the first card, takes it away.
    EXPECT_EQ(focus(), parts.previous);
    click(parts.previous);
    EXPECT_EQ(cards.navigator->current(), 0U);
    EXPECT_FALSE(gtk_widget_get_sensitive(parts.previous));
    EXPECT_EQ(focus(), parts.next);

    // The focus on an indicator stays where it is.
    ASSERT_TRUE(gtk_widget_grab_focus(parts.indicators[2]));
    click(parts.indicators[2]);
    // From the first card the third indicator moves only one step, so the focus stays on an
    // indicator that is not the active one.
    EXPECT_EQ(cards.navigator->current(), 1U);
    EXPECT_EQ(focus(), parts.indicators[2]);
    gtk_window_destroy(window);
}

TEST_F(TourCardsTest, ASwipeThatSettlesOnACardMovesTheNavigatorAlong) {
    TourCards cards = build(built_in_pages().introduction);
    GtkWindow* window = test_ui::show_in_window(cards.root, 800, 600);
    CardParts parts = parts_of(cards);
    GtkWidget* more =
        descendants(parts.pages[0], [](GtkWidget* w) { return GTK_IS_BUTTON(w) != FALSE; }).at(0);
    ASSERT_TRUE(gtk_widget_grab_focus(more));

    // A swipe ends with the carousel scrolling to the card it settled on.
    adw_carousel_scroll_to(parts.carousel, parts.pages[1], TRUE);
    // The scroll is animated and the navigator follows once the carousel reports the new page, so
    // the result has to be waited for.
    ASSERT_TRUE(test_ui::wait_until([&] { return cards.navigator->current() == 1U; }));
    EXPECT_EQ(active_indicators(parts), (std::vector<bool>{false, true, false, false, false}));
    EXPECT_TRUE(gtk_widget_get_sensitive(parts.previous));
    EXPECT_EQ(announced_, std::vector<std::string>{cards.navigator->positions()[1]});
    // The focus was on the card that went out of view.
    EXPECT_EQ(gtk_root_get_focus(GTK_ROOT(window)), parts.next);
    EXPECT_FALSE(gtk_widget_get_can_focus(parts.pages[0]));
    EXPECT_TRUE(gtk_widget_get_can_focus(parts.pages[1]));

    // A swipe that springs back to the card it started on changes nothing.
    adw_carousel_scroll_to(parts.carousel, parts.pages[1], TRUE);
    // Nothing is expected to change, so there is no condition to wait for; the pending events are
    // run instead, to give a wrong move the chance to show.
    test_ui::drain();
    EXPECT_EQ(cards.navigator->current(), 1U);
    EXPECT_EQ(announced_.size(), 1U);
    gtk_window_destroy(window);
}

TEST_F(TourCardsTest, ContentCardsTakeTheHeightOfTheTallest) {
    TourCards cards = build(built_in_pages().introduction);
    GtkWindow* window = test_ui::show_in_window(cards.root, 800, 700);
    CardParts parts = parts_of(cards);
    std::vector<int> heights;
    for (GtkWidget* page : parts.pages) {
        // The first clamp found in the page holds the card's box. Its child is measured rather
        // than the page, because the carousel can give all pages the same height whatever their
        // content.
        GtkWidget* box = descendants(page, [](GtkWidget* w) { return ADW_IS_CLAMP(w) != FALSE; }).at(0);
        heights.push_back(gtk_widget_get_height(adw_clamp_get_child(ADW_CLAMP(box))));
    }
    // The sources card has the most bullets; the others grow to its height.
    EXPECT_GT(heights[1], 0);
    // Starts at 2: index 1 is the sources card that the others are compared with, and index 0 is
    // the welcome card, which is checked separately.
    for (std::size_t i = 2; i < heights.size(); ++i) EXPECT_EQ(heights[i], heights[1]) << i;
    // The welcome card keeps its own.
    EXPECT_NE(heights[0], heights[1]);
    gtk_window_destroy(window);
}

class TourDialogTest : public TourCardsTest {
  protected:
    void SetUp() override {
        TourCardsTest::SetUp();
        // An AdwWindow can show an AdwDialog inside itself, so the tests can read the focus and
        // take the screenshots from this one window.
        window_ = GTK_WINDOW(adw_window_new());
        gtk_window_set_default_size(window_, 1000, 760);
        gtk_window_present(window_);
        test_ui::wait_for_draw(GTK_WIDGET(window_));
    }
    void TearDown() override {
        gtk_window_destroy(window_);
        TourCardsTest::TearDown();
    }

    // Returns once the dialog is mapped and the window has drawn, so the focus and the sizes can
    // be read at once. The pointer is borrowed: it must not be used after the dialog has closed.
    AdwDialog* present(const host::TourPages& pages) {
        AdwDialog* dialog = tour_dialog_new(pages);
        adw_dialog_present(dialog, GTK_WIDGET(window_));
        EXPECT_TRUE(test_ui::wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(dialog)) != FALSE; }));
        test_ui::wait_for_draw(GTK_WIDGET(window_));
        return dialog;
    }

    GtkWindow* window_ = nullptr;
};

TEST_F(TourDialogTest, TheDialogOpensOnItsFirstCardWithTheFocusOnNext) {
    AdwDialog* dialog = present(built_in_pages().release);
    EXPECT_STREQ(adw_dialog_get_title(dialog), "What’s New");
    EXPECT_EQ(adw_dialog_get_content_width(dialog), 640);
    EXPECT_EQ(adw_dialog_get_content_height(dialog), 620);
    auto navigator = tour_dialog_navigator(dialog);
    ASSERT_NE(navigator, nullptr);
    EXPECT_EQ(navigator->count(), 4U);
    EXPECT_EQ(navigator->current(), 0U);
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window_));
    ASSERT_NE(focus, nullptr);
    EXPECT_STREQ(gtk_widget_get_tooltip_text(focus), "Next");
    // The widget the dialog names as its focus and the one that really has it in the window must
    // be the same; either could be right without the other.
    EXPECT_EQ(adw_dialog_get_focus(dialog), focus);
    adw_dialog_force_close(dialog);
}

TEST_F(TourDialogTest, ADialogOfOneCardSetsNoFocus) {
    AdwDialog* several = tour_dialog_new(built_in_pages().release);
    // This dialog is never presented, so no window takes its floating reference and the test has
    // to own and release it.
    g_object_ref_sink(several);
    GtkWidget* next = adw_dialog_get_focus(several);
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(gtk_widget_get_tooltip_text(next), "Next");
    g_object_unref(several);

    AdwDialog* one = tour_dialog_new({made_up_card("only", "only")});
    g_object_ref_sink(one);
    EXPECT_EQ(tour_dialog_navigator(one)->count(), 1U);
    // With one card there is no next button to name, so the dialog is left without a focus widget.
    EXPECT_EQ(adw_dialog_get_focus(one), nullptr);
    g_object_unref(one);
}

TEST_F(TourDialogTest, ClosingTheDialogFromTheAboutRowRecordsEveryReleaseCard) {
    auto settings = std::make_shared<desktop::SettingsStore>(nullptr);
    auto state =
        std::make_shared<host::TourState>(settings, built_in_pages(), std::set<std::string>{"2.0.inbox"}, 1);
    AdwDialog* dialog = present(state->release_pages());
    // Has to be connected before the close below, or the closing would go unrecorded.
    connect_tour_dialog_closed(dialog, state);
    EXPECT_FALSE(state->offered());
    adw_dialog_close(dialog);
    // Closing is not finished when adw_dialog_close returns, so the state is polled until the
    // closing has been recorded.
    ASSERT_TRUE(test_ui::wait_until([&] { return state->offered(); }));
    // One card was already recorded at the start and only the first was shown, yet closing records
    // all four.
    const std::set<std::string> all = {"2.0.sources", "2.0.destinations", "2.0.notifications", "2.0.inbox"};
    EXPECT_EQ(state->consumed(), all);
    const std::vector<std::string> stored = settings->tour_consumed();
    // Compared as sets, so the order in which the settings keep the cards does not matter.
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), all);
}

TEST_F(TourDialogTest, ScreenshotsOfEveryReleaseCardLightAndDark) {
    const host::TourPages pages = built_in_pages().release;
    for (bool dark : {false, true}) {
        // Lives for one pass of the loop and outlasts the dialog, so every picture of the pass is
        // taken in the same style.
        test_ui::ScopedColourScheme scheme(dark);
        AdwDialog* dialog = present(pages);
        auto navigator = tour_dialog_navigator(dialog);
        for (std::size_t i = 0; i < pages.size(); ++i) {
            navigator->show(i);
            ASSERT_EQ(navigator->current(), i);
            // Without a fresh draw the picture could still show the card before this one.
            test_ui::wait_for_draw(GTK_WIDGET(window_));
            test_ui::save_screenshot(GTK_WIDGET(window_),
                                     "tour-dialog-" + std::to_string(i + 1) + (dark ? "-dark" : "-light"));
        }
        adw_dialog_force_close(dialog);
        // Lets the closing finish before the next pass changes the style and presents a new dialog
        // in the same window.
        test_ui::drain();
    }
}

}  // namespace
}  // namespace vorna::ui
