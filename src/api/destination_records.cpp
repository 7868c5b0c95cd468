/*
 * Instantiates the JSON reader for Destination once, matching the header's extern declaration, and
 * gives each request body a named function around write_json.
 */
#include "api/destination_records.h"

namespace vorna::api {

template std::expected<Destination, JsonError> read_json<Destination>(std::string_view);

std::string serialize_device_registration(const RegisterDestinationInput& body) {
    return write_json(body);
}
std::string serialize_destination_settings(const UpdateDestinationInput& body) {
    return write_json(body);
}
std::string serialize_pause_request(const PauseDestinationInput& body) {
    return write_json(body);
}

}  // namespace vorna::api
