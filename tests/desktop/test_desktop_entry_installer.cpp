// The desktop-entry install: the Exec value, the entry text, the icon, and
// the DynamicLauncher conversation against the fake portal.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/desktop_entry_installer.h"
#include "portal_test_support.h"
#include "test_log_capture.h"

namespace vorna::desktop {
namespace {

// A resource bundle made for the test: the program's icon path holding a
// 512 x 512 PNG, a 1024 x 512 PNG and bytes that are no image.
class TestIcons {
  public:
    // The bundle is built on the first call and kept in a function-local static, so the resource
    // compiler runs once per process. The directory and the registered resources then serve all
    // later tests.
    static const TestIcons& get() {
        static const TestIcons icons;
        return icons;
    }
    std::string wide_path = "/test/vorna/wide.png";
    std::string broken_path = "/test/vorna/broken.png";
    // Stays false when compiling or loading the bundle fails. The constructor cannot report to
    // gtest itself, so a test asserts this before it looks up an icon.
    bool ready = false;

  private:
    TestIcons() {
        const std::string dir = directory_.path();
        save_png(dir + "/square.png", 512, 512);
        save_png(dir + "/wide.png", 1024, 512);
        // Plain text that the manifest publishes as broken.png: the lookup finds the resource, and
        // only decoding it can fail. Each temporary stream closes at the end of its statement, so
        // the file is complete before the compiler reads it.
        std::ofstream(dir + "/broken.txt") << "no image here";
        std::ofstream(dir + "/icons.gresource.xml")
            << "<gresources>"
               "<gresource prefix=\"/com/vornaapp/Vorna/hicolor/512x512/apps\">"
               "<file alias=\"com.vornaapp.Vorna.png\">square.png</file></gresource>"
               "<gresource prefix=\"/test/vorna\">"
               "<file>wide.png</file><file alias=\"broken.png\">broken.txt</file></gresource>"
               "</gresources>";
        const std::string target = dir + "/icons.gresource";
        const std::string sourcedir = "--sourcedir=" + dir;
        const std::string target_arg = "--target=" + target;
        const std::string xml = dir + "/icons.gresource.xml";
        // The array borrows the characters of the named strings above, which therefore have to
        // live until the spawn returns. The null pointer ends the list.
        const char* argv[] = {"glib-compile-resources", sourcedir.c_str(), target_arg.c_str(), xml.c_str(),
                              nullptr};
        gint status = 0;
        // Two separate failures are caught here: the program could not be started (it is looked up
        // on PATH), or it ran and ended with a non-zero status. Both leave ready false.
        if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                          nullptr, nullptr, &status, nullptr) ||
            status != 0) {
            return;
        }
        GResource* resource = g_resource_load(target.c_str(), nullptr);
        if (resource == nullptr) return;
        // Registration is process-wide, which is how code that knows nothing of this class finds
        // the icons by resource path.
        g_resources_register(resource);
        ready = true;
    }
    static void save_png(const std::string& path, int width, int height) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
        gdk_pixbuf_fill(pixbuf, 0x3366ccff);
        gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
        g_object_unref(pixbuf);
    }
    test::TempDir directory_;
};

// Decodes the bytes to learn the image's size. Bytes that do not decode give {-1, -1}, which
// equals no real size, so the caller's comparison fails instead of crashing.
std::pair<int, int> png_size(const std::vector<unsigned char>& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    // The loader owns this pixbuf, so it is not released here and its size is read before the
    // loader is dropped.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    std::pair<int, int> size{-1, -1};
    if (pixbuf) size = {gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
    g_object_unref(loader);
    return size;
}

TEST(ExecValue, QuotesAndEscapesAsDesktopEntriesRequire) {
    // Two layers of escaping meet in these values. Quoting puts a backslash before a quote, a
    // dollar or a backslash, and the entry's string escaping then doubles each backslash: one
    // backslash in the path becomes two, then four. Tab and newline become \t and \n with a single
    // backslash. A percent sign is doubled, and does not by itself call for quotes.
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/opt/apps/Vorna.AppImage", "/opt/apps/Vorna.AppImage"},
        {"/opt/my apps/Vorna", "\"/opt/my apps/Vorna\""},
        {"/opt/100%/vorna", "/opt/100%%/vorna"},
        {"/opt/a \"b\"/vorna", "\"/opt/a \\\\\"b\\\\\"/vorna\""},
        {"/opt/$HOME/vorna", "\"/opt/\\\\$HOME/vorna\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/tab\there", "\"/opt/tab\\there\""},
        {"/opt/new\nline", "\"/opt/new\\nline\""},
        {"/opt/50% off", "\"/opt/50%% off\""},
    };
    for (const auto& c : cases) EXPECT_EQ(exec_value(c.path), c.exec) << c.path;
}

// Splits at newlines and drops them: "a\n\nb\n" gives "a", "" and "b". The text must end in a
// newline. Without one, find returns npos, end + 1 wraps to 0 and the loop starts over, which is
// why the callers assert the ending first.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(EntryText, TwentyLinesForTheProgramAndNoClassHintForAnotherId) {
    const auto text = desktop_entry_text("com.vornaapp.Vorna", "/opt/apps/Vorna.AppImage");
    ASSERT_TRUE(text.ends_with("\n"));
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[0], "[Desktop Entry]");
    EXPECT_EQ(lines[7], "Keywords=notification;notifications;alert;alerts;push;vorna;");
    EXPECT_EQ(lines[8], "Exec=/opt/apps/Vorna.AppImage");
    EXPECT_EQ(lines[9], "Icon=com.vornaapp.Vorna");
    EXPECT_EQ(lines[17], "StartupWMClass=vorna");
    EXPECT_EQ(lines[19], "X-GNOME-UsesNotifications=true");
    for (const int comment : {4, 5, 6, 13, 14, 15, 16})
        EXPECT_TRUE(lines[comment].starts_with("#")) << comment;

    // With another id the StartupWMClass line is left out altogether, so 20 lines become 19, and
    // the icon name follows the id.
    const auto other = desktop_entry_text("com.vornaapp.Vorna.Devel", "vorna");
    ASSERT_TRUE(other.ends_with("\n"));
    const auto other_lines = lines_of(other);
    EXPECT_EQ(other_lines.size(), 19u);
    EXPECT_EQ(other.find("StartupWMClass="), std::string::npos);
    // The newlines on both sides make this match a whole line, not the start of a longer one.
    EXPECT_NE(other.find("\nIcon=com.vornaapp.Vorna.Devel\n"), std::string::npos);
}

TEST(LauncherIcon, SmallIconsGoAsTheyAreLargeOnesAreScaled) {
    const auto& icons = TestIcons::get();
    ASSERT_TRUE(icons.ready) << "the test's resource bundle was not built";
    auto square = launcher_icon_png(std::string(kLauncherIconResource));
    ASSERT_TRUE(square.has_value());
    // Fetches the registered bytes directly, to compare them with what launcher_icon_png returned.
    // Equality shows that a 512 x 512 icon is not decoded and encoded again.
    GBytes* original = g_resources_lookup_data(std::string(kLauncherIconResource).c_str(),
                                               G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    ASSERT_NE(original, nullptr);
    gsize size = 0;
    const auto* data = static_cast<const unsigned char*>(g_bytes_get_data(original, &size));
    EXPECT_EQ(*square, std::vector<unsigned char>(data, data + size)) << "sent unchanged";
    g_bytes_unref(original);

    auto wide = launcher_icon_png(icons.wide_path);
    ASSERT_TRUE(wide.has_value());
    // 1024 x 512 is halved so that the longer side fits 512, and the proportions stay: 512 x 256.
    EXPECT_EQ(png_size(*wide), std::make_pair(512, 256));

    // One path exists but holds no image, the other does not exist. Both give the same error, so a
    // caller cannot tell them apart by its text.
    for (const std::string& path : {icons.broken_path, std::string("/test/vorna/missing.png")}) {
        auto icon = launcher_icon_png(path);
        ASSERT_FALSE(icon.has_value()) << path;
        EXPECT_EQ(icon.error(), "the app icon is not in this binary's resources");
    }
}

class DesktopEntryTest : public test::PortalTest {
  protected:
    // The base fixture is set up first. A fatal failure in SetUp keeps the test body from running,
    // so the tests below can dereference the icon without checking it.
    void SetUp() override {
        PortalTest::SetUp();
        ASSERT_TRUE(TestIcons::get().ready);
    }
    // Returns an installer with short time limits, so the case in which the portal sends no
    // response ends quickly.
    std::shared_ptr<DesktopEntryInstaller> installer(std::string application_id = "com.vornaapp.Vorna") {
        DesktopEntryInstallerOptions options;
        options.application_id = std::move(application_id);
        options.timeouts = PortalTimeouts{2'000, std::chrono::milliseconds(300)};
        return std::make_shared<DesktopEntryInstaller>(std::move(options));
    }
    // Drives the coroutine to its end on the test's runner. If it does not finish, the expectation
    // fails and a DesktopEntryFailed is returned, so the caller still has an outcome to inspect.
    DesktopEntryOutcome install(std::shared_ptr<DesktopEntryInstaller> shared) {
        auto outcome = runner->run(install_desktop_entry(std::move(shared)));
        EXPECT_TRUE(outcome.has_value());
        return outcome ? *outcome : DesktopEntryOutcome{DesktopEntryFailed{"did not finish"}};
    }
};

TEST_F(DesktopEntryTest, PreparesThenInstallsTheEntry) {
    // Set before the install, because the expected Exec value is taken from this variable. The
    // space in the path also makes the value need quotes.
    test::ScopedEnv appimage("APPIMAGE", "/opt/my apps/Vorna.AppImage");
    auto shared = installer();
    EXPECT_TRUE(std::holds_alternative<DesktopEntryInstalled>(install(shared)));

    const auto prepared = portal->calls_of("PrepareInstall");
    ASSERT_EQ(prepared.size(), 1u);
    auto png = *launcher_icon_png(std::string(kLauncherIconResource));
    gchar* encoded = g_base64_encode(png.data(), png.size());
    // The icon travels as a serialized "bytes" icon whose data the fake records in base64. The
    // token's number starts at 0 for a new installer.
    EXPECT_EQ(prepared[0].args_json, std::string(R"(["","Vorna",["bytes",{"bytes":")") + encoded +
                                         R"("}],{"handle_token":"vorna_launcher_0"}])");
    g_free(encoded);

    const auto installs = portal->calls_of("Install");
    ASSERT_EQ(installs.size(), 1u);
    const std::string entry = desktop_entry_text("com.vornaapp.Vorna", "\"/opt/my apps/Vorna.AppImage\"");
    // The JSON form of the entry text: newlines as \n, quotes escaped.
    std::string json_entry;
    // Escapes just the characters that occur in this entry: the quotes around the Exec path become
    // \" and each line end becomes \n. An entry with other control characters would need more.
    for (const char c : entry) {
        if (c == '\n') {
            json_entry += "\\n";
        } else if (c == '"' || c == '\\') {
            json_entry += '\\';
            json_entry += c;
        } else {
            json_entry += c;
        }
    }
    EXPECT_EQ(installs[0].args_json,
              R"(["launcher-token-1","com.vornaapp.Vorna.desktop",")" + json_entry + R"(",{}])");

    // The next install of the same installer takes the next token.
    portal->reset();
    // The token counter belongs to the installer, so the same object is used again. The reset
    // above dropped the recorded calls, so the count of one below covers this second install
    // alone.
    install(shared);
    ASSERT_EQ(portal->calls_of("PrepareInstall").size(), 1u);
    EXPECT_NE(portal->calls_of("PrepareInstall")[0].args_json.find("vorna_launcher_1"), std::string::npos);
}

// A response that brings no usable token counts as declined, silence as unanswered, and both stay
// out of the log. A D-Bus call that fails is a failure and is logged. Install is reached in the
// last case alone, where the preparation succeeds.
TEST_F(DesktopEntryTest, RefusalsSilenceAndFailures) {
    enum class Want { Declined, Unanswered, Failed };
    const struct {
        const char* knobs;
        Want want;
        bool install_called;
        bool warned;
    } cases[] = {
        {R"({"prepare": {"code": 1}})", Want::Declined, false, false},
        {R"({"prepare": {"code": 2}})", Want::Declined, false, false},
        {R"({"prepare": {"results": {}}})", Want::Declined, false, false},
        {R"({"prepare": {"response": "malformed"}})", Want::Declined, false, false},
        {R"({"prepare": {"response": "none"}})", Want::Unanswered, false, false},
        {R"({"prepare": {"call": "fail"}})", Want::Failed, false, true},
        {R"({"install": {"call": "fail"}})", Want::Failed, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.knobs);
        portal->reset();
        portal->configure(c.knobs);
        // Made anew for each case, so the warnings counted below belong to that case.
        test::LogCapture log;
        const auto outcome = install(installer());
        switch (c.want) {
            case Want::Declined:
                EXPECT_TRUE(std::holds_alternative<DesktopEntryDeclined>(outcome));
                break;
            case Want::Unanswered:
                EXPECT_TRUE(std::holds_alternative<DesktopEntryUnanswered>(outcome));
                break;
            case Want::Failed: {
                const auto* failed = std::get_if<DesktopEntryFailed>(&outcome);
                ASSERT_NE(failed, nullptr);
                // The fake's own error message has to survive into the outcome, where it tells a
                // maintainer why the call failed.
                EXPECT_NE(failed->text.find("the fake"), std::string::npos) << failed->text;
                break;
            }
        }
        EXPECT_EQ(portal->calls_of("Install").size(), c.install_called ? 1u : 0u);
        const auto warnings = log.texts_at(G_LOG_LEVEL_WARNING);
        // Fatal, because the next check reads the first warning.
        ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_EQ(warnings[0], "the dynamic launcher portal did not install an entry (" +
                                       std::get<DesktopEntryFailed>(outcome).text + ")");
        }
    }
}

// The icon is loaded before the conversation starts, so a missing one leaves no half-finished
// request at the portal: not a single call is recorded.
TEST_F(DesktopEntryTest, AMissingIconFailsBeforeThePortalIsAsked) {
    DesktopEntryInstallerOptions options;
    options.icon_resource = "/test/vorna/missing.png";
    const auto outcome = install(std::make_shared<DesktopEntryInstaller>(std::move(options)));
    ASSERT_TRUE(std::holds_alternative<DesktopEntryFailed>(outcome));
    EXPECT_EQ(std::get<DesktopEntryFailed>(outcome).text, "the app icon is not in this binary's resources");
    EXPECT_TRUE(portal->calls().empty());
}

}  // namespace
}  // namespace vorna::desktop
