// The Background portal against the fake portal: the request's options and
// every outcome.

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/background_portal.h"
#include "portal_test_support.h"
#include "test_log_capture.h"

namespace vorna::desktop {
namespace {

// request() runs one background request to its end, and options() builds the client's set-up for a
// given flatpak-info path. A path that exists stands for running inside Flatpak, a missing one for
// the host.
class BackgroundPortalTest : public test::PortalTest {
  protected:
    std::expected<BackgroundGrant, std::string> request(PortalBackground& portal_client, bool autostart,
                                                        bool hidden) {
        auto result = runner->run(portal_client.request_background(autostart, hidden));
        EXPECT_TRUE(result.has_value());
        // A run that hit the limit becomes an error text, so callers have one result to check
        // instead of an optional around an expected.
        return result ? *result : std::unexpected(std::string("did not finish"));
    }
    BackgroundPortalOptions options(std::string flatpak_info) {
        BackgroundPortalOptions o;
        // Short limits, so the case in which no response comes ends quickly.
        o.timeouts = PortalTimeouts{2'000, std::chrono::milliseconds(300)};
        o.flatpak_info_path = std::move(flatpak_info);
        return o;
    }
    test::TempDir dir;
};

TEST_F(BackgroundPortalTest, OptionsCarryTokenReasonAutostartAndCommandLine) {
    const std::string flatpak_info = dir.path() + "/flatpak-info";
    const std::string no_flatpak = dir.path() + "/missing";
    std::ofstream(flatpak_info) << "[Application]\n";
    const std::string executable = *running_executable_path();
    // Outside Flatpak the command line names the running executable, or the AppImage in the third
    // row. Inside Flatpak the AppImage path changes nothing: the fourth row sends no command line
    // at all, and the fifth, which asks for hidden, names `vorna` with `--hidden`.
    const struct {
        const std::string* flatpak;
        std::optional<std::string> appimage;
        bool autostart;
        bool hidden;
        std::string options;
    } cases[] = {
        {&no_flatpak, std::nullopt, true, false,
         R"({"handle_token":"vorna_autostart_0","reason":"settings_autostart_portal_reason","autostart":true,"commandline":[")" +
             executable + R"("]})"},
        {&no_flatpak, "", true, true,
         R"({"handle_token":"vorna_autostart_1","reason":"settings_autostart_portal_reason","autostart":true,"commandline":[")" +
             executable + R"(","--hidden"]})"},
        {&no_flatpak, "/opt/apps/Vorna.AppImage", false, true,
         R"({"handle_token":"vorna_autostart_2","reason":"settings_autostart_portal_reason","autostart":false,"commandline":["/opt/apps/Vorna.AppImage","--hidden"]})"},
        {&flatpak_info, "/opt/apps/Vorna.AppImage", true, false,
         R"({"handle_token":"vorna_autostart_0","reason":"settings_autostart_portal_reason","autostart":true})"},
        {&flatpak_info, std::nullopt, true, true,
         R"({"handle_token":"vorna_autostart_1","reason":"settings_autostart_portal_reason","autostart":true,"commandline":["vorna","--hidden"]})"},
    };
    // One client per Flatpak setting; each client's tokens count on.
    PortalBackground flatpak_client(options(flatpak_info));
    // The token suffixes come from the client, not from the portal: the three rows on this client
    // end in 0, 1 and 2, and the two Flatpak rows start at 0 again. Resetting the portal between
    // rows does not touch them.
    PortalBackground host_client(options(no_flatpak));
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(row++);
        portal->reset();
        test::ScopedEnv appimage("APPIMAGE", c.appimage);
        auto grant =
            request(c.flatpak == &flatpak_info ? flatpak_client : host_client, c.autostart, c.hidden);
        ASSERT_TRUE(grant.has_value()) << grant.error();
        const auto calls = portal->calls_of("RequestBackground");
        ASSERT_EQ(calls.size(), 1u);
        // A text comparison, so the order of the option keys matters as well as their values.
        EXPECT_EQ(calls[0].args_json, "[\"\"," + c.options + "]");
    }
}

// The grant reads {background, autostart}. Results count only as real booleans: "yes" and 1 both
// give false. With code 2 and a request to turn autostart off, the expected grant is {false,
// true}; code 1, a malformed response and a missing one give {false, false}.
TEST_F(BackgroundPortalTest, Outcomes) {
    const struct {
        const char* knobs;
        bool autostart;
        BackgroundGrant grant;
    } cases[] = {
        {R"({"background": {"results": {"background": true, "autostart": true}}})", true, {true, true}},
        {R"({"background": {"results": {"background": true}}})", true, {true, false}},
        {R"({"background": {"results": {"background": "yes", "autostart": 1}}})", true, {false, false}},
        {R"({"background": {"code": 1}})", true, {false, false}},
        {R"({"background": {"code": 2}})", false, {false, true}},
        {R"({"background": {"response": "malformed"}})", true, {false, false}},
        {R"({"background": {"response": "none"}})", true, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.knobs);
        portal->reset();
        // Configured after the reset, which would otherwise put the defaults back.
        portal->configure(c.knobs);
        test::LogCapture log;
        PortalBackground client(options(dir.path() + "/missing"));
        auto grant = request(client, c.autostart, false);
        ASSERT_TRUE(grant.has_value()) << grant.error();
        EXPECT_EQ(*grant, c.grant);
        // A refusal or a bad or missing response is an ordinary outcome and must not log a
        // warning, unlike the failing call in the next test.
        EXPECT_TRUE(log.texts_at(G_LOG_LEVEL_WARNING).empty());
    }
}

TEST_F(BackgroundPortalTest, AFailingCallWarnsAndReturnsTheErrorText) {
    portal->configure(R"({"background": {"call": "fail"}})");
    test::LogCapture log;
    PortalBackground client(options(dir.path() + "/missing"));
    auto grant = request(client, true, false);
    ASSERT_FALSE(grant.has_value());
    EXPECT_NE(grant.error().find("the fake portal refuses this call"), std::string::npos) << grant.error();
    const auto warnings = log.texts_at(G_LOG_LEVEL_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    // The warning wraps the very text returned to the caller, so log and error must agree.
    EXPECT_EQ(warnings[0], "the background portal is not answering (" + grant.error() + ")");
}

TEST_F(BackgroundPortalTest, StatusIsAPlainCallWhoseFailureIsOnlyAMessage) {
    PortalBackground client(options(dir.path() + "/missing"));
    {
        test::LogCapture log;
        // has_value() here says just that the task ended; the log is what shows how the call went.
        ASSERT_TRUE(runner->run(client.set_background_status()).has_value());
        EXPECT_TRUE(log.lines().empty());
        const auto calls = portal->calls_of("SetStatus");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args_json, R"([{"message":"settings_background_portal_status"}])");
    }
    // The same client tries again with the call refused. The task still completes, and one line at
    // message level tells of the refusal.
    portal->configure(R"({"setstatus": {"call": "fail"}})");
    test::LogCapture log;
    ASSERT_TRUE(runner->run(client.set_background_status()).has_value());
    const auto messages = log.texts_at(G_LOG_LEVEL_MESSAGE);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("the desktop took no background status (")) << messages[0];
    EXPECT_NE(messages[0].find("Only sandboxed applications can set background status"), std::string::npos);
}

}  // namespace
}  // namespace vorna::desktop
