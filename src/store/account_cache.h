#pragma once

// The account-scoped caches of the store: the account record with its
// freshness rule, the billing id and the remembered quiet-hours window. All
// of them belong to the signed-in account and are cleared when it changes;
// none of their writes tells the store's listeners.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/account_records.h"
#include "api/date_time.h"
#include "store/store.h"

namespace vorna::store {

enum class PlanKind {
    Free,
    Grandfather,
    Active,
    Changing,
    Grace,
    Suspended,
    Ending,
    Lapsed,
    Legacy,
    Comp,
    Trialing,
    Unknown,
};

enum class PlanActionKind {
    Checkout,
    Manage,
    None,
    Unknown,
};

std::string_view as_str(PlanKind kind) noexcept;
std::string_view as_str(PlanActionKind kind) noexcept;

// Exact, case-sensitive: any text but the eleven known kinds ("unknown"
// included) gives Unknown.
PlanKind plan_kind_from_text(std::string_view text) noexcept;
// An absent text (a row cached before the column existed) gives None; an
// unknown text gives Unknown.
PlanActionKind plan_action_kind_from_text(std::optional<std::string_view> text) noexcept;

// The cached account row.
struct CachedAccount {
    std::string username;
    std::optional<std::string> email;
    std::optional<api::UtcInstant> created_at;
    std::string locale;
    PlanKind plan_kind = PlanKind::Unknown;
    std::string plan_tier;
    std::string plan_name;
    std::string plan_status_label;
    bool plan_renews = false;
    std::optional<api::UtcInstant> plan_access_through;
    std::optional<std::string> plan_store;
    PlanActionKind plan_action_kind = PlanActionKind::None;
    std::optional<std::string> plan_action_label;

    bool operator==(const CachedAccount&) const = default;
};

// The cache row of an account the service answered with. The plan's kind
// texts are mapped to their kinds (texts the store does not know become
// Unknown); the terms-acceptance flag has no place in the cache and is
// dropped.
CachedAccount account_record_from_api(api::AccountInfo info);

// The account as read back, with its freshness as SQLite judged it.
struct CachedAccountRow {
    CachedAccount account;
    bool fresh = false;
};

// The cached account, absent when never fetched. It is fresh when it was
// written at most `max_age_seconds` ago by SQLite's clock and for the same
// requested locale ("" when none is configured).
StoreResult<std::optional<CachedAccountRow>> read_account(Store& store, std::int64_t max_age_seconds,
                                                          std::string_view requested_locale) noexcept;
// Writes the account for `requested_locale`, stamped with SQLite's clock.
StoreResult<void> upsert_account(Store& store, const CachedAccount& account,
                                 std::string_view requested_locale) noexcept;
StoreResult<void> clear_account_cache(Store& store) noexcept;

// The billing id is kept by the service's account and only created and
// cleared here.
StoreResult<void> clear_billing_cache(Store& store) noexcept;

// The last quiet-hours window the account had ("HH:MM" texts as the service
// echoed them), so that turning quiet hours off and on restores it.
struct QuietWindow {
    std::string window_start;
    std::string window_end;

    bool operator==(const QuietWindow&) const = default;
};

StoreResult<std::optional<QuietWindow>> read_quiet_window(Store& store) noexcept;
StoreResult<void> write_quiet_window(Store& store, std::string_view window_start,
                                     std::string_view window_end) noexcept;
StoreResult<void> clear_quiet_window(Store& store) noexcept;

}  // namespace vorna::store
