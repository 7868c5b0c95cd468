/*
 * Maps each HttpMethod to the text of its request method.
 */
#include "transport/http_types.h"

namespace vorna::transport {

std::string_view http_method_name(HttpMethod method) noexcept {
    switch (method) {
        case HttpMethod::Get:
            return "GET";
        case HttpMethod::Post:
            return "POST";
        case HttpMethod::Put:
            return "PUT";
        case HttpMethod::Patch:
            return "PATCH";
        case HttpMethod::Delete:
            return "DELETE";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "GET";
}

}  // namespace vorna::transport
