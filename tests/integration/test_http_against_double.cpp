// The real HTTP transport against the service double over HTTPS on loopback:
// a device sign-in, a paged sync and the account fetch, then the faults the
// transport must report as they happen on the wire.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <cstdint>
#include <format>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/block_on.h"
#include "async/task.h"
#include "service_double.h"
#include "transport/http.h"

namespace {

using namespace std::chrono_literals;
using vorna::test::Fault;
using vorna::test::RecordedRequest;
using vorna::transport::HttpMethod;
using vorna::transport::HttpOutcome;
using vorna::transport::HttpRequest;
using vorna::transport::HttpResponse;
using vorna::transport::TransportErrorKind;

// Percent-encodes everything but the unreserved characters, as the sync pass does with its cursor.
std::string percent_encode(std::string_view text) {
    std::string out;
    // Each byte is read as unsigned, so bytes from 0x80 up stay in the range 128 to 255 and come
    // out as exactly two hex digits. For example "a=/" becomes "a%3D%2F", and a two-byte UTF-8
    // character becomes two escapes.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        out += unreserved ? std::string(1, static_cast<char>(c)) : std::format("%{:02X}", c);
    }
    return out;
}

std::optional<std::string> response_header(const HttpResponse& response, std::string_view name) {
    // Names are compared exactly, so the caller must pass the spelling the transport stores, which
    // is lower case in these tests. With duplicate headers the first one wins, and an absent
    // header is told apart from an empty one.
    for (const auto& [key, value] : response.headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

// A parsed JSON body; the document lives as long as this object.
struct Json {
    // The root element is only a view into the parser's memory, and another parse with the same
    // parser would invalidate it. That is why every body gets a Json of its own.
    simdjson::dom::parser parser;
    simdjson::dom::element root;

    explicit Json(const std::string& text) {
        // GoogleTest's ASSERT macros return from the enclosing function and cannot be used in a
        // constructor, so a body that does not parse is recorded as a non-fatal failure.
        EXPECT_EQ(parser.parse(text).get(root), simdjson::SUCCESS) << "not JSON: " << text;
    }
    // Takes a JSON pointer such as "/next_pull/when". A missing field or one of another type fails
    // the test but still returns an empty string. The result is a copy, so it may be taken from a
    // temporary Json that is gone at the end of the statement.
    std::string str(std::string_view pointer) {
        std::string_view value;
        EXPECT_EQ(root.at_pointer(pointer).get_string().get(value), simdjson::SUCCESS) << pointer;
        return std::string(value);
    }
    std::int64_t num(std::string_view pointer) {
        std::int64_t value = 0;
        EXPECT_EQ(root.at_pointer(pointer).get_int64().get(value), simdjson::SUCCESS) << pointer;
        return value;
    }
};

// Test bodies build a request with request() and pass it to run(), which blocks until the
// coroutine ends. GoogleTest constructs a new fixture object for each test, so the lazily made
// transport is shared by the requests of one test but not between tests.
class HttpAgainstDouble : public vorna::test::ServiceDoubleTest {
  protected:
    using Transport = std::shared_ptr<vorna::transport::HttpTransport>;

    static Transport make_transport(std::chrono::milliseconds request_limit) {
        vorna::transport::HttpClientOptions options;
        options.connect_timeout = 5s;
        options.request_timeout = request_limit;
        auto transport = vorna::transport::http_transport_new(*vorna::transport::shared_runtime(), options);
        // A failed construction is reported here and handed on as null, which run() turns into an
        // ordinary error outcome instead of dereferencing it.
        if (!transport) {
            ADD_FAILURE() << "no transport: " << vorna::transport::transport_error_text(transport.error());
            return nullptr;
        }
        return std::move(*transport);
    }

    HttpOutcome run(const Transport& transport, HttpRequest request) {
        if (!transport) {
            return std::unexpected(vorna::transport::TransportError::other("no transport"));
        }
        // The lambda captures nothing and takes both values as parameters, because a coroutine
        // copies its parameters into its frame. Captures would live in the closure object, which
        // may be gone when the coroutine resumes.
        auto task = [](Transport t, HttpRequest r) -> vorna::async::Task<HttpOutcome> {
            co_return co_await t->execute(std::move(r));
        };
        // Two results are nested here: the outer one is empty when 30 seconds pass, the inner one
        // is the transport's own outcome. The wait is longer than the 20 second request limit of
        // the default transport, so a stalled request should surface as the transport's error
        // first.
        auto outcome = vorna::async::block_on(task(transport, std::move(request)), 30s);
        if (!outcome) {
            ADD_FAILURE() << "the request did not finish in time";
            return std::unexpected(vorna::transport::TransportError::cancelled());
        }
        return std::move(*outcome);
    }

    HttpOutcome run(HttpRequest request) {
        // Made on first use and then kept, so later requests in the same test go through the same
        // client. If it could not be made, the pointer stays null and the next call tries again.
        if (!transport_) {
            transport_ = make_transport(20s);
        }
        return run(transport_, std::move(request));
    }

    // The headers the core sends: content-type and accept for a body, then authorization.
    HttpRequest request(HttpMethod method, std::string_view path, std::optional<std::string> body = {},
                        std::optional<std::string> bearer = {}) {
        HttpRequest req;
        req.method = method;
        // The path goes in as given, so a caller that adds a query must encode its values first,
        // as the sync loop does with the cursor.
        req.url = service().api_url(path);
        // A request without a body carries no content-type. The order of these appends matters,
        // since the sign-in test compares the order in which the names arrive.
        if (body) {
            req.headers.emplace_back("content-type", "application/json");
        }
        req.headers.emplace_back("accept", "application/json");
        if (bearer) {
            req.headers.emplace_back("authorization", "Bearer " + *bearer);
        }
        req.body = std::move(body);
        return req;
    }

    Transport transport_;
};

TEST_F(HttpAgainstDouble, SignsInWithTheDeviceCodeSyncsThreePagesAndFetchesTheAccount) {
    // Sign-in: authorization, one pending poll, approval, the bearer.
    auto device = run(request(HttpMethod::Post, "/auth/device", R"({"label":"integration-host"})"));
    ASSERT_TRUE(device.has_value()) << vorna::transport::transport_error_text(device.error());
    ASSERT_EQ(device->status, 200) << device->body;
    Json grant(device->body);
    const std::string device_code = grant.str("/device_code");
    const std::string user_code = grant.str("/user_code");
    EXPECT_TRUE(grant.str("/verification_uri_complete").starts_with(service().api_base()));
    // Doubled braces are literal ones in a format string. The device code has no quotes around its
    // placeholder because json_quote supplies them.
    const std::string poll =
        std::format(R"({{"device_code":{},"grant_type":"urn:ietf:params:oauth:grant-type:device_code"}})",
                    vorna::test::json_quote(device_code));

    // The same poll body is sent before and after the approval, so only approve_device can account
    // for the different answer. A 400 is still a value here: the error side of the outcome is for
    // failures below HTTP.
    auto pending = run(request(HttpMethod::Post, "/auth/token", poll));
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->status, 400);
    EXPECT_EQ(Json(pending->body).str("/code"), "authorization_pending");

    ASSERT_TRUE(service().approve_device(user_code));
    auto token = run(request(HttpMethod::Post, "/auth/token", poll));
    ASSERT_TRUE(token.has_value());
    ASSERT_EQ(token->status, 200) << token->body;
    Json issued(token->body);
    EXPECT_EQ(issued.str("/token_type"), "Bearer");
    const std::string bearer = issued.str("/access_token");

    // Sync: seven notifications in pages of three, following the cursors.
    service().configure(R"({"page_size":3})");
    // Seven notifications at three to a page make pages of 3, 3 and 1, which is why the loop below
    // runs exactly three times.
    ASSERT_EQ(service().seed_notifications(7).size(), 7u);
    std::vector<std::string> cursors;
    std::vector<std::vector<std::int64_t>> pages;
    std::vector<std::string> whens;
    for (int page = 0; page < 3; ++page) {
        // The first pull has no cursor, and each later one sends back the cursor of the page
        // before it. The cursor is treated as opaque and may hold characters with a meaning in a
        // query, hence the encoding.
        std::string path = cursors.empty() ? "/sync" : "/sync?cursor=" + percent_encode(cursors.back());
        auto sync = run(request(HttpMethod::Get, path, std::nullopt, bearer));
        ASSERT_TRUE(sync.has_value());
        ASSERT_EQ(sync->status, 200) << sync->body;
        Json body(sync->body);
        cursors.push_back(body.str("/cursor"));
        whens.push_back(body.str("/next_pull/when"));
        std::vector<std::int64_t> ids;
        simdjson::dom::array ops;
        ASSERT_EQ(body.root["ops"].get_array().get(ops), simdjson::SUCCESS);
        for (auto op : ops) {
            std::int64_t id = 0;
            ASSERT_EQ(op["id"].get_int64().get(id), simdjson::SUCCESS);
            ids.push_back(id);
        }
        pages.push_back(ids);
    }
    EXPECT_EQ(pages, (std::vector<std::vector<std::int64_t>>{{1, 2, 3}, {4, 5, 6}, {7}}));
    // A page with more behind it asks for the next pull at once; only the last page, with the
    // single id 7, lets the client go back to its routine.
    EXPECT_EQ(whens, (std::vector<std::string>{"immediately", "immediately", "routinely"}));

    auto account_request = request(HttpMethod::Get, "/account", std::nullopt, bearer);
    account_request.headers.emplace_back("accept-language", "de");
    auto account = run(std::move(account_request));
    ASSERT_TRUE(account.has_value());
    ASSERT_EQ(account->status, 200);
    Json info(account->body);
    EXPECT_EQ(info.str("/username"), "tester");
    EXPECT_EQ(info.str("/locale"), "de");

    // What went over the wire, as the double saw it.
    auto seen = service().requests();
    std::vector<std::string> calls;
    for (const auto& r : seen) {
        calls.push_back(r.method + " " + r.endpoint);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"POST /auth/device", "POST /auth/token", "POST /auth/token",
                                               "GET /sync", "GET /sync", "GET /sync", "GET /account"}));
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[0].body, R"({"label":"integration-host"})");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[2].body, poll);
    EXPECT_FALSE(seen[2].header("authorization").has_value()) << "no bearer before sign-in";
    // Entries 0 to 2 are the sign-in calls, 3 to 5 the sync pages and 6 the account fetch. Page
    // one has an empty query, and pages two and three carry the cursors returned by pages one and
    // two.
    EXPECT_EQ(seen[3].query, "");
    EXPECT_EQ(seen[4].query, "cursor=" + percent_encode(cursors[0]));
    EXPECT_EQ(seen[5].query, "cursor=" + percent_encode(cursors[1]));
    for (std::size_t i = 3; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].header("authorization"), "Bearer " + bearer) << i;
        EXPECT_TRUE(seen[i].body.empty()) << i;
    }
    // Header names go out in lower case, in the order given.
    std::vector<std::string> names;
    for (const auto& [name, value] : seen[0].headers) {
        // Only the two names under test are kept, so headers that the HTTP client adds by itself
        // do not disturb the comparison.
        if (name == "content-type" || name == "accept") {
            names.push_back(name);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"content-type", "accept"}));
    EXPECT_EQ(seen[6].header("accept-language"), "de");
}

TEST_F(HttpAgainstDouble, ScriptedAnswersReachTheCallerAsTheyCame) {
    struct Case {
        const char* name;
        Fault fault;
        int status;
        // An empty optional here is an expectation too: the response must then have no retry-after
        // header at all.
        std::optional<std::string> retry_after;
        std::optional<std::string> problem_code;  // none: the body is not a problem document
    };
    const std::vector<Case> cases = {
        {"throttled with retry-after", Fault::answer("/sync", 429).with_retry_after("120"), 429, "120",
         "throttled"},
        {"an HTML error page", Fault::answer("/sync", 503).with_body("<html><body>down</body></html>"), 503,
         std::nullopt, std::nullopt},
        {"a success that is no sync page", Fault::act("/sync", "malformed"), 200, std::nullopt, std::nullopt},
        {"a slow but good answer", Fault::act("/sync", "delay").with_delay_ms(300), 200, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Dropping earlier faults first ensures that the answer comes from this case's script and
        // not from one left over.
        service().clear_faults();
        service().add_fault(c.fault);
        const auto started = std::chrono::steady_clock::now();
        auto outcome = run(request(HttpMethod::Get, "/sync", std::nullopt, token_));
        ASSERT_TRUE(outcome.has_value()) << vorna::transport::transport_error_text(outcome.error());
        EXPECT_EQ(outcome->status, c.status);
        EXPECT_EQ(response_header(*outcome, "retry-after"), c.retry_after);
        if (c.problem_code) {
            EXPECT_EQ(Json(outcome->body).str("/code"), *c.problem_code);
        }
        if (c.fault.body) {
            EXPECT_EQ(outcome->body, *c.fault.body);
        }
        if (c.fault.action == "delay") {
            // The bound is 10 ms below the scripted 300 ms, which leaves room for timer
            // granularity while still proving that the delay took place.
            EXPECT_GE(std::chrono::steady_clock::now() - started, 290ms);
            Json page(outcome->body);
            EXPECT_EQ(page.str("/next_pull/when"), "routinely");
        }
    }
    // The next request, past the scripted ones, is answered normally.
    service().clear_faults();
    // The fault covers two requests, so three calls see 500, 500 and 200. A transport that
    // silently retried server errors would use up the script early and break this sequence.
    service().add_fault(Fault::answer("/sync", 500).with_count(2));
    for (int expected : {500, 500, 200}) {
        auto outcome = run(request(HttpMethod::Get, "/sync", std::nullopt, token_));
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->status, expected);
    }
}

TEST_F(HttpAgainstDouble, AnUnknownBearerIsRefusedWithAProblemDocument) {
    auto outcome = run(request(HttpMethod::Get, "/account", std::nullopt, std::string("not-a-token")));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->status, 401);
    EXPECT_EQ(Json(outcome->body).str("/code"), "invalid_token");
    EXPECT_TRUE(response_header(*outcome, "www-authenticate").has_value());
}

TEST_F(HttpAgainstDouble, ADroppedConnectionIsATransportFailure) {
    // Every attempt is dropped, so a client-side retry on a fresh connection cannot hide it.
    service().add_fault(Fault::act("/notifications/mark-read", "drop").with_method("POST").with_count(-1));
    auto outcome = run(request(HttpMethod::Post, "/notifications/mark-read", std::nullopt, token_));
    // The streamed text is evaluated only when the assertion fails, which is exactly when the
    // outcome holds a response, so reading the status there is valid.
    ASSERT_FALSE(outcome.has_value()) << "status " << outcome->status;
    EXPECT_EQ(outcome.error().kind, TransportErrorKind::Other)
        << vorna::transport::transport_error_text(outcome.error());
    auto seen = service().requests();
    ASSERT_FALSE(seen.empty());
    // The recorded entry shows that the request reached the double and was dropped there without
    // an answer, which rules out a connection that was never made.
    EXPECT_EQ(seen.back().fault, "drop");
    EXPECT_FALSE(seen.back().answer.has_value());
}

TEST_F(HttpAgainstDouble, ASilentServerRunsIntoTheRequestTimeLimit) {
    service().add_fault(Fault::act("/account", "silent"));
    // A transport of its own, since the shared one would wait 20 seconds.
    auto impatient = make_transport(1500ms);
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run(impatient, request(HttpMethod::Get, "/account", std::nullopt, token_));
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(outcome.has_value()) << "status " << outcome->status;
    EXPECT_EQ(outcome.error().kind, TransportErrorKind::Timeout);
    EXPECT_GE(waited, 1400ms);
    // Ten seconds is well under both the default 20 second limit and the 30 second wait in run(),
    // so passing shows that the 1500 ms limit ended the request.
    EXPECT_LT(waited, 10s);
    // The double did receive the request: the silence came after it.
    auto seen = service().requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().fault, "silent");
}

}  // namespace
