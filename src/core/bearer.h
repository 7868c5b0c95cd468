#pragma once

// The bearer holder: keeps the user's bearer in memory, reads it from the
// credential store the first time it is needed (one shared load for every
// task that asks meanwhile), and lets it go when the service refuses it.
//
// Locks: `held` is a reader-writer lock and the load slot has its own mutex;
// neither is ever held across an await, and never both at once. A load's
// outcome is applied under the write lock after a fresh look at `held`, so a
// sign-out, a refusal or a sign-in that happens during the load wins.

#include <memory>
#include <shared_mutex>
#include <string>
#include <variant>

#include "async/guarded.h"
#include "async/shared_load.h"
#include "async/task.h"
#include "core/core_error.h"
#include "core/credential_store.h"

namespace vorna::core {

struct Vorna;

// The credential store has not given a usable answer yet.
struct Unloaded {
    friend bool operator==(const Unloaded&, const Unloaded&) = default;
};
struct Token {
    std::string bearer;
    friend bool operator==(const Token&, const Token&) = default;
};
// No bearer: nothing stored, signed out or refused. The store is not asked
// again until a sign-in saves a new token.
struct NoToken {
    friend bool operator==(const NoToken&, const NoToken&) = default;
};
using HeldToken = std::variant<Unloaded, Token, NoToken>;

struct BearerSlot {
    explicit BearerSlot(std::shared_ptr<CredentialStore> store) : credential_store(std::move(store)) {}

    const std::shared_ptr<CredentialStore> credential_store;
    async::Guarded<HeldToken, std::shared_mutex> held{Unloaded{}};
    async::SharedLoadSlot<CredentialLoad> load_in_flight;
};

// The bearer: the held one, or the credential store's answer (one load shared
// by every task that asks while it runs). NoBearerToken, CredentialStoreLocked
// or CredentialStore with the store's text otherwise. When it hands out a token
// that was not held when it began, it wakes `bearer_ready_waker` and asks for
// a registration. The core must outlive nothing: the task holds it.
async::Task<CoreResult<std::string>> bearer_token(std::shared_ptr<Vorna> core);

bool has_bearer(BearerSlot& slot);

// What `held` says without asking the store.
struct NotLoaded {
    friend bool operator==(const NotLoaded&, const NotLoaded&) = default;
};
// The token, NoBearerToken, or NotLoaded.
std::variant<std::string, CoreError, NotLoaded> read_held_bearer(BearerSlot& slot);

// Lets `token` go when it is the one held (byte for byte) and then tells the
// credential store, once, with `kind`, after the lock is released. Answers
// whether it acted.
bool reject_held_bearer(BearerSlot& slot, RejectionKind kind, const std::string& token);

// The service refused `token`: reject it and, when it was the one held,
// reset the services' state for the credentials change.
void reject_bearer(Vorna& core, RejectionKind kind, const std::string& token);

// Stores a new bearer (the sign-in); `held` becomes that token only once the
// store kept it. A failure leaves `held` as it was. The slot must outlive the task.
async::Task<CoreResult<void>> save_bearer(BearerSlot& slot, std::string bearer);

// Forgets the bearer (the sign-out): `held` is NoToken at once, then the
// store is cleared; its failure is reported, `held` stays NoToken. The slot
// must outlive the task.
async::Task<CoreResult<void>> clear_bearer(BearerSlot& slot);

}  // namespace vorna::core
