// Crash reporting against a loopback HTTPS collector with a throwaway CA.

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../desktop/test_log_capture.h"
#include "host/crash_reporting.h"
#include "loopback.h"
#include "python_server.h"
#include "throwaway_ca.h"

namespace {

using vorna::host::CrashReportingOptions;

// Sends crash events to a local Python collector over TLS and judges them by what that collector
// wrote down. The suite shares one CA, while each test gets its own directory, server, event log
// and marker path. options() ties these into a configuration, crash_reporting_init() turns it into
// a handle, and recorded() reads the log back. close() has to come before recorded(), because
// events may still be on their way until then.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

class CrashReporting : public ::testing::Test {
  protected:
    // The trust variables have to be in place before the TLS library loads its default roots, so
    // they are set once here, ahead of the first test. Without the CA file the collector's
    // certificate would be refused and no event would arrive.
    static void SetUpTestSuite() {
        auto ca = vorna::test::ThrowawayCa::create();
        ASSERT_TRUE(ca.has_value()) << ca.error();
        ca_ = new vorna::test::ThrowawayCa(std::move(*ca));
        setenv("SSL_CERT_FILE", ca_->ca_certificate().c_str(), 1);
        unsetenv("SSL_CERT_DIR");
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }

    // Paths are fresh for each test, so an event or marker left by one can't be counted in the
    // next. If the server fails to start, the test body, which relies on server_, is skipped.
    void SetUp() override {
        dir_ = g_dir_make_tmp("vorna-crash-XXXXXX", nullptr);
        log_path_ = std::string(dir_) + "/events.jsonl";
        auto server = vorna::test::PythonServer::start(
            vorna::test::source_path("tests/host/test_crash_collector.py"),
            {"--cert", ca_->server_certificate(), "--key", ca_->server_key(), "--log", log_path_});
        ASSERT_TRUE(server.has_value()) << server.error();
        server_.emplace(std::move(*server));
        unsetenv("FLATPAK_ID");
        unsetenv("APPIMAGE");
    }
    void TearDown() override {
        server_.reset();
        g_remove(log_path_.c_str());
        g_remove(marker_path().c_str());
        g_rmdir(dir_);
        g_free(dir_);
    }

    // The baseline that tests copy and alter. The key goes in the user part of the URL, from where
    // reporting must move it to a header. server_ must be set, as its port is read here.
    CrashReportingOptions options() const {
        CrashReportingOptions options;
        options.collector_url = "https://" + std::string(kKey) +
                                "@127.0.0.1:" + std::to_string(server_->port()) + "/api/42/report";
        options.marker_path = marker_path();
        options.close_timeout = std::chrono::seconds(10);
        return options;
    }
    // SetUp() doesn't create the state directory, so reporting has to make it before a marker can
    // be written.
    std::string marker_path() const { return std::string(dir_) + "/state/crash-marker"; }

    std::vector<std::string> recorded() const {
        std::vector<std::string> lines;
        std::ifstream in(log_path_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    static vorna::test::ThrowawayCa* ca_;
    gchar* dir_ = nullptr;
    std::string log_path_;
    std::optional<vorna::test::PythonServer> server_;
};

vorna::test::ThrowawayCa* CrashReporting::ca_ = nullptr;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// An empty variable counts as unset: with FLATPAK_ID empty and APPIMAGE set the answer is
// AppImage, and with both empty it is source. When both are filled, Flatpak wins.
TEST(CrashDistribution, FlatpakThenAppImageThenSource) {
    struct Case {
        const char* flatpak_id;  // null = unset
        const char* appimage;
        const char* expected;
    };
    for (const Case& c : {Case{"com.vornaapp.Vorna", "/x.AppImage", "Flatpak"},
                          Case{"", "/x.AppImage", "AppImage"}, Case{nullptr, "/x.AppImage", "AppImage"},
                          Case{"", "", "source"}, Case{nullptr, nullptr, "source"}}) {
        c.flatpak_id ? setenv("FLATPAK_ID", c.flatpak_id, 1) : unsetenv("FLATPAK_ID");
        c.appimage ? setenv("APPIMAGE", c.appimage, 1) : unsetenv("APPIMAGE");
        EXPECT_EQ(vorna::host::crash_distribution(), c.expected);
    }
    unsetenv("FLATPAK_ID");
    unsetenv("APPIMAGE");
    EXPECT_EQ(vorna::host::crash_release(), "com.vornaapp.Vorna@2.0.0.1481");
}

TEST_F(CrashReporting, EventsCarryTheirMessageFingerprintAndReleaseButNeverTheKey) {
    setenv("FLATPAK_ID", "", 1);
    setenv("APPIMAGE", "/opt/Vorna.AppImage", 1);
    vorna::test::LogCapture log;
    // Nothing is bound yet: dropped.
    vorna::host::capture_crash_message("too early", "x");
    auto handle = vorna::host::crash_reporting_init(options());
    ASSERT_TRUE(handle->enabled());
    vorna::host::capture_crash_message("the sync driver exited", "request timed out");
    vorna::host::capture_crash_message("the sync driver exited", "connection refused");
    handle->close();
    // Closed: dropped.
    vorna::host::capture_crash_message("too late", "x");

    const auto events = recorded();
    ASSERT_EQ(events.size(), 2u);
    const char* details[] = {"request timed out", "connection refused"};
    for (std::size_t i = 0; i < events.size(); ++i) {
        const std::string& event = events[i];
        SCOPED_TRACE(event);
        // The collector logs a JSON object whose body is itself JSON in a string. Fields of the
        // request therefore match with plain quotes and fields of the event with escaped ones.
        EXPECT_TRUE(contains(event, R"("path": "/api/42/report")"));
        EXPECT_TRUE(
            contains(event, std::string(R"(\"message\":\"the sync driver exited: )") + details[i] + R"(\")"));
        // The fingerprint leaves out the detail, so both failures share one although their
        // messages differ.
        EXPECT_TRUE(contains(event, R"(\"fingerprint\":[\"the sync driver exited\"])"));
        EXPECT_TRUE(contains(event, R"(\"level\":\"error\")"));
        EXPECT_TRUE(contains(event, R"(\"release\":\"com.vornaapp.Vorna@2.0.0.1481\")"));
        EXPECT_TRUE(contains(event, R"(\"environment\":\"production\")"));
        EXPECT_TRUE(contains(event, R"(\"distribution\":\"AppImage\")"));
        EXPECT_TRUE(contains(event, R"(\"event_id\":\")"));
        // The key goes in its header only, never in what the event says.
        EXPECT_TRUE(contains(event, std::string(R"("x-vorna-crash-key": ")") + kKey + "\""));
        // The line also holds the headers, where the key belongs, so only the part from the body
        // on is searched for it.
        const std::string body = event.substr(event.find(R"("body": )"));
        EXPECT_FALSE(contains(body, kKey));
        EXPECT_FALSE(contains(event, "authorization"));
    }
    EXPECT_NE(events[0].substr(events[0].find("event_id")), events[1].substr(events[1].find("event_id")));
    for (const auto& line : log.lines()) EXPECT_FALSE(contains(line.text, kKey)) << line.text;
    unsetenv("APPIMAGE");
    unsetenv("FLATPAK_ID");
}

TEST_F(CrashReporting, ACollectorThatIsDownDelaysExitByAtMostTheTimeOut) {
    auto silent = vorna::test::LoopbackListener::silent();
    ASSERT_TRUE(silent.ok());
    CrashReportingOptions down = options();
    down.collector_url =
        "https://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(silent.port()) + "/r";
    down.close_timeout = std::chrono::milliseconds(500);
    vorna::test::LogCapture log;
    auto handle = vorna::host::crash_reporting_init(down);
    vorna::host::capture_crash_message("the sync driver exited", "x");
    vorna::host::capture_crash_message("the sync driver exited", "y");
    // The clock starts after both captures, so it measures close() alone. With a 500 ms limit,
    // less than 400 ms would mean that it hadn't waited, and the upper bound leaves a second for a
    // slow machine.
    const gint64 start = g_get_monotonic_time();
    handle->close();
    const gint64 elapsed_ms = (g_get_monotonic_time() - start) / 1000;
    EXPECT_GE(elapsed_ms, 400);
    EXPECT_LT(elapsed_ms, 1500);
    for (const auto& line : log.lines()) EXPECT_FALSE(contains(line.text, kKey)) << line.text;
}

TEST_F(CrashReporting, AnEmptyOrUnsafeAddressTurnsReportingOff) {
    CrashReportingOptions off = options();
    off.collector_url = "";
    EXPECT_FALSE(vorna::host::crash_reporting_init(off)->enabled());
    // Capturing starts after the empty URL was tried, so the single line counted below belongs to
    // the http one.
    vorna::test::LogCapture log;
    off.collector_url =
        "http://" + std::string(kKey) + "@127.0.0.1:1/r";  // the key would travel in the clear
    EXPECT_FALSE(vorna::host::crash_reporting_init(off)->enabled());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_FALSE(contains(log.lines()[0].text, kKey));
}

TEST_F(CrashReporting, AFatalSignalIsReportedAtTheNextStart) {
    // The fast style forks and runs the statement directly, so the child shares this test's
    // directory. A style that runs the test again from its beginning would go through SetUp() and
    // leave the marker elsewhere.
    GTEST_FLAG_SET(death_test_style, "fast");
    const CrashReportingOptions crash_options = options();
    // The child must still die of SIGSEGV, so the crash handling may write its marker but not
    // swallow the signal.
    EXPECT_EXIT(
        {
            auto handle = vorna::host::crash_reporting_init(crash_options);
            raise(SIGSEGV);
        },
        testing::KilledBySignal(SIGSEGV), "");
    ASSERT_TRUE(g_file_test(marker_path().c_str(), G_FILE_TEST_EXISTS));

    // The second start finds the marker, reports it and removes the file, so one crash is reported
    // once.
    auto handle = vorna::host::crash_reporting_init(options());
    handle->close();
    EXPECT_FALSE(g_file_test(marker_path().c_str(), G_FILE_TEST_EXISTS));
    const auto events = recorded();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(
        contains(events[0], R"(\"message\":\"the program ended on a fatal signal: signal 11 (SIGSEGV)\")"))
        << events[0];
    EXPECT_TRUE(contains(events[0], R"(\"fingerprint\":[\"the program ended on a fatal signal\"])"))
        << events[0];
}

}  // namespace
