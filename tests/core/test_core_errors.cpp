// CoreError texts, the conversions from lower layers, the retry-after reading
// and how a refusal's body becomes a CoreError.

#include <gtest/gtest.h>

#include <cstdint>
#include <format>
#include <optional>
#include <string>
#include <vector>

#include "core/core_error.h"
#include "core/problem.h"

namespace {

using vorna::core::CoreError;
using vorna::core::CoreErrorKind;
using vorna::transport::HttpResponse;

// One row of the kind table: an error and the exact text that both display() and std::format must
// give for it.
struct TextCase {
    CoreError error;
    std::string text;
};

// Fills in just the kind and the message. A kind whose text or data needs more, such as the code
// of UnrecognizedProblem, gets that field set by the test afterwards.
CoreError with_message(CoreErrorKind kind, std::string message) {
    return CoreError::of(kind, std::move(message));
}

// Pins the full wording of each kind through a table of exact strings, so changing a prefix in
// display() means changing its row here too. Three errors are prepared ahead of the table because
// they carry a field beside the message.
TEST(CoreErrorText, EveryKindHasItsText) {
    CoreError unrecognized = with_message(CoreErrorKind::UnrecognizedProblem, "x");
    // The text of this kind quotes the code ahead of the message: code "quota_exceeded" with
    // message "x" gives "unrecognized problem 'quota_exceeded': x".
    unrecognized.code = "quota_exceeded";
    CoreError throttled = with_message(CoreErrorKind::Throttled, "slow down");
    // The seconds are carried as data and stay out of the text: the row expects "throttled: slow
    // down" with no mention of 120.
    throttled.retry_after = 120;
    CoreError invalid = with_message(CoreErrorKind::InvalidParameters, "bad");
    // A refused parameter in the list does not show in the text either; the expected row is just
    // "invalid parameters: bad".
    invalid.invalid_params.push_back({"dnd", "/dnd", "not a boolean"});

    // Two shapes of text appear here. Kinds with a message give prefix, colon, space and message,
    // and an empty message still leaves the separator, as in "not found: ". NoBearerToken,
    // NoDestination and CredentialStoreLocked are built without a message and have a fixed
    // sentence with no colon.
    const std::vector<TextCase> cases = {
        {with_message(CoreErrorKind::AccessDenied, "m"), "access denied: m"},
        {with_message(CoreErrorKind::AuthorizationPending, "m"), "authorization pending: m"},
        {with_message(CoreErrorKind::DestinationLimitReached, "m"), "destination limit reached: m"},
        {with_message(CoreErrorKind::ExpiredToken, "m"), "expired token: m"},
        {with_message(CoreErrorKind::InteractiveLoginRequired, "m"), "interactive login required: m"},
        {with_message(CoreErrorKind::InvalidApiKey, "m"), "invalid API key: m"},
        {with_message(CoreErrorKind::InvalidCredentials, "m"), "invalid credentials: m"},
        {with_message(CoreErrorKind::InvalidGrant, "m"), "invalid grant: m"},
        {with_message(CoreErrorKind::InvalidIdempotencyKey, "m"), "invalid idempotency key: m"},
        {invalid, "invalid parameters: bad"},
        {with_message(CoreErrorKind::InvalidProviderKey, "m"), "invalid provider key: m"},
        {with_message(CoreErrorKind::InvalidToken, "m"), "invalid token: m"},
        {with_message(CoreErrorKind::NotFound, ""), "not found: "},
        {with_message(CoreErrorKind::PauseNotClearable, "m"), "pause not clearable: m"},
        {with_message(CoreErrorKind::ServerError, "m"), "server error: m"},
        {throttled, "throttled: slow down"},
        {with_message(CoreErrorKind::UnsupportedMediaType, "m"), "unsupported media type: m"},
        {unrecognized, "unrecognized problem 'quota_exceeded': x"},
        {with_message(CoreErrorKind::Transport, "request timed out"), "transport failure: request timed out"},
        {with_message(CoreErrorKind::Serialization, "unusable verification URL"),
         "serialization failure: unusable verification URL"},
        {with_message(CoreErrorKind::Storage, "store error: disk full"),
         "storage failure: store error: disk full"},
        {with_message(CoreErrorKind::InsecureUrl, "http://h/2/sync"),
         "refusing to send credentials to a non-https URL: http://h/2/sync"},
        {CoreError::of(CoreErrorKind::NoBearerToken), "no bearer token set"},
        {CoreError::of(CoreErrorKind::NoDestination), "no destination registered this session"},
        {CoreError::of(CoreErrorKind::CredentialStoreLocked), "credential store is locked"},
        {with_message(CoreErrorKind::CredentialStore, "no key"), "credential store failure: no key"},
    };
    // A new kind needs a row above and a higher number here. The assertion ends the test at once,
    // before the rows are compared.
    ASSERT_EQ(cases.size(), 26u);  // one per kind
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.text);
        // The formatter must agree with display(), so an error reads the same whether a caller
        // formats it or asks for its text.
        EXPECT_EQ(std::format("{}", c.error), c.text);
    }
}

// An error from a lower layer keeps its own wording as the message, and the core's kind puts its
// prefix in front. The texts therefore nest: connect("refused") reads "could not connect: refused"
// below and "transport failure: could not connect: refused" here.
TEST(CoreErrorText, ConversionsFromLowerLayersKeepTheirOwnTexts) {
    using vorna::transport::TransportError;
    EXPECT_EQ(vorna::core::core_error_from_transport(TransportError::connect("refused")).display(),
              "transport failure: could not connect: refused");
    EXPECT_EQ(vorna::core::core_error_from_transport(TransportError::timeout()).display(),
              "transport failure: request timed out");
    EXPECT_EQ(vorna::core::core_error_from_transport(TransportError::cancelled()).display(),
              "transport failure: request was cancelled");
    // Two similar prefixes meet here: "transport failure" comes from the core's kind and
    // "transport error" from the transport's own text. Both are expected to stay.
    EXPECT_EQ(vorna::core::core_error_from_transport(TransportError::other("reset")).display(),
              "transport failure: transport error: reset");
    // The number 10 in the store error does not reach the text; the message alone follows the two
    // prefixes.
    const auto storage = vorna::core::core_error_from_store(vorna::store::StoreError{"disk I/O error", 10});
    EXPECT_EQ(storage.kind, CoreErrorKind::Storage);
    EXPECT_EQ(storage.display(), "storage failure: store error: disk I/O error");
    // A closed websocket shares the Transport kind with HTTP failures, so the close code and the
    // reason can be told apart from them just by the text.
    const auto ws = vorna::core::core_error_from_websocket(vorna::transport::WsClosed{1000, "bye"});
    EXPECT_EQ(ws.kind, CoreErrorKind::Transport);
    EXPECT_EQ(ws.display(), "transport failure: websocket closed (1000): bye");
    // This error is made from a message alone, with no problem document behind it, so the kind is
    // InvalidParameters while the list of refused parameters stays empty.
    const auto invalid = vorna::core::invalid_parameters_error("longer than 255 characters");
    EXPECT_EQ(invalid.kind, CoreErrorKind::InvalidParameters);
    EXPECT_TRUE(invalid.invalid_params.empty());
    EXPECT_EQ(invalid.display(), "invalid parameters: longer than 255 characters");
}

// Texts the server chose reach error texts (and log lines) bounded and with
// their control characters written out, whichever layer carried them.
TEST(CoreErrorText, ServerTextsFromLowerLayersAreBoundedAndEscaped) {
    using vorna::transport::TransportError;
    // These are real control bytes: CR and LF would start a new line that looks like a log entry,
    // and ESC followed by "[31m" would switch a terminal to red.
    const std::string forged = "x\r\n** (vorna): CRITICAL **: \x1b[31mforged";
    const std::string written_out = R"(x\r\n** (vorna): CRITICAL **: \u{1b}[31mforged)";
    // Each row sends server text through another lower-layer error type. The last one passes
    // 1,048,576 characters and expects 1,000 of them plus the ellipsis; the prefixes come on top
    // of that limit and are not cut.
    const struct {
        const char* what;
        CoreError error;
        std::string text;
    } cases[] = {
        {"a close reason", vorna::core::core_error_from_websocket(vorna::transport::WsClosed{4000, forged}),
         "transport failure: websocket closed (4000): " + written_out},
        {"a failed connection",
         vorna::core::core_error_from_websocket(vorna::transport::WsConnectFailed{forged}),
         "transport failure: websocket connect failed: " + written_out},
        {"a connection error", vorna::core::core_error_from_websocket(vorna::transport::WsFailed{forged}),
         "transport failure: websocket error: " + written_out},
        {"a client message", vorna::core::core_error_from_transport(TransportError::other(forged)),
         "transport failure: transport error: " + written_out},
        {"a connect message", vorna::core::core_error_from_transport(TransportError::connect(forged)),
         "transport failure: could not connect: " + written_out},
        {"a client message of 1 MiB",
         vorna::core::core_error_from_transport(TransportError::other(std::string(1 << 20, 'm'))),
         "transport failure: transport error: " + std::string(1000, 'm') + "\u2026"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.text) << c.what;
    }
}

// Fixes which kinds count as a refusal of the bearer token. Similar-sounding kinds such as
// InvalidGrant, InvalidCredentials and InvalidApiKey must answer false.
TEST(CoreErrorText, BearerRefusalKinds) {
    // Walks the enum by number, which relies on its values running from 0 without gaps and on
    // CredentialStore being the last. A kind added after it would need this bound moved.
    for (int k = 0; k <= static_cast<int>(CoreErrorKind::CredentialStore); ++k) {
        const auto kind = static_cast<CoreErrorKind>(k);
        // The expectation is spelled out for four kinds and false for the rest, so a new kind
        // inside the range must answer false unless it is added here.
        const bool expected = kind == CoreErrorKind::AccessDenied || kind == CoreErrorKind::ExpiredToken ||
                              kind == CoreErrorKind::InvalidToken || kind == CoreErrorKind::NoBearerToken;
        EXPECT_EQ(vorna::core::is_bearer_refusal(kind), expected) << k;
    }
}

// Accepted is a whole number of seconds with an optional single plus sign and white space around
// it. Everything else gives nullopt, which differs from "0": zero is a value that was read,
// nullopt means there is none.
TEST(RetryAfter, ValuesTable) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> seconds;
    };
    // The upper edge is exact: 18446744073709551615 is the largest 64-bit value and is kept, while
    // one more gives nullopt instead of wrapping to 0 or being clamped. The HTTP date form is not
    // converted to seconds and also gives nullopt.
    const std::vector<Case> cases = {
        {"120", 120},
        {" 30 ", 30},
        {"\t30\r\n", 30},
        {"\u00a030\u3000", 30},  // Unicode white space around it
        {"+30", 30},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},  // beyond 64 bits
        {"99999999999999999999999", std::nullopt},
        {"-5", std::nullopt},
        {"30s", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"++30", std::nullopt},
        {"3 0", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(vorna::core::parse_retry_after(c.value), c.seconds) << c.value;
}

// Header names match without regard to case, and the first match settles the result even when its
// value cannot be read.
TEST(RetryAfter, OnlyTheFirstHeaderCounts) {
    // "word" is no number, and the search does not go on to the readable "30" in the second
    // header.
    EXPECT_EQ(vorna::core::retry_after_of({{"Retry-After", "word"}, {"retry-after", "30"}}), std::nullopt);
    // The unrelated "x" is skipped, "RETRY-AFTER" matches despite its capitals, and its 7 wins
    // over the later 30.
    EXPECT_EQ(vorna::core::retry_after_of({{"x", "1"}, {"RETRY-AFTER", "7"}, {"retry-after", "30"}}), 7u);
    EXPECT_EQ(vorna::core::retry_after_of({}), std::nullopt);
}

// Takes the body and headers by value and moves them into the response, so the bodies of 10 MiB
// built further down are not copied again here.
HttpResponse response(std::uint16_t status, std::string body,
                      std::vector<vorna::transport::HttpHeader> headers = {}) {
    return HttpResponse{.status = status, .headers = std::move(headers), .body = std::move(body)};
}

// Builds a document with code, title, status, detail and instance. The arguments are pasted in
// without JSON escaping, so they must already be valid inside a JSON string, and extra must start
// with its own comma. The status member is always 400, whatever HTTP status the test pairs it
// with.
std::string problem(std::string_view code, std::string_view detail, std::string_view extra = "") {
    // Doubled braces are literal in std::format, so the closing run of three is the placeholder
    // for extra, written directly after the instance member, and then the brace that ends the
    // object.
    return std::format(R"({{"code":"{}","title":"t","status":400,"detail":"{}","instance":"/i"{}}})", code,
                       detail, extra);
}

// The kind comes from the code in the body, not from the HTTP status: a 404 that carries
// "throttled" is Throttled, and a 500 that carries "not_found" is NotFound.
TEST(ProblemError, DocumentsTable) {
    struct Case {
        std::string name;
        HttpResponse response;
        std::string text;
        CoreErrorKind kind;
    };
    // Beside full documents, shorter bodies are accepted: an object with just a code, a null
    // detail, or an array that starts with code and detail. A missing or null detail becomes an
    // empty message, so the text ends after the prefix, as in "not found: ".
    const std::vector<Case> cases = {
        {"throttled with retry-after",
         response(429, problem("throttled", "slow down"), {{"retry-after", "120"}}), "throttled: slow down",
         CoreErrorKind::Throttled},
        {"status never selects the kind (404 carrying throttled)", response(404, problem("throttled", "t")),
         "throttled: t", CoreErrorKind::Throttled},
        {"500 carrying not_found", response(500, problem("not_found", "gone")), "not found: gone",
         CoreErrorKind::NotFound},
        {"unknown code read tolerantly", response(400, problem("quota_exceeded", "x")),
         "unrecognized problem 'quota_exceeded': x", CoreErrorKind::UnrecognizedProblem},
        {"not_found without detail", response(404, R"({"code":"not_found"})"),
         "not found: ", CoreErrorKind::NotFound},
        {"raw array form", response(403, R"(["access_denied","no",null])"), "access denied: no",
         CoreErrorKind::AccessDenied},
        {"raw with null detail", response(401, R"({"code":"invalid_token","detail":null})"),
         "invalid token: ", CoreErrorKind::InvalidToken},
        {"302 is a refusal like a 4xx", response(302, problem("server_error", "moved")),
         "server error: moved", CoreErrorKind::ServerError},
        {"every known code", response(400, problem("interactive_login_required", "d")),
         "interactive login required: d", CoreErrorKind::InteractiveLoginRequired},
    };
    for (const auto& c : cases) {
        const CoreError error = vorna::core::problem_error(c.response);
        EXPECT_EQ(error.display(), c.text) << c.name;
        EXPECT_EQ(error.kind, c.kind) << c.name;
    }
}

// The seconds come from the response header, not from the body, and are attached when the kind is
// Throttled.
TEST(ProblemError, ThrottledCarriesTheSecondsAndOthersDoNot) {
    auto throttled =
        vorna::core::problem_error(response(429, problem("throttled", "s"), {{"Retry-After", "+30"}}));
    EXPECT_EQ(throttled.retry_after, 30u);
    // This body has no title, status, detail or instance, yet the header is still read for it, so
    // both forms of a throttled reply give a waiting time.
    auto raw = vorna::core::problem_error(response(429, R"({"code":"throttled"})", {{"retry-after", "5"}}));
    EXPECT_EQ(raw.kind, CoreErrorKind::Throttled);
    EXPECT_EQ(raw.retry_after, 5u);
    auto other =
        vorna::core::problem_error(response(500, problem("server_error", "s"), {{"retry-after", "5"}}));
    // The header was there with a readable 5, but the kind is ServerError, so it is dropped.
    EXPECT_EQ(other.retry_after, std::nullopt);
}

// The list of refused parameters must survive with both the full document and the short object
// form.
TEST(ProblemError, InvalidParametersKeepTheirList) {
    const auto strict = vorna::core::problem_error(response(
        422,
        problem(
            "invalid_parameters", "bad input",
            R"(,"invalid_params":[{"name":"start","pointer":"/quiet_hours/start","reason":"pattern"}])")));
    EXPECT_EQ(strict.kind, CoreErrorKind::InvalidParameters);
    // Asserted rather than expected, because the lines below index into the list and must not run
    // when it is empty.
    ASSERT_EQ(strict.invalid_params.size(), 1u);
    EXPECT_EQ(strict.invalid_params[0].name, "start");
    EXPECT_EQ(strict.invalid_params[0].pointer, "/quiet_hours/start");
    EXPECT_EQ(strict.display(), "invalid parameters: bad input");

    // The two raw strings join into one body. It has no detail, so the message is empty, while
    // both entries are kept in the order they were sent.
    const auto raw = vorna::core::problem_error(response(
        422, R"({"code":"invalid_parameters","invalid_params":[{"name":"a","pointer":"/a","reason":"r"},)"
             R"({"name":"b","pointer":"/b","reason":"s"}]})"));
    ASSERT_EQ(raw.invalid_params.size(), 2u);
    EXPECT_EQ(raw.invalid_params[1].name, "b");
    EXPECT_EQ(raw.display(), "invalid parameters: ");
}

// Every text of a problem document is the server's: in the error it is cut
// to 1,000 characters (marked with "…") and its control characters are
// written out, so that it can neither swell an error text nor forge a line of
// the log it is written to.
TEST(ProblemError, ServiceTextsAreBoundedAndEscaped) {
    // 10 MiB is 10,485,760 characters, far above the limit of 1,000, so a text that escaped the
    // cut would make the comparison fail.
    const std::string huge(10 * 1024 * 1024, 'd');
    const std::string bounded_huge = std::string(1000, 'd') + "\u2026";
    // Unlike the string of the same name in the lower-layer test, this one holds JSON escapes. The
    // JSON reader turns them into real CR, LF and ESC bytes, and those are what the error must
    // write out again.
    const std::string forged = R"(x\r\n** (vorna): CRITICAL **: \u001b[31mforged)";
    const std::string written_out = R"(x\r\n** (vorna): CRITICAL **: \u{1b}[31mforged)";
    // The rows cover detail and code, in full documents and in the short form. The code counts as
    // server text as well, because the text of UnrecognizedProblem quotes it.
    const struct {
        const char* what;
        HttpResponse response;
        CoreErrorKind kind;
        std::string text;
    } cases[] = {
        {"a detail of 10 MiB", response(500, problem("server_error", huge)), CoreErrorKind::ServerError,
         "server error: " + bounded_huge},
        {"a detail with CR, LF and ESC", response(400, problem("not_found", forged)), CoreErrorKind::NotFound,
         "not found: " + written_out},
        {"a tolerant reading's detail", response(400, R"({"code":"not_found","detail":")" + forged + "\"}"),
         CoreErrorKind::NotFound, "not found: " + written_out},
        {"an unknown code of 10 MiB", response(400, R"({"code":")" + huge + R"(","detail":"d"})"),
         CoreErrorKind::UnrecognizedProblem, "unrecognized problem '" + bounded_huge + "': d"},
        {"an unknown code that would forge a line", response(400, problem(forged, "d")),
         CoreErrorKind::UnrecognizedProblem, "unrecognized problem '" + written_out + "': d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CoreError error = vorna::core::problem_error(c.response);
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.display(), c.text);
    }

    // The refused parameters' texts are bounded too.
    const auto params = vorna::core::problem_error(
        response(422, problem("invalid_parameters", "bad",
                              R"(,"invalid_params":[{"name":")" + forged + R"(","pointer":")" + huge +
                                  R"(","reason":")" + huge + forged + R"("}])")));
    ASSERT_EQ(params.kind, CoreErrorKind::InvalidParameters);
    ASSERT_EQ(params.invalid_params.size(), 1u);
    // The name is short, so it is escaped and not cut; the pointer and the reason below are cut.
    EXPECT_EQ(params.invalid_params[0].name, written_out);
    EXPECT_EQ(params.invalid_params[0].pointer, bounded_huge);
    // The reason was the long run followed by the forged text. The forged part lies beyond
    // character 1,000, so nothing of it is left.
    EXPECT_EQ(params.invalid_params[0].reason, bounded_huge);

    // A body that reads as no problem document: the reader's message quotes
    // only the start of the server's value.
    for (const std::string& body :
         {R"({"status":")" + huge + forged + R"(","code":5})", R"({"code":")" + huge + R"(","detail":5})"}) {
        // Neither body can be read: the first has a number as its code, the second a number as its
        // detail. Both therefore end as Serialization and not as an unrecognized code.
        const CoreError error = vorna::core::problem_error(response(400, body));
        EXPECT_EQ(error.kind, CoreErrorKind::Serialization);
        // Counts bytes: 1,000 quoted letters, three bytes for the ellipsis and the words around
        // them fit well below 4,096. On failure just the first 200 bytes are printed.
        EXPECT_LT(error.display().size(), 4096u) << error.display().substr(0, 200);
        EXPECT_NE(error.display().find(std::string(1000, 'd') + "\u2026"), std::string::npos)
            << error.display();
    }
}

// When no reading accepts the body, the message gives the HTTP status and the strict reader's
// complaint, for example "status 503 with undecodable problem body: " followed by that complaint.
TEST(ProblemError, UndecodableBodiesBecomeSerializationWithTheStrictReadersMessage) {
    const std::vector<std::pair<HttpResponse, std::string>> cases = {
        {response(503, "<html><body>Service Unavailable</body></html>"), "503"},
        {response(500, ""), "500"},
        {response(400, R"({"detail":"no code"})"), "400"},
        // A member given twice is refused by the tolerant reading too.
        {response(400, R"({"code":"not_found","code":"throttled"})"), "400"},
        // Null code: no code, so nothing to go by.
        {response(400, R"({"code":null,"detail":"d"})"), "400"},
        // The array form takes exactly three values.
        {response(400, R"(["not_found","d",null,1])"), "400"},
        {response(404, R"({"code":"not_found","detail":"x"} trailing)"), "404"},
    };
    for (const auto& [resp, status] : cases) {
        const CoreError error = vorna::core::problem_error(resp);
        EXPECT_EQ(error.kind, CoreErrorKind::Serialization) << resp.body;
        // The same body is read again directly to obtain the expected complaint, so the test
        // follows the reader's wording instead of fixing it here.
        const auto strict = vorna::api::read_json<vorna::api::Problem>(resp.body);
        ASSERT_FALSE(strict.has_value());
        // Compares message and not display(), so the "serialization failure: " prefix is absent
        // from the expected text.
        EXPECT_EQ(error.message,
                  std::format("status {} with undecodable problem body: {}", status, strict.error().text()))
            << resp.body;
    }
}

}  // namespace
