#pragma once

// Bringing the user's bearer in and taking it out again: the device
// authorization grant (ask for a device code, poll the token endpoint until
// the user approved, declined or the code expired), adopting the granted
// bearer, the stored-session check and the sign-out.
//
// A sign-in attempt can be abandoned while it polls (the user cancelled, or a
// newer attempt replaced it). An abandoned attempt never adopts the token it
// may still obtain: that would overwrite the bearer of a newer sign-in and
// wipe its caches. It revokes the token with the service instead, and the
// clean-up after a cancel clears a credential only when it is the one this
// attempt stored. The attempt's SignInTrail records what it got that far.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/auth_records.h"
#include "async/guarded.h"
#include "async/task.h"
#include "core/core_error.h"

namespace vorna::core {

struct Vorna;

// The service accepts labels of at most this many characters.
inline constexpr std::size_t kDeviceLabelLimit = 100;
// The text of the ExpiredToken error that ends polling when the code's lifetime is used up.
inline constexpr std::string_view kDeviceCodeExpired = "device code expired before approval";
// The text of the Serialization error for a granted token that cannot go into a header.
inline constexpr std::string_view kMalformedAccessToken = "malformed access token";

// The label this device asks to be listed under: the host name, trimmed and
// cut to the service's limit; none when nothing is left.
std::optional<api::DeviceLabel> device_label_for(std::optional<std::string_view> host_name);

// Whether `bearer` may be sent as a Bearer credential: one or more of the
// letters, digits, "-", ".", "_", "~", "+" and "/", then optional "="
// padding. Anything else (blanks, control characters, quotes, commas,
// non-ASCII) could split or bend the header it is put in.
bool bearer_text_is_well_formed(std::string_view bearer) noexcept;

// What one sign-in attempt did with the token the service granted it, shared
// between the attempt's task and the clean-up that follows a cancel.
class SignInTrail {
  public:
    struct Obtained {
        std::string bearer;
        // The attempt began storing it: the credential store may hold it.
        bool adoption_started = false;
    };

    void record_obtained(std::string bearer);
    void record_adoption_started();
    // The token is settled (revoked, or kept by a sign-in that completed):
    // nothing is left for a clean-up.
    void settle();
    // Takes what is left for a clean-up, leaving nothing.
    std::optional<Obtained> take();

  private:
    async::Guarded<std::optional<Obtained>> state_;
};

// POST "/auth/device" with the label (or "{}"), no bearer.
async::Task<CoreResult<api::DeviceAuthorizeOutput>> authorize_device(std::shared_ptr<Vorna> core,
                                                                     std::optional<api::DeviceLabel> label);

// The user has not answered yet.
struct GrantPending {
    friend bool operator==(const GrantPending&, const GrantPending&) = default;
};
// A bearer text, or pending.
using DeviceCodeExchange = std::variant<std::string, GrantPending>;

// POST "/auth/token" with the device code, no bearer.
async::Task<CoreResult<DeviceCodeExchange>> exchange_device_code(std::shared_ptr<Vorna> core,
                                                                 std::string device_code);

// Polls the token endpoint for `reply`'s device code until the service grants
// a token, refuses, or the summed waits pass the code's lifetime. Waits run
// through the core's Sleeper. Answers the granted bearer text, unchecked.
async::Task<CoreResult<std::string>> poll_device_grant(std::shared_ptr<Vorna> core,
                                                       api::DeviceAuthorizeOutput reply);

// Stores `bearer` as the user's and starts over for the new account: the
// cached account, billing id and quiet window go, the notification cache is
// reset, the alert destination is forgotten, the sync service and the
// registration are woken. The credential generation, the registered
// destination and the settings-save status stay as they are.
async::Task<CoreResult<void>> adopt_bearer(std::shared_ptr<Vorna> core, std::string bearer);

enum class GrantEnd : std::uint8_t {
    Adopted,    // the bearer is stored and held
    Abandoned,  // the attempt was cancelled before adoption: the token was revoked, nothing stored
};

// Polls, checks the token's characters, then adopts it, unless `cancel` was
// raised by then, in which case the token is revoked and nothing is stored.
// `trail` records the token from the moment it arrives.
async::Task<CoreResult<GrantEnd>> await_device_grant(std::shared_ptr<Vorna> core,
                                                     api::DeviceAuthorizeOutput reply,
                                                     std::shared_ptr<const std::atomic<bool>> cancel,
                                                     std::shared_ptr<SignInTrail> trail);

// DELETE "/auth/session" with `bearer` and no body; the outcome is dropped.
async::Task<void> revoke_bearer(std::shared_ptr<Vorna> core, std::string bearer);

// GET "/auth/session" with the held bearer. A bearer refusal rejects the
// token used. Any readable 2xx answer is success.
async::Task<CoreResult<api::SessionStatus>> verify_session(std::shared_ptr<Vorna> core);

// Tells the service (when a bearer can be had; with this device's id when an
// identity is set), then forgets the bearer and wipes the account's state,
// whatever the service said. Answers the credential store's clear.
async::Task<CoreResult<void>> sign_out_pass(std::shared_ptr<Vorna> core);

// After an abandoned attempt: revokes the token it obtained, if any; when it
// had begun storing that token and no other bearer has been stored since,
// also clears the credential and wipes the account's state like a sign-out.
// Nothing obtained: nothing happens. Answers the credential store's clear.
async::Task<CoreResult<void>> clean_up_abandoned_sign_in(std::shared_ptr<Vorna> core,
                                                         std::shared_ptr<SignInTrail> trail);

}  // namespace vorna::core
