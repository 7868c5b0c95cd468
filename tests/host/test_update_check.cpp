// The update check: reading the manifest and comparing versions, and whole
// checks through the real HTTP transport against a loopback HTTPS manifest
// server (throwaway CA through SSL_CERT_FILE): offers, revalidation with the
// entity tag, malformed and refused answers, and the daily schedule on
// virtual time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/block_on.h"
#include "async/manual_clock.h"
#include "async/wait.h"
#include "config.h"
#include "host/update_check.h"
#include "loopback.h"
#include "port_fakes.h"
#include "python_server.h"
#include "throwaway_ca.h"
#include "transport/http.h"
#include "transport/runtime.h"

namespace vorna::host {
namespace {

using Offer = std::optional<std::string>;

// Version or appimage given twice, or of the wrong type, makes the manifest unreadable, while
// unknown members are skipped even when repeated and the later of two entries for one architecture
// wins. Expected artifacts are empty although some bodies carry a url, so the comparison rests on
// the version and the architecture names.
TEST(DecodeRelease, ReadsTheManifestsItShould) {
    struct Case {
        const char* name;
        const char* body;
        std::optional<Release> expected;  // none: unreadable
    };
    const Case cases[] = {
        {"version and artifact", R"({"version":"2.0.0.1482","appimage":{"x86_64":{"url":"u","sha256":"s"}}})",
         Release{"2.0.0.1482", {{"x86_64", {}}}}},
        {"no appimage member", R"({"version":"2.1"})", Release{"2.1", {}}},
        {"an empty array as artifact", R"( {"appimage":{"aarch64":[]},"version":"3"} )",
         Release{"3", {{"aarch64", {}}}}},
        {"unknown members skipped", R"({"notes":{"a":[1,2,{"b":null}]},"version":"1","x":1,"x":2})",
         Release{"1", {}}},
        {"a later architecture entry replaces an earlier one",
         R"({"version":"1","appimage":{"x86_64":{},"x86_64":{"url":"v"}}})", Release{"1", {{"x86_64", {}}}}},
        {"missing version", R"({"appimage":{}})", std::nullopt},
        {"version twice", R"({"version":"1","version":"2"})", std::nullopt},
        {"appimage twice", R"({"version":"1","appimage":{},"appimage":{}})", std::nullopt},
        {"version not a text", R"({"version":2})", std::nullopt},
        {"appimage null", R"({"version":"1","appimage":null})", std::nullopt},
        {"artifact not an object", R"({"version":"1","appimage":{"x86_64":"url"}})", std::nullopt},
        {"artifact a non-empty array", R"({"version":"1","appimage":{"x86_64":["url"]}})", std::nullopt},
        {"not an object", R"(["1"])", std::nullopt},
        {"trailing characters", R"({"version":"1"} x)", std::nullopt},
        {"two values", R"({"version":"1"}{"version":"2"})", std::nullopt},
        {"empty", "", std::nullopt},
        {"cut short", R"({"version":"1")", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_release(c.body);
        if (c.expected) {
            // The assertion must come before the dereference below. decoded.error() is evaluated
            // only when it fails, since reading the error of a result that holds a value is
            // undefined.
            ASSERT_TRUE(decoded.has_value()) << decoded.error();
            EXPECT_EQ(*decoded, *c.expected);
        } else {
            EXPECT_FALSE(decoded.has_value());
        }
    }
}

// Versions are compared part by part as numbers, a missing part counting as 0: against 2.0.0.1481,
// the text 2.0.0.1481.0 is equal and not offered, while 2.0.0.1481.0.1 is newer. One part that
// does not read as an unsigned 64-bit number rejects the version. The offer is the text as
// published, signs and leading zeros included.
TEST(NewerReleaseVersion, ComparesDottedVersionsForThisArchitecture) {
    struct Case {
        const char* version;
        bool has_architecture;
        Offer expected;
    };
    const Case cases[] = {
        {"2.0.0.1482", true, "2.0.0.1482"},
        {"2.0.1", true, "2.0.1"},
        {"3", true, "3"},
        {"+2.0.+0.01482", true, "+2.0.+0.01482"},  // signs and leading zeros read as numbers
        {"2.0.0.1481.0.1", true, "2.0.0.1481.0.1"},
        {"2.0.0.1481", true, std::nullopt},
        {"2.0.0.1481.0", true, std::nullopt},
        {"2.0.0", true, std::nullopt},
        {"1.99.99.99999", true, std::nullopt},
        {"v2.1", true, std::nullopt},
        {"2.1-beta", true, std::nullopt},
        {"2..1", true, std::nullopt},
        {"2.1.", true, std::nullopt},
        {"", true, std::nullopt},
        {"-3", true, std::nullopt},
        {"+", true, std::nullopt},
        {"2. 1", true, std::nullopt},
        {"18446744073709551615", true, "18446744073709551615"},
        {"18446744073709551616", true, std::nullopt},  // above the 64-bit range
        {"2.0.0.1482", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Release release{c.version, {}};
        // The other architecture is present in each row, so the row without x86_64 tests that an
        // artifact for this very architecture is required, not merely that the map has an entry.
        release.appimage["aarch64"] = {};
        if (c.has_architecture) release.appimage["x86_64"] = {};
        EXPECT_EQ(newer_release_version("2.0.0.1481", "x86_64", release), c.expected);
    }
    // An unreadable current version offers nothing.
    EXPECT_EQ(newer_release_version("2.0-dev", "x86_64", Release{"9", {{"x86_64", {}}}}), std::nullopt);
}

TEST(HeaderValue, MatchesNamesWithoutCaseAndTakesTheFirst) {
    // Two spellings of one name are listed, so asking for ETag tells the first match from an
    // exact-case match, which would have given "b".
    const std::vector<transport::HttpHeader> headers = {
        {"content-type", "application/json"}, {"etag", "\"a\""}, {"ETag", "\"b\""}};
    EXPECT_EQ(header_value(headers, "ETag"), "\"a\"");
    EXPECT_EQ(header_value(headers, "CONTENT-TYPE"), "application/json");
    EXPECT_EQ(header_value(headers, "etags"), std::nullopt);
    EXPECT_EQ(header_value({}, "etag"), std::nullopt);
}

TEST(UpdateCheckerNew, ExistsOnlyForAppImageBuildsWithAnHttpsManifest) {
    // Building a checker does not need a transport, so null will do here; the packaging kind
    // decides between a checker and null.
    EXPECT_NE(update_checker_new(nullptr, desktop::PackagingKind::AppImage), nullptr);
    EXPECT_EQ(update_checker_new(nullptr, desktop::PackagingKind::Flatpak), nullptr);
    EXPECT_EQ(update_checker_new(nullptr, desktop::PackagingKind::Other), nullptr);
    const auto checker = update_checker_new(nullptr, desktop::PackagingKind::AppImage);
    ASSERT_NE(checker, nullptr);
    EXPECT_EQ(checker->manifest_url, VORNA_RELEASE_MANIFEST_URL);
    EXPECT_EQ(checker->current_version, VORNA_VERSION);

    // Besides other schemes and a bare file name, the list has https addresses without a host,
    // which must be refused as well. The capital HTTPS further down is accepted, so the scheme is
    // compared without case.
    for (const char* url : {"http://download.example/linux/latest.json", "file:///tmp/latest.json",
                            "https:///latest.json", "https://", "ftp://host/x", "latest.json"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(update_checker_for(nullptr, url, "1"), nullptr);
    }
    EXPECT_NE(update_checker_for(nullptr, "HTTPS://127.0.0.1:4/linux/latest.json", "1"), nullptr);
}

// --- whole checks against the loopback manifest server ----------------------

struct ManifestServer {
    // Members are destroyed in reverse order: the transport goes first, then the server, and last
    // the certificate authority whose certificate and key the server was started with.
    test::ThrowawayCa ca;
    test::PythonServer server;
    std::shared_ptr<transport::HttpTransport> transport;
};

// Starts the server once per process and hands out the same one afterwards; the static owns it. A
// failed start is kept as null and not tried again: the first call reports the reason, and later
// tests stop at the null check in SetUp.
ManifestServer* manifest_server() {
    static std::unique_ptr<ManifestServer> shared = []() -> std::unique_ptr<ManifestServer> {
        auto ca = test::ThrowawayCa::create();
        if (!ca) {
            ADD_FAILURE() << ca.error();
            return nullptr;
        }
        auto server =
            test::PythonServer::start(test::source_path("tests/host/manifest_server.py"),
                                      {"--cert", ca->server_certificate(), "--key", ca->server_key()});
        if (!server) {
            ADD_FAILURE() << server.error();
            return nullptr;
        }
        // Before the transport reads its TLS settings; no proxy may carry
        // loopback requests elsewhere.
        setenv("SSL_CERT_FILE", ca->ca_certificate().c_str(), 1);
        unsetenv("SSL_CERT_DIR");
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            unsetenv(name);
        }
        auto runtime = transport::shared_runtime();
        if (!runtime) {
            ADD_FAILURE() << "no transport runtime";
            return nullptr;
        }
        auto transport = transport::http_transport_new(*runtime);
        if (!transport) {
            ADD_FAILURE() << transport::transport_error_text(transport.error());
            return nullptr;
        }
        return std::make_unique<ManifestServer>(
            ManifestServer{std::move(*ca), std::move(*server), std::move(*transport)});
    }();
    return shared.get();
}

// Plays the window and keeps each answer in order, including an absent version, so a test can
// count checks as well as compare offers.
class RecordingBanner final : public test::QuietWindowPort {
  public:
    void set_available_update(std::optional<std::string> version) override {
        offers.push_back(std::move(version));
        // Comes after the push, so that the waiting predicate finds the new count when it runs
        // again.
        waker.wake();
    }
    std::vector<Offer> offers;
    async::Waker waker;
};

struct LogLine {
    GLogLevelFlags level;
    // A copy, as GLib's message pointer is good only during the handler call.
    std::string text;
};

// Each test gets its own banner, checker and log but shares one running server. SetUp therefore
// resets the manifest and notes how many requests were already logged, and requests() leaves those
// out.
class UpdateCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fixture_ = manifest_server();
        ASSERT_NE(fixture_, nullptr);
        // An earlier test may have left a status or tag behind on the shared server.
        ASSERT_TRUE(configure(R"({"version":"1"})", std::nullopt, std::nullopt));
        banner_ = std::make_shared<RecordingBanner>();
        checker_ = update_checker_for(fixture_->transport, url("/linux/latest.json"), "2.0.0.1481", "x86_64");
        ASSERT_NE(checker_, nullptr);
        // requests_before_ is still 0 here, so the call returns the whole log. With five earlier
        // requests it becomes 5, and after two more checks requests() yields just the last two of
        // seven.
        requests_before_ = requests().size();
        log_handler_ = g_log_set_handler(
            "vorna", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
            [](const gchar*, GLogLevelFlags level, const gchar* message, gpointer data) {
                // The mask strips the fatal and recursion bits, so that the level can be compared
                // with G_LOG_LEVEL_DEBUG directly.
                static_cast<std::vector<LogLine>*>(data)->push_back(
                    {GLogLevelFlags(level & G_LOG_LEVEL_MASK), message});
            },
            &log_);
    }
    void TearDown() override {
        // The handler holds a pointer to log_, so it must go before the fixture does. TearDown
        // runs even when SetUp stopped early, and the id is then still 0.
        if (log_handler_ != 0) g_log_remove_handler("vorna", log_handler_);
    }

    std::string url(const std::string& path) const { return fixture_->server.url("https", path); }

    // There are two layers of result: block_on's says whether the call ended within 20 seconds,
    // the inner one how the request went. Running out of time becomes a transport error, so that
    // callers look at one result.
    transport::HttpOutcome send(transport::HttpRequest request) {
        auto done =
            async::block_on(fixture_->transport->execute(std::move(request)), std::chrono::seconds(20));
        if (!done) return std::unexpected(transport::TransportError::other("test: out of time"));
        return std::move(*done);
    }

    // What the manifest server answers next.
    bool configure(std::string body, std::optional<std::string> etag, std::optional<int> status) {
        // An absent tag or status is sent as JSON null. A tag includes its own quotes, as HTTP
        // entity tags do, and quoted() escapes those inside the JSON string.
        std::string json = "{\"body\":" + quoted(body) + ",\"etag\":" + (etag ? quoted(*etag) : "null") +
                           ",\"status\":" + (status ? std::to_string(*status) : "null") + "}";
        transport::HttpRequest request;
        request.method = transport::HttpMethod::Put;
        request.url = url("/_manifest");
        request.headers = {{"content-type", "application/json"}};
        request.body = std::move(json);
        const auto answer = send(std::move(request));
        EXPECT_TRUE(answer.has_value() && answer->status == 204);
        return answer.has_value() && answer->status == 204;
    }

    // The If-None-Match values of the manifest requests since the test began.
    std::vector<std::string> requests() {
        transport::HttpRequest request;
        request.url = url("/_requests");
        const auto answer = send(std::move(request));
        std::vector<std::string> lines;
        if (!answer) return lines;
        std::string_view rest = answer->body;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            lines.emplace_back(rest.substr(0, end));
            // The last line may lack its newline. find then gives npos, and npos + 1 would wrap to
            // 0, removing nothing and looping for ever.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        return std::vector<std::string>(lines.begin() + std::min(requests_before_, lines.size()),
                                        lines.end());
    }

    // Escapes quotes and backslashes and nothing else, so callers must not pass control characters
    // such as a newline, which JSON forbids inside a string.
    static std::string quoted(const std::string& text) {
        std::string out = "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }

    // One whole check; the banner's answers so far.
    const std::vector<Offer>& check() {
        // Waits in real time, at most 20 seconds. The list returned belongs to the banner and
        // grows by one with each check, so expectations name the whole history of the test.
        EXPECT_TRUE(
            async::block_on(check_for_update(checker_, banner_), std::chrono::seconds(20)).has_value());
        return banner_->offers;
    }

    std::vector<std::string> debug_lines() const {
        std::vector<std::string> lines;
        for (const auto& line : log_) {
            EXPECT_EQ(line.level, G_LOG_LEVEL_DEBUG) << "the update check logs at DEBUG only: " << line.text;
            lines.push_back(line.text);
        }
        return lines;
    }

    ManifestServer* fixture_ = nullptr;
    std::shared_ptr<RecordingBanner> banner_;
    std::shared_ptr<UpdateChecker> checker_;
    std::size_t requests_before_ = 0;
    guint log_handler_ = 0;
    std::vector<LogLine> log_;
};

// Its last part is just one above the 2.0.0.1481 that SetUp gives the checker.
constexpr const char* kNewer = R"({"version":"2.0.0.1482","appimage":{"x86_64":{"url":"https://x/a"}}})";

TEST_F(UpdateCheckTest, ANewerReleaseIsOfferedTheSameOrAnOlderOneIsNot) {
    struct Step {
        const char* body;
        Offer offer;
    };
    // The third step offers 2.0.1 and the fourth withdraws it: each manifest is judged against the
    // checker's own version, not against the highest one seen. The last row is newer but has no
    // x86_64 entry.
    const Step steps[] = {
        {kNewer, "2.0.0.1482"},
        {R"({"version":"2.0.0.1481","appimage":{"x86_64":{}}})", std::nullopt},
        {R"({"version":"2.0.1","appimage":{"x86_64":[]}})", "2.0.1"},
        {R"({"version":"2.0.0","appimage":{"x86_64":{}}})", std::nullopt},
        {R"({"version":"2.1","appimage":{"aarch64":{}}})", std::nullopt},
    };
    std::vector<Offer> expected;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.body);
        ASSERT_TRUE(configure(step.body, std::nullopt, std::nullopt));
        expected.push_back(step.offer);
        EXPECT_EQ(check(), expected);
    }
    EXPECT_TRUE(debug_lines().empty());
}

TEST_F(UpdateCheckTest, ARevalidationAnswered304KeepsTheLastAnswer) {
    ASSERT_TRUE(configure(kNewer, "\"r1\"", std::nullopt));
    EXPECT_EQ(check(), (std::vector<Offer>{"2.0.0.1482"}));
    EXPECT_EQ(checker_->etag, "\"r1\"");
    // A 304 brings no manifest, so the repeated offer has to come from the one kept in
    // checker_->latest.
    EXPECT_EQ(check(), (std::vector<Offer>{"2.0.0.1482", "2.0.0.1482"}));
    // The first fetch asks nothing; the second revalidates and gets 304.
    EXPECT_EQ(requests(), (std::vector<std::string>{"(none)", "\"r1\""}));

    // A 200 without a tag clears it: the next request carries none.
    ASSERT_TRUE(
        configure(R"({"version":"2.0.0.1490","appimage":{"x86_64":{}}})", std::nullopt, std::nullopt));
    EXPECT_EQ(check().back(), "2.0.0.1490");
    EXPECT_EQ(checker_->etag, std::nullopt);
    check();
    // The third check still sent "r1", since the tag is dropped only once the untagged 200 has
    // arrived; the fourth shows the effect.
    EXPECT_EQ(requests(), (std::vector<std::string>{"(none)", "\"r1\"", "\"r1\"", "(none)"}));
    EXPECT_TRUE(debug_lines().empty());
}

TEST_F(UpdateCheckTest, AMalformedManifestChangesNothing) {
    ASSERT_TRUE(configure(kNewer, "\"r1\"", std::nullopt));
    check();
    const Release before = *checker_->latest;

    ASSERT_TRUE(
        configure(R"({"version":"9","version":"9","appimage":{"x86_64":{}}})", "\"r2\"", std::nullopt));
    EXPECT_EQ(check(), (std::vector<Offer>{"2.0.0.1482", "2.0.0.1482"}));
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{"the release manifest did not decode"}));
    EXPECT_EQ(checker_->latest, before);
    // Keeping "r1" matters: had "r2" been stored beside the old manifest, a later 304 would vouch
    // for content that was not taken over.
    EXPECT_EQ(checker_->etag, "\"r1\"");

    // The next check asks the same revalidation question again.
    check();
    EXPECT_EQ(requests(), (std::vector<std::string>{"(none)", "\"r1\"", "\"r1\""}));
}

TEST_F(UpdateCheckTest, OtherStatusesAndUnreachableManifestsKeepTheLastAnswer) {
    ASSERT_TRUE(configure(kNewer, std::nullopt, std::nullopt));
    check();
    ASSERT_TRUE(configure("", std::nullopt, 500));
    EXPECT_EQ(check(), (std::vector<Offer>{"2.0.0.1482", "2.0.0.1482"}));
    ASSERT_TRUE(configure("", std::nullopt, 404));
    check();

    // The same checker, now pointed at a port nothing listens on.
    checker_->manifest_url =
        "https://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/linux/latest.json";
    EXPECT_EQ(check(), (std::vector<Offer>{"2.0.0.1482", "2.0.0.1482", "2.0.0.1482", "2.0.0.1482"}));

    const auto lines = debug_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "the release manifest answered 500");
    EXPECT_EQ(lines[1], "the release manifest answered 404");
    EXPECT_TRUE(lines[2].starts_with("the release manifest was not reached (could not connect: "))
        << lines[2];
    EXPECT_TRUE(lines[2].ends_with(")"));
}

TEST_F(UpdateCheckTest, AFirstCheckThatFailsOffersNothingAndAClosedWindowHearsNothing) {
    ASSERT_TRUE(configure("", std::nullopt, 503));
    EXPECT_EQ(check(), (std::vector<Offer>{std::nullopt}));

    ASSERT_TRUE(configure(kNewer, std::nullopt, std::nullopt));
    std::weak_ptr<RecordingBanner> gone;
    {
        auto closed = std::make_shared<RecordingBanner>();
        // closed is the last owner, so gone has expired when the block ends, just as after a
        // window is closed.
        gone = closed;
    }
    ASSERT_TRUE(async::block_on(check_for_update(checker_, gone), std::chrono::seconds(20)).has_value());
    // The check still ran and kept the manifest for the next window.
    EXPECT_EQ(checker_->latest->version, "2.0.0.1482");
    EXPECT_EQ(check().back(), "2.0.0.1482");
}

// The waker is stored before the count is read, so an offer that comes in between still wakes the
// task. banner is a raw pointer and has to outlive the wait; run_daily_schedule holds an owner
// meanwhile.
async::Task<void> offers_reach(RecordingBanner* banner, std::size_t count) {
    co_await async::wait_until([banner, count](const async::Waker& waker) {
        banner->waker = waker;
        return banner->offers.size() >= count;
    });
}

// Answers the offers the window received before it went away.
async::Task<std::vector<Offer>> run_daily_schedule(std::shared_ptr<UpdateChecker> checker,
                                                   std::shared_ptr<RecordingBanner> banner,
                                                   std::shared_ptr<async::ManualClock> clock) {
    // The schedule is given the shared banner but must not keep it alive; the expiry check further
    // down would fail if it did.
    auto handle = schedule_update_checks(checker, banner, clock);
    co_await offers_reach(banner.get(), 1);  // the first check runs at once

    // Stops one millisecond short of the interval; the yield then gives the schedule a turn in
    // which a check that came too early could start.
    clock->advance(kUpdateCheckIntervalMs - 1);
    co_await async::yield_now();
    EXPECT_EQ(banner->offers.size(), 1u) << "no second check before a day has passed";
    clock->advance(1);
    co_await offers_reach(banner.get(), 2);

    // With the window gone the schedule ends at its next turn.
    std::vector<Offer> offers = banner->offers;
    std::weak_ptr<WindowPort> weak = banner;
    // Drops the last owner, which is why the offers were copied out first.
    banner.reset();
    EXPECT_TRUE(weak.expired());
    // Wakes the sleeping schedule, which finds the window gone and ends. If it went on instead,
    // awaiting the handle would run into the caller's time limit.
    clock->advance(kUpdateCheckIntervalMs);
    const auto ended = co_await handle;
    EXPECT_TRUE(ended.has_value()) << "the schedule must end by itself";
    co_return offers;
}

TEST_F(UpdateCheckTest, ChecksRunAtOnceThenDailyWhileTheWindowExists) {
    ASSERT_TRUE(configure(kNewer, "\"d1\"", std::nullopt));
    auto clock = std::make_shared<async::ManualClock>();
    // banner_ is moved in, not shared: an owner left in the fixture would keep the window alive
    // and the schedule running. The days pass on the manual clock, while the 30 seconds are real
    // time.
    auto offers =
        async::block_on(run_daily_schedule(checker_, std::move(banner_), clock), std::chrono::seconds(30));
    ASSERT_TRUE(offers.has_value());
    EXPECT_EQ(*offers, (std::vector<Offer>{"2.0.0.1482", "2.0.0.1482"}));
    EXPECT_EQ(requests(), (std::vector<std::string>{"(none)", "\"d1\""}));
}

}  // namespace
}  // namespace vorna::host
