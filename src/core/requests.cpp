/*
 * Builds the HTTP requests of the core and turns responses into typed results. The request
 * builders serialize their body, put in the fixed JSON headers and end in build_http_request,
 * which joins the address, enforces https and adds the optional headers. On the way back the
 * decoders share decode_reply, which looks at the status first and parses the body only on
 * success; a refusal goes to problem_error. Nothing is sent here and no state is kept, so the
 * outcome depends on the arguments alone.
 */
#include "core/requests.h"

#include <format>
#include <utility>

#include "api/record.h"
#include "base/ascii.h"
#include "core/problem.h"
#include "core/urls.h"

namespace vorna::core {

namespace {

// The text before the first "://" must be "https" (any case); an address
// without "://" is not https.
bool is_https(std::string_view url) noexcept {
    const std::size_t separator = url.find("://");
    return separator != std::string_view::npos && base::ascii_iequals(url.substr(0, separator), "https");
}

// Allows tab and the printable ASCII range from space to "~". A carriage return or line feed would
// end the header line early, so both are refused, as is any byte above 0x7E, such as the two UTF-8
// bytes of "é". An empty value passes.
bool valid_header_value(std::string_view value) noexcept {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
    }
    return true;
}

CoreResult<transport::HttpRequest> build_json_body_request(const CoreConfig& config, const RequestSpec& spec,
                                                           std::string body) {
    std::vector<transport::HttpHeader> headers;
    // Room for the two headers below plus the three optional ones build_http_request may append:
    // language, authorization and idempotency key.
    headers.reserve(5);
    headers.emplace_back("content-type", "application/json");
    headers.emplace_back("accept", "application/json");
    return build_http_request(config, spec, std::move(headers), std::move(body));
}

template <class Reply>
CoreResult<Reply> decode_reply(const transport::HttpResponse& response) {
    // The status is tested before the body is parsed, because a refusal carries a problem document
    // and not a Reply. A success status with a body that does not fit Reply becomes a
    // Serialization error holding the reader's own text.
    if (!is_success_status(response.status)) return std::unexpected(problem_error(response));
    auto reply = api::read_json<Reply>(response.body);
    if (!reply) {
        return std::unexpected(
            CoreError::serialization(std::format("could not decode success body: {}", reply.error().text())));
    }
    return std::move(*reply);
}

}  // namespace

// The id is written in decimal without a range check, so 42 gives "/notifications/42".
Endpoint notification_endpoint(std::int64_t id) {
    return Endpoint{transport::HttpMethod::Get, std::format("/notifications/{}", id)};
}

// Same path as notification_endpoint; only the method makes it a deletion.
Endpoint delete_notification_endpoint(std::int64_t id) {
    return Endpoint{transport::HttpMethod::Delete, std::format("/notifications/{}", id)};
}

Endpoint pause_endpoint(std::int64_t id) {
    return Endpoint{transport::HttpMethod::Put, std::format("/destinations/{}/pause", id)};
}

// Takes the headers the caller already has and appends the optional ones after them. The address
// is checked first, so an insecure one is refused before the bearer is put into any header.
CoreResult<transport::HttpRequest> build_http_request(const CoreConfig& config, const RequestSpec& spec,
                                                      std::vector<transport::HttpHeader> headers,
                                                      std::optional<std::string> body) {
    std::string url = join_api_url(config, spec.endpoint.path);
    // Tests the joined address, the one the request will really use. With allow_insecure set, any
    // scheme passes.
    if (!config.allow_insecure && !is_https(url)) {
        // The error's text is the refused address itself; moving it is fine because the function
        // ends here.
        return std::unexpected(CoreError::of(CoreErrorKind::InsecureUrl, std::move(url)));
    }
    if (config.accept_language) headers.emplace_back("accept-language", *config.accept_language);
    if (spec.bearer) headers.emplace_back("authorization", "Bearer " + *spec.bearer);
    if (spec.idempotency_key) {
        // A bad key fails the whole request instead of being dropped, since sending without it
        // would lose the protection against a repeated write.
        if (!valid_header_value(*spec.idempotency_key)) {
            return std::unexpected(CoreError::of(CoreErrorKind::InvalidIdempotencyKey,
                                                 "idempotency key has characters invalid in an HTTP header"));
        }
        headers.emplace_back("idempotency-key", *spec.idempotency_key);
    }
    return transport::HttpRequest{
        .method = spec.endpoint.method,
        .url = std::move(url),
        .headers = std::move(headers),
        .body = std::move(body),
    };
}

// The method still comes from spec.endpoint, so the caller must pass an endpoint made for GET. The
// missing body is nullopt, which is distinct from an empty one, and no content-type is set.
CoreResult<transport::HttpRequest> build_json_get(const CoreConfig& config, const RequestSpec& spec) {
    std::vector<transport::HttpHeader> headers;
    headers.reserve(4);
    headers.emplace_back("accept", "application/json");
    return build_http_request(config, spec, std::move(headers), std::nullopt);
}

CoreResult<transport::HttpRequest> build_pause_request(const CoreConfig& config, const RequestSpec& spec,
                                                       const api::PauseUpdate& body) {
    return build_json_body_request(config, spec, api::serialize_pause_request(body));
}

CoreResult<transport::HttpRequest> build_handoff_request(const CoreConfig& config, const RequestSpec& spec,
                                                         const api::WebHandoffInput& body) {
    return build_json_body_request(config, spec, api::serialize_handoff_request(body));
}

CoreResult<transport::HttpRequest> build_sign_out_request(const CoreConfig& config, const RequestSpec& spec,
                                                          const api::SignOutInput& body) {
    return build_json_body_request(config, spec, api::serialize_device_body(body));
}

// The body is normally the result of registration_body, whose texts have already passed the length
// check.
CoreResult<transport::HttpRequest> build_registration_request(const CoreConfig& config,
                                                              const RequestSpec& spec,
                                                              const api::RegisterDestinationInput& body) {
    return build_json_body_request(config, spec, api::serialize_device_registration(body));
}

CoreResult<transport::HttpRequest> build_destination_settings_request(
    const CoreConfig& config, const RequestSpec& spec, const api::DestinationSettingsUpdate& body) {
    return build_json_body_request(config, spec, api::serialize_destination_settings(body));
}

// If spec.bearer is unset, no authorization header is added, so the request can also be built
// before there is a session.
CoreResult<transport::HttpRequest> build_device_token_request(const CoreConfig& config,
                                                              const RequestSpec& spec,
                                                              const api::DeviceTokenInput& body) {
    return build_json_body_request(config, spec, api::serialize_device_token_request(body));
}

CoreResult<transport::HttpRequest> build_device_authorize_request(const CoreConfig& config,
                                                                  const RequestSpec& spec,
                                                                  const api::DeviceAuthorizeInput& body) {
    return build_json_body_request(config, spec, api::serialize_label_request(body));
}

// For calls where the status is all that matters: on success the body is not looked at, so an
// empty or unexpected one is no error.
CoreResult<void> ensure_success_status(const transport::HttpResponse& response) {
    if (!is_success_status(response.status)) return std::unexpected(problem_error(response));
    return {};
}

// decode_reply is private to this source file, so other code reaches it through this and the
// following named decoders. A new reply type needs its own function here and a record schema that
// read_json can use.
CoreResult<api::AccountInfo> decode_account_info(const transport::HttpResponse& r) {
    return decode_reply<api::AccountInfo>(r);
}
CoreResult<api::MarkReadResult> decode_mark_read_result(const transport::HttpResponse& r) {
    return decode_reply<api::MarkReadResult>(r);
}
CoreResult<api::DeviceTokenOutput> decode_device_token_output(const transport::HttpResponse& r) {
    return decode_reply<api::DeviceTokenOutput>(r);
}
CoreResult<api::SessionStatus> decode_session_status(const transport::HttpResponse& r) {
    return decode_reply<api::SessionStatus>(r);
}
CoreResult<api::DeviceAuthorizeOutput> decode_device_authorize_output(const transport::HttpResponse& r) {
    return decode_reply<api::DeviceAuthorizeOutput>(r);
}
CoreResult<api::WebHandoffOutput> decode_web_handoff_output(const transport::HttpResponse& r) {
    return decode_reply<api::WebHandoffOutput>(r);
}
CoreResult<api::DeleteAllResult> decode_delete_all_result(const transport::HttpResponse& r) {
    return decode_reply<api::DeleteAllResult>(r);
}
CoreResult<api::SyncResponse> decode_sync_response(const transport::HttpResponse& r) {
    return decode_reply<api::SyncResponse>(r);
}
// Differs from decode_sync_response in the record the body is read as, so the caller must choose
// the one that matches the request it sent.
CoreResult<api::SyncResponseInBody> decode_sync_response_in_body(const transport::HttpResponse& r) {
    return decode_reply<api::SyncResponseInBody>(r);
}
// Yields the form that destination_record_from_api turns into the core's own record.
CoreResult<api::Destination> decode_destination(const transport::HttpResponse& r) {
    return decode_reply<api::Destination>(r);
}
CoreResult<api::Notification> decode_notification(const transport::HttpResponse& r) {
    return decode_reply<api::Notification>(r);
}

}  // namespace vorna::core
