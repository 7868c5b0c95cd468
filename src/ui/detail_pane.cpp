// The detail pane: one notification, as the core's detail model has it, and
// the placeholders of the detail column.

#include "ui/detail_pane.h"

#include <format>
#include <utility>

#include "async/spawn.h"
#include "async/task.h"
#include "base/log.h"
#include "host/core_watch.h"
#include "ui/translate.h"
#include "ui/weak_ref.h"

namespace vorna::ui {

namespace {

// Everything a pane holds besides its child. Main thread only; nothing keeps
// a reference into it across a call into GTK, the model or a handler, which
// may re-enter the pane.
struct PaneState {
    bool set_up = false;
    core::VornaHandle core;
    std::shared_ptr<core::DetailModel> detail;
    std::shared_ptr<desktop::UriOpener> opener;
    std::optional<DayFrame> frame;
    std::optional<host::CoreWatch> watch;
    async::JoinHandle<void> load;
    // None until the first render, which then always builds.
    std::optional<DetailView> last_view;
    bool seen_found = false;
    bool gone_fired = false;
    DetailHandler gone;
    DetailHandler rendered;
    DetailHandler link_failed;
};

}  // namespace

}  // namespace vorna::ui

struct _VornaDetailPane {
    AdwBin parent_instance;
    vorna::ui::PaneState* state;
};

G_DEFINE_FINAL_TYPE(VornaDetailPane, vorna_detail_pane, ADW_TYPE_BIN)

static void vorna_detail_pane_dispose(GObject* object) {
    auto* pane = VORNA_DETAIL_PANE(object);
    if (pane->state != nullptr) {
        // The load goes first: its outcome has nowhere to show any more.
        pane->state->load.abort();
        pane->state->load = {};
        pane->state->watch.reset();
    }
    G_OBJECT_CLASS(vorna_detail_pane_parent_class)->dispose(object);
}

static void vorna_detail_pane_finalize(GObject* object) {
    auto* pane = VORNA_DETAIL_PANE(object);
    delete pane->state;
    pane->state = nullptr;
    G_OBJECT_CLASS(vorna_detail_pane_parent_class)->finalize(object);
}

static void vorna_detail_pane_class_init(VornaDetailPaneClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = vorna_detail_pane_dispose;
    object_class->finalize = vorna_detail_pane_finalize;
}

static void vorna_detail_pane_init(VornaDetailPane* pane) {
    pane->state = new vorna::ui::PaneState();
}

namespace vorna::ui {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

using WeakPane = WeakRef<VornaDetailPane>;

// A strong reference to the window a launch is parented to, held until the
// launch has finished.
class ParentWindow {
  public:
    explicit ParentWindow(GtkWindow* window) : window_(window) {
        if (window_ != nullptr) g_object_ref(window_);
    }
    ParentWindow(ParentWindow&& other) noexcept : window_(std::exchange(other.window_, nullptr)) {}
    ParentWindow(const ParentWindow&) = delete;
    ParentWindow& operator=(const ParentWindow&) = delete;
    ParentWindow& operator=(ParentWindow&&) = delete;
    ~ParentWindow() {
        if (window_ != nullptr) g_object_unref(window_);
    }
    GtkWindow* get() const { return window_; }

  private:
    GtkWindow* window_;
};

PaneState& state_of(VornaDetailPane* pane) {
    return *pane->state;
}

bool interface_right_to_left() {
    return gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL;
}

// Whether `text` holds anything but Unicode white space. Stops at the first
// visible character, so a long description costs nothing here.
bool has_visible_text(std::string_view text) {
    const char* end = text.data() + text.size();
    for (const char* p = text.data(); p != nullptr && p < end; p = g_utf8_find_next_char(p, end)) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return true;
        if (!host::is_unicode_white_space(c)) return true;
    }
    return false;
}

const DetailStatusView kGoneView{"user-trash-symbolic", "detail_unavailable_title", "detail_gone_body",
                                 std::nullopt};
const DetailStatusView kFailedView{"dialog-warning-symbolic", "detail_unavailable_title",
                                   "detail_failed_body", "detail_retry_button"};

DetailShownView shown_view(const store::NotificationRecord& record, const DayFrame& frame) {
    DetailShownView view;
    // The view keeps what the pane lays out, so that comparing two views of
    // a notification of megabytes compares what is shown, not megabytes.
    view.application = shortened_for_display(record.application, kDetailTitleCharacters);
    view.event = shortened_for_display(record.event, kDetailTitleCharacters, &view.event_shortened);
    const char* pattern = tr(frame.clock_24h ? "detail_received_format_24h" : "detail_received_format_12h");
    view.received = format_notification_time(record.date, frame.time_zone.get(), pattern);
    if (record.description && has_visible_text(*record.description)) {
        view.body = shortened_for_display(*record.description, kDetailBodyCharacters, &view.body_shortened);
    }
    view.link = host::split_link_for_display(record.url);
    view.link_opens = view.link.has_value() && detail_link_may_open(view.link->link);
    view.mark = priority_mark(record.priority);
    return view;
}

// Labels -------------------------------------------------------------------

void on_copy_clipboard(GtkLabel* label, gpointer /*data*/) {
    // Our copy replaces the label's own, which would keep the marks.
    g_signal_stop_emission_by_name(label, "copy-clipboard");
    copy_label_selection(label);
}

// Wrapping labels break words only where a word is wider than the line
// (addresses, long tokens). Their minimum width is then one character, and
// GTK finds it by laying the whole text out that narrow, a line per
// character: for a few thousand characters that alone takes longer than a
// frame (measured six times the layout at ten characters). Ten characters
// is far below any width the pane is given.
constexpr int kWrappingLabelMinimumCharacters = 10;

void set_word_char_wrap(GtkLabel* label) {
    gtk_label_set_wrap(label, TRUE);
    gtk_label_set_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
    gtk_label_set_width_chars(label, kWrappingLabelMinimumCharacters);
}

GtkWidget* link_text_label(std::string_view text) {
    GtkWidget* label = gtk_label_new(isolated_left_to_right(text).c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    set_word_char_wrap(GTK_LABEL(label));
    return label;
}

GtkWidget* shortened_note() {
    GtkWidget* label = gtk_label_new(tr("detail_text_shortened"));
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_widget_add_css_class(label, "caption");
    gtk_widget_add_css_class(label, "dim-label");
    return label;
}

// A service text, isolated and in a selectable label; a note follows when it
// was cut.
void append_service_text(GtkBox* box, std::string_view text, bool shortened, const char* css_class) {
    GtkWidget* label = selectable_text_label(isolated(text));
    gtk_widget_add_css_class(label, css_class);
    gtk_box_append(box, label);
    if (shortened) gtk_box_append(box, shortened_note());
}

// Views --------------------------------------------------------------------

GtkWidget* build_loading() {
    GtkWidget* spinner = adw_spinner_new();
    gtk_widget_set_halign(spinner, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(spinner, GTK_ALIGN_CENTER);
    gtk_widget_set_size_request(spinner, 32, 32);
    return spinner;
}

void on_retry_clicked(GtkButton* /*button*/, gpointer data) {
    g_autoptr(VornaDetailPane) pane = static_cast<WeakPane*>(data)->get();
    if (pane != nullptr) restart_detail_load(pane);
}

GtkWidget* build_status(VornaDetailPane* pane, const DetailStatusView& view) {
    GtkWidget* page = adw_status_page_new();
    auto* status = ADW_STATUS_PAGE(page);
    const std::string icon(view.icon_name);
    const std::string title(view.title);
    const std::string body(view.body);
    adw_status_page_set_icon_name(status, icon.c_str());
    adw_status_page_set_title(status, tr(title.c_str()));
    // The description is read as markup; a translation holding "&" or "<"
    // must show as written.
    g_autofree char* description = g_markup_escape_text(tr(body.c_str()), -1);
    adw_status_page_set_description(status, description);
    gtk_widget_add_css_class(page, "compact");
    if (view.button) {
        const std::string label(*view.button);
        GtkWidget* button = gtk_button_new_with_label(tr(label.c_str()));
        gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
        gtk_widget_add_css_class(button, "pill");
        gtk_widget_add_css_class(button, "suggested-action");
        g_signal_connect_data(
            button, "clicked", G_CALLBACK(on_retry_clicked), new WeakPane(pane),
            +[](gpointer data, GClosure* /*closure*/) { delete static_cast<WeakPane*>(data); },
            G_CONNECT_DEFAULT);
        adw_status_page_set_child(status, button);
    }
    return page;
}

struct LinkClick {
    WeakPane pane;
    std::string target;
};

void on_link_clicked(GtkButton* /*button*/, gpointer data) {
    const auto* click = static_cast<LinkClick*>(data);
    g_autoptr(VornaDetailPane) pane = click->pane.get();
    if (pane != nullptr) open_detail_link(pane, click->target);
}

GtkWidget* build_link_card(VornaDetailPane* pane, const host::LinkDisplay& link) {
    GtkWidget* card = gtk_button_new();
    gtk_widget_add_css_class(card, "card");
    std::string accessible = tr("detail_link_target");
    for (auto at = accessible.find("{link}"); at != std::string::npos;
         at = accessible.find("{link}", at + link.link.size())) {
        accessible.replace(at, 6, link.link);
    }
    gtk_accessible_update_property(GTK_ACCESSIBLE(card), GTK_ACCESSIBLE_PROPERTY_LABEL, accessible.c_str(),
                                   -1);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_margin_top(row, 8);
    gtk_widget_set_margin_bottom(row, 8);
    gtk_widget_set_margin_start(row, 12);
    gtk_widget_set_margin_end(row, 12);

    // The role is fixed at construction: the icon is decoration.
    GtkWidget* icon =
        GTK_WIDGET(g_object_new(GTK_TYPE_IMAGE, "accessible-role", GTK_ACCESSIBLE_ROLE_PRESENTATION,
                                "icon-name", "adw-external-link-symbolic", nullptr));
    gtk_widget_set_valign(icon, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(icon, "accent");
    gtk_box_append(GTK_BOX(row), icon);

    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_hexpand(texts, TRUE);
    GtkWidget* host_label = link_text_label(shortened_for_display(link.host, kDetailTitleCharacters));
    gtk_widget_add_css_class(host_label, "heading");
    gtk_box_append(GTK_BOX(texts), host_label);
    if (link.path) {
        GtkWidget* rest = link_text_label(shortened_for_display(*link.path, kDetailTitleCharacters));
        gtk_widget_add_css_class(rest, "caption");
        gtk_widget_add_css_class(rest, "dim-label");
        gtk_box_append(GTK_BOX(texts), rest);
    }
    gtk_box_append(GTK_BOX(row), texts);

    GtkWidget* open = gtk_label_new(tr("detail_link_open"));
    gtk_widget_set_valign(open, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(open, "heading");
    gtk_widget_add_css_class(open, "accent");
    gtk_box_append(GTK_BOX(row), open);

    gtk_button_set_child(GTK_BUTTON(card), row);
    g_signal_connect_data(
        card, "clicked", G_CALLBACK(on_link_clicked), new LinkClick{WeakPane(pane), link.link},
        +[](gpointer data, GClosure* /*closure*/) { delete static_cast<LinkClick*>(data); },
        G_CONNECT_DEFAULT);
    return card;
}

GtkWidget* build_priority_row(const PriorityMark& mark) {
    const char* name = tr(mark.name);
    GtkWidget* row =
        GTK_WIDGET(g_object_new(GTK_TYPE_BOX, "orientation", GTK_ORIENTATION_HORIZONTAL, "spacing", 3,
                                "accessible-role", GTK_ACCESSIBLE_ROLE_IMG, nullptr));
    gtk_widget_set_halign(row, GTK_ALIGN_START);
    gtk_widget_set_valign(row, GTK_ALIGN_BASELINE_CENTER);
    gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);

    GtkWidget* glyph = GTK_WIDGET(g_object_new(GTK_TYPE_LABEL, "label", mark.glyph, "accessible-role",
                                               GTK_ACCESSIBLE_ROLE_PRESENTATION, nullptr));
    gtk_widget_set_valign(glyph, GTK_ALIGN_BASELINE_CENTER);
    gtk_widget_add_css_class(glyph, mark.style);
    gtk_widget_add_css_class(glyph, "vorna-priority-mark");
    gtk_box_append(GTK_BOX(row), glyph);

    GtkWidget* text = GTK_WIDGET(g_object_new(GTK_TYPE_LABEL, "label", name, "accessible-role",
                                              GTK_ACCESSIBLE_ROLE_PRESENTATION, nullptr));
    gtk_widget_set_valign(text, GTK_ALIGN_BASELINE_CENTER);
    gtk_widget_add_css_class(text, mark.style);
    gtk_box_append(GTK_BOX(row), text);
    return row;
}

GtkWidget* build_shown(VornaDetailPane* pane, const DetailShownView& view) {
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_top(content, 18);
    gtk_widget_set_margin_bottom(content, 18);
    gtk_widget_set_margin_start(content, 18);
    gtk_widget_set_margin_end(content, 18);
    GtkBox* box = GTK_BOX(content);

    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* application =
        gtk_label_new(host::wrap_in_direction_mark(view.application, interface_right_to_left()).c_str());
    gtk_label_set_xalign(GTK_LABEL(application), 0.0F);
    gtk_widget_set_hexpand(application, TRUE);
    gtk_label_set_ellipsize(GTK_LABEL(application), PANGO_ELLIPSIZE_END);
    gtk_widget_set_valign(application, GTK_ALIGN_BASELINE_CENTER);
    gtk_widget_add_css_class(application, "heading");
    gtk_widget_add_css_class(application, "dim-label");
    gtk_box_append(GTK_BOX(header), application);
    GtkWidget* received = gtk_label_new(view.received.c_str());
    gtk_label_set_xalign(GTK_LABEL(received), 1.0F);
    gtk_widget_set_valign(received, GTK_ALIGN_BASELINE_CENTER);
    gtk_widget_add_css_class(received, "caption");
    gtk_widget_add_css_class(received, "dim-label");
    gtk_box_append(GTK_BOX(header), received);
    gtk_box_append(box, header);

    append_service_text(box, view.event, view.event_shortened, "title-2");
    gtk_box_append(box, build_priority_row(view.mark));
    if (view.body) append_service_text(box, *view.body, view.body_shortened, "body");

    if (view.link && view.link_opens) {
        gtk_box_append(box, build_link_card(pane, *view.link));
    } else if (view.link) {
        // Not an address this program opens: shown, selectable, never a button.
        GtkWidget* plain = selectable_text_label(
            isolated_left_to_right(shortened_for_display(view.link->link, kDetailTitleCharacters)));
        gtk_widget_add_css_class(plain, "caption");
        gtk_box_append(box, plain);
    }

    GtkWidget* clamp = adw_clamp_new();
    adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 600);
    adw_clamp_set_child(ADW_CLAMP(clamp), content);
    // The keyboard scrolls the notification from here, so the focus stops
    // on it: as an article (a scroller's own role takes no name) a screen
    // reader names it after the notification.
    GtkWidget* scrolled = GTK_WIDGET(
        g_object_new(GTK_TYPE_SCROLLED_WINDOW, "accessible-role", GTK_ACCESSIBLE_ROLE_ARTICLE, nullptr));
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_widget_set_vexpand(scrolled, TRUE);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), clamp);
    gtk_accessible_update_property(GTK_ACCESSIBLE(scrolled), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   view.event.c_str(), -1);
    return scrolled;
}

GtkWidget* build_view(VornaDetailPane* pane, const DetailView& view) {
    if (std::holds_alternative<DetailLoadingView>(view)) return build_loading();
    if (const auto* status = std::get_if<DetailStatusView>(&view)) return build_status(pane, *status);
    return build_shown(pane, std::get<DetailShownView>(view));
}

[[noreturn]] void broken_pane(const char* what) {
    g_error("%s", what);
}

void report_link_failure(const WeakPane& weak, std::string_view error) {
    log_warning(std::format("no application opened a link ({})", error));
    g_autoptr(VornaDetailPane) pane = weak.get();
    if (pane == nullptr || pane->state == nullptr) return;
    // A pane taken out of its window is gone for the user even while the
    // toolkit still holds it (a window keeps its last focus widget, and
    // with it the pane, until the focus moves on).
    if (gtk_widget_get_root(GTK_WIDGET(pane)) == nullptr) return;
    // A copy: the handler may replace itself.
    const DetailHandler handler = state_of(pane).link_failed;
    if (handler) handler();
}

async::Task<void> open_link_task(std::shared_ptr<desktop::UriOpener> opener, std::string link,
                                 ParentWindow parent, WeakPane pane) {
    desktop::UriOpenResult result = co_await opener->open(std::move(link), parent.get());
    if (!result) report_link_failure(pane, result.error());
}

}  // namespace

DetailView derive_detail_view(const core::NotificationDetail& detail, const DayFrame& frame) {
    if (const auto* found = std::get_if<core::DetailFound>(&detail)) return shown_view(found->record, frame);
    if (std::holds_alternative<core::DetailGone>(detail)) return kGoneView;
    if (std::holds_alternative<core::DetailFailed>(detail)) return kFailedView;
    return DetailLoadingView{};
}

bool detail_link_may_open(std::string_view link) {
    if (!desktop::uri_may_be_opened(link)) return false;
    // The opener also takes mailto addresses; a notification's link does
    // not get to start a mail program.
    const std::string text(link);
    g_autofree char* scheme = g_uri_parse_scheme(text.c_str());
    return scheme != nullptr &&
           (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
}

std::string shortened_for_display(std::string_view text, std::size_t max_characters, bool* shortened) {
    if (shortened != nullptr) *shortened = false;
    const char* begin = text.data();
    const char* end = begin + text.size();
    const char* p = begin;
    std::size_t count = 0;
    while (p < end && count < max_characters) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            // Not UTF-8 from here on: a label would refuse the whole text.
            if (shortened != nullptr) *shortened = true;
            return std::string(begin, p) + std::string(kEllipsis);
        }
        p = g_utf8_next_char(p);
        ++count;
    }
    if (p >= end) return std::string(text);
    if (shortened != nullptr) *shortened = true;
    return std::string(begin, p) + std::string(kEllipsis);
}

namespace {

core::NotificationDetail read_detail(VornaDetailPane* pane) {
    std::shared_ptr<core::DetailModel> detail = state_of(pane).detail;
    if (!detail || !state_of(pane).frame)
        broken_pane("a detail pane rendered without its model or day frame");
    return core::detail_snapshot(*detail);
}

void render_snapshot(VornaDetailPane* pane, const core::NotificationDetail& snapshot) {
    DetailView view = derive_detail_view(snapshot, *state_of(pane).frame);
    if (state_of(pane).last_view == view) return;

    GtkWidget* child = build_view(pane, view);
    state_of(pane).last_view = std::move(view);
    adw_bin_set_child(ADW_BIN(pane), child);
    const DetailHandler handler = state_of(pane).rendered;
    if (handler) handler();
}

void pull_snapshot(VornaDetailPane* pane, const core::NotificationDetail& snapshot) {
    PaneState& state = state_of(pane);
    if (std::holds_alternative<core::DetailFound>(snapshot)) {
        state.seen_found = true;
        return;
    }
    if (!std::holds_alternative<core::DetailGone>(snapshot) || !state.seen_found || state.gone_fired) return;
    state.gone_fired = true;
    const DetailHandler handler = std::exchange(state.gone, nullptr);
    if (handler) handler();
}

// Render, then pull, from one reading of the model: a notification of
// megabytes costs its cache read once, not twice. Nothing can change the
// model between two readings on this thread, so both see what two readings
// would have seen.
void render_and_pull(VornaDetailPane* pane) {
    const core::NotificationDetail snapshot = read_detail(pane);
    render_snapshot(pane, snapshot);
    pull_snapshot(pane, snapshot);
}

}  // namespace

VornaDetailPane* new_detail_pane(core::VornaHandle core, std::shared_ptr<desktop::UriOpener> opener,
                                 std::int64_t id, DayFrame frame) {
    auto* pane = VORNA_DETAIL_PANE(g_object_new(VORNA_TYPE_DETAIL_PANE, nullptr));
    PaneState& state = state_of(pane);
    if (state.set_up) broken_pane("a detail pane is set up once");
    state.set_up = true;
    state.frame = std::move(frame);
    state.opener = std::move(opener);
    state.core = std::move(core);
    state.detail = core::watch_notification_detail(state.core, id);

    std::shared_ptr<core::DetailModel> detail = state.detail;
    host::CoreWatch watch = host::watch_with(
        [&detail](base::Callback callback) { return core::detail_subscribe(detail, std::move(callback)); });
    host::bind_callback(watch, host::make_object_hop<VornaDetailPane>(pane, render_and_pull));
    state_of(pane).watch.emplace(std::move(watch));

    render_and_pull(pane);
    restart_detail_load(pane);
    return pane;
}

std::int64_t detail_pane_notification_id(VornaDetailPane* pane) {
    const auto& detail = state_of(pane).detail;
    return detail ? detail->id() : 0;
}

void detail_pane_set_day_frame(VornaDetailPane* pane, DayFrame frame) {
    state_of(pane).frame = std::move(frame);
}

void render_detail(VornaDetailPane* pane) {
    render_snapshot(pane, read_detail(pane));
}

void pull_detail_state(VornaDetailPane* pane) {
    pull_snapshot(pane, read_detail(pane));
}

void restart_detail_load(VornaDetailPane* pane) {
    PaneState& state = state_of(pane);
    // Destroying the running load cancels its request before the new one
    // is sent.
    state.load.abort();
    state.load = {};
    if (!state.detail) return;
    state_of(pane).load = async::spawn_local(core::detail_fetch(state.detail));
}

void open_detail_link(VornaDetailPane* pane, std::string link) {
    std::shared_ptr<desktop::UriOpener> opener = state_of(pane).opener;
    if (!opener) return;
    if (!detail_link_may_open(link)) {
        report_link_failure(WeakPane(pane), "only http and https addresses are opened from a notification");
        return;
    }
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(pane));
    ParentWindow parent(root != nullptr && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr);
    async::spawn_local(open_link_task(std::move(opener), std::move(link), std::move(parent), WeakPane(pane)))
        .detach();
}

void detail_pane_connect_gone(VornaDetailPane* pane, DetailHandler handler) {
    // The previous handler goes after the swap: its captures may reach the pane.
    DetailHandler previous = std::exchange(state_of(pane).gone, std::move(handler));
}

void detail_pane_connect_rendered(VornaDetailPane* pane, DetailHandler handler) {
    DetailHandler previous = std::exchange(state_of(pane).rendered, std::move(handler));
}

void detail_pane_connect_link_failed(VornaDetailPane* pane, DetailHandler handler) {
    DetailHandler previous = std::exchange(state_of(pane).link_failed, std::move(handler));
}

bool detail_pane_shows_notification(VornaDetailPane* pane) {
    const auto& view = state_of(pane).last_view;
    return view && std::holds_alternative<DetailShownView>(*view);
}

namespace {

GtkWidget* placeholder(const std::string& text) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_set_halign(label, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_widget_add_css_class(label, "title-4");
    gtk_widget_add_css_class(label, "dim-label");
    return label;
}

}  // namespace

GtkWidget* no_selection_placeholder() {
    return placeholder(tr("shell_no_selection"));
}

GtkWidget* selection_count_placeholder(std::int64_t count) {
    return placeholder(host::ngettext_count("shell_selection_count", "shell_selection_count_plural", count));
}

GtkWidget* selectable_text_label(std::string_view text) {
    const std::string copy(text);
    GtkWidget* label = gtk_label_new(copy.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    set_word_char_wrap(GTK_LABEL(label));
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    // Out of the Tab chain: a selectable label that cannot take the focus
    // still claims every Tab that reaches it, and the focus went no further.
    gtk_widget_set_focusable(label, FALSE);
    gtk_widget_set_can_focus(label, FALSE);
    g_signal_connect(label, "copy-clipboard", G_CALLBACK(on_copy_clipboard), nullptr);
    return label;
}

void copy_label_selection(GtkLabel* label, std::string (*clean)(std::string_view)) {
    int start = 0;
    int end = 0;
    if (!gtk_label_get_selection_bounds(label, &start, &end) || start == end) return;
    const char* text = gtk_label_get_text(label);
    // The bounds count characters.
    const char* from = g_utf8_offset_to_pointer(text, start);
    const char* to = g_utf8_offset_to_pointer(text, end);
    const std::string copied = clean(std::string_view(from, static_cast<std::size_t>(to - from)));
    gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(label)), copied.c_str());
}

}  // namespace vorna::ui
