// The core bootstrap without any peer: the data directory and the store's
// three outcomes, the failure when the directory cannot be made, the update
// checker by packaging kind, the device identity handed to the core, and the
// credential store's failures reaching crash reporting, the record handed to
// the window (the tour state with the bundle's catalogue). Each test keeps its
// files in a fresh temporary data directory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/block_on.h"
#include "async/manual_clock.h"
#include "core/registration.h"
#include "core/vorna.h"
#include "host/core_bootstrap.h"
#include "portal_test_support.h"
#include "store/notification_queries.h"
#include "test_log_capture.h"
#include "transport/sleeper.h"
extern "C" {
#include "vorna-resources.h"
}

namespace vorna::host {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

// Never asked to open anything here; it only has to be the one in the parts.
class UnusedOpener final : public desktop::UriOpener {
  public:
    async::Task<desktop::UriOpenResult> open(std::string, GtkWindow*) override {
        co_return std::unexpected(std::string("not in these tests"));
    }
};

mode_t permission_bits(const std::filesystem::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> store_lines(const LogCapture& log, GLogLevelFlags level) {
    std::vector<std::string> lines;
    for (auto& text : log.texts_at(level))
        if (text.starts_with("store ")) lines.push_back(text);
    return lines;
}

class CoreBootstrapTest : public ::testing::Test {
  protected:
    // As the program does before its first activation.
    static void SetUpTestSuite() { vorna_register_resource(); }
    static void TearDownTestSuite() { vorna_unregister_resource(); }

    std::filesystem::path vorna_dir() const { return std::filesystem::path(data_.path()) / "vorna"; }
    std::filesystem::path store_file() const { return vorna_dir() / "store.sqlite"; }

    BootstrapOptions options() const {
        BootstrapOptions options;
        options.data_dir = data_.path();
        return options;
    }

    std::expected<CoreParts, std::string> bootstrap(BootstrapOptions options) {
        return core_bootstrap(opener_, std::move(options));
    }
    std::expected<CoreParts, std::string> bootstrap() { return bootstrap(options()); }

    // Every test starts without a packaging hint, whatever the shell has.
    ScopedEnv flatpak_id_{"FLATPAK_ID", std::nullopt};
    ScopedEnv appimage_{"APPIMAGE", std::nullopt};
    TempDir data_;
    std::shared_ptr<desktop::UriOpener> opener_ = std::make_shared<UnusedOpener>();
    LogCapture log_;
};

TEST_F(CoreBootstrapTest, FreshStartBuildsEveryPartAndStartsNothing) {
    BootstrapOptions seam = options();
    seam.api_base = "https://127.0.0.1:9";
    auto parts = bootstrap(std::move(seam));
    ASSERT_TRUE(parts.has_value()) << parts.error();

    EXPECT_EQ(store_lines(log_, G_LOG_LEVEL_MESSAGE), std::vector<std::string>{"store opened"});
    EXPECT_TRUE(store_lines(log_, G_LOG_LEVEL_WARNING).empty());
    EXPECT_TRUE(store_lines(log_, G_LOG_LEVEL_CRITICAL).empty());

    // The user's files are the user's alone.
    EXPECT_EQ(permission_bits(vorna_dir()), 0700u);
    EXPECT_EQ(permission_bits(store_file()), 0600u);

    ASSERT_TRUE(parts->core);
    EXPECT_EQ(parts->core->config.api_base, "https://127.0.0.1:9");
    EXPECT_FALSE(parts->core->config.allow_insecure) << "the seam must never open the door to clear text";
    EXPECT_EQ(parts->core->store, parts->store);
    EXPECT_EQ(parts->core->bearer_slot.credential_store, parts->credential_store);
    ASSERT_TRUE(parts->credential_store);
    EXPECT_EQ(parts->credential_store->path(), (vorna_dir() / "credentials").string());
    EXPECT_TRUE(parts->inbox);
    EXPECT_TRUE(parts->clock);
    EXPECT_EQ(parts->uri_opener, opener_);
    EXPECT_TRUE(parts->background_portal);
    EXPECT_TRUE(parts->settings);
    ASSERT_TRUE(parts->session_controller);
    EXPECT_TRUE(parts->session_controller->session_view().is<SessionView::Starting>());
    EXPECT_FALSE(parts->update_checker);
    EXPECT_FALSE(parts->badge.has_value());
    EXPECT_EQ(parts->desktop_entry_seen, DesktopEntrySeen::NotChecked);
    // The stamp is a boot-time reading, taken during the bootstrap.
    EXPECT_GT(parts->last_forced_reregistration, ClockTime{});
    EXPECT_LE(parts->last_forced_reregistration, boottime_of(parts->clock->now()));

    std::vector<std::string> names;
    for (const auto& driver : parts->drivers) {
        names.push_back(driver.name);
        EXPECT_FALSE(driver_running(driver)) << driver.name << " runs before the wiring started it";
        EXPECT_EQ(driver.restart_state->generation, 0u) << driver.name;
        EXPECT_EQ(static_cast<bool>(driver.hook), driver.name == "sync") << driver.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"sync", "registration", "settings-save"}));
    EXPECT_EQ(parts->core->sync_requests.load(), 0u);

    // What the window and its dialogs use besides: the tours' cards from the
    // bundle's catalogue with the install's baseline, the residency record,
    // the web-link rows' states.
    ASSERT_TRUE(parts->tour_state);
    EXPECT_EQ(parts->tour_state->introduction_pages().size(), 5u);
    EXPECT_EQ(parts->tour_state->release_pages().size(), 4u);
    EXPECT_EQ(parts->tour_state->installed_release(), 2u);
    EXPECT_EQ(parts->settings->tour_installed_release(), 2u) << "a first run records its release";
    EXPECT_FALSE(parts->tour_state->offered());
    ASSERT_TRUE(parts->residency);
    EXPECT_EQ(*parts->residency, Residency{}) << "nothing granted, chosen or signed in before the wiring";
    ASSERT_TRUE(parts->web_links);
    EXPECT_TRUE(parts->web_links->entries().empty());
    EXPECT_FALSE(parts->alerting.has_value());

    // The install's identity went to the core as this machine's registration.
    ASSERT_TRUE(parts->device_identity.device_id.has_value());
    EXPECT_TRUE(parts->has_device_identity());
    auto identity = parts->core->registration_identity.with([](auto& value) { return value; });
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->device_id, *parts->device_identity.device_id);
    EXPECT_EQ(identity->kind, core::kLinuxDeviceKind);
    EXPECT_TRUE(core::registration_needed(*parts->core));

    // A second start on the same directory keeps the same store and identity.
    const auto first_id = parts->device_identity.device_id;
    parts = std::unexpected(std::string("released"));
    log_.clear();
    auto again = bootstrap();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(store_lines(log_, G_LOG_LEVEL_MESSAGE), std::vector<std::string>{"store opened"});
    EXPECT_EQ(again->device_identity.device_id, first_id);
    EXPECT_EQ(again->core->config.api_base, core::core_config_default().api_base);
    EXPECT_TRUE(std::dynamic_pointer_cast<transport::RuntimeSleeper>(again->core->sleeper))
        << "the program waits on the transport runtime's timers";

    // Tests hand the core virtual time instead.
    again = std::unexpected(std::string("released"));
    BootstrapOptions virtual_time = options();
    auto clock = std::make_shared<async::ManualClock>();
    virtual_time.sleeper = clock;
    auto timed = bootstrap(std::move(virtual_time));
    ASSERT_TRUE(timed.has_value()) << timed.error();
    EXPECT_EQ(timed->core->sleeper, clock);
}

TEST_F(CoreBootstrapTest, WithoutTheCatalogueTheProgramStartsWithoutTours) {
    // No bundle (as when the catalogue cannot be had): no cards, nothing
    // logged about it, and everything else as usual.
    vorna_unregister_resource();
    auto parts = bootstrap();
    vorna_register_resource();
    ASSERT_TRUE(parts.has_value()) << parts.error();
    ASSERT_TRUE(parts->tour_state);
    EXPECT_TRUE(parts->tour_state->introduction_pages().empty());
    EXPECT_TRUE(parts->tour_state->release_pages().empty());
    EXPECT_TRUE(log_.texts_at(G_LOG_LEVEL_WARNING).empty());
    EXPECT_TRUE(parts->core);
    EXPECT_TRUE(parts->session_controller);
}

TEST_F(CoreBootstrapTest, CorruptStoreIsWipedWithAWarningAndIsUsable) {
    std::filesystem::create_directories(vorna_dir());
    {
        std::ofstream garbage(store_file());
        for (int i = 0; i < 64; ++i) garbage << "this is no database, only text written by someone else\n";
    }
    auto parts = bootstrap();
    ASSERT_TRUE(parts.has_value()) << parts.error();

    auto warnings = store_lines(log_, G_LOG_LEVEL_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(
        "store was corrupt; wiped and reopened, the offline cache is gone (store error: "))
        << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(")")) << warnings[0];
    EXPECT_TRUE(store_lines(log_, G_LOG_LEVEL_MESSAGE).empty());

    auto rows = store::list_notifications(*parts->store, store::NotificationQuery{});
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    EXPECT_TRUE(rows->empty());
    std::ifstream file(store_file(), std::ios::binary);
    std::string header(15, '\0');
    file.read(header.data(), 15);
    EXPECT_EQ(header, "SQLite format 3") << "the file was not made a database again";
    EXPECT_EQ(permission_bits(store_file()), 0600u);
}

TEST_F(CoreBootstrapTest, UnusableStoreFileFallsBackToMemoryWithACriticalLine) {
    // A directory where the file should be: unusable even for root.
    std::filesystem::create_directories(store_file());
    auto parts = bootstrap();
    ASSERT_TRUE(parts.has_value()) << parts.error();

    auto criticals = store_lines(log_, G_LOG_LEVEL_CRITICAL);
    ASSERT_EQ(criticals.size(), 1u);
    EXPECT_TRUE(criticals[0].starts_with(
        "store degraded to in-memory; nothing will persist past this session (store error: "))
        << criticals[0];
    EXPECT_TRUE(criticals[0].ends_with(")")) << criticals[0];
    EXPECT_TRUE(store_lines(log_, G_LOG_LEVEL_WARNING).empty());

    auto rows = store::list_notifications(*parts->store, store::NotificationQuery{});
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    EXPECT_TRUE(std::filesystem::is_directory(store_file())) << "the directory must be left alone";
}

// The data directory cannot be made: the system's text, not a store error,
// and nothing further is built (no device-id or credential file appears).
TEST_F(CoreBootstrapTest, DataDirectoryThatCannotBeMadeFailsWithItsIoText) {
    struct Case {
        const char* name;
        std::filesystem::path regular_file;  // relative to the data directory
    };
    for (const Case& c :
         {Case{"vorna is a regular file", "vorna"}, Case{"the data directory is a regular file", ""}}) {
        SCOPED_TRACE(c.name);
        TempDir base;
        const std::filesystem::path data = std::filesystem::path(base.path()) / "data";
        std::filesystem::create_directories(data);
        const std::filesystem::path blocker = c.regular_file.empty() ? data : data / c.regular_file;
        if (c.regular_file.empty()) std::filesystem::remove(data);
        std::ofstream(blocker) << "not a directory";

        BootstrapOptions seam;
        seam.data_dir = data.string();
        log_.clear();
        auto parts = bootstrap(std::move(seam));
        ASSERT_FALSE(parts.has_value());
        EXPECT_FALSE(parts.error().empty());
        EXPECT_FALSE(parts.error().starts_with("store error")) << parts.error();
        if (!c.regular_file.empty()) {
            EXPECT_EQ(parts.error(), (data / "vorna").string() + " is not a directory");
        } else {
            EXPECT_EQ(parts.error(), std::make_error_code(std::errc::not_a_directory).message());
        }
        EXPECT_TRUE(store_lines(log_, G_LOG_LEVEL_MESSAGE).empty());
        EXPECT_TRUE(std::filesystem::is_regular_file(blocker)) << "the file must be left alone";
    }
}

// The extra CA file reaches both transports: one they cannot use stops the
// bootstrap with the transport's text instead of a core that trusts less
// than its build said. Unset, the build's own setting applies, which a test
// build leaves empty.
TEST_F(CoreBootstrapTest, ExtraCaFileIsHandedToTheTransports) {
    TempDir files;
    const std::string missing = files.path() + "/missing.pem";
    const std::string no_certificate = files.path() + "/empty.pem";
    std::ofstream(no_certificate) << "not a certificate\n";
    struct Case {
        std::optional<std::string> extra_ca_file;
        std::optional<std::string> error;  // none: the bootstrap succeeds
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {missing, "transport error: the extra CA file " + missing + " cannot be read"},
        {no_certificate, "transport error: the extra CA file " + no_certificate + " holds no certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra_ca_file.value_or("(unset)"));
        TempDir data;
        BootstrapOptions seam;
        seam.data_dir = data.path();
        seam.extra_ca_file = c.extra_ca_file;
        auto parts = bootstrap(std::move(seam));
        if (!c.error) {
            EXPECT_TRUE(parts.has_value()) << parts.error();
        } else {
            ASSERT_FALSE(parts.has_value());
            EXPECT_EQ(parts.error(), *c.error);
        }
    }
}

// A data directory that exists from before with a wider mode is made the
// user's alone at start; a link in its place is not used: the bootstrap
// fails as when the directory cannot be made, and the link's target stays
// as it was.
TEST_F(CoreBootstrapTest, ExistingDataDirectoryIsMadePrivateAndALinkIsRefused) {
    std::filesystem::create_directories(vorna_dir());
    ASSERT_EQ(::chmod(vorna_dir().c_str(), 0755), 0);
    auto parts = bootstrap();
    ASSERT_TRUE(parts.has_value()) << parts.error();
    EXPECT_EQ(permission_bits(vorna_dir()), 0700u);
    parts = std::unexpected(std::string("released"));

    TempDir base;
    const std::filesystem::path data = std::filesystem::path(base.path()) / "data";
    const std::filesystem::path elsewhere = std::filesystem::path(base.path()) / "elsewhere";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(elsewhere);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
    std::filesystem::create_directory_symlink(elsewhere, data / "vorna");
    BootstrapOptions seam;
    seam.data_dir = data.string();
    log_.clear();
    auto linked = bootstrap(std::move(seam));
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error(), (data / "vorna").string() + " is a symbolic link");
    EXPECT_EQ(permission_bits(elsewhere), 0755u);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "nothing is written behind the link";
}

TEST_F(CoreBootstrapTest, UpdateCheckerOnlyForAppImageBuilds) {
    struct Case {
        std::optional<std::string> flatpak_id;
        std::optional<std::string> appimage;
        desktop::PackagingKind kind;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, desktop::PackagingKind::Other},
        {std::nullopt, "/opt/Vorna.AppImage", desktop::PackagingKind::AppImage},
        {"", "/opt/Vorna.AppImage", desktop::PackagingKind::AppImage},
        {"com.vornaapp.Vorna", "/opt/Vorna.AppImage", desktop::PackagingKind::Flatpak},
        {"com.vornaapp.Vorna", std::nullopt, desktop::PackagingKind::Flatpak},
        {std::nullopt, "", desktop::PackagingKind::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("FLATPAK_ID=") + c.flatpak_id.value_or("(unset)") +
                     " APPIMAGE=" + c.appimage.value_or("(unset)"));
        ScopedEnv flatpak("FLATPAK_ID", c.flatpak_id);
        ScopedEnv appimage("APPIMAGE", c.appimage);
        EXPECT_EQ(update_packaging_kind(HostEnvironment{}), c.kind);

        TempDir data;
        BootstrapOptions seam;
        seam.data_dir = data.path();
        auto parts = bootstrap(std::move(seam));
        ASSERT_TRUE(parts.has_value()) << parts.error();
        const bool appimage_build = c.kind == desktop::PackagingKind::AppImage;
        ASSERT_EQ(static_cast<bool>(parts->update_checker), appimage_build);
        if (appimage_build) {
            EXPECT_EQ(parts->update_checker->transport, parts->core->http) << "one HTTP client for all";
            EXPECT_TRUE(parts->update_checker->manifest_url.starts_with("https://"));
        }
    }
}

TEST_F(CoreBootstrapTest, NoDeviceIdMeansNoRegistrationIdentity) {
    // No device-id file can be read and no machine id exists to derive one.
    std::filesystem::create_directories(vorna_dir() / "device-id");
    BootstrapOptions seam = options();
    seam.machine_id_path = (std::filesystem::path(data_.path()) / "no-machine-id").string();
    auto parts = bootstrap(std::move(seam));
    ASSERT_TRUE(parts.has_value()) << parts.error();

    EXPECT_FALSE(parts->device_identity.device_id.has_value());
    EXPECT_FALSE(parts->device_identity.host_name.empty());
    auto identity = parts->core->registration_identity.with([](auto& value) { return value; });
    EXPECT_FALSE(identity.has_value());
    EXPECT_FALSE(core::registration_needed(*parts->core));
}

// Every request carries the interface language when there is a usable one;
// a C locale gives none rather than a made-up tag.
TEST_F(CoreBootstrapTest, AcceptLanguageFollowsTheInterfaceLanguage) {
    struct Case {
        std::optional<std::string> language;
        std::string lc_all;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"de_DE.UTF-8:en", "de_DE.UTF-8", "de-DE"},
        {std::nullopt, "C", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lc_all);
        ScopedEnv language("LANGUAGE", c.language);
        ScopedEnv lc_all("LC_ALL", c.lc_all);
        ScopedEnv lc_messages("LC_MESSAGES", std::nullopt);
        ScopedEnv lang("LANG", std::nullopt);
        TempDir data;
        BootstrapOptions seam;
        seam.data_dir = data.path();
        auto parts = bootstrap(std::move(seam));
        ASSERT_TRUE(parts.has_value()) << parts.error();
        EXPECT_EQ(parts->core->config.accept_language, c.expected);
    }
}

// The credential store's report_failure hook reaches crash reporting with
// the operation's sentence as the kind and the failure's kind as detail, and
// never the failure's text (it can name the user's files).
TEST_F(CoreBootstrapTest, CredentialFailuresAreReportedToCrashCapture) {
    std::filesystem::create_directories(vorna_dir() / "credentials");
    std::vector<std::pair<std::string, std::string>> captured;
    BootstrapOptions seam = options();
    seam.capture = [&captured](std::string kind, std::string detail) {
        captured.emplace_back(std::move(kind), std::move(detail));
    };
    auto parts = bootstrap(std::move(seam));
    ASSERT_TRUE(parts.has_value()) << parts.error();
    ASSERT_TRUE(captured.empty());

    auto loaded = async::block_on(parts->credential_store->load(), 10s);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(std::holds_alternative<core::CredentialLoadFailed>(*loaded));
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].first, "credential store load failed");
    EXPECT_EQ(captured[0].second, "IsADirectory");

    auto cleared = async::block_on(parts->credential_store->clear(), 10s);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_FALSE(cleared->has_value());
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(captured[1].first, "credential store clear failed");
    EXPECT_EQ(captured[1].second, "IsADirectory");
}

}  // namespace
}  // namespace vorna::host
