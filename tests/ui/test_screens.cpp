// Every surface and dialog of the main window as a user sees it: the real
// window, wired to a core against the service double with a few hundred
// varied notifications, put on each of its pages and opening each of its
// dialogs, saved at 360, 800 and 1400 pixels, light and dark, and light at a
// 1.5 text scale (where the window's least width is 540), into
// build/screenshots/screens/<scene>-<width>-<light|dark>[-x1.5].png. One
// window is reused for every picture, and the scenes change inside a width,
// so that the whole set stays under a minute.
//
// Every picture is also checked: nothing shown may reach past the window's
// edges (a control cut off at 360 pixels, a row wider than its list).

#include <adwaita.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <format>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "ui/about_dialog.h"
#include "ui/acknowledgements.h"
#include "ui/detail_pane.h"
#include "ui/inbox_pane.h"
#include "ui/window.h"
#include "ui/window_private.h"
#include "window_rig.h"

namespace vorna::ui {
namespace {

namespace test_ui = vorna::test::ui;
using host::SessionView;
using test_ui::CoreRig;

constexpr std::array kWidths = {360, 800, 1400};
constexpr int kHeight = 720;
// gtk-xft-dpi of an unscaled desktop, in 1/1024 dots per inch.
constexpr int kUnscaledDpi = 96 * 1024;
constexpr double kLargeText = 1.5;

// One kind of notification the inbox is filled with.
struct Kind {
    const char* application;
    const char* priority;
    const char* event;
    const char* description;  // null: none
    const char* url;          // null: none
};

// Short and long titles, with and without a description or an address, in
// every priority, so that every row layout shows up somewhere.
constexpr std::array kKinds = {
    Kind{"Backups", "very_low", "Nightly backup finished",
         "All 12 volumes of db-01 were copied in 14 minutes.", nullptr},
    Kind{
        "Backups", "high", "Backup of storage-1 failed",
        "The snapshot could not be written: the vault answered \"quota exceeded\". The previous backup is 31 "
        "hours old.",
        "https://backups.example.com/jobs/4471"},
    Kind{"Monitoring", "emergency", "api.example.com is down",
         "Three checks in a row failed from two regions (HTTP 503). On-call has been paged.",
         "https://status.example.com/incidents/88"},
    Kind{"Monitoring", "moderate", "Disk on web-02 is 93 % full",
         "/var has 4 GB left. At the current rate it fills up in 3 days.", nullptr},
    Kind{"Deploys", "normal", "Deployed api 4.12.3 to production",
         "38 commits by 3 authors. Migrations ran in 12 seconds.",
         "https://deploy.example.net/releases/4.12.3"},
    Kind{"Deploys", "very_low", "Staging refreshed", nullptr, nullptr},
    Kind{"CI", "high",
         "Build #5120 failed on main after the dependency update of the payment service's integration tests",
         "test_checkout_flow timed out after 120 s (attempt 2 of 2).", "https://ci.example.org/builds/5120"},
    Kind{"Home", "moderate", "Front door opened", "The door was opened with Zoë's key.", nullptr},
    Kind{"Billing", "normal", "Invoice INV-2291 paid", "€129.90 was charged to the card ending 4242.",
         "https://billing.example.com/invoices/INV-2291"},
    Kind{"Calendar", "normal", "Stand-up in 10 minutes", "Room Aurora · video link in the invitation.",
         nullptr},
    Kind{
        "Weather warnings for the whole region", "high", "Storm warning for tonight",
        "Gusts up to 90 km/h are expected after 22:00. Secure loose objects. Trains on the coast line may be "
        "cancelled; check before you leave.",
        "https://weather.example.org/warnings/2291"},
};

constexpr int kNotifications = 240;

// The kind of the i-th notification.
std::size_t kind_of(int i) {
    return static_cast<std::size_t>(i * 7) % kKinds.size();
}

std::string json_text(const char* text) {
    if (text == nullptr) return "null";
    g_autoptr(GString) quoted = g_string_new("\"");
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at == '"' || *at == '\\') g_string_append_c(quoted, '\\');
        g_string_append_c(quoted, *at);
    }
    g_string_append_c(quoted, '"');
    return quoted->str;
}

// The position of the newest notification of this kind.
std::size_t newest_of_kind(std::size_t kind) {
    int i = kNotifications - 1;
    while (i > 0 && kind_of(i) != kind) --i;
    return static_cast<std::size_t>(i);
}

// A week of notifications up to now, spread so that today, yesterday and
// the earlier days each get their section.
std::vector<std::string> varied_inbox() {
    std::vector<std::string> notes;
    g_autoptr(GDateTime) now = g_date_time_new_now_utc();
    const std::int64_t now_s = g_date_time_to_unix(now);
    for (int i = 0; i < kNotifications; ++i) {
        const Kind& kind = kKinds.at(kind_of(i));
        // Oldest first, the last one two minutes ago.
        const std::int64_t when = now_s - 120 - static_cast<std::int64_t>(kNotifications - 1 - i) * 1800;
        g_autoptr(GDateTime) date = g_date_time_new_from_unix_utc(when);
        g_autofree char* iso = g_date_time_format(date, "%Y-%m-%dT%H:%M:%SZ");
        notes.push_back(std::format(R"({{"application":{},"event":{},"priority":"{}","date":"{}",)"
                                    R"("description":{},"url":{}}})",
                                    json_text(kind.application), json_text(kind.event), kind.priority, iso,
                                    json_text(kind.description), json_text(kind.url)));
    }
    return notes;
}

// The widget's CSS name and classes and its bounds, for a failure message.
std::string describe(GtkWidget* widget, const graphene_rect_t& bounds) {
    std::string text = G_OBJECT_TYPE_NAME(widget);
    g_auto(GStrv) classes = gtk_widget_get_css_classes(widget);
    for (char** name = classes; name != nullptr && *name != nullptr; ++name) text += std::string(".") + *name;
    if (GTK_IS_LABEL(widget)) text += std::string(" \"") + gtk_label_get_text(GTK_LABEL(widget)) + "\"";
    return text + std::format(" at x {:.0f}, {:.0f} wide", bounds.origin.x, bounds.size.width);
}

// Shown widgets under `widget` that reach outside [left, right] of `root`'s
// coordinates; the outermost of each such branch only.
void collect_overflow(GtkWidget* widget, GtkWidget* root, float left, float right,
                      std::vector<std::string>& out) {
    if (!gtk_widget_get_mapped(widget) || gtk_widget_get_opacity(widget) == 0.0) return;
    // The toolkits' own parts (a sidebar's shadow, a scrollbar's slider) may
    // reach past their widget by design.
    const std::string_view type = G_OBJECT_TYPE_NAME(widget);
    if (type == "AdwGizmo" || type == "GtkGizmo") return;
    graphene_rect_t bounds;
    if (gtk_widget_compute_bounds(widget, root, &bounds) && bounds.size.width > 0 && bounds.size.height > 0) {
        if (bounds.origin.x < left - 1 || bounds.origin.x + bounds.size.width > right + 1) {
            out.push_back(describe(widget, bounds));
            return;
        }
    }
    if (ADW_IS_CAROUSEL(widget)) {
        // The pages beside the shown one wait off the edge by design.
        auto* carousel = ADW_CAROUSEL(widget);
        if (adw_carousel_get_n_pages(carousel) == 0) return;
        const auto shown = static_cast<guint>(std::lround(adw_carousel_get_position(carousel)));
        collect_overflow(adw_carousel_get_nth_page(carousel, shown), root, left, right, out);
        return;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        collect_overflow(child, root, left, right, out);
    }
}

// Wrapping row captions (the compact excerpt with large text) that break
// their first line well short of the line they have: the shape of a label
// given its balanced natural width instead of the line.
void collect_narrow_wraps(GtkWidget* widget, std::vector<std::string>& out) {
    if (!gtk_widget_get_mapped(widget)) return;
    if (GTK_IS_LABEL(widget) && gtk_label_get_wrap(GTK_LABEL(widget)) &&
        gtk_widget_has_css_class(widget, "caption") &&
        pango_layout_get_line_count(gtk_label_get_layout(GTK_LABEL(widget))) > 1) {
        GtkWidget* line = gtk_widget_get_ancestor(widget, ADW_TYPE_WRAP_BOX);
        if (line != nullptr && gtk_widget_get_width(widget) < gtk_widget_get_width(line) * 4 / 5) {
            out.push_back(std::format("\"{}\" {} of {} wide", gtk_label_get_text(GTK_LABEL(widget)),
                                      gtk_widget_get_width(widget), gtk_widget_get_width(line)));
        }
    }
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        collect_narrow_wraps(child, out);
    }
}

// Shown labels that may take as many lines as they need and are cut short
// with an ellipsis all the same.
void collect_cut_wraps(GtkWidget* widget, std::vector<std::string>& out) {
    if (!gtk_widget_get_mapped(widget)) return;
    if (GTK_IS_LABEL(widget) && gtk_label_get_wrap(GTK_LABEL(widget)) &&
        gtk_label_get_lines(GTK_LABEL(widget)) < 0 &&
        pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(widget)))) {
        out.push_back(std::format("\"{}\"", gtk_label_get_text(GTK_LABEL(widget))));
    }
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        collect_cut_wraps(child, out);
    }
}

// The first mapped scrolled window under `root` (itself included).
GtkScrolledWindow* first_scrolled(GtkWidget* root) {
    if (GTK_IS_SCROLLED_WINDOW(root) && gtk_widget_get_mapped(root)) return GTK_SCROLLED_WINDOW(root);
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        if (GtkScrolledWindow* found = first_scrolled(child)) return found;
    }
    return nullptr;
}

void scroll_to_end(GtkWidget* root) {
    test_ui::wait_for_draw(root);
    GtkScrolledWindow* scrolled = first_scrolled(root);
    ASSERT_NE(scrolled, nullptr);
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(scrolled);
    gtk_adjustment_set_value(adjustment,
                             gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment));
}

// One picture subject: how to get there, what to redo after each resize
// (a layout change may undo it), and how to leave it.
struct Scene {
    std::string name;
    std::function<void()> enter;
    std::function<void()> arrange = [] {};
    std::function<void()> leave = [] {};
};

class ScreensTest : public test_ui::WiredWindowTest {
  protected:
    // An application with the program's resource base path: the window
    // finds the program's own icons under it, as the program does.
    static AdwApplication* application() {
        static AdwApplication* made = [] {
            auto* app = ADW_APPLICATION(g_object_new(
                ADW_TYPE_APPLICATION, "application-id", "com.vornaapp.VornaTests.Screens", "flags",
                G_APPLICATION_NON_UNIQUE, "resource-base-path", VORNA_RESOURCE_BASE_PATH, nullptr));
            EXPECT_TRUE(g_application_register(G_APPLICATION(app), nullptr, nullptr));
            return app;
        }();
        return made;
    }

    AdwDialog* visible_dialog() const {
        return adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window_));
    }
    void close_dialogs() {
        while (AdwDialog* dialog = visible_dialog()) {
            adw_dialog_force_close(dialog);
            test_ui::drain();
        }
    }
    guint shown_items() const {
        return g_list_model_get_n_items(G_LIST_MODEL(inbox_pane_model(window_->inbox_pane)));
    }
    bool settled() {
        return test_ui::wait_until([&] { return inbox_cycle_settled(window_); });
    }

    // Sets the content's width, or the least the window takes at this text
    // scale (its request counts the frame around the content as well).
    void fit(int width) {
        int least = 0;
        gtk_widget_get_size_request(GTK_WIDGET(window_), &least, nullptr);
        const int expected = std::max(width, least);
        gtk_window_set_default_size(GTK_WINDOW(window_), expected + frame_, kHeight);
        EXPECT_TRUE(test_ui::wait_until([&] { return gtk_widget_get_width(content()) == expected; }))
            << "content " << gtk_widget_get_width(content()) << " wide, not " << expected;
        test_ui::drain();
    }

    // Saves the window as it is now and checks that nothing shown reaches
    // past its edges.
    void shoot(const std::string& name) {
        draw_ms_ += test_ui::time_ms([&] { next_frame(); });
        save_ms_ += test_ui::time_ms([&] { save(name); });
        graphene_rect_t area;
        ASSERT_TRUE(gtk_widget_compute_bounds(content(), GTK_WIDGET(window_), &area));
        std::vector<std::string> outside;
        // The window itself reaches past its content by the width of its shadow.
        for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(window_)); child != nullptr;
             child = gtk_widget_get_next_sibling(child)) {
            collect_overflow(child, GTK_WIDGET(window_), area.origin.x, area.origin.x + area.size.width,
                             outside);
        }
        std::vector<std::string> cut;
        collect_cut_wraps(GTK_WIDGET(window_), cut);
        EXPECT_TRUE(cut.empty()) << name << ": cut short though they may wrap:\n  " << [&] {
            std::string all;
            for (const std::string& line : cut) all += line + "\n  ";
            return all;
        }();
        EXPECT_TRUE(outside.empty()) << name << ": shown past the window's edges:\n  " << [&] {
            std::string all;
            for (const std::string& line : outside) all += line + "\n  ";
            return all;
        }();
    }

    // Every scene at every width and text scale, light and dark. The scenes
    // change inside a width: a resize lays out the whole window again and
    // costs far more than opening a dialog.
    void shoot_scenes(const std::vector<Scene>& scenes) {
        GtkSettings* settings = gtk_settings_get_default();
        for (const bool large : {false, true}) {
            const std::vector<bool> schemes =
                large ? std::vector<bool>{false} : std::vector<bool>{false, true};
            if (large) {
                g_object_set(settings, "gtk-xft-dpi", static_cast<int>(kUnscaledDpi * kLargeText), nullptr);
            } else {
                gtk_settings_reset_property(settings, "gtk-xft-dpi");
            }
            for (const int width : kWidths) {
                fit_ms_ += test_ui::time_ms([&] { fit(width); });
                for (const Scene& scene : scenes) {
                    SCOPED_TRACE(scene.name);
                    const test_ui::LogCapture log;
                    scene.enter();
                    test_ui::drain();
                    scene.arrange();
                    for (const bool dark : schemes) {
                        adw_style_manager_set_color_scheme(
                            adw_style_manager_get_default(),
                            dark ? ADW_COLOR_SCHEME_FORCE_DARK : ADW_COLOR_SCHEME_FORCE_LIGHT);
                        shoot(std::format("{}-{}-{}{}", scene.name, width, dark ? "dark" : "light",
                                          large ? "-x1.5" : ""));
                    }
                    // A layout fault shows as the toolkit's warning.
                    for (const test_ui::LogLine& line : log.lines()) {
                        if (line.domain == "vorna" || (line.level & G_LOG_LEVEL_WARNING) == 0) continue;
                        if (names_heading_label(line.message)) {
                            excuse_toolkit_line(line.message);
                            continue;
                        }
                        ADD_FAILURE() << scene.name << " at " << width << (large ? " x1.5" : "") << ": "
                                      << line.domain << ": " << line.message;
                    }
                    scene.leave();
                    test_ui::drain();
                }
            }
        }
        gtk_settings_reset_property(settings, "gtk-xft-dpi");
        adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_DEFAULT);
    }

    // Waits for one frame of the window: the frame clock lays out and paints
    // in the same pass that runs the tick.
    void next_frame() {
        bool ticked = false;
        const guint id = gtk_widget_add_tick_callback(
            GTK_WIDGET(window_),
            [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
                *static_cast<bool*>(data) = true;
                return G_SOURCE_REMOVE;
            },
            &ticked, nullptr);
        EXPECT_TRUE(test_ui::wait_until([&] { return ticked; })) << "no frame came";
        if (!ticked) gtk_widget_remove_tick_callback(GTK_WIDGET(window_), id);
        test_ui::drain();
    }

    // Renders the window now and writes the PNG on a worker thread (the
    // texture does not change): the encoding is the slow half.
    void save(const std::string& name) {
        GdkTexture* texture = test_ui::render_widget(GTK_WIDGET(window_));
        ASSERT_NE(texture, nullptr) << name;
        const std::string path = (directory_ / (name + ".png")).string();
        writes_.push_back(std::async(std::launch::async, [texture, path] {
            const bool saved = gdk_texture_save_to_png(texture, path.c_str()) != FALSE;
            g_object_unref(texture);
            return saved ? std::string() : path;
        }));
    }

    // Every picture written; the paths that failed.
    std::vector<std::string> finish_writes() {
        std::vector<std::string> failed;
        for (auto& write : writes_) {
            if (std::string path = write.get(); !path.empty()) failed.push_back(std::move(path));
        }
        writes_.clear();
        return failed;
    }

    std::filesystem::path directory_;
    std::vector<std::future<std::string>> writes_;
    double draw_ms_ = 0, save_ms_ = 0, fit_ms_ = 0;
    // Whether `message` is the toolkit's complaint about the large heading of
    // the alert dialog shown now. An alert dialog measures its large heading
    // to see whether it fits and shows the small, wrapping one when it does
    // not; with large text a long heading never fits and the toolkit says so,
    // while the dialog shows the wrapped heading as it should.
    bool names_heading_label(const std::string& message) const {
        AdwDialog* dialog = visible_dialog();
        if (dialog == nullptr || !ADW_IS_ALERT_DIALOG(dialog)) return false;
        GtkWidget* bin = test_ui::find_widget(GTK_WIDGET(dialog), GTK_TYPE_WIDGET, "heading-bin");
        if (bin == nullptr) return false;
        for (GtkWidget* label = gtk_widget_get_first_child(bin); label != nullptr;
             label = gtk_widget_get_next_sibling(label)) {
            if (!GTK_IS_LABEL(label) || gtk_label_get_wrap(GTK_LABEL(label))) continue;
            g_autofree char* named =
                g_strdup_printf("Trying to measure GtkLabel %p for width", static_cast<void*>(label));
            if (message.starts_with(named)) return true;
        }
        return false;
    }

    VornaAboutDialog* about() const { return VORNA_ABOUT_DIALOG(state_of(window_).dialogs.about); }
};

TEST_F(ScreensTest, EverySurfaceAndDialogAtEachWidthSchemeAndTextScale) {
    const auto begin = std::chrono::steady_clock::now();
    const char* build_root = g_getenv("VORNA_BUILD_ROOT");
    directory_ = std::filesystem::path(build_root != nullptr ? build_root : ".") / "screenshots" / "screens";
    std::filesystem::create_directories(directory_);
    std::vector<std::int64_t> ids = rig_->add_notifications(varied_inbox());
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kNotifications));
    // Everything older than a day is read.
    ASSERT_TRUE(CoreRig::service().control(
        "POST", "/watermarks", std::format(R"({{"read_watermark":{}}})", ids.at(kNotifications - 49))));
    ASSERT_TRUE(rig_->sync());
    // The pointer away from the window: no row or button shows as hovered.
    EXPECT_TRUE(test_ui::run_program({"xdotool", "mousemove", "1599", "1199"}));
    // No release tour over the inbox pictures: it gets its own.
    wired_window(1400, SessionView{SessionView::Starting{}}, application());
    suppress_tour_offer(window_);

    auto mirror_view = [this](SessionView view) { return [this, view] { mirror(view); }; };
    const SessionView signed_in{SessionView::SignedIn{}};
    gboolean sidebar_was = FALSE;
    const std::vector<Scene> sessions = {
        {.name = "starting", .enter = mirror_view(SessionView{SessionView::Starting{}})},
        {.name = "locked", .enter = mirror_view(SessionView{SessionView::Locked{}})},
        {.name = "signed-out", .enter = mirror_view(SessionView{SessionView::SignedOut{}})},
        {.name = "authorizing",
         .enter =
             [this] {
                 // Waiting for the code: a dim line; the code itself is read
                 // and typed elsewhere, so it shows in full contrast.
                 mirror(SessionView{SessionView::Authorizing{}});
                 EXPECT_TRUE(gtk_widget_has_css_class(GTK_WIDGET(window_->waiting_label), "dim-label"));
                 mirror(SessionView{SessionView::Authorizing{core::DevicePrompt{
                     .user_code = "WDJB-MJHT", .verification_uri = "https://vorna.example.com/device"}}});
                 EXPECT_FALSE(gtk_widget_has_css_class(GTK_WIDGET(window_->waiting_label), "dim-label"));
             }},
        {.name = "core-failure",
         .enter =
             [this] {
                 window_show_core_failure(window_,
                                          "The inbox database in /home/user/.local/share/vorna could not be "
                                          "opened: unable to open database file (permission denied)");
             }},
    };

    const std::vector<Scene> signed_in_scenes = {
        {.name = "inbox-rich",
         .enter =
             [&] {
                 mirror(signed_in);
                 ASSERT_TRUE(settled());
             }},
        {.name = "inbox-compact",
         .enter =
             [this] {
                 rig_->parts()->settings->store_row_density(true);
                 ASSERT_TRUE(settled());
             },
         .arrange =
             [this] {
                 next_frame();
                 std::vector<std::string> narrow;
                 collect_narrow_wraps(GTK_WIDGET(window_->inbox_pane), narrow);
                 EXPECT_TRUE(narrow.empty()) << "excerpts wrapped short of their line:\n  " << [&] {
                     std::string all;
                     for (const std::string& line : narrow) all += line + "\n  ";
                     return all;
                 }();
             },
         .leave = [this] { rig_->parts()->settings->store_row_density(false); }},
        // The two banners show one at a time, the alert banner first.
        {.name = "alert-banner",
         .enter = [this] { window_set_alerts_off(window_, true); },
         .leave = [this] { window_set_alerts_off(window_, false); }},
        {.name = "update-banner",
         .enter = [this] { window_set_available_update(window_, "2.4.0"); },
         .leave = [this] { window_set_available_update(window_, std::nullopt); }},
        {.name = "detail",
         .enter =
             [&] {
                 // A long one with a description and an address.
                 g_action_group_activate_action(
                     G_ACTION_GROUP(window_), "open-notification",
                     g_variant_new_int64(ids.at(newest_of_kind(kKinds.size() - 1))));
                 ASSERT_TRUE(test_ui::wait_until([&] {
                     GtkWidget* pane =
                         test_ui::find_widget(GTK_WIDGET(window_->detail_body), VORNA_TYPE_DETAIL_PANE);
                     return pane != nullptr && test_ui::detail_state(pane) == "shown";
                 }));
             },
         .leave =
             [this] { g_action_group_activate_action(G_ACTION_GROUP(window_), "close-detail", nullptr); }},
        {.name = "facets",
         .enter =
             [&] {
                 sidebar_was = adw_overlay_split_view_get_show_sidebar(window_->facet_split);
                 adw_overlay_split_view_set_show_sidebar(window_->facet_split, TRUE);
             },
         .leave = [&] { adw_overlay_split_view_set_show_sidebar(window_->facet_split, sidebar_was); }},
        {.name = "search-empty",
         .enter =
             [this] {
                 start_search(window_);
                 gtk_editable_set_text(GTK_EDITABLE(window_->search_entry), "no such words anywhere");
                 ASSERT_TRUE(settled());
                 ASSERT_TRUE(test_ui::wait_until([&] { return shown_items() == 0; }));
             },
         .leave =
             [this] {
                 gtk_editable_set_text(GTK_EDITABLE(window_->search_entry), "");
                 gtk_search_bar_set_search_mode(window_->search_bar, FALSE);
                 ASSERT_TRUE(settled());
             }},
    };

    auto present = [this](const std::function<void()>& open) {
        return [this, open] {
            open();
            ASSERT_TRUE(test_ui::wait_until([&] {
                AdwDialog* dialog = visible_dialog();
                return dialog != nullptr && gtk_widget_get_mapped(GTK_WIDGET(dialog));
            }));
        };
    };
    auto close = [this] { close_dialogs(); };
    const std::vector<Attribution> entries = merge_acknowledgements(builtin_inventory_documents());
    const std::vector<Scene> dialogs = {
        {.name = "preferences", .enter = present([this] { show_preferences(window_); }), .leave = close},
        {.name = "preferences-end",
         .enter = present([this] { show_preferences(window_); }),
         .arrange = [this] { scroll_to_end(GTK_WIDGET(visible_dialog())); },
         .leave = close},
        {.name = "about", .enter = present([this] { show_about(window_); }), .leave = close},
        {.name = "about-diagnostics",
         .enter = present([this] { show_about(window_); }),
         .arrange = [this] { scroll_to_end(GTK_WIDGET(visible_dialog())); },
         .leave = close},
        {.name = "acknowledgements",
         .enter = present([this] {
             show_about(window_);
             show_acknowledgements_page(about());
         }),
         .leave = close},
        {.name = "acknowledgement",
         .enter = present([this, &entries] {
             show_about(window_);
             ASSERT_FALSE(entries.empty());
             GtkWidget* pages = test_ui::find_widget(GTK_WIDGET(about()), ADW_TYPE_NAVIGATION_VIEW);
             ASSERT_NE(pages, nullptr);
             adw_navigation_view_push(ADW_NAVIGATION_VIEW(pages),
                                      build_component_page(about(), entries.front()));
         }),
         .leave = close},
        {.name = "shortcuts", .enter = present([this] { show_shortcuts(window_); }), .leave = close},
        {.name = "quit-confirmation",
         .enter = present([this] {
             rig_->parts()->settings->store_confirm_before_quitting(true);
             ASSERT_FALSE(confirm_quit_or_close(window_, CloseTrigger::WindowClose));
         }),
         .leave = close},
        {.name = "clear-all-confirmation",
         .enter = present([this] { confirm_clear_all(window_); }),
         .leave = close},
        {.name = "whats-new", .enter = present([this] { show_whats_new(window_); }), .leave = close},
    };
    std::vector<Scene> scenes = sessions;
    scenes.insert(scenes.end(), signed_in_scenes.begin(), signed_in_scenes.end());
    scenes.insert(scenes.end(), dialogs.begin(), dialogs.end());
    shoot_scenes(scenes);

    // Last: it empties the inbox for good.
    start_clear_all(window_);
    ASSERT_TRUE(
        test_ui::wait_until([&] { return settled() && shown_items() == 0; }, std::chrono::seconds(20)));
    shoot_scenes({{.name = "inbox-empty", .enter = [] {}}});

    EXPECT_EQ(finish_writes(), std::vector<std::string>{}) << "pictures not written";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("screens: %.1f s for every picture (draw %.1f, save %.1f, fit %.1f)\n", seconds,
                draw_ms_ / 1000, save_ms_ / 1000, fit_ms_ / 1000);
}

}  // namespace
}  // namespace vorna::ui
