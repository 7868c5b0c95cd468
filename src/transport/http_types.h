#pragma once

// The records of one HTTP exchange between the service core and the transport.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna::transport {

enum class HttpMethod : std::uint8_t {
    Get = 0,
    Post = 1,
    Put = 2,
    Patch = 3,
    Delete = 4,
};

// "GET", "POST", "PUT", "PATCH", "DELETE".
std::string_view http_method_name(HttpMethod method) noexcept;

using HttpHeader = std::pair<std::string, std::string>;

// What the core asks for. Sent exactly as given (header names in lower case),
// with the client's defaults for accept and accept-encoding when absent.
struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    std::vector<HttpHeader> headers;
    // Bytes; absent means a request without a body.
    std::optional<std::string> body;

    bool operator==(const HttpRequest&) const = default;
};

// What came back, whatever the status (redirects are not followed).
struct HttpResponse {
    std::uint16_t status = 0;
    // Lower-case names; all values of a name together, in the order received.
    // A value with bytes outside visible ASCII and tab is empty.
    std::vector<HttpHeader> headers;
    // Decoded when it arrived gzip-encoded.
    std::string body;

    bool operator==(const HttpResponse&) const = default;
};

}  // namespace vorna::transport
