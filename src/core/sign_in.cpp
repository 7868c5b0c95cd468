/*
 * Carries a sign-in from the polled device code to a stored bearer, and takes a bearer out again
 * on sign-out or after an abandoned attempt. await_device_grant drives the sign-in: it polls
 * through exchange_device_code, checks the token's text, notes it in the trail, then adopts or
 * revokes it. The trail is shared with clean_up_abandoned_sign_in, which reads from it how far the
 * attempt got. Sign-out and clean-up both end in forget_credentials, so both leave the same local
 * state behind.
 */
#include "core/sign_in.h"

#include <limits>
#include <mutex>
#include <utility>

#include "core/bearer.h"
#include "core/endpoints.h"
#include "core/fit_text.h"
#include "core/signals.h"
#include "core/vorna.h"
#include "store/account_cache.h"
#include "store/sync_state.h"

namespace vorna::core {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Comparing b with the room left above a avoids the wrap that testing a + b would hit. A huge wait
// then lands at the maximum, not at a small number that looks like time remaining.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return b > kMaxU64 - a ? kMaxU64 : a + b;
}

// The limit is tested before multiplying: 5 gives 5000, while anything above kMaxU64 / 1000 gives
// the maximum instead of a wrapped, short sleep.
std::uint64_t saturating_millis(std::uint64_t seconds) noexcept {
    return seconds > kMaxU64 / 1000 ? kMaxU64 : seconds * 1000;
}

bool is_token_character(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

// Cache wipes of a credentials change; a store failure leaves stale rows that
// the next account's answers overwrite, so it is dropped.
void wipe_account_caches(Vorna& core) {
    if (!core.store) return;
    (void)store::clear_account_cache(*core.store);
    (void)store::clear_billing_cache(*core.store);
    (void)store::clear_quiet_window(*core.store);
}

// The device id of this install's registration, when an identity is set.
std::optional<std::string> registered_device_id(Vorna& core) {
    // The lock is held until the function returns, so the id is copied out before another thread
    // can change or reset the identity.
    auto identity = core.registration_identity.lock();
    if (!identity->has_value()) return std::nullopt;
    return (*identity)->device_id;
}

// Forgets the held and stored bearer and the account's state. Answers the
// credential store's clear.
async::Task<CoreResult<void>> forget_credentials(std::shared_ptr<Vorna> core) {
    // The clear's result is kept but not acted on: the local state goes even when the credential
    // store fails. The reset comes last because it wakes the services, which should find the
    // bearer and caches already dealt with.
    auto cleared = co_await clear_bearer(core->bearer_slot);
    wipe_account_caches(*core);
    forget_alert_destination(*core);
    reset_after_credentials_change(*core);
    co_return cleared;
}

}  // namespace

std::optional<api::DeviceLabel> device_label_for(std::optional<std::string_view> host_name) {
    auto fitted = fit_text(host_name, kDeviceLabelLimit);
    if (!fitted) return std::nullopt;
    // A label the parser refuses counts as no label, and authorize_device accepts that, so an odd
    // host name cannot block a sign-in.
    auto label = api::parse_text_up_to_100(*fitted);
    if (!label) return std::nullopt;
    return std::move(*label);
}

bool bearer_text_is_well_formed(std::string_view bearer) noexcept {
    // Padding is cut from the end only. "ab==" leaves "ab" and passes; "a=b" fails because "=" is
    // not a token character; "==" leaves nothing and fails.
    std::size_t end = bearer.size();
    while (end > 0 && bearer[end - 1] == '=') --end;
    if (end == 0) return false;
    for (std::size_t i = 0; i < end; ++i) {
        if (!is_token_character(bearer[i])) return false;
    }
    return true;
}

void SignInTrail::record_obtained(std::string bearer) {
    *state_.lock() = Obtained{.bearer = std::move(bearer), .adoption_started = false};
}

void SignInTrail::record_adoption_started() {
    auto state = state_.lock();
    // Without a recorded token this does nothing, so record_obtained has to come first.
    if (state->has_value()) (*state)->adoption_started = true;
}

void SignInTrail::settle() {
    state_.lock()->reset();
}

std::optional<SignInTrail::Obtained> SignInTrail::take() {
    // The lock lasts until the exchange is complete, so of two concurrent callers only one
    // receives the token.
    return std::exchange(*state_.lock(), std::nullopt);
}

async::Task<CoreResult<api::DeviceAuthorizeOutput>> authorize_device(std::shared_ptr<Vorna> core,
                                                                     std::optional<api::DeviceLabel> label) {
    co_return co_await call_device_authorize(std::move(core), api::DeviceAuthorizeInput{std::move(label)});
}

async::Task<CoreResult<DeviceCodeExchange>> exchange_device_code(std::shared_ptr<Vorna> core,
                                                                 std::string device_code) {
    auto answer = co_await call_device_token(std::move(core), api::DeviceTokenInput{std::move(device_code)});
    if (answer) co_return DeviceCodeExchange{std::move(answer->access_token)};
    // Pending is the normal answer while the user decides, so it becomes a value here and the
    // polling loop need not treat it as a failure.
    if (answer.error().kind == CoreErrorKind::AuthorizationPending)
        co_return DeviceCodeExchange{GrantPending{}};
    co_return std::unexpected(std::move(answer.error()));
}

async::Task<CoreResult<std::string>> poll_device_grant(std::shared_ptr<Vorna> core,
                                                       api::DeviceAuthorizeOutput reply) {
    // All in whole seconds. `elapsed` sums the waits only: the time spent in
    // requests does not count against the code's lifetime.
    const std::uint64_t interval = reply.interval < 1 ? 1 : static_cast<std::uint64_t>(reply.interval);
    // A negative lifetime becomes 0. The first wait is at least 1, so polling then ends as expired
    // before any request is sent.
    const std::uint64_t deadline = reply.expires_in < 0 ? 0 : static_cast<std::uint64_t>(reply.expires_in);
    std::uint64_t elapsed = 0;
    std::uint64_t wait = interval;

    for (;;) {
        const std::uint64_t next = saturating_add(elapsed, wait);
        // Checked before sleeping, so no wait is started that would end past the deadline. With
        // interval 5 and lifetime 12, requests go out at 5 and 10; the next would be 15, so it
        // expires at once. A wait ending exactly on the deadline is still made.
        if (next > deadline) {
            co_return std::unexpected(
                CoreError::of(CoreErrorKind::ExpiredToken, std::string(kDeviceCodeExpired)));
        }
        co_await core->sleeper->sleep(saturating_millis(wait));
        elapsed = next;
        // Back to the normal pace, so a longer wait asked for by throttling applies to one round
        // only.
        wait = interval;

        auto exchanged = co_await exchange_device_code(core, reply.device_code);
        if (exchanged) {
            if (auto* bearer = std::get_if<std::string>(&*exchanged)) co_return std::move(*bearer);
            continue;  // pending
        }
        switch (exchanged.error().kind) {
            case CoreErrorKind::Throttled: {
                const std::uint64_t asked = exchanged.error().retry_after.value_or(interval);
                // A zero is raised to 1: otherwise elapsed would stand still and the loop could
                // poll without pause or end.
                wait = asked == 0 ? 1 : asked;
                continue;
            }
            // A lost connection does not end the attempt. The wait already counted towards
            // elapsed, so repeated failures still run into the deadline.
            case CoreErrorKind::Transport:
                continue;
            default:
                co_return std::unexpected(std::move(exchanged.error()));
        }
    }
}

async::Task<CoreResult<void>> adopt_bearer(std::shared_ptr<Vorna> core, std::string bearer) {
    auto saved = co_await save_bearer(core->bearer_slot, std::move(bearer));
    // If saving fails, nothing else has been touched: the caches and alert destination stay as
    // they were.
    if (!saved) co_return saved;
    wipe_account_caches(*core);
    if (core->store) {
        std::lock_guard lock(core->cache_write_lock);
        (void)store::reset_notification_cache(*core->store);
    }
    forget_alert_destination(*core);
    // The wake-ups come after the save and the wipes, so whoever wakes finds the new bearer and
    // not the previous account's rows.
    core->bearer_ready_waker.wake();
    request_registration(*core);
    co_return CoreResult<void>{};
}

async::Task<CoreResult<GrantEnd>> await_device_grant(std::shared_ptr<Vorna> core,
                                                     api::DeviceAuthorizeOutput reply,
                                                     std::shared_ptr<const std::atomic<bool>> cancel,
                                                     std::shared_ptr<SignInTrail> trail) {
    auto granted = co_await poll_device_grant(core, std::move(reply));
    if (!granted) co_return std::unexpected(std::move(granted.error()));
    std::string bearer = std::move(*granted);
    // A token that could bend a header is neither stored nor sent back.
    if (!bearer_text_is_well_formed(bearer)) {
        co_return std::unexpected(CoreError::serialization(std::string(kMalformedAccessToken)));
    }
    // Recorded before the first suspension that follows, so a clean-up can still find the token if
    // the attempt stops there.
    if (trail) trail->record_obtained(bearer);

    // The flag is read once. A cancel raised later does not stop the adoption; the trail then
    // tells the clean-up that the token may be stored.
    if (cancel && cancel->load(std::memory_order_acquire)) {
        co_await revoke_bearer(core, bearer);
        if (trail) trail->settle();
        co_return GrantEnd::Abandoned;
    }
    // Set before the save begins, because an attempt interrupted during it may already have stored
    // the token. Adoption does not settle the trail: a caller that keeps the session must do so,
    // or a later clean-up would sign it out.
    if (trail) trail->record_adoption_started();
    auto adopted = co_await adopt_bearer(core, std::move(bearer));
    if (!adopted) co_return std::unexpected(std::move(adopted.error()));
    co_return GrantEnd::Adopted;
}

async::Task<void> revoke_bearer(std::shared_ptr<Vorna> core, std::string bearer) {
    (void)co_await call_sign_out(std::move(core), std::move(bearer), std::nullopt);
}

async::Task<CoreResult<api::SessionStatus>> verify_session(std::shared_ptr<Vorna> core) {
    auto bearer = co_await bearer_token(core);
    if (!bearer) co_return std::unexpected(std::move(bearer.error()));
    auto status = co_await call_session_status(core, *bearer);
    // The token that was sent is passed along, so that a refusal concerns that token and not one
    // stored in the meantime.
    if (!status) reject_refused_bearer(*core, status.error(), *bearer);
    co_return status;
}

async::Task<CoreResult<void>> sign_out_pass(std::shared_ptr<Vorna> core) {
    auto bearer = co_await bearer_token(core);
    // With no bearer to be had there is nothing to tell the service, but the local state is still
    // forgotten.
    if (bearer) {
        // Whatever the service answers, the local sign-out goes on.
        (void)co_await call_sign_out(core, std::move(*bearer), registered_device_id(*core));
    }
    co_return co_await forget_credentials(std::move(core));
}

async::Task<CoreResult<void>> clean_up_abandoned_sign_in(std::shared_ptr<Vorna> core,
                                                         std::shared_ptr<SignInTrail> trail) {
    auto obtained = trail ? trail->take() : std::nullopt;
    if (!obtained) co_return CoreResult<void>{};
    // Storing never began, so whatever is held locally is not this attempt's; revoking the token
    // is enough.
    if (!obtained->adoption_started) {
        co_await revoke_bearer(core, std::move(obtained->bearer));
        co_return CoreResult<void>{};
    }
    // It may be stored: clear it, unless another sign-in has stored its own
    // bearer since (that session is not this attempt's to end).
    const auto held = read_held_bearer(core->bearer_slot);
    const auto* held_text = std::get_if<std::string>(&held);
    // Only a held text that differs counts as another sign-in's. With "tok1" obtained and "tok2"
    // held, just "tok1" is revoked. With "tok1" or no text held, the full sign-out follows, since
    // the store may have the token.
    const bool someone_elses = held_text != nullptr && *held_text != obtained->bearer;
    if (someone_elses) {
        co_await revoke_bearer(core, std::move(obtained->bearer));
        co_return CoreResult<void>{};
    }
    (void)co_await call_sign_out(core, std::move(obtained->bearer), registered_device_id(*core));
    co_return co_await forget_credentials(std::move(core));
}

}  // namespace vorna::core
