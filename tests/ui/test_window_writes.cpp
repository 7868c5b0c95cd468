// The window's writes to the inbox against the service double: marking all
// read and deleting show at once (the store's pending marks) and settle as the
// service has it; a refused delete brings its row back with one toast naming
// the action; a refused bearer ends the session without a toast; clearing
// asks first, and an answer other than "clear" sends nothing. What the inbox
// shows is read from the store's inbox model, what the window says from its
// actions, toasts and dialogs.

#include <adwaita.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <format>
#include <mutex>
#include <string>
#include <vector>

#include "core/core_error.h"
#include "host/session_links.h"
#include "host/sign_in_tasks.h"
#include "ui/translate.h"
#include "ui/window.h"
#include "ui/window_private.h"
#include "window_rig.h"

namespace vorna::ui {
namespace {

using namespace std::chrono_literals;
namespace test_ui = vorna::test::ui;
using host::SessionView;
using test::Fault;
using test_ui::CoreRig;
using test_ui::shows_toast;

// The requests the double received since `since` with this method and endpoint.
std::vector<test::RecordedRequest> requests_to(std::size_t since, const std::string& method,
                                               const std::string& endpoint) {
    std::vector<test::RecordedRequest> found;
    for (auto& request : CoreRig::service().requests(since)) {
        if (request.method == method && request.endpoint == endpoint) found.push_back(std::move(request));
    }
    return found;
}

// One value of the double's state ("notifications", "read_watermark"), as the
// JSON text that follows its key.
std::string service_state_value(const std::string& key) {
    auto reply = CoreRig::service().control("GET", "/state");
    if (!reply || reply->status != 200) {
        ADD_FAILURE() << "the double's state did not come";
        return {};
    }
    const std::string quoted = "\"" + key + "\": ";
    const auto at = reply->body.find(quoted);
    if (at == std::string::npos) return "(absent)";
    const auto start = at + quoted.size();
    const auto end =
        reply->body[start] == '[' ? reply->body.find(']', start) + 1 : reply->body.find_first_of(",}", start);
    return reply->body.substr(start, end - start);
}

bool has_id(const test_ui::InboxNow& now, std::int64_t id) {
    return std::ranges::find(now.ids, id) != now.ids.end();
}

std::size_t warnings_containing(const test_ui::LogCapture& log, const std::string& text) {
    std::size_t count = 0;
    for (const auto& line : log.lines()) {
        count += line.level == G_LOG_LEVEL_WARNING && line.message.find(text) != std::string::npos;
    }
    return count;
}

// Every total the inbox showed to its listeners, in order.
class InboxTotals {
  public:
    explicit InboxTotals(store::Inbox& inbox)
        : subscription_(store::inbox_subscribe(inbox, [this, &inbox] {
              const auto now = test_ui::inbox_now(inbox);
              const std::lock_guard lock(mutex_);
              totals_.push_back(now.total);
          })) {}
    std::vector<std::int64_t> totals() {
        const std::lock_guard lock(mutex_);
        return totals_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::int64_t> totals_;
    base::Subscription subscription_;
};

class WindowWritesTest : public test_ui::WiredWindowTest {
  protected:
    void activate(const char* action) {
        g_action_group_activate_action(G_ACTION_GROUP(window_), action, nullptr);
    }

    // Selects `id` and waits until its detail enables "delete-notification".
    void pick(std::int64_t id) {
        set_selection(window_, {id});
        ASSERT_TRUE(test_ui::wait_until([&] { return enabled("delete-notification"); }));
    }

    AdwAlertDialog* visible_alert() const {
        AdwDialog* dialog = adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window_));
        return dialog != nullptr && ADW_IS_ALERT_DIALOG(dialog) ? ADW_ALERT_DIALOG(dialog) : nullptr;
    }

    // Presses the dialog's button labelled with the translation of `label_id`.
    void answer(AdwAlertDialog* dialog, const char* label_id) {
        GtkWidget* button = test_ui::find_button(GTK_WIDGET(dialog), tr(label_id));
        ASSERT_NE(button, nullptr) << label_id;
        g_signal_emit_by_name(button, "clicked");
        test_ui::drain();
    }
};

TEST_F(WindowWritesTest, MarkAllReadShowsAtOnceAndSettlesAsTheService) {
    seed();
    wired_window(1000, SessionView{SessionView::SignedIn{}});
    ASSERT_EQ(inbox().unread_total, 3);
    const std::size_t since = CoreRig::service().requests().size();

    CoreRig::service().add_fault(Fault::act("/notifications/mark-read", "hold").with_method("POST"));
    activate("mark-all-read");
    // Read before the service has answered.
    ASSERT_TRUE(test_ui::wait_until(
        [&] { return requests_to(since, "POST", "/notifications/mark-read").size() == 1; }));
    ASSERT_TRUE(test_ui::wait_until([&] { return inbox().unread_total == 0; }));
    EXPECT_EQ(requests_to(since, "POST", "/notifications/mark-read").front().answer, std::nullopt);
    EXPECT_EQ(inbox().total, 3);
    EXPECT_TRUE(test_ui::wait_until([&] { return !enabled("mark-all-read"); }));
    EXPECT_TRUE(enabled("clear-all"));

    CoreRig::service().release_held();
    // The service marked everything up to the newest read; the sync pass the
    // write runs after it brings that into the cache.
    ASSERT_TRUE(test_ui::wait_until([&] { return service_state_value("read_watermark") == "13"; }));
    ASSERT_TRUE(test_ui::wait_until([&] { return requests_to(since, "GET", "/sync").size() >= 1; }, 10s));
    test_ui::wait_until([] { return false; }, 300ms);
    EXPECT_EQ(inbox().unread_total, 0);
    EXPECT_EQ(inbox().total, 3);
    // And a fresh pass changes nothing.
    ASSERT_TRUE(rig_->sync());
    EXPECT_EQ(inbox().unread_total, 0);
    EXPECT_FALSE(shows_toast(window_, tr("action_mark_all_read_failed")));
}

TEST_F(WindowWritesTest, DeletingTheShownNotificationHidesItAtOnceAndSettles) {
    seed();
    wired_window(1000, SessionView{SessionView::SignedIn{}});
    pick(12);
    const std::size_t since = CoreRig::service().requests().size();

    CoreRig::service().add_fault(Fault::act("/notifications/*", "hold").with_method("DELETE"));
    activate("delete-notification");
    ASSERT_TRUE(
        test_ui::wait_until([&] { return requests_to(since, "DELETE", "/notifications/12").size() == 1; }));
    ASSERT_TRUE(test_ui::wait_until([&] { return !has_id(inbox(), 12); }));
    EXPECT_EQ(inbox().total, 2);
    EXPECT_EQ(requests_to(since, "DELETE", "/notifications/12").front().answer, std::nullopt);
    // The window leaves the selection alone; the detail, which shows a
    // notification being deleted as gone, leaves it.
    EXPECT_TRUE(test_ui::wait_until([&] { return state_of(window_).selection.ids.empty(); }));

    CoreRig::service().release_held();
    ASSERT_TRUE(test_ui::wait_until([&] { return service_state_value("notifications") == "[11, 13]"; }));
    ASSERT_TRUE(test_ui::wait_until([&] { return requests_to(since, "GET", "/sync").size() >= 1; }, 10s));
    ASSERT_TRUE(rig_->sync());
    EXPECT_EQ(inbox().ids, (std::vector<std::int64_t>{13, 11}));
    EXPECT_EQ(inbox().total, 2);
    EXPECT_FALSE(shows_toast(window_, tr("action_delete_failed")));
}

TEST_F(WindowWritesTest, ARefusedDeleteBringsTheRowBackWithOneToast) {
    seed();
    wired_window(1000, SessionView{SessionView::SignedIn{}});
    pick(11);
    InboxTotals totals(*rig_->parts()->inbox);
    test_ui::LogCapture log;

    // Held until the list has shown the row gone, then refused.
    auto scripted = CoreRig::service().control(
        "POST", "/faults",
        R"({"method": "DELETE", "path": "/notifications/*", "action": "hold", "then": "status", "status": 500})");
    ASSERT_TRUE(scripted && scripted->status == 200);
    const std::size_t since = CoreRig::service().requests().size();
    activate("delete-notification");
    ASSERT_TRUE(test_ui::wait_until([&] { return state_of(window_).selection.ids.empty(); }));
    // Released only once the double holds it.
    ASSERT_TRUE(
        test_ui::wait_until([&] { return requests_to(since, "DELETE", "/notifications/11").size() == 1; }));
    CoreRig::service().release_held();
    ASSERT_TRUE(test_ui::wait_until([&] { return shows_toast(window_, tr("action_delete_failed")); }));
    // Hidden while the request ran, back once it was refused.
    EXPECT_TRUE(has_id(inbox(), 11));
    EXPECT_EQ(inbox().total, 3);
    const std::vector<std::int64_t> seen = totals.totals();
    EXPECT_NE(std::ranges::find(seen, 2), seen.end()) << "the row never left";
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 3);
    EXPECT_EQ(warnings_containing(log, "a notification write was refused ("), 1U);
    EXPECT_EQ(state_of(window_).write_failures.last_kind, WriteKind::Delete);
    EXPECT_EQ(service_state_value("notifications"), "[11, 12, 13]");
    // Still signed in; the detail left when the delete began.
    EXPECT_TRUE(state_of(window_).session.view.is<SessionView::SignedIn>());
    EXPECT_TRUE(state_of(window_).selection.ids.empty());
}

TEST_F(WindowWritesTest, ARefusedBearerEndsTheSessionWithoutAToast) {
    seed();
    wired_window(1000, SessionView{SessionView::SignedIn{}});
    // As the host's session wiring does: a rejected bearer reaches the
    // window, and the stored session is checked (it is good).
    host::install_rejection_listener(*rig_->parts(), window_port(window_));
    auto checked = test_ui::run_here(host::verify_stored_session_task(
        rig_->parts(), std::make_shared<std::atomic<bool>>(true), window_port(window_)));
    ASSERT_TRUE(checked.has_value());
    ASSERT_TRUE(state_of(window_).session.view.is<SessionView::SignedIn>());
    pick(13);
    test_ui::LogCapture log;

    CoreRig::service().add_fault(Fault::answer("/notifications/*", 401).with_method("DELETE"));
    activate("delete-notification");
    ASSERT_TRUE(
        test_ui::wait_until([&] { return state_of(window_).session.view.is<SessionView::SignedOut>(); }));
    EXPECT_STREQ(gtk_stack_get_visible_child_name(window_->surfaces), "signed-out");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window_->notice_label)));
    EXPECT_EQ(warnings_containing(log, "a notification write was refused ("), 1U);
    test_ui::wait_until([] { return false; }, 300ms);
    EXPECT_FALSE(shows_toast(window_, tr("action_delete_failed")));
    EXPECT_EQ(state_of(window_).write_failures.last_kind, WriteKind::None);
    EXPECT_EQ(state_of(window_).write_failures.toast, nullptr);
    EXPECT_FALSE(enabled("delete-notification"));
    EXPECT_FALSE(enabled("delete-selection"));
}

TEST_F(WindowWritesTest, ClearingAsksFirstAndOnlyClearSendsAnything) {
    seed();
    wired_window(1000, SessionView{SessionView::SignedIn{}});
    const std::size_t since = CoreRig::service().requests().size();

    activate("clear-all");
    AdwAlertDialog* dialog = visible_alert();
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(adw_alert_dialog_get_heading(dialog), tr("inbox_clear_all_confirm_title"));
    const std::string body = adw_alert_dialog_get_body(dialog);
    EXPECT_NE(body.find('3'), std::string::npos) << body;
    EXPECT_EQ(body.find("{count}"), std::string::npos) << body;
    EXPECT_TRUE(adw_alert_dialog_has_response(dialog, "cancel"));
    EXPECT_TRUE(adw_alert_dialog_has_response(dialog, "clear"));
    EXPECT_EQ(adw_alert_dialog_get_response_appearance(dialog, "clear"), ADW_RESPONSE_DESTRUCTIVE);
    EXPECT_STREQ(adw_alert_dialog_get_default_response(dialog), "cancel");
    EXPECT_STREQ(adw_alert_dialog_get_close_response(dialog), "cancel");
    test_ui::wait_for_draw(GTK_WIDGET(window_));
    test_ui::save_screenshot(GTK_WIDGET(window_), "clear-all-confirmation");

    // "Cancel", then Escape: nothing is sent, nothing changes.
    answer(dialog, "dialog_cancel");
    ASSERT_TRUE(test_ui::wait_until([&] { return visible_alert() == nullptr; }));
    activate("clear-all");
    ASSERT_NE(visible_alert(), nullptr);
    test_ui::wait_for_draw(GTK_WIDGET(window_));
    test_ui::press_keys(GTK_WINDOW(window_), "Escape");
    ASSERT_TRUE(test_ui::wait_until([&] { return visible_alert() == nullptr; }));
    test_ui::wait_until([] { return false; }, 300ms);
    EXPECT_TRUE(requests_to(since, "DELETE", "/notifications").empty());
    EXPECT_EQ(inbox().total, 3);

    // "Clear" clears.
    activate("clear-all");
    ASSERT_NE(visible_alert(), nullptr);
    answer(visible_alert(), "inbox_clear_all_confirm_button");
    ASSERT_TRUE(
        test_ui::wait_until([&] { return requests_to(since, "DELETE", "/notifications").size() == 1; }));
    ASSERT_TRUE(test_ui::wait_until([&] { return inbox().total == 0; }));
    ASSERT_TRUE(test_ui::wait_until([&] { return service_state_value("notifications") == "[]"; }));
    EXPECT_TRUE(test_ui::wait_until([&] { return !enabled("clear-all") && !enabled("mark-all-read"); }));
}

TEST_F(WindowWritesTest, ClearingAnInboxWithoutSnapshotCountsNothing) {
    // Not wired: no snapshot, and no core to clear with.
    unwired_window(1000);
    activate("clear-all");
    AdwAlertDialog* dialog = visible_alert();
    ASSERT_NE(dialog, nullptr);
    const std::string body = adw_alert_dialog_get_body(dialog);
    EXPECT_NE(body.find('0'), std::string::npos) << body;
    const std::size_t since = CoreRig::service().requests().size();
    answer(dialog, "inbox_clear_all_confirm_button");
    test_ui::wait_until([] { return false; }, 300ms);
    EXPECT_TRUE(CoreRig::service().requests(since).empty());
}

TEST_F(WindowWritesTest, DeletingASelectionEmptiesItAtOnceAndReportsTheFirstFailureOnce) {
    seed();
    wired_window(1000, SessionView{SessionView::SignedIn{}});
    set_selection(window_, {11, 12, 13});
    ASSERT_TRUE(enabled("delete-selection"));
    // "delete-notification" acts only on one notification.
    const std::size_t since = CoreRig::service().requests().size();
    activate("delete-notification");
    test_ui::wait_until([] { return false; }, 200ms);
    EXPECT_TRUE(CoreRig::service().requests(since).empty());

    test_ui::LogCapture log;
    CoreRig::service().add_fault(
        Fault::answer("/notifications/12", 500).with_method("DELETE").with_code("server_error"));
    CoreRig::service().add_fault(Fault::answer("/notifications/13", 404).with_method("DELETE"));
    activate("delete-selection");
    // Emptied before the first request went out.
    EXPECT_TRUE(state_of(window_).selection.ids.empty());
    EXPECT_FALSE(enabled("delete-selection"));
    ASSERT_TRUE(test_ui::wait_until([&] { return shows_toast(window_, tr("action_delete_failed")); }));
    test_ui::wait_until([] { return false; }, 300ms);
    // All three went out; 11 went, 12 and 13 came back.
    EXPECT_EQ(requests_to(since, "DELETE", "/notifications/11").size(), 1U);
    EXPECT_EQ(requests_to(since, "DELETE", "/notifications/12").size(), 1U);
    EXPECT_EQ(requests_to(since, "DELETE", "/notifications/13").size(), 1U);
    EXPECT_TRUE(test_ui::wait_until([&] { return inbox().ids == std::vector<std::int64_t>{13, 12}; }));
    // One line, with the second row's error (the first failure in order).
    std::vector<std::string> refused;
    for (const auto& line : log.lines()) {
        if (line.message.starts_with("a notification write was refused (")) refused.push_back(line.message);
    }
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_NE(refused.front().find("(server error: "), std::string::npos) << refused.front();
    EXPECT_EQ(state_of(window_).write_failures.next_serial, 1U);
}

TEST_F(WindowWritesTest, OnlyTheNewestFailureToastClearsTheRecordsWhenDismissed) {
    wired_window(1000, SessionView{SessionView::SignedIn{}});
    const core::CoreError refused = core::CoreError::of(core::CoreErrorKind::ServerError, "boom");
    show_write_failure_toast(window_, refused, WriteKind::MarkAllRead);
    AdwToast* first = g_object_ref(state_of(window_).write_failures.toast);
    show_write_failure_toast(window_, refused, WriteKind::ClearAll);
    AdwToast* second = g_object_ref(state_of(window_).write_failures.toast);
    ASSERT_NE(first, second);

    adw_toast_dismiss(first);
    EXPECT_EQ(state_of(window_).write_failures.last_kind, WriteKind::ClearAll);
    EXPECT_EQ(state_of(window_).write_failures.toast, second);
    adw_toast_dismiss(second);
    EXPECT_EQ(state_of(window_).write_failures.last_kind, WriteKind::None);
    EXPECT_EQ(state_of(window_).write_failures.toast, nullptr);

    // The four authorization failures show nothing.
    for (const core::CoreErrorKind kind :
         {core::CoreErrorKind::AccessDenied, core::CoreErrorKind::ExpiredToken,
          core::CoreErrorKind::InvalidToken, core::CoreErrorKind::NoBearerToken}) {
        show_write_failure_toast(window_, core::CoreError::of(kind), WriteKind::Delete);
        EXPECT_EQ(state_of(window_).write_failures.toast, nullptr);
    }
    // Leaving the signed-in state takes a shown failure away.
    show_write_failure_toast(window_, refused, WriteKind::Delete);
    mirror(SessionView{SessionView::SignedOut{}});
    EXPECT_EQ(state_of(window_).write_failures.last_kind, WriteKind::None);
    EXPECT_EQ(state_of(window_).write_failures.toast, nullptr);
    g_object_unref(first);
    g_object_unref(second);
}

TEST_F(WindowWritesTest, AWriteThatFailsAfterTheWindowIsGoneOnlyLogs) {
    seed();
    wired_window(1000, SessionView{SessionView::SignedIn{}});
    pick(11);
    test_ui::LogCapture log;
    // Held until the window is gone, then the connection drops; should the
    // transfer be tried again on a new connection, that one is refused.
    auto scripted = CoreRig::service().control(
        "POST", "/faults",
        R"({"method": "DELETE", "path": "/notifications/*", "action": "hold", "then": "drop"})");
    ASSERT_TRUE(scripted && scripted->status == 200);
    CoreRig::service().add_fault(Fault::answer("/notifications/*", 500).with_method("DELETE"));
    const std::size_t since = CoreRig::service().requests().size();
    activate("delete-notification");
    ASSERT_TRUE(
        test_ui::wait_until([&] { return requests_to(since, "DELETE", "/notifications/11").size() == 1; }));
    ASSERT_TRUE(test_ui::wait_until([&] { return !has_id(inbox(), 11); }));
    close_for_good(std::exchange(window_, nullptr));

    CoreRig::service().release_held();
    ASSERT_TRUE(test_ui::wait_until(
        [&] { return warnings_containing(log, "a notification write was refused (") == 1; }, 10s));
    EXPECT_TRUE(has_id(inbox(), 11));
    EXPECT_EQ(inbox().total, 3);
}

TEST_F(WindowWritesTest, WithoutACoreNoWriteDoesAnything) {
    unwired_window(1000);
    const std::size_t since = CoreRig::service().requests().size();
    set_selection(window_, {11, 12});
    for (const char* action : {"mark-all-read", "delete-notification", "delete-selection"}) activate(action);
    EXPECT_TRUE(state_of(window_).selection.ids.empty());
    test_ui::wait_until([] { return false; }, 300ms);
    EXPECT_TRUE(CoreRig::service().requests(since).empty());
    EXPECT_FALSE(shows_toast(window_, tr("action_delete_failed")));
}

}  // namespace
}  // namespace vorna::ui
