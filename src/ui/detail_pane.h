#pragma once

// VornaDetailPane: one notification in the detail column, and the two
// placeholders the column shows instead when no notification or several are
// selected.
//
// A pane is built for one notification and never changes it; the window
// builds a new pane for every single selection. It follows the core's detail
// model of that notification: a spinner while the notification is loaded
// from the service, a status page when it is gone or failed to load (with a
// retry on failure), otherwise the notification itself. Every render derives
// a DetailView first and rebuilds the widgets only when the view changed, so
// the frequent renders (every detail-model change, every changed inbox
// snapshot) cost one cache read and one comparison.

#include <adwaita.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/notification_detail.h"
#include "core/vorna.h"
#include "desktop/uri_opener.h"
#include "host/text_helpers.h"
#include "ui/row_text.h"

G_BEGIN_DECLS

#define VORNA_TYPE_DETAIL_PANE (vorna_detail_pane_get_type())
G_DECLARE_FINAL_TYPE(VornaDetailPane, vorna_detail_pane, VORNA, DETAIL_PANE, AdwBin)

G_END_DECLS

namespace vorna::ui {

// What the pane shows, derived from the detail model's state. Two views are
// equal when every field is; the pane rebuilds only on a change.
struct DetailLoadingView {
    bool operator==(const DetailLoadingView&) const = default;
};

struct DetailStatusView {
    std::string_view icon_name;
    std::string_view title;
    std::string_view body;
    std::optional<std::string_view> button;
    bool operator==(const DetailStatusView&) const = default;
};

struct DetailShownView {
    // Application, title and body as the pane lays them out: cut after
    // kDetailTitleCharacters or kDetailBodyCharacters (see there).
    std::string application;
    std::string event;
    bool event_shortened = false;
    // The received time in the day frame's zone and clock format; empty when
    // it cannot be formatted.
    std::string received;
    std::optional<std::string> body;
    bool body_shortened = false;
    // The whole link as stored: it is what a click opens.
    std::optional<host::LinkDisplay> link;
    // Whether the link may be opened from here: http and https addresses
    // with a host only. Any other link shows as plain text.
    bool link_opens = false;
    PriorityMark mark = priority_mark(api::Priority::Normal);
    bool operator==(const DetailShownView&) const = default;
};

using DetailView = std::variant<DetailLoadingView, DetailShownView, DetailStatusView>;

// The view of `detail` in `frame` (its zone and 24-hour flag).
DetailView derive_detail_view(const core::NotificationDetail& detail, const DayFrame& frame);

// Whether a link from a notification may be handed to the desktop: an http
// or https address with a host. Notification content comes from whoever can
// send a notification, and a file:, script or custom-scheme address would
// let that text start local programs with arguments of its choosing.
bool detail_link_may_open(std::string_view link);

// The longest title and body a pane lays out, in characters. A label lays
// out its whole text at once whenever it is measured; beyond these a text
// that long would hold the window for more than a frame when it opens. A
// longer text is cut at a character boundary and ends with "…", and the pane
// says that only the beginning is shown.
inline constexpr std::size_t kDetailTitleCharacters = 1000;
inline constexpr std::size_t kDetailBodyCharacters = 5000;

// `text` when it has at most `max_characters` characters; otherwise its
// first `max_characters` characters and "…". Reads no further than it keeps.
// Stops early at bytes that are not UTF-8, keeping what came before.
std::string shortened_for_display(std::string_view text, std::size_t max_characters,
                                  bool* shortened = nullptr);

using DetailHandler = std::function<void()>;

// A new pane for notification `id` over `core`'s detail model, opening links
// with `opener` and showing times in `frame`: rendered at once and loading.
// Like any new widget, the reference returned is floating.
VornaDetailPane* new_detail_pane(core::VornaHandle core, std::shared_ptr<desktop::UriOpener> opener,
                                 std::int64_t id, DayFrame frame);

// The notification the pane was built for.
std::int64_t detail_pane_notification_id(VornaDetailPane* pane);
// The window's new day frame, used from the next render on.
void detail_pane_set_day_frame(VornaDetailPane* pane, DayFrame frame);

// Rebuilds the pane's child when the view changed and then tells the
// rendered handler; an equal view changes nothing.
void render_detail(VornaDetailPane* pane);
// Calls the gone handler once the notification, shown before, is gone.
void pull_detail_state(VornaDetailPane* pane);
// Cancels the running load, if any, and starts a new one.
void restart_detail_load(VornaDetailPane* pane);
// Opens `link` in the desktop's handler. A link that is not an http or https
// address with a host is refused like a failed launch.
void open_detail_link(VornaDetailPane* pane, std::string link);

// Each replaces the handler installed before. The gone handler runs at most
// once per pane.
void detail_pane_connect_gone(VornaDetailPane* pane, DetailHandler handler);
void detail_pane_connect_rendered(VornaDetailPane* pane, DetailHandler handler);
void detail_pane_connect_link_failed(VornaDetailPane* pane, DetailHandler handler);

// Whether the pane last rendered a notification (not loading, gone or failed).
bool detail_pane_shows_notification(VornaDetailPane* pane);

// The labels the detail column shows without a pane: nothing selected, and
// `count` notifications selected.
GtkWidget* no_selection_placeholder();
GtkWidget* selection_count_placeholder(std::int64_t count);

// A wrapping, selectable label whose copy leaves out the direction marks
// around service texts.
GtkWidget* selectable_text_label(std::string_view text);
// Puts the label's selected characters on its clipboard, cleaned by `clean`
// (by default without the direction marks); nothing without a selection.
void copy_label_selection(GtkLabel* label,
                          std::string (*clean)(std::string_view) = host::unwrap_direction_marks);

}  // namespace vorna::ui
