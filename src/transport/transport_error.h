#pragma once

// Why no HTTP response came back.

#include <cstdint>
#include <string>

namespace vorna::transport {

enum class TransportErrorKind : std::uint8_t {
    // No connection could be made: resolution, refused or unreachable address,
    // proxy tunnel, TLS handshake or certificate rejection.
    Connect = 0,
    // A time limit ran out (connect, whole request, or a socket time-out).
    Timeout = 1,
    // Never produced by the transport; the service core uses it.
    Cancelled = 2,
    // Everything else: a request that cannot be built, a connection lost
    // during the exchange, a body that cannot be decoded, set-up failures.
    Other = 3,
};

struct TransportError {
    TransportErrorKind kind = TransportErrorKind::Other;
    // The HTTP client's description; empty for Timeout and Cancelled.
    std::string message;

    static TransportError connect(std::string message) {
        return {TransportErrorKind::Connect, std::move(message)};
    }
    static TransportError timeout() { return {TransportErrorKind::Timeout, {}}; }
    static TransportError cancelled() { return {TransportErrorKind::Cancelled, {}}; }
    static TransportError other(std::string message) {
        return {TransportErrorKind::Other, std::move(message)};
    }

    bool operator==(const TransportError&) const = default;
};

// What the core shows and logs: "could not connect: {}", "request timed out",
// "request was cancelled", "transport error: {}".
std::string transport_error_text(const TransportError& error);

}  // namespace vorna::transport
