#include "core/account_fetch.h"

#include <optional>
#include <utility>

#include "base/listener_registry.h"
#include "core/bearer.h"
#include "core/endpoints.h"
#include "core/vorna.h"
#include "store/encoding.h"

namespace vorna::core {

namespace {

std::optional<api::UtcInstant> at_store_precision(const std::optional<api::UtcInstant>& time) {
    if (!time) return std::nullopt;
    return store::time_from_epoch_millis(store::epoch_millis_from_time(*time));
}

// The account as the cache will hold it. The store keeps whole milliseconds,
// so an answer with a finer fraction would otherwise differ from its own
// cached copy on every fetch and wake every listener for nothing.
store::CachedAccount as_cached(store::CachedAccount account) {
    account.created_at = at_store_precision(account.created_at);
    account.plan_access_through = at_store_precision(account.plan_access_through);
    return account;
}

}  // namespace

std::string requested_locale(const Vorna& core) {
    return core.config.accept_language.value_or(std::string{});
}

bool account_eq(const store::CachedAccount& a, const store::CachedAccount& b) {
    // CachedAccount's own comparison is field by field with exact times.
    return a == b;
}

async::Task<CoreResult<store::CachedAccount>> fetch_account(std::shared_ptr<Vorna> core) {
    const auto locale = requested_locale(*core);
    auto bearer = co_await bearer_token(core);
    if (!bearer) co_return std::unexpected(std::move(bearer.error()));

    auto info = co_await call_account(core, *bearer);
    if (!info) {
        reject_refused_bearer(*core, info.error(), *bearer);
        co_return std::unexpected(std::move(info.error()));
    }
    auto account = store::account_record_from_api(std::move(*info));

    // Only the row matters here, not its age; an unreadable cache counts as empty.
    auto cached = store::read_account(*core->store, 0, locale);
    const bool had_account = cached.has_value() && cached->has_value();
    const bool changed = !had_account || !account_eq((*cached)->account, as_cached(account));

    // A failed write is not the caller's concern: nothing fresh is cached, so
    // the next load asks the service again.
    (void)store::upsert_account(*core->store, account, locale);

    if (changed) base::notify_callbacks(core->account_listeners);
    co_return account;
}

async::Task<CoreResult<store::CachedAccount>> load_account(std::shared_ptr<Vorna> core) {
    const auto locale = requested_locale(*core);
    auto cached = store::read_account(*core->store, ACCOUNT_FRESHNESS_SECONDS, locale);
    if (!cached) co_return std::unexpected(core_error_from_store(cached.error()));
    if (cached->has_value() && (*cached)->fresh) co_return std::move((*cached)->account);
    co_return co_await fetch_account(std::move(core));
}

}  // namespace vorna::core
