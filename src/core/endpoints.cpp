/*
 * Turns typed calls into HTTP exchanges with the service and hands back either a decoded record or
 * a CoreError. Each call_ function pairs an endpoint with an optional bearer in a RequestSpec, has
 * a builder make the request from the core's config, and passes the result to send_and_decode.
 * That helper stops at the first failure, whether from the builder, the transport or the decoder,
 * so a caller has one error path to handle. None of the calls rejects a bearer by itself: the
 * caller passes the failure and the token it used to reject_refused_bearer afterwards.
 */
#include "core/endpoints.h"

#include <utility>

#include "core/bearer.h"
#include "core/urls.h"
#include "core/vorna.h"

namespace vorna::core {

namespace {

// Both parameters are taken by value, so passing a shared endpoint constant copies it and the
// constant stays intact for the next call. Requests made through here carry no idempotency key.
RequestSpec spec_for(Endpoint endpoint, std::optional<std::string> bearer) {
    return RequestSpec{
        .endpoint = std::move(endpoint), .idempotency_key = std::nullopt, .bearer = std::move(bearer)};
}

// Executes a request that may have failed to build, then decodes the reply.
template <class Decode>
auto send_and_decode(std::shared_ptr<Vorna> core, CoreResult<transport::HttpRequest> request, Decode decode)
    -> async::Task<decltype(decode(std::declval<const transport::HttpResponse&>()))> {
    // The builder's error goes out unchanged, so the caller sees its original kind. The return
    // type is whatever decode returns, which therefore has to be constructible from an unexpected
    // CoreError.
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto response = co_await execute_request(std::move(core), std::move(*request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    // The status code has not been looked at by this point, since execute_request turns only
    // transport errors into failures. Judging an HTTP error status is left to decode.
    co_return decode(*response);
}

}  // namespace

// The core is held by value because the coroutine may be suspended in execute for a long time; a
// reference could outlive the caller's pointer.
async::Task<CoreResult<transport::HttpResponse>> execute_request(std::shared_ptr<Vorna> core,
                                                                 transport::HttpRequest request) {
    auto outcome = co_await core->http->execute(std::move(request));
    if (!outcome) co_return std::unexpected(core_error_from_transport(outcome.error()));
    co_return std::move(*outcome);
}

// Errors of other kinds leave the bearer alone, so a caller can pass on whatever failure it got
// without sorting it first.
void reject_refused_bearer(Vorna& core, const CoreError& error, const std::string& bearer) {
    if (is_bearer_refusal(error.kind)) reject_bearer(core, RejectionKind::Unauthorized, bearer);
}

std::string sync_path(const std::optional<std::string>& cursor) {
    // An absent cursor and an empty one differ: none gives "/sync", an empty string gives
    // "/sync?cursor=", and "abc" gives "/sync?cursor=abc".
    if (!cursor) return SYNC_ENDPOINT.path;
    return SYNC_ENDPOINT.path + "?cursor=" + percent_encode_query(*cursor);
}

async::Task<CoreResult<api::AccountInfo>> call_account(std::shared_ptr<Vorna> core, std::string bearer) {
    // The request is built in its own statement because the next one moves the core away. Argument
    // evaluation order is unspecified, so in a single call core->config could be read through an
    // emptied pointer.
    auto request = build_json_get(core->config, spec_for(ACCOUNT_ENDPOINT, std::move(bearer)));
    co_return co_await send_and_decode(std::move(core), std::move(request), &decode_account_info);
}

async::Task<CoreResult<api::MarkReadResult>> call_mark_all_read(std::shared_ptr<Vorna> core,
                                                                std::string bearer) {
    // build_json_get serves body-less requests of other verbs too; the method comes from the
    // endpoint in the spec.
    auto request = build_json_get(core->config, spec_for(MARK_ALL_READ_ENDPOINT, std::move(bearer)));
    co_return co_await send_and_decode(std::move(core), std::move(request), &decode_mark_read_result);
}

async::Task<CoreResult<api::DeviceTokenOutput>> call_device_token(std::shared_ptr<Vorna> core,
                                                                  api::DeviceTokenInput body) {
    auto request =
        build_device_token_request(core->config, spec_for(DEVICE_TOKEN_ENDPOINT, std::nullopt), body);
    co_return co_await send_and_decode(std::move(core), std::move(request), &decode_device_token_output);
}

async::Task<CoreResult<api::SessionStatus>> call_session_status(std::shared_ptr<Vorna> core,
                                                                std::string bearer) {
    auto request = build_json_get(core->config, spec_for(SESSION_STATUS_ENDPOINT, std::move(bearer)));
    co_return co_await send_and_decode(std::move(core), std::move(request), &decode_session_status);
}

async::Task<CoreResult<api::DeviceAuthorizeOutput>> call_device_authorize(std::shared_ptr<Vorna> core,
                                                                          api::DeviceAuthorizeInput body) {
    auto request =
        build_device_authorize_request(core->config, spec_for(DEVICE_AUTHORIZE_ENDPOINT, std::nullopt), body);
    co_return co_await send_and_decode(std::move(core), std::move(request), &decode_device_authorize_output);
}

async::Task<CoreResult<api::WebHandoffOutput>> call_web_handoff(std::shared_ptr<Vorna> core,
                                                                std::string bearer,
                                                                api::WebHandoffInput body) {
    auto request =
        build_handoff_request(core->config, spec_for(WEB_HANDOFF_ENDPOINT, std::move(bearer)), body);
    co_return co_await send_and_decode(std::move(core), std::move(request), &decode_web_handoff_output);
}

async::Task<CoreResult<void>> call_sign_out(std::shared_ptr<Vorna> core, std::string bearer,
                                            std::optional<std::string> device) {
    // The spec is built once, before the branch, because the bearer can be moved only once and
    // both builders need it.
    auto spec = spec_for(SIGN_OUT_ENDPOINT, std::move(bearer));
    auto request = device ? build_sign_out_request(core->config, spec, api::SignOutInput{std::move(device)})
                          : build_json_get(core->config, spec);
    // Success here means an accepted status alone; no record is read from the reply, hence the
    // void result.
    co_return co_await send_and_decode(std::move(core), std::move(request), &ensure_success_status);
}

async::Task<CoreResult<api::DeleteAllResult>> call_delete_all(std::shared_ptr<Vorna> core,
                                                              std::string bearer) {
    auto request = build_json_get(core->config, spec_for(DELETE_ALL_ENDPOINT, std::move(bearer)));
    co_return co_await send_and_decode(std::move(core), std::move(request), &decode_delete_all_result);
}

async::Task<CoreResult<api::SyncResponse>> call_sync(std::shared_ptr<Vorna> core, std::string bearer,
                                                     std::optional<std::string> cursor) {
    // A fresh endpoint is made since the path varies with the cursor, while the method still comes
    // from the shared constant.
    Endpoint endpoint{SYNC_ENDPOINT.method, sync_path(cursor)};
    auto request = build_json_get(core->config, spec_for(std::move(endpoint), std::move(bearer)));
    co_return co_await send_and_decode(std::move(core), std::move(request), &decode_sync_response);
}

async::Task<CoreResult<api::Destination>> call_destination_settings(std::shared_ptr<Vorna> core,
                                                                    std::string bearer,
                                                                    api::DestinationSettingsUpdate body) {
    auto request = build_destination_settings_request(
        core->config, spec_for(DESTINATION_SETTINGS_ENDPOINT, std::move(bearer)), body);
    co_return co_await send_and_decode(std::move(core), std::move(request), &decode_destination);
}

async::Task<CoreResult<api::Destination>> call_registration(std::shared_ptr<Vorna> core, std::string bearer,
                                                            api::RegisterDestinationInput body) {
    auto request =
        build_registration_request(core->config, spec_for(REGISTRATION_ENDPOINT, std::move(bearer)), body);
    // The reply is the same destination record that the settings and pause calls return, so all
    // three share one decoder.
    co_return co_await send_and_decode(std::move(core), std::move(request), &decode_destination);
}

async::Task<CoreResult<api::Notification>> call_notification(std::shared_ptr<Vorna> core, std::string bearer,
                                                             std::int64_t id) {
    auto request = build_json_get(core->config, spec_for(notification_endpoint(id), std::move(bearer)));
    co_return co_await send_and_decode(std::move(core), std::move(request), &decode_notification);
}

async::Task<CoreResult<void>> call_delete_notification(std::shared_ptr<Vorna> core, std::string bearer,
                                                       std::int64_t id) {
    // The id selects the path and the endpoint selects the verb: id 42 gives DELETE
    // "/notifications/42", where call_notification sends GET to that same path.
    auto request =
        build_json_get(core->config, spec_for(delete_notification_endpoint(id), std::move(bearer)));
    co_return co_await send_and_decode(std::move(core), std::move(request), &ensure_success_status);
}

async::Task<CoreResult<api::Destination>> call_pause(std::shared_ptr<Vorna> core, std::string bearer,
                                                     std::int64_t id, api::PauseUpdate body) {
    // The id travels in the path and the pause change in the body, so id 7 gives PUT
    // "/destinations/7/pause".
    auto request = build_pause_request(core->config, spec_for(pause_endpoint(id), std::move(bearer)), body);
    co_return co_await send_and_decode(std::move(core), std::move(request), &decode_destination);
}

}  // namespace vorna::core
