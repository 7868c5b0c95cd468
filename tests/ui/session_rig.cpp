/*
 * Builds a core against the shared service double, puts a window of one process-wide application
 * over it, and takes both apart again with checks for leftovers. The constructor resets the shared
 * doubles, bootstraps the core and, on request, saves a bearer; a failure lands in error_ instead
 * of being thrown, so a test looks at ok() before going on. open_window comes before resize, wire
 * and the queries, because they all work on window_ and resize also needs the frame_ measured
 * there. The destructor runs the other way round: window, drivers, wiring, then the core. The free
 * functions at the end manage the desktop entry GIO looks up and read the toast labels.
 */
#include "session_rig.h"

#include <gio/gdesktopappinfo.h>

#include <filesystem>
#include <fstream>

#include "config.h"
#include "core/bearer.h"
#include "desktop/gtk/uri_launcher.h"
#include "host/core_bootstrap.h"
#include "ui/window_private.h"

namespace vorna::test::ui {

namespace fs = std::filesystem;

AdwApplication* session_application() {
    // The static is made on the first call and kept for the rest of the process, so every rig
    // shares one registered application. That is why close_window can look for handlers left on
    // it.
    static AdwApplication* application = [] {
        auto* made = ADW_APPLICATION(
            g_object_new(ADW_TYPE_APPLICATION, "application-id", "com.vornaapp.VornaTests.Session", "flags",
                         G_APPLICATION_NON_UNIQUE, "resource-base-path", VORNA_RESOURCE_BASE_PATH, nullptr));
        EXPECT_TRUE(g_application_register(G_APPLICATION(made), nullptr, nullptr));
        return made;
    }();
    return application;
}

async::Task<desktop::UriOpenResult> FailingOpener::open(std::string uri, GtkWindow* /*parent*/) {
    // The address is recorded before the failure is returned, so a test can check both what was
    // asked and how the caller took the error.
    asked.push_back(std::move(uri));
    co_return std::unexpected(std::string("no handler for this address"));
}

SessionRig::SessionRig(SessionRigOptions options) {
    ServiceDouble& service = CoreRig::service();
    service.reset();
    fake_portal().reset();
    TestBrowser::forget();
    // Taken after the reset and before the bootstrap: requests_to starts at this index, so
    // requests made by the bootstrap itself count too.
    first_request_ = service.requests().size();
    data_ = std::make_unique<TempDir>();
    host::BootstrapOptions bootstrap;
    bootstrap.api_base = service.api_base();
    bootstrap.data_dir = data_->path();
    bootstrap.secret_limits = options.secret_limits;
    bootstrap.capture = [](std::string, std::string) {};
    auto parts = host::core_bootstrap(
        options.opener ? std::move(options.opener) : desktop::gtk_uri_opener_new(), std::move(bootstrap));
    if (!parts) {
        error_ = "the core bootstrap failed: " + parts.error();
        return;
    }
    parts_ = std::make_shared<host::CoreParts>(std::move(*parts));
    // Without a bearer the rig is complete here and token_ stays empty.
    if (!options.saved_bearer) return;
    token_ = service.issue_token();
    // The result has two layers: the outer one is empty when the time ran out, the inner one holds
    // the store's own error. They are told apart so that error_ says which happened.
    auto saved = run_here(core::save_bearer(parts_->core->bearer_slot, token_));
    if (!saved) {
        error_ = "the bearer was not saved in time";
    } else if (!saved->has_value()) {
        error_ = "the bearer was not saved: " + saved->error().display();
    }
}

SessionRig::~SessionRig() {
    // A test may have closed the window already; close_window leaves window_ null, so the checks
    // do not run twice.
    if (window_ != nullptr) close_window();
    if (parts_) {
        for (const host::DriverSpec& driver : parts_->drivers) driver.restart_state->task.abort();
    }
    app::release_session_wiring(G_APPLICATION(session_application()));
    // Cancelled transfers and closing sockets finish before the core goes.
    wait_until([] { return false; }, std::chrono::milliseconds(100));
    parts_.reset();
    drain();
}

VornaWindow* SessionRig::open_window(int width, int height) {
    window_ = vorna::ui::vorna_window_new(session_application());
    // The first size is a fixed 1000 so that the frame can be measured from it. If the content
    // gets 948, frame_ is 52, and resize(360) then asks for a window of 412.
    gtk_window_set_default_size(GTK_WINDOW(window_), 1000, height);
    gtk_window_present(GTK_WINDOW(window_));
    wait_for_draw(GTK_WIDGET(window_));
    // What the decorations take around the content.
    frame_ = 1000 - gtk_widget_get_width(adw_application_window_get_content(ADW_APPLICATION_WINDOW(window_)));
    resize(width, height);
    return window_;
}

void SessionRig::resize(int width, int height) {
    GtkWidget* content = adw_application_window_get_content(ADW_APPLICATION_WINDOW(window_));
    gtk_window_set_default_size(GTK_WINDOW(window_), width + frame_, height);
    // The wait is for the width alone; the height is passed on as the window's default and not
    // compared.
    wait_until([&] { return gtk_widget_get_width(content) == width; });
    wait_for_draw(GTK_WIDGET(window_));
}

void SessionRig::wire(app::SessionWiringOptions options) {
    app::session_wiring(window_, parts_, std::move(options));
}

std::string SessionRig::surface() const {
    const char* name = gtk_stack_get_visible_child_name(window_->surfaces);
    return name != nullptr ? name : "";
}

std::string SessionRig::footer() const {
    const char* name = gtk_stack_get_visible_child_name(window_->footer);
    return name != nullptr ? name : "";
}

bool SessionRig::wait_for_surface(const std::string& page, std::chrono::milliseconds limit) {
    return wait_until([&] { return surface() == page; }, limit);
}

bool SessionRig::action_enabled(const char* name) const {
    return g_action_group_get_action_enabled(G_ACTION_GROUP(window_), name);
}

void SessionRig::activate(const char* name) {
    g_action_group_activate_action(G_ACTION_GROUP(window_), name, nullptr);
}

std::vector<RecordedRequest> SessionRig::requests_to(const std::string& method,
                                                     const std::string& endpoint) const {
    std::vector<RecordedRequest> found;
    for (RecordedRequest& request : CoreRig::service().requests(first_request_)) {
        if (request.method == method && request.endpoint == endpoint) found.push_back(std::move(request));
    }
    return found;
}

namespace {

// Handlers on `instance` whose data is `target` (only compared, never used).
bool handler_points_at(gpointer instance, gconstpointer target) {
    // With G_SIGNAL_MATCH_DATA as the sole criterion, the signal, detail, closure and function
    // arguments are ignored. Handler ids start above zero, so 0 means no match.
    return g_signal_handler_find(instance, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                 const_cast<gpointer>(target)) != 0;
}

}  // namespace

void SessionRig::close_window() {
    VornaWindow* window = std::exchange(window_, nullptr);
    // Read before the window is destroyed, because its state goes with it; the id is needed at the
    // end to look for the source.
    const guint rollover = vorna::ui::state_of(window).inbox.timer_source;
    const gconstpointer was = window;
    // g_assert_finalize_object gives up one reference and fails if the object survives that. This
    // extra reference is the one it takes, and it keeps the pointer valid through the destroy and
    // the drain.
    g_object_ref(window);
    gtk_window_destroy(GTK_WINDOW(window));
    drain();
    // Nothing of ours kept it alive.
    g_assert_finalize_object(window);
    drain();
    // And nothing of ours on the objects that outlive it still points at it.
    GAppInfoMonitor* monitor = g_app_info_monitor_get();
    for (gpointer longer_lived :
         {static_cast<gpointer>(gtk_settings_get_default()), static_cast<gpointer>(monitor),
          static_cast<gpointer>(g_network_monitor_get_default()),
          static_cast<gpointer>(session_application())}) {
        EXPECT_FALSE(handler_points_at(longer_lived, was)) << G_OBJECT_TYPE_NAME(longer_lived);
    }
    // The monitor came with a reference of its own, unlike the settings, network monitor and
    // application, which are borrowed.
    g_object_unref(monitor);
    if (rollover != 0) {
        EXPECT_EQ(g_main_context_find_source_by_id(nullptr, rollover), nullptr) << "the midnight timer";
    }
}

void install_program_entry() {
    const fs::path entry =
        fs::path(g_get_user_data_dir()) / "applications" / (std::string(VORNA_APP_ID) + ".desktop");
    fs::create_directories(entry.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the polling below starts.
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Vorna\nExec=/bin/true %U\n"
                            "Icon=" VORNA_APP_ID "\nX-GNOME-UsesNotifications=true\n";
    const std::string id = std::string(VORNA_APP_ID) + ".desktop";
    const auto listed = [&id] {
        GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
        if (info == nullptr) return false;
        g_object_unref(info);
        return true;
    };
    EXPECT_TRUE(wait_until(listed, std::chrono::seconds(5))) << "GIO never listed " << entry;
}

void remove_program_entry() {
    const fs::path entry =
        fs::path(g_get_user_data_dir()) / "applications" / (std::string(VORNA_APP_ID) + ".desktop");
    std::error_code ignored;
    // The error_code overload keeps a missing entry from throwing, so removal may be called when
    // nothing was installed.
    fs::remove(entry, ignored);
    const std::string id = std::string(VORNA_APP_ID) + ".desktop";
    wait_until(
        [&id] {
            GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
            if (info == nullptr) return true;
            g_object_unref(info);
            return false;
        },
        std::chrono::seconds(5));
}

namespace {

void collect_labels(GtkWidget* root, std::vector<std::string>& texts) {
    // Unmapped labels are skipped, so a text that is built but not on screen is not reported. The
    // root itself is tested too, before its children.
    if (GTK_IS_LABEL(root) && gtk_widget_get_mapped(root))
        texts.emplace_back(gtk_label_get_text(GTK_LABEL(root)));
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        collect_labels(child, texts);
    }
}

}  // namespace

std::vector<std::string> toast_titles(VornaWindow* window) {
    std::vector<std::string> titles;
    // The overlay's children besides its own child are the toasts.
    GtkWidget* own = adw_toast_overlay_get_child(window->toasts);
    for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(window->toasts)); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        // If the overlay has no child, `own` is null and matches nothing, so every child is
        // searched.
        if (child != own) collect_labels(child, titles);
    }
    return titles;
}

}  // namespace vorna::test::ui
