#pragma once

// The endpoint calls: build the request, execute it through the core's
// HttpTransport, decode the reply. The caller obtains the bearer first
// (bearer_token) and, when the call fails with a bearer-refusal kind, hands
// the token it used to reject_refused_bearer; nothing is sent when the
// request cannot be built. Each call's task holds the core.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/account_records.h"
#include "api/auth_records.h"
#include "api/destination_records.h"
#include "api/sync_records.h"
#include "async/task.h"
#include "core/core_error.h"
#include "core/requests.h"
#include "transport/http_types.h"

namespace vorna::core {

struct Vorna;

// Executes a built request; a transport failure becomes Transport.
async::Task<CoreResult<transport::HttpResponse>> execute_request(std::shared_ptr<Vorna> core,
                                                                 transport::HttpRequest request);

// When `error` says the service refused the bearer, rejects `bearer` as
// Unauthorized (which resets the services when it was the one held).
void reject_refused_bearer(Vorna& core, const CoreError& error, const std::string& bearer);

// GET "/account".
async::Task<CoreResult<api::AccountInfo>> call_account(std::shared_ptr<Vorna> core, std::string bearer);
// POST "/notifications/mark-read", no body.
async::Task<CoreResult<api::MarkReadResult>> call_mark_all_read(std::shared_ptr<Vorna> core,
                                                                std::string bearer);
// POST "/auth/token", without a bearer.
async::Task<CoreResult<api::DeviceTokenOutput>> call_device_token(std::shared_ptr<Vorna> core,
                                                                  api::DeviceTokenInput body);
// GET "/auth/session".
async::Task<CoreResult<api::SessionStatus>> call_session_status(std::shared_ptr<Vorna> core,
                                                                std::string bearer);
// POST "/auth/device", without a bearer.
async::Task<CoreResult<api::DeviceAuthorizeOutput>> call_device_authorize(std::shared_ptr<Vorna> core,
                                                                          api::DeviceAuthorizeInput body);
// POST "/auth/handoff".
async::Task<CoreResult<api::WebHandoffOutput>> call_web_handoff(std::shared_ptr<Vorna> core,
                                                                std::string bearer,
                                                                api::WebHandoffInput body);
// DELETE "/auth/session": with {"device": …} when a device is given, without a body otherwise.
async::Task<CoreResult<void>> call_sign_out(std::shared_ptr<Vorna> core, std::string bearer,
                                            std::optional<std::string> device);
// DELETE "/notifications".
async::Task<CoreResult<api::DeleteAllResult>> call_delete_all(std::shared_ptr<Vorna> core,
                                                              std::string bearer);
// GET "/sync", with "?cursor=" and the percent-encoded cursor when one is given.
async::Task<CoreResult<api::SyncResponse>> call_sync(std::shared_ptr<Vorna> core, std::string bearer,
                                                     std::optional<std::string> cursor);
// PUT "/destinations/current".
async::Task<CoreResult<api::Destination>> call_destination_settings(std::shared_ptr<Vorna> core,
                                                                    std::string bearer,
                                                                    api::DestinationSettingsUpdate body);
// POST "/destinations/register".
async::Task<CoreResult<api::Destination>> call_registration(std::shared_ptr<Vorna> core, std::string bearer,
                                                            api::RegisterDestinationInput body);
// GET "/notifications/{id}".
async::Task<CoreResult<api::Notification>> call_notification(std::shared_ptr<Vorna> core, std::string bearer,
                                                             std::int64_t id);
// DELETE "/notifications/{id}".
async::Task<CoreResult<void>> call_delete_notification(std::shared_ptr<Vorna> core, std::string bearer,
                                                       std::int64_t id);
// PUT "/destinations/{id}/pause".
async::Task<CoreResult<api::Destination>> call_pause(std::shared_ptr<Vorna> core, std::string bearer,
                                                     std::int64_t id, api::PauseUpdate body);

// The path of a sync request: "/sync", or "/sync?cursor=" and the encoded cursor.
std::string sync_path(const std::optional<std::string>& cursor);

}  // namespace vorna::core
