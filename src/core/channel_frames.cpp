/*
 * Encodes and decodes the channel's text frames and steps one entry through joining, refusal and
 * closing. Outgoing frames come from channel_step through encode_frame; an incoming text becomes a
 * frame in decode_frame, which channel_step takes as input, handing a join reply's payload to
 * read_reply. The entry passed in holds all the state: its counter gives out refs, and its
 * join_ref ties a reply to the latest join. Malformed incoming text becomes an absent frame or
 * ref, or a refused join.
 */
#include "core/channel_frames.h"

#include <charconv>
#include <format>
#include <limits>
#include <utility>

#include "api/json_reader.h"
#include "api/json_writer.h"
#include "base/log.h"
#include "base/service_text.h"

namespace vorna::core {
namespace {

using api::JsonCursor;
using api::JsonKind;

// A ref as the service writes it: decimal digits, optionally after one "+",
// fitting 64 bits. Anything else is no ref.
std::optional<std::uint64_t> parse_ref_text(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // A lone "+" is empty by now and is no ref either; leading zeros pass, so "007" reads as 7.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. The maximum is
        // 18446744073709551615: with 1844674407370955161 read so far, a 5 still fits, while for a
        // 6 the bound drops to 1844674407370955160 and the text is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Reads a ref element: only a JSON string can hold one; any other value is
// consumed and gives none. False only when the text is no JSON.
bool read_ref_element(JsonCursor& cursor, std::optional<std::uint64_t>& out) {
    if (cursor.peek() != JsonKind::String) {
        out.reset();
        return cursor.skip_value();
    }
    std::string_view text;
    if (!cursor.read_string_view(text)) return false;
    out = parse_ref_text(text);
    return true;
}

bool is_json_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The value's text without blanks between tokens, or none when the text is
// not exactly one JSON value.
std::optional<std::string> compact_json_value(std::string_view json) {
    JsonCursor cursor(json);
    std::string_view raw;
    // The cursor checks the text first, so the loop below needs to know only whether it is inside
    // a string.
    if (!cursor.skip_value(raw) || !cursor.finish()) return std::nullopt;
    std::string out;
    out.reserve(raw.size());
    bool in_string = false;
    bool escaped = false;
    for (const char c : raw) {
        if (in_string) {
            out.push_back(c);
            // A character after a backslash never ends the string: in "a\" b" the inner quote is
            // data and the blank after it is kept. A second backslash clears the flag, so the
            // quote after "\\" does close.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (is_json_blank(c)) continue;
        if (c == '"') in_string = true;
        out.push_back(c);
    }
    return out;
}

// What a "phx_reply" payload says: whether its status is "ok", and the
// response's reason text when there is one. A member named twice is
// ambiguous, so nothing is taken from it: a doubled "status" is not "ok",
// a doubled "response" or "reason" gives no reason.
struct ReplyVerdict {
    bool ok = false;
    std::optional<std::string> reason;
};

// Expects the caller to have cleared `reason`, since a response that is no object or has no reason
// leaves it as it is. `ambiguous` is only ever set here, so a doubling found earlier is not
// forgotten. False means malformed JSON.
bool read_response_reason(JsonCursor& cursor, std::optional<std::string>& reason, bool& ambiguous) {
    if (cursor.peek() != JsonKind::Object) return cursor.skip_value();
    if (!cursor.begin_object()) return false;
    bool first = true;
    bool seen_reason = false;
    std::string_view key;
    while (true) {
        const auto step = cursor.next_member(first, key);
        if (step == JsonCursor::Step::End) return true;
        if (step != JsonCursor::Step::Member) return false;
        if (key != "reason") {
            if (!cursor.skip_value()) return false;
            continue;
        }
        // Counted before the kind is looked at, so a null beside a string is a doubling too.
        if (seen_reason) ambiguous = true;
        seen_reason = true;
        if (cursor.peek() == JsonKind::String) {
            std::string_view text;
            if (!cursor.read_string_view(text)) return false;
            // The reason ends up in an error text and its log line.
            reason = bounded_service_text(text);
        } else {
            reason.reset();
            if (!cursor.skip_value()) return false;
        }
    }
}

// Malformed JSON returns the default verdict, not ok and without a reason, even after an "ok" was
// read. For {"status":"error","response":{"reason":"x"}} the verdict is not ok, with the bounded
// text of "x" as reason.
ReplyVerdict read_reply(std::string_view payload_json) {
    JsonCursor cursor(payload_json);
    if (cursor.peek() != JsonKind::Object || !cursor.begin_object()) return {};
    bool first = true;
    bool seen_status = false;
    bool seen_response = false;
    bool status_ambiguous = false;
    bool reason_ambiguous = false;
    bool status_ok = false;
    std::optional<std::string> reason;
    std::string_view key;
    while (true) {
        const auto step = cursor.next_member(first, key);
        if (step == JsonCursor::Step::End) break;
        if (step != JsonCursor::Step::Member) return {};
        if (key == "status") {
            if (seen_status) status_ambiguous = true;
            seen_status = true;
            status_ok = false;
            if (cursor.peek() == JsonKind::String) {
                std::string_view status;
                if (!cursor.read_string_view(status)) return {};
                status_ok = status == "ok";
            } else if (!cursor.skip_value()) {
                return {};
            }
        } else if (key == "response") {
            if (seen_response) reason_ambiguous = true;
            seen_response = true;
            reason.reset();
            if (!read_response_reason(cursor, reason, reason_ambiguous)) return {};
        } else if (!cursor.skip_value()) {
            return {};
        }
    }
    if (!cursor.finish()) return {};
    // Dropped only at the end, because a later doubled member may still fill `reason` again.
    if (reason_ambiguous) reason.reset();
    return ReplyVerdict{.ok = status_ok && !status_ambiguous, .reason = std::move(reason)};
}

constexpr std::string_view kEmptyObject = "{}";

}  // namespace

std::string encode_frame(std::optional<std::uint64_t> join_ref, std::uint64_t ref, std::string_view topic,
                         std::string_view event, std::string_view payload_json) {
    // The first join on "sync" gives ["1","1","sync","phx_join",{}]; a heartbeat has null in place
    // of the first ref.
    api::JsonWriter writer;
    writer.begin_array();
    if (join_ref) {
        writer.string(std::to_string(*join_ref));
    } else {
        writer.null();
    }
    writer.string(std::to_string(ref));
    writer.string(topic);
    writer.string(event);
    if (auto payload = compact_json_value(payload_json)) {
        writer.raw(*payload);
    } else {
        log_critical(std::format("a frame for event \"{}\" was given a payload that is not JSON", event));
        writer.null();
    }
    writer.end_array();
    return std::move(writer).take();
}

std::optional<ChannelFrame> decode_frame(std::string_view text) {
    JsonCursor cursor(text);
    if (cursor.peek() != JsonKind::Array || !cursor.begin_array()) return std::nullopt;
    ChannelFrame frame;
    bool first = true;
    auto next = [&] { return cursor.next_element(first) == JsonCursor::Step::Element; };
    auto read_text = [&](std::string& out) {
        return cursor.peek() == JsonKind::String && cursor.read_string(out);
    };
    std::string_view payload;
    if (!next() || !read_ref_element(cursor, frame.join_ref)) return std::nullopt;
    if (!next() || !read_ref_element(cursor, frame.ref)) return std::nullopt;
    if (!next() || !read_text(frame.topic)) return std::nullopt;
    if (!next() || !read_text(frame.event)) return std::nullopt;
    if (!next() || !cursor.skip_value(payload)) return std::nullopt;
    // A sixth value yields an element here instead of the end, and the text is refused.
    if (cursor.next_element(first) != JsonCursor::Step::End || !cursor.finish()) return std::nullopt;
    // Copied out of the view so the frame can outlive the message text.
    frame.payload = std::string(payload);
    return frame;
}

std::string alerts_topic(std::int64_t destination_id) {
    return std::string(kAlertsTopicPrefix) + std::to_string(destination_id);
}

std::optional<std::string> topic_for(TopicKind kind, std::size_t alert_listener_count,
                                     std::int64_t alert_destination_id) {
    switch (kind) {
        case TopicKind::Sync:
            return std::string(kSyncTopic);
        case TopicKind::Alerts:
            if (alert_listener_count == 0 || alert_destination_id == 0) return std::nullopt;
            return alerts_topic(alert_destination_id);
    }
    return std::nullopt;
}

std::vector<ChannelAction> channel_step(ChannelEntry& entry, ChannelInput input) {
    std::vector<ChannelAction> actions;
    if (std::holds_alternative<channel_input::Join>(input)) {
        // Raised before use, so the first join has ref 1 and the initial join_ref of 0 matches no
        // ref given out. Joining again in any state replaces join_ref, which makes the reply to
        // the older join a mismatch.
        entry.ref_counter += 1;
        entry.join_ref = entry.ref_counter;
        entry.state = JoinState::Joining;
        actions.emplace_back(channel_action::Send{
            encode_frame(entry.join_ref, entry.ref_counter, entry.topic, kJoinEvent, kEmptyObject)});
        return actions;
    }
    if (std::holds_alternative<channel_input::Heartbeat>(input)) {
        // Shares the join's counter and leaves join_ref alone: after a join with ref 1 the
        // heartbeat takes 2, and a reply to 2 cannot pass for the join's.
        entry.ref_counter += 1;
        actions.emplace_back(channel_action::Send{
            encode_frame(std::nullopt, entry.ref_counter, kHeartbeatTopic, kHeartbeatEvent, kEmptyObject)});
        return actions;
    }

    auto& frame = std::get<ChannelFrame>(input);
    if (frame.topic != entry.topic) return actions;
    if (frame.event == kReplyEvent) {
        // Only the reply to the pending join matters; replies to heartbeats
        // and to earlier joins are dropped.
        if (entry.state != JoinState::Joining || frame.ref != entry.join_ref) return actions;
        // An absent ref got no further than the test above, as an empty optional equals no number.
        // A payload that cannot be read counts as a refusal, so the entry does not stay Joining.
        ReplyVerdict verdict = read_reply(frame.payload);
        if (verdict.ok) {
            entry.state = JoinState::Joined;
            actions.emplace_back(channel_action::Joined{});
        } else {
            entry.state = JoinState::Idle;
            actions.emplace_back(channel_action::JoinRefused{std::move(verdict.reason)});
        }
        return actions;
    }
    if (frame.event == kCloseEvent) {
        entry.state = JoinState::Idle;
        actions.emplace_back(channel_action::Closed{});
        return actions;
    }
    if (frame.event == kErrorEvent) {
        entry.state = JoinState::Idle;
        actions.emplace_back(channel_action::Errored{});
        return actions;
    }
    actions.emplace_back(channel_action::Event{std::move(frame.event), std::move(frame.payload)});
    return actions;
}

}  // namespace vorna::core
