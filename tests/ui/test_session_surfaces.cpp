// The session surfaces through the real window, wired by the application's
// own session wiring to a core against the service double: the starting,
// locked, signed-out, authorizing, signed-in and unavailable pages; the
// device sign-in with its prompt, its endings and its cancel (a token that a
// cancelled attempt obtained is revoked); the locked store and its retry;
// the alert banner's install, the update banner and help, each opening
// exactly its page in the test's browser; service texts shown as typed; and
// a screenshot of every surface at 360 and 1000 pixels.

#include <adwaita.h>
#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <regex>
#include <string>
#include <vector>

#include "app/session_wiring.h"
#include "config.h"
#include "host/update_check.h"
#include "host/window_port.h"
#include "session_rig.h"
#include "transport/http.h"
#include "transport/runtime.h"
#include "ui/translate.h"
#include "ui/window.h"
#include "ui/window_private.h"
#include "ui_harness.h"

namespace vorna::ui {
namespace {

using namespace std::chrono_literals;
namespace test_ui = vorna::test::ui;
using test_ui::CoreRig;
using test_ui::SessionRig;
using test_ui::SessionRigOptions;
using test_ui::TestBrowser;
using test_ui::with_bearer;
using test_ui::with_opener;

// Unicode isolates: U+2068 lets the text it opens take its direction from its first strong
// character, U+2066 sets it left to right, and U+2069 closes either. The expected texts below wrap
// the user code and the version number in the first kind and addresses in the second. Each mark is
// one character but three bytes in UTF-8, so byte and character offsets drift apart after it.
constexpr const char* kFsi = "\u2068";
constexpr const char* kLri = "\u2066";
constexpr const char* kPdi = "\u2069";

// The service double is shared by the suite, while each test builds its own window, through a rig
// or directly. What a test configures on the double must therefore suit the point it has reached:
// the sign-in tests first let the session settle and then set the polling interval.
class SessionSurfacesTest : public test_ui::UiTest {
  protected:
    // Runs once, before the first test. The bodies below use CoreRig::service() without a check,
    // so they rely on the suite having been started here.
    static void SetUpTestSuite() {
        test_ui::session_application();
        CoreRig::start_suite();
    }
    static void TearDownTestSuite() { CoreRig::stop_suite(); }

    // With no program entry on the desktop the alert banner is revealed, which is the state the
    // install tests begin from. A test that wants that banner away calls install_program_entry()
    // itself.
    void SetUp() override {
        UiTest::SetUp();
        test_ui::remove_program_entry();
    }

    // A wired window whose session settled on `page`.
    std::unique_ptr<SessionRig> settled_rig(SessionRigOptions options, const char* page, int width = 1000) {
        // Failures are recorded with EXPECT because a fatal assertion cannot leave a function that
        // returns a value. Callers therefore repeat ASSERT_TRUE on ok() before they use the
        // window. A wrong page also fails the test, but still hands back a rig with its window
        // open.
        auto rig = std::make_unique<SessionRig>(std::move(options));
        EXPECT_TRUE(rig->ok()) << rig->error();
        if (!rig->ok()) return rig;
        // The window has to exist before the wiring is attached to it, and the page is awaited
        // last because the session settles asynchronously.
        rig->open_window(width);
        rig->wire();
        EXPECT_TRUE(rig->wait_for_surface(page)) << "the window shows " << rig->surface();
        return rig;
    }

    static void screenshots(SessionRig& rig, const std::string& name) {
        for (const int width : {360, 1000}) {
            // A predicate that never holds makes wait_until use up its whole timeout. The tests
            // use this idiom wherever they need a fixed pause, mostly to give an unwanted second
            // event time to appear before it is counted.
            rig.resize(width);
            // A new layout tier settles over a few frames.
            test_ui::wait_until([] { return false; }, 300ms);
            test_ui::wait_for_draw(GTK_WIDGET(rig.window()));
            // The name and the width make the file name: "locked" at 360 gives surface-locked-360.
            test_ui::save_screenshot(GTK_WIDGET(rig.window()), std::format("surface-{}-{}", name, width));
        }
        // Leaves the window at the width the tests open it with, so that checks after a screenshot
        // see the wide layout again.
        rig.resize(1000);
    }
};

// Returns a borrowed pointer, or null when nothing in the window has the focus. The tests compare
// it with the expected button by identity.
GtkWidget* focus_of(VornaWindow* window) {
    return gtk_root_get_focus(GTK_ROOT(window));
}

// Copies the label's displayed text, so the result stays valid when the label changes later. For a
// label without markup this is exactly the string it was given, isolates included.
std::string label_text(GtkLabel* label) {
    return gtk_label_get_text(label);
}

// Replaces the first occurrence alone and returns the text unchanged when the placeholder is
// missing. Calls are nested to fill several placeholders, the inner one first: {code}, then
// {address}.
std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
    if (const auto at = text.find(placeholder); at != std::string::npos)
        text.replace(at, placeholder.size(), value);
    return text;
}

// The user code of the newest grant the double issued.
std::string newest_user_code() {
    // Reads the user code out of the double's state by pattern instead of parsing the JSON. An
    // unreachable control endpoint or a state without grants gives an empty string, which callers
    // can assert on.
    auto reply = CoreRig::service().control("GET", "/state");
    if (!reply) return {};
    std::string code;
    const std::regex pattern(R"re("user_code":\s*"([^"]+)")re");
    for (auto it = std::sregex_iterator(reply->body.begin(), reply->body.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        // Each match overwrites the one before, so the last in the text wins. That is the newest
        // grant because the state lists grants in the order they were issued.
        code = (*it)[1];
    }
    return code;
}

// The raw JSON text, for substring checks. A failed control request gives an empty string and does
// not itself fail the test.
std::string double_state() {
    auto reply = CoreRig::service().control("GET", "/state");
    return reply ? reply->body : std::string();
}

// Turns GDK's asynchronous clipboard read into a plain call: the callback fills the struct, and
// the wait runs until it has set the flag.
std::string clipboard_text(GtkWidget* widget) {
    struct Read {
        bool done = false;
        std::string text;
    } read;
    gdk_clipboard_read_text_async(
        gtk_widget_get_clipboard(widget), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* into = static_cast<Read*>(data);
            // The finish call hands over a newly allocated string, freed by g_autofree. It is null
            // when the clipboard holds no text or the read failed, and either becomes an empty
            // string.
            g_autofree char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
            into->text = text != nullptr ? text : "";
            // Set after the text, since this flag is what ends the wait.
            into->done = true;
        },
        &read);
    test_ui::wait_until([&] { return read.done; });
    return read.text;
}

// Selects characters [start, end) of the label and copies them as the
// user's Ctrl+C does.
std::string copy_label_range(GtkLabel* label, int start, int end) {
    // GTK counts these offsets in characters, not bytes, and selects nothing in a label that is
    // not selectable. Copying goes through the label's own signal, the one its key binding emits,
    // so whatever handles that signal in the window decides what reaches the clipboard.
    gtk_label_select_region(label, start, end);
    g_signal_emit_by_name(label, "copy-clipboard");
    return clipboard_text(GTK_WIDGET(label));
}

// Converts a byte position, as std::string::find gives it, to the character position GtkLabel
// wants. The byte must be the first of a character. In a text that starts with one isolate
// followed by AB, the A is at byte 3 and character 1.
int char_offset(const std::string& text, std::size_t byte) {
    return static_cast<int>(g_utf8_pointer_to_offset(text.c_str(), text.c_str() + byte));
}

TEST_F(SessionSurfacesTest, TheWindowStartsOnTheStartingPageAndSettlesSignedOutWithoutACredential) {
    SessionRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    rig.open_window(1000);
    // Before the wiring: the starting page, nothing of the session to press.
    EXPECT_EQ(rig.surface(), "starting");
    screenshots(rig, "starting");
    rig.wire();
    ASSERT_TRUE(rig.wait_for_surface("signed-out"));
    EXPECT_EQ(rig.footer(), "sign-in");
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(rig.window()->notice_label)));
    EXPECT_TRUE(rig.action_enabled("log-in"));
    // There is no attempt to cancel and no locked store to retry, and the other three belong to a
    // signed-in session: the next test finds them enabled once it has signed in.
    for (const char* off : {"cancel-log-in", "retry-unlock", "preferences", "find", "toggle-filters"}) {
        EXPECT_FALSE(rig.action_enabled(off)) << off;
    }
    // The main button of the page takes the focus, so that the keyboard alone is enough to begin a
    // sign-in.
    EXPECT_EQ(focus_of(rig.window()), GTK_WIDGET(rig.window()->sign_in_button));
    // Nothing stored: the service is not asked about a session.
    EXPECT_TRUE(rig.requests_to("GET", "/auth/session").empty());
    screenshots(rig, "signed-out");
}

TEST_F(SessionSurfacesTest, SignInOpensTheApprovalPageAndApprovalSignsInWithinOnePollingInterval) {
    auto rig = settled_rig({}, "signed-out");
    ASSERT_TRUE(rig->ok());
    // Set before the sign-in begins, so that the grant is issued with it. Two seconds is long
    // enough to tell a sign-in on the next poll from one that missed it.
    CoreRig::service().configure(R"({"device_interval": 2})");

    rig->activate("log-in");
    // Checked without a wait: the footer, the actions and the focus must change within the
    // activation itself, before the service has answered anything.
    EXPECT_EQ(rig->footer(), "waiting");
    EXPECT_TRUE(rig->action_enabled("cancel-log-in"));
    EXPECT_FALSE(rig->action_enabled("log-in"));
    EXPECT_EQ(focus_of(rig->window()), GTK_WIDGET(rig->window()->cancel_sign_in_button));
    EXPECT_EQ(label_text(rig->window()->waiting_label), tr("session_authorizing_waiting"));

    // The browser is given the address with the code in it, once.
    ASSERT_TRUE(TestBrowser::wait_for_launches(1));
    const std::string code = newest_user_code();
    ASSERT_FALSE(code.empty());
    // Comparing the whole list proves two things at once: the address is exact, with the code as
    // its query, and it was opened one time.
    EXPECT_EQ(TestBrowser::launched(),
              std::vector<std::string>{CoreRig::service().api_base() + "/device?user_code=" + code});
    // A browser opened: the page keeps its waiting text, no code shown.
    EXPECT_EQ(label_text(rig->window()->waiting_label), tr("session_authorizing_waiting"));
    screenshots(*rig, "authorizing");

    // Waiting for a first poll puts the approval after it, so the approval is picked up by a later
    // poll and at most one interval should pass in between.
    ASSERT_TRUE(test_ui::wait_until([&] { return !rig->requests_to("POST", "/auth/token").empty(); }));
    ASSERT_TRUE(CoreRig::service().approve_device());
    const auto approved = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig->wait_for_surface("signed-in"));
    const auto took = std::chrono::steady_clock::now() - approved;
    // One interval of 2 s plus 750 ms for the token exchange, storing the bearer and switching the
    // page. A client that needed a second interval would take up to 4 s and fail here.
    EXPECT_LT(took, 2s + 750ms) << "signed in "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                << " ms after the approval";
    for (const char* on : {"preferences", "find", "toggle-filters", "open-notification"}) {
        EXPECT_TRUE(rig->action_enabled(on)) << on;
    }
    EXPECT_FALSE(rig->action_enabled("log-in"));
    EXPECT_FALSE(rig->action_enabled("cancel-log-in"));
    EXPECT_EQ(rig->requests_to("POST", "/auth/device").size(), 1u);
    screenshots(*rig, "signed-in");
}

TEST_F(SessionSurfacesTest, WithoutABrowserThePromptShowsTheIsolatedCodeAndAddressAndCopiesThemBare) {
    auto opener = std::make_shared<test_ui::FailingOpener>();
    // The opener refuses to open anything but records what it was asked for, which makes the
    // window fall back to showing the code and the address.
    auto rig = settled_rig(with_opener(opener), "signed-out");
    ASSERT_TRUE(rig->ok());
    test_ui::LogCapture log;
    rig->activate("log-in");
    GtkLabel* prompt = rig->window()->waiting_label;
    const std::string waiting = tr("session_authorizing_waiting");
    // The label leaves its waiting text when the opener has failed, so this change is the signal
    // that the prompt is ready to inspect.
    ASSERT_TRUE(test_ui::wait_until([&] { return label_text(prompt) != waiting; }));
    EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, "no browser opened for the approval page"));

    const std::string code = newest_user_code();
    const std::string address = CoreRig::service().api_base() + "/device";
    // The opener was asked for the complete address with the code in its query, while the prompt
    // shows the short address and the code apart, for typing on another device.
    ASSERT_EQ(opener->asked, std::vector<std::string>{address + "?user_code=" + code});
    const std::string text = tr("session_authorizing_approve_elsewhere");
    // The code takes its direction from its own characters, while the address is forced left to
    // right. In a right-to-left translation neither can then reorder the words around it.
    const std::string shown =
        replaced(replaced(text, "{code}", kFsi + code + kPdi), "{address}", kLri + address + kPdi);
    EXPECT_EQ(label_text(prompt), shown);
    // With markup on, a service text containing an angle bracket or an ampersand would be
    // interpreted instead of shown.
    EXPECT_FALSE(gtk_label_get_use_markup(prompt));
    // Screen readers get the code and the address without the isolates.
    const std::string spoken = replaced(replaced(text, "{code}", code), "{address}", address);
    // Returns null when the property has the expected value, and otherwise a newly allocated
    // string describing the actual one, which becomes the failure message.
    g_autofree char* mismatch = gtk_test_accessible_check_property(
        GTK_ACCESSIBLE(prompt), GTK_ACCESSIBLE_PROPERTY_LABEL, spoken.c_str());
    EXPECT_EQ(mismatch, nullptr) << mismatch;
    // Still authorizing: the focus stayed on the cancel button.
    EXPECT_EQ(focus_of(rig->window()), GTK_WIDGET(rig->window()->cancel_sign_in_button));

    // Copying the code (with the isolates around it selected) gives the bare
    // code; copying the whole prompt gives the text without any isolate.
    const std::size_t code_at = shown.find(kFsi + code);
    ASSERT_NE(code_at, std::string::npos);
    const int from = char_offset(shown, code_at);
    // The two added ones are the opening and the closing isolate. For a code of 9 characters whose
    // opening isolate is at 40, the selection ends at 40 + 1 + 9 + 1 = 51, so both isolates are
    // inside it and have to be dropped on copying.
    const int to = from + 1 + static_cast<int>(g_utf8_strlen(code.c_str(), -1)) + 1;
    EXPECT_EQ(copy_label_range(prompt, from, to), code);
    EXPECT_EQ(copy_label_range(prompt, 0, static_cast<int>(g_utf8_strlen(shown.c_str(), -1))), spoken);
    screenshots(*rig, "authorizing-prompt");

    // Cancelling must work from the prompt as well as from the plain waiting text, and takes
    // effect without a wait.
    rig->activate("cancel-log-in");
    EXPECT_EQ(rig->surface(), "signed-out");
}

TEST_F(SessionSurfacesTest, DeclinedExpiredAndOfflineSignInsEndSignedOutWithTheirNotice) {
    auto rig = settled_rig({}, "signed-out");
    ASSERT_TRUE(rig->ok());
    CoreRig::service().configure(R"({"device_interval": 1})");
    struct Case {
        const char* ending;
        const char* notice;
    };
    // The first two endings come from the service after a grant exists. The last happens before
    // one does, as the request for the grant itself is dropped, which is why the loop treats it
    // apart.
    const Case cases[] = {
        {"deny", "session_notice_grant_declined"},
        {"expire", "session_notice_grant_expired"},
        {"drop", "session_notice_offline"},
    };
    VornaWindow* window = rig->window();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        const std::string ending = c.ending;
        // One rig serves the three cases and its recorded requests add up, so a new request shows
        // as growth over this count and not as a list that is no longer empty.
        const std::size_t grants = rig->requests_to("POST", "/auth/device").size();
        if (ending == "drop") {
            // Every time: the HTTP client tries a dropped request once more.
            CoreRig::service().add_fault(
                test::Fault::act("/auth/device", "drop").with_method("POST").with_count(-1));
        }
        rig->activate("log-in");
        EXPECT_EQ(rig->footer(), "waiting");
        if (ending != "drop") {
            // A grant must have been requested before it can be denied or expired. Acting sooner
            // would find no grant, or the one of the case before.
            ASSERT_TRUE(test_ui::wait_until(
                [&] { return rig->requests_to("POST", "/auth/device").size() > grants; }));
            ASSERT_TRUE(ending == "deny" ? CoreRig::service().deny_device()
                                         : CoreRig::service().expire_device());
        }
        // The attempt is over when the footer offers the sign-in button again. The notice, the
        // action and the focus are checked only after that.
        ASSERT_TRUE(test_ui::wait_until([&] { return rig->footer() == "sign-in"; }));
        EXPECT_EQ(rig->surface(), "signed-out");
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window->notice_label)));
        EXPECT_EQ(label_text(window->notice_label), tr(c.notice));
        EXPECT_TRUE(rig->action_enabled("log-in"));
        EXPECT_EQ(focus_of(window), GTK_WIDGET(window->sign_in_button));
        // The dropping fault has no limit on its count, so without this the sign-in after the loop
        // would fail as well.
        CoreRig::service().clear_faults();
    }
    screenshots(*rig, "signed-out-notice");

    // A poll whose connection drops is only a missed poll: the sign-in goes on.
    CoreRig::service().add_fault(test::Fault::act("/auth/token", "drop").with_method("POST"));
    const std::size_t polls = rig->requests_to("POST", "/auth/token").size();
    rig->activate("log-in");
    // A new attempt clears the notice the previous one left.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window->notice_label)));
    // Asks for two more token requests, not one: with 3 recorded before, the wait ends at 5. The
    // first of them meets the fault, so the second shows that the client went on asking.
    ASSERT_TRUE(
        test_ui::wait_until([&] { return rig->requests_to("POST", "/auth/token").size() > polls + 1; }));
    EXPECT_EQ(rig->footer(), "waiting");
    ASSERT_TRUE(CoreRig::service().approve_device());
    EXPECT_TRUE(rig->wait_for_surface("signed-in"));
}

TEST_F(SessionSurfacesTest, CancelDuringThePollSignsOutAndThePollingStops) {
    auto rig = settled_rig({}, "signed-out");
    ASSERT_TRUE(rig->ok());
    CoreRig::service().configure(R"({"device_interval": 1})");
    rig->activate("log-in");
    // A first token request proves that polling is under way, so the cancel has something to stop.
    ASSERT_TRUE(test_ui::wait_until([&] { return !rig->requests_to("POST", "/auth/token").empty(); }));
    rig->activate("cancel-log-in");
    EXPECT_EQ(rig->surface(), "signed-out");
    EXPECT_EQ(rig->footer(), "sign-in");
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(rig->window()->notice_label)));
    EXPECT_TRUE(rig->action_enabled("log-in"));
    EXPECT_FALSE(rig->action_enabled("cancel-log-in"));
    EXPECT_EQ(focus_of(rig->window()), GTK_WIDGET(rig->window()->sign_in_button));

    // Approved after the cancel: nobody polls for it any more.
    const std::size_t polls = rig->requests_to("POST", "/auth/token").size();
    ASSERT_TRUE(CoreRig::service().approve_device());
    // With an interval of 1 s, this pause leaves room for two more polls. The unchanged count
    // after it therefore means that polling stopped, not that the next poll was still due.
    test_ui::wait_until([] { return false; }, 2500ms);
    EXPECT_EQ(rig->requests_to("POST", "/auth/token").size(), polls);
    EXPECT_EQ(rig->surface(), "signed-out");
    // Shows that the approval did reach the grant: the session stays signed out because nobody
    // collected it, not because nothing was approved.
    EXPECT_NE(double_state().find(R"("state": "approved")"), std::string::npos) << double_state();
}

TEST_F(SessionSurfacesTest, ATokenObtainedByACancelledSignInIsRevoked) {
    auto rig = settled_rig({}, "signed-out");
    ASSERT_TRUE(rig->ok());
    CoreRig::service().configure(R"({"device_interval": 1})");
    rig->activate("log-in");
    ASSERT_TRUE(test_ui::wait_until([&] { return !rig->requests_to("POST", "/auth/token").empty(); }));
    // The grant comes while the store cannot take the bearer yet: the
    // attempt holds a token it has not stored when the user cancels.
    test::fake_portal().configure(R"({"secret": {"call": "hang"}})");
    ASSERT_TRUE(CoreRig::service().approve_device());
    // The request for the secret is the sign that the token has arrived and is on its way into the
    // store. A cancel before this point would find no token to revoke.
    ASSERT_TRUE(test_ui::wait_until([] { return !test::fake_portal().calls_of("RetrieveSecret").empty(); }));
    rig->activate("cancel-log-in");
    EXPECT_EQ(rig->surface(), "signed-out");

    ASSERT_TRUE(test_ui::wait_until([&] { return !rig->requests_to("DELETE", "/auth/session").empty(); }));
    const test::RecordedRequest revoke = rig->requests_to("DELETE", "/auth/session").front();
    EXPECT_EQ(revoke.answer, 204);
    const std::string authorization = revoke.header("authorization").value_or("");
    ASSERT_TRUE(authorization.starts_with("Bearer ")) << authorization;
    // Skips the 7 characters of "Bearer ", which the assertion above has made sure are there.
    const std::string token = authorization.substr(7);
    EXPECT_EQ(double_state().find(token), std::string::npos) << "the token is still valid at the service";
    // Nothing else ever went out with it.
    for (const test::RecordedRequest& request : CoreRig::service().requests()) {
        if (request.endpoint == "/auth/session") continue;
        // A request without the header counts as an empty string, which cannot equal a value that
        // begins with "Bearer ".
        EXPECT_NE(request.header("authorization").value_or(""), authorization) << request.endpoint;
    }
    EXPECT_EQ(rig->surface(), "signed-out");
    EXPECT_TRUE(rig->action_enabled("log-in"));
}

TEST_F(SessionSurfacesTest, SignInPressedTwiceQuicklyStartsOneAttempt) {
    auto rig = settled_rig({}, "signed-out");
    ASSERT_TRUE(rig->ok());
    // Two clicks and the action follow each other with no wait in between, so the guard against a
    // second attempt has to take hold during the first press, not when the service answers.
    g_signal_emit_by_name(rig->window()->sign_in_button, "clicked");
    g_signal_emit_by_name(rig->window()->sign_in_button, "clicked");
    rig->activate("log-in");
    ASSERT_TRUE(TestBrowser::wait_for_launches(1));
    // The first launch is already in, so this pause is for a second one to show up if there were
    // any.
    test_ui::wait_until([] { return false; }, 500ms);
    EXPECT_EQ(rig->requests_to("POST", "/auth/device").size(), 1u);
    EXPECT_EQ(TestBrowser::launched().size(), 1u);
    EXPECT_EQ(rig->footer(), "waiting");
}

TEST_F(SessionSurfacesTest, AnApprovalAddressThatIsNotHttpsIsNeitherShownNorOpened) {
    const std::string base = CoreRig::service().api_base();
    const std::string plain = "http" + base.substr(5);
    struct Case {
        const char* what;
        std::string config;
        // No browser: the plain address would be shown.
        bool no_browser;
    };
    // Doubled braces are literal braces to std::format. The script address needs the longer
    // raw-string delimiter because its closing parenthesis is followed by a quote, which would end
    // a plain raw string early.
    const Case cases[] = {
        {"an http page to open",
         std::format(R"({{"verification_uri_complete": "{}/device?user_code=X"}})", plain), false},
        {"a script to open", R"json({"verification_uri_complete": "javascript:alert(1)"})json", false},
        {"a page without a host", R"({"verification_uri_complete": "https:///device"})", false},
        {"an http address to show",
         std::format(
             R"({{"verification_uri": "{}/device", "verification_uri_complete": "{}/device?user_code=X"}})",
             plain, base),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto opener = std::make_shared<test_ui::FailingOpener>();
        SessionRigOptions options;
        // Without this the rig's default opener is used and launches show up in TestBrowser. The
        // failing one is needed for the last case, where the address to open is valid and the bad
        // one would appear only in the prompt.
        if (c.no_browser) options.opener = opener;
        auto rig = settled_rig(std::move(options), "signed-out");
        ASSERT_TRUE(rig->ok());
        CoreRig::service().configure(c.config);
        test_ui::LogCapture log;
        rig->activate("log-in");
        ASSERT_TRUE(test_ui::wait_until([&] { return rig->footer() == "sign-in"; }));
        EXPECT_EQ(rig->surface(), "signed-out");
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(rig->window()->notice_label)));
        EXPECT_EQ(label_text(rig->window()->notice_label), tr("session_notice_sign_in_failed"));
        EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, "the approval URL is unusable"));
        // The refused address must not have reached the label either, although the footer no
        // longer shows it.
        EXPECT_EQ(label_text(rig->window()->waiting_label), tr("session_authorizing_waiting"));
        test_ui::wait_until([] { return false; }, 300ms);
        EXPECT_TRUE(TestBrowser::launched().empty());
        // Only the https page with its host was ever handed to an opener.
        for (const std::string& asked : opener->asked) EXPECT_TRUE(asked.starts_with(base + "/")) << asked;
        // The addresses are checked before polling begins, so a refused grant costs no token
        // request.
        EXPECT_TRUE(rig->requests_to("POST", "/auth/token").empty());
    }
}

TEST_F(SessionSurfacesTest, ALockedStoreShowsTheLockedPageAndRetryChecksOnceAtATime) {
    // The store already holds a bearer, so the outcome depends on whether the desktop gives out
    // the key and not on whether a credential exists.
    SessionRig rig(with_bearer());
    ASSERT_TRUE(rig.ok()) << rig.error();
    // The desktop withholds the key: the store is locked.
    test::fake_portal().configure(R"({"secret": {"code": 2}})");
    // Calls are counted from here: one more after the first check, two more after the five
    // presses.
    const std::size_t asked_before = test::fake_portal().calls_of("RetrieveSecret").size();
    rig.open_window(1000);
    rig.wire();
    // The first check is running: its button shows it, and nothing repeats it.
    EXPECT_EQ(gtk_stack_get_visible_child_name(rig.window()->retry_content), std::string("busy"));
    ASSERT_TRUE(rig.wait_for_surface("locked"));
    // The std::string on the right makes this a comparison of the text. Two plain char pointers
    // would be compared by address.
    EXPECT_EQ(gtk_stack_get_visible_child_name(rig.window()->retry_content), std::string("idle"));
    EXPECT_TRUE(rig.action_enabled("retry-unlock"));
    EXPECT_FALSE(rig.action_enabled("log-in"));
    EXPECT_EQ(test::fake_portal().calls_of("RetrieveSecret").size(), asked_before + 1);
    screenshots(rig, "locked");

    // The next check gets no answer from the desktop; five presses while it settles
    // start it once. The action turns off at the first; each later press
    // turns it on again, so that the wiring's own guard is what holds.
    test::fake_portal().configure(R"({"secret": {"code": 0, "response": "none"}})");
    rig.activate("retry-unlock");
    EXPECT_EQ(gtk_stack_get_visible_child_name(rig.window()->retry_content), std::string("busy"));
    EXPECT_FALSE(rig.action_enabled("retry-unlock"));
    for (int press = 0; press < 4; ++press) {
        window_set_action_enabled(rig.window(), "retry-unlock", true);
        rig.activate("retry-unlock");
    }
    test_ui::wait_until([] { return false; }, 500ms);
    // Two in all: the first check and the single one started by the five presses.
    EXPECT_EQ(test::fake_portal().calls_of("RetrieveSecret").size(), asked_before + 2);
    test_ui::save_screenshot(GTK_WIDGET(rig.window()), "surface-locked-busy-1000");

    // Unanswered: still locked, and the button may be pressed again.
    ASSERT_TRUE(test_ui::wait_until(
        [&] { return gtk_stack_get_visible_child_name(rig.window()->retry_content) == std::string("idle"); },
        10s));
    // A check that ends without an answer leaves the credential alone: the page stays locked and
    // does not turn to signed out.
    EXPECT_EQ(rig.surface(), "locked");
    EXPECT_TRUE(rig.action_enabled("retry-unlock"));

    test::fake_portal().configure(R"({"secret": {"response": "code"}})");
    rig.activate("retry-unlock");
    ASSERT_TRUE(rig.wait_for_surface("signed-in"));
    // The signed-in page can appear from the stored bearer alone, so the question to the service
    // is awaited separately. The pause after it would reveal a second one.
    ASSERT_TRUE(test_ui::wait_until([&] { return !rig.requests_to("GET", "/auth/session").empty(); }));
    test_ui::wait_until([] { return false; }, 300ms);
    EXPECT_EQ(rig.requests_to("GET", "/auth/session").size(), 1u);
}

TEST_F(SessionSurfacesTest, ACredentialSealedUnderAnotherKeyIsNoCredential) {
    SessionRig rig(with_bearer());
    ASSERT_TRUE(rig.ok()) << rig.error();
    // The desktop now answers with a different secret from the one the rig's bearer was sealed
    // under, so the key is available but does not fit. That is different from the locked store
    // above, where no key is given.
    test::fake_portal().configure(R"({"secret": {"seed": 2}})");
    test_ui::LogCapture log;
    rig.open_window(1000);
    rig.wire();
    ASSERT_TRUE(rig.wait_for_surface("signed-out"));
    // The user gets the plain sign-in page. The reason goes to the log alone, and the unreadable
    // bearer leads to no request.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(rig.window()->notice_label)));
    EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, "was not written under the key this app is given"));
    EXPECT_TRUE(rig.requests_to("GET", "/auth/session").empty());
}

TEST_F(SessionSurfacesTest, TheAlertBannerInstallsTheEntryOneRequestAtATimeAndGoesWhenTheEntryShows) {
    auto rig = std::make_unique<SessionRig>();
    ASSERT_TRUE(rig->ok()) << rig->error();
    rig->open_window(1000);
    app::SessionWiringOptions wiring;
    // The entry appears only after the portal calls and a pause of 500 ms, so the wiring has to
    // keep watching the application list well beyond that.
    wiring.entry_watch = 10s;
    rig->wire(wiring);
    ASSERT_TRUE(rig->wait_for_surface("signed-out"));
    AdwBanner* banner = rig->window()->alert_banner;
    EXPECT_TRUE(adw_banner_get_revealed(banner));
    EXPECT_FALSE(adw_banner_get_use_markup(banner));

    // The second click arrives while the first request is still running and must be ignored, which
    // the single PrepareInstall call below confirms.
    g_signal_emit_by_name(banner, "button-clicked");
    g_signal_emit_by_name(banner, "button-clicked");
    ASSERT_TRUE(test_ui::wait_until([] { return !test::fake_portal().calls_of("Install").empty(); }));
    test_ui::wait_until([] { return false; }, 500ms);
    EXPECT_EQ(test::fake_portal().calls_of("PrepareInstall").size(), 1u);
    const auto installs = test::fake_portal().calls_of("Install");
    // Fatal, because the next check indexes the list.
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_NE(installs[0].args_json.find(R"("com.vornaapp.Vorna.desktop")"), std::string::npos)
        << installs[0].args_json;
    EXPECT_TRUE(test_ui::toast_titles(rig->window()).empty());
    // Installed, but the desktop has not listed it yet: the banner stays
    // until the application list shows it.
    EXPECT_TRUE(adw_banner_get_revealed(banner));
    // The portal double records the install without creating an entry, so the test adds it by
    // hand, as the desktop would after a real install.
    test_ui::install_program_entry();
    EXPECT_TRUE(test_ui::wait_until([&] { return !adw_banner_get_revealed(banner); }));
    EXPECT_TRUE(rig->parts()->alerting.has_value());
}

TEST_F(SessionSurfacesTest, AnInstallThatFailsSaysSoAndADeclinedOneSaysNothing) {
    struct Case {
        const char* what;
        const char* portal;
        bool toast;
    };
    // Both cases stop at the prepare step, one with a failing call and one with an answer that
    // declines. The difference to keep is that a failure raises a toast, while the user's own
    // refusal needs no message.
    const Case cases[] = {
        {"refused by the desktop", R"({"prepare": {"call": "fail"}})", true},
        {"declined by the user", R"({"prepare": {"code": 1}})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionRig rig;
        ASSERT_TRUE(rig.ok()) << rig.error();
        rig.open_window(1000);
        rig.wire();
        ASSERT_TRUE(rig.wait_for_surface("signed-out"));
        test::fake_portal().configure(c.portal);
        test_ui::LogCapture log;
        g_signal_emit_by_name(rig.window()->alert_banner, "button-clicked");
        ASSERT_TRUE(
            test_ui::wait_until([] { return !test::fake_portal().calls_of("PrepareInstall").empty(); }));
        // The recorded call shows that the request began. The pause lets its result arrive, so
        // that an empty toast list means silence and not an early look.
        test_ui::wait_until([] { return false; }, 500ms);
        const std::vector<std::string> toasts = test_ui::toast_titles(rig.window());
        if (c.toast) {
            EXPECT_EQ(toasts, std::vector<std::string>{tr("alerts_install_failed")});
            EXPECT_TRUE(log.contains(G_LOG_LEVEL_MESSAGE, "the desktop installed no entry"));
        } else {
            EXPECT_TRUE(toasts.empty());
        }
        EXPECT_TRUE(test::fake_portal().calls_of("Install").empty());
        EXPECT_TRUE(adw_banner_get_revealed(rig.window()->alert_banner));
        // The request ended: the button starts another.
        g_signal_emit_by_name(rig.window()->alert_banner, "button-clicked");
        // Exactly two is right in both cases because the portal's record starts afresh with each
        // rig. One count left over from the case before would make this wait fail.
        EXPECT_TRUE(
            test_ui::wait_until([] { return test::fake_portal().calls_of("PrepareInstall").size() == 2; }));
    }
}

TEST_F(SessionSurfacesTest, TheUpdateBannerAndHelpOpenExactlyTheirPages) {
    // With the entry present the alert banner stays hidden. It takes precedence over the update
    // banner, as the end of this test shows, so it would otherwise cover what is tested here.
    test_ui::install_program_entry();
    SessionRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    // An AppImage build checks for updates; this one asks the double, which
    // has no manifest (a quiet failure).
    auto runtime = transport::shared_runtime();
    ASSERT_TRUE(runtime.has_value());
    auto http = transport::http_transport_new(*runtime, {});
    ASSERT_TRUE(http.has_value());
    // Put in place before wire(), so that the wiring finds the checker and runs it when the
    // session starts.
    rig.parts()->update_checker =
        host::update_checker_for(*http, CoreRig::service().api_url("/linux/latest.json"), VORNA_VERSION);
    ASSERT_NE(rig.parts()->update_checker, nullptr);
    rig.open_window(1000);
    rig.wire();
    ASSERT_TRUE(rig.wait_for_surface("signed-out"));
    // Waits for an answer and not just for the request, because the banner can be judged only once
    // the failed check has come back.
    ASSERT_TRUE(test_ui::wait_until([&] {
        const auto checks = rig.requests_to("GET", "/linux/latest.json");
        return !checks.empty() && checks.front().answer.has_value();
    }));
    test_ui::wait_until([] { return false; }, 300ms);
    AdwBanner* update = rig.window()->update_banner;
    AdwBanner* alert = rig.window()->alert_banner;
    EXPECT_FALSE(adw_banner_get_revealed(update));
    EXPECT_FALSE(adw_banner_get_revealed(alert));

    // The port is the way the rest of the program reports to the window. Setting the version
    // through it shows the banner without a real manifest.
    std::shared_ptr<host::WindowPort> port = window_port(rig.window());
    port->set_available_update("2.1.0");
    EXPECT_TRUE(adw_banner_get_revealed(update));
    EXPECT_FALSE(adw_banner_get_use_markup(update));
    const std::string title =
        replaced(tr("update_available_banner"), "{version}", kFsi + std::string("2.1.0") + kPdi);
    // The last space becomes a no-break space, so that the title never wraps with a single word on
    // its own line: "a b c" keeps b and c together. The title must contain a space for this to
    // work.
    const std::string joined =
        title.substr(0, title.rfind(' ')) + "\u00a0" + title.substr(title.rfind(' ') + 1);
    EXPECT_EQ(adw_banner_get_title(update), joined);

    g_signal_emit_by_name(update, "button-clicked");
    // Each launch is awaited before the next is triggered, which fixes the order in the list
    // compared below.
    ASSERT_TRUE(TestBrowser::wait_for_launches(1));
    rig.activate("help");
    ASSERT_TRUE(TestBrowser::wait_for_launches(2));
    test_ui::wait_until([] { return false; }, 300ms);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(TestBrowser::launched(), (std::vector<std::string>{"https://" VORNA_DOWNLOAD_HOST "/linux/",
                                                                 "https://" VORNA_WEBSITE_HOST "/help"}));

    // Alerts off: only the alert banner shows; on again: the update banner.
    port->set_alerts_off(true);
    EXPECT_TRUE(adw_banner_get_revealed(alert));
    EXPECT_FALSE(adw_banner_get_revealed(update));
    // The version is still remembered while the alert banner is shown, so the update banner
    // returns without being set again.
    port->set_alerts_off(false);
    EXPECT_TRUE(adw_banner_get_revealed(update));
    port->set_available_update(std::nullopt);
    EXPECT_FALSE(adw_banner_get_revealed(update));
}

TEST_F(SessionSurfacesTest, ServiceTextsShowAsTyped) {
    auto opener = std::make_shared<test_ui::FailingOpener>();
    auto rig = settled_rig(with_opener(opener), "signed-out");
    ASSERT_TRUE(rig->ok());
    // Holds a tag, an entity and U+202E, the right-to-left override. Markup parsing would swallow
    // the first two, and the override could reverse the text after it if it were not kept inside
    // an isolate.
    const std::string address = CoreRig::service().api_base() + "/device/<b>bold</b>&amp;x\u202Eevil";
    // json_quote supplies the surrounding quotes as well as the escapes, so the format string has
    // none around its placeholder.
    CoreRig::service().configure(std::format(R"({{"verification_uri": {}}})", test::json_quote(address)));
    rig->activate("log-in");
    GtkLabel* prompt = rig->window()->waiting_label;
    const std::string waiting = tr("session_authorizing_waiting");
    ASSERT_TRUE(test_ui::wait_until([&] { return label_text(prompt) != waiting; }));
    const std::string shown = label_text(prompt);
    EXPECT_NE(shown.find(kLri + address + kPdi), std::string::npos) << shown;
    EXPECT_FALSE(gtk_label_get_use_markup(prompt));
    // What Pango lays out is the text itself: nothing was read as markup.
    EXPECT_EQ(pango_layout_get_text(gtk_label_get_layout(prompt)), shown);
    screenshots(*rig, "authorizing-service-text");
    // Ends the running attempt before the window is switched to the failure page.
    rig->activate("cancel-log-in");

    // The core-failure text, as the failure gave it.
    const std::string failure = "<b>no</b> & \u202Edata";
    app::show_core_failure(rig->window(), failure);
    EXPECT_EQ(label_text(rig->window()->unavailable_detail), failure);
    EXPECT_FALSE(gtk_label_get_use_markup(rig->window()->unavailable_detail));
    EXPECT_EQ(pango_layout_get_text(gtk_label_get_layout(rig->window()->unavailable_detail)), failure);
}

TEST_F(SessionSurfacesTest, TheCoreFailurePageShowsTheErrorAndItsLinksStillOpen) {
    // No core: the window is built, then the failure's text goes on its page.
    VornaWindow* window = vorna_window_new(test_ui::session_application());
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
    gtk_window_present(GTK_WINDOW(window));
    test_ui::wait_for_draw(GTK_WIDGET(window));
    // No rig is built in this test, so launches recorded by earlier tests are cleared here, or the
    // count at the end would include them.
    TestBrowser::forget();
    const std::string error =
        "Not a directory: "
        "/home/someone/.local/share/vorna/with/a/rather/long/path/that/has/to/wrap/somewhere";
    app::show_core_failure(window, error);
    EXPECT_EQ(gtk_stack_get_visible_child_name(window->surfaces), std::string("unavailable"));
    EXPECT_EQ(label_text(window->unavailable_detail), error);
    // The user has to be able to select the error and copy it, for instance into a report.
    EXPECT_TRUE(gtk_label_get_selectable(window->unavailable_detail));
    // No desktop entry here: the (hidden) inbox page says alerts are off.
    EXPECT_TRUE(adw_banner_get_revealed(window->alert_banner));
    // Never wired: no session action exists, nothing that needs the core is on.
    for (const char* absent : {"log-in", "cancel-log-in", "retry-unlock"}) {
        EXPECT_FALSE(g_action_group_has_action(G_ACTION_GROUP(window), absent)) << absent;
    }
    for (const char* off : {"preferences", "find", "open-notification", "mark-all-read"}) {
        EXPECT_FALSE(g_action_group_get_action_enabled(G_ACTION_GROUP(window), off)) << off;
    }
    // The content at each width, as the session rig gives it.
    GtkWidget* content = adw_application_window_get_content(ADW_APPLICATION_WINDOW(window));
    // The window's size includes whatever surrounds its content. If the content is 948 wide in a
    // window of 1000, the frame is 52, and a window of 412 gives content of 360.
    const int frame = 1000 - gtk_widget_get_width(content);
    for (const int width : {360, 1000}) {
        gtk_window_set_default_size(GTK_WINDOW(window), width + frame, 700);
        test_ui::wait_until([&] { return gtk_widget_get_width(content) == width; });
        test_ui::wait_until([] { return false; }, 300ms);
        test_ui::wait_for_draw(GTK_WIDGET(window));
        test_ui::save_screenshot(GTK_WIDGET(window), std::format("surface-unavailable-{}", width));
    }

    // The about dialog's links open through the window's own opener.
    g_action_group_activate_action(G_ACTION_GROUP(window), "about", nullptr);
    // Activating the action opens the dialog at once and stores it in the window's state, so it
    // can be read without a wait.
    AdwDialog* about = state_of(window).dialogs.about;
    ASSERT_NE(about, nullptr);
    // Template children are looked up by the class that declared them and by name, so the dialog's
    // exact type is passed along with it.
    auto* help =
        ADW_ACTION_ROW(gtk_widget_get_template_child(GTK_WIDGET(about), G_OBJECT_TYPE(about), "help_row"));
    ASSERT_NE(help, nullptr);
    adw_action_row_activate(help);
    ASSERT_TRUE(TestBrowser::wait_for_launches(1));
    EXPECT_EQ(TestBrowser::launched(), std::vector<std::string>{"https://" VORNA_WEBSITE_HOST "/help"});

    // An extra reference keeps the pointer valid after the window is destroyed. Draining then lets
    // pending work release its own references, and the final call drops this one and aborts if
    // anything still holds the window, which makes it a leak check.
    g_object_ref(window);
    gtk_window_destroy(GTK_WINDOW(window));
    test_ui::drain();
    g_assert_finalize_object(window);
}

}  // namespace
}  // namespace vorna::ui
