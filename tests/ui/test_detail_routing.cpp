// The window's selection and the detail column, with the window wired to a
// core against the service double: one selected notification shows its
// detail, several the count, none the placeholder; the narrow layout pushes
// and pops the detail page; "close-detail" and a notification that turns
// gone leave the detail; "open-notification" from the window's actions (also
// over D-Bus) and from a desktop notification, remembered until sign-in.
// Ends with screenshots of every state, wide and narrow.

#include <adwaita.h>
#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <iostream>
#include <string>
#include <vector>

#include "desktop/clock.h"
#include "detail_rig.h"
#include "host/session_controller.h"
#include "ui/detail_pane.h"
#include "ui/window.h"
#include "ui/window_private.h"
#include "ui_harness.h"

namespace vorna::ui {
namespace {

using namespace std::chrono_literals;
namespace test_ui = vorna::test::ui;
using host::SessionView;
using test_ui::CoreRig;
using test_ui::detail_state;
using test_ui::notification_json;

class DetailRoutingTest : public test_ui::UiTest {
  protected:
    static void SetUpTestSuite() {
        application_ = adw_application_new("com.vornaapp.VornaTests.Routing", G_APPLICATION_NON_UNIQUE);
        ASSERT_TRUE(g_application_register(G_APPLICATION(application_), nullptr, nullptr));
        CoreRig::start_suite();
    }
    static void TearDownTestSuite() {
        CoreRig::stop_suite();
        g_clear_object(&application_);
    }

    void SetUp() override {
        UiTest::SetUp();
        rig_ = std::make_unique<CoreRig>();
        ASSERT_TRUE(rig_->ok()) << rig_->error();
    }
    void TearDown() override {
        if (window_ != nullptr) close_for_good(std::exchange(window_, nullptr));
        rig_.reset();
        UiTest::TearDown();
    }

    // A window presented at `width`, wired to the rig's core, and signed in
    // unless told otherwise.
    VornaWindow* wired_window(int width, bool signed_in = true) {
        window_ = vorna_window_new(application_);
        gtk_window_set_default_size(GTK_WINDOW(window_), 1000, 700);
        gtk_window_present(GTK_WINDOW(window_));
        test_ui::wait_for_draw(GTK_WIDGET(window_));
        // What the decorations take around the content, before the wiring
        // restores the size the last test's window left in the settings.
        frame_ = 1000 - gtk_widget_get_width(content());
        restore_and_wire_window(window_, rig_->parts(), desktop::system_local_clock(),
                                desktop::read_clock_format());
        window_set_uri_opener(window_, rig_->parts()->uri_opener);
        window_mirror_session_state(
            window_, signed_in ? SessionView{SessionView::SignedIn{}} : SessionView{SessionView::Starting{}});
        resize(width);
        return window_;
    }

    GtkWidget* content() const { return adw_application_window_get_content(ADW_APPLICATION_WINDOW(window_)); }

    // Gives the window's content (what the breakpoints measure) `width`.
    void resize(int width) {
        gtk_window_set_default_size(GTK_WINDOW(window_), width + frame_, 700);
        EXPECT_TRUE(test_ui::wait_until([&] { return gtk_widget_get_width(content()) == width; }));
        test_ui::wait_for_draw(GTK_WIDGET(window_));
    }

    static void close_for_good(VornaWindow* window) {
        g_object_ref(window);
        gtk_window_destroy(GTK_WINDOW(window));
        test_ui::drain();
        g_assert_finalize_object(window);
    }

    // Three notifications on the service and in the cache.
    std::vector<std::int64_t> seed() {
        auto ids = rig_->add_notifications({
            notification_json(11, "Nightly backup finished", "All 3 volumes copied.",
                              "https://backups.example.com/runs/11"),
            notification_json(12, "Disk almost full", "Volume /srv is 97% full.", std::nullopt, "high"),
            notification_json(13, "Certificate renewed", std::nullopt, "javascript:alert(1)", "very_low"),
        });
        EXPECT_TRUE(rig_->sync());
        test_ui::drain();
        return ids;
    }

    GtkWidget* column() const { return adw_bin_get_child(window_->detail_body); }

    // The detail column's text when it shows a placeholder.
    std::string placeholder_text() const {
        GtkWidget* child = column();
        return child != nullptr && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child))
                                                       : "(not a placeholder)";
    }

    // The notification of the pane in the column, or -1.
    std::int64_t pane_id() const {
        GtkWidget* child = column();
        return child != nullptr && VORNA_IS_DETAIL_PANE(child)
                   ? detail_pane_notification_id(VORNA_DETAIL_PANE(child))
                   : -1;
    }

    bool enabled(const char* action) const {
        return g_action_group_get_action_enabled(G_ACTION_GROUP(window_), action);
    }

    bool show_content() const { return adw_navigation_split_view_get_show_content(window_->inbox_split); }

    std::string shell_tier() const {
        g_autofree char* tier = nullptr;
        g_object_get(window_, "shell-tier", &tier, nullptr);
        return tier != nullptr ? tier : "";
    }

    static inline AdwApplication* application_ = nullptr;
    std::unique_ptr<CoreRig> rig_;
    VornaWindow* window_ = nullptr;
    int frame_ = 0;
};

TEST_F(DetailRoutingTest, WideLayoutShowsOneDetailTheCountOrThePlaceholder) {
    const auto ids = seed();
    wired_window(1000);
    ASSERT_EQ(shell_tier(), "");
    EXPECT_EQ(placeholder_text(), "No Notification Selected");

    set_selection(window_, {ids[0]});
    EXPECT_EQ(pane_id(), ids[0]);
    EXPECT_EQ(detail_state(column()), "shown");
    EXPECT_TRUE(enabled("close-detail"));
    // From the cache: the load finds the row and asks the service nothing.
    test_ui::wait_until([] { return false; }, 300ms);
    EXPECT_EQ(rig_->detail_requests(ids[0]), 0u);
    // The pane's rendered hook keeps the delete actions in step with it.
    EXPECT_TRUE(enabled("delete-notification"));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window_->delete_button)));

    // The list reporting the same selection again changes nothing.
    GtkWidget* pane = column();
    set_selection(window_, {ids[0]});
    EXPECT_EQ(column(), pane);

    set_selection(window_, {ids[0], ids[1], ids[2]});
    EXPECT_EQ(placeholder_text(), "3 Notifications Selected");
    EXPECT_TRUE(enabled("close-detail"));
    EXPECT_FALSE(enabled("delete-notification"));
    EXPECT_TRUE(enabled("delete-selection"));

    set_selection(window_, {});
    EXPECT_EQ(placeholder_text(), "No Notification Selected");
    EXPECT_FALSE(enabled("close-detail"));
    EXPECT_FALSE(enabled("delete-selection"));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window_->delete_button)));
    // The rows follow the window's selection.
    EXPECT_TRUE(state_of(window_).selection.ids.empty());
}

TEST_F(DetailRoutingTest, CloseDetailEmptiesTheSelectionAlsoWhenTheDetailWasNeverOpened) {
    const auto ids = seed();
    wired_window(1000);
    // A row picked with Ctrl or the keyboard: show-content stays false.
    set_selection(window_, {ids[1]});
    ASSERT_FALSE(show_content());
    ASSERT_TRUE(enabled("close-detail"));
    g_action_group_activate_action(G_ACTION_GROUP(window_), "close-detail", nullptr);
    EXPECT_TRUE(state_of(window_).selection.ids.empty());
    EXPECT_EQ(placeholder_text(), "No Notification Selected");

    // Opened by a click: show-content true, and the same outcome.
    open_notification(window_, ids[1]);
    ASSERT_TRUE(show_content());
    g_action_group_activate_action(G_ACTION_GROUP(window_), "close-detail", nullptr);
    EXPECT_FALSE(show_content());
    EXPECT_TRUE(state_of(window_).selection.ids.empty());
    EXPECT_EQ(placeholder_text(), "No Notification Selected");
}

// Animations on for its lifetime (the harness turns them off): the detail
// page then takes a while to slide away, as on most desktops.
class ScopedAnimations {
  public:
    ScopedAnimations() { g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr); }
    ~ScopedAnimations() { g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr); }
    ScopedAnimations(const ScopedAnimations&) = delete;
    ScopedAnimations& operator=(const ScopedAnimations&) = delete;
};

TEST_F(DetailRoutingTest, NarrowLayoutPushesTheDetailAndKeepsItWhileThePageSlidesAway) {
    const auto ids = seed();
    wired_window(360);
    ASSERT_EQ(shell_tier(), "narrow");
    ScopedAnimations animations;
    GtkWidget* page = GTK_WIDGET(adw_navigation_split_view_get_content(window_->inbox_split));

    open_notification(window_, ids[0]);
    EXPECT_TRUE(show_content());
    EXPECT_EQ(pane_id(), ids[0]);
    EXPECT_FALSE(enabled("close-detail"));
    test_ui::wait_until([] { return false; }, 1s);
    ASSERT_TRUE(gtk_widget_get_mapped(page));

    // Going back empties the selection at once; the page sliding away keeps
    // its content until it is hidden, then shows the placeholder.
    GtkWidget* pane = column();
    adw_navigation_split_view_set_show_content(window_->inbox_split, FALSE);
    EXPECT_TRUE(state_of(window_).selection.ids.empty());
    EXPECT_TRUE(state_of(window_).selection.pending_detail);
    EXPECT_EQ(column(), pane);
    EXPECT_FALSE(enabled("close-detail"));
    ASSERT_TRUE(test_ui::wait_until([&] { return placeholder_text() == "No Notification Selected"; }));
    EXPECT_FALSE(state_of(window_).selection.pending_detail);
    EXPECT_FALSE(gtk_widget_get_mapped(page));
}

TEST_F(DetailRoutingTest, NarrowLayoutWithoutAnimationsShowsThePlaceholderAtOnce) {
    const auto ids = seed();
    wired_window(360);
    open_notification(window_, ids[0]);
    test_ui::wait_for_draw(GTK_WIDGET(window_));
    // The split view hides the page before it tells "show-content" changed.
    adw_navigation_split_view_set_show_content(window_->inbox_split, FALSE);
    EXPECT_TRUE(state_of(window_).selection.ids.empty());
    EXPECT_FALSE(state_of(window_).selection.pending_detail);
    EXPECT_EQ(placeholder_text(), "No Notification Selected");
    EXPECT_FALSE(enabled("delete-notification"));
}

TEST_F(DetailRoutingTest, WideningBeforeTheDetailPageIsHiddenShowsThePlaceholder) {
    const auto ids = seed();
    wired_window(360);
    ScopedAnimations animations;
    open_notification(window_, ids[0]);
    test_ui::wait_until([] { return false; }, 1s);
    // The window's handler of the page's "hidden" is held back, so that the
    // wider layout surely comes first.
    GtkWidget* page = GTK_WIDGET(adw_navigation_split_view_get_content(window_->inbox_split));
    g_signal_handlers_block_matched(page, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, window_);
    adw_navigation_split_view_set_show_content(window_->inbox_split, FALSE);
    EXPECT_TRUE(state_of(window_).selection.pending_detail);
    EXPECT_EQ(pane_id(), ids[0]);
    // Widening while the page still slides makes libadwaita draw a gizmo it
    // has not placed yet (a warning of its own); the slide ends first here.
    test_ui::wait_until([] { return false; }, 1s);
    ASSERT_TRUE(state_of(window_).selection.pending_detail);
    resize(1000);
    ASSERT_EQ(shell_tier(), "");
    EXPECT_EQ(placeholder_text(), "No Notification Selected");
    EXPECT_FALSE(state_of(window_).selection.pending_detail);
    g_signal_handlers_unblock_matched(page, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, window_);
}

TEST_F(DetailRoutingTest, ANotificationDeletedElsewhereLeavesTheDetail) {
    const auto ids = seed();
    wired_window(1000);
    open_notification(window_, ids[1]);
    ASSERT_EQ(detail_state(column()), "shown");
    ASSERT_TRUE(rig_->delete_elsewhere(ids[1]));
    ASSERT_TRUE(rig_->sync());
    ASSERT_TRUE(test_ui::wait_until([&] { return placeholder_text() == "No Notification Selected"; }));
    EXPECT_FALSE(show_content());
    EXPECT_TRUE(state_of(window_).selection.ids.empty());
    EXPECT_FALSE(enabled("delete-notification"));
}

// Whether the window's toast overlay shows a toast with `text`.
bool shows_toast(VornaWindow* window, const std::string& text) {
    for (const std::string& shown : test_ui::label_texts(GTK_WIDGET(window->toasts))) {
        if (shown == text) return true;
    }
    return false;
}

TEST_F(DetailRoutingTest, ALinkThatDoesNotOpenShowsAToast) {
    const auto ids = seed();
    wired_window(1000);
    open_notification(window_, ids[2]);
    ASSERT_EQ(pane_id(), ids[2]);
    // Its link is a script: no card, and opening it is refused.
    EXPECT_EQ(test_ui::find_widget(column(), GTK_TYPE_BUTTON, "card"), nullptr);
    open_detail_link(VORNA_DETAIL_PANE(column()), "javascript:alert(1)");
    EXPECT_TRUE(
        test_ui::wait_until([&] { return shows_toast(window_, "No application could open the link"); }));
    EXPECT_TRUE(test_ui::TestBrowser::launched().empty());
}

// Calls a method on our own connection from the main loop (a blocking call
// to ourselves would wait for the loop it blocks).
GVariant* call_ourselves(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                         GVariant* parameters, std::string* error_text) {
    struct Call {
        bool done = false;
        GVariant* reply = nullptr;
        std::string error;
    } call;
    g_dbus_connection_call(
        bus, g_dbus_connection_get_unique_name(bus), path, interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Call*>(data);
            GError* error = nullptr;
            out->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (error != nullptr) {
                out->error = error->message;
                g_error_free(error);
            }
            out->done = true;
        },
        &call);
    EXPECT_TRUE(test_ui::wait_until([&] { return call.done; }));
    if (error_text != nullptr) *error_text = call.error;
    return call.reply;
}

TEST_F(DetailRoutingTest, OpenNotificationOverDBusTakesAnInt64AndNothingElse) {
    const auto ids = seed();
    wired_window(1000);
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_));
    ASSERT_NE(bus, nullptr);
    const std::string path = std::format("/com/vornaapp/VornaTests/Routing/window/{}",
                                         gtk_application_window_get_id(GTK_APPLICATION_WINDOW(window_)));

    std::string error;
    GVariant* wrong =
        call_ourselves(bus, path.c_str(), "org.gtk.Actions", "Activate",
                       g_variant_new_parsed("('open-notification', [<'12'>], @a{sv} {})"), &error);
    EXPECT_EQ(wrong, nullptr);
    EXPECT_FALSE(error.empty());
    test_ui::drain();
    EXPECT_TRUE(state_of(window_).selection.ids.empty());
    EXPECT_EQ(placeholder_text(), "No Notification Selected");

    GVariant* right =
        call_ourselves(bus, path.c_str(), "org.gtk.Actions", "Activate",
                       g_variant_new_parsed("('open-notification', [<int64 12>], @a{sv} {})"), &error);
    ASSERT_NE(right, nullptr) << error;
    g_variant_unref(right);
    ASSERT_TRUE(test_ui::wait_until([&] { return pane_id() == ids[1]; }));
    EXPECT_TRUE(show_content());
}

TEST_F(DetailRoutingTest, AnOpeningBeforeSignInWaitsForItAndTheLastOneWins) {
    const auto ids = seed();
    wired_window(1000, false);
    // A tour dialog over the window goes when a desktop notification is opened.
    host_dialog(window_, &DialogSlots::tour, adw_dialog_new());
    ASSERT_NE(state_of(window_).dialogs.tour, nullptr);

    open_notification_from_alert(window_, ids[0]);
    open_notification_from_alert(window_, ids[2]);
    EXPECT_EQ(state_of(window_).dialogs.tour, nullptr);
    EXPECT_EQ(state_of(window_).selection.pending_open, ids[2]);
    EXPECT_TRUE(state_of(window_).selection.ids.empty());

    window_mirror_session_state(window_, SessionView{SessionView::Locked{}});
    EXPECT_EQ(state_of(window_).selection.pending_open, ids[2]);
    window_mirror_session_state(window_, SessionView{SessionView::SignedIn{}});
    EXPECT_EQ(pane_id(), ids[2]);
    EXPECT_TRUE(show_content());
    EXPECT_EQ(state_of(window_).selection.pending_open, std::nullopt);

    // Signed in: opened at once.
    open_notification_from_alert(window_, ids[1]);
    EXPECT_EQ(pane_id(), ids[1]);
}

TEST_F(DetailRoutingTest, AnOpeningWhileSignedOutIsDropped) {
    const auto ids = seed();
    wired_window(1000, false);
    struct Case {
        const char* name;
        SessionView before;
        SessionView after;
    };
    const Case cases[] = {
        {"signed out", SessionView{SessionView::SignedOut{}}, SessionView{SessionView::SignedIn{}}},
        {"authorizing", SessionView{SessionView::Authorizing{}}, SessionView{SessionView::SignedIn{}}},
        {"starting, then signed out", SessionView{SessionView::Starting{}},
         SessionView{SessionView::SignedOut{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window_mirror_session_state(window_, c.before);
        open_notification_from_alert(window_, ids[0]);
        window_mirror_session_state(window_, c.after);
        if (c.after.is<SessionView::SignedOut>())
            window_mirror_session_state(window_, SessionView{SessionView::SignedIn{}});
        EXPECT_EQ(state_of(window_).selection.pending_open, std::nullopt);
        EXPECT_TRUE(state_of(window_).selection.ids.empty());
        EXPECT_EQ(placeholder_text(), "No Notification Selected");
    }
}

TEST_F(DetailRoutingTest, ScreenshotsOfEveryStateWideAndNarrow) {
    const auto ids = seed();
    struct Layout {
        const char* name;
        int width;
    };
    for (const Layout& layout : {Layout{"wide", 1000}, Layout{"narrow", 360}}) {
        SCOPED_TRACE(layout.name);
        wired_window(layout.width);
        const auto shot = [&](const std::string& state) {
            test_ui::wait_for_draw(GTK_WIDGET(window_));
            test_ui::save_screenshot(GTK_WIDGET(window_), std::format("detail-{}-{}", state, layout.name));
        };
        open_notification(window_, ids[0]);
        shot("shown");
        open_notification(window_, ids[2]);
        shot("shown-refused-link");

        CoreRig::service().add_fault(test::Fault::act("/notifications/*", "hold").with_method("GET"));
        rig_->add_notifications(
            {notification_json(21, "Loaded on demand", "Not in the cache yet.", std::nullopt)});
        open_notification(window_, 21);
        ASSERT_TRUE(test_ui::wait_until([&] { return rig_->detail_requests(21) >= 1; }));
        shot("loading");
        CoreRig::service().release_held();
        CoreRig::service().clear_faults();
        ASSERT_TRUE(test_ui::wait_until([&] { return detail_state(column()) == "shown"; }));

        open_notification(window_, 999);
        ASSERT_TRUE(test_ui::wait_until([&] { return detail_state(column()) == "gone"; }));
        shot("gone");

        CoreRig::service().add_fault(test::Fault::answer("/notifications/*", 500).with_method("GET"));
        open_notification(window_, 998);
        ASSERT_TRUE(test_ui::wait_until([&] { return detail_state(column()) == "failed"; }));
        shot("failed");
        CoreRig::service().clear_faults();

        set_selection(window_, {ids[0], ids[1], ids[2]});
        adw_navigation_split_view_set_show_content(window_->inbox_split, TRUE);
        shot("three-selected");
        close_detail(window_);
        test_ui::wait_until([&] { return placeholder_text() == "No Notification Selected"; });
        adw_navigation_split_view_set_show_content(window_->inbox_split, TRUE);
        shot("no-selection");
        close_for_good(std::exchange(window_, nullptr));
    }
}

}  // namespace
}  // namespace vorna::ui
