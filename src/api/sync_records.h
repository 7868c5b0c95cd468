#pragma once

// The records through which the inbox reaches the client: one page of the
// sync endpoint with its changes, watermarks and pull advice, and one
// notification. All are read, never written.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/record.h"

namespace vorna::api {

struct Notification {
    std::string application;
    UtcInstant date;  // held in UTC; the offset of the text is dropped
    std::optional<std::string> description;
    std::string event;
    std::int64_t id = 0;
    Priority priority = Priority::VeryLow;
    std::optional<std::int64_t> source_id;
    std::optional<std::string> url;

    friend bool operator==(const Notification&, const Notification&) = default;
};

// One change. `entity` and `op` are free texts: only "notification" with
// "upsert" (carrying a notification) or "delete" is acted on; others are
// read and passed over. An upsert is stored under this `id`, not under the
// id inside the notification.
struct SyncOp {
    std::string entity;
    std::int64_t id = 0;
    std::optional<Notification> notification;
    std::string op;

    friend bool operator==(const SyncOp&, const SyncOp&) = default;
};

struct SyncNotificationMeta {
    std::optional<std::int64_t> delete_watermark;
    std::int64_t min_id = 0;
    std::optional<std::int64_t> read_watermark;

    friend bool operator==(const SyncNotificationMeta&, const SyncNotificationMeta&) = default;
};

struct NextPull {
    std::uint64_t delay_ms = 0;  // the one unsigned integer of the API
    NextPullWhen when = NextPullWhen::Immediately;

    friend bool operator==(const NextPull&, const NextPull&) = default;
};

struct SyncResponse {
    std::string cursor;
    NextPull next_pull;
    std::optional<SyncNotificationMeta> notification;  // the watermarks, not a Notification
    std::vector<SyncOp> ops;
    bool reset = false;

    friend bool operator==(const SyncResponse&, const SyncResponse&) = default;
};

template <>
struct RecordSchema<Notification> {
    static constexpr std::string_view name = "Notification";
    static constexpr auto fields = std::tuple{
        required<&Notification::application>("application"),
        required<&Notification::date>("date"),
        defaulted_none<&Notification::description>("description"),
        required<&Notification::event>("event"),
        required<&Notification::id>("id"),
        required<&Notification::priority>("priority"),
        defaulted_none<&Notification::source_id>("source_id"),
        defaulted_none<&Notification::url>("url"),
    };
};

template <>
struct RecordSchema<SyncOp> {
    static constexpr std::string_view name = "SyncOp";
    static constexpr auto fields = std::tuple{
        required<&SyncOp::entity>("entity"),
        required<&SyncOp::id>("id"),
        defaulted_none<&SyncOp::notification>("notification"),
        required<&SyncOp::op>("op"),
    };
};

template <>
struct RecordSchema<SyncNotificationMeta> {
    static constexpr std::string_view name = "SyncNotificationMeta";
    static constexpr auto fields = std::tuple{
        optional<&SyncNotificationMeta::delete_watermark>("delete_watermark"),
        required<&SyncNotificationMeta::min_id>("min_id"),
        optional<&SyncNotificationMeta::read_watermark>("read_watermark"),
    };
};

template <>
struct RecordSchema<NextPull> {
    static constexpr std::string_view name = "NextPull";
    static constexpr auto fields = std::tuple{
        required<&NextPull::delay_ms>("delay_ms"),
        required<&NextPull::when>("when"),
    };
};

template <>
struct RecordSchema<SyncResponse> {
    static constexpr std::string_view name = "SyncResponse";
    static constexpr auto fields = std::tuple{
        required<&SyncResponse::cursor>("cursor"),
        required<&SyncResponse::next_pull>("next_pull"),
        defaulted_none<&SyncResponse::notification>("notification"),
        required<&SyncResponse::ops>("ops"),
        required<&SyncResponse::reset>("reset"),
    };
};

extern template std::expected<SyncResponse, JsonError> read_json<SyncResponse>(std::string_view);
extern template std::expected<Notification, JsonError> read_json<Notification>(std::string_view);

}  // namespace vorna::api
