#include "transport/ws_types.h"

#include <format>

#include "base/service_text.h"

namespace vorna::transport {

// A close reason is the server's own text, and the other texts can quote
// what it sent: all are bounded on their way into an error text.
std::string ws_error_text(const WsError& error) {
    struct Visitor {
        std::string operator()(const WsClosed& e) const {
            return std::format("websocket closed ({}): {}", e.code, bounded_service_text(e.reason));
        }
        std::string operator()(const WsConnectFailed& e) const {
            return std::format("websocket connect failed: {}", bounded_service_text(e.text));
        }
        std::string operator()(const WsFailed& e) const {
            return std::format("websocket error: {}", bounded_service_text(e.text));
        }
    };
    return std::visit(Visitor{}, error);
}

WsError map_ws_error(const WsClientError& error) {
    if (error.kind == WsClientError::Kind::AlreadyClosed) return WsClosed{1006, kWsConnectionClosed};
    return WsFailed{error.message};
}

}  // namespace vorna::transport
