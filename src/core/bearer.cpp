/*
 * Moves `held` between Unloaded, Token and NoToken. bearer_token answers from memory when it can;
 * otherwise it joins the shared load, and apply_load merges the outcome into `held`. Saving writes
 * the store before memory and clearing does the reverse, so a new token is held only once stored
 * and a sign-out does not wait for the store.
 */
#include "core/bearer.h"

#include <optional>
#include <utility>

#include "core/signals.h"
#include "core/vorna.h"

namespace vorna::core {

namespace {

// The credential store's load, as the shared slot runs it.
struct LoadFromStore {
    std::shared_ptr<CredentialStore> store;
    async::Task<CredentialLoad> operator()() const { return store->load(); }
};

// Applies a load's outcome to `held`, looking at it again under the write lock.
CoreResult<std::string> apply_load(BearerSlot& slot, CredentialLoad outcome) {
    // A failed load changes nothing in `held`; if that is still Unloaded, the next call loads
    // again.
    if (auto* failed = std::get_if<CredentialLoadFailed>(&outcome)) {
        return std::unexpected(CoreError::of(CoreErrorKind::CredentialStore, std::move(failed->text)));
    }
    auto held = slot.held.lock();
    // Tasks that shared one load each arrive here: the first turns Unloaded into Token, and the
    // later ones return that token below. After a sign-out during the load, the loaded bearer is
    // discarded.
    if (std::holds_alternative<NoToken>(*held)) return std::unexpected(CoreError::no_bearer_token());
    if (auto* token = std::get_if<Token>(&*held)) return token->bearer;
    if (auto* present = std::get_if<CredentialPresent>(&outcome)) {
        *held = Token{present->bearer};
        return std::move(present->bearer);
    }
    if (std::holds_alternative<CredentialAbsent>(outcome)) {
        *held = NoToken{};
        return std::unexpected(CoreError::no_bearer_token());
    }
    // Locked: stays Unloaded, so the next call asks the store again.
    return std::unexpected(CoreError::of(CoreErrorKind::CredentialStoreLocked));
}

async::Task<CoreResult<void>> save_on(BearerSlot* slot, std::string bearer) {
    auto saved = co_await slot->credential_store->save(bearer);
    if (!saved)
        co_return std::unexpected(CoreError::of(CoreErrorKind::CredentialStore, std::move(saved.error())));
    *slot->held.lock() = Token{std::move(bearer)};
    co_return CoreResult<void>{};
}

async::Task<CoreResult<void>> clear_on(BearerSlot* slot) {
    *slot->held.lock() = NoToken{};
    // The write guard above is a temporary that ends with its statement, so the lock is already
    // free during this await.
    auto cleared = co_await slot->credential_store->clear();
    if (!cleared) {
        co_return std::unexpected(CoreError::of(CoreErrorKind::CredentialStore, std::move(cleared.error())));
    }
    co_return CoreResult<void>{};
}

}  // namespace

bool has_bearer(BearerSlot& slot) {
    return slot.held.with_read([](const HeldToken& held) { return std::holds_alternative<Token>(held); });
}

std::variant<std::string, CoreError, NotLoaded> read_held_bearer(BearerSlot& slot) {
    auto held = slot.held.read();
    if (const auto* token = std::get_if<Token>(&*held)) return token->bearer;
    if (std::holds_alternative<NoToken>(*held)) return CoreError::no_bearer_token();
    return NotLoaded{};
}

async::Task<CoreResult<std::string>> bearer_token(std::shared_ptr<Vorna> core) {
    BearerSlot& slot = core->bearer_slot;
    // Sampled before the load, because afterwards `held` no longer shows whether the token is new.
    // Tasks that wait together on the first load may each see false here, so the wake and the
    // registration request below can happen more than once.
    const bool had_token = has_bearer(slot);

    std::optional<CoreResult<std::string>> result;
    auto held = read_held_bearer(slot);
    if (auto* token = std::get_if<std::string>(&held)) {
        result.emplace(std::move(*token));
    } else if (auto* error = std::get_if<CoreError>(&held)) {
        result.emplace(std::unexpected(std::move(*error)));
    } else {
        // read_held_bearer returned a copy and released its read lock, so nothing is locked while
        // this waits.
        CredentialLoad outcome = co_await slot.load_in_flight.get(LoadFromStore{slot.credential_store});
        result.emplace(apply_load(slot, std::move(outcome)));
    }

    if (*result && !had_token) {
        core->bearer_ready_waker.wake();
        request_registration(*core);
    }
    co_return std::move(*result);
}

bool reject_held_bearer(BearerSlot& slot, RejectionKind kind, const std::string& token) {
    {
        auto held = slot.held.lock();
        const auto* current = std::get_if<Token>(&*held);
        // The comparison protects a newer token: if a request sent with "A" is refused after a
        // sign-in stored "B", "B" stays. A second refusal of "A" finds no match either, so the
        // store is told once.
        if (current == nullptr || current->bearer != token) return false;
        *held = NoToken{};
    }
    // Told with the lock released: its listener may call back into the holder.
    slot.credential_store->on_rejected(kind);
    return true;
}

void reject_bearer(Vorna& core, RejectionKind kind, const std::string& token) {
    if (reject_held_bearer(core.bearer_slot, kind, token)) reset_after_credentials_change(core);
}

async::Task<CoreResult<void>> save_bearer(BearerSlot& slot, std::string bearer) {
    return save_on(&slot, std::move(bearer));
}

async::Task<CoreResult<void>> clear_bearer(BearerSlot& slot) {
    return clear_on(&slot);
}

}  // namespace vorna::core
