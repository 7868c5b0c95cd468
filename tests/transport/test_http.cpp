// HttpTransport against servers on loopback that the tests start themselves.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "async/block_on.h"
#include "async/spawn.h"
#include "async/wait.h"
#include "http_fixture.h"
#include "loopback.h"
#include "transport/http.h"
#include "transport/http_headers.h"
#include "transport/sleeper.h"

namespace vorna::transport {
namespace {

using namespace std::chrono_literals;
using testing::Echo;
using testing::get;
using testing::header_values;
using testing::parse_echo;
using testing::run;

// Short limits so that the time-out cases take a second or two; the real
// limits have their own test. Only the time-out cases use them: every other
// exchange gets the real limits, so that a loaded machine cannot turn a slow
// handshake into a spurious time-out.
HttpClientOptions short_limits() {
    // Starting from the defaults leaves the other options, the body limit among them, as they are.
    // The two limits differ, so the lower time bound in TimeLimits can tell them apart: a silent
    // plain server that gave up at 1500 ms instead of 2500 ms would fail there.
    HttpClientOptions options;
    options.connect_timeout = 1500ms;
    options.request_timeout = 2500ms;
    return options;
}

// Each test gets a transport of its own, while the servers live on across the whole test program.
// The servers' counters therefore carry over from test to test, and tests that count requests
// mostly compare a reading taken before with one taken after.
class Http : public ::testing::Test {
  protected:
    // The servers have to come first: starting them points SSL_CERT_FILE at the test CA, which
    // building a transport relies on. A fatal failure here makes gtest skip the test body, so the
    // tests can use both members without checking them.
    void SetUp() override {
        servers_ = testing::shared_servers();
        ASSERT_NE(servers_, nullptr);
        auto made = http_transport_new(*shared_runtime(), HttpClientOptions{});
        ASSERT_TRUE(made.has_value()) << transport_error_text(made.error());
        transport_ = std::move(*made);
    }

    std::string trusted(const std::string& path) const { return servers_->trusted.url("https", path); }
    std::string plain(const std::string& path) const { return servers_->plain.url("http", path); }

    // Borrowed from shared_servers() and not released by the fixture.
    testing::Servers* servers_ = nullptr;
    // Held by shared_ptr because the coroutines below take their own copy, which keeps the
    // transport alive while they are suspended. The concrete type is needed for runtime(), which
    // the abort test polls.
    std::shared_ptr<CurlHttpTransport> transport_;
};

TEST_F(Http, WhatGoesOutOnTheWire) {
    HttpRequest request = get(trusted("/echo"));
    // Two spellings of one name check lower-casing and order together. The empty value is a case
    // of its own because curl drops a plain "name:" line instead of sending it.
    request.headers = {{"X-Trace", "1"}, {"x-dup", "first"}, {"X-Dup", "second"}, {"x-empty", ""}};
    auto outcome = run(*transport_, request);
    ASSERT_TRUE(outcome.has_value()) << transport_error_text(outcome.error());
    EXPECT_EQ(outcome->status, 200);
    const Echo echo = parse_echo(outcome->body);
    EXPECT_EQ(echo.method, "GET");
    // The request's names go out in lower case, repeated names in order.
    EXPECT_EQ(header_values(echo.headers, "x-trace"), std::vector<std::string>{"1"});
    EXPECT_EQ(header_values(echo.headers, "x-dup"), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(header_values(echo.headers, "x-empty"), std::vector<std::string>{""});
    // header_values compares names exactly, case included. A name sent as the caller wrote it
    // would show up here and be missing from the lower-case lookup above.
    EXPECT_TRUE(header_values(echo.headers, "X-Dup").empty());
    // The client's defaults, and nothing curl would add on its own.
    EXPECT_EQ(header_values(echo.headers, "accept"), std::vector<std::string>{"*/*"});
    EXPECT_EQ(header_values(echo.headers, "accept-encoding"), std::vector<std::string>{"gzip"});
    // The capitalised spellings are the ones curl uses for headers it adds itself. User-Agent is
    // checked in both spellings because the client is expected to send none at all.
    for (const auto& [name, value] : echo.headers) {
        EXPECT_NE(name, "User-Agent");
        EXPECT_NE(name, "user-agent");
        EXPECT_NE(name, "Accept") << "curl's own accept header went out";
        EXPECT_NE(name, "Accept-Encoding") << "curl's own accept-encoding header went out";
    }
    // The response's own headers come back in lower case.
    EXPECT_EQ(header_values(outcome->headers, "content-type"), std::vector<std::string>{"text/plain"});
}

TEST_F(Http, CallersAcceptHeaderReplacesTheDefault) {
    HttpRequest request = get(trusted("/echo"));
    request.headers = {{"accept", "application/json"}};
    auto outcome = run(*transport_, request);
    ASSERT_TRUE(outcome.has_value()) << transport_error_text(outcome.error());
    const Echo echo = parse_echo(outcome->body);
    EXPECT_EQ(header_values(echo.headers, "accept"), std::vector<std::string>{"application/json"});
    EXPECT_TRUE(header_values(echo.headers, "Accept").empty());
}

TEST_F(Http, MethodsAndBodies) {
    struct Case {
        HttpMethod method;
        // No body and an empty body are different requests to the client, but the echo shows both
        // as an empty string, hence value_or("") in the comparison below.
        std::optional<std::string> body;
        std::vector<HttpHeader> headers;
        std::string wire_method;
        std::string content_type;  // "" = none sent
    };
    // The length is given because the text holds a NUL: built from the pointer alone the string
    // would end after "a". The seven bytes are a, NUL, b, CR, LF and the two braces, and all must
    // arrive unchanged.
    const std::string binary("a\0b\r\n{}", 7);
    const std::vector<Case> cases = {
        {HttpMethod::Post, "{\"a\":1}", {{"content-type", "application/json"}}, "POST", "application/json"},
        {HttpMethod::Post, std::nullopt, {}, "POST", ""},
        {HttpMethod::Post, binary, {}, "POST", ""},
        {HttpMethod::Put, "put body", {}, "PUT", ""},
        {HttpMethod::Patch,
         "patch body",
         {{"content-type", "application/merge-patch+json"}},
         "PATCH",
         "application/merge-patch+json"},
        {HttpMethod::Delete, std::nullopt, {}, "DELETE", ""},
        {HttpMethod::Delete, "delete body", {}, "DELETE", ""},
        {HttpMethod::Get, std::nullopt, {}, "GET", ""},
    };
    for (const auto& c : cases) {
        HttpRequest request = get(trusted("/echo"));
        request.method = c.method;
        request.body = c.body;
        request.headers = c.headers;
        auto outcome = run(*transport_, request);
        ASSERT_TRUE(outcome.has_value()) << c.wire_method << ": " << transport_error_text(outcome.error());
        const Echo echo = parse_echo(outcome->body);
        SCOPED_TRACE(c.wire_method + (c.body ? " with body" : " without body"));
        EXPECT_EQ(echo.method, c.wire_method);
        EXPECT_EQ(echo.body, c.body.value_or(""));
        auto types = header_values(echo.headers, "content-type");
        // curl labels a POST body as a form in its own capitalised spelling when nobody sets a
        // type. Both spellings are gathered into one list, so such an addition fails the empty
        // case and also shows as a second entry next to a caller's type.
        auto curl_types = header_values(echo.headers, "Content-Type");
        types.insert(types.end(), curl_types.begin(), curl_types.end());
        if (c.content_type.empty()) {
            // gtest evaluates the streamed text only when the check fails, so front() is reached
            // just when the list has an entry.
            EXPECT_TRUE(types.empty()) << "content type added: " << types.front();
        } else {
            EXPECT_EQ(types, std::vector<std::string>{c.content_type});
        }
        EXPECT_TRUE(header_values(echo.headers, "Expect").empty());
    }
}

TEST_F(Http, LargeBodyGoesOutWholeWithoutExpect) {
    HttpRequest request = get(trusted("/echo"));
    request.method = HttpMethod::Post;
    // 2 MiB is large enough for curl to send "Expect: 100-continue" on its own and wait for the
    // server's go-ahead, so this body shows that the header is really suppressed. The small bodies
    // in MethodsAndBodies would not provoke it.
    request.body = std::string(2 * 1024 * 1024, 'x');
    auto outcome = run(*transport_, request);
    ASSERT_TRUE(outcome.has_value()) << transport_error_text(outcome.error());
    const Echo echo = parse_echo(outcome->body);
    // run() takes the request by value, so this copy still holds its body for the comparison.
    EXPECT_EQ(echo.body.size(), request.body->size());
    EXPECT_TRUE(header_values(echo.headers, "Expect").empty());
}

TEST_F(Http, StatusesComeBackAsResponses) {
    struct Case {
        int status;
        std::string body;
    };
    // An error status is still a complete exchange: 404 and 500 come back as responses, and the
    // error side of the outcome is left for exchanges that failed. 204 has no body by definition.
    const std::vector<Case> cases = {
        {204, ""}, {301, "status 301"}, {404, "status 404"}, {500, "status 500"}};
    for (const auto& c : cases) {
        const std::string path = "/status/" + std::to_string(c.status);
        auto outcome = run(*transport_, get(trusted(path)));
        ASSERT_TRUE(outcome.has_value()) << c.status << ": " << transport_error_text(outcome.error());
        EXPECT_EQ(outcome->status, c.status);
        EXPECT_EQ(outcome->body, c.body);
    }
}

TEST_F(Http, RedirectIsHandedBackUnchanged) {
    // The server is shared and earlier tests have requested /echo too, so the absolute count says
    // nothing. Only a change between the two readings would show that the redirect was followed.
    const auto before = testing::stats(transport_, servers_->trusted, "https", "/echo");
    auto outcome = run(*transport_, get(trusted("/status/301")));
    ASSERT_TRUE(outcome.has_value()) << transport_error_text(outcome.error());
    EXPECT_EQ(outcome->status, 301);
    EXPECT_EQ(header_values(outcome->headers, "location"), std::vector<std::string>{"/echo"});
    // The location was not followed.
    const auto after = testing::stats(transport_, servers_->trusted, "https", "/echo");
    EXPECT_EQ(after.requests_to_path, before.requests_to_path);
}

TEST_F(Http, GzipAndOnlyGzipIsDecoded) {
    std::string text;
    // The phrase is 16 characters long, so 64 repeats give 1024 bytes.
    for (int i = 0; i < 64; ++i) text += "vorna gzip body ";
    struct Case {
        std::string path;
        std::string body;
    };
    // Both gzip paths must decode to the same full text; stopping early in /gzip-members would
    // leave a shorter body. The /br answer must come through as the bytes that were sent, since
    // the client offers gzip alone.
    const std::vector<Case> cases = {{"/gzip", text}, {"/gzip-members", text}, {"/br", "raw bytes"}};
    for (const auto& c : cases) {
        auto outcome = run(*transport_, get(trusted(c.path)));
        ASSERT_TRUE(outcome.has_value()) << c.path << ": " << transport_error_text(outcome.error());
        EXPECT_EQ(outcome->body, c.body) << c.path;
    }
}

// A body is bounded both as received and after gzip decoding. A body over the
// limit fails as soon as it is seen: the endless ones would otherwise run
// into the 30 s exchange limit and come back as Timeout.
TEST_F(Http, BodiesOverTheLimitFailWithoutReadingTheRest) {
    // The limits are written out here instead of being read from the options, so the assertion
    // below fails if the default changes. The paths and messages in the table depend on these
    // exact values.
    constexpr std::size_t kDefaultLimit = std::size_t{64} * 1024 * 1024;
    constexpr std::size_t kSmallLimit = std::size_t{1024} * 1024;
    ASSERT_EQ(HttpClientOptions{}.max_body_bytes, kDefaultLimit);
    // This second transport runs on the same runtime as the fixture's, so the cases also show that
    // the limit belongs to each transport's options and not to the runtime.
    HttpClientOptions small_options;
    small_options.max_body_bytes = kSmallLimit;
    auto made = http_transport_new(*shared_runtime(), small_options);
    ASSERT_TRUE(made.has_value()) << transport_error_text(made.error());
    const std::shared_ptr<CurlHttpTransport> small = std::move(*made);

    // Builds the complete expected error. The comparison in the loop covers kind and message, so a
    // Timeout or a different limit in the text fails as well.
    const auto over = [](const char* limit) {
        return TransportError::other(std::string("response body exceeds ") + limit);
    };
    struct Case {
        std::string path;
        bool small_limit;
        std::optional<std::size_t> body_size;  // absent: the exchange fails
        TransportError error;
    };
    // The limit itself is allowed: with the small limit 1048576 bytes pass and 1048577 fail, and
    // the default limit has the same pair. In the gzip rows one byte over, the data on the wire is
    // far below the limit, so it is the decoded size that must trip it. The endless paths have no
    // size to reach, so they end only if the client stops reading.
    const std::vector<Case> cases = {
        // A gzip bomb: about 85 KiB on the wire, one byte past 64 MiB decoded.
        {"/gzip-zeros/" + std::to_string(kDefaultLimit + 1), false, std::nullopt, over("64 MiB")},
        {"/gzip-zeros/" + std::to_string(kDefaultLimit), false, kDefaultLimit, {}},
        {"/gzip-endless", false, std::nullopt, over("64 MiB")},
        {"/zeros/" + std::to_string(kSmallLimit), true, kSmallLimit, {}},
        {"/zeros/" + std::to_string(kSmallLimit + 1), true, std::nullopt, over("1 MiB")},
        {"/zeros-chunked/" + std::to_string(kSmallLimit), true, kSmallLimit, {}},
        {"/zeros-chunked/" + std::to_string(kSmallLimit + 1), true, std::nullopt, over("1 MiB")},
        {"/gzip-zeros/" + std::to_string(kSmallLimit + 1), true, std::nullopt, over("1 MiB")},
        {"/endless", true, std::nullopt, over("1 MiB")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.small_limit ? " (1 MiB limit)" : ""));
        const auto started = std::chrono::steady_clock::now();
        auto outcome = run(c.small_limit ? *small : *transport_, get(trusted(c.path)));
        // Half of the 30 s exchange limit: a client that kept draining an endless body until that
        // limit would fail here too.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
        if (c.body_size) {
            ASSERT_TRUE(outcome.has_value()) << transport_error_text(outcome.error());
            EXPECT_EQ(outcome->status, 200);
            EXPECT_EQ(outcome->body.size(), *c.body_size);
            // Counting the zero bytes checks the content as well as the length. The cast is there
            // because count returns a signed number.
            EXPECT_EQ(std::ranges::count(outcome->body, '\0'), static_cast<std::ptrdiff_t>(*c.body_size));
        } else {
            ASSERT_FALSE(outcome.has_value()) << "gave a body of " << outcome->body.size() << " bytes";
            EXPECT_EQ(outcome.error(), c.error) << outcome.error().message;
        }
    }
    // The limit's text names whole mebibytes as such.
    EXPECT_EQ(body_limit_text(kDefaultLimit), "response body exceeds 64 MiB");
    EXPECT_EQ(body_limit_text(1000), "response body exceeds 1000 bytes");
}

TEST_F(Http, ResponseHeadersGroupedLowerCaseAndInvisibleValuesEmptied) {
    auto outcome = run(*transport_, get(trusted("/dup")));
    ASSERT_TRUE(outcome.has_value()) << transport_error_text(outcome.error());
    EXPECT_EQ(header_values(outcome->headers, "x-dup"), (std::vector<std::string>{"one", "two", "three"}));
    // The header stays in the list with an empty value, so a caller can still see that it was
    // sent. The tab in the next check counts as visible and is kept.
    EXPECT_EQ(header_values(outcome->headers, "x-latin"), std::vector<std::string>{""});
    EXPECT_EQ(header_values(outcome->headers, "x-tab"), std::vector<std::string>{"a\tb"});
    // All values of a name stand together.
    std::vector<std::string> names;
    // Records a name each time it changes, so a group counts once. The order x-dup, date, x-dup
    // would give three entries, with x-dup twice.
    for (const auto& header : outcome->headers) {
        if (names.empty() || names.back() != header.first) names.push_back(header.first);
    }
    std::vector<std::string> unique = names;
    std::ranges::sort(unique);
    // unique returns the range of leftover elements, which is empty when the sorted list had no
    // equal neighbours. Sorting first is needed because unique compares neighbours only.
    EXPECT_EQ(std::ranges::unique(unique).begin(), unique.end()) << "a name appears in two runs";
    for (const auto& name : names) EXPECT_EQ(name, ascii_lower(name));
}

TEST_F(Http, InvalidRequestsFailBeforeAnythingIsSent) {
    struct Case {
        std::string url;
        std::vector<HttpHeader> headers;
    };
    const std::vector<Case> cases = {
        {trusted("/echo"), {{"x-injected", "a\r\nx-evil: 1"}}},
        {trusted("/echo"), {{"x-line-feed", "a\nb"}}},
        {trusted("/echo"), {{"bad name", "v"}}},
        {trusted("/echo"), {{"", "v"}}},
        {"not a url", {}},
        {"ftp://127.0.0.1/file", {}},
        {"https://", {}},
    };
    // The comparison below also relies on the statistics requests staying out of total_requests,
    // since two readings with nothing sent in between must be equal. The malformed addresses lead
    // elsewhere or nowhere, so this count guards the rows with bad headers.
    const auto before = testing::stats(transport_, servers_->trusted, "https", "/echo");
    for (const auto& c : cases) {
        HttpRequest request = get(c.url);
        request.headers = c.headers;
        auto outcome = run(*transport_, request);
        ASSERT_FALSE(outcome.has_value()) << c.url;
        // A malformed request must not look like a Connect failure, because no connection was
        // attempted.
        EXPECT_EQ(outcome.error().kind, TransportErrorKind::Other)
            << c.url << ": " << outcome.error().message;
        EXPECT_FALSE(outcome.error().message.empty());
    }
    const auto after = testing::stats(transport_, servers_->trusted, "https", "/echo");
    EXPECT_EQ(after.total_requests, before.total_requests);
}

TEST_F(Http, BrokenExchangesAreOther) {
    // In these cases the connection and the TLS handshake succeed and the answer itself is broken,
    // so the kind is Other and not Connect. A partial body must not be handed back as a success
    // either.
    for (const char* path : {"/truncated", "/garbage", "/bad-gzip"}) {
        auto outcome = run(*transport_, get(trusted(path)));
        ASSERT_FALSE(outcome.has_value()) << path << " gave status " << outcome->status;
        EXPECT_EQ(outcome.error().kind, TransportErrorKind::Other) << path << ": " << outcome.error().message;
        EXPECT_FALSE(outcome.error().message.empty()) << path;
    }
}

TEST_F(Http, RefusedConnectionIsConnect) {
    // The helper reports failure as 0, which must be ruled out before the port goes into an
    // address.
    const int port = test::closed_loopback_port();
    ASSERT_NE(port, 0);
    auto outcome = run(*transport_, get("https://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, TransportErrorKind::Connect);
    EXPECT_FALSE(outcome.error().message.empty());
}

TEST_F(Http, UntrustedCertificateIsConnect) {
    auto outcome = run(*transport_, get(servers_->untrusted.url("https", "/echo")));
    ASSERT_FALSE(outcome.has_value());
    // The TLS handshake counts as part of connecting, so a certificate that fails verification is
    // classed with a refused connection.
    EXPECT_EQ(outcome.error().kind, TransportErrorKind::Connect) << outcome.error().message;
    EXPECT_FALSE(outcome.error().message.empty());
}

TEST_F(Http, TimeLimits) {
    // Both listeners must stay open until the loop is done. If a port were closed early, the
    // connection would be refused and come back as Connect instead of timing out.
    const auto silent = test::LoopbackListener::silent();
    const auto full = test::LoopbackListener::with_full_backlog();
    ASSERT_TRUE(silent.ok());
    ASSERT_TRUE(full.ok()) << "could not fill a listen backlog";
    struct Case {
        std::string what;
        std::string url;
        // The limit expected to end the exchange; the loop allows 50 ms below it and 3 s above it.
        std::chrono::milliseconds at_least;
    };
    const std::vector<Case> cases = {
        // Connected, request sent, no answer: the whole-exchange limit.
        {"silent server", "http://127.0.0.1:" + std::to_string(silent.port()) + "/",
         short_limits().request_timeout},
        // Connected, but the TLS handshake never answered: the connect limit.
        {"silent TLS server", "https://127.0.0.1:" + std::to_string(silent.port()) + "/",
         short_limits().connect_timeout},
        // The TCP handshake never completes: the connect limit, not Connect.
        {"full backlog", "https://127.0.0.1:" + std::to_string(full.port()) + "/",
         short_limits().connect_timeout},
    };
    auto made = http_transport_new(*shared_runtime(), short_limits());
    ASSERT_TRUE(made.has_value()) << transport_error_text(made.error());
    const auto short_transport = std::move(*made);
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto outcome = run(*short_transport, get(c.url));
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(outcome.has_value()) << c.what;
        // Compared as a whole, so a time-out must also have no message of its own, whichever limit
        // ended the exchange.
        EXPECT_EQ(outcome.error(), TransportError::timeout()) << c.what << ": " << outcome.error().message;
        // For the silent plain server the window runs from 2450 ms to 5500 ms, so giving up at the
        // 1500 ms connect limit would fail. For the two connect cases it runs from 1450 ms to 4500
        // ms.
        EXPECT_GE(took, c.at_least - 50ms) << c.what;
        EXPECT_LT(took, c.at_least + 3s) << c.what;
    }
}

TEST_F(Http, ConnectionIsReused) {
    auto first = run(*transport_, get(trusted("/echo")));
    auto second = run(*transport_, get(trusted("/echo")));
    ASSERT_TRUE(first.has_value() && second.has_value());
    // The server reports the client's port, which stays the same as long as the TCP connection
    // does. Each run() uses its own main loop, so the connection must outlive the loop of the
    // request that opened it.
    EXPECT_EQ(parse_echo(first->body).peer_port, parse_echo(second->body).peer_port);
}

TEST_F(Http, ResumesOnTheAwaitingContextThread) {
    const auto main_thread = std::this_thread::get_id();
    struct Seen {
        bool same_thread = false;
        bool ok = false;
    };
    // Everything is passed as a by-value parameter because a coroutine copies its parameters into
    // its frame, while captures would stay in the lambda object and could be gone after a
    // suspension.
    auto check = [](std::shared_ptr<HttpTransport> transport, std::string url,
                    std::thread::id expected) -> async::Task<Seen> {
        auto outcome = co_await transport->execute(get(std::move(url)));
        // The thread is read after the co_await, so it is the one that resumed the coroutine, not
        // the one that started it.
        co_return Seen{std::this_thread::get_id() == expected, outcome.has_value()};
    };
    auto seen = async::block_on(check(transport_, trusted("/echo"), main_thread), 10s);
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(seen->ok);
    EXPECT_TRUE(seen->same_thread);
}

async::Task<int> concurrent_requests(std::shared_ptr<HttpTransport> transport, std::string url, int count) {
    std::vector<async::JoinHandle<HttpOutcome>> running;
    // execute() alone sends nothing, as NothingIsSentUntilAwaited shows, so each task is spawned
    // to get it going. Spawning all of them before the first co_await is what makes them overlap;
    // awaiting each in turn would run them one after another.
    for (int i = 0; i < count; ++i) running.push_back(async::spawn_local(transport->execute(get(url))));
    int ok = 0;
    for (auto& handle : running) {
        auto outcome = co_await handle;
        // There are two layers to unwrap: whether the spawned task delivered a result at all, then
        // whether that result is a response or a transport error.
        if (outcome && *outcome && (*outcome)->status == 200 && (*outcome)->body == "slow") ++ok;
    }
    co_return ok;
}

TEST_F(Http, ConcurrentRequestsRunSideBySide) {
    // Ten requests that each take 1 s on the server finish together, in far
    // less than the 10 s they would take one after another.
    const auto started = std::chrono::steady_clock::now();
    auto ok = async::block_on(concurrent_requests(transport_, trusted("/slow/1000"), 10), 20s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 10);
    EXPECT_GE(took, 1s);
    // Even two at a time would need five rounds of 1 s and fail this bound.
    EXPECT_LT(took, 5s);
}

TEST_F(Http, NothingIsSentUntilAwaited) {
    const auto before = testing::stats(transport_, servers_->trusted, "https", "/echo");
    {
        // The task is created and destroyed without being awaited. The pause gives a request that
        // was sent too early time to reach the server, and the scope ends the task before the
        // second reading.
        auto unawaited = transport_->execute(get(trusted("/echo")));
        std::this_thread::sleep_for(200ms);
    }
    const auto after = testing::stats(transport_, servers_->trusted, "https", "/echo");
    EXPECT_EQ(after.requests_to_path, before.requests_to_path);
}

// Starts a request that the server holds, waits until the server has it, then
// aborts the task; answers whether it was still running when aborted.
async::Task<bool> abort_held_request(std::shared_ptr<HttpTransport> transport, std::string hold_url,
                                     std::string stats_url) {
    auto handle = async::spawn_local(transport->execute(get(std::move(hold_url))));
    // Aborting before the request has arrived would not test a transfer in progress, so the server
    // is polled until it reports the path, at most 100 times.
    for (int i = 0; i < 100; ++i) {
        auto seen = co_await testing::fetch_stats(transport, stats_url);
        if (seen.requests_to_path >= 1) break;
        // Suspending instead of blocking the thread matters here: the spawned request is driven by
        // the same loop and would stand still during a blocking sleep.
        co_await async::sleep_for(20ms);
    }
    // Read before the abort, as the handle no longer tells afterwards whether the request was
    // still in flight.
    const bool running = handle.running();
    handle.abort();
    co_await async::sleep_for(50ms);
    // True only if the request was in flight and the abort ended it; a request that finished on
    // its own gives false.
    co_return running&& handle.aborted() && !handle.finished();
}

TEST_F(Http, DroppedRequestAbortsItsTransfer) {
    const auto before = testing::stats(transport_, servers_->plain, "http", "/hold");
    auto aborted =
        async::block_on(abort_held_request(transport_, plain("/hold"), plain("/_stats?path=/hold")), 10s);
    ASSERT_TRUE(aborted.has_value());
    EXPECT_TRUE(*aborted);
    // The transfer left the runtime and its connection was closed: the server
    // sees the client go away.
    for (int i = 0; i < 200 && transport_->runtime()->live_transfers() != 0; ++i)
        std::this_thread::sleep_for(10ms);
    // The transfer leaves the runtime a little after the task is dropped, so the loop above waits
    // up to about 2 s. The runtime is shared, so zero also means that no earlier test left a
    // transfer behind.
    EXPECT_EQ(transport_->runtime()->live_transfers(), 0u);
    testing::ServerStats after;
    // The server notices the closed connection in its own time, so its counter is polled as well.
    // The earlier reading serves as the baseline because the server outlives the test.
    for (int i = 0; i < 100; ++i) {
        after = testing::stats(transport_, servers_->plain, "http", "/hold");
        if (after.holds_closed > before.holds_closed) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(after.holds_closed, before.holds_closed + 1);
}

// curl itself reads the http proxy from the lower-case variable only, so the upper-case name works
// just when the client handles it. The transport was built in SetUp, before the variables change,
// so they must be looked up for each request.
TEST_F(Http, UpperCaseHttpProxyIsHonouredAndNoProxyBypassesIt) {
    // The proxy is our own plain server: it records the absolute address in
    // the request line. The target is a loopback address that nothing serves,
    // so a request that bypassed the proxy would fail without leaving the host.
    setenv("HTTP_PROXY", servers_->plain.url("http", "").c_str(), 1);
    // The lower-case name and both no-proxy names are cleared so that a setting of the host cannot
    // decide the outcome.
    unsetenv("http_proxy");
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    auto through_proxy = run(*transport_, get("http://127.0.0.2:9/echo"));
    setenv("NO_PROXY", "127.0.0.1", 1);
    // The proxy now points at a port where nothing listens, so the next request can succeed only
    // by going straight to the server. With a working proxy a 200 would prove nothing about
    // NO_PROXY.
    setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(test::closed_loopback_port())).c_str(), 1);
    auto bypassing = run(*transport_, get(plain("/echo")));
    // Cleared before the assertions, since a failed ASSERT returns at once and would leave the
    // variables set for later tests.
    unsetenv("HTTP_PROXY");
    unsetenv("NO_PROXY");

    ASSERT_TRUE(through_proxy.has_value()) << transport_error_text(through_proxy.error());
    EXPECT_EQ(through_proxy->status, 404);  // the proxy's router does not know the absolute path
    // A proxy request carries the full address in its request line, so the server's record is
    // looked up by that address and not by "/echo".
    const auto seen = testing::stats(transport_, servers_->plain, "http", "http://127.0.0.2:9/echo");
    EXPECT_EQ(seen.requests_to_path, 1);
    ASSERT_TRUE(bypassing.has_value()) << transport_error_text(bypassing.error());
    EXPECT_EQ(bypassing->status, 200);
}

TEST_F(Http, HttpsProxyTunnelsFromTheEnvironment) {
    // Our plain server doubles as a CONNECT proxy (to loopback only).
    const std::string proxy = servers_->plain.url("http", "");
    // A CONNECT request names host and port instead of a path, so this text is what the plain
    // server counts tunnels under.
    const std::string target = "127.0.0.1:" + std::to_string(servers_->trusted.port());
    const char* variables[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
    for (const char* cleared : variables) unsetenv(cleared);
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
    int tunnels = testing::stats(transport_, servers_->plain, "http", target).requests_to_path;
    // One variable is set at a time, so each must be enough to send an https request through the
    // tunnel.
    for (const char* variable : variables) {
        setenv(variable, proxy.c_str(), 1);
        // "/close" ends the connection, so the next round needs a new tunnel.
        auto outcome = run(*transport_, get(trusted("/close")));
        // Cleared before the assertions and before the next reading. That reading goes over plain
        // HTTP, to which ALL_PROXY would apply as well.
        unsetenv(variable);
        ASSERT_TRUE(outcome.has_value()) << variable << ": " << transport_error_text(outcome.error());
        EXPECT_EQ(outcome->status, 204) << variable;
        const int now = testing::stats(transport_, servers_->plain, "http", target).requests_to_path;
        // Exactly one more: a request that skipped the proxy adds none, and the 204 alone would
        // not reveal that.
        EXPECT_EQ(now, tunnels + 1) << variable << " did not go through the proxy";
        tunnels = now;
    }
}

TEST(HttpTransportNew, NameResolutionDoesNotBlockTheLoop) {
    // curl resolves host names on resolver threads of its own only when it
    // was built with asynchronous DNS; the loop thread relies on that.
    EXPECT_TRUE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS);
}

TEST(HttpTransportNew, SharesTheOneRuntime) {
    ASSERT_NE(testing::shared_servers(), nullptr);  // SSL_CERT_FILE for the trust store check
    auto transport = http_transport_new(*shared_runtime());
    ASSERT_TRUE(transport.has_value()) << transport_error_text(transport.error());
    // Asked for a second time on purpose: the pointer comparisons below hold only if both calls
    // hand out the same object.
    auto runtime = shared_runtime();
    ASSERT_TRUE(runtime.has_value());
    RuntimeSleeper sleeper(*runtime);
    EXPECT_EQ((*transport)->runtime().get(), runtime->get());
    EXPECT_EQ(sleeper.runtime().get(), runtime->get());
    // The transport was made without options, so these are the real limits, which the time-out
    // cases replace with shorter ones.
    EXPECT_EQ((*transport)->client().options.connect_timeout, 10s);
    EXPECT_EQ((*transport)->client().options.request_timeout, 30s);
    EXPECT_EQ((*transport)->client().options.idle_connection_limit, 90s);
}

TEST(HttpTransportNew, NoLoadableCaCertificateIsOther) {
    ASSERT_NE(testing::shared_servers(), nullptr);
    // Copied into a string because the setenv below may invalidate the pointer from getenv. The
    // servers must have been started first: without the variable getenv returns null, which a
    // string cannot be built from.
    const std::string saved = std::getenv("SSL_CERT_FILE");
    setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
    auto transport = http_transport_new(*shared_runtime());
    // Put back before the assertions, so a failure here cannot leave later transports without the
    // test CA. The trust store is checked while the transport is built, so the error is already
    // there by now.
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
    ASSERT_FALSE(transport.has_value());
    EXPECT_EQ(transport.error().kind, TransportErrorKind::Other);
    EXPECT_NE(transport.error().message.find("CA certificates"), std::string::npos)
        << transport.error().message;
}

}  // namespace
}  // namespace vorna::transport
