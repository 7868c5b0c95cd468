#pragma once

// The records through which the inbox reaches the client: one page of the
// sync endpoint with its changes, watermarks and pull advice, and one
// notification. All are read, never written.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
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

// Where the changes of a page too large to hold as records stand in its
// body. Reading checks each of them exactly as a list of SyncOp is checked
// (the same failures, at the same places) and then lets it go; only the
// place of the list and the number of changes are kept. for_each_sync_op
// reads them again, one at a time, from the same body.
struct SyncOpsInBody {
    std::size_t offset = 0;  // of the opening "[" in the body
    std::size_t length = 0;  // up to and including the closing "]"
    std::size_t count = 0;

    friend bool operator==(const SyncOpsInBody&, const SyncOpsInBody&) = default;
};

// One page of the sync endpoint. `Ops` is how its changes are held: as
// records (SyncResponse), or checked and left in the body (SyncResponseInBody).
template <class Ops>
struct BasicSyncResponse {
    std::string cursor;
    NextPull next_pull;
    std::optional<SyncNotificationMeta> notification;  // the watermarks, not a Notification
    Ops ops;
    bool reset = false;

    friend bool operator==(const BasicSyncResponse&, const BasicSyncResponse&) = default;
};

using SyncResponse = BasicSyncResponse<std::vector<SyncOp>>;
using SyncResponseInBody = BasicSyncResponse<SyncOpsInBody>;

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

template <class Ops>
struct RecordSchema<BasicSyncResponse<Ops>> {
    using Page = BasicSyncResponse<Ops>;
    static constexpr std::string_view name = "SyncResponse";
    static constexpr auto fields = std::tuple{
        required<&Page::cursor>("cursor"),
        required<&Page::next_pull>("next_pull"),
        defaulted_none<&Page::notification>("notification"),
        required<&Page::ops>("ops"),
        required<&Page::reset>("reset"),
    };
};

// Read as a list of SyncOp is read, holding none of them.
template <>
struct JsonValue<SyncOpsInBody> {
    static bool read(JsonCursor& c, SyncOpsInBody& out);
};

// Reads the changes of `ops` again from `body`, the body they were checked
// in, and hands them to `each` in order until it answers false. Answers
// whether every change was handed over: false when `each` stopped, or when
// the text does not read as it did (a body other than the one checked).
template <class Each>
bool for_each_sync_op(std::string_view body, const SyncOpsInBody& ops, Each&& each) {
    if (ops.offset > body.size() || ops.length > body.size() - ops.offset) return false;
    JsonCursor c(body.substr(ops.offset, ops.length));
    if (!c.begin_array()) return false;
    bool first = true;
    std::size_t handed = 0;
    for (;;) {
        switch (c.next_element(first)) {
            case JsonCursor::Step::End:
                return handed == ops.count && c.finish();
            case JsonCursor::Step::Element:
                break;
            default:
                return false;
        }
        SyncOp op;
        if (!JsonValue<SyncOp>::read(c, op)) return false;
        ++handed;
        if (!each(std::as_const(op))) return false;
    }
}

extern template std::expected<SyncResponse, JsonError> read_json<SyncResponse>(std::string_view);
extern template std::expected<SyncResponseInBody, JsonError> read_json<SyncResponseInBody>(std::string_view);
extern template std::expected<Notification, JsonError> read_json<Notification>(std::string_view);

}  // namespace vorna::api
