#include "ui/tour_cards.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "config.h"
#include "host/text_helpers.h"
#include "ui/translate.h"

namespace vorna::ui {

namespace {

constexpr const char* kApplicationIcon =
    VORNA_RESOURCE_BASE_PATH "/hicolor/512x512/apps/com.vornaapp.Vorna.png";
constexpr const char* kNavigatorKey = "vorna-tour-navigator";

const char* icon_name(core::WhatsNewIcon icon) {
    switch (icon) {
        case core::WhatsNewIcon::Sources:
            return "vorna-source-symbolic";
        case core::WhatsNewIcon::Destinations:
            return "vorna-destination-symbolic";
        case core::WhatsNewIcon::Notifications:
            return "bell-symbolic";
        case core::WhatsNewIcon::Inbox:
            return "inbox-symbolic";
    }
    return "bell-symbolic";
}

// What names a card in its position text: a content card's title, the
// welcome card's headline (its title is the product name, never shown).
std::string card_title(const core::WhatsNewPageDefinition& page) {
    return std::visit(
        [](const auto& content) {
            using Kind = std::decay_t<decltype(content)>;
            if constexpr (std::is_same_v<Kind, core::WhatsNewWelcome>) {
                return host::whats_new_text(content.headline.key);
            } else {
                return host::whats_new_text(content.title.key);
            }
        },
        page.content);
}

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

// Decoration next to text that says the same: screen readers skip it.
GtkWidget* presentation_image() {
    return GTK_WIDGET(
        g_object_new(GTK_TYPE_IMAGE, "accessible-role", GTK_ACCESSIBLE_ROLE_PRESENTATION, nullptr));
}

GtkWidget* tour_heading(const std::string& text) {
    GtkWidget* label =
        GTK_WIDGET(g_object_new(GTK_TYPE_LABEL, "accessible-role", GTK_ACCESSIBLE_ROLE_HEADING, nullptr));
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    // A long word of a translation breaks rather than widen the narrow window.
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_label_set_selectable(GTK_LABEL(label), FALSE);
    gtk_widget_set_hexpand(label, TRUE);
    gtk_widget_add_css_class(label, "title-1");
    return label;
}

GtkWidget* block_label(const std::string& text) {
    GtkWidget* label = gtk_label_new(nullptr);
    // Plain text: a translation is never read as markup.
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_widget_set_hexpand(label, TRUE);
    return label;
}

GtkWidget* card_box() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 20);
    gtk_widget_set_margin_top(box, 24);
    gtk_widget_set_margin_bottom(box, 24);
    gtk_widget_set_margin_start(box, 24);
    gtk_widget_set_margin_end(box, 24);
    return box;
}

void append_block(GtkWidget* box, const core::WhatsNewBlock& block) {
    std::visit(
        [box](const auto& content) {
            using Kind = std::decay_t<decltype(content)>;
            if constexpr (std::is_same_v<Kind, core::WhatsNewParagraph>) {
                gtk_box_append(GTK_BOX(box), block_label(host::whats_new_text(content.text.key)));
            } else if constexpr (std::is_same_v<Kind, core::WhatsNewNote>) {
                GtkWidget* label = block_label(host::whats_new_text(content.text.key));
                gtk_widget_add_css_class(label, "card");
                gtk_box_append(GTK_BOX(box), label);
            } else {
                for (const core::WhatsNewBullet& item : content.items) {
                    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
                    GtkWidget* mark = presentation_image();
                    gtk_image_set_from_icon_name(GTK_IMAGE(mark), "object-select-symbolic");
                    gtk_widget_set_valign(mark, GTK_ALIGN_START);
                    gtk_widget_add_css_class(mark, "accent");
                    gtk_box_append(GTK_BOX(row), mark);
                    gtk_box_append(GTK_BOX(row), block_label(host::whats_new_text(item.text.key)));
                    gtk_box_append(GTK_BOX(box), row);
                }
            }
        },
        block.content);
}

GtkWidget* content_card(const core::WhatsNewContent& content) {
    GtkWidget* box = card_box();
    GtkWidget* icon = presentation_image();
    gtk_image_set_from_icon_name(GTK_IMAGE(icon), icon_name(content.icon));
    gtk_image_set_pixel_size(GTK_IMAGE(icon), 48);
    gtk_widget_set_halign(icon, GTK_ALIGN_START);
    gtk_widget_add_css_class(icon, "accent");
    gtk_box_append(GTK_BOX(box), icon);
    gtk_box_append(GTK_BOX(box), tour_heading(host::whats_new_text(content.title.key)));
    for (const core::WhatsNewBlock& block : content.blocks) append_block(box, block);
    return box;
}

// A handler of a button that asks the navigator for a card.
struct CardRequest {
    std::shared_ptr<TourNavigator> navigator;
    std::function<std::size_t(const TourNavigator&)> target;
};

void on_card_request(GtkButton* /*button*/, gpointer data) {
    const auto* request = static_cast<CardRequest*>(data);
    request->navigator->show(request->target(*request->navigator));
}

void connect_card_request(GtkWidget* button, std::shared_ptr<TourNavigator> navigator,
                          std::function<std::size_t(const TourNavigator&)> target) {
    // "clicked", never "toggled": the navigator sets the indicators' state
    // itself, and a toggled handler would run again for each of those.
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(on_card_request),
        new CardRequest{std::move(navigator), std::move(target)},
        +[](gpointer data, GClosure* /*closure*/) { delete static_cast<CardRequest*>(data); },
        G_CONNECT_DEFAULT);
}

GtkWidget* welcome_card(const core::WhatsNewWelcome& welcome,
                        const std::shared_ptr<TourNavigator>& navigator) {
    GtkWidget* box = card_box();
    GtkWidget* icon = presentation_image();
    gtk_image_set_from_resource(GTK_IMAGE(icon), kApplicationIcon);
    gtk_image_set_pixel_size(GTK_IMAGE(icon), 96);
    gtk_box_append(GTK_BOX(box), icon);

    GtkWidget* headline = tour_heading(host::whats_new_text(welcome.headline.key));
    gtk_label_set_xalign(GTK_LABEL(headline), 0.5F);
    gtk_label_set_justify(GTK_LABEL(headline), GTK_JUSTIFY_CENTER);
    gtk_box_append(GTK_BOX(box), headline);

    GtkWidget* body = block_label(host::whats_new_text(welcome.body.key));
    gtk_label_set_xalign(GTK_LABEL(body), 0.5F);
    gtk_label_set_justify(GTK_LABEL(body), GTK_JUSTIFY_CENTER);
    gtk_box_append(GTK_BOX(box), body);

    GtkWidget* more = gtk_button_new_with_label(tr("tour_learn_more"));
    gtk_widget_set_halign(more, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(more, "pill");
    connect_card_request(more, navigator, [](const TourNavigator&) { return std::size_t{1}; });
    gtk_box_append(GTK_BOX(box), more);
    return box;
}

GtkWidget* tour_icon_button(const char* icon, const char* text) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon);
    gtk_widget_set_tooltip_text(button, text);
    gtk_widget_set_size_request(button, 44, 44);
    gtk_widget_add_css_class(button, "flat");
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, text, -1);
    return button;
}

GtkWidget* indicator(const std::string& position) {
    GtkWidget* button = gtk_toggle_button_new();
    gtk_widget_set_size_request(button, 36, 44);
    gtk_widget_add_css_class(button, "flat");
    GtkWidget* dot = GTK_WIDGET(
        g_object_new(GTK_TYPE_LABEL, "accessible-role", GTK_ACCESSIBLE_ROLE_PRESENTATION, nullptr));
    gtk_label_set_text(GTK_LABEL(dot), "•");
    gtk_button_set_child(GTK_BUTTON(button), dot);
    gtk_widget_set_tooltip_text(button, position.c_str());
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, position.c_str(),
                                   -1);
    return button;
}

// The carousel lays out every card, so a card out of view would still take
// the focus (Tab would walk into it) and be read by a screen reader.
void set_card_shown(GtkWidget* page, bool shown) {
    gtk_widget_set_can_focus(page, shown);
    gtk_accessible_update_state(GTK_ACCESSIBLE(page), GTK_ACCESSIBLE_STATE_HIDDEN, !shown, -1);
}

void on_page_changed(AdwCarousel* /*carousel*/, guint index, gpointer data) {
    // A swipe that settled on a card (at most one card away); a settled
    // scroll of the navigator's own finds the card already current.
    static_cast<std::shared_ptr<TourNavigator>*>(data)->get()->show(index);
}

struct ArrowKey {
    std::shared_ptr<TourNavigator> navigator;
    int step;
    bool introduction;
};

// The introduction's keys are global to the window: they must not steal the
// arrows from an open menu or reach the cards under a dialog (which makes
// the window's content untargetable while it is shown).
bool introduction_declines(GtkWidget* widget) {
    if (GtkRoot* root = gtk_widget_get_root(widget)) {
        GtkWidget* focus = gtk_root_get_focus(root);
        if (focus != nullptr && gtk_widget_get_ancestor(focus, GTK_TYPE_POPOVER) != nullptr) return true;
    }
    for (GtkWidget* ancestor = widget; ancestor != nullptr; ancestor = gtk_widget_get_parent(ancestor)) {
        if (!gtk_widget_get_can_target(ancestor)) return true;
    }
    return false;
}

gboolean on_arrow_key(GtkWidget* widget, GVariant* /*args*/, gpointer data) {
    const auto* key = static_cast<ArrowKey*>(data);
    if (key->introduction && introduction_declines(widget)) return FALSE;
    TourNavigator& navigator = *key->navigator;
    if (navigator.count() == 0) return TRUE;
    // Read at key time: the direction may change while the cards live.
    const int step = gtk_widget_get_direction(widget) == GTK_TEXT_DIR_RTL ? -key->step : key->step;
    const std::size_t current = navigator.current();
    const std::size_t last = navigator.count() - 1;
    const std::size_t target = step < 0 ? (current > 0 ? current - 1 : 0) : std::min(current + 1, last);
    navigator.show(target);
    return TRUE;
}

GtkEventController* arrow_shortcuts(const TourCards& cards, bool introduction) {
    GtkEventController* controller = gtk_shortcut_controller_new();
    gtk_event_controller_set_propagation_phase(controller, GTK_PHASE_CAPTURE);
    for (const auto& [keyval, step] : {std::pair{GDK_KEY_Left, -1}, std::pair{GDK_KEY_Right, 1}}) {
        GtkShortcutAction* action = gtk_callback_action_new(
            on_arrow_key, new ArrowKey{cards.navigator, step, introduction},
            +[](gpointer data) { delete static_cast<ArrowKey*>(data); });
        gtk_shortcut_controller_add_shortcut(
            GTK_SHORTCUT_CONTROLLER(controller),
            gtk_shortcut_new(gtk_keyval_trigger_new(keyval, static_cast<GdkModifierType>(0)), action));
    }
    return controller;
}

}  // namespace

TourNavigator::TourNavigator(std::vector<std::string> positions, GtkWidget* carousel)
    : positions_(std::move(positions)), announce_([](GtkWidget* target, const std::string& text) {
          gtk_accessible_announce(GTK_ACCESSIBLE(target), text.c_str(),
                                  GTK_ACCESSIBLE_ANNOUNCEMENT_PRIORITY_MEDIUM);
      }) {
    g_weak_ref_init(&carousel_, carousel);
    g_weak_ref_init(&previous_, nullptr);
    g_weak_ref_init(&next_, nullptr);
}

TourNavigator::~TourNavigator() {
    g_weak_ref_clear(&carousel_);
    g_weak_ref_clear(&previous_);
    g_weak_ref_clear(&next_);
    for (auto& ref : indicators_) g_weak_ref_clear(ref.get());
}

GtkWidget* TourNavigator::widget(GWeakRef& ref) const {
    return static_cast<GtkWidget*>(g_weak_ref_get(&ref));
}

void TourNavigator::sync_pages(GtkWidget* carousel, std::size_t shown) const {
    auto* pages = ADW_CAROUSEL(carousel);
    const guint count = adw_carousel_get_n_pages(pages);
    for (guint i = 0; i < count; ++i) set_card_shown(adw_carousel_get_nth_page(pages, i), i == shown);
}

void TourNavigator::show(std::size_t requested) {
    if (scrolling_) return;
    g_autoptr(GtkWidget) carousel = widget(carousel_);
    const std::size_t count = positions_.size();
    if (carousel == nullptr || count == 0) return;

    std::size_t shown = std::min(current_, count - 1);
    if (requested > shown) {
        shown = std::min(shown + 1, count - 1);
    } else if (requested < shown && shown > 0) {
        shown -= 1;
    }

    g_autoptr(GtkWidget) previous = widget(previous_);
    g_autoptr(GtkWidget) next = widget(next_);
    // Where the focus is before the move decides whether it has to move: out
    // of the card leaving the view, or off a button about to turn insensitive.
    GtkRoot* root = gtk_widget_get_root(carousel);
    GtkWidget* focus = root != nullptr ? gtk_root_get_focus(root) : nullptr;
    const bool focus_must_move =
        focus != nullptr && ((focus == carousel || gtk_widget_is_ancestor(focus, carousel)) ||
                             (focus == previous && shown == 0) || (focus == next && shown == count - 1));

    if (previous != nullptr) gtk_widget_set_sensitive(previous, shown > 0);
    if (next != nullptr) gtk_widget_set_sensitive(next, shown + 1 < count);

    const bool moved = shown != current_;
    if (focus_must_move && moved) {
        GtkWidget* target = shown + 1 < count ? next : previous;
        if (target != nullptr) gtk_widget_grab_focus(target);
    }
    if (moved && announce_) announce_(carousel, positions_[shown]);

    current_ = shown;
    sync_pages(carousel, shown);
    // Scrolling ends in "page-changed" for the card scrolled to, which asks
    // for the current card again and so changes nothing; a carousel already
    // on the card is left alone, or that would repeat forever. A scroll that
    // cuts short one still running reports where the old one stopped, from
    // inside this call: that report is not a swipe and is ignored.
    auto* pages = ADW_CAROUSEL(carousel);
    if (adw_carousel_get_position(pages) != static_cast<double>(shown)) {
        scrolling_ = true;
        adw_carousel_scroll_to(pages, adw_carousel_get_nth_page(pages, static_cast<guint>(shown)), TRUE);
        scrolling_ = false;
    }
    for (std::size_t i = 0; i < indicators_.size(); ++i) {
        g_autoptr(GtkWidget) button = widget(*indicators_[i]);
        if (button != nullptr) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), i == shown);
    }
}

std::vector<std::string> tour_position_texts(const host::TourPages& pages) {
    std::vector<std::string> texts;
    texts.reserve(pages.size());
    const std::string count = std::to_string(pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::string text = tr("tour_position");
        replace_all(text, "{page}", std::to_string(i + 1));
        replace_all(text, "{count}", count);
        replace_all(text, "{title}", card_title(pages[i]));
        texts.push_back(std::move(text));
    }
    return texts;
}

TourCards build_tour_cards(const host::TourPages& pages) {
    const std::size_t count = pages.size();
    GtkWidget* root =
        GTK_WIDGET(g_object_new(GTK_TYPE_BOX, "accessible-role", GTK_ACCESSIBLE_ROLE_GROUP, "orientation",
                                GTK_ORIENTATION_VERTICAL, "spacing", 8, nullptr));

    GtkWidget* carousel = adw_carousel_new();
    gtk_widget_set_vexpand(carousel, TRUE);
    gtk_widget_set_hexpand(carousel, TRUE);
    // The wheel scrolls a card's text and a mouse drag selects it; swipes
    // come from touchpads and touchscreens. One card per swipe, like the
    // buttons and keys.
    adw_carousel_set_allow_scroll_wheel(ADW_CAROUSEL(carousel), FALSE);
    adw_carousel_set_allow_mouse_drag(ADW_CAROUSEL(carousel), FALSE);
    adw_carousel_set_allow_long_swipes(ADW_CAROUSEL(carousel), FALSE);
    gtk_box_append(GTK_BOX(root), carousel);

    auto navigator = std::make_shared<TourNavigator>(tour_position_texts(pages), carousel);

    // Content cards take the height of the tallest, so the navigation bar
    // stays put while the user steps through them.
    GtkSizeGroup* heights = gtk_size_group_new(GTK_SIZE_GROUP_VERTICAL);
    for (const core::WhatsNewPageDefinition& page : pages) {
        GtkWidget* box = nullptr;
        if (const auto* welcome = std::get_if<core::WhatsNewWelcome>(&page.content)) {
            box = welcome_card(*welcome, navigator);
        } else {
            box = content_card(std::get<core::WhatsNewContent>(page.content));
            gtk_size_group_add_widget(heights, box);
        }
        GtkWidget* clamp = adw_clamp_new();
        adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 600);
        gtk_widget_set_valign(clamp, GTK_ALIGN_CENTER);
        adw_clamp_set_child(ADW_CLAMP(clamp), box);
        GtkWidget* scroller = gtk_scrolled_window_new();
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), clamp);
        gtk_widget_set_hexpand(scroller, TRUE);
        gtk_widget_set_vexpand(scroller, TRUE);
        adw_carousel_append(ADW_CAROUSEL(carousel), scroller);
    }
    // The widgets in the group hold it.
    g_object_unref(heights);

    TourCards cards{root, nullptr, navigator};
    if (count > 1) {
        GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_widget_set_halign(bar, GTK_ALIGN_CENTER);
        gtk_widget_set_margin_bottom(bar, 12);

        GtkWidget* previous = tour_icon_button("go-previous-symbolic", tr("tour_previous"));
        gtk_widget_set_sensitive(previous, FALSE);
        connect_card_request(previous, navigator, [](const TourNavigator& at) {
            return at.current() > 0 ? at.current() - 1 : std::size_t{0};
        });
        gtk_box_append(GTK_BOX(bar), previous);
        g_weak_ref_set(&navigator->previous_, previous);

        for (std::size_t i = 0; i < count; ++i) {
            GtkWidget* button = indicator(navigator->positions()[i]);
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), i == 0);
            connect_card_request(button, navigator, [i](const TourNavigator&) { return i; });
            gtk_box_append(GTK_BOX(bar), button);
            auto ref = std::make_unique<GWeakRef>();
            g_weak_ref_init(ref.get(), button);
            navigator->indicators_.push_back(std::move(ref));
        }

        GtkWidget* next = tour_icon_button("go-next-symbolic", tr("tour_next"));
        connect_card_request(next, navigator, [](const TourNavigator& at) { return at.current() + 1; });
        gtk_box_append(GTK_BOX(bar), next);
        g_weak_ref_set(&navigator->next_, next);
        cards.next = next;

        gtk_box_append(GTK_BOX(root), bar);
    }

    if (count > 0) navigator->sync_pages(carousel, 0);
    g_signal_connect_data(
        carousel, "page-changed", G_CALLBACK(on_page_changed), new std::shared_ptr<TourNavigator>(navigator),
        +[](gpointer data, GClosure* /*closure*/) {
            delete static_cast<std::shared_ptr<TourNavigator>*>(data);
        },
        G_CONNECT_DEFAULT);
    g_object_set_data_full(
        G_OBJECT(root), kNavigatorKey, new std::shared_ptr<TourNavigator>(navigator),
        +[](gpointer data) { delete static_cast<std::shared_ptr<TourNavigator>*>(data); });
    return cards;
}

std::shared_ptr<TourNavigator> tour_cards_navigator(GtkWidget* root) {
    if (root == nullptr) return nullptr;
    auto* held =
        static_cast<std::shared_ptr<TourNavigator>*>(g_object_get_data(G_OBJECT(root), kNavigatorKey));
    return held != nullptr ? *held : nullptr;
}

GtkEventController* tour_shortcuts(const TourCards& cards) {
    return arrow_shortcuts(cards, false);
}

GtkEventController* introduction_shortcuts(const TourCards& cards) {
    return arrow_shortcuts(cards, true);
}

}  // namespace vorna::ui
