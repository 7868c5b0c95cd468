// The window's actions and keys, with the window wired to a core against the
// service double: which actions are enabled in each session state, with none,
// one or several notifications selected, wide and narrow; the accelerators
// the application holds for them, right to left included; the shortcuts
// dialog; and real key presses through the X server reaching their actions,
// Escape included, which must close a dialog before it cancels a sign-in.

#include <adwaita.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ui/shortcuts_dialog.h"
#include "ui/translate.h"
#include "ui/window.h"
#include "ui/window_private.h"
#include "window_rig.h"

namespace vorna::ui {
namespace {

using namespace std::chrono_literals;
namespace test_ui = vorna::test::ui;
using host::SessionView;
using test_ui::CoreRig;
using test_ui::press_keys;

class WindowActionsTest : public test_ui::WiredWindowTest {
  protected:
    // The names of the enabled actions among every window action.
    std::set<std::string> enabled_actions() const {
        std::set<std::string> names;
        for (const std::string& name : test_ui::window_action_names()) {
            if (enabled(name.c_str())) names.insert(name);
        }
        return names;
    }

    GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
};

SessionView signed_in() {
    return SessionView{SessionView::SignedIn{}};
}
SessionView signed_out() {
    return SessionView{SessionView::SignedOut{}};
}
SessionView authorizing() {
    return SessionView{SessionView::Authorizing{}};
}

// The actions the window never disables.
const std::set<std::string> kAlways = {"refresh", "about", "show-shortcuts", "help", "close-window"};

std::set<std::string> always_and(std::initializer_list<const char*> more) {
    std::set<std::string> names = kAlways;
    for (const char* name : more) names.insert(name);
    return names;
}

TEST_F(WindowActionsTest, EachStateEnablesExactlyItsActions) {
    const auto ids = seed();
    wired_window(1000, signed_out());
    ASSERT_EQ(tier(), "");

    struct Case {
        const char* name;
        SessionView view;
        std::vector<std::int64_t> selection;
        int width;
        std::set<std::string> expected;
    };
    const std::set<std::string> signed_in_none = always_and(
        {"open-notification", "find", "preferences", "toggle-filters", "mark-all-read", "clear-all"});
    auto with = [](std::set<std::string> names, std::initializer_list<const char*> more) {
        for (const char* name : more) names.insert(name);
        return names;
    };
    const Case cases[] = {
        {"starting", SessionView{SessionView::Starting{}}, {}, 1000, kAlways},
        {"locked", SessionView{SessionView::Locked{}}, {}, 1000, always_and({"retry-unlock"})},
        {"signed out", signed_out(), {}, 1000, always_and({"log-in"})},
        {"signed out with a notice",
         SessionView{SessionView::SignedOut{std::string_view("session_notice_offline")}},
         {},
         1000,
         always_and({"log-in"})},
        {"authorizing", authorizing(), {}, 1000, always_and({"cancel-log-in"})},
        {"unavailable", SessionView{SessionView::Unavailable{}}, {}, 1000, kAlways},
        {"signed in, none selected, wide", signed_in(), {}, 1000, signed_in_none},
        {"signed in, one selected, wide",
         signed_in(),
         {ids[0]},
         1000,
         with(signed_in_none, {"close-detail", "delete-notification", "delete-selection"})},
        {"signed in, three selected, wide", signed_in(), ids, 1000,
         with(signed_in_none, {"close-detail", "delete-selection"})},
        {"signed in, none selected, narrow", signed_in(), {}, 360, signed_in_none},
        {"signed in, one selected, narrow",
         signed_in(),
         {ids[1]},
         360,
         with(signed_in_none, {"delete-notification", "delete-selection"})},
        {"signed in, three selected, narrow", signed_in(), ids, 360,
         with(signed_in_none, {"delete-selection"})},
        {"signed out again, narrow", signed_out(), {}, 360, always_and({"log-in"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (gtk_widget_get_width(content()) != c.width) resize(c.width);
        mirror(c.view);
        if (c.view.is<SessionView::SignedIn>()) set_selection(window_, c.selection);
        // A detail pane enables its delete once it has rendered its notification.
        test_ui::wait_until([&] { return enabled_actions() == c.expected; }, 3s);
        EXPECT_EQ(enabled_actions(), c.expected);
    }
}

TEST_F(WindowActionsTest, TheCountActionsFollowTheInbox) {
    wired_window(1000, signed_in());
    // An empty inbox: nothing to mark read or to clear.
    EXPECT_FALSE(enabled("mark-all-read"));
    EXPECT_FALSE(enabled("clear-all"));

    seed();
    ASSERT_TRUE(test_ui::wait_until([&] { return enabled("mark-all-read") && enabled("clear-all"); }));

    // Everything read: only clearing is left.
    g_action_group_activate_action(G_ACTION_GROUP(window_), "mark-all-read", nullptr);
    ASSERT_TRUE(test_ui::wait_until([&] { return !enabled("mark-all-read"); }));
    EXPECT_TRUE(enabled("clear-all"));

    // Signed out, neither; signed in again, the snapshot decides again.
    mirror(signed_out());
    EXPECT_FALSE(enabled("mark-all-read"));
    EXPECT_FALSE(enabled("clear-all"));
    mirror(signed_in());
    EXPECT_FALSE(enabled("mark-all-read"));
    EXPECT_TRUE(enabled("clear-all"));
}

TEST_F(WindowActionsTest, SigningOutInTheWideLayoutEmptiesTheSelection) {
    const auto ids = seed();
    wired_window(1000, signed_in());
    // Picked with Ctrl or the keyboard: the split view's show-content stays
    // false, so its handler alone would never hear of the sign-out.
    set_selection(window_, {ids[0], ids[2]});
    ASSERT_FALSE(adw_navigation_split_view_get_show_content(window_->inbox_split));
    mirror(signed_out());
    EXPECT_TRUE(state_of(window_).selection.ids.empty());
    EXPECT_FALSE(enabled("delete-selection"));
    EXPECT_FALSE(enabled("close-detail"));
    mirror(signed_in());
    EXPECT_TRUE(state_of(window_).selection.ids.empty());
}

TEST_F(WindowActionsTest, TheApplicationHoldsTheAcceleratorsOfTheTable) {
    wired_window(1000, signed_out());
    auto* application = GTK_APPLICATION(application_);
    const std::map<std::string, std::vector<std::string>> expected = {
        {"open-notification", {}},
        {"close-detail", {"<Alt>Left"}},
        {"refresh", {"<Control>r", "F5"}},
        {"find", {"<Control>f"}},
        {"preferences", {"<Control>comma"}},
        {"about", {}},
        {"delete-notification", {}},
        {"delete-selection", {}},
        {"mark-all-read", {}},
        {"clear-all", {}},
        {"show-shortcuts", {"<Control>question"}},
        {"help", {"F1"}},
        {"close-window", {"<Control>w"}},
        {"toggle-filters", {"F9"}},
        {"log-in", {}},
        {"cancel-log-in", {"Escape"}},
        {"retry-unlock", {}},
    };
    ASSERT_EQ(expected.size(), test_ui::window_action_names().size());
    for (const auto& [name, accels] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(test_ui::accels_of(application, "win." + name), accels);
    }

    // Right to left, "back" points the other way; the switch takes effect at
    // once, by the window's own direction or by the default one.
    gtk_widget_set_direction(GTK_WIDGET(window_), GTK_TEXT_DIR_RTL);
    EXPECT_EQ(test_ui::accels_of(application, "win.close-detail"), std::vector<std::string>{"<Alt>Right"});
    gtk_widget_set_direction(GTK_WIDGET(window_), GTK_TEXT_DIR_LTR);
    EXPECT_EQ(test_ui::accels_of(application, "win.close-detail"), std::vector<std::string>{"<Alt>Left"});
    gtk_widget_set_direction(GTK_WIDGET(window_), GTK_TEXT_DIR_NONE);
    gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
    EXPECT_EQ(test_ui::accels_of(application, "win.close-detail"), std::vector<std::string>{"<Alt>Right"});
    gtk_widget_set_default_direction(GTK_TEXT_DIR_LTR);
    EXPECT_EQ(test_ui::accels_of(application, "win.close-detail"), std::vector<std::string>{"<Alt>Left"});
    // Nothing else moved.
    EXPECT_EQ(test_ui::accels_of(application, "win.refresh"), (std::vector<std::string>{"<Control>r", "F5"}));
}

// The keycaps of every row of the dialog, flattened.
std::set<std::string> all_keycaps(VornaShortcutsDialog* dialog) {
    std::set<std::string> caps;
    for (const auto& row : shortcuts_dialog_keycaps(dialog)) caps.insert(row.begin(), row.end());
    return caps;
}

std::string keycap_of(const std::string& accelerator) {
    guint key = 0;
    GdkModifierType modifiers{};
    EXPECT_TRUE(gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers)) << accelerator;
    g_autofree char* label = gtk_accelerator_get_label(key, modifiers);
    return label;
}

TEST_F(WindowActionsTest, TheShortcutsDialogShowsEveryAcceleratorOfTheWindow) {
    wired_window(1000, signed_in());
    // The application's own quit, as its start-up adds it.
    const char* quit[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(GTK_APPLICATION(application_), "app.quit", quit);

    g_action_group_activate_action(G_ACTION_GROUP(window_), "show-shortcuts", nullptr);
    auto* dialog = VORNA_SHORTCUTS_DIALOG(state_of(window_).dialogs.shortcuts);
    ASSERT_NE(dialog, nullptr);
    test_ui::wait_for_draw(GTK_WIDGET(window_));

    // Every accelerator the application holds is listed, but Escape: it
    // only cancels a sign-in that is waiting, and the sign-in page says so.
    const std::set<std::string> caps = all_keycaps(dialog);
    g_auto(GStrv) described = gtk_application_list_action_descriptions(GTK_APPLICATION(application_));
    int listed = 0;
    for (char** action = described; *action != nullptr; ++action) {
        if (g_strcmp0(*action, "win.cancel-log-in") == 0) continue;
        for (const std::string& accel : test_ui::accels_of(GTK_APPLICATION(application_), *action)) {
            SCOPED_TRACE(std::string(*action) + " " + accel);
            EXPECT_TRUE(caps.contains(keycap_of(accel)));
            ++listed;
        }
    }
    EXPECT_EQ(listed, 10);
    EXPECT_FALSE(caps.contains(keycap_of("Escape")));

    // Its titles are the translated texts, as typed.
    const std::vector<std::string> labels = test_ui::label_texts(GTK_WIDGET(dialog));
    for (const char* id : {"shortcuts_section_general", "shell_inbox_title", "shell_detail_title",
                           "shell_facets_toggle", "shortcuts_row_menu", "shortcuts_back"}) {
        SCOPED_TRACE(id);
        EXPECT_NE(std::ranges::find(labels, std::string(tr(id))), labels.end());
    }

    // A right-to-left language switches the default direction: the open
    // dialog shows the new "back" at once.
    gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
    EXPECT_EQ(shortcuts_dialog_keycaps(dialog).back(), std::vector<std::string>{"Alt+Right"});
    gtk_widget_set_default_direction(GTK_TEXT_DIR_LTR);
    EXPECT_EQ(shortcuts_dialog_keycaps(dialog).back(), std::vector<std::string>{"Alt+Left"});
    test_ui::wait_for_draw(GTK_WIDGET(window_));
    test_ui::save_screenshot(GTK_WIDGET(window_), "shortcuts-dialog");
}

// ---------------------------------------------------------------- real keys

TEST_F(WindowActionsTest, TheShortcutsDialogOpensWithCtrlQuestionAndClosesWithEscape) {
    wired_window(1000, signed_out());
    press_keys(gtk_window(), "ctrl+question");
    ASSERT_TRUE(test_ui::wait_until([&] { return state_of(window_).dialogs.shortcuts != nullptr; }));
    EXPECT_EQ(adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window_)),
              state_of(window_).dialogs.shortcuts);
    test_ui::wait_for_draw(GTK_WIDGET(window_));
    press_keys(gtk_window(), "Escape");
    ASSERT_TRUE(test_ui::wait_until([&] { return state_of(window_).dialogs.shortcuts == nullptr; }));
    EXPECT_EQ(adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window_)), nullptr);
    // The focus goes back to the sign-in button.
    EXPECT_TRUE(
        test_ui::wait_until([&] { return gtk_widget_has_focus(GTK_WIDGET(window_->sign_in_button)); }));
}

TEST_F(WindowActionsTest, EscapeCancelsAWaitingSignInButClosesADialogFirst) {
    wired_window(1000, authorizing());
    ASSERT_TRUE(enabled("cancel-log-in"));

    // A dialog over the waiting sign-in: Escape closes the dialog and leaves
    // the sign-in alone.
    g_action_group_activate_action(G_ACTION_GROUP(window_), "show-shortcuts", nullptr);
    ASSERT_NE(state_of(window_).dialogs.shortcuts, nullptr);
    // The action stays (its button keeps its focus), its Escape goes.
    EXPECT_TRUE(enabled("cancel-log-in"));
    EXPECT_TRUE(test_ui::accels_of(GTK_APPLICATION(application_), "win.cancel-log-in").empty());
    test_ui::wait_for_draw(GTK_WIDGET(window_));
    press_keys(gtk_window(), "Escape");
    ASSERT_TRUE(test_ui::wait_until([&] { return state_of(window_).dialogs.shortcuts == nullptr; }));
    EXPECT_EQ(cancels_, 0);
    EXPECT_EQ(test_ui::accels_of(GTK_APPLICATION(application_), "win.cancel-log-in"),
              std::vector<std::string>{"Escape"});
    // The focus is back on the cancel button.
    EXPECT_TRUE(test_ui::wait_until(
        [&] { return gtk_widget_has_focus(GTK_WIDGET(window_->cancel_sign_in_button)); }));

    // Without a dialog, Escape cancels, with the prompt shown or not yet.
    press_keys(gtk_window(), "Escape");
    EXPECT_TRUE(test_ui::wait_until([&] { return cancels_ == 1; }));
    core::DevicePrompt prompt;
    prompt.user_code = "WDJB-MJHT";
    prompt.verification_uri = "https://vornaapp.com/device";
    mirror(SessionView{SessionView::Authorizing{prompt}});
    press_keys(gtk_window(), "Escape");
    EXPECT_TRUE(test_ui::wait_until([&] { return cancels_ == 2; }));

    // In every other state Escape does nothing.
    for (const SessionView& view : {signed_out(), signed_in(), SessionView{SessionView::Locked{}}}) {
        mirror(view);
        press_keys(gtk_window(), "Escape");
    }
    EXPECT_EQ(cancels_, 2);
}

TEST_F(WindowActionsTest, KeysReachTheirActionsOnlyWhileTheyAreEnabled) {
    const auto ids = seed();
    wired_window(1000, signed_out());
    test_ui::ActivationCounter find(G_ACTION_MAP(window_), "find");
    test_ui::ActivationCounter filters(G_ACTION_MAP(window_), "toggle-filters");
    test_ui::ActivationCounter preferences(G_ACTION_MAP(window_), "preferences");
    test_ui::ActivationCounter refresh(G_ACTION_MAP(window_), "refresh");
    test_ui::ActivationCounter help(G_ACTION_MAP(window_), "help");
    test_ui::ActivationCounter back(G_ACTION_MAP(window_), "close-detail");

    // Signed out: the inbox keys do nothing, the general ones still work.
    const bool sidebar = adw_overlay_split_view_get_show_sidebar(window_->facet_split);
    press_keys(gtk_window(), "ctrl+f");
    press_keys(gtk_window(), "F9");
    press_keys(gtk_window(), "ctrl+comma");
    EXPECT_EQ(find.count() + filters.count() + preferences.count(), 0);
    EXPECT_FALSE(gtk_search_bar_get_search_mode(window_->search_bar));
    EXPECT_EQ(adw_overlay_split_view_get_show_sidebar(window_->facet_split), sidebar);
    test_ui::TestBrowser::forget();
    press_keys(gtk_window(), "F1");
    EXPECT_TRUE(test_ui::wait_until([&] { return help.count() == 1; }));
    ASSERT_TRUE(test_ui::TestBrowser::wait_for_launches(1));
    EXPECT_EQ(test_ui::TestBrowser::launched().front(), "https://vornaapp.com/help");

    mirror(signed_in());
    // F9 hides and shows the filters.
    press_keys(gtk_window(), "F9");
    EXPECT_TRUE(test_ui::wait_until(
        [&] { return adw_overlay_split_view_get_show_sidebar(window_->facet_split) == !sidebar; }));
    press_keys(gtk_window(), "F9");
    EXPECT_TRUE(test_ui::wait_until(
        [&] { return adw_overlay_split_view_get_show_sidebar(window_->facet_split) == sidebar; }));
    EXPECT_EQ(filters.count(), 2);

    // Ctrl+comma reaches the preferences.
    press_keys(gtk_window(), "ctrl+comma");
    EXPECT_TRUE(test_ui::wait_until([&] { return preferences.count() == 1; }));
    // The dialog it opened takes the keys while it is shown.
    if (AdwDialog* dialog = state_of(window_).dialogs.preferences) adw_dialog_force_close(dialog);
    test_ui::wait_until([&] { return state_of(window_).dialogs.preferences == nullptr; });

    // F5 and Ctrl+R each ask the service for a sync pass.
    const std::size_t before = CoreRig::service().requests().size();
    auto syncs = [&] {
        std::size_t count = 0;
        for (const auto& request : CoreRig::service().requests(before)) count += request.endpoint == "/sync";
        return count;
    };
    press_keys(gtk_window(), "F5");
    EXPECT_TRUE(test_ui::wait_until([&] { return syncs() >= 1; }, 10s));
    press_keys(gtk_window(), "ctrl+r");
    EXPECT_TRUE(test_ui::wait_until([&] { return syncs() >= 2; }, 10s));
    EXPECT_EQ(refresh.count(), 2);

    // Alt+Left leaves a notification picked beside the list.
    set_selection(window_, {ids[0]});
    press_keys(gtk_window(), "alt+Left");
    EXPECT_TRUE(test_ui::wait_until([&] { return state_of(window_).selection.ids.empty(); }));
    EXPECT_EQ(back.count(), 1);

    // Ctrl+F in the narrow layout with a notification open: the list comes
    // back and the search entry takes the keys.
    resize(360);
    open_notification(window_, ids[1]);
    test_ui::wait_for_draw(GTK_WIDGET(window_));
    ASSERT_TRUE(adw_navigation_split_view_get_show_content(window_->inbox_split));
    press_keys(gtk_window(), "ctrl+f");
    ASSERT_TRUE(test_ui::wait_until([&] { return gtk_search_bar_get_search_mode(window_->search_bar); }));
    EXPECT_FALSE(adw_navigation_split_view_get_show_content(window_->inbox_split));
    EXPECT_TRUE(state_of(window_).selection.ids.empty());
    EXPECT_TRUE(test_ui::wait_until([&] {
        return gtk_widget_has_focus(GTK_WIDGET(window_->search_entry)) ||
               gtk_widget_is_ancestor(gtk_root_get_focus(GTK_ROOT(window_)),
                                      GTK_WIDGET(window_->search_entry));
    }));
    EXPECT_EQ(find.count(), 1);
    // Alt+Left is off in the narrow layout: the key is the navigation's own.
    EXPECT_EQ(back.count(), 1);
}

}  // namespace
}  // namespace vorna::ui
