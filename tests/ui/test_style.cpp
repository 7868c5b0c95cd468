// The style sheet and the run-time pinned-type rule.

#include <adwaita.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include "ui/inbox_row.h"
#include "ui/style.h"
#include "ui_harness.h"

namespace vorna::ui {
namespace {

using test::ui::UiTest;

TEST(PinnedTypeRule, KeepsTheFooterAtOneAndAHalfTimesItsSize) {
    const struct {
        double scale;
        const char* rule;
    } cases[] = {
        {1.0, ""},
        {1.5, ""},
        {0.5, ""},
        {std::numeric_limits<double>::quiet_NaN(), ""},
        {1.6, ".vorna-pinned-type { font-size: 93.7500%; }"},
        {2.0, ".vorna-pinned-type { font-size: 75.0000%; }"},
        {3.0, ".vorna-pinned-type { font-size: 50.0000%; }"},
        {1.7, ".vorna-pinned-type { font-size: 88.2353%; }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        EXPECT_EQ(pinned_type_rule(c.scale), c.rule);
    }
}

TEST(PinnedTypeRule, WritesAFullStopWhateverTheNumericLocale) {
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr)
        << "the de_DE.UTF-8 locale is not installed";
    const std::string rule = pinned_type_rule(1.6);
    std::setlocale(LC_NUMERIC, previous.c_str());
    EXPECT_EQ(rule, ".vorna-pinned-type { font-size: 93.7500%; }");
}

class PinnedTypeProvider : public UiTest {};

TEST_F(PinnedTypeProvider, OneProviderWhoseRuleComesAndGoesWithTheScale) {
    GdkDisplay* display = gdk_display_get_default();
    const auto content = [] {
        char* text = gtk_css_provider_to_string(pinned_type_provider());
        std::string out = text;
        g_free(text);
        return out;
    };
    set_pinned_type_scale(display, 1.0);
    GtkCssProvider* provider = pinned_type_provider();
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(content().find("font-size"), std::string::npos);

    set_pinned_type_scale(display, 2.0);
    EXPECT_EQ(pinned_type_provider(), provider) << "a second provider was made";
    EXPECT_NE(content().find(".vorna-pinned-type"), std::string::npos) << content();
    EXPECT_NE(content().find("font-size: 75%"), std::string::npos) << content();

    set_pinned_type_scale(display, 1.0);
    EXPECT_EQ(pinned_type_provider(), provider);
    EXPECT_EQ(content().find("font-size"), std::string::npos) << content();

    // The rule reaches a widget carrying the class.
    GtkWidget* label = gtk_label_new("Sign in");
    gtk_widget_add_css_class(label, "vorna-pinned-type");
    GtkWindow* window = test::ui::show_in_window(label, 200);
    const auto natural_height = [label] {
        int natural = 0;
        gtk_widget_measure(label, GTK_ORIENTATION_VERTICAL, -1, nullptr, &natural, nullptr, nullptr);
        return natural;
    };
    const int normal_height = natural_height();
    set_pinned_type_scale(display, 3.0);
    test::ui::wait_for_draw(label);
    EXPECT_LT(natural_height(), normal_height);
    set_pinned_type_scale(display, 1.0);
    gtk_window_destroy(window);
}

class StyleSheet : public UiTest {};

// The unread dot and rail of a bound row, rendered on their own.
struct UnreadSignals {
    test::ui::Pixel dot;
    test::ui::Pixel rail;
};

UnreadSignals unread_signals(bool unread, bool compact) {
    VornaInboxRow* row = build_inbox_row();
    Rendered rendered;
    rendered.id = 1;
    rendered.title = "Title";
    rendered.meta = "Mail";
    rendered.compact_meta = "Mail";
    rendered.time = "09:00";
    rendered.unread = unread;
    bind_inbox_row(row, rendered, compact, SelectionMarks{}, 1.0);
    GtkWindow* window = test::ui::show_in_window(GTK_WIDGET(row), 360);
    const InboxRowParts& parts = inbox_row_parts(row);
    UnreadSignals found;
    GtkWidget* shown = compact ? parts.rail : parts.dot;
    GdkTexture* texture = test::ui::render_widget(shown);
    EXPECT_NE(texture, nullptr);
    if (texture != nullptr) {
        const test::ui::Pixel centre = test::ui::pixel_at(texture, gdk_texture_get_width(texture) / 2,
                                                          gdk_texture_get_height(texture) / 2);
        (compact ? found.rail : found.dot) = centre;
        g_object_unref(texture);
    }
    gtk_window_destroy(window);
    return found;
}

TEST_F(StyleSheet, UnreadSignalsUseTheAccentColourInLightAndDark) {
    install_style_sheet();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const test::ui::ScopedColourScheme scheme(dark);
        GdkRGBA* accent = adw_style_manager_get_accent_color_rgba(adw_style_manager_get_default());
        const UnreadSignals rich = unread_signals(true, false);
        EXPECT_TRUE(test::ui::same_colour(rich.dot, *accent))
            << "dot " << int(rich.dot.r) << "," << int(rich.dot.g) << "," << int(rich.dot.b);
        EXPECT_EQ(rich.dot.a, 255);
        const UnreadSignals compact = unread_signals(true, true);
        EXPECT_TRUE(test::ui::same_colour(compact.rail, *accent))
            << "rail " << int(compact.rail.r) << "," << int(compact.rail.g) << "," << int(compact.rail.b);
        // A read row draws neither: only the presence of the colour means unread.
        EXPECT_EQ(unread_signals(false, false).dot.a, 0);
        EXPECT_EQ(unread_signals(false, true).rail.a, 0);
        gdk_rgba_free(accent);
    }
}

TEST_F(StyleSheet, TheDotIsACircle) {
    install_style_sheet();
    VornaInboxRow* row = build_inbox_row();
    Rendered rendered;
    rendered.title = "Title";
    rendered.unread = true;
    bind_inbox_row(row, rendered, false, SelectionMarks{}, 1.0);
    GtkWindow* window = test::ui::show_in_window(GTK_WIDGET(row), 360);
    GdkTexture* texture = test::ui::render_widget(inbox_row_parts(row).dot);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(gdk_texture_get_width(texture), 8);
    EXPECT_EQ(gdk_texture_get_height(texture), 8);
    // The corners stay clear, the middle is filled.
    EXPECT_LT(test::ui::pixel_at(texture, 0, 0).a, 64);
    EXPECT_LT(test::ui::pixel_at(texture, 7, 7).a, 64);
    EXPECT_EQ(test::ui::pixel_at(texture, 4, 4).a, 255);
    g_object_unref(texture);
    gtk_window_destroy(window);
}

TEST_F(StyleSheet, IsInstalledOnceWhateverTheNumberOfCalls) {
    install_style_sheet();
    GtkCssProvider* first = installed_style_sheet();
    ASSERT_NE(first, nullptr);
    install_style_sheet();
    install_style_sheet();
    EXPECT_EQ(installed_style_sheet(), first);
}

// Run in a child process without a display at the first call (below).
TEST(StyleSheetChild, DISABLED_WithoutADisplayAtTheFirstCallNoSheetIsEverInstalled) {
    ASSERT_EQ(gdk_display_get_default(), nullptr);
    install_style_sheet();
    adw_init();
    ASSERT_NE(gdk_display_get_default(), nullptr);
    install_style_sheet();
    EXPECT_EQ(installed_style_sheet(), nullptr);
    // The row still works, with the theme's look: no accent dot.
    VornaInboxRow* row = build_inbox_row();
    Rendered rendered;
    rendered.title = "Title";
    rendered.unread = true;
    bind_inbox_row(row, rendered, false, SelectionMarks{}, 1.0);
    GtkWindow* window = test::ui::show_in_window(GTK_WIDGET(row), 360);
    GdkTexture* texture = test::ui::render_widget(inbox_row_parts(row).dot);
    if (texture != nullptr) {
        EXPECT_EQ(test::ui::pixel_at(texture, 4, 4).a, 0);
        g_object_unref(texture);
    }
    gtk_window_destroy(window);
}

TEST(StyleSheetWithoutDisplay, IsNotInstalledLaterInTheProcess) {
    const char* argv[] = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                          "--gtest_filter=StyleSheetChild.*", nullptr};
    gchar** envp = g_get_environ();
    envp = g_environ_setenv(envp, "VORNA_UI_TEST_NO_TOOLKIT", "1", TRUE);
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const gboolean spawned =
        g_spawn_sync(nullptr, const_cast<gchar**>(argv), envp, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                     &out, nullptr, &status, &error);
    g_strfreev(envp);
    ASSERT_TRUE(spawned) << (error != nullptr ? error->message : "");
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << out;
    EXPECT_NE(std::string(out).find("[  PASSED  ] 1 test"), std::string::npos) << out;
    g_free(out);
}

}  // namespace
}  // namespace vorna::ui
