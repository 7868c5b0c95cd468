#pragma once

// One HTTP exchange on the runtime's loop thread: the easy handle configured
// the way the client needs it, the response collected, the curl result mapped
// to a TransportError. The awaitable side lives in http.h.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "transport/http_types.h"
#include "transport/runtime.h"
#include "transport/tls_config.h"
#include "transport/transport_error.h"

namespace vorna::transport {

struct HttpClientOptions {
    // Name resolution, TCP connect and TLS handshake of one connection.
    std::chrono::milliseconds connect_timeout{10'000};
    // The whole exchange, from start to the last byte of the body.
    std::chrono::milliseconds request_timeout{30'000};
    // An idle pooled connection older than this is not reused.
    std::chrono::seconds idle_connection_limit{90};
    // The largest body accepted, both as received and after gzip decoding
    // (the same bound as a WebSocket message). A larger one fails the
    // exchange as soon as it is seen, without reading the rest.
    std::size_t max_body_bytes = std::size_t{64} * 1024 * 1024;
    // A CA certificate file trusted next to the usual anchors; empty: none.
    std::string extra_ca_file{};
};

// The failure text of a body over `limit`: "response body exceeds 64 MiB"
// (whole mebibytes) or "response body exceeds N bytes".
std::string body_limit_text(std::size_t limit);

// The process's HTTP client: its settings and TLS configuration. Connections
// are pooled by the runtime's multi handle and reused across requests.
struct HttpClient {
    HttpClientOptions options;
    TlsClientConfig tls;
};

using HttpOutcome = std::expected<HttpResponse, TransportError>;
using HttpExchangeDone = std::move_only_function<void(HttpOutcome)>;

// Loop thread only. Starts the exchange and returns its easy handle, the key
// for cancel_http_exchange. A request refused before sending (bad header) or a
// handle that cannot be made completes at once through `done` and returns null.
// Otherwise `done` runs once on the loop thread when the exchange ends, unless
// it is cancelled first.
CURL* start_http_exchange(Runtime& runtime, std::shared_ptr<const HttpClient> client,
                          const HttpRequest& request, HttpExchangeDone done);

// Loop thread only. Abandons a running exchange: the handle leaves the multi
// (its connection is closed, not pooled) and `done` is dropped uncalled.
void cancel_http_exchange(Runtime& runtime, CURL* easy);

// The error kind of a failed transfer. A time-out anywhere (curl's own limits
// or ETIMEDOUT from the system) wins over everything else; then failures while
// establishing the connection are Connect; the rest are Other.
TransportError map_curl_error(CURLcode code, long os_errno, std::string_view message);

}  // namespace vorna::transport
