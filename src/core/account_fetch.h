#pragma once

// The signed-in user's account: fetched from the service, kept in the store's
// account cache and announced to the account listeners when it changed.
//
// The live channel fetches after every join and on the channel's "account"
// event; the settings dialog loads, which answers from the cache while the
// cached row is less than an hour old and was fetched for the locale the core
// asks in now. Neither retries.

#include <cstdint>
#include <memory>
#include <string>

#include "async/task.h"
#include "core/core_error.h"
#include "store/account_cache.h"

namespace vorna::core {

struct Vorna;

// How long a cached account answers load_account without asking the service.
inline constexpr std::int64_t ACCOUNT_FRESHNESS_SECONDS = 3600;

// The locale the account is requested in: the configured accept-language,
// or "" when none is configured. The cache row remembers it, so a row fetched
// in another language is never taken as fresh.
std::string requested_locale(const Vorna& core);

// Every field equal: texts by content, absent optionals equal only to absent
// ones, times to the nanosecond.
bool account_eq(const store::CachedAccount& a, const store::CachedAccount& b);

// Asks "/account", writes the answer into the cache and tells the account
// listeners when nothing was cached or the cached account differs. A refused
// bearer (access denied, expired or invalid token) is rejected. A failure
// leaves the cache and the listeners alone; a failure to write the cache is
// dropped (the next load fetches again). The task holds the core.
async::Task<CoreResult<store::CachedAccount>> fetch_account(std::shared_ptr<Vorna> core);

// The cached account while it is fresh, else fetch_account. A store failure
// reading the cache is Storage.
async::Task<CoreResult<store::CachedAccount>> load_account(std::shared_ptr<Vorna> core);

}  // namespace vorna::core
