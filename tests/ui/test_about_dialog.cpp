// The about dialog as the user meets it: opened from the window, its rows
// opening addresses in the desktop's handlers (a test browser and mail
// program registered in the private XDG directories, which write what they
// were given into a file), the diagnostics copied and sent, the fallback when
// no mail program takes the support mail, and the acknowledgements pages
// built from this build's own inventories. Screenshots of the three pages,
// narrow and wide, go to build/screenshots.

#include <adwaita.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "async/block_on.h"
#include "async/completion.h"
#include "async/manual_clock.h"
#include "config.h"
#include "core/endpoints.h"
#include "core/sign_in.h"
#include "core/vorna.h"
#include "core_rig.h"
#include "desktop/gtk/uri_launcher.h"
#include "host/translations.h"
#include "service_double.h"
#include "transport/http.h"
#include "transport/runtime.h"
#include "ui/about_dialog.h"
#include "ui/window.h"
#include "ui/window_private.h"
#include "ui_harness.h"

namespace vorna::ui {
namespace {

namespace fs = std::filesystem;
namespace test_ui = vorna::test::ui;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- helpers

// A test browser and mail program: one desktop file taking https and mailto
// addresses, whose program appends the address it got to a file.
class DesktopHandlers {
  public:
    // Sets up the chain a launch goes through: mimeapps.list names the desktop file as default for
    // both schemes, the desktop file runs the script, and the script appends its argument to
    // record_. launched reads the other end. It writes into the user data and config directories,
    // so those must be the tests' own.
    static void install() {
        const fs::path data = g_get_user_data_dir();
        const fs::path config = g_get_user_config_dir();
        record_ = data / "launched.txt";
        const fs::path script = data / "record-uri";
        // The doubled backslash leaves \n for the shell's printf to expand, giving one line per
        // launch. Appending with >> keeps earlier launches, and the quotes keep an address or a
        // record path with spaces in one piece.
        write(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record_.string() + "'\n");
        // Without the execute permission the desktop file's Exec command could not be started.
        fs::permissions(script, fs::perms::owner_all);
        // %u hands the program a single address per start, which is why the script reads just $1.
        // NoDisplay hides the entry from menus but leaves it usable as a handler.
        write(data / "applications" / "vorna-test-handler.desktop",
              "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + script.string() +
                  " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n");
        write(config / "mimeapps.list",
              "[Default Applications]\nx-scheme-handler/https=vorna-test-handler.desktop\n"
              "x-scheme-handler/mailto=vorna-test-handler.desktop\n");
    }

    // Every address launched so far, once at least `count` arrived (or the
    // wait ran out).
    static std::vector<std::string> launched(std::size_t count) {
        std::vector<std::string> lines;
        test_ui::wait_until(
            [&] {
                // The whole file is read again on every poll, so the lines of the previous poll
                // have to go first or they would be counted twice.
                lines.clear();
                std::ifstream in(record_);
                for (std::string line; std::getline(in, line);) lines.push_back(line);
                return lines.size() >= count;
            },
            10s);
        // After a timeout this holds whatever had arrived, so callers compare the size themselves.
        // The count covers the whole record, not just the lines since the last call; launched(0)
        // returns the present lines without waiting for more.
        return lines;
    }

  private:
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    static inline fs::path record_;
};

// An opener that records what it was asked to open and answers as told:
// success, a failure text, or (held) only when the test completes it.
class FakeOpener final : public desktop::UriOpener {
  public:
    // Passes the work to a static coroutine. The parent is reduced to whether there was one, so no
    // window pointer is held while an answer is pending.
    async::Task<desktop::UriOpenResult> open(std::string uri, GtkWindow* parent) override {
        return answer(this, std::move(uri), parent != nullptr);
    }

    std::vector<std::string> opened;
    std::vector<bool> had_parent;
    std::optional<std::string> failure;
    bool hold = false;
    std::vector<async::CompletionSender<desktop::UriOpenResult>> held;

  private:
    static async::Task<desktop::UriOpenResult> answer(FakeOpener* self, std::string uri, bool parent) {
        // Recorded before any answer is given, so a test sees the request even while it is held.
        self->opened.push_back(std::move(uri));
        self->had_parent.push_back(parent);
        // Holding comes before failure: with both set, the answer is whatever the test completes
        // the sender with.
        if (self->hold) {
            auto [sender, completion] = async::make_completion<desktop::UriOpenResult>();
            // The sender is stored before the coroutine suspends, since nothing after the co_await
            // runs until a test calls complete on it.
            self->held.push_back(sender);
            co_return co_await std::move(completion);
        }
        if (self->failure) co_return std::unexpected(*self->failure);
        co_return desktop::UriOpenResult{};
    }
};

// A diagnostics source from a table.
class TableSource final : public DiagnosticsSource {
  public:
    std::optional<std::string> variable(const char* name) const override {
        // The first matching key wins, and a name that is not in the table reads as an unset
        // variable.
        for (const auto& [key, value] : variables) {
            if (key == name) return value;
        }
        return std::nullopt;
    }
    std::optional<std::string> file(const std::string& path) const override {
        // Answers to exactly this path, so a test has to set os_release_path to "os-release" for
        // its text to be found.
        return path == "os-release" ? os_release : std::nullopt;
    }

    std::vector<std::pair<std::string, std::string>> variables;
    std::optional<std::string> os_release;
};

// The cast is unchecked: T has to be the type the template gives this id, and the id has to be a
// template child of the about dialog's class.
template <class T>
T* child(VornaAboutDialog* dialog, const char* id) {
    return reinterpret_cast<T*>(
        gtk_widget_get_template_child(GTK_WIDGET(dialog), VORNA_TYPE_ABOUT_DIALOG, id));
}

AdwActionRow* row(VornaAboutDialog* dialog, const char* id) {
    return child<AdwActionRow>(dialog, id);
}

// Walks depth first, a parent before its children, and goes on below a match, so nested matches
// are found as well. The starting widget itself is not tested.
void collect(GtkWidget* widget, const std::function<bool(GtkWidget*)>& wanted,
             std::vector<GtkWidget*>& found) {
    for (GtkWidget* c = gtk_widget_get_first_child(widget); c != nullptr;
         c = gtk_widget_get_next_sibling(c)) {
        if (wanted(c)) found.push_back(c);
        collect(c, wanted, found);
    }
}

std::vector<GtkWidget*> descendants(GtkWidget* widget, const std::function<bool(GtkWidget*)>& wanted) {
    std::vector<GtkWidget*> found;
    collect(widget, wanted, found);
    return found;
}

// The texts of the labels below `widget`.
std::vector<std::string> label_texts(GtkWidget* widget) {
    std::vector<std::string> texts;
    // Visibility is not considered here: a label on a hidden widget is listed too. Tests that care
    // about it ask gtk_widget_get_visible separately.
    for (GtkWidget* label : descendants(widget, [](GtkWidget* w) { return GTK_IS_LABEL(w); })) {
        texts.emplace_back(gtk_label_get_text(GTK_LABEL(label)));
    }
    return texts;
}

// Compares whole label texts; a label that merely contains the text does not count.
bool shows_label(GtkWidget* widget, const std::string& text) {
    const auto texts = label_texts(widget);
    return std::ranges::find(texts, text) != texts.end();
}

// The clipboard's text as GDK reads it back.
std::string read_clipboard(GtkWidget* widget) {
    // The starting text differs from an empty string, so a read that gave no text can be told from
    // a clipboard holding an empty one.
    struct Read {
        bool done = false;
        std::string text = "<nothing>";
    } read;
    // The read finishes in a later turn of the main loop, and the callback writes into the local
    // `read`; hence the wait before returning. The unary plus turns the lambda into the plain
    // function pointer the C interface takes.
    gdk_clipboard_read_text_async(
        gtk_widget_get_clipboard(widget), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Read*>(data);
            // The finish call returns a string the caller owns, or null on failure, in which case
            // the starting text stays.
            g_autofree char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
            if (text != nullptr) r->text = text;
            r->done = true;
        },
        &read);
    EXPECT_TRUE(test_ui::wait_until([&] { return read.done; }));
    return read.text;
}

void set_clipboard(GtkWidget* widget, const char* text) {
    gdk_clipboard_set_text(gtk_widget_get_clipboard(widget), text);
}

// g_uri_unescape_string returns null for a malformed escape, such as a % without two hex digits.
// The marker text then makes the comparison fail with something readable.
std::string unescape(const std::string& text) {
    g_autofree char* plain = g_uri_unescape_string(text.c_str(), nullptr);
    return plain != nullptr ? plain : "<not escaped>";
}

bool logged_warning(const test_ui::LogCapture& log) {
    return std::ranges::any_of(log.lines(), [](const test_ui::LogLine& line) {
        // The level is a set of bits that can carry flags besides the severity, so it is masked
        // and not compared for equality.
        return (line.level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) != 0;
    });
}

// These functions report the libraries loaded at run time, unlike the version macros, so the
// expected text follows the machine the test runs on.
std::string toolkit_text() {
    return std::format("GTK {}.{}.{}, libadwaita {}.{}.{}", gtk_get_major_version(), gtk_get_minor_version(),
                       gtk_get_micro_version(), adw_get_major_version(), adw_get_minor_version(),
                       adw_get_micro_version());
}

// ---------------------------------------------------------------- fixture

class AboutDialogTest : public test_ui::UiTest {
  protected:
    static void SetUpTestSuite() {
        // The handlers are in place before the application exists, so the first lookup of a
        // default handler can already find them.
        DesktopHandlers::install();
        application_ = adw_application_new("com.vornaapp.VornaTests.About", G_APPLICATION_NON_UNIQUE);
        ASSERT_TRUE(g_application_register(G_APPLICATION(application_), nullptr, nullptr));
    }
    static void TearDownTestSuite() { g_clear_object(&application_); }

    // A new window whose content (not counting the frame the decorations
    // draw around it) is `width` wide.
    VornaWindow* present_window(int width = 1000, int height = 800) {
        VornaWindow* window = vorna_window_new(application_);
        gtk_window_set_default_size(GTK_WINDOW(window), 1000, height);
        gtk_window_present(GTK_WINDOW(window));
        test_ui::wait_for_draw(GTK_WIDGET(window));
        GtkWidget* content = adw_application_window_get_content(ADW_APPLICATION_WINDOW(window));
        // Example: if the content is 948 wide in a window of 1000, the frame is 52, and a
        // requested width of 360 leads to a window of 412.
        const int frame = 1000 - gtk_widget_get_width(content);
        if (width != 1000) {
            gtk_window_set_default_size(GTK_WINDOW(window), width + frame, height);
            // A new default size takes effect in a later layout, so the content's width is polled
            // before the window is used.
            test_ui::wait_until([&] { return gtk_widget_get_width(content) == width; });
            test_ui::wait_for_draw(GTK_WIDGET(window));
        }
        return window;
    }

    // Opens the about dialog through the window's action.
    static VornaAboutDialog* open_about(VornaWindow* window) {
        g_action_group_activate_action(G_ACTION_GROUP(window), "about", nullptr);
        // The slot is read straight after the activation, so the action has to fill it before it
        // returns. Null here means that the action opened nothing, which one test relies on.
        AdwDialog* held = state_of(window).dialogs.about;
        if (held == nullptr) return nullptr;
        test_ui::wait_for_draw(GTK_WIDGET(window));
        return VORNA_ABOUT_DIALOG(held);
    }

    static void close_dialog(VornaWindow* window, AdwDialog* dialog) {
        adw_dialog_close(dialog);
        // The window's slot is the sign that the close is complete; until it is null, opening
        // again could hand back the old dialog.
        EXPECT_TRUE(test_ui::wait_until([&] { return state_of(window).dialogs.about == nullptr; }));
    }

    static void close_for_good(VornaWindow* window) {
        // This reference is the one g_assert_finalize_object gives up. It also keeps the window
        // readable after the destroy, and the assertion then fails if anything else still holds
        // it.
        g_object_ref(window);
        gtk_window_destroy(GTK_WINDOW(window));
        test_ui::drain();
        g_assert_finalize_object(window);
    }

    static inline AdwApplication* application_ = nullptr;
};

// ---------------------------------------------------------------- the dialog

TEST_F(AboutDialogTest, TheDialogShowsVersionLinksAndTheDiagnosticsOfItsInput) {
    // The dialog gets its environment from a table, so the text can be compared in full; just the
    // toolkit versions and the locale are computed from the running process.
    auto source = std::make_shared<TableSource>();
    source->variables = {{"XDG_CURRENT_DESKTOP", "GNOME"}, {"XDG_SESSION_TYPE", "wayland"}};
    // The value is quoted, as os-release files may have it; the expected line further down has the
    // quotes removed.
    source->os_release = "PRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\n";
    AboutDialogSources sources;
    sources.os_release_path = "os-release";
    sources.diagnostics = source;
    // The second argument feeds the "Desktop entry" line: true gives "installed".
    VornaAboutDialog* dialog = render_about_version(std::make_shared<FakeOpener>(), true, sources);
    // A new widget has a floating reference. This dialog is never put into a window, so the test
    // takes that reference itself, and g_assert_finalize_object gives it up at the end.
    g_object_ref_sink(dialog);

    EXPECT_STREQ(gtk_label_get_text(child<GtkLabel>(dialog, "version")), "Version 2.0.0.1481");
    EXPECT_STREQ(adw_dialog_get_title(ADW_DIALOG(dialog)), "About Vorna");
    const std::string expected =
        "Vorna 2.0.0.1481\nPackaging: source\nDesktop entry: installed\n"
        "OS: Debian GNU/Linux 13 (trixie)\nDesktop: GNOME\nSession: wayland\n"
        "Toolkit: " +
        toolkit_text() + "\nLocale: " + host::messages_locale().value_or("");
    // The stored text and the label are checked separately, since copying and the support mail are
    // compared with the stored one in other tests.
    EXPECT_EQ(about_dialog_diagnostics_text(dialog), expected);
    EXPECT_EQ(gtk_label_get_text(child<GtkLabel>(dialog, "diagnostics")), expected);

    // Rows are plain text; the what's-new row waits for a tour; every
    // suffix image is left out of the accessibility tree.
    for (const char* id :
         {"help_row", "whats_new_row", "support_row", "terms_row", "privacy_row", "acknowledgements_row"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(adw_preferences_row_get_use_markup(ADW_PREFERENCES_ROW(row(dialog, id))));
        EXPECT_TRUE(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(row(dialog, id))));
        // Images without an icon name are passed over: a row may contain an image widget with
        // nothing set, which is not the suffix meant here.
        const auto images = descendants(GTK_WIDGET(row(dialog, id)), [](GtkWidget* w) {
            return GTK_IS_IMAGE(w) && gtk_image_get_icon_name(GTK_IMAGE(w)) != nullptr;
        });
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(images[0])),
                  GTK_ACCESSIBLE_ROLE_PRESENTATION);
    }
    // Activatable, as checked in the loop, but hidden until setup_whats_new_row is given pages;
    // meanwhile the focus goes to the help row.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(row(dialog, "whats_new_row"))));
    EXPECT_EQ(adw_dialog_get_focus(ADW_DIALOG(dialog)), GTK_WIDGET(row(dialog, "help_row")));
    EXPECT_STREQ(adw_navigation_page_get_tag(
                     adw_navigation_view_get_visible_page(child<AdwNavigationView>(dialog, "pages"))),
                 "about");
    g_assert_finalize_object(dialog);
}

TEST_F(AboutDialogTest, TheVersionLineReplacesEveryPlaceholder) {
    EXPECT_EQ(about_version_line("Version {version}", "2.0"), "Version 2.0");
    EXPECT_EQ(about_version_line("{version} ({version})", "2.0"), "2.0 (2.0)");
    EXPECT_EQ(about_version_line("No number", "2.0"), "No number");
    // The inserted version is not searched again. A version that itself reads "{version}"
    // therefore stays as it is and does not lead to endless replacement.
    EXPECT_EQ(about_version_line("{version}", "{version}"), "{version}");
    // The scheme is cut and the rest is put between U+2066 and U+2069, a left-to-right isolate and
    // its end, so that an address keeps its order inside right-to-left text.
    EXPECT_EQ(link_row_subtitle("https://gitlab.gnome.org/GNOME/gtk"),
              "\u2066gitlab.gnome.org/GNOME/gtk\u2069");
    EXPECT_EQ(link_row_subtitle("git://a://b"), "\u2066a://b\u2069");
    EXPECT_EQ(link_row_subtitle("www.example.org"), "\u2066www.example.org\u2069");
}

TEST_F(AboutDialogTest, TheWindowHoldsOneDialogAndANewOneReadsTheEnvironmentAgain) {
    VornaWindow* window = present_window();
    // Without an opener the action does nothing.
    EXPECT_EQ(open_about(window), nullptr);

    window_set_uri_opener(window, std::make_shared<FakeOpener>());
    const char* before = std::getenv("XDG_CURRENT_DESKTOP");
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // the setenv calls below.
    const std::optional<std::string> saved =
        before != nullptr ? std::optional<std::string>(before) : std::nullopt;
    setenv("XDG_CURRENT_DESKTOP", "First", 1);
    VornaAboutDialog* first = open_about(window);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window)), ADW_DIALOG(first));
    EXPECT_NE(about_dialog_diagnostics_text(first).find("\nDesktop: First\n"), std::string::npos);
    setenv("XDG_CURRENT_DESKTOP", "Second", 1);
    // A second activation returns the open dialog. Its text still says "First" although the
    // variable has changed, so the environment is read when a dialog is made and not when it is
    // shown again.
    EXPECT_EQ(open_about(window), first);
    EXPECT_NE(about_dialog_diagnostics_text(first).find("\nDesktop: First\n"), std::string::npos);

    gpointer gone = first;
    // GObject sets `gone` to null when the dialog goes away. No reference is taken, so the check
    // does not keep the dialog alive itself.
    g_object_add_weak_pointer(G_OBJECT(first), &gone);
    close_dialog(window, ADW_DIALOG(first));
    EXPECT_TRUE(test_ui::wait_until([&] { return gone == nullptr; })) << "the closed dialog was kept alive";

    VornaAboutDialog* second = open_about(window);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(about_dialog_diagnostics_text(second).find("\nDesktop: Second\n"), std::string::npos);
    // The environment belongs to the whole process, so later tests need the variable back as it
    // was, including being unset.
    if (saved) {
        setenv("XDG_CURRENT_DESKTOP", saved->c_str(), 1);
    } else {
        unsetenv("XDG_CURRENT_DESKTOP");
    }
    close_for_good(window);
}

TEST_F(AboutDialogTest, TheDesktopEntryLineFollowsTheWindowsAlertsState) {
    VornaWindow* window = present_window();
    window_set_uri_opener(window, std::make_shared<FakeOpener>());
    // Cuts one line out of the diagnostics, from the label's start up to the next newline. It also
    // checks that the visible label and the stored text agree, so each use tests that both were
    // refreshed together.
    auto entry_line = [](VornaAboutDialog* dialog) {
        const std::string text = gtk_label_get_text(child<GtkLabel>(dialog, "diagnostics"));
        EXPECT_EQ(text, about_dialog_diagnostics_text(dialog));
        const auto start = text.find("Desktop entry: ");
        return text.substr(start, text.find('\n', start) - start);
    };

    // Unknown counts as missing.
    VornaAboutDialog* dialog = open_about(window);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(entry_line(dialog), "Desktop entry: missing");
    window_set_alerts_off(window, false);
    EXPECT_EQ(entry_line(dialog), "Desktop entry: installed");

    // The same state again refreshes nothing: a label changed behind the
    // dialog's back stays changed.
    gtk_label_set_text(child<GtkLabel>(dialog, "diagnostics"), "untouched");
    // The state was already false, so this call has to leave the label alone; a refresh would
    // overwrite the marker text.
    window_set_alerts_off(window, false);
    EXPECT_STREQ(gtk_label_get_text(child<GtkLabel>(dialog, "diagnostics")), "untouched");
    // A real change rebuilds the label, which replaces the marker text along with the old entry
    // line.
    window_set_alerts_off(window, true);
    EXPECT_EQ(entry_line(dialog), "Desktop entry: missing");
    close_dialog(window, ADW_DIALOG(dialog));

    // A dialog opened while alerts are on starts with "installed".
    window_set_alerts_off(window, false);
    dialog = open_about(window);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(entry_line(dialog), "Desktop entry: installed");
    // The dialog is still open here, so this also checks that destroying the window with a dialog
    // on it leaves nothing behind.
    close_for_good(window);
}

TEST_F(AboutDialogTest, CopyPutsExactlyTheDiagnosticsOnTheClipboardAndSaysSo) {
    VornaWindow* window = present_window();
    window_set_uri_opener(window, std::make_shared<FakeOpener>());
    VornaAboutDialog* dialog = open_about(window);
    ASSERT_NE(dialog, nullptr);
    // A known other text goes in first, so the later comparison cannot pass on something left from
    // an earlier test.
    set_clipboard(GTK_WIDGET(dialog), "something else");
    g_signal_emit_by_name(child<GtkButton>(dialog, "copy_diagnostics"), "clicked");
    // Read through the window and not the dialog: both widgets are on the same display and so
    // share its clipboard.
    const std::string copied = read_clipboard(GTK_WIDGET(window));
    EXPECT_EQ(copied, gtk_label_get_text(child<GtkLabel>(dialog, "diagnostics")));
    EXPECT_EQ(copied, about_dialog_diagnostics_text(dialog));
    EXPECT_FALSE(copied.ends_with('\n'));
    // The toast is looked for by its label's text below the overlay, and waited for, because it
    // need not be there when the click handler returns.
    EXPECT_TRUE(test_ui::wait_until(
        [&] { return shows_label(GTK_WIDGET(child<AdwToastOverlay>(dialog, "toasts")), "Copied"); }));

    // Text with markup characters has to arrive on the clipboard unchanged, and the toast must not
    // parse markup, since a stray & would make its title invalid.
    AdwToast* toast = copy_with_toast(dialog, "<b>x</b> & y", "about_diagnostics_copied");
    EXPECT_FALSE(adw_toast_get_use_markup(toast));
    EXPECT_EQ(read_clipboard(GTK_WIDGET(dialog)), "<b>x</b> & y");
    close_for_good(window);
}

// Uses the real GTK opener, so each activation goes through GIO, the desktop file and the script
// before launched sees it. The counts from 1 to 4 are totals of the record, so it has to be empty
// when this test begins.
TEST_F(AboutDialogTest, RowsOpenTheWebPagesAndTheSupportMailInTheDesktopsHandlers) {
    VornaWindow* window = present_window();
    window_set_uri_opener(window, desktop::gtk_uri_opener_new());
    VornaAboutDialog* dialog = open_about(window);
    ASSERT_NE(dialog, nullptr);
    const std::string site = std::string("https://") + VORNA_WEBSITE_HOST;

    test_ui::LogCapture log;
    adw_action_row_activate(row(dialog, "help_row"));
    // Each launch is awaited before the next one starts. The handlers are separate processes, and
    // without the wait they could append their lines in another order than the rows were
    // activated.
    ASSERT_EQ(DesktopHandlers::launched(1).size(), 1u);
    adw_action_row_activate(row(dialog, "terms_row"));
    ASSERT_EQ(DesktopHandlers::launched(2).size(), 2u);
    adw_action_row_activate(row(dialog, "privacy_row"));
    ASSERT_EQ(DesktopHandlers::launched(3).size(), 3u);
    adw_action_row_activate(row(dialog, "support_row"));
    const std::vector<std::string> launched = DesktopHandlers::launched(4);
    ASSERT_EQ(launched.size(), 4u);
    EXPECT_EQ(launched[0], site + "/help");
    EXPECT_EQ(launched[1], site + "/terms");
    EXPECT_EQ(launched[2], site + "/privacy");

    // The support mail: the address unchanged, subject and body encoded byte
    // by byte with upper-case digits, the body the diagnostics below a rule.
    const std::string body = "\n\n\n\u2014\u2014\u2014\n" + about_dialog_diagnostics_text(dialog);
    // The expected address is put together with escape_uri_text; the literal prefix checked next
    // does not depend on that function, so an error in the encoding cannot hide on both sides.
    const std::string expected = std::string("mailto:") + VORNA_SUPPORT_ADDRESS +
                                 "?subject=" + escape_uri_text("Vorna for Linux support") +
                                 "&body=" + escape_uri_text(body);
    EXPECT_EQ(launched[3], expected);
    // The literal spells out the encoding: a newline is %0A, a space %20, a colon %3A, and the
    // dash U+2014 is three bytes in UTF-8, %E2%80%94. rfind with position 0 tests for a prefix.
    EXPECT_EQ(launched[3].rfind("mailto:" VORNA_SUPPORT_ADDRESS "?subject=Vorna%20for%20Linux%20support&body="
                                "%0A%0A%0A%E2%80%94%E2%80%94%E2%80%94%0AVorna%202.0.0.1481%0APackaging%3A%20",
                                0),
              0u)
        << launched[3];
    // 6 is the length of "&body=", so the rest is the encoded body alone.
    const std::string encoded_body = launched[3].substr(launched[3].find("&body=") + 6);
    // Only unreserved characters and % may remain. A raw & or # would end the body early, and a +
    // could be read as a plus or as a space.
    EXPECT_EQ(
        encoded_body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
        std::string::npos);
    // Decoding gives back the exact body, so nothing was lost or encoded twice.
    EXPECT_EQ(unescape(encoded_body), body);
    EXPECT_FALSE(logged_warning(log));
    close_for_good(window);
}

TEST_F(AboutDialogTest, ASupportMailNobodyTakesOffersTheAddressToCopy) {
    VornaWindow* window = present_window();
    auto opener = std::make_shared<FakeOpener>();
    opener->failure = "No application is registered as handling this file";
    window_set_uri_opener(window, opener);
    VornaAboutDialog* dialog = open_about(window);
    ASSERT_NE(dialog, nullptr);
    // The about dialog is itself the visible dialog when no alert lies over it, so the type check
    // is what tells the two apart; null means there is no alert.
    auto visible_alert = [&]() -> AdwAlertDialog* {
        AdwDialog* shown = adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window));
        return ADW_IS_ALERT_DIALOG(shown) ? ADW_ALERT_DIALOG(shown) : nullptr;
    };

    // A web page that does not open is only logged.
    test_ui::LogCapture log;
    adw_action_row_activate(row(dialog, "help_row"));
    EXPECT_TRUE(test_ui::wait_until([&] {
        return log.contains(
            G_LOG_LEVEL_WARNING,
            "nothing opened the About link (No application is registered as handling this file)");
    }));
    // Gives a wrongly shown alert the chance to appear before its absence is checked.
    test_ui::drain();
    EXPECT_EQ(visible_alert(), nullptr);
    // One request so far, made with a parent window.
    EXPECT_EQ(opener->had_parent, std::vector<bool>{true});

    // Cancel goes first. Its round has to leave "before" on the clipboard, and the "Copied" toast
    // checked after the loop belongs to the copy round.
    for (const char* response : {"cancel", "copy"}) {
        SCOPED_TRACE(response);
        set_clipboard(GTK_WIDGET(window), "before");
        adw_action_row_activate(row(dialog, "support_row"));
        ASSERT_TRUE(test_ui::wait_until([&] { return visible_alert() != nullptr; }));
        AdwAlertDialog* alert = visible_alert();
        EXPECT_STREQ(adw_alert_dialog_get_heading(alert), "No Mail App Available");
        // The address is the alert's body, so the user can read it even without copying it.
        EXPECT_STREQ(adw_alert_dialog_get_body(alert), VORNA_SUPPORT_ADDRESS);
        EXPECT_FALSE(adw_alert_dialog_get_body_use_markup(alert));
        EXPECT_STREQ(adw_alert_dialog_get_default_response(alert), "cancel");
        EXPECT_STREQ(adw_alert_dialog_get_close_response(alert), "cancel");
        EXPECT_STREQ(adw_alert_dialog_get_response_label(alert, "copy"), "Copy Address");
        // Emitting the signal stands in for pressing the button but does not close the alert, so
        // it is closed by force; otherwise the next round would find this one still visible.
        g_signal_emit_by_name(alert, "response", response);
        adw_dialog_force_close(ADW_DIALOG(alert));
        test_ui::drain();
        const bool copy = std::string(response) == "copy";
        // Copying has to give the bare address, without the mailto: scheme, subject or body.
        EXPECT_EQ(read_clipboard(GTK_WIDGET(window)), copy ? VORNA_SUPPORT_ADDRESS : "before");
    }
    EXPECT_TRUE(shows_label(GTK_WIDGET(child<AdwToastOverlay>(dialog, "toasts")), "Copied"));
    close_for_good(window);
}

// The launch outlives the dialog: the opener's answer is held back, the dialog is closed and
// finalized, and then a failure arrives. With the dialog open, this failure would bring up the
// alert.
TEST_F(AboutDialogTest, ADialogClosedBeforeTheOpenerAnsweredOnlyLogs) {
    VornaWindow* window = present_window();
    auto opener = std::make_shared<FakeOpener>();
    opener->hold = true;
    window_set_uri_opener(window, opener);
    VornaAboutDialog* dialog = open_about(window);
    ASSERT_NE(dialog, nullptr);
    adw_action_row_activate(row(dialog, "support_row"));
    // Once the sender is in `held`, the request has reached the opener and is waiting, so the
    // close below really happens in the middle of a launch.
    ASSERT_TRUE(test_ui::wait_until([&] { return opener->held.size() == 1; }));

    gpointer gone = dialog;
    g_object_add_weak_pointer(G_OBJECT(dialog), &gone);
    close_dialog(window, ADW_DIALOG(dialog));
    // The dialog has to go while the launch is pending, so the waiting code may not own a
    // reference to it.
    ASSERT_TRUE(test_ui::wait_until([&] { return gone == nullptr; })) << "the pending launch kept the dialog";

    test_ui::LogCapture log;
    // This resumes the waiting code with the dialog already gone. It may write the warning but has
    // no dialog left to put an alert over.
    opener->held.front().complete(std::unexpected(std::string("no handler")));
    EXPECT_TRUE(test_ui::wait_until(
        [&] { return log.contains(G_LOG_LEVEL_WARNING, "nothing opened the About link (no handler)"); }));
    test_ui::drain();
    EXPECT_EQ(adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window)), nullptr);
    close_for_good(window);
}

TEST_F(AboutDialogTest, TheWhatsNewRowShowsWithPagesAndTakesTheFocus) {
    auto make = [] {
        VornaAboutDialog* dialog = render_about_version(std::make_shared<FakeOpener>(), false);
        // The first part of the test never shows these dialogs in a window, so it owns their
        // floating reference and can end them with g_assert_finalize_object.
        g_object_ref_sink(dialog);
        return dialog;
    };
    VornaAboutDialog* without = make();
    // With a count of 0 the row stays hidden and the focus stays on the help row; the callback
    // reports a failure should it run at all.
    setup_whats_new_row(without, 0, [](VornaAboutDialog*) { ADD_FAILURE() << "no tour without pages"; });
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(row(without, "whats_new_row"))));
    EXPECT_EQ(adw_dialog_get_focus(ADW_DIALOG(without)), GTK_WIDGET(row(without, "help_row")));
    g_assert_finalize_object(without);

    VornaAboutDialog* with = make();
    std::vector<VornaAboutDialog*> opened;
    // The callback receives the dialog the row belongs to. Two activations give two entries with
    // the same pointer, so the row works again after the first use.
    setup_whats_new_row(with, 4, [&](VornaAboutDialog* over) { opened.push_back(over); });
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(row(with, "whats_new_row"))));
    EXPECT_EQ(adw_dialog_get_focus(ADW_DIALOG(with)), GTK_WIDGET(row(with, "whats_new_row")));
    adw_action_row_activate(row(with, "whats_new_row"));
    adw_action_row_activate(row(with, "whats_new_row"));
    EXPECT_EQ(opened, (std::vector<VornaAboutDialog*>{with, with}));
    // Seen pages do not hide the row: it keeps what it was set to.
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(row(with, "whats_new_row"))));
    g_assert_finalize_object(with);

    // Presented, narrow (a bottom sheet) or wide, the row has the focus.
    for (const int width : {1000, 360}) {
        SCOPED_TRACE(width);
        VornaWindow* window = present_window(width, 720);
        VornaAboutDialog* dialog = render_about_version(std::make_shared<FakeOpener>(), false);
        setup_whats_new_row(dialog, 1, [](VornaAboutDialog*) {});
        // The dialog goes into the window's about slot and is shown by the window, so its floating
        // reference is not taken by the test here.
        host_dialog(window, &DialogSlots::about, ADW_DIALOG(dialog));
        // adw_dialog_get_focus tells what the dialog was set to; this checks where the window's
        // focus really lands, which takes some turns of the main loop.
        EXPECT_TRUE(test_ui::wait_until([&] {
            return gtk_window_get_focus(GTK_WINDOW(window)) == GTK_WIDGET(row(dialog, "whats_new_row"));
        }));
        close_for_good(window);
    }
}

// ---------------------------------------------------------------- acknowledgements

std::vector<AdwActionRow*> component_rows(VornaAboutDialog* dialog) {
    std::vector<AdwActionRow*> rows;
    GtkWidget* list = GTK_WIDGET(child<GtkListBox>(dialog, "components"));
    // Looks at the list's direct children and keeps the action rows, in display order. Rows inside
    // other widgets are not searched for.
    for (GtkWidget* c = gtk_widget_get_first_child(list); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (ADW_IS_ACTION_ROW(c)) rows.push_back(ADW_ACTION_ROW(c));
    }
    return rows;
}

AdwNavigationPage* visible_page(VornaAboutDialog* dialog) {
    return adw_navigation_view_get_visible_page(child<AdwNavigationView>(dialog, "pages"));
}

VornaAboutDialog* dialog_with_documents(std::shared_ptr<FakeOpener> opener,
                                        std::vector<std::string> documents) {
    AboutDialogSources sources;
    // These documents take the place of the built-in inventories, so a test decides exactly which
    // components are listed. The returned dialog is floating: the caller sinks it or hosts it in a
    // window.
    sources.inventory_documents = std::move(documents);
    return render_about_version(std::move(opener), false, sources);
}

TEST_F(AboutDialogTest, TheAcknowledgementsPageListsTheMergedEntriesOnce) {
    VornaWindow* window = present_window();
    auto opener = std::make_shared<FakeOpener>();
    // Alpha has the same address as repository and homepage, which matters for its page below. The
    // licence text holds both a tag and "&amp;" to show that neither is interpreted.
    const std::string first =
        R"({"entries":[{"license":"MIT","name":"MIT License","text":"Permission <b>&amp;</b>",
        "components":[{"name":"zeta & <i>co</i>","version":"1.0"},{"name":"Alpha","repository":"https://git.example/alpha",
        "homepage":"https://git.example/alpha"}]}]})";
    // Repeats Alpha under MIT, which must not give a second row, and lists zeta 1.0 again under
    // another licence, which must.
    const std::string second = R"({"entries":[{"license":"0BSD","name":"BSD Zero Clause License","text":"Z",
        "components":[{"name":"alpha","version":"2","homepage":"https://alpha.example"},
                      {"name":"zeta & <i>co</i>","version":"1.0"}]},
        {"license":"MIT","name":"MIT License","text":"Permission <b>&amp;</b>","components":[{"name":"Alpha"}]}]})";
    VornaAboutDialog* dialog = dialog_with_documents(opener, {first, second});
    host_dialog(window, &DialogSlots::about, ADW_DIALOG(dialog));
    test_ui::wait_for_draw(GTK_WIDGET(window));

    adw_action_row_activate(row(dialog, "acknowledgements_row"));
    EXPECT_STREQ(adw_navigation_page_get_tag(visible_page(dialog)), "acknowledgements");
    const std::vector<AdwActionRow*> rows = component_rows(dialog);
    ASSERT_EQ(rows.size(), 4u);
    struct Shown {
        std::string title;
        std::string subtitle;
        std::vector<std::string> labels;
    };
    // Two documents with five components give four rows. Names sort without regard to case; where
    // they are equal, the order of the documents decides, so zeta under MIT, from the first, comes
    // before zeta under 0BSD, although "0BSD" would sort first as text.
    const Shown expected[] = {
        {"Alpha", "MIT", {}},
        {"alpha", "0BSD", {"2"}},
        {"zeta & <i>co</i>", "MIT", {"1.0"}},
        {"zeta & <i>co</i>", "0BSD", {"1.0"}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(rows[i])), expected[i].title);
        EXPECT_EQ(adw_action_row_get_subtitle(rows[i]), expected[i].subtitle);
        EXPECT_FALSE(adw_preferences_row_get_use_markup(ADW_PREFERENCES_ROW(rows[i])));
        // The version is the label with the "numeric" class. Alpha has no version, and its row
        // must have no such label rather than an empty one.
        const auto versions = descendants(GTK_WIDGET(rows[i]), [](GtkWidget* w) {
            return GTK_IS_LABEL(w) && gtk_widget_has_css_class(w, "numeric");
        });
        std::vector<std::string> shown;
        for (GtkWidget* label : versions) {
            shown.emplace_back(gtk_label_get_text(GTK_LABEL(label)));
            EXPECT_TRUE(gtk_widget_has_css_class(label, "dim-label"));
        }
        EXPECT_EQ(shown, expected[i].labels);
    }
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(child<GtkLabel>(dialog, "components_empty"))));

    // Back, and again: the same rows, not read again.
    adw_navigation_view_pop(child<AdwNavigationView>(dialog, "pages"));
    adw_action_row_activate(row(dialog, "acknowledgements_row"));
    EXPECT_STREQ(adw_navigation_page_get_tag(visible_page(dialog)), "acknowledgements");
    // Compares the row pointers, not their texts: equal pointers show that the same widgets are
    // still there and the list was not built a second time.
    EXPECT_EQ(component_rows(dialog), rows);

    // A component page: version, repository, homepage unless it is the
    // repository again, the licence's name and its text as typed.
    struct Page {
        std::size_t row;
        std::vector<std::pair<std::string, std::string>> details;
    };
    // Row 0 shows one address, since its homepage equals its repository. Row 1 has no repository,
    // so the homepage appears. Row 2 has just a version. Row 3 differs from row 2 by its licence
    // and is not opened.
    const Page pages[] = {
        {0, {{"Source", "\u2066git.example/alpha\u2069"}}},
        {1, {{"Version", "2"}, {"Homepage", "\u2066alpha.example\u2069"}}},
        {2, {{"Version", "1.0"}}},
    };
    for (const Page& page : pages) {
        SCOPED_TRACE(page.row);
        adw_action_row_activate(rows[page.row]);
        // The new page is on top as soon as the activation returns, so it can be read without
        // waiting.
        AdwNavigationPage* shown = visible_page(dialog);
        EXPECT_STREQ(adw_navigation_page_get_title(shown),
                     adw_preferences_row_get_title(ADW_PREFERENCES_ROW(rows[page.row])));
        std::vector<std::pair<std::string, std::string>> details;
        for (GtkWidget* detail :
             descendants(GTK_WIDGET(shown), [](GtkWidget* w) { return ADW_IS_ACTION_ROW(w); })) {
            EXPECT_FALSE(adw_preferences_row_get_use_markup(ADW_PREFERENCES_ROW(detail)));
            details.emplace_back(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(detail)),
                                 adw_action_row_get_subtitle(ADW_ACTION_ROW(detail)));
        }
        EXPECT_EQ(details, page.details);
        // Of the rows opened here, row 1 alone is under 0BSD.
        const bool mit = page.row != 1;
        EXPECT_TRUE(shows_label(GTK_WIDGET(shown), mit ? "MIT License" : "BSD Zero Clause License"));
        // The MIT text has to appear with its tags and "&amp;" as typed, which would fail if the
        // label parsed markup.
        EXPECT_TRUE(shows_label(GTK_WIDGET(shown), mit ? "Permission <b>&amp;</b>" : "Z"));
        // Goes back to the list, so that the next row is activated from the page it is on.
        adw_navigation_view_pop(child<AdwNavigationView>(dialog, "pages"));
    }

    // A link row opens its address with the dialog's opener.
    adw_action_row_activate(rows[0]);
    auto links =
        descendants(GTK_WIDGET(visible_page(dialog)), [](GtkWidget* w) { return ADW_IS_ACTION_ROW(w); });
    // Alpha's page has a single detail row, its source address, so the first link is the one
    // meant.
    ASSERT_EQ(links.size(), 1u);
    adw_action_row_activate(ADW_ACTION_ROW(links[0]));
    EXPECT_TRUE(test_ui::wait_until([&] { return opener->opened.size() == 1; }));
    // The opener gets the full address with its scheme, not the shortened and wrapped text the row
    // displays.
    EXPECT_EQ(opener->opened, std::vector<std::string>{"https://git.example/alpha"});
    close_for_good(window);
}

// One document is cut off after its first brace, the other is valid JSON whose entries are a
// number and not a list. Both have to count as empty, which leaves the page with its message and
// no rows.
TEST_F(AboutDialogTest, WithoutAReadableInventoryThePageSaysSo) {
    VornaAboutDialog* dialog =
        dialog_with_documents(std::make_shared<FakeOpener>(), {"{", R"({"entries":7})"});
    g_object_ref_sink(dialog);
    // Called directly, without activating the row, because this dialog is never shown in a window.
    show_acknowledgements_page(dialog);
    EXPECT_TRUE(component_rows(dialog).empty());
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(child<GtkLabel>(dialog, "components_empty"))));
    EXPECT_STREQ(gtk_label_get_text(child<GtkLabel>(dialog, "components_empty")),
                 "No acknowledgements are available in this build.");
    g_assert_finalize_object(dialog);
}

// The version dpkg records for `package`'s source, as the test finds it now.
std::string installed_version(const std::string& package) {
    // GLib splits the command by shell quoting rules but runs no shell, so the single quotes group
    // the format string and dpkg-query itself receives ${source:Version}.
    const std::string command = "dpkg-query -W -f '${source:Version}' " + package;
    g_autofree char* out = nullptr;
    gint status = 0;
    // An absent dpkg-query fails to start, and an unknown package gives a non-zero status; both
    // return an empty string, which the test below uses to decide whether to skip.
    if (!g_spawn_command_line_sync(command.c_str(), &out, nullptr, &status, nullptr) || status != 0)
        return {};
    return out != nullptr ? out : "";
}

// Compares the inventories made at build time with the packages installed now. The two have to
// match, so a library upgraded after the build makes the version check fail until the inventories
// are made again.
TEST_F(AboutDialogTest, TheBuiltInInventoriesListWhatThisBuildLinksWithTheirLicences) {
    if (installed_version("libgtk-4-1").empty()) GTEST_SKIP() << "no Debian package database to compare with";
    const std::vector<std::string> documents = builtin_inventory_documents();
    ASSERT_EQ(documents.size(), 2u);
    // Each document is parsed by itself first. After merging, one unreadable inventory could go
    // unnoticed behind the entries of the other.
    EXPECT_FALSE(parse_acknowledgements(documents[0]).empty()) << "the core's inventory does not read";
    EXPECT_FALSE(parse_acknowledgements(documents[1]).empty()) << "the application's inventory does not read";

    VornaAboutDialog* dialog = render_about_version(std::make_shared<FakeOpener>(), false);
    g_object_ref_sink(dialog);
    show_acknowledgements_page(dialog);
    const std::vector<AdwActionRow*> rows = component_rows(dialog);
    // The page is built from the same documents, so row i belongs to entry i. The loop below
    // depends on that when it turns an entry's position into a row.
    const std::vector<Attribution> entries = merge_acknowledgements(documents);
    ASSERT_EQ(rows.size(), entries.size());

    struct Expected {
        const char* name;
        const char* package;
        const char* licence_words;
    };
    const Expected expected[] = {
        {"GTK", "libgtk-4-1", "GNU LESSER GENERAL PUBLIC LICENSE"},
        {"libadwaita", "libadwaita-1-0", "GNU LESSER GENERAL PUBLIC LICENSE"},
        {"GLib", "libglib2.0-0t64", "GNU LESSER GENERAL PUBLIC LICENSE"},
        {"curl", "libcurl4t64", "Permission to use, copy, modify, and distribute this software"},
        {"sqlite3", "libsqlite3-0", "public domain"},
        {"OpenSSL", "libssl3t64", "Apache License"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        // Looks at an entry's first component, the one its row is named after. An absent library
        // stops the test here, before the iterator is used.
        const auto at = std::ranges::find_if(
            entries, [&](const Attribution& entry) { return entry.components.front().name == e.name; });
        ASSERT_NE(at, entries.end()) << e.name << " is not acknowledged";
        // An entry without a version counts as empty and so cannot match an installed package.
        EXPECT_EQ(at->components.front().version.value_or(""), installed_version(e.package));
        EXPECT_NE(at->text.find(e.licence_words), std::string::npos);
        AdwActionRow* shown = rows[static_cast<std::size_t>(at - entries.begin())];
        EXPECT_EQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(shown)), std::string(e.name));
        EXPECT_EQ(adw_action_row_get_subtitle(shown), at->license);

        // Its page shows the whole licence text.
        AdwNavigationPage* page = build_component_page(dialog, *at);
        g_object_ref_sink(page);
        EXPECT_TRUE(shows_label(GTK_WIDGET(page), at->text));
        EXPECT_TRUE(shows_label(GTK_WIDGET(page), at->name));
        g_assert_finalize_object(page);
    }
    g_assert_finalize_object(dialog);
}

// ---------------------------------------------------------------- secrets

// A core signed in against the service double holds a bearer, the device
// code and user code of its grant, and a hand-off address; copies of them
// also sit in the environment, where a gatherer that read more than its four
// variables would find them. None may reach the diagnostics, the clipboard,
// the support mail or the log.
TEST_F(AboutDialogTest, NoSecretOfASignedInSessionReachesTheDiagnosticsClipboardOrMail) {
    auto started = test::ServiceDouble::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    test::ServiceDouble& service = **started;
    service.trust_in_this_process();
    auto runtime = transport::shared_runtime();
    ASSERT_TRUE(runtime.has_value());
    auto http = transport::http_transport_new(*runtime);
    ASSERT_TRUE(http.has_value());
    core::CoreConfig config;
    config.api_base = service.api_base() + "/";
    config.api_version = service.api_version();
    // The service is reached over real HTTP, while credentials, store and clock are test objects,
    // so nothing is written to the user's own keyring or data.
    core::VornaHandle core = core::new_vorna(
        std::move(config), std::move(*http), std::make_shared<core::test::FakeCredentialStore>(),
        core::test::make_memory_store(), std::make_shared<async::ManualClock>(), nullptr);

    // The steps build on one another: the grant gives the codes, the approval lets the exchange
    // return a bearer, adopting it signs the core in, and the hand-off needs that bearer. Every
    // result has two layers, the time limit of block_on outside and the call's own result inside.
    auto grant = async::block_on(core::authorize_device(core, std::nullopt), 20s);
    ASSERT_TRUE(grant.has_value() && grant->has_value());
    const std::string device_code = (*grant)->device_code;
    const std::string user_code = (*grant)->user_code;
    ASSERT_TRUE(service.approve_device(user_code));
    auto exchanged = async::block_on(core::exchange_device_code(core, device_code), 20s);
    ASSERT_TRUE(exchanged.has_value() && exchanged->has_value());
    // The exchange can succeed without giving a bearer; the string alternative is the one that
    // holds it, so this is checked before std::get.
    ASSERT_TRUE(std::holds_alternative<std::string>(**exchanged));
    const std::string bearer = std::get<std::string>(**exchanged);
    auto adopted = async::block_on(core::adopt_bearer(core, bearer), 20s);
    ASSERT_TRUE(adopted.has_value() && adopted->has_value());
    auto session = async::block_on(core::verify_session(core), 20s);
    ASSERT_TRUE(session.has_value() && session->has_value() && (*session)->authenticated);
    auto handoff = async::block_on(
        core::call_web_handoff(core, bearer, api::WebHandoffInput{*api::parse_return_to_path("/account")}),
        20s);
    ASSERT_TRUE(handoff.has_value() && handoff->has_value());
    const std::string handoff_url = (*handoff)->handoff_url;
    const std::vector<std::string> secrets = {bearer, device_code, user_code, handoff_url};
    // An empty secret would be found in every text, and a very short one could turn up by chance;
    // the minimum length keeps the searches below meaningful.
    for (const std::string& secret : secrets) ASSERT_GE(secret.size(), 6u);
    setenv("VORNA_TEST_BEARER", bearer.c_str(), 1);
    setenv("VORNA_TEST_HANDOFF", handoff_url.c_str(), 1);
    setenv("VORNA_TEST_DEVICE_CODE", device_code.c_str(), 1);

    // Capturing starts before the window is made, so the messages of opening, copying and sending
    // are all searched.
    test_ui::LogCapture log;
    VornaWindow* window = present_window();
    window_set_uri_opener(window, desktop::gtk_uri_opener_new());
    window_set_alerts_off(window, false);
    VornaAboutDialog* dialog = open_about(window);
    ASSERT_NE(dialog, nullptr);
    g_signal_emit_by_name(child<GtkButton>(dialog, "copy_diagnostics"), "clicked");
    const std::string clipboard = read_clipboard(GTK_WIDGET(window));
    // Other tests may have left lines in the record, so this one counts from what is there: with
    // four lines present it waits for five and reads the last.
    const std::size_t before = DesktopHandlers::launched(0).size();
    adw_action_row_activate(row(dialog, "support_row"));
    const std::vector<std::string> launched = DesktopHandlers::launched(before + 1);
    ASSERT_EQ(launched.size(), before + 1);
    // The mail is searched both ways. Encoded, an address with "://" reads "%3A%2F%2F", so a
    // search of the raw mail alone would not find it.
    const std::string mail = unescape(launched.back());
    EXPECT_EQ(clipboard, about_dialog_diagnostics_text(dialog));
    // Shows that the mail really carries the diagnostics; otherwise the searches below could pass
    // on an empty body.
    EXPECT_NE(mail.find(clipboard), std::string::npos);

    const std::vector<std::pair<const char*, std::string>> places = {
        {"label", gtk_label_get_text(child<GtkLabel>(dialog, "diagnostics"))},
        {"stored text", about_dialog_diagnostics_text(dialog)},
        {"clipboard", clipboard},
        {"mail as sent", launched.back()},
        {"mail decoded", mail},
    };
    for (const auto& [place, text] : places) {
        for (const std::string& secret : secrets) {
            // The failure message names the place but not the secret, so the bearer does not end
            // up in the test's own output.
            EXPECT_EQ(text.find(secret), std::string::npos) << place << " holds a secret";
        }
    }
    for (const test_ui::LogLine& line : log.lines()) {
        for (const std::string& secret : secrets) {
            EXPECT_EQ(line.message.find(secret), std::string::npos) << "the log holds a secret";
        }
    }
    // These variables belong to the whole process and would otherwise be seen by later tests.
    for (const char* name : {"VORNA_TEST_BEARER", "VORNA_TEST_HANDOFF", "VORNA_TEST_DEVICE_CODE"})
        unsetenv(name);
    close_for_good(window);
}

// ---------------------------------------------------------------- screenshots

TEST_F(AboutDialogTest, ScreenshotsOfTheThreePagesNarrowAndWide) {
    struct Size {
        const char* name;
        int width;
        int height;
    };
    for (const Size& size : {Size{"wide", 1000, 760}, Size{"narrow", 360, 720}}) {
        SCOPED_TRACE(size.name);
        VornaWindow* window = present_window(size.width, size.height);
        window_set_uri_opener(window, std::make_shared<FakeOpener>());
        window_set_alerts_off(window, false);
        VornaAboutDialog* dialog = open_about(window);
        ASSERT_NE(dialog, nullptr);
        test_ui::wait_for_draw(GTK_WIDGET(dialog));
        // The focus lands on the help row whichever way the dialog is
        // presented, and no text is selected.
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
        // A focus on a selectable label would select its text and show up in the picture, so the
        // focus is checked before the first screenshot.
        EXPECT_EQ(focus, GTK_WIDGET(row(dialog, "help_row"))) << (focus ? G_OBJECT_TYPE_NAME(focus) : "none");
        test_ui::save_screenshot(GTK_WIDGET(window), std::string("about-") + size.name);
        // The diagnostics card, scrolled into view.
        const auto scrolled = descendants(GTK_WIDGET(visible_page(dialog)),
                                          [](GtkWidget* w) { return GTK_IS_SCROLLED_WINDOW(w); });
        // There has to be exactly one scrolled window on the page, so that the one scrolled below
        // is certain to hold the diagnostics card.
        ASSERT_EQ(scrolled.size(), 1u);
        GtkAdjustment* vertical = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled[0]));
        // The adjustment limits a value to its upper bound less the page size, so asking for the
        // upper bound scrolls to the very end. With 900 of content and 600 in view, the value
        // becomes 300.
        gtk_adjustment_set_value(vertical, gtk_adjustment_get_upper(vertical));
        // The scrolled position appears in the picture only after another frame has been drawn.
        test_ui::wait_for_draw(GTK_WIDGET(dialog));
        test_ui::save_screenshot(GTK_WIDGET(window), std::string("about-diagnostics-") + size.name);

        adw_action_row_activate(row(dialog, "acknowledgements_row"));
        test_ui::wait_for_draw(GTK_WIDGET(dialog));
        test_ui::save_screenshot(GTK_WIDGET(window), std::string("about-acknowledgements-") + size.name);

        const std::vector<AdwActionRow*> rows = component_rows(dialog);
        // This dialog uses the built-in inventories, so the GTK row is found by its title and not
        // by a position that changes with the list.
        const auto gtk = std::ranges::find_if(rows, [](AdwActionRow* r) {
            return std::string(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(r))) == "GTK";
        });
        ASSERT_NE(gtk, rows.end());
        adw_action_row_activate(*gtk);
        test_ui::wait_for_draw(GTK_WIDGET(dialog));
        test_ui::save_screenshot(GTK_WIDGET(window), std::string("about-component-") + size.name);
        // Each size gets a window of its own, and the component page is still open when it is
        // destroyed, so this also checks that a pushed page does not keep the window alive.
        close_for_good(window);
    }
}

}  // namespace
}  // namespace vorna::ui
