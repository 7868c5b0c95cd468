// The live channel's frame layer: the channel address, topics, the frame
// codec, the per-topic join steps and the alert payload reader.

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/alert_payload.h"
#include "core/channel_address.h"
#include "core/channel_frames.h"
#include "core/registries.h"
#include "core/signals.h"
#include "core_rig.h"

using vorna::api::Priority;
using vorna::core::AlertPayload;
using vorna::core::channel_address;
using vorna::core::channel_step;
using vorna::core::ChannelAction;
using vorna::core::ChannelEntry;
using vorna::core::ChannelFrame;
using vorna::core::ChannelInput;
using vorna::core::CoreConfig;
using vorna::core::CoreErrorKind;
using vorna::core::decode_alert_payload;
using vorna::core::decode_frame;
using vorna::core::derive_channel_address;
using vorna::core::encode_frame;
using vorna::core::JoinState;
using vorna::core::topic_for;
using vorna::core::TopicKind;
namespace action = vorna::core::channel_action;
namespace input = vorna::core::channel_input;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
// The suffix goes on whatever is left of the base, even nothing: the cases "" and "///" both
// expect this text alone.
constexpr std::string_view kSuffix = "/client/websocket?vsn=2.0.0";

// Both parts are copied into strings because two string views have no + of their own to join them.
std::string with_suffix(std::string_view base) {
    return std::string(base) + std::string(kSuffix);
}

// --- channel address -------------------------------------------------------

struct AddressCase {
    std::string_view base;
    // An owned string, not a view like base: with_suffix builds it at run time, and a view of that
    // temporary would dangle once the table is built.
    std::string expected;
    bool secure;
};

TEST(ChannelAddress, DerivesTheWebSocketAddressFromTheApiBase) {
    const std::vector<AddressCase> cases = {
        {"https://api.example.com", with_suffix("wss://api.example.com"), true},
        {"HTTPS://api.example.com///", with_suffix("wss://api.example.com"), true},
        {"HtTpS://api.example.com:8443/", with_suffix("wss://api.example.com:8443"), true},
        {"https://api.example.com/base/", with_suffix("wss://api.example.com/base"), true},
        {"http://127.0.0.1:8080", with_suffix("ws://127.0.0.1:8080"), false},
        {"HTTP://127.0.0.1:8080//", with_suffix("ws://127.0.0.1:8080"), false},
        {"wss://push.example.com/", with_suffix("wss://push.example.com"), true},
        {"WSS://push.example.com", with_suffix("WSS://push.example.com"), true},
        {"ws://push.example.com", with_suffix("ws://push.example.com"), false},
        {"ftp://api.example.com", with_suffix("ftp://api.example.com"), false},
        {"httpss://api.example.com", with_suffix("httpss://api.example.com"), false},
        {"https:/api.example.com", with_suffix("https:/api.example.com"), false},
        {"api.example.com", with_suffix("api.example.com"), false},
        {"", with_suffix(""), false},
        {"///", with_suffix(""), false},
        // Only the first "://" splits the scheme from the rest.
        {"https://h/x://y", with_suffix("wss://h/x://y"), true},
    };
    for (const auto& c : cases) {
        // Names the base in the failure output, since the expectations in the loop would otherwise
        // not tell which row failed.
        SCOPED_TRACE(c.base);
        const auto derived = derive_channel_address(c.base);
        EXPECT_EQ(derived.address, c.expected);
        EXPECT_EQ(derived.secure, c.secure);
    }
}

// The check looks at the derived address, so an http base and a ws base are refused alike.
// allow_insecure lifts the refusal without changing the address that comes out.
TEST(ChannelAddress, RefusesAnAddressThatIsNotSecureUnlessAllowed) {
    CoreConfig config;
    config.api_base = "http://127.0.0.1:8080/";

    const auto refused = channel_address(config);
    // Stops the test here if an address came back, because the next lines read the error, which
    // exists only in a refused result.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CoreErrorKind::InsecureUrl);
    // The message carries the derived address rather than the configured base: the trailing slash
    // is gone, http has become ws and the suffix is on.
    EXPECT_EQ(refused.error().message, with_suffix("ws://127.0.0.1:8080"));

    // A base that already says ws needs no rewriting but must be refused all the same.
    config.api_base = "ws://127.0.0.1:8080";
    const auto refused_ws = channel_address(config);
    ASSERT_FALSE(refused_ws.has_value());
    EXPECT_EQ(refused_ws.error().message, with_suffix("ws://127.0.0.1:8080"));

    // The first base again, so the flag is the only difference between the refusal above and the
    // address below.
    config.allow_insecure = true;
    config.api_base = "http://127.0.0.1:8080/";
    EXPECT_EQ(channel_address(config), with_suffix("ws://127.0.0.1:8080"));

    // With the flag off again, an https base in capitals must still pass: the test for security
    // may not depend on the case of the scheme.
    config.allow_insecure = false;
    config.api_base = "HTTPS://api.example.com///";
    EXPECT_EQ(channel_address(config), with_suffix("wss://api.example.com"));
}

// --- topics ----------------------------------------------------------------

struct TopicCase {
    TopicKind kind;
    std::size_t listeners;
    // Zero stands for no destination. Negative numbers are ordinary destinations: -7 gives
    // "alerts:-7", and so does the smallest 64-bit value with its own digits.
    std::int64_t destination;
    // None means there is no topic to join at present, which is a normal state and not an error.
    std::optional<std::string> expected;
};

// The sync topic ignores both numbers. The alerts topic needs at least one listener and a
// destination other than zero, and the count beyond one makes no difference: three listeners with
// -7 still give the single topic "alerts:-7".
TEST(ChannelTopics, AlertsTopicNeedsAListenerAndADestination) {
    const std::vector<TopicCase> cases = {
        {TopicKind::Sync, 0, 0, "sync"},
        {TopicKind::Sync, 2, 42, "sync"},
        {TopicKind::Alerts, 0, 42, std::nullopt},
        {TopicKind::Alerts, 1, 0, std::nullopt},
        {TopicKind::Alerts, 0, 0, std::nullopt},
        {TopicKind::Alerts, 1, 42, "alerts:42"},
        {TopicKind::Alerts, 3, -7, "alerts:-7"},
        {TopicKind::Alerts, 1, kI64Max, "alerts:9223372036854775807"},
        {TopicKind::Alerts, 1, kI64Min, "alerts:-9223372036854775808"},
    };
    for (const auto& c : cases) {
        // The kind is cast to a number so that it can be printed; together the three values
        // identify the row.
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(c.kind) << " " << c.listeners << " " << c.destination);
        EXPECT_EQ(topic_for(c.kind, c.listeners, c.destination), c.expected);
    }
}

// The topic is worked out from the core's present state at each call, so a change of listeners or
// destination shows at once. The steps change one condition at a time, so that each of the two is
// seen missing while the other holds.
TEST(ChannelTopics, TopicsFollowTheCoresListenersAndDestination) {
    vorna::core::test::CoreRig rig;
    auto& core = *rig.core;
    EXPECT_EQ(topic_for(core, TopicKind::Sync), "sync");
    EXPECT_EQ(topic_for(core, TopicKind::Alerts), std::nullopt);

    vorna::core::set_alert_destination(core, 42);
    EXPECT_EQ(topic_for(core, TopicKind::Alerts), std::nullopt);  // nobody listens yet

    {
        // The listener lasts as long as this handle. The enclosing block exists to end it at a
        // known point; without a named variable the subscription would be gone before the next
        // line.
        auto subscription = vorna::core::subscribe_alerts(core, [](const AlertPayload&) {});
        EXPECT_EQ(topic_for(core, TopicKind::Alerts), "alerts:42");
        // The listener is still there, so the missing destination alone must take the topic away.
        vorna::core::forget_alert_destination(core);
        EXPECT_EQ(topic_for(core, TopicKind::Alerts), std::nullopt);
        // A new destination takes effect for the existing listener without subscribing again.
        vorna::core::set_alert_destination(core, 43);
        EXPECT_EQ(topic_for(core, TopicKind::Alerts), "alerts:43");
    }
    EXPECT_EQ(topic_for(core, TopicKind::Alerts), std::nullopt);  // the last listener left
    EXPECT_EQ(topic_for(core, TopicKind::Sync), "sync");

    // The overload for a core gives the same kind of result as the one for a config; the rig's
    // base is an https address, so it is not refused.
    EXPECT_EQ(channel_address(core), with_suffix("wss://api.vorna.test"));
}

// --- encoding, checked against the protocol's reference client -------------

// The reference JavaScript client writes a frame as
// JSON.stringify([join_ref, ref, topic, event, payload]), with refs as
// strings and an absent join_ref as null. The expected texts below are what
// that serializer gives for the same values, written out by hand; JSON.stringify
// escapes the quotation mark, the backslash and control characters (\b \f \n
// \r \t, the rest as lower-case \u00XX) and leaves everything else as it is.
struct EncodeCase {
    // None is written as a bare null, while a number is written as a string: 1 becomes "1" in
    // quotes. Zero is a real ref and becomes "0", so it must not be treated as absent.
    std::optional<std::uint64_t> join_ref;
    // Always present when encoding, unlike in a decoded frame, where the ref may be missing.
    std::uint64_t ref;
    std::string_view topic;
    std::string_view event;
    // JSON text, not a plain string: it goes into the frame as a value, with the blanks between
    // its tokens removed.
    std::string_view payload;
    std::string_view expected;
};

// The table is built on the first call and shared by the encoding test and the round trip, so a
// row added here is checked in both directions. The views point at string literals, which live as
// long as the program.
const std::vector<EncodeCase>& encode_cases() {
    static const std::vector<EncodeCase> cases = {
        {1, 1, "sync", "phx_join", "{}", R"(["1","1","sync","phx_join",{}])"},
        {std::nullopt, 2, "phoenix", "heartbeat", "{}", R"([null,"2","phoenix","heartbeat",{}])"},
        {3, 3, "alerts:42", "phx_join", "{}", R"(["3","3","alerts:42","phx_join",{}])"},
        {1, 1, "alerts:-7", "phx_join", "{}", R"(["1","1","alerts:-7","phx_join",{}])"},
        {0, 0, "sync", "phx_leave", "{}", R"(["0","0","sync","phx_leave",{}])"},
        {kU64Max, kU64Max, "sync", "phx_join", "{}",
         R"(["18446744073709551615","18446744073709551615","sync","phx_join",{}])"},
        {std::nullopt, 12, "room:a\"b\\c", "ev/1", "null", R"([null,"12","room:a\"b\\c","ev/1",null])"},
        {std::nullopt, 5, "t\x01\x1f\b\f\n\r\t", "e\x7f", "[]",
         "[null,\"5\",\"t\\u0001\\u001f\\b\\f\\n\\r\\t\",\"e\x7f\",[]]"},
        {std::nullopt, 6, "caf\xc3\xa9 \xe2\x80\xa8", "\xf0\x9f\x94\x94", "{}",
         "[null,\"6\",\"caf\xc3\xa9 \xe2\x80\xa8\",\"\xf0\x9f\x94\x94\",{}]"},
        // JSON.stringify of a parsed payload has no blanks between tokens;
        // blanks inside strings stay.
        {1, 4, "sync", "push", " {\n \"a\" : [ 1 , \"x y\" ] ,\t\"b\":{ } }\r\n",
         R"(["1","4","sync","push",{"a":[1,"x y"],"b":{}}])"},
        {1, 4, "sync", "push", R"({"k" : "a \" b \\", "n": true})",
         R"(["1","4","sync","push",{"k":"a \" b \\","n":true}])"},
    };
    return cases;
}

TEST(ChannelFrames, EncodesExactlyLikeTheReferenceSerializer) {
    for (const auto& c : encode_cases()) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(encode_frame(c.join_ref, c.ref, c.topic, c.event, c.payload), c.expected);
    }
}

// Ties the two directions together: the refs written as strings come back as numbers, a null
// join_ref comes back as none, and escaped topics and events come back as their original bytes.
TEST(ChannelFrames, EncodedFramesDecodeBack) {
    for (const auto& c : encode_cases()) {
        SCOPED_TRACE(c.expected);
        // The encoded text is a temporary that is gone after this statement, so the frame must own
        // its texts and not point into the input.
        const auto frame = decode_frame(encode_frame(c.join_ref, c.ref, c.topic, c.event, c.payload));
        // Guards the accesses below. A failure here ends the whole test, so later rows are not
        // run.
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->join_ref, c.join_ref);
        EXPECT_EQ(frame->ref, c.ref);
        EXPECT_EQ(frame->topic, c.topic);
        EXPECT_EQ(frame->event, c.event);
        // The payload comes back as the compact text that was sent: the
        // frame's last element.
        EXPECT_TRUE(c.expected.ends_with("," + frame->payload + "]")) << frame->payload;
    }
}

// A bad payload must not break the frame around it: the result is still five elements with null at
// the end, and each such call logs one critical message.
TEST(ChannelFrames, PayloadThatIsNotJsonIsWrittenAsNullAndReported) {
    int criticals = 0;
    // GLib takes a plain function pointer, so the lambda can capture nothing and reaches the
    // counter through the user data pointer. The handler takes critical messages of the "vorna"
    // domain only.
    const guint handler = g_log_set_handler(
        "vorna", G_LOG_LEVEL_CRITICAL,
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer data) { ++*static_cast<int*>(data); },
        &criticals);
    // Each text fails in its own way: nothing at all, an open object, two values in a row, a cut
    // literal, a comma before the closing brace and single quotes. "{} {}" shows that a valid
    // start is not enough.
    const std::vector<std::string_view> not_json = {"", "{", "{} {}", "nul", "{\"a\":1,}", "'x'"};
    for (const auto payload : not_json) {
        SCOPED_TRACE(payload);
        EXPECT_EQ(encode_frame(std::nullopt, 9, "sync", "push", payload), R"([null,"9","sync","push",null])");
    }
    // The handler holds a pointer to a local variable and must be gone before the function
    // returns. The loop uses EXPECT and not ASSERT, so a failed row cannot skip this line.
    g_log_remove_handler("vorna", handler);
    // One message per call, neither none nor two: six payloads, six criticals.
    EXPECT_EQ(criticals, static_cast<int>(not_json.size()));
}

// --- decoding ----------------------------------------------------------------

struct DecodeCase {
    std::string_view name;
    std::string_view text;
    std::optional<ChannelFrame> expected;
};

// The arguments follow the order of the elements on the wire: join_ref, ref, topic, event,
// payload. Both refs have the same type, as have the three texts, so a swapped pair would compile
// without a word.
ChannelFrame frame_of(std::optional<std::uint64_t> join_ref, std::optional<std::uint64_t> ref,
                      std::string topic, std::string event, std::string payload) {
    return ChannelFrame{join_ref, ref, std::move(topic), std::move(event), std::move(payload)};
}

TEST(ChannelFrames, DecodesServerFrames) {
    // Frames as the protocol's server sends them: replies carry the ref of
    // the frame they answer, pushes and broadcasts have no ref.
    const std::vector<DecodeCase> cases = {
        {"join reply", R"(["1","1","sync","phx_reply",{"response":{},"status":"ok"}])",
         frame_of(1, 1, "sync", "phx_reply", R"({"response":{},"status":"ok"})")},
        {"heartbeat reply", R"([null,"2","phoenix","phx_reply",{"response":{},"status":"ok"}])",
         frame_of(std::nullopt, 2, "phoenix", "phx_reply", R"({"response":{},"status":"ok"})")},
        {"push without refs", R"([null,null,"sync","sync",{}])",
         frame_of(std::nullopt, std::nullopt, "sync", "sync", "{}")},
        {"push with join ref", R"(["1",null,"alerts:42","alert",{"id":1}])",
         frame_of(1, std::nullopt, "alerts:42", "alert", R"({"id":1})")},
        {"close", R"(["1","1","sync","phx_close",{}])", frame_of(1, 1, "sync", "phx_close", "{}")},
        {"any payload value", R"([null,null,"t","e",null])",
         frame_of(std::nullopt, std::nullopt, "t", "e", "null")},
        {"string payload", R"([null,null,"t","e","text"])",
         frame_of(std::nullopt, std::nullopt, "t", "e", R"("text")")},
        {"payload kept as it came", "[ null , \"2\" ,\n\"t\" , \"e\" , { \"a\" : [ 1 ] } ]\n",
         frame_of(std::nullopt, 2, "t", "e", R"({ "a" : [ 1 ] })")},
        {"escaped texts", R"([null,null,"al\u0065rts:1","phx\u005freply",{}])",
         frame_of(std::nullopt, std::nullopt, "alerts:1", "phx_reply", "{}")},
        {"empty topic and event", R"([null,null,"","",{}])",
         frame_of(std::nullopt, std::nullopt, "", "", "{}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_frame(c.text), c.expected);
    }
}

struct RefCase {
    // The raw JSON element, quotation marks included, so that the string "1" and the number 1 can
    // be told apart.
    std::string_view element;
    std::optional<std::uint64_t> expected;
};

TEST(ChannelFrames, ReadsRefsOnlyFromDecimalStrings) {
    const std::vector<RefCase> cases = {
        {R"("1")", 1},
        {R"("0")", 0},
        {R"("+5")", 5},
        {R"("007")", 7},
        {R"("\u0031\u0032")", 12},
        {R"("18446744073709551615")", kU64Max},
        {R"("18446744073709551616")", std::nullopt},
        {R"("99999999999999999999")", std::nullopt},
        {"1", std::nullopt},
        {"1.0", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {R"("")", std::nullopt},
        {R"("+")", std::nullopt},
        {R"("++1")", std::nullopt},
        {R"("-1")", std::nullopt},
        {R"("-0")", std::nullopt},
        {R"(" 1")", std::nullopt},
        {R"("1 ")", std::nullopt},
        {R"("1a")", std::nullopt},
        {R"("0x10")", std::nullopt},
        {R"("1e3")", std::nullopt},
        {R"("١")", std::nullopt},  // an Arabic-Indic digit is no decimal digit here
        {R"({"ref":"1"})", std::nullopt},
        {R"(["1"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        // The same element as join_ref and as ref: a bad one never refuses the frame.
        const std::string text =
            "[" + std::string(c.element) + "," + std::string(c.element) + R"(,"t","e",{}])";
        const auto frame = decode_frame(text);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->join_ref, c.expected);
        EXPECT_EQ(frame->ref, c.expected);
    }
}

// A frame is one JSON array of exactly five elements with strings in third and fourth place, and
// nothing but blanks may follow it. Other input gives none, never a partly filled frame. Bad refs
// are the exception, being read as absent.
TEST(ChannelFrames, TextThatIsNoFrameDecodesToNone) {
    // Far more open brackets than a parser could follow with one call per level on an ordinary
    // stack; the text must be refused without exhausting it.
    const std::string deep_open(100000, '[');
    // The texts are strings and not views because some are built at run time and one begins with a
    // zero byte, where a plain literal would end.
    const std::vector<std::pair<std::string_view, std::string>> cases = {
        {"empty", ""},
        {"blanks", " \n\t"},
        {"null", "null"},
        {"number", "42"},
        {"string", R"("[null,null,\"t\",\"e\",{}]")"},
        {"object", R"({"join_ref":"1","ref":"1","topic":"sync","event":"phx_join","payload":{}})"},
        {"empty array", "[]"},
        {"four elements", R"(["1","1","sync","phx_join"])"},
        {"six elements", R"(["1","1","sync","phx_join",{},{}])"},
        {"topic a number", R"(["1","1",7,"phx_reply",{}])"},
        {"topic null", R"(["1","1",null,"phx_reply",{}])"},
        {"topic an array", R"(["1","1",["sync"],"phx_reply",{}])"},
        {"event a number", R"(["1","1","sync",1,{}])"},
        {"event an object", R"(["1","1","sync",{},{}])"},
        {"unterminated", R"(["1","1","sync","phx_join",{})"},
        {"unterminated payload", R"(["1","1","sync","phx_join",{"a":)"},
        {"trailing comma", R"(["1","1","sync","phx_join",{},])"},
        {"bad member", R"(["1","1","sync","phx_join",{"a":}])"},
        {"single quotes", R"(['1','1','sync','phx_join',{}])"},
        {"text after the frame", R"(["1","1","sync","phx_join",{}] x)"},
        {"two frames", R"([null,"2","phoenix","heartbeat",{}][null,"3","phoenix","heartbeat",{}])"},
        {"binary bytes", std::string("\x00\x01\x02\xff", 4)},
        {"nul inside a string", std::string("[null,null,\"s\0\",\"e\",{}]", 22)},
        {"invalid UTF-8 in the topic", "[null,null,\"s\xff\",\"e\",{}]"},
        {"invalid UTF-8 in the payload", "[null,null,\"s\",\"e\",\"\xc3\x28\"]"},
        {"lone surrogate escape", R"([null,null,"\udc00","e",{}])"},
        {"deep nesting never closed", deep_open},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(decode_frame(text), std::nullopt);
    }
}

// The counterpart of the text that is never closed: depth alone is no reason to refuse. With
// 100,000 levels properly closed, the payload must come back unchanged, all 200,000 characters of
// it.
TEST(ChannelFrames, DeeplyNestedPayloadDecodesWithoutRecursion) {
    const std::string payload = std::string(100000, '[') + std::string(100000, ']');
    const auto frame = decode_frame(R"([null,null,"t","e",)" + payload + "]");
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload, payload);
}

// --- join steps ------------------------------------------------------------

std::vector<ChannelAction> step(ChannelEntry& entry, ChannelInput in) {
    // Callers pass a Join, a Heartbeat or a decoded frame, each of which converts to the input
    // type. The entry is changed in place, while what is to be done about it comes back as a list
    // of actions.
    return channel_step(entry, std::move(in));
}

// A Join or a Heartbeat yields exactly one action, so comparing with this list also shows that
// nothing else was asked for.
std::vector<ChannelAction> send(std::string text) {
    return {action::Send{std::move(text)}};
}

// Joins and heartbeats draw from one counter in the entry. A join uses its new number as both ref
// and join_ref and remembers it; a heartbeat uses one up but goes to the topic "phoenix" with a
// null join_ref. The sequence here is join 1, heartbeat 2, join 3, heartbeat 4.
TEST(ChannelStep, JoinsAndHeartbeatsCountRefsPerEntry) {
    ChannelEntry entry("sync", TopicKind::Sync);
    EXPECT_EQ(entry.state, JoinState::Idle);
    // The counter is raised before it is used, so the first ref handed out is 1 and the initial
    // join_ref of 0 belongs to no join that was sent.
    EXPECT_EQ(entry.ref_counter, 0u);
    EXPECT_EQ(entry.join_ref, 0u);

    EXPECT_EQ(step(entry, input::Join{}), send(R"(["1","1","sync","phx_join",{}])"));
    EXPECT_EQ(entry.state, JoinState::Joining);
    EXPECT_EQ(entry.join_ref, 1u);

    EXPECT_EQ(step(entry, input::Heartbeat{}), send(R"([null,"2","phoenix","heartbeat",{}])"));
    EXPECT_EQ(entry.state, JoinState::Joining);
    // The heartbeat took ref 2 but must leave join_ref alone; otherwise the reply to the pending
    // join, which carries ref 1, would no longer match.
    EXPECT_EQ(entry.join_ref, 1u);
    EXPECT_EQ(entry.ref_counter, 2u);

    // Joining again while a join is pending is allowed: it sends a new frame and the new ref takes
    // the place of the old one.
    EXPECT_EQ(step(entry, input::Join{}), send(R"(["3","3","sync","phx_join",{}])"));
    EXPECT_EQ(entry.join_ref, 3u);

    // Another entry counts on its own.
    ChannelEntry alerts("alerts:42", TopicKind::Alerts);
    EXPECT_EQ(step(alerts, input::Join{}), send(R"(["1","1","alerts:42","phx_join",{}])"));

    // A heartbeat of a joined entry leaves it joined.
    ASSERT_EQ(step(entry, *decode_frame(R"(["3","3","sync","phx_reply",{"status":"ok","response":{}}])")),
              std::vector<ChannelAction>{action::Joined{}});
    // The ref is 4, directly after the join's 3, which shows that handling the reply in between
    // used up no number.
    EXPECT_EQ(step(entry, input::Heartbeat{}), send(R"([null,"4","phoenix","heartbeat",{}])"));
    EXPECT_EQ(entry.state, JoinState::Joined);
}

// One frame applied to one state. The actions must match as a whole list, so an empty list means
// that the frame is ignored.
struct StepCase {
    std::string_view name;
    JoinState before;
    std::string_view frame;
    JoinState after;
    std::vector<ChannelAction> actions;
};

// A reply counts only while the entry is Joining, when the topic is its own and the ref equals its
// join_ref; otherwise nothing changes. A counted reply joins if its status is exactly "ok" and
// else goes back to Idle, with the reason if there is one text for it. A member given twice counts
// as unreadable, so "error" followed by "ok" is a refusal. Close and error frames for the entry's
// topic lead to Idle, and other events pass through without touching the state.
TEST(ChannelStep, FramesMoveTheJoinState) {
    using enum JoinState;
    const std::vector<ChannelAction> none;
    // A refusal's reason goes into an error text and a log line: it arrives
    // there bounded and with its control characters written out.
    const std::string long_reason_frame =
        R"(["1","1","sync","phx_reply",{"status":"error","response":{"reason":")" + std::string(5000, 'r') +
        R"("}}])";
    const std::vector<StepCase> cases = {
        // Replies to the pending join (join_ref 1).
        {"ok",
         Joining,
         R"(["1","1","sync","phx_reply",{"status":"ok","response":{}}])",
         Joined,
         {action::Joined{}}},
        {"ok without response",
         Joining,
         R"([null,"1","sync","phx_reply",{"status":"ok"}])",
         Joined,
         {action::Joined{}}},
        {"ref with plus",
         Joining,
         R"([null,"+1","sync","phx_reply",{"status":"ok"}])",
         Joined,
         {action::Joined{}}},
        {"join_ref is not looked at",
         Joining,
         R"(["99","1","sync","phx_reply",{"status":"ok"}])",
         Joined,
         {action::Joined{}}},
        {"refused with reason",
         Joining,
         R"(["1","1","sync","phx_reply",{"status":"error","response":{"reason":"unauthorized"}}])",
         Idle,
         {action::JoinRefused{"unauthorized"}}},
        {"refused with a reason that would forge a log line",
         Joining,
         R"(["1","1","sync","phx_reply",{"status":"error","response":{"reason":"a\r\nCRITICAL \u001b[1m"}}])",
         Idle,
         {action::JoinRefused{R"(a\r\nCRITICAL \u{1b}[1m)"}}},
        {"refused with a reason of 5,000 characters",
         Joining,
         long_reason_frame,
         Idle,
         {action::JoinRefused{std::string(1000, 'r') + "\u2026"}}},
        {"refused, reason not text",
         Joining,
         R"(["1","1","sync","phx_reply",{"status":"error","response":{"reason":42}}])",
         Idle,
         {action::JoinRefused{}}},
        {"refused, response not an object",
         Joining,
         R"(["1","1","sync","phx_reply",{"status":"error","response":"unauthorized"}])",
         Idle,
         {action::JoinRefused{}}},
        {"refused without response",
         Joining,
         R"(["1","1","sync","phx_reply",{"status":"error"}])",
         Idle,
         {action::JoinRefused{}}},
        {"no status, reason kept",
         Joining,
         R"(["1","1","sync","phx_reply",{"response":{"reason":"x"}}])",
         Idle,
         {action::JoinRefused{"x"}}},
        {"status compared exactly",
         Joining,
         R"(["1","1","sync","phx_reply",{"status":"OK"}])",
         Idle,
         {action::JoinRefused{}}},
        {"status not text",
         Joining,
         R"(["1","1","sync","phx_reply",{"status":true}])",
         Idle,
         {action::JoinRefused{}}},
        {"payload not an object",
         Joining,
         R"(["1","1","sync","phx_reply","ok"])",
         Idle,
         {action::JoinRefused{}}},
        {"payload an array",
         Joining,
         R"(["1","1","sync","phx_reply",["ok"]])",
         Idle,
         {action::JoinRefused{}}},
        {"doubled status is not ok",
         Joining,
         R"(["1","1","sync","phx_reply",{"status":"error","status":"ok"}])",
         Idle,
         {action::JoinRefused{}}},
        {"doubled status, ok first",
         Joining,
         R"(["1","1","sync","phx_reply",{"status":"ok","status":"error"}])",
         Idle,
         {action::JoinRefused{}}},
        {"doubled reason gives none",
         Joining,
         R"(["1","1","sync","phx_reply",{"status":"error","response":{"reason":"a","reason":"b"}}])",
         Idle,
         {action::JoinRefused{}}},
        {"doubled reason does not spoil ok",
         Joining,
         R"(["1","1","sync","phx_reply",{"status":"ok","response":{"reason":"a","reason":"b"}}])",
         Joined,
         {action::Joined{}}},
        // Replies that match nothing.
        {"other ref", Joining, R"(["1","2","sync","phx_reply",{"status":"ok"}])", Joining, none},
        {"no ref", Joining, R"(["1",null,"sync","phx_reply",{"status":"ok"}])", Joining, none},
        {"ref as a number", Joining, R"([1,1,"sync","phx_reply",{"status":"ok"}])", Joining, none},
        {"reply while joined", Joined, R"(["1","1","sync","phx_reply",{"status":"ok"}])", Joined, none},
        {"refusal while joined", Joined, R"(["1","1","sync","phx_reply",{"status":"error"}])", Joined, none},
        {"reply while idle", Idle, R"(["1","1","sync","phx_reply",{"status":"ok"}])", Idle, none},
        {"reply for another topic", Joining, R"(["1","1","alerts:1","phx_reply",{"status":"ok"}])", Joining,
         none},
        // The server ends or fails the topic.
        {"close while joined", Joined, R"(["1","1","sync","phx_close",{}])", Idle, {action::Closed{}}},
        {"close while joining", Joining, R"([null,null,"sync","phx_close",{}])", Idle, {action::Closed{}}},
        {"error while joined", Joined, R"(["1","1","sync","phx_error",{}])", Idle, {action::Errored{}}},
        {"error while idle", Idle, R"([null,null,"sync","phx_error",{}])", Idle, {action::Errored{}}},
        {"close of another topic", Joined, R"(["1","1","phoenix","phx_close",{}])", Joined, none},
        // Application events pass in every state.
        {"sync event",
         Joined,
         R"([null,null,"sync","sync",{"x":1}])",
         Joined,
         {action::Event{"sync", R"({"x":1})"}}},
        {"event while joining",
         Joining,
         R"([null,null,"sync","account",{}])",
         Joining,
         {action::Event{"account", "{}"}}},
        {"event while idle",
         Idle,
         R"([null,null,"sync","alert",null])",
         Idle,
         {action::Event{"alert", "null"}}},
        {"protocol names compared exactly",
         Joined,
         R"([null,null,"sync","PHX_CLOSE",{}])",
         Joined,
         {action::Event{"PHX_CLOSE", "{}"}}},
        {"unknown protocol event",
         Joined,
         R"([null,null,"sync","phx_leave",{}])",
         Joined,
         {action::Event{"phx_leave", "{}"}}},
        {"event of another topic", Joined, R"([null,null,"alerts:1","sync",{}])", Joined, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelEntry entry("sync", TopicKind::Sync);
        // Sets the entry up by hand as if one join had been sent, so that ref "1" in the rows
        // answers it and "2" does not.
        entry.ref_counter = 1;
        entry.join_ref = 1;
        // Set apart from the refs on purpose: in the rows for Idle and Joined a reply has the
        // matching ref 1, and the state alone makes it be ignored.
        entry.state = c.before;
        auto frame = decode_frame(c.frame);
        // A typing error in a row's frame shows up here as a failed decode, not as a wrong step.
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(step(entry, *frame), c.actions);
        EXPECT_EQ(entry.state, c.after);
        // Frames never hand out refs.
        EXPECT_EQ(entry.ref_counter, 1u);
        // join_ref is kept even when the entry falls back to Idle, so it says which join was last
        // sent and not whether one is pending.
        EXPECT_EQ(entry.join_ref, 1u);
    }
}

// After two joins the entry waits for ref 2. The late reply with ref 1 says "ok" but belongs to
// the replaced join, so it yields no action and the entry stays Joining until the reply with ref 2
// arrives.
TEST(ChannelStep, OnlyTheLatestJoinIsAnswered) {
    ChannelEntry entry("alerts:5", TopicKind::Alerts);
    step(entry, input::Join{});
    step(entry, input::Join{});  // join_ref 2 now
    EXPECT_TRUE(step(entry, *decode_frame(R"(["1","1","alerts:5","phx_reply",{"status":"ok"}])")).empty());
    EXPECT_EQ(entry.state, JoinState::Joining);
    EXPECT_EQ(step(entry, *decode_frame(R"(["2","2","alerts:5","phx_reply",{"status":"ok"}])")),
              std::vector<ChannelAction>{action::Joined{}});
}

// --- alert payloads --------------------------------------------------------

AlertPayload alert(std::int64_t id, std::string title, std::string header, std::string body,
                   Priority priority) {
    // The parameters put the title before the header, while the array form on the wire has the
    // header first: [7,"H","T","B",...] is title "T", header "H". The three texts have the same
    // type, so the compiler would not notice a mix-up.
    return AlertPayload{.id = id,
                        .title = std::move(title),
                        .header = std::move(header),
                        .body = std::move(body),
                        .priority = priority};
}

struct AlertCase {
    std::string_view name;
    std::string_view json;
    // None means the payload is refused as a whole; one bad known member is enough, even if the
    // others are fine.
    std::optional<AlertPayload> expected;
};

// In the object form id, title and priority are required, while header and body may be missing or
// null and then read as empty. Unknown members are skipped, but a known one given twice refuses
// the payload, even with equal values. The array form needs exactly five elements: id, header,
// title, body, priority.
TEST(AlertPayloads, ReadsBothFormsWithTheirRules) {
    // The id must be written as a plain integer within 64 signed bits: 1.0 and 1e3 are refused
    // although their values are whole, and so is 9223372036854775808, one above the largest. A
    // priority is one of the known names in lower case, or an object with that name as its only
    // member and null as its value, so {"high":1} is refused.
    const std::vector<AlertCase> cases = {
        {"object", R"({"id":1,"title":"T","header":"H","body":"B","priority":"high"})",
         alert(1, "T", "H", "B", Priority::High)},
        {"any member order", R"({"priority":"normal","body":"B","title":"T","id":2,"header":"H"})",
         alert(2, "T", "H", "B", Priority::Normal)},
        {"no header, body null", R"({"id":3,"title":"T","body":null,"priority":"moderate"})",
         alert(3, "T", "", "", Priority::Moderate)},
        {"header null, no body", R"({"id":3,"title":"T","header":null,"priority":"moderate"})",
         alert(3, "T", "", "", Priority::Moderate)},
        {"other members skipped",
         R"({"url":"https://x","id":4,"meta":{"a":[1,{"b":null}]},"title":"","priority":"very_low"})",
         alert(4, "", "", "", Priority::VeryLow)},
        {"priority as unit object", R"({"id":5,"title":"T","priority":{"emergency":null}})",
         alert(5, "T", "", "", Priority::Emergency)},
        {"escaped texts", R"({"id":6,"title":"caf\u00e9 \"q\"","header":"a\nb","priority":"normal"})",
         alert(6, "caf\xc3\xa9 \"q\"", "a\nb", "", Priority::Normal)},
        {"markup stays text", R"({"id":6,"title":"<b>x</b> & y","priority":"normal"})",
         alert(6, "<b>x</b> & y", "", "", Priority::Normal)},
        {"negative id", R"({"id":-5,"title":"T","priority":"high"})", alert(-5, "T", "", "", Priority::High)},
        {"largest id", R"({"id":9223372036854775807,"title":"T","priority":"high"})",
         alert(kI64Max, "T", "", "", Priority::High)},
        {"smallest id", R"({"id":-9223372036854775808,"title":"T","priority":"high"})",
         alert(kI64Min, "T", "", "", Priority::High)},
        {"blanks around", " \n{ \"id\" : 7 , \"title\" : \"T\" , \"priority\" : \"normal\" }\n",
         alert(7, "T", "", "", Priority::Normal)},
        {"array form", R"([7,"H","T","B","emergency"])", alert(7, "T", "H", "B", Priority::Emergency)},
        {"array form, header before title", R"([8,"first","second",null,"normal"])",
         alert(8, "second", "first", "", Priority::Normal)},
        {"array form with nulls", R"([9,null,"T",null,{"very_low":null}])",
         alert(9, "T", "", "", Priority::VeryLow)},

        {"duplicate id", R"({"id":1,"id":1,"title":"T","priority":"high"})", std::nullopt},
        {"duplicate title", R"({"id":1,"title":"T","title":"T","priority":"high"})", std::nullopt},
        {"duplicate header null", R"({"id":1,"title":"T","header":null,"header":null,"priority":"high"})",
         std::nullopt},
        {"duplicate body", R"({"id":1,"title":"T","body":"a","body":"b","priority":"high"})", std::nullopt},
        {"duplicate priority", R"({"id":1,"title":"T","priority":"high","priority":"high"})", std::nullopt},
        {"missing id", R"({"title":"T","priority":"high"})", std::nullopt},
        {"missing title", R"({"id":1,"priority":"high"})", std::nullopt},
        {"missing priority", R"({"id":1,"title":"T"})", std::nullopt},
        {"id as text", R"({"id":"7","title":"T","priority":"high"})", std::nullopt},
        {"id with fraction", R"({"id":1.0,"title":"T","priority":"high"})", std::nullopt},
        {"id in exponent form", R"({"id":1e3,"title":"T","priority":"high"})", std::nullopt},
        {"id above the range", R"({"id":9223372036854775808,"title":"T","priority":"high"})", std::nullopt},
        {"id below the range", R"({"id":-9223372036854775809,"title":"T","priority":"high"})", std::nullopt},
        {"id null", R"({"id":null,"title":"T","priority":"high"})", std::nullopt},
        {"id boolean", R"({"id":true,"title":"T","priority":"high"})", std::nullopt},
        {"title null", R"({"id":1,"title":null,"priority":"high"})", std::nullopt},
        {"title a number", R"({"id":1,"title":5,"priority":"high"})", std::nullopt},
        {"header a number", R"({"id":1,"title":"T","header":5,"priority":"high"})", std::nullopt},
        {"body false", R"({"id":1,"title":"T","body":false,"priority":"high"})", std::nullopt},
        {"body an object", R"({"id":1,"title":"T","body":{},"priority":"high"})", std::nullopt},
        {"unknown priority", R"({"id":1,"title":"T","priority":"urgent"})", std::nullopt},
        {"priority in other case", R"({"id":1,"title":"T","priority":"High"})", std::nullopt},
        {"priority a number", R"({"id":1,"title":"T","priority":3})", std::nullopt},
        {"priority null", R"({"id":1,"title":"T","priority":null})", std::nullopt},
        {"priority object with a value", R"({"id":1,"title":"T","priority":{"high":1}})", std::nullopt},
        {"priority object with two members", R"({"id":1,"title":"T","priority":{"high":null,"normal":null}})",
         std::nullopt},
        {"priority empty object", R"({"id":1,"title":"T","priority":{}})", std::nullopt},
        {"array of four", R"([7,"H","T","B"])", std::nullopt},
        {"array of six", R"([7,"H","T","B","high",null])", std::nullopt},
        {"array with id as text", R"(["7","H","T","B","high"])", std::nullopt},
        {"array with title null", R"([7,"H",null,"B","high"])", std::nullopt},
        {"text", R"("alert")", std::nullopt},
        {"number", "5", std::nullopt},
        {"null", "null", std::nullopt},
        {"empty array", "[]", std::nullopt},
        {"empty", "", std::nullopt},
        {"unterminated", R"({"id":1,"title":"T","priority":"high")", std::nullopt},
        {"text after the value", R"({"id":1,"title":"T","priority":"high"} {})", std::nullopt},
        {"invalid UTF-8", "{\"id\":1,\"title\":\"\xff\",\"priority\":\"high\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_alert_payload(c.json), c.expected);
    }
}

// Runs the five names through the three places they can stand in: as text in an object, as the key
// of a unit object and as the last array element. That makes fifteen payloads, and each must give
// the same priority for its name.
TEST(AlertPayloads, EveryPriorityTextIsRead) {
    const std::vector<std::pair<std::string_view, Priority>> priorities = {
        {"very_low", Priority::VeryLow}, {"moderate", Priority::Moderate},   {"normal", Priority::Normal},
        {"high", Priority::High},        {"emergency", Priority::Emergency},
    };
    for (const auto& [text, priority] : priorities) {
        SCOPED_TRACE(text);
        const std::string object = R"({"id":1,"title":"T","priority":")" + std::string(text) + "\"}";
        const std::string unit = R"({"id":1,"title":"T","priority":{")" + std::string(text) + "\":null}}";
        const std::string array = R"([1,null,"T",null,")" + std::string(text) + "\"]";
        // The braces make a list with copies of the three strings, which lives until the loop
        // ends, so the reference stays valid.
        for (const auto& json : {object, unit, array}) {
            const auto read = decode_alert_payload(json);
            // The JSON text is added to the message because the trace names only the priority, not
            // which of the three forms failed.
            ASSERT_TRUE(read.has_value()) << json;
            EXPECT_EQ(read->priority, priority);
        }
    }
}

// Follows one alert through the layers: the entry joins, the server's reply is accepted, the push
// is decoded, the step passes it on as an event, and the payload reader turns the event's text
// into an alert.
TEST(AlertPayloads, AnAlertPushTravelsFromFrameToPayload) {
    ChannelEntry entry("alerts:42", TopicKind::Alerts);
    // The returned action is not looked at here; what matters is that the entry now waits for ref
    // 1, which the next frame answers.
    step(entry, input::Join{});
    step(entry, *decode_frame(R"(["1","1","alerts:42","phx_reply",{"status":"ok","response":{}}])"));
    ASSERT_EQ(entry.state, JoinState::Joined);

    // The payload has blanks and a line break between its tokens and an extra url member. The
    // decoder passes the text on as it came, so the payload reader has to cope with both.
    const auto actions = step(
        entry, *decode_frame(
                   "[\"1\",null,\"alerts:42\",\"alert\", {\"id\": 77, \"title\": \"Door\", \"body\": null,\n"
                   " \"priority\": \"high\", \"url\": \"https://example.com\"} ]"));
    // front() on an empty list is undefined, so the test must stop here if the push was ignored.
    ASSERT_EQ(actions.size(), 1u);
    // Gives null instead of throwing if the action is of another kind. The pointer leads into the
    // actions list, which must stay alive while it is used.
    const auto* event = std::get_if<action::Event>(&actions.front());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->event, "alert");
    // The missing header and the null body both come out as empty texts, and the url leaves no
    // trace.
    EXPECT_EQ(decode_alert_payload(event->payload), alert(77, "Door", "", "", Priority::High));
}

}  // namespace
