#include "transport/transport_error.h"

namespace vorna::transport {

std::string transport_error_text(const TransportError& error) {
    switch (error.kind) {
        case TransportErrorKind::Connect:
            return "could not connect: " + error.message;
        case TransportErrorKind::Timeout:
            return "request timed out";
        case TransportErrorKind::Cancelled:
            return "request was cancelled";
        case TransportErrorKind::Other:
            break;
    }
    return "transport error: " + error.message;
}

}  // namespace vorna::transport
