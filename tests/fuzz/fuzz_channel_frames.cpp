// Feeds arbitrary bytes to the live channel's decoders, which read whatever
// the service (or anything between it and us) sends, and checks what must
// hold whatever the input: a frame that decodes encodes to a frame that
// decodes to the same values, encoding is stable, stepping an entry with it
// in any join state gives at most one action and never a frame to send, and
// the alert reader either reads or refuses.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/alert_payload.h"
#include "core/channel_frames.h"

namespace {

using namespace vorna::core;

void check(bool condition) {
    if (!condition) std::abort();
}

void step_in_every_state(const ChannelFrame& frame) {
    for (const JoinState state : {JoinState::Idle, JoinState::Joining, JoinState::Joined}) {
        ChannelEntry entry(frame.topic, TopicKind::Alerts);
        entry.ref_counter = frame.ref.value_or(1);
        entry.join_ref = entry.ref_counter;
        entry.state = state;
        const auto actions = channel_step(entry, frame);
        check(actions.size() <= 1);
        for (const auto& action : actions) {
            check(!std::holds_alternative<channel_action::Send>(action));
            if (const auto* event = std::get_if<channel_action::Event>(&action)) {
                check(event->event == frame.event);
                check(event->payload == frame.payload);
                (void)decode_alert_payload(event->payload);
            }
        }
        check(entry.ref_counter == frame.ref.value_or(1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto alert = decode_alert_payload(text)) {
        // The same bytes read twice give the same alert.
        check(decode_alert_payload(text) == alert);
    }

    const auto frame = decode_frame(text);
    if (!frame) return 0;

    const std::string encoded =
        encode_frame(frame->join_ref, frame->ref.value_or(0), frame->topic, frame->event, frame->payload);
    const auto again = decode_frame(encoded);
    check(again.has_value());
    check(again->join_ref == frame->join_ref);
    check(again->ref == frame->ref.value_or(0));
    check(again->topic == frame->topic);
    check(again->event == frame->event);
    check(again->payload.size() <= frame->payload.size());
    check(encode_frame(again->join_ref, *again->ref, again->topic, again->event, again->payload) == encoded);

    step_in_every_state(*frame);
    return 0;
}
