#pragma once

// RFC 6455 framing for the client side of a WebSocket: the opening handshake,
// frame encoding with masking, and an incremental decoder of what the server
// sends. It is pure byte work (no sockets), so it can be fed from a test or a
// fuzzer exactly as from the network.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna::transport {

enum class WsOpcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

using WsMask = std::array<std::uint8_t, 4>;

// One frame on the wire. Client frames carry a mask; server frames never do.
std::string ws_encode_frame(WsOpcode opcode, bool fin, std::string_view payload,
                            const std::optional<WsMask>& mask);

// Close payload: the code as two bytes, most significant first, then the reason.
std::string ws_close_payload(std::uint16_t code, std::string_view reason);

// A fresh mask (or handshake key) from the system's strong random source.
WsMask ws_random_mask();

// Codes a peer may put into a close frame it sends first. Anything else in a
// server-initiated close is a protocol violation.
bool ws_close_code_is_valid(std::uint16_t code);

// Incremental UTF-8 check that can be carried across fragments: feed the
// fragments in order, then ask whether the text ended on a character boundary.
class Utf8Validator {
  public:
    // False as soon as the bytes so far cannot begin any valid UTF-8 text.
    bool feed(std::string_view bytes);
    bool complete() const { return remaining_ == 0; }
    void reset() { *this = Utf8Validator{}; }

  private:
    std::uint32_t codepoint_ = 0;
    int remaining_ = 0;
    std::uint32_t lower_ = 0;  // smallest code point the current sequence may encode
    int length_ = 0;
};

bool ws_is_valid_utf8(std::string_view text);

// What the decoder yields: one complete message or control frame.
struct WsIncoming {
    enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Text;
    std::string payload;                      // message bytes, or the ping/pong payload
    std::optional<std::uint16_t> close_code;  // close frames: absent when the frame had no payload
    std::string close_reason;
};

// A violation of the protocol by the server; code is what this side puts into
// its own close frame when it fails the connection (1002, 1007 or 1009).
struct WsProtocolError {
    std::uint16_t close_code = 1002;
    std::string message;
};

using WsDecoded = std::expected<WsIncoming, WsProtocolError>;

class WsDecoder {
  public:
    // Messages are limited to 64 MiB and single frames to 16 MiB, so a peer
    // cannot make the client buffer without bound.
    static constexpr std::size_t kDefaultMaxMessage = std::size_t{64} << 20;
    static constexpr std::size_t kDefaultMaxFrame = std::size_t{16} << 20;

    explicit WsDecoder(std::size_t max_message = kDefaultMaxMessage, std::size_t max_frame = kDefaultMaxFrame)
        : max_message_(max_message), max_frame_(max_frame) {}

    void feed(std::string_view bytes);
    // The next complete item, an error (after which the decoder yields the same
    // error again), or nothing while more bytes are needed.
    std::optional<WsDecoded> next();
    std::size_t buffered() const { return buffer_.size() - pos_; }

  private:
    std::string buffer_;
    std::size_t pos_ = 0;
    std::size_t max_message_;
    std::size_t max_frame_;
    bool in_message_ = false;
    WsOpcode message_opcode_ = WsOpcode::Text;
    std::string message_;
    Utf8Validator utf8_;
    std::optional<WsProtocolError> error_;

    std::optional<WsDecoded> fail(std::uint16_t code, std::string message);
};

// ---- opening handshake ----

struct WsUrl {
    bool secure = false;
    std::string host;  // without brackets for IPv6 literals
    std::uint16_t port = 0;
    std::string host_header;  // host as written in the Host header, with the port when not the default
    std::string target;       // path and query, at least "/"
};

// Parses a "ws" or "wss" address. The error is a readable description.
std::expected<WsUrl, std::string> ws_parse_url(std::string_view url);

// RFC 7230 token check used for header names.
bool ws_is_header_token(std::string_view name);
// Header values may hold tab, space, visible ASCII and bytes 128 to 255.
bool ws_is_header_value(std::string_view value);

// Sec-WebSocket-Accept for a given Sec-WebSocket-Key.
std::string ws_accept_key(std::string_view key);
// Sixteen random bytes, base64-encoded.
std::string ws_new_key();

using WsHeaders = std::vector<std::pair<std::string, std::string>>;

// The handshake request's headers before the caller's own: Host, Connection,
// Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key.
WsHeaders ws_handshake_headers(const WsUrl& url, const std::string& key);
// Sets a header, replacing any value of that name (letter case ignored) in
// place; a new name is appended.
void ws_set_header(WsHeaders& headers, std::string_view name, std::string_view value);
std::string ws_request_text(const WsUrl& url, const WsHeaders& headers);

// Result of reading the server's handshake response.
struct WsHandshakeResponse {
    std::size_t head_length = 0;  // bytes of the response head; what follows is frame data
};

// Looks at what arrived so far: nothing while the head is incomplete, an
// error description when the response refuses or breaks the upgrade.
std::optional<std::expected<WsHandshakeResponse, std::string>> ws_check_handshake_response(
    std::string_view received, std::string_view key);

}  // namespace vorna::transport
