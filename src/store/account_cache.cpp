/*
 * Keeps one account and one quiet window in the store, each as the row with id 0, and converts the
 * account between the API's record, CachedAccount and the table's columns. account_record_from_api
 * builds the record that upsert_account writes, and read_account returns it with a freshness flag
 * worked out by the query, so a stale row is still delivered and the caller decides what to do
 * with it. Plan kinds are stored as text through two tables that serve both directions. Each
 * function that touches the store takes its own read or write access for the length of the call
 * and reports database failures in its result.
 */
#include "store/account_cache.h"

#include <array>
#include <utility>

#include "store/encoding.h"

namespace vorna::store {

namespace {

// Searched by value when writing and by text when reading. A kind without an entry here would be
// stored as "unknown" and read back as Unknown, so a new enumerator needs a row and a higher array
// size.
constexpr std::array<std::pair<PlanKind, std::string_view>, 12> kPlanKinds{{
    {PlanKind::Free, "free"},
    {PlanKind::Grandfather, "grandfather"},
    {PlanKind::Active, "active"},
    {PlanKind::Changing, "changing"},
    {PlanKind::Grace, "grace"},
    {PlanKind::Suspended, "suspended"},
    {PlanKind::Ending, "ending"},
    {PlanKind::Lapsed, "lapsed"},
    {PlanKind::Legacy, "legacy"},
    {PlanKind::Comp, "comp"},
    {PlanKind::Trialing, "trialing"},
    {PlanKind::Unknown, "unknown"},
}};

// None is a known answer (no action), while Unknown stands for a text this table lacks.
constexpr std::array<std::pair<PlanActionKind, std::string_view>, 4> kPlanActionKinds{{
    {PlanActionKind::Checkout, "checkout"},
    {PlanActionKind::Manage, "manage"},
    {PlanActionKind::None, "none"},
    {PlanActionKind::Unknown, "unknown"},
}};

// A missing time stays missing, and so becomes NULL in the row; a 0 would read back as a real
// instant, the start of 1970.
std::optional<std::int64_t> millis_of(const std::optional<api::UtcInstant>& time) {
    if (!time) return std::nullopt;
    return epoch_millis_from_time(*time);
}

std::optional<api::UtcInstant> time_of(const std::optional<std::int64_t>& millis) {
    if (!millis) return std::nullopt;
    return time_from_epoch_millis(*millis);
}

// Maps the row of read_account's query; any column of an unexpected type
// fails the whole read.
StoreResult<CachedAccountRow> account_from_row(const Statement& row) {
    CachedAccountRow result;
    CachedAccount& account = result.account;
    StoreError failure;
    bool failed = false;
    // Keeps the first failure and ignores what follows. Later calls still read their column, since
    // that is the argument, but they no longer store anything.
    auto take = [&](auto value, auto& into) {
        if (failed) return;
        if (!value) {
            failure = std::move(value.error());
            failed = true;
            return;
        }
        into = std::move(*value);
    };
    // These locals hold the columns whose stored form differs from the field; they are converted
    // only once every column has been read.
    std::optional<std::int64_t> created_at;
    std::optional<std::int64_t> access_through;
    std::string plan_kind;
    std::optional<std::string> plan_action_kind;
    std::int64_t renews = 0;
    std::int64_t fresh = 0;
    // The indexes follow the SELECT list in read_account, counted from 0, so a column inserted
    // there shifts all later ones, up to fresh at 13.
    take(row.column_text(0), account.username);
    take(row.column_optional_text(1), account.email);
    take(row.column_optional_int64(2), created_at);
    take(row.column_text(3), account.locale);
    take(row.column_text(4), plan_kind);
    take(row.column_text(5), account.plan_tier);
    take(row.column_text(6), account.plan_name);
    take(row.column_text(7), account.plan_status_label);
    take(row.column_int64(8), renews);
    take(row.column_optional_int64(9), access_through);
    take(row.column_optional_text(10), account.plan_store);
    take(row.column_optional_text(11), plan_action_kind);
    take(row.column_optional_text(12), account.plan_action_label);
    take(row.column_int64(13), fresh);
    if (failed) return std::unexpected(std::move(failure));
    account.created_at = time_of(created_at);
    account.plan_access_through = time_of(access_through);
    account.plan_kind = plan_kind_from_text(plan_kind);
    // The view points into the local string, which outlives the call. NULL gives None, whereas a
    // text that is not in the table gives Unknown.
    account.plan_action_kind = plan_action_kind_from_text(
        plan_action_kind ? std::optional<std::string_view>(*plan_action_kind) : std::nullopt);
    account.plan_renews = renews != 0;
    result.fresh = fresh != 0;
    return result;
}

void account_plan_from_api(api::AccountPlan plan, CachedAccount& account) {
    // A kind missing from the table loses its text here: "paused" becomes Unknown and is later
    // stored as "unknown".
    account.plan_kind = plan_kind_from_text(plan.kind);
    account.plan_action_kind = plan_action_kind_from_text(plan.action.kind);
    account.plan_action_label = std::move(plan.action.label);
    account.plan_name = std::move(plan.name);
    account.plan_renews = plan.renews;
    account.plan_status_label = std::move(plan.status_label);
    account.plan_tier = std::move(plan.tier);
    account.plan_access_through = plan.access_through;
    account.plan_store = std::move(plan.store);
}

}  // namespace

CachedAccount account_record_from_api(api::AccountInfo info) {
    CachedAccount account;
    account.username = std::move(info.username);
    // This is the locale named in the answer; the one that was asked for is passed to
    // upsert_account separately and decides freshness.
    account.locale = std::move(info.locale);
    account.email = std::move(info.email);
    account.created_at = info.created_at;
    account_plan_from_api(std::move(info.plan), account);
    return account;
}

std::string_view as_str(PlanKind kind) noexcept {
    for (const auto& [value, text] : kPlanKinds) {
        if (value == kind) return text;
    }
    return "unknown";
}

std::string_view as_str(PlanActionKind kind) noexcept {
    for (const auto& [value, text] : kPlanActionKinds) {
        if (value == kind) return text;
    }
    return "unknown";
}

PlanKind plan_kind_from_text(std::string_view text) noexcept {
    for (const auto& [value, known] : kPlanKinds) {
        // The match is exact, so "Free" is not Free. Skipping the Unknown entry changes no result,
        // because the text "unknown" reaches the same value after the loop.
        if (value != PlanKind::Unknown && known == text) return value;
    }
    return PlanKind::Unknown;
}

PlanActionKind plan_action_kind_from_text(std::optional<std::string_view> text) noexcept {
    // Absent text means that there is no action, which must stay distinct from an action this
    // build does not recognise.
    if (!text) return PlanActionKind::None;
    for (const auto& [value, known] : kPlanActionKinds) {
        if (value != PlanActionKind::Unknown && known == *text) return value;
    }
    return PlanActionKind::Unknown;
}

StoreResult<std::optional<CachedAccountRow>> read_account(Store& store, std::int64_t max_age_seconds,
                                                          std::string_view requested_locale) noexcept {
    // Declared before the statement, so it is released after the statement taken from its reader.
    auto access = store.read();
    // The age limit is inclusive: with a maximum of 300, a row fetched 300 seconds ago is fresh
    // and one of 301 seconds is not. A row fetched for another requested locale is stale at any
    // age.
    auto statement = access.reader.cached(
        "SELECT username, email, created_at, locale, plan_kind, plan_tier, plan_name, plan_status_label, "
        "plan_renews, plan_access_through, plan_store, plan_action_kind, plan_action_label, "
        "((unixepoch() - fetched_at) <= ?1 AND requested_locale = ?2) AS fresh FROM account WHERE id = 0");
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto bound = (*statement)->bind_all(max_age_seconds, requested_locale); !bound)
        return std::unexpected(std::move(bound.error()));
    auto row = (*statement)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // No row is a success with an empty optional, so callers can tell an empty cache from a failed
    // read.
    if (!*row) return std::optional<CachedAccountRow>{};
    auto account = account_from_row(**statement);
    if (!account) return std::unexpected(std::move(account.error()));
    return std::optional<CachedAccountRow>{std::move(*account)};
}

StoreResult<void> upsert_account(Store& store, const CachedAccount& account,
                                 std::string_view requested_locale) noexcept {
    auto access = store.write();
    // Arguments bind by position, from ?1 for username to ?14 for requested_locale; the id and the
    // fetch time are written in the SQL itself. A new column belongs in the column list, VALUES,
    // the DO UPDATE list and the arguments: left out of DO UPDATE, it would keep its old value
    // whenever the row already exists. The fetch time is in seconds from the database's clock, the
    // same source read_account compares with, while the two account times are in milliseconds.
    return access.writer.execute(
        "INSERT INTO account (id, username, email, created_at, locale, plan_kind, plan_tier, plan_name, "
        "plan_status_label, plan_renews, plan_access_through, plan_store, plan_action_kind, "
        "plan_action_label, requested_locale, fetched_at) VALUES (0, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11, ?12, ?13, ?14, unixepoch()) ON CONFLICT(id) DO UPDATE SET username = excluded.username, "
        "email = excluded.email, "
        "created_at = excluded.created_at, locale = excluded.locale, plan_kind = excluded.plan_kind, "
        "plan_tier = excluded.plan_tier, plan_name = excluded.plan_name, "
        "plan_status_label = excluded.plan_status_label, plan_renews = excluded.plan_renews, "
        "plan_access_through = excluded.plan_access_through, plan_store = excluded.plan_store, "
        "plan_action_kind = excluded.plan_action_kind, plan_action_label = excluded.plan_action_label, "
        "requested_locale = excluded.requested_locale, fetched_at = excluded.fetched_at",
        account.username, account.email, millis_of(account.created_at), account.locale,
        as_str(account.plan_kind), account.plan_tier, account.plan_name, account.plan_status_label,
        static_cast<std::int64_t>(account.plan_renews ? 1 : 0), millis_of(account.plan_access_through),
        account.plan_store, as_str(account.plan_action_kind), account.plan_action_label, requested_locale);
}

StoreResult<void> clear_account_cache(Store& store) noexcept {
    auto access = store.write();
    // Removes the row together with its fetch time and locale, so the next read_account finds
    // nothing rather than a stale account.
    return access.writer.execute("DELETE FROM account");
}

StoreResult<void> clear_billing_cache(Store& store) noexcept {
    // Touches only the billing table; the cached account stays as it is.
    auto access = store.write();
    return access.writer.execute("DELETE FROM billing");
}

StoreResult<std::optional<QuietWindow>> read_quiet_window(Store& store) noexcept {
    auto access = store.read();
    // Unlike the account, the window has no age or locale, so a stored row is returned however old
    // it is.
    auto statement = access.reader.cached("SELECT window_start, window_end FROM quiet_window WHERE id = 0");
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = (*statement)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<QuietWindow>{};
    // Both ends are handed back as the stored text, without parsing; if either column cannot be
    // read, the whole read fails.
    auto start = (*statement)->column_text(0);
    if (!start) return std::unexpected(std::move(start.error()));
    auto end = (*statement)->column_text(1);
    if (!end) return std::unexpected(std::move(end.error()));
    return std::optional<QuietWindow>{QuietWindow{std::move(*start), std::move(*end)}};
}

StoreResult<void> write_quiet_window(Store& store, std::string_view window_start,
                                     std::string_view window_end) noexcept {
    auto access = store.write();
    // One statement replaces both ends, so a reader does not see a new start paired with an old
    // end.
    return access.writer.execute(
        "INSERT INTO quiet_window (id, window_start, window_end) VALUES (0, ?1, ?2) "
        "ON CONFLICT(id) DO UPDATE SET window_start = excluded.window_start, window_end = "
        "excluded.window_end",
        window_start, window_end);
}

StoreResult<void> clear_quiet_window(Store& store) noexcept {
    auto access = store.write();
    // With the row gone, read_quiet_window answers an empty optional instead of a window with
    // empty texts.
    return access.writer.execute("DELETE FROM quiet_window");
}

}  // namespace vorna::store
