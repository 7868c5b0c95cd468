// The background request and the desktop-entry install against the real
// xdg-desktop-portal frontend, whose backends are the portal's own mock
// templates (run_portal_mock_backends.sh sets that up). The frontend itself
// writes the autostart file and installs the entry, so the tests read what
// landed on disk. The install uses the program's own resource bundle, so it
// also shows that the bundle carries the launcher icon.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "async/wait.h"
#include "desktop/background_portal.h"
#include "desktop/desktop_entry_installer.h"
#include "desktop/packaging.h"
#include "desktop/portal_registry.h"
#include "portal_test_support.h"
extern "C" {
#include "vorna-resources.h"
}

namespace vorna::desktop {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string env_path(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

PortalTimeouts short_timeouts() {
    return PortalTimeouts{10'000, std::chrono::milliseconds(10'000)};
}

std::vector<unsigned char> resource_bytes(const char* path) {
    GBytes* bytes = g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) return {};
    gsize size = 0;
    const auto* data = static_cast<const unsigned char*>(g_bytes_get_data(bytes, &size));
    std::vector<unsigned char> copy(data, data + size);
    g_bytes_unref(bytes);
    return copy;
}

struct Decoded {
    std::string format;
    int width = 0;
    int height = 0;
};

Decoded decode(const std::vector<unsigned char>& bytes) {
    Decoded decoded;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader)) {
            gchar* name = gdk_pixbuf_format_get_name(format);
            decoded.format = name;
            g_free(name);
        }
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
            decoded.width = gdk_pixbuf_get_width(pixbuf);
            decoded.height = gdk_pixbuf_get_height(pixbuf);
        }
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return decoded;
}

TEST(ProgramResources, CarryTheLauncherIconAsA512PixelPng) {
    const auto bytes = resource_bytes(std::string(kLauncherIconResource).c_str());
    ASSERT_FALSE(bytes.empty()) << "no " << kLauncherIconResource << " in the bundle";
    const Decoded decoded = decode(bytes);
    EXPECT_EQ(decoded.format, "png");
    EXPECT_EQ(decoded.width, 512);
    EXPECT_EQ(decoded.height, 512);
    // Exactly 512 on each side: the installer sends it as it is.
    auto sent = launcher_icon_png(std::string(kLauncherIconResource));
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_EQ(*sent, bytes);
}

TEST(PortalMockBackends, BackgroundWritesTheAutostartEntryWithOurCommandLine) {
    test::TaskRunner runner;
    test::ScopedEnv appimage("APPIMAGE", std::nullopt);
    PortalBackground portal(BackgroundPortalOptions{short_timeouts(), "/nonexistent/.flatpak-info"});
    const fs::path autostart_dir = fs::path(env_path("XDG_CONFIG_HOME")) / "autostart";
    const auto executable = running_executable_path();
    ASSERT_TRUE(executable.has_value());

    auto granted = runner.run(portal.request_background(true, true));
    ASSERT_TRUE(granted.has_value());
    ASSERT_TRUE(granted->has_value()) << granted->error();
    EXPECT_EQ(**granted, (BackgroundGrant{true, true}));

    // The frontend names the file after the caller's application id; a host
    // program that did not register one has the empty id.
    std::vector<fs::path> written;
    if (fs::is_directory(autostart_dir)) {
        for (const auto& entry : fs::directory_iterator(autostart_dir)) written.push_back(entry.path());
    }
    ASSERT_EQ(written.size(), 1u);
    const std::string text = read_file(written[0]);
    EXPECT_NE(text.find("\nExec=" + *executable + " --hidden\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos) << text;

    // Without a hidden start the command carries no "--hidden".
    granted = runner.run(portal.request_background(true, false));
    ASSERT_TRUE(granted.has_value() && granted->has_value());
    EXPECT_EQ(**granted, (BackgroundGrant{true, true}));
    const std::string shown_start = read_file(written[0]);
    EXPECT_NE(shown_start.find("\nExec=" + *executable + "\n"), std::string::npos) << shown_start;

    // Turning autostart off removes the entry.
    granted = runner.run(portal.request_background(false, false));
    ASSERT_TRUE(granted.has_value() && granted->has_value());
    EXPECT_EQ(**granted, (BackgroundGrant{true, false}));
    EXPECT_FALSE(fs::exists(written[0]));
    EXPECT_EQ(live_portal_subscriptions(), 0u);
}

TEST(PortalMockBackends, DynamicLauncherInstallsOurEntryAndIcon) {
    test::TaskRunner runner;
    // The frontend refuses an entry whose program does not exist, so the
    // AppImage is a real file, in a folder whose name needs quoting.
    test::TempDir dir;
    const fs::path program = fs::path(dir.path()) / "my apps" / "Vorna.AppImage";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
    test::ScopedEnv appimage("APPIMAGE", program.string());
    DesktopEntryInstallerOptions options;
    options.timeouts = short_timeouts();
    auto installer = std::make_shared<DesktopEntryInstaller>(std::move(options));

    auto outcome = runner.run(install_desktop_entry(installer));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(std::holds_alternative<DesktopEntryInstalled>(*outcome))
        << (std::holds_alternative<DesktopEntryFailed>(*outcome) ? std::get<DesktopEntryFailed>(*outcome).text
                                                                 : std::string("declined or unanswered"));

    const fs::path data_home = env_path("XDG_DATA_HOME");
    const fs::path installed =
        data_home / "xdg-desktop-portal" / "applications" / "com.vornaapp.Vorna.desktop";
    ASSERT_TRUE(fs::exists(installed));
    EXPECT_TRUE(fs::exists(data_home / "applications" / "com.vornaapp.Vorna.desktop"));
    const std::string text = read_file(installed);

    // Our entry, line for line, except that the frontend points Icon= at the
    // copy of the icon it stored.
    const std::string ours = desktop_entry_text("com.vornaapp.Vorna", exec_value(program.string()));
    EXPECT_NE(ours.find("\nExec=\"" + program.string() + "\"\n"), std::string::npos) << ours;
    std::vector<std::string> landed;
    std::string line;
    std::string icon_path;
    std::istringstream text_lines(text);
    while (std::getline(text_lines, line)) {
        if (line.starts_with("Icon=")) icon_path = line.substr(5);
        landed.push_back(line);
    }
    std::istringstream ours_lines(ours);
    while (std::getline(ours_lines, line)) {
        // Comment lines are the frontend's to keep or drop.
        if (line.starts_with("Icon=") || line.starts_with("#")) continue;
        EXPECT_NE(std::ranges::find(landed, line), landed.end()) << "missing: " << line << "\nin:\n" << text;
    }
    ASSERT_FALSE(icon_path.empty()) << text;
    ASSERT_TRUE(fs::exists(icon_path)) << icon_path;
    const std::string stored = read_file(icon_path);
    const std::vector<unsigned char> stored_bytes(stored.begin(), stored.end());
    EXPECT_EQ(stored_bytes, resource_bytes(std::string(kLauncherIconResource).c_str()));
    const Decoded decoded = decode(stored_bytes);
    EXPECT_EQ(decoded.width, 512);
    EXPECT_EQ(decoded.height, 512);

    // A program that is not there: the frontend refuses the entry, and the
    // refusal comes back as the failure's text.
    test::ScopedEnv gone("APPIMAGE", (fs::path(dir.path()) / "gone.AppImage").string());
    outcome = runner.run(install_desktop_entry(installer));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(std::holds_alternative<DesktopEntryFailed>(*outcome));
    EXPECT_NE(
        std::get<DesktopEntryFailed>(*outcome).text.find("org.freedesktop.portal.Error.InvalidArgument"),
        std::string::npos)
        << std::get<DesktopEntryFailed>(*outcome).text;
    EXPECT_EQ(live_portal_subscriptions(), 0u);
}

// The lines of a desktop entry whose key is `key`.
std::vector<std::string> entry_lines(const std::string& text, std::string_view key) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(std::string(key) + "=")) lines.push_back(line);
    }
    return lines;
}

// Runs in a process of its own (run_portal_mock_backends.sh starts it apart),
// so the shared session bus has made no portal call yet. With our desktop
// file installed, the frontend takes our id, and the autostart entry it
// writes is ours alone instead of the empty id's ".desktop".
TEST(RegisteredProgram, GetsAnAutostartEntryNamedAfterItsId) {
    test::TaskRunner runner;
    test::ScopedEnv appimage("APPIMAGE", std::nullopt);
    const auto executable = running_executable_path();
    ASSERT_TRUE(executable.has_value());
    const fs::path applications = fs::path(env_path("XDG_DATA_HOME")) / "applications";
    const fs::path desktop_file = applications / "com.vornaapp.Vorna.desktop";
    fs::create_directories(applications);
    // An entry the launcher portal left behind may point at a program that is
    // gone, which the frontend would not accept.
    fs::remove(desktop_file);
    const std::string ours = desktop_entry_text(kDesktopApplicationId, exec_value(*executable));
    std::ofstream(desktop_file) << ours;

    // The frontend notices new desktop files through a file monitor; a
    // throwaway connection asks until it has.
    HostRegistrationOptions options;
    options.flatpak_info_path = "/nonexistent/.flatpak-info";
    bool seen = false;
    for (int attempt = 0; attempt < 200 && !seen; ++attempt) {
        GDBusConnection* probe = g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_NE(probe, nullptr);
        seen = register_host_application_sync(probe, options) == HostRegistration::Registered;
        g_object_unref(probe);
        if (!seen) runner.run(async::sleep_for(std::chrono::milliseconds(50)));
    }
    ASSERT_TRUE(seen) << "the frontend never accepted com.vornaapp.Vorna";

    PortalBackground portal(BackgroundPortalOptions{short_timeouts(), "/nonexistent/.flatpak-info"});
    auto granted = runner.run(portal.request_background(true, true));
    ASSERT_TRUE(granted.has_value());
    ASSERT_TRUE(granted->has_value()) << granted->error();
    EXPECT_EQ(**granted, (BackgroundGrant{true, true}));
    auto bus = runner.run(portal_session_bus());
    ASSERT_TRUE(bus.has_value() && bus->has_value());
    EXPECT_EQ(host_registration_outcome((*bus)->get()), HostRegistration::Registered);

    const fs::path autostart_dir = fs::path(env_path("XDG_CONFIG_HOME")) / "autostart";
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(autostart_dir))
        written.push_back(entry.path().filename());
    ASSERT_EQ(written, std::vector<std::string>{"com.vornaapp.Vorna.desktop"});
    const std::string text = read_file(autostart_dir / "com.vornaapp.Vorna.desktop");
    // The frontend writes the id it knows us by as the entry's name (the
    // unregistered program's entry has an empty one), not our entry's Name.
    EXPECT_EQ(entry_lines(text, "Name"), std::vector<std::string>{"Name=com.vornaapp.Vorna"}) << text;
    EXPECT_NE(text.find("\nExec=" + *executable + " --hidden\n"), std::string::npos) << text;

    granted = runner.run(portal.request_background(false, false));
    ASSERT_TRUE(granted.has_value() && granted->has_value());
    EXPECT_FALSE(fs::exists(autostart_dir / "com.vornaapp.Vorna.desktop"));
    EXPECT_EQ(live_portal_subscriptions(), 0u);
}

}  // namespace
}  // namespace vorna::desktop

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    vorna_register_resource();
    return RUN_ALL_TESTS();
}
