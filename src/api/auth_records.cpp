/*
 * Compiles the JSON readers for the sign-in, session and bulk-write answers in one place, and
 * defines the named writers that turn request bodies into JSON.
 */
#include "api/auth_records.h"

namespace vorna::api {

// Each answer declared extern in the header needs its line here, or callers that rely on it fail
// to link.
template std::expected<DeviceAuthorizeOutput, JsonError> read_json<DeviceAuthorizeOutput>(std::string_view);
template std::expected<DeviceTokenOutput, JsonError> read_json<DeviceTokenOutput>(std::string_view);
template std::expected<SessionStatus, JsonError> read_json<SessionStatus>(std::string_view);
template std::expected<WebHandoffOutput, JsonError> read_json<WebHandoffOutput>(std::string_view);
template std::expected<MarkReadResult, JsonError> read_json<MarkReadResult>(std::string_view);
template std::expected<DeleteAllResult, JsonError> read_json<DeleteAllResult>(std::string_view);

std::string serialize_label_request(const DeviceAuthorizeInput& body) {
    return write_json(body);
}
std::string serialize_device_token_request(const DeviceTokenInput& body) {
    return write_json(body);
}
std::string serialize_device_body(const SignOutInput& body) {
    return write_json(body);
}
std::string serialize_handoff_request(const WebHandoffInput& body) {
    return write_json(body);
}

}  // namespace vorna::api
