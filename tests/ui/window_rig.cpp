/*
 * Puts a VornaWindow on screen, wires it to the parts of a CoreRig and lets tests press keys,
 * search its widgets and count activations. The suite registers one application and starts what
 * the rigs share; each test then gets a rig of its own and asks for a window, bare or wired.
 * wired_window builds on unwired_window, which measures the decorations that resize later adds, so
 * the widths tests give are those of the content. TearDown goes in reverse: window, rig, then the
 * log check of UiTest.
 */
#include "window_rig.h"

#include <string>
#include <utility>

#include "desktop/clock.h"
#include "ui/window_private.h"
// Last: Xlib defines names such as None that the window's headers use.
#include <gdk/x11/gdkx.h>

namespace vorna::test::ui {

// Lists the ids section by section in display order, while both totals come from the page itself.
// A failed load fails the test and gives a default InboxNow.
InboxNow inbox_now(store::Inbox& inbox) {
    InboxNow now;
    auto page = store::inbox_load_page(inbox);
    if (!page) {
        ADD_FAILURE() << "the inbox page did not load";
        return now;
    }
    for (const store::InboxSection& section : page->sections) {
        for (const auto& row : section.rows) now.ids.push_back(row.id);
    }
    now.unread_total = page->unread_total;
    now.total = page->total;
    return now;
}

const std::vector<std::string>& window_action_names() {
    static const std::vector<std::string> names = {
        "open-notification",
        "close-detail",
        "refresh",
        "find",
        "preferences",
        "about",
        "delete-notification",
        "delete-selection",
        "mark-all-read",
        "clear-all",
        "show-shortcuts",
        "help",
        "close-window",
        "toggle-filters",
        "log-in",
        "cancel-log-in",
        "retry-unlock",
    };
    return names;
}

// Takes the name with its group, such as win.find, unlike window_action_names, whose names have no
// prefix.
std::vector<std::string> accels_of(GtkApplication* application, const std::string& detailed_action) {
    std::vector<std::string> accels;
    g_auto(GStrv) listed = gtk_application_get_accels_for_action(application, detailed_action.c_str());
    for (char** accel = listed; accel != nullptr && *accel != nullptr; ++accel) accels.emplace_back(*accel);
    return accels;
}

bool run_program(const std::vector<std::string>& argv, std::string* output) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    g_autofree char* out = nullptr;
    g_autofree char* err = nullptr;
    int status = 0;
    g_autoptr(GError) error = nullptr;
    // Blocks until the program exits, and the main loop stands still meanwhile, so the program
    // must not wait for an answer from this process. The argument pointers lead into argv, which
    // stays unchanged during the call.
    const bool spawned = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                      &out, &err, &status, &error);
    if (!spawned) {
        ADD_FAILURE() << argv.front() << " did not start: " << error->message;
        return false;
    }
    // Filled before the exit status is checked, so the caller also gets the output of a program
    // that failed.
    if (output != nullptr) *output = out != nullptr ? out : "";
    if (!g_spawn_check_wait_status(status, nullptr)) {
        ADD_FAILURE() << argv.front() << " failed: " << (err != nullptr ? err : "");
        return false;
    }
    return true;
}

// Answers the id in decimal, or an empty string after recording a failure. The window must be
// realized, as it has no surface before.
std::string x_window_id(GtkWindow* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) {
        ADD_FAILURE() << "the window has no X11 surface";
        return {};
    }
    // The X11 backend is deprecated as a whole; the tests run on it.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const Window xid = gdk_x11_surface_get_xid(surface);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return std::to_string(xid);
}

void press_keys(GtkWindow* window, const std::string& keys) {
    const std::string xid = x_window_id(window);
    if (xid.empty()) return;
    // What the toolkit has queued goes out first, so the keys meet the
    // window as it is now.
    drain();
    run_program({"xdotool", "windowfocus", "--sync", xid});
    // No shell splits the arguments, so keys arrives as a single one, such as ctrl+f.
    run_program({"xdotool", "key", "--clearmodifiers", keys});
    // The X server delivers them to the toolkit's connection; let it read.
    wait_until([] { return false; }, std::chrono::milliseconds(150));
}

bool shows_toast(VornaWindow* window, const std::string& text) {
    for (const std::string& shown : label_texts(GTK_WIDGET(window->toasts))) {
        if (shown == text) return true;
    }
    return false;
}

// Searches depth first and answers the first match, root included, without asking whether it is
// visible. A button with another label, or none, is still searched for buttons inside it.
GtkWidget* find_button(GtkWidget* root, const std::string& label) {
    if (GTK_IS_BUTTON(root)) {
        const char* own = gtk_button_get_label(GTK_BUTTON(root));
        if (own != nullptr && label == own) return root;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = find_button(child, label)) return found;
    }
    return nullptr;
}

ActivationCounter::ActivationCounter(GActionMap* map, const char* name) {
    action_ = g_action_map_lookup_action(map, name);
    if (action_ == nullptr) {
        ADD_FAILURE() << "no action " << name;
        return;
    }
    // The reference keeps the action alive until the destructor has disconnected the handler, even
    // if the map drops it first. The handler holds the address of count_, so this object must stay
    // in place while connected.
    g_object_ref(action_);
    handler_ = g_signal_connect(
        action_, "activate",
        G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) { ++*static_cast<int*>(data); }), &count_);
}

ActivationCounter::~ActivationCounter() {
    if (action_ == nullptr) return;
    g_signal_handler_disconnect(action_, handler_);
    g_object_unref(action_);
}

void WiredWindowTest::SetUpTestSuite() {
    const std::string id = std::string("com.vornaapp.VornaTests.") +
                           ::testing::UnitTest::GetInstance()->current_test_suite()->name();
    // Non-unique, so the application does not claim its id on the session bus or hand over to
    // another instance. Registering it runs its startup, which has to come before windows are
    // added.
    application_ = adw_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(application_), nullptr, nullptr));
    CoreRig::start_suite();
}

void WiredWindowTest::TearDownTestSuite() {
    CoreRig::stop_suite();
    g_clear_object(&application_);
}

void WiredWindowTest::SetUp() {
    // Comes first, so that toolkit warnings logged while the rig starts count against this test.
    UiTest::SetUp();
    rig_ = std::make_unique<CoreRig>();
    ASSERT_TRUE(rig_->ok()) << rig_->error();
}

void WiredWindowTest::TearDown() {
    // The window goes before the rig whose parts it was wired to, and the log check comes last to
    // catch warnings from closing. The exchange clears window_ first, so no dangling pointer stays
    // behind.
    if (window_ != nullptr) close_for_good(std::exchange(window_, nullptr));
    rig_.reset();
    UiTest::TearDown();
}

VornaWindow* WiredWindowTest::unwired_window(int width, AdwApplication* application) {
    window_ = ::vorna::ui::vorna_window_new(application != nullptr ? application : application_);
    gtk_window_set_default_size(GTK_WINDOW(window_), 1000, 700);
    gtk_window_present(GTK_WINDOW(window_));
    wait_for_draw(GTK_WIDGET(window_));
    // What the decorations take around the content, before a wiring
    // restores the size a window of an earlier test left in the settings.
    frame_ = 1000 - gtk_widget_get_width(content());
    resize(width);
    return window_;
}

VornaWindow* WiredWindowTest::wired_window(int width, const host::SessionView& view,
                                           AdwApplication* application) {
    unwired_window(1000, application);
    // As the host's session wiring adds them, before it wires the window.
    ::vorna::ui::window_add_session_actions(window_, ::vorna::ui::SessionActions{
                                                         .log_in = [this] { ++log_ins_; },
                                                         .cancel_log_in = [this] { ++cancels_; },
                                                         .retry_unlock = [this] { ++unlocks_; },
                                                     });
    ::vorna::ui::restore_and_wire_window(window_, rig_->parts(), desktop::system_local_clock(),
                                         desktop::read_clock_format());
    ::vorna::ui::window_set_uri_opener(window_, rig_->parts()->uri_opener);
    ::vorna::ui::window_mirror_session_state(window_, view);
    // Repeated after the wiring, which may have given the window a restored size.
    resize(width);
    return window_;
}

void WiredWindowTest::resize(int width) {
    gtk_window_set_default_size(GTK_WINDOW(window_), width + frame_, 700);
    EXPECT_TRUE(wait_until([&] { return gtk_widget_get_width(content()) == width; }));
    wait_for_draw(GTK_WIDGET(window_));
}

void WiredWindowTest::mirror(const host::SessionView& view) {
    ::vorna::ui::window_mirror_session_state(window_, view);
    drain();
}

GtkWidget* WiredWindowTest::content() const {
    return adw_application_window_get_content(ADW_APPLICATION_WINDOW(window_));
}

bool WiredWindowTest::enabled(const char* action) const {
    return g_action_group_get_action_enabled(G_ACTION_GROUP(window_), action);
}

std::string WiredWindowTest::tier() const {
    g_autofree char* text = nullptr;
    g_object_get(window_, "shell-tier", &text, nullptr);
    return text != nullptr ? text : "";
}

// The three rows differ on purpose in their arguments: 11 has a body and no priority given, 12 is
// high, and 13 is very_low without a body. The sync and drain let the window take them in before
// the ids are answered.
std::vector<std::int64_t> WiredWindowTest::seed() {
    auto ids = rig_->add_notifications({
        notification_json(11, "Nightly backup finished", "All 3 volumes copied.", std::nullopt),
        notification_json(12, "Disk almost full", "Volume /srv is 97% full.", std::nullopt, "high"),
        notification_json(13, "Certificate renewed", std::nullopt, std::nullopt, "very_low"),
    });
    EXPECT_TRUE(rig_->sync());
    drain();
    return ids;
}

void WiredWindowTest::close_for_good(VornaWindow* window) {
    g_object_ref(window);
    gtk_window_destroy(GTK_WINDOW(window));
    drain();
    // Drops the reference taken above and aborts the whole test program if anything else still
    // holds the window. The drain before it lets queued work release its references first.
    g_assert_finalize_object(window);
}

}  // namespace vorna::test::ui
