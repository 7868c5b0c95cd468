#pragma once

// The signed-in user's account as GET "/account" answers it. Read only.
// Plan and action kinds stay free texts: the store maps the ones it knows,
// so a new kind never makes the account unreadable.

#include <optional>
#include <string>
#include <tuple>

#include "api/record.h"

namespace vorna::api {

struct PlanAction {
    std::string kind;
    std::optional<std::string> label;  // already localised by the service

    friend bool operator==(const PlanAction&, const PlanAction&) = default;
};

struct AccountPlan {
    std::optional<UtcInstant> access_through;
    PlanAction action;
    std::string kind;
    std::string name;  // display text, already localised
    bool renews = false;
    std::string status_label;  // display text, already localised
    std::optional<std::string> store;
    std::string tier;

    friend bool operator==(const AccountPlan&, const AccountPlan&) = default;
};

struct AccountInfo {
    std::optional<UtcInstant> created_at;  // none for legacy accounts
    std::optional<std::string> email;      // none for legacy accounts
    std::string locale;                    // the locale the service answered in
    AccountPlan plan;
    bool terms_acceptance_required = false;
    std::string username;

    friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

template <>
struct RecordSchema<PlanAction> {
    static constexpr std::string_view name = "PlanAction";
    static constexpr auto fields = std::tuple{
        required<&PlanAction::kind>("kind"),
        optional<&PlanAction::label>("label"),
    };
};

template <>
struct RecordSchema<AccountPlan> {
    static constexpr std::string_view name = "AccountPlan";
    static constexpr auto fields = std::tuple{
        optional<&AccountPlan::access_through>("access_through"),
        required<&AccountPlan::action>("action"),
        required<&AccountPlan::kind>("kind"),
        required<&AccountPlan::name>("name"),
        required<&AccountPlan::renews>("renews"),
        required<&AccountPlan::status_label>("status_label"),
        optional<&AccountPlan::store>("store"),
        required<&AccountPlan::tier>("tier"),
    };
};

template <>
struct RecordSchema<AccountInfo> {
    static constexpr std::string_view name = "AccountInfo";
    static constexpr auto fields = std::tuple{
        optional<&AccountInfo::created_at>("created_at"),
        optional<&AccountInfo::email>("email"),
        required<&AccountInfo::locale>("locale"),
        required<&AccountInfo::plan>("plan"),
        required<&AccountInfo::terms_acceptance_required>("terms_acceptance_required"),
        required<&AccountInfo::username>("username"),
    };
};

extern template std::expected<AccountInfo, JsonError> read_json<AccountInfo>(std::string_view);

}  // namespace vorna::api
