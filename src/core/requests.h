#pragma once

// Request assembly and reply decoding for every endpoint of the service. This
// layer holds no state and sends nothing: callers build a request here,
// execute it through the core's HttpTransport and hand the response back here.
//
// Headers, in this order, names in lower case: "content-type" (body calls
// only), "accept", "accept-language" (when configured), "authorization" (when
// the call carries a bearer), "idempotency-key" (when given). Credentials only
// ever go to https addresses unless the configuration allows otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/account_records.h"
#include "api/auth_records.h"
#include "api/destination_records.h"
#include "api/sync_records.h"
#include "core/core_config.h"
#include "core/core_error.h"
#include "transport/http_types.h"

namespace vorna::core {

struct Endpoint {
    transport::HttpMethod method = transport::HttpMethod::Get;
    std::string path;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

inline const Endpoint ACCOUNT_ENDPOINT{transport::HttpMethod::Get, "/account"};
inline const Endpoint MARK_ALL_READ_ENDPOINT{transport::HttpMethod::Post, "/notifications/mark-read"};
inline const Endpoint DEVICE_TOKEN_ENDPOINT{transport::HttpMethod::Post, "/auth/token"};
inline const Endpoint SESSION_STATUS_ENDPOINT{transport::HttpMethod::Get, "/auth/session"};
inline const Endpoint DEVICE_AUTHORIZE_ENDPOINT{transport::HttpMethod::Post, "/auth/device"};
inline const Endpoint WEB_HANDOFF_ENDPOINT{transport::HttpMethod::Post, "/auth/handoff"};
inline const Endpoint SIGN_OUT_ENDPOINT{transport::HttpMethod::Delete, "/auth/session"};
inline const Endpoint DELETE_ALL_ENDPOINT{transport::HttpMethod::Delete, "/notifications"};
inline const Endpoint SYNC_ENDPOINT{transport::HttpMethod::Get, "/sync"};
inline const Endpoint DESTINATION_SETTINGS_ENDPOINT{transport::HttpMethod::Put, "/destinations/current"};
inline const Endpoint REGISTRATION_ENDPOINT{transport::HttpMethod::Post, "/destinations/register"};

// GET "/notifications/{id}".
Endpoint notification_endpoint(std::int64_t id);
// DELETE "/notifications/{id}".
Endpoint delete_notification_endpoint(std::int64_t id);
// PUT "/destinations/{id}/pause".
Endpoint pause_endpoint(std::int64_t id);

struct RequestSpec {
    Endpoint endpoint;
    std::optional<std::string> idempotency_key;
    // None for "/auth/device" and "/auth/token"; the holder's token otherwise.
    std::optional<std::string> bearer;
};

// Joins the address, applies the https rule (InsecureUrl with the joined
// address; nothing given is kept), appends the configured and credential
// headers to `headers`, and checks the idempotency key (tab and 0x20–0x7E
// only; InvalidIdempotencyKey otherwise).
CoreResult<transport::HttpRequest> build_http_request(const CoreConfig& config, const RequestSpec& spec,
                                                      std::vector<transport::HttpHeader> headers,
                                                      std::optional<std::string> body);

// A request without a body, for any method.
CoreResult<transport::HttpRequest> build_json_get(const CoreConfig& config, const RequestSpec& spec);

// Requests with a JSON body, one per body record.
CoreResult<transport::HttpRequest> build_pause_request(const CoreConfig& config, const RequestSpec& spec,
                                                       const api::PauseUpdate& body);
CoreResult<transport::HttpRequest> build_handoff_request(const CoreConfig& config, const RequestSpec& spec,
                                                         const api::WebHandoffInput& body);
CoreResult<transport::HttpRequest> build_sign_out_request(const CoreConfig& config, const RequestSpec& spec,
                                                          const api::SignOutInput& body);
CoreResult<transport::HttpRequest> build_registration_request(const CoreConfig& config,
                                                              const RequestSpec& spec,
                                                              const api::RegisterDestinationInput& body);
CoreResult<transport::HttpRequest> build_destination_settings_request(
    const CoreConfig& config, const RequestSpec& spec, const api::DestinationSettingsUpdate& body);
CoreResult<transport::HttpRequest> build_device_token_request(const CoreConfig& config,
                                                              const RequestSpec& spec,
                                                              const api::DeviceTokenInput& body);
CoreResult<transport::HttpRequest> build_device_authorize_request(const CoreConfig& config,
                                                                  const RequestSpec& spec,
                                                                  const api::DeviceAuthorizeInput& body);

// Whether a status is 200–299.
constexpr bool is_success_status(std::uint16_t status) noexcept {
    return static_cast<std::uint16_t>(status - 200) <= 99;
}

// Nothing on a success (the body is not read), the problem's error otherwise.
CoreResult<void> ensure_success_status(const transport::HttpResponse& response);

// A success body read as the reply record (Serialization "could not decode
// success body: …" when it does not read), the problem's error otherwise.
CoreResult<api::AccountInfo> decode_account_info(const transport::HttpResponse& response);
CoreResult<api::MarkReadResult> decode_mark_read_result(const transport::HttpResponse& response);
CoreResult<api::DeviceTokenOutput> decode_device_token_output(const transport::HttpResponse& response);
CoreResult<api::SessionStatus> decode_session_status(const transport::HttpResponse& response);
CoreResult<api::DeviceAuthorizeOutput> decode_device_authorize_output(
    const transport::HttpResponse& response);
CoreResult<api::WebHandoffOutput> decode_web_handoff_output(const transport::HttpResponse& response);
CoreResult<api::DeleteAllResult> decode_delete_all_result(const transport::HttpResponse& response);
CoreResult<api::SyncResponse> decode_sync_response(const transport::HttpResponse& response);
// The same reading, with the page's changes checked and left in the body.
CoreResult<api::SyncResponseInBody> decode_sync_response_in_body(const transport::HttpResponse& response);
CoreResult<api::Destination> decode_destination(const transport::HttpResponse& response);
CoreResult<api::Notification> decode_notification(const transport::HttpResponse& response);

}  // namespace vorna::core
