#pragma once

// The records that cross between the service core and the WebSocket side of
// the transport.

#include <cstdint>
#include <string>
#include <variant>

namespace vorna::transport {

// One application message. Ping, pong and close frames never appear here.
struct WsText {
    std::string text;
    bool operator==(const WsText&) const = default;
};
struct WsBinary {
    std::string bytes;
    bool operator==(const WsBinary&) const = default;
};
using WsMessage = std::variant<WsText, WsBinary>;

// Why an operation failed or why the connection ended.
struct WsClosed {
    std::uint16_t code = 1006;
    std::string reason;
    bool operator==(const WsClosed&) const = default;
};
struct WsConnectFailed {
    std::string text;
    bool operator==(const WsConnectFailed&) const = default;
};
struct WsFailed {
    std::string text;
    bool operator==(const WsFailed&) const = default;
};
using WsError = std::variant<WsClosed, WsConnectFailed, WsFailed>;

// "websocket closed (1000): bye", "websocket connect failed: ...", "websocket error: ...".
std::string ws_error_text(const WsError& error);

// Fixed reasons of the connection's own endings, all carried with code 1006.
inline constexpr const char* kWsNotConnected = "not connected";
inline constexpr const char* kWsConnectionReplaced = "connection replaced";
inline constexpr const char* kWsConnectionClosed = "connection closed";
inline constexpr const char* kWsConnectionDropped = "connection dropped";

// An error of the WebSocket client itself (our framing over the socket).
struct WsClientError {
    enum class Kind : std::uint8_t {
        AlreadyClosed,  // the connection closed normally, or was used after it closed
        Other,
    };
    Kind kind = Kind::Other;
    std::string message;
};

WsError map_ws_error(const WsClientError& error);

}  // namespace vorna::transport
