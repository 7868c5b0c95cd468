#include "transport/ws_types.h"

#include <format>

namespace vorna::transport {

std::string ws_error_text(const WsError& error) {
    struct Visitor {
        std::string operator()(const WsClosed& e) const {
            return std::format("websocket closed ({}): {}", e.code, e.reason);
        }
        std::string operator()(const WsConnectFailed& e) const {
            return std::format("websocket connect failed: {}", e.text);
        }
        std::string operator()(const WsFailed& e) const { return std::format("websocket error: {}", e.text); }
    };
    return std::visit(Visitor{}, error);
}

WsError map_ws_error(const WsClientError& error) {
    if (error.kind == WsClientError::Kind::AlreadyClosed) return WsClosed{1006, kWsConnectionClosed};
    return WsFailed{error.message};
}

}  // namespace vorna::transport
