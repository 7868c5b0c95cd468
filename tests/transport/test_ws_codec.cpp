// The WebSocket framing as bytes: what the client writes, and how it reads
// every shape of server frame, including the broken ones.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/ws_codec.h"
#include "transport/ws_types.h"

namespace vorna::transport {
namespace {

// Checks the codec on literal bytes and text, without a socket. Server frames are built by the
// encoder with no mask, or spelled out byte by byte where the encoder has no way to express them,
// then cut into chunks and fed to a WsDecoder. The decoder gives nothing until it has something
// complete, then either a message or an error with the close code to answer with. Decoding in the
// helper stops at the first error, so an error is always its last item. The remaining tests cover
// addresses, headers, the opening handshake and error texts.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Passing no mask is what makes this a server's frame: RFC 6455 requires masking from the client
// and forbids it from the server.
std::string server_frame(WsOpcode op, std::string_view payload, bool fin = true) {
    return ws_encode_frame(op, fin, payload, std::nullopt);
}

// The default chunk of one byte makes headers, lengths and payloads all straddle feeds, so a
// decoder that expected a whole header at once would fail.
std::vector<WsDecoded> decode_all(std::string_view wire, std::size_t chunk = 1) {
    WsDecoder decoder;
    std::vector<WsDecoded> out;
    for (std::size_t i = 0; i < wire.size(); i += chunk) {
        decoder.feed(wire.substr(i, chunk));
        // Drained after every feed, because one chunk can complete several frames. The outer
        // optional says whether there is an item, the inner expected whether it is a message or an
        // error.
        while (auto item = decoder.next()) {
            const bool error = !item->has_value();
            out.push_back(std::move(*item));
            if (error) return out;
        }
    }
    return out;
}

TEST(WsCodec, ClientFramesAreMaskedWithTheGivenKey) {
    // Payload byte i is XORed with key byte i mod 4: 'H' is 0x48 ^ 0x37 = 0x7f, and the fifth byte
    // 'o' wraps round to the first key byte, 0x6f ^ 0x37 = 0x58. In the header, 0x85 is the mask
    // bit 0x80 plus the length 5.
    const WsMask mask{0x37, 0xfa, 0x21, 0x3d};
    // RFC 6455 section 5.7: a masked "Hello".
    EXPECT_EQ(ws_encode_frame(WsOpcode::Text, true, "Hello", mask),
              bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

TEST(WsCodec, LengthEncodingsRoundTrip) {
    // The sizes sit on both sides of each change of encoding: 125 is the last to fit the 7-bit
    // field, and 65535 the last to fit 16 bits.
    for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u, 200000u}) {
        const std::string payload(size, 'x');
        const std::string frame = ws_encode_frame(WsOpcode::Binary, true, payload, std::nullopt);
        // Two fixed bytes, plus 2 for a 16-bit length or 8 for a 64-bit one. No mask key is
        // counted because these frames have none.
        const std::size_t header = size <= 125 ? 2 : size <= 65535 ? 4 : 10;
        EXPECT_EQ(frame.size(), header + size) << size;
        const auto items = decode_all(frame, 4096);
        ASSERT_EQ(items.size(), 1u) << size;
        ASSERT_TRUE(items[0].has_value());
        EXPECT_EQ(items[0]->kind, WsIncoming::Kind::Binary);
        EXPECT_EQ(items[0]->payload.size(), size);
    }
}

TEST(WsCodec, ClosePayloadIsCodeThenReason) {
    // The code goes out with its high byte first: 4999 is 0x1387, hence 0x13 then 0x87.
    EXPECT_EQ(ws_close_payload(4999, ""), bytes({0x13, 0x87}));
    EXPECT_EQ(ws_close_payload(1000, "bye"), bytes({0x03, 0xe8, 'b', 'y', 'e'}));
    // 65535 and 0 are encoded as they stand, though ws_close_code_is_valid refuses both. Building
    // the payload does not check the code.
    EXPECT_EQ(ws_close_payload(65535, ""), bytes({0xff, 0xff}));
    EXPECT_EQ(ws_close_payload(0, ""), bytes({0x00, 0x00}));
}

TEST(WsCodec, CloseCodesAServerMaySendFirst) {
    struct Case {
        std::uint16_t code;
        bool valid;
    };
    // The pairs 999 and 1000, 2999 and 3000, 4999 and 5000 pin the edges of the accepted ranges.
    // RFC 6455 keeps 1005, 1006 and 1015 for local reports, so a peer may not send them in a
    // frame.
    for (const Case& c : std::vector<Case>{{999, false},
                                           {1000, true},
                                           {1001, true},
                                           {1003, true},
                                           {1004, false},
                                           {1005, false},
                                           {1006, false},
                                           {1007, true},
                                           {1013, true},
                                           {1014, false},
                                           {1015, false},
                                           {2000, false},
                                           {2999, false},
                                           {3000, true},
                                           {4999, true},
                                           {5000, false},
                                           {0, false},
                                           {65535, false}}) {
        EXPECT_EQ(ws_close_code_is_valid(c.code), c.valid) << c.code;
    }
}

TEST(WsCodec, Utf8Validation) {
    struct Case {
        // A std::string rather than a C string, because one case holds a NUL in the middle and
        // must keep its full length of 3.
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"plain ascii", true},
        {"\xc3\xa9t\xc3\xa9", true},  // été
        {"\xf0\x9f\x98\x80", true},   // emoji
        {"\xef\xbf\xbf", true},       // U+FFFF
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xc0\xaf", false},          // overlong "/"
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\x80", false},              // lone continuation
        {"\xc3", false},              // truncated
        {"\xff", false},
        {std::string("a\0b", 3), true},
    };
    for (const Case& c : cases) EXPECT_EQ(ws_is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(WsCodec, Utf8FailsAtTheFirstImpossibleByte) {
    Utf8Validator v;
    EXPECT_TRUE(v.feed("ok \xed"));
    // A lone 0xed is a legal start, so feed() accepts it, and only complete() tells that a
    // character is still open. After 0xed the next byte may be only 0x80 to 0x9f, so 0xa0 fails at
    // once.
    EXPECT_FALSE(v.complete());
    EXPECT_FALSE(v.feed("\xa0"));  // would start a surrogate
}

TEST(WsCodec, FragmentedTextIsReassembledAndCheckedAcrossFragments) {
    // "été" split inside its first character, with a ping between fragments.
    const std::string wire = server_frame(WsOpcode::Text, "\xc3", false) + server_frame(WsOpcode::Ping, "p") +
                             server_frame(WsOpcode::Continuation, "\xa9t\xc3", false) +
                             server_frame(WsOpcode::Continuation, "\xa9", true);
    // Four frames give two items. The ping is complete in itself and comes out first, while the
    // text waits for its final fragment. The middle fragment ends one character and starts
    // another, so no fragment here is valid UTF-8 alone and the check has to carry its state
    // across frames and past the ping.
    const auto items = decode_all(wire);
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(items[0].has_value());
    EXPECT_EQ(items[0]->kind, WsIncoming::Kind::Ping);
    EXPECT_EQ(items[0]->payload, "p");
    ASSERT_TRUE(items[1].has_value());
    EXPECT_EQ(items[1]->kind, WsIncoming::Kind::Text);
    EXPECT_EQ(items[1]->payload, "\xc3\xa9t\xc3\xa9");
}

TEST(WsCodec, EmptyFinalFragmentEndsTheMessage) {
    const std::string wire = server_frame(WsOpcode::Binary, "ab", false) +
                             server_frame(WsOpcode::Continuation, "", true) +
                             server_frame(WsOpcode::Text, "next");
    // Chunks of 3 do not line up with the frames of 4, 2 and 6 bytes. The second chunk holds the
    // last byte of the first frame and the whole empty one.
    const auto items = decode_all(wire, 3);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->kind, WsIncoming::Kind::Binary);
    EXPECT_EQ(items[0]->payload, "ab");
    // Decoding this text also shows that the fragmented message was closed off. Otherwise a new
    // text frame would be a protocol error.
    EXPECT_EQ(items[1]->payload, "next");
}

TEST(WsCodec, CloseFrames) {
    auto only = [](const std::string& wire) {
        auto items = decode_all(wire);
        EXPECT_EQ(items.size(), 1u);
        return items.empty() ? WsDecoded(std::unexpected(WsProtocolError{})) : items[0];
    };
    auto empty = only(server_frame(WsOpcode::Close, ""));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->kind, WsIncoming::Kind::Close);
    // A close without a payload is legal and leaves the code unset, not zero.
    EXPECT_FALSE(empty->close_code.has_value());

    auto with_reason = only(server_frame(WsOpcode::Close, ws_close_payload(1001, "going")));
    ASSERT_TRUE(with_reason.has_value());
    EXPECT_EQ(with_reason->close_code, 1001);
    EXPECT_EQ(with_reason->close_reason, "going");

    // A close payload is either empty or starts with a two-byte code, so a single byte is a
    // protocol error.
    auto one_byte = only(server_frame(WsOpcode::Close, "\x03"));
    ASSERT_FALSE(one_byte.has_value());
    EXPECT_EQ(one_byte.error().close_code, 1002);

    // The code is fine but the reason is not UTF-8, which calls for 1007 and not the 1002 of a
    // malformed frame.
    auto bad_reason = only(server_frame(WsOpcode::Close, ws_close_payload(1000, "\xff")));
    ASSERT_FALSE(bad_reason.has_value());
    EXPECT_EQ(bad_reason.error().close_code, 1007);
}

TEST(WsCodec, ProtocolViolationsFailTheStream) {
    struct Case {
        const char* name;
        std::string wire;
        std::uint16_t code;
    };
    // In the raw frames, 0xc1 is the final bit 0x80, the reserved bit 0x40 and opcode 1, and 0x83
    // is a final frame with the undefined opcode 3. The ping of 126 bytes is one over the limit
    // for control frames. In the truncated case \xe2\x82 is a valid beginning, so only the end of
    // the message reveals the error.
    const std::vector<Case> cases = {
        {"masked server frame", ws_encode_frame(WsOpcode::Text, true, "x", WsMask{1, 2, 3, 4}), 1002},
        {"reserved bit", bytes({0xc1, 0x01, 'x'}), 1002},
        {"unknown opcode", bytes({0x83, 0x00}), 1002},
        {"fragmented ping", server_frame(WsOpcode::Ping, "x", false), 1002},
        {"long ping", server_frame(WsOpcode::Ping, std::string(126, 'x')), 1002},
        {"stray continuation", server_frame(WsOpcode::Continuation, "x"), 1002},
        {"text inside fragmented message",
         server_frame(WsOpcode::Text, "a", false) + server_frame(WsOpcode::Text, "b"), 1002},
        {"invalid utf-8 text", server_frame(WsOpcode::Text, "\xc3\x28"), 1007},
        {"truncated utf-8 at end of message",
         server_frame(WsOpcode::Text, "a", false) + server_frame(WsOpcode::Continuation, "\xe2\x82"), 1007},
        {"64-bit length with top bit", bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 1}), 1002},
    };
    for (const Case& c : cases) {
        const auto items = decode_all(c.wire);
        // An empty result would mean the decoder was still waiting for bytes. It is ruled out
        // first because back() on an empty vector is undefined.
        ASSERT_FALSE(items.empty()) << c.name;
        ASSERT_FALSE(items.back().has_value()) << c.name;
        EXPECT_EQ(items.back().error().close_code, c.code) << c.name;
        EXPECT_FALSE(items.back().error().message.empty()) << c.name;
    }
}

TEST(WsCodec, InvalidUtf8IsRefusedAtTheFragmentNotTheEnd) {
    WsDecoder decoder;
    decoder.feed(server_frame(WsOpcode::Text, "\xed\xa0", false));  // surrogate start
    auto item = decoder.next();
    // The frame is not final, so a decoder that checked text only at the end of a message would
    // have nothing to return here.
    ASSERT_TRUE(item.has_value());
    ASSERT_FALSE(item->has_value());
    EXPECT_EQ(item->error().close_code, 1007);
}

TEST(WsCodec, OversizedMessagesAreRefused) {
    // Each fragment of 6 bytes is within the frame limit of 8. It is their sum, 12 against 10,
    // that must be refused, so the decoder has to count across fragments.
    WsDecoder decoder(/*max_message=*/10, /*max_frame=*/8);
    decoder.feed(server_frame(WsOpcode::Binary, std::string(6, 'a'), false));
    EXPECT_FALSE(decoder.next().has_value());  // first fragment fits
    decoder.feed(server_frame(WsOpcode::Continuation, std::string(6, 'b'), true));
    auto item = decoder.next();
    ASSERT_TRUE(item && !item->has_value());
    EXPECT_EQ(item->error().close_code, 1009);
}

TEST(WsCodec, AcceptKeyOfTheRfcExample) {
    EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // A key is 16 bytes in base64, which takes 24 characters with padding. Two calls must differ,
    // since each handshake needs a fresh key.
    EXPECT_EQ(ws_new_key().size(), 24u);
    EXPECT_NE(ws_new_key(), ws_new_key());
}

TEST(WsCodec, ParsesAddresses) {
    auto plain = ws_parse_url("ws://127.0.0.1:8080/client/websocket?vsn=2.0.0");
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_FALSE(plain->secure);
    EXPECT_EQ(plain->host, "127.0.0.1");
    EXPECT_EQ(plain->port, 8080);
    EXPECT_EQ(plain->host_header, "127.0.0.1:8080");
    EXPECT_EQ(plain->target, "/client/websocket?vsn=2.0.0");

    // The scheme is matched without regard to case. A missing port becomes 443 but stays out of
    // the host header, and a missing path becomes "/".
    auto secure = ws_parse_url("WSS://example.test");
    ASSERT_TRUE(secure.has_value()) << secure.error();
    EXPECT_TRUE(secure->secure);
    EXPECT_EQ(secure->port, 443);
    EXPECT_EQ(secure->host_header, "example.test");
    EXPECT_EQ(secure->target, "/");

    // The brackets are dropped from host, which holds the bare address, and kept in the header,
    // where they separate the address from the port.
    auto v6 = ws_parse_url("ws://[::1]:9/x");
    ASSERT_TRUE(v6.has_value()) << v6.error();
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->host_header, "[::1]:9");

    // The address with a fragment is otherwise well formed. It is refused because RFC 6455 does
    // not allow fragments in WebSocket addresses.
    for (const char* bad : {"http://example.test/", "not a url", "ws://", "ws://host/#frag", ""}) {
        EXPECT_FALSE(ws_parse_url(bad).has_value()) << bad;
    }
}

TEST(WsCodec, HeaderChecks) {
    EXPECT_TRUE(ws_is_header_token("x-vorna-bearer"));
    EXPECT_FALSE(ws_is_header_token(""));
    EXPECT_FALSE(ws_is_header_token("bad name"));
    EXPECT_FALSE(ws_is_header_token("bad:name"));
    // Tabs, spaces and bytes above 0x7f may appear in a value. CR and LF may not, since either
    // could end the line early and let the rest be read as another header.
    EXPECT_TRUE(ws_is_header_value("tab\tand space \xc3\xa9"));
    EXPECT_FALSE(ws_is_header_value("line\nfeed"));
    EXPECT_FALSE(ws_is_header_value("cr\r"));
    EXPECT_FALSE(ws_is_header_value(std::string("nul\0", 4)));
    EXPECT_FALSE(ws_is_header_value("del\x7f"));
}

TEST(WsCodec, LaterHeadersReplaceEarlierOnesInPlace) {
    auto url = ws_parse_url("ws://127.0.0.1:1234/p");
    ASSERT_TRUE(url.has_value());
    WsHeaders headers = ws_handshake_headers(*url, "k");
    // Names match without regard to case, and the later call's spelling replaces the earlier one
    // along with its value, so "X-A" must be gone from the request. Replacing host leaves it in
    // its place, directly after the request line.
    ws_set_header(headers, "X-A", "1");
    ws_set_header(headers, "x-a", "2");
    ws_set_header(headers, "host", "other.test");
    const std::string request = ws_request_text(*url, headers);
    EXPECT_TRUE(request.starts_with("GET /p HTTP/1.1\r\nhost: other.test\r\n")) << request;
    EXPECT_NE(request.find("x-a: 2\r\n"), std::string::npos);
    EXPECT_EQ(request.find("X-A"), std::string::npos);
    EXPECT_TRUE(request.ends_with("\r\n\r\n"));
}

TEST(WsCodec, HandshakeResponses) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string good =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    // One byte short of the blank line, the outer optional is empty: the head is not complete, so
    // the caller has to read more.
    EXPECT_FALSE(ws_check_handshake_response(good.substr(0, good.size() - 1), key).has_value());
    // The first frame can arrive in the same read as the head. head_length must stop at the blank
    // line so that the bytes after it can go to the decoder.
    auto ok = ws_check_handshake_response(good + "\x81\x01x", key);
    ASSERT_TRUE(ok.has_value());
    ASSERT_TRUE(ok->has_value()) << ok->error();
    EXPECT_EQ((*ok)->head_length, good.size());

    // Each response is complete, ending in a blank line, so the result must be a refusal and not a
    // request for more bytes. The cases are a wrong status, a wrong accept key, each required
    // header missing in turn, an extension the client did not ask for, and text that is not HTTP.
    const std::vector<std::string> refused = {
        "HTTP/1.1 403 Forbidden\r\n\r\n",
        "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
        "wrong=\r\n\r\n",
        "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
        "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
        "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
        "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
        "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
        "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
        "garbage\r\n\r\n",
    };
    for (const auto& response : refused) {
        auto result = ws_check_handshake_response(response, key);
        ASSERT_TRUE(result.has_value()) << response;
        EXPECT_FALSE(result->has_value()) << response;
    }
    // There is no blank line in these 70000 bytes, yet the check must reach a result. Otherwise a
    // peer that never ended its head would keep the client reading without limit.
    EXPECT_TRUE(ws_check_handshake_response(std::string(70000, 'a'), key).has_value());
}

TEST(WsError, ReadableTexts) {
    EXPECT_EQ(ws_error_text(WsClosed{4000, "bye"}), "websocket closed (4000): bye");
    // An empty reason still leaves the colon and the space at the end of the text.
    EXPECT_EQ(ws_error_text(WsClosed{1005, ""}), "websocket closed (1005): ");
    EXPECT_EQ(ws_error_text(WsConnectFailed{"connect timed out"}),
              "websocket connect failed: connect timed out");
    EXPECT_EQ(ws_error_text(WsFailed{"send timed out"}), "websocket error: send timed out");
    // AlreadyClosed drops its own message "x" for a fixed text and takes 1006, the code for a
    // connection that ended without a close frame. Other keeps its message.
    EXPECT_EQ(map_ws_error({WsClientError::Kind::AlreadyClosed, "x"}),
              WsError(WsClosed{1006, "connection closed"}));
    EXPECT_EQ(map_ws_error({WsClientError::Kind::Other, "reset"}), WsError(WsFailed{"reset"}));
}

}  // namespace
}  // namespace vorna::transport
