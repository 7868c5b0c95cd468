#pragma once

// Header rules of the HTTP client: what may be sent, the lines handed to curl,
// and the shape of the response headers handed back.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "transport/http_types.h"

namespace vorna::transport {

// RFC 9110 token: one or more of ALPHA DIGIT and !#$%&'*+-.^_`|~
bool is_header_token(std::string_view name) noexcept;
// A value that may be sent: no byte below 0x20 other than tab, and no 0x7F.
bool is_sendable_header_value(std::string_view value) noexcept;
// A value handed back as is: only visible ASCII and tab.
bool is_visible_header_value(std::string_view value) noexcept;
std::string ascii_lower(std::string_view text);

// Checks every header of a request before anything goes out. The message names
// the header but never repeats a value (it may be a credential).
std::expected<void, std::string> validate_request_headers(const std::vector<HttpHeader>& headers);

// The header lines for CURLOPT_HTTPHEADER, in the request's order, names in
// lower case, followed by the client's defaults:
// - "accept: */*" and "accept-encoding: gzip" when the request has none;
// - "content-type:" (suppresses curl's form content type) when it has none;
// - "expect:" (no 100-continue round trip) when it has none.
// An empty value is written "name;": curl reads "name:" as "remove".
// Call validate_request_headers first.
std::vector<std::string> request_header_lines(const std::vector<HttpHeader>& headers);

// Response headers as received (names as sent by the server) → lower-case
// names, values outside visible ASCII and tab emptied, all values of one name
// together in the order received, names in order of first appearance.
std::vector<HttpHeader> normalize_response_headers(std::vector<HttpHeader> received);

}  // namespace vorna::transport
