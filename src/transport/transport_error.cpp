#include "transport/transport_error.h"

#include "base/service_text.h"

namespace vorna::transport {

// The client's message can quote what the server sent (a status line, a
// certificate's name), so it is bounded like any text from the service.
std::string transport_error_text(const TransportError& error) {
    switch (error.kind) {
        case TransportErrorKind::Connect:
            return "could not connect: " + bounded_service_text(error.message);
        case TransportErrorKind::Timeout:
            return "request timed out";
        case TransportErrorKind::Cancelled:
            return "request was cancelled";
        case TransportErrorKind::Other:
            break;
    }
    return "transport error: " + bounded_service_text(error.message);
}

}  // namespace vorna::transport
