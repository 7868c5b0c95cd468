#pragma once

// The three transport operations the service core is built with, handed over
// as one record: HTTP, WebSocket and timed waits. The application makes them
// over the process's runtime; tests put fakes and a ManualClock in their place.

#include <memory>

#include "async/sleeper.h"
#include "transport/http.h"
#include "transport/ws_connection.h"

namespace vorna::transport {

struct Transports {
    std::shared_ptr<HttpTransport> http;
    std::shared_ptr<WebSocketConnector> websocket;
    std::shared_ptr<async::Sleeper> sleeper;
};

}  // namespace vorna::transport
