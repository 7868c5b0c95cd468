// Header rules and error mapping of the HTTP client, without a network.

#include <gtest/gtest.h>

#include <cerrno>

#include "transport/http_exchange.h"
#include "transport/http_headers.h"
#include "transport/transport_error.h"

namespace vorna::transport {
namespace {

TEST(HttpHeaders, TokensAndValues) {
    struct Case {
        std::string name;
        std::string value;
        bool accepted;
    };
    // Names must be non-empty tokens, which rules out spaces, colons and line breaks. Values may
    // be empty and may hold tabs and bytes above 0x7f, but no other control characters. The NUL
    // row gives its length of 8, since otherwise the value would end at "nul" and be accepted.
    const std::vector<Case> cases = {
        {"accept", "application/json", true},
        {"x-custom_1!#$%&'*+.^`|~", "v", true},
        {"authorization", "Bearer abc", true},
        {"x-empty", "", true},
        {"x-tab", "a\tb", true},
        {"x-high", "caf\xc3\xa9", true},  // obs-text may be sent
        {"", "v", false},
        {"bad name", "v", false},
        {"bad:name", "v", false},
        {"bad\nname", "v", false},
        {"x", "line\nfeed", false},
        {"x", "carriage\rreturn", false},
        {"x", std::string("nul\0byte", 8), false},
        {"x", "del\x7f", false},
        {"x", "bell\x07", false},
    };
    for (const auto& c : cases) {
        // Each pair is checked alone, so a refusal can only come from its own row.
        const auto checked = validate_request_headers({{c.name, c.value}});
        EXPECT_EQ(checked.has_value(), c.accepted) << "name=" << c.name << " value=" << c.value;
    }
}

TEST(HttpHeaders, RefusalNeverRepeatsTheValue) {
    // The trailing line feed makes the value invalid, which is what forces a refusal text to be
    // written.
    const auto checked = validate_request_headers({{"Authorization", "Bearer secret\n"}});
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().find("secret"), std::string::npos);
    // The text names the header in lower case although the caller wrote it with a capital, so the
    // fault can be found without the value being shown.
    EXPECT_NE(checked.error().find("authorization"), std::string::npos);
}

TEST(HttpHeaders, RequestLinesLowerCaseInOrderWithDefaults) {
    const auto lines =
        request_header_lines({{"X-One", "1"}, {"X-Dup", "a"}, {"x-dup", "b"}, {"X-Empty", ""}});
    // These lines are in curl's own syntax. "x-empty;" sends a header with no value, while
    // "content-type:" and "expect:" with nothing after the colon stop curl from adding its own.
    // The caller's lines come first, in their order.
    const std::vector<std::string> expected = {
        "x-one: 1",      "x-dup: a", "x-dup: b", "x-empty;", "accept: */*", "accept-encoding: gzip",
        "content-type:", "expect:",
    };
    EXPECT_EQ(lines, expected);
}

TEST(HttpHeaders, CallersOwnDefaultsWin) {
    const auto lines = request_header_lines({{"Accept", "application/json"},
                                             {"Accept-Encoding", "identity"},
                                             {"Content-Type", "application/json"},
                                             {"Expect", "100-continue"}});
    const std::vector<std::string> expected = {
        "accept: application/json",
        "accept-encoding: identity",
        "content-type: application/json",
        "expect: 100-continue",
    };
    EXPECT_EQ(lines, expected);
}

TEST(HttpHeaders, ResponseHeadersLowerCaseGroupedAndInvisibleValuesEmptied) {
    // A group stands where its name first appeared: x-dup arrives first, third and sixth and comes
    // out as the first three entries, with values in order of arrival. Bytes above 0x7f empty a
    // value here, although a request may send them.
    const auto headers = normalize_response_headers({
        {"X-Dup", "one"},
        {"Content-Type", "text/plain"},
        {"x-dup", "two"},
        {"X-Latin", "caf\xe9"},
        {"X-Tab", "a\tb"},
        {"X-DUP", "three"},
        {"X-Ctl", "a\x01"},
    });
    const std::vector<HttpHeader> expected = {
        {"x-dup", "one"}, {"x-dup", "two"},  {"x-dup", "three"}, {"content-type", "text/plain"},
        {"x-latin", ""},  {"x-tab", "a\tb"}, {"x-ctl", ""},
    };
    EXPECT_EQ(headers, expected);
}

TEST(TransportErrors, DisplayTexts) {
    EXPECT_EQ(transport_error_text(TransportError::connect("refused")), "could not connect: refused");
    EXPECT_EQ(transport_error_text(TransportError::timeout()), "request timed out");
    EXPECT_EQ(transport_error_text(TransportError::cancelled()), "request was cancelled");
    EXPECT_EQ(transport_error_text(TransportError::other("bad")), "transport error: bad");
    // The numeric values are fixed, so reordering the kinds or inserting one in between fails
    // here.
    EXPECT_EQ(static_cast<int>(TransportErrorKind::Connect), 0);
    EXPECT_EQ(static_cast<int>(TransportErrorKind::Timeout), 1);
    EXPECT_EQ(static_cast<int>(TransportErrorKind::Cancelled), 2);
    EXPECT_EQ(static_cast<int>(TransportErrorKind::Other), 3);
}

TEST(TransportErrors, CurlResultMapping) {
    struct Case {
        CURLcode code;
        long os_errno;
        TransportErrorKind kind;
    };
    // The system error is looked at before the curl code: CURLE_COULDNT_CONNECT becomes Timeout
    // with ETIMEDOUT and Connect with ECONNREFUSED. Name lookup, proxy and TLS failures count as
    // connecting; failures once data is flowing, such as a reset, are Other.
    const std::vector<Case> cases = {
        {CURLE_OPERATION_TIMEDOUT, 0, TransportErrorKind::Timeout},
        // A time-out reported by the system beats the connect classification.
        {CURLE_COULDNT_CONNECT, ETIMEDOUT, TransportErrorKind::Timeout},
        {CURLE_RECV_ERROR, ETIMEDOUT, TransportErrorKind::Timeout},
        {CURLE_SEND_ERROR, ETIMEDOUT, TransportErrorKind::Timeout},
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, TransportErrorKind::Connect},
        {CURLE_COULDNT_RESOLVE_HOST, 0, TransportErrorKind::Connect},
        {CURLE_COULDNT_RESOLVE_PROXY, 0, TransportErrorKind::Connect},
        {CURLE_PROXY, 0, TransportErrorKind::Connect},
        {CURLE_SSL_CONNECT_ERROR, 0, TransportErrorKind::Connect},
        {CURLE_PEER_FAILED_VERIFICATION, 0, TransportErrorKind::Connect},
        {CURLE_SSL_CACERT_BADFILE, 0, TransportErrorKind::Connect},
        {CURLE_RECV_ERROR, ECONNRESET, TransportErrorKind::Other},
        {CURLE_GOT_NOTHING, 0, TransportErrorKind::Other},
        {CURLE_URL_MALFORMAT, 0, TransportErrorKind::Other},
        {CURLE_UNSUPPORTED_PROTOCOL, 0, TransportErrorKind::Other},
        {CURLE_BAD_CONTENT_ENCODING, 0, TransportErrorKind::Other},
        {CURLE_PARTIAL_FILE, 0, TransportErrorKind::Other},
    };
    for (const auto& c : cases) {
        // With an empty detail text the message falls back to curl's description of the code.
        // Time-outs are the exception and carry no message.
        const auto error = map_curl_error(c.code, c.os_errno, "");
        EXPECT_EQ(error.kind, c.kind) << curl_easy_strerror(c.code) << " errno " << c.os_errno;
        if (c.kind == TransportErrorKind::Timeout) {
            EXPECT_TRUE(error.message.empty());
        } else {
            EXPECT_EQ(error.message, curl_easy_strerror(c.code));
        }
    }
    // A detail text that is not empty is used in place of curl's general description.
    EXPECT_EQ(map_curl_error(CURLE_COULDNT_CONNECT, 0, "Failed to connect").message, "Failed to connect");
}

}  // namespace
}  // namespace vorna::transport
