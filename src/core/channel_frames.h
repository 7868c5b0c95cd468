#pragma once

// The frames of the live channel and the client side of one joined topic.
//
// A frame is one WebSocket text message holding the JSON array
// [join_ref, ref, topic, event, payload]; refs travel as decimal strings or
// null. Everything here is pure: no I/O, no clock, no shared state. The
// channel service owns the connection, the timers and the table of entries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorna::core {

// Topics the program joins and the topic of heartbeats.
inline constexpr std::string_view kSyncTopic = "sync";
inline constexpr std::string_view kAlertsTopicPrefix = "alerts:";
inline constexpr std::string_view kHeartbeatTopic = "phoenix";

// Events the client sends.
inline constexpr std::string_view kJoinEvent = "phx_join";
inline constexpr std::string_view kHeartbeatEvent = "heartbeat";
// Protocol events the client receives.
inline constexpr std::string_view kReplyEvent = "phx_reply";
inline constexpr std::string_view kCloseEvent = "phx_close";
inline constexpr std::string_view kErrorEvent = "phx_error";
// Application events of the service.
inline constexpr std::string_view kSyncEvent = "sync";
inline constexpr std::string_view kAccountEvent = "account";
inline constexpr std::string_view kAlertEvent = "alert";

// Every close the client starts is a normal closure with one of these
// reasons, so the service can tell why the client went away.
inline constexpr std::uint16_t kChannelCloseCode = 1000;
inline constexpr std::string_view kCloseReasonReconnect = "reconnect";
inline constexpr std::string_view kCloseReasonReauth = "reauth";
inline constexpr std::string_view kCloseReasonSuperseded = "superseded";

// The topic families, in the order the connected phase handles them.
enum class TopicKind : std::uint8_t { Sync = 0, Alerts = 1 };

struct ChannelFrame {
    std::optional<std::uint64_t> join_ref;
    std::optional<std::uint64_t> ref;
    std::string topic;
    std::string event;
    // The payload's JSON text, exactly as it arrived.
    std::string payload;

    friend bool operator==(const ChannelFrame&, const ChannelFrame&) = default;
};

// Compact frame text. `payload_json` must be one JSON value; it is written
// without blanks. A payload that is not JSON is a programming error: it is
// logged and written as null so that the frame stays well-formed.
std::string encode_frame(std::optional<std::uint64_t> join_ref, std::uint64_t ref, std::string_view topic,
                         std::string_view event, std::string_view payload_json);

// The frame in a text message, or none when the text is no frame: not JSON,
// not an array of exactly five values, or a topic or event that is not a
// string. A ref or join_ref that is not a decimal string fitting 64 bits
// (an optional leading "+" accepted) reads as absent without refusing the
// frame.
std::optional<ChannelFrame> decode_frame(std::string_view text);

// The topic of one alert destination: "alerts:" and the id in decimal.
std::string alerts_topic(std::int64_t destination_id);

// The topic the channel should join for a family, from what the core knows:
// Sync always; Alerts only while someone listens for alerts and a
// destination is known (id 0 means none).
std::optional<std::string> topic_for(TopicKind kind, std::size_t alert_listener_count,
                                     std::int64_t alert_destination_id);

enum class JoinState : std::uint8_t {
    // Not joined, or the join was refused, closed or errored.
    Idle,
    // A join was sent and its reply is awaited.
    Joining,
    // The reply said "ok".
    Joined,
};

// The client side of one topic. Refs count per entry, starting after 0.
struct ChannelEntry {
    std::string topic;
    TopicKind kind = TopicKind::Sync;
    // The last ref handed out by this entry.
    std::uint64_t ref_counter = 0;
    // The ref of the last join sent (0 before the first).
    std::uint64_t join_ref = 0;
    JoinState state = JoinState::Idle;

    ChannelEntry(std::string entry_topic, TopicKind entry_kind)
        : topic(std::move(entry_topic)), kind(entry_kind) {}
};

namespace channel_input {
struct Join {};
struct Heartbeat {};
}  // namespace channel_input

using ChannelInput = std::variant<channel_input::Join, ChannelFrame, channel_input::Heartbeat>;

namespace channel_action {
struct Send {
    std::string text;
    friend bool operator==(const Send&, const Send&) = default;
};
struct Joined {
    friend bool operator==(const Joined&, const Joined&) = default;
};
struct JoinRefused {
    std::optional<std::string> reason;
    friend bool operator==(const JoinRefused&, const JoinRefused&) = default;
};
struct Errored {
    friend bool operator==(const Errored&, const Errored&) = default;
};
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};
struct Event {
    std::string event;
    // The payload's JSON text.
    std::string payload;
    friend bool operator==(const Event&, const Event&) = default;
};
}  // namespace channel_action

using ChannelAction = std::variant<channel_action::Send, channel_action::Joined, channel_action::JoinRefused,
                                   channel_action::Errored, channel_action::Closed, channel_action::Event>;

// Feeds one input to an entry and gives what the channel must do about it:
// nothing or one action.
//   Join       a new ref becomes the join_ref; Send the join frame; Joining.
//   Heartbeat  a new ref; Send a heartbeat frame on "phoenix".
//   Frame      ignored unless its topic is the entry's. A reply to the
//              pending join gives Joined (status "ok") or JoinRefused with the
//              response's reason; other replies are ignored. "phx_close" and
//              "phx_error" make the entry Idle and give Closed or Errored.
//              Any other event is passed on as Event, in every state.
// A frame never yields Send.
std::vector<ChannelAction> channel_step(ChannelEntry& entry, ChannelInput input);

}  // namespace vorna::core
