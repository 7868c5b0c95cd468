/*
 * Turns a ws or wss address into an upgrade request, checks the server's answer, and then converts
 * between messages and frame bytes. In the handshake, the key sent in the request has to be kept,
 * because the check of the response computes the expected accept value from it. The length that
 * check returns marks where frame data starts, and the bytes from there on belong to the decoder.
 * Decoding keeps its state between calls: feed() stores bytes, and next() is called until it
 * yields nothing. Encoding keeps no state, and a failed decoder stays failed.
 */
#include "transport/ws_codec.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <format>
#include <memory>

#include "base/ascii.h"

namespace vorna::transport {

namespace {

// The fixed text RFC 6455 has both sides append to the key before hashing; any change to it makes
// each accept comparison fail.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Bounds the response head at 65536 bytes, counting the blank line that ends it.
constexpr std::size_t kMaxHandshakeHead = std::size_t{64} * 1024;

// Bit 3 of the opcode separates the two groups: Close, Ping and Pong (0x8 to 0xA) have it,
// Continuation, Text and Binary (0x0 to 0x2) do not.
bool is_control(WsOpcode op) {
    return (static_cast<std::uint8_t>(op) & 0x8) != 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// EVP_EncodeBlock writes four characters for every started group of three bytes and then a
// terminating NUL, which is what the extra byte is for. Sixteen bytes need a buffer of 25 and give
// 24 characters; the resize drops the NUL.
std::string base64(const unsigned char* data, std::size_t length) {
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Either fills the whole range or ends the process, so callers have no failure to handle.
void random_bytes(unsigned char* out, std::size_t length) {
    if (RAND_bytes(out, static_cast<int>(length)) != 1) {
        // The system's random source failing is not something to carry on
        // from: a predictable mask or key defeats its purpose.
        std::abort();
    }
}

}  // namespace

// Writes the opcode, the fin flag and the length as given, without checking that they go together.
// A control frame's limits (fin set, at most 125 payload bytes) are up to the caller.
std::string ws_encode_frame(WsOpcode opcode, bool fin, std::string_view payload,
                            const std::optional<WsMask>& mask) {
    std::string out;
    // 14 is the largest header: two fixed bytes, eight of extended length and four of mask.
    out.reserve(payload.size() + 14);
    out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode)));
    const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
    const std::uint64_t length = payload.size();
    // The shortest length form that fits is used. Up to 125 the length sits in the second byte
    // itself; 126 and 127 there announce two or eight length bytes, most significant first. A
    // masked payload of 300 bytes (0x012C) gives 0xFE, 0x01, 0x2C.
    if (length <= 125) {
        out.push_back(static_cast<char>(mask_bit | length));
    } else if (length <= 0xFFFF) {
        out.push_back(static_cast<char>(mask_bit | 126));
        out.push_back(static_cast<char>((length >> 8) & 0xFF));
        out.push_back(static_cast<char>(length & 0xFF));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    if (mask) {
        // The mask travels unmasked just ahead of the payload, since the receiver needs it to undo
        // the XOR.
        for (std::uint8_t b : *mask) out.push_back(static_cast<char>(b));
        const std::size_t start = out.size();
        out.resize(start + payload.size());
        // Word at a time: frames can be large, and this runs on the loop thread.
        std::uint32_t key = 0;
        // Key and payload words are both copied in the machine's own byte order, so each payload
        // byte meets the right mask byte on any endianness. memcpy also avoids unaligned reads, as
        // the payload can start at any address.
        std::memcpy(&key, mask->data(), 4);
        const char* src = payload.data();
        char* dst = out.data() + start;
        std::size_t i = 0;
        for (; i + 4 <= payload.size(); i += 4) {
            std::uint32_t word = 0;
            std::memcpy(&word, src + i, 4);
            word ^= key;
            std::memcpy(dst + i, &word, 4);
        }
        // The word loop stops at a multiple of four, so i % 4 carries on with the right mask byte.
        // In a 10-byte payload, bytes 8 and 9 are left for this loop and use mask bytes 0 and 1.
        for (; i < payload.size(); ++i)
            dst[i] = static_cast<char>(src[i] ^ static_cast<char>((*mask)[i % 4]));
    } else {
        out.append(payload);
    }
    return out;
}

// Code 1000 (0x03E8) becomes 0x03, 0xE8. Those two bytes count towards a control frame's 125,
// which leaves 123 for the reason.
std::string ws_close_payload(std::uint16_t code, std::string_view reason) {
    std::string out;
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xFF));
    out.append(reason);
    return out;
}

WsMask ws_random_mask() {
    WsMask mask{};
    random_bytes(mask.data(), mask.size());
    return mask;
}

// The gaps are deliberate: 1005 and 1006, for instance, are reserved for reporting locally and
// must not appear on the wire. WsDecoder hands a close code on as received, without consulting
// this function.
bool ws_close_code_is_valid(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

// ---- UTF-8 ----

bool Utf8Validator::feed(std::string_view bytes) {
    // The state lives in the members, so a character may be split between two calls. After a false
    // return the state is left mid-way, and reset() is needed before checking another text.
    for (char ch : bytes) {
        const auto b = static_cast<std::uint8_t>(ch);
        if (remaining_ == 0) {
            if (b < 0x80) continue;
            // The lead byte fixes how many continuation bytes follow and the smallest code point
            // that length may encode. C0 and C1 are left out because they could only start
            // overlong forms of ASCII.
            if (b >= 0xC2 && b <= 0xDF) {
                codepoint_ = b & 0x1F;
                remaining_ = 1;
                lower_ = 0x80;
            } else if (b >= 0xE0 && b <= 0xEF) {
                codepoint_ = b & 0x0F;
                remaining_ = 2;
                lower_ = 0x800;
            } else if (b >= 0xF0 && b <= 0xF4) {
                codepoint_ = b & 0x07;
                remaining_ = 3;
                lower_ = 0x10000;
            } else {
                return false;  // continuation byte without a lead, C0/C1, or F5..FF
            }
            length_ = remaining_;
            continue;
        }
        if ((b & 0xC0) != 0x80) return false;
        codepoint_ = (codepoint_ << 6) | (b & 0x3F);
        --remaining_;
        // Check as early as the bits allow, so a text that can never be valid
        // fails at the fragment that breaks it rather than at the end.
        const int known = length_ - remaining_;  // continuation bytes seen
        // The first continuation byte already settles all three limits. The bits still to come are
        // taken as zeros for the lowest possible value and as ones for the highest. E0 80 can
        // reach only 0x3F, below 0x800, so it is overlong; ED A0 starts at 0xD800, a surrogate; F4
        // 90 starts at 0x110000, past the last code point.
        if (known == 1) {
            const std::uint32_t shifted = codepoint_ << (6 * remaining_);
            const std::uint32_t max_fill = (1u << (6 * remaining_)) - 1;
            if (shifted + max_fill < lower_) return false;             // overlong
            if (shifted > 0x10FFFF) return false;                      // beyond Unicode
            if (shifted >= 0xD800 && shifted <= 0xDFFF) return false;  // surrogate
        }
        if (remaining_ == 0) {
            if (codepoint_ < lower_ || codepoint_ > 0x10FFFF ||
                (codepoint_ >= 0xD800 && codepoint_ <= 0xDFFF)) {
                return false;
            }
        }
    }
    return true;
}

bool ws_is_valid_utf8(std::string_view text) {
    Utf8Validator v;
    // Both answers are needed. A text cut off after E2 82 passes feed() but is not complete, while
    // after a bad lead byte such as FF complete() would still say true.
    return v.feed(text) && v.complete();
}

// ---- decoder ----

void WsDecoder::feed(std::string_view bytes) {
    // Nothing can be decoded after an error, so later bytes are dropped instead of piling up.
    if (error_) return;
    // Consumed bytes are erased only once they make up at least half of the buffer, which keeps
    // the cost of moving the rest in proportion to the bytes received. With 1000 bytes buffered, a
    // position of 400 is left alone and one of 500 is compacted.
    if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    buffer_.append(bytes);
}

// Stores the error that every later next() repeats and drops all pending input. Views into the
// buffer are invalid after this call.
std::optional<WsDecoded> WsDecoder::fail(std::uint16_t code, std::string message) {
    error_ = WsProtocolError{code, std::move(message)};
    buffer_.clear();
    pos_ = 0;
    message_.clear();
    return WsDecoded(std::unexpected(*error_));
}

// Goes through frames until one completes an item or bytes run out. The position moves only when a
// whole frame is present, so a partial frame stays buffered and its header is parsed again on the
// next call.
std::optional<WsDecoded> WsDecoder::next() {
    if (error_) return WsDecoded(std::unexpected(*error_));
    for (;;) {
        const std::string_view data = std::string_view(buffer_).substr(pos_);
        if (data.size() < 2) return std::nullopt;
        const auto b0 = static_cast<std::uint8_t>(data[0]);
        const auto b1 = static_cast<std::uint8_t>(data[1]);
        const bool fin = (b0 & 0x80) != 0;
        const auto opcode = static_cast<WsOpcode>(b0 & 0x0F);
        // These three bits have a meaning only under a negotiated extension, and the handshake
        // check refuses any extension the server selects.
        if ((b0 & 0x70) != 0) return fail(1002, "reserved bits set in a frame");
        switch (opcode) {
            case WsOpcode::Continuation:
            case WsOpcode::Text:
            case WsOpcode::Binary:
            case WsOpcode::Close:
            case WsOpcode::Ping:
            case WsOpcode::Pong:
                break;
            default:
                return fail(1002, std::format("unknown frame opcode {}", static_cast<int>(b0 & 0x0F)));
        }
        if ((b1 & 0x80) != 0) return fail(1002, "masked frame from the server");
        std::size_t header = 2;
        std::uint64_t length = b1 & 0x7F;
        // 126 and 127 are markers here, not lengths. The bytes 0x82 0x7E 0x01 0x00 describe a
        // final binary frame of 256 bytes whose payload starts at offset 4.
        if (length == 126) {
            if (data.size() < 4) return std::nullopt;
            length =
                (std::uint64_t{static_cast<std::uint8_t>(data[2])} << 8) | static_cast<std::uint8_t>(data[3]);
            header = 4;
        } else if (length == 127) {
            if (data.size() < 10) return std::nullopt;
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<std::uint8_t>(data[2 + i]);
            header = 10;
            if ((length >> 63) != 0) return fail(1002, "frame length out of range");
        }
        // All limits are tested on the header alone, before the payload has arrived, so an
        // oversized frame fails without being buffered first. Control frames may come between the
        // fragments of a message, which is why they are not checked against in_message_.
        if (is_control(opcode)) {
            if (!fin) return fail(1002, "fragmented control frame");
            if (length > 125) return fail(1002, "control frame longer than 125 bytes");
        } else {
            if (opcode == WsOpcode::Continuation && !in_message_) {
                return fail(1002, "continuation frame without a message to continue");
            }
            if (opcode != WsOpcode::Continuation && in_message_) {
                return fail(1002, "new data frame inside a fragmented message");
            }
            if (length > max_frame_) return fail(1009, "frame too big");
            const std::size_t so_far = in_message_ ? message_.size() : 0;
            // Earlier fragments passed this same test, so so_far cannot exceed the limit and the
            // subtraction cannot wrap. With the default 64 MiB limit and 60 MiB collected, a 5 MiB
            // fragment fails with 1009.
            if (length > max_message_ - so_far) return fail(1009, "message too big");
        }
        // The size was checked against the header length above, so this subtraction cannot wrap
        // either; adding header to a length sent by the peer is avoided until the frame is known
        // to fit.
        if (data.size() - header < length) return std::nullopt;
        const std::string_view payload = data.substr(header, static_cast<std::size_t>(length));
        pos_ += header + static_cast<std::size_t>(length);

        // Control frames return from here without touching message_, message_opcode_ or utf8_, so
        // a fragmented message resumes unchanged after a ping.
        if (is_control(opcode)) {
            WsIncoming item;
            if (opcode == WsOpcode::Ping) {
                item.kind = WsIncoming::Kind::Ping;
                item.payload.assign(payload);
            } else if (opcode == WsOpcode::Pong) {
                item.kind = WsIncoming::Kind::Pong;
                item.payload.assign(payload);
            } else {
                item.kind = WsIncoming::Kind::Close;
                // The code takes two bytes, so one byte cannot be a code. An empty payload is
                // allowed and leaves close_code absent.
                if (payload.size() == 1) return fail(1002, "close frame with a one-byte payload");
                if (payload.size() >= 2) {
                    item.close_code = static_cast<std::uint16_t>(
                        (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]));
                    const std::string_view reason = payload.substr(2);
                    if (!ws_is_valid_utf8(reason)) return fail(1007, "close reason is not valid UTF-8");
                    item.close_reason.assign(reason);
                }
            }
            return WsDecoded(std::move(item));
        }

        // Only the first frame of a message names its type; continuation frames rely on the opcode
        // remembered here.
        if (opcode != WsOpcode::Continuation) {
            in_message_ = true;
            message_opcode_ = opcode;
            message_.clear();
            utf8_.reset();
        }
        // Checking each fragment before it is appended stops a bad text early. A character split
        // across fragments is fine, as the validator keeps its place between them.
        if (message_opcode_ == WsOpcode::Text && !utf8_.feed(payload)) {
            return fail(1007, "text message is not valid UTF-8");
        }
        message_.append(payload);
        // A fragment that is not the last yields no item; the loop goes on to whatever frame is
        // buffered next.
        if (!fin) continue;
        if (message_opcode_ == WsOpcode::Text && !utf8_.complete()) {
            return fail(1007, "text message is not valid UTF-8");
        }
        in_message_ = false;
        WsIncoming item;
        item.kind = message_opcode_ == WsOpcode::Text ? WsIncoming::Kind::Text : WsIncoming::Kind::Binary;
        item.payload = std::move(message_);
        // A moved-from string has an unspecified value, so message_ is set to empty explicitly.
        message_ = std::string();
        return WsDecoded(std::move(item));
    }
}

// ---- handshake ----

std::expected<WsUrl, std::string> ws_parse_url(std::string_view url) {
    struct UrlDeleter {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) return std::unexpected(std::string("out of memory"));
    const std::string text(url);
    // The flag lets curl parse schemes it has no support for, which leaves the choice of accepted
    // schemes to the check below. The copy above supplies the terminating NUL that a string_view
    // does not promise.
    if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        return std::unexpected(std::format("invalid URL: {}", curl_url_strerror(rc)));
    }
    // Copies the part into a std::string and frees curl's own allocation. An absent part and a
    // failed lookup both come back as nullopt.
    auto get = [&](CURLUPart part, unsigned flags) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(handle.get(), part, &value, flags) != CURLUE_OK || value == nullptr)
            return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    };
    WsUrl out;
    const auto scheme = get(CURLUPART_SCHEME, 0);
    if (scheme && base::ascii_iequals(*scheme, "ws")) {
        out.secure = false;
    } else if (scheme && base::ascii_iequals(*scheme, "wss")) {
        out.secure = true;
    } else {
        return std::unexpected(std::format("unsupported URL scheme: {}", scheme.value_or("")));
    }
    const auto host = get(CURLUPART_HOST, 0);
    if (!host || host->empty()) return std::unexpected(std::string("invalid URL: no host"));
    if (get(CURLUPART_FRAGMENT, 0))
        return std::unexpected(std::string("invalid URL: a fragment is not allowed"));
    // Without a flag curl reports a port only if the URL spells one out; with CURLU_DEFAULT_PORT
    // it fills in the scheme's default. The first decides the Host header, the second the port to
    // connect to.
    const auto explicit_port = get(CURLUPART_PORT, 0);
    const auto port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    unsigned port_number = 0;
    if (port) std::from_chars(port->data(), port->data() + port->size(), port_number);
    if (port_number == 0 || port_number > 65535) port_number = out.secure ? 443 : 80;
    out.port = static_cast<std::uint16_t>(port_number);
    out.host_header = *host;
    if (explicit_port && port_number != (out.secure ? 443u : 80u)) out.host_header += ":" + *explicit_port;
    out.host = *host;
    // The Host header keeps the brackets of an IPv6 literal, but the host field does not: [::1]
    // becomes ::1.
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
        out.host = out.host.substr(1, out.host.size() - 2);
    }
    out.target = get(CURLUPART_PATH, 0).value_or("/");
    if (out.target.empty()) out.target = "/";
    if (const auto query = get(CURLUPART_QUERY, 0)) out.target += "?" + *query;
    return out;
}

bool ws_is_header_token(std::string_view name) {
    if (name.empty()) return false;
    constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
    return std::all_of(name.begin(), name.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               specials.find(c) != std::string_view::npos;
    });
}

// Refusing CR and LF keeps a value from starting a header line of its own, since ws_request_text
// writes values unchanged. The cast matters where char is signed: bytes from 128 up would be
// negative there and fail the first comparison. An empty value passes.
bool ws_is_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<std::uint8_t>(c);
        return (b <= 8) || (b >= 10 && b <= 31) || b == 127;
    });
}

// Base64 of the SHA-1 of key and GUID: 20 digest bytes give 28 characters. The key is hashed as
// its base64 text, not decoded first. A failed digest gives an empty string.
std::string ws_accept_key(std::string_view key) {
    std::string input(key);
    input.append(kAcceptGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &digest_length, EVP_sha1(), nullptr) != 1) return {};
    return base64(digest, digest_length);
}

std::string ws_new_key() {
    unsigned char raw[16];
    random_bytes(raw, sizeof raw);
    return base64(raw, sizeof raw);
}

WsHeaders ws_handshake_headers(const WsUrl& url, const std::string& key) {
    return {
        {"Host", url.host_header},       {"Connection", "Upgrade"},  {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", key},
    };
}

// Stops at the first match, which also takes on the new spelling of the name. The header keeps its
// position in the request.
void ws_set_header(WsHeaders& headers, std::string_view name, std::string_view value) {
    for (auto& [existing, existing_value] : headers) {
        if (base::ascii_iequals(existing, name)) {
            existing.assign(name);
            existing_value.assign(value);
            return;
        }
    }
    headers.emplace_back(std::string(name), std::string(value));
}

std::string ws_request_text(const WsUrl& url, const WsHeaders& headers) {
    std::string out = std::format("GET {} HTTP/1.1\r\n", url.target);
    for (const auto& [name, value] : headers) out += std::format("{}: {}\r\n", name, value);
    out += "\r\n";
    return out;
}

std::optional<std::expected<WsHandshakeResponse, std::string>> ws_check_handshake_response(
    std::string_view received, std::string_view key) {
    // The search starts at the front on every call, so received must hold everything that has
    // arrived since the response began, not just the latest bytes.
    const std::size_t end = received.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (received.size() > kMaxHandshakeHead) {
            return std::unexpected(std::string("handshake response head too large"));
        }
        return std::nullopt;
    }
    // A head can also arrive complete and too long in one go, which the check above for unfinished
    // heads does not see.
    if (end + 4 > kMaxHandshakeHead) return std::unexpected(std::string("handshake response head too large"));
    const std::string_view head = received.substr(0, end);
    std::size_t line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    // "HTTP/1.1 101 Switching Protocols"
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ') {
        return std::unexpected(std::string("malformed handshake response"));
    }
    unsigned status = 0;
    const auto digits = status_line.substr(9, 3);
    const char* const first = digits.data();
    const char* const last = first + digits.size();
    // Requiring the parse to reach the end demands three digits; "10x" stops early and counts as
    // malformed.
    if (auto [p, ec] = std::from_chars(first, last, status); ec != std::errc() || p != last) {
        return std::unexpected(std::string("malformed handshake response"));
    }
    if (status != 101)
        return std::unexpected(std::format("server refused the upgrade with HTTP status {}", status));

    bool upgrade_ok = false;
    bool connection_ok = false;
    std::optional<std::string_view> accept;
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        const std::size_t eol = rest.find("\r\n");
        const std::string_view line = rest.substr(0, eol);
        // The head was cut before its final blank line, so the last header has no line break after
        // it and the missing match ends the loop.
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return std::unexpected(std::string("malformed header in handshake response"));
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        if (base::ascii_iequals(name, "upgrade")) {
            upgrade_ok = base::ascii_iequals(value, "websocket");
        } else if (base::ascii_iequals(name, "connection")) {
            // Connection is a list, and "keep-alive, Upgrade" has to be accepted. One matching
            // token in any Connection header is enough, whereas for Upgrade the last header seen
            // decides.
            std::string_view tokens = value;
            while (!tokens.empty()) {
                const std::size_t comma = tokens.find(',');
                if (base::ascii_iequals(trim(tokens.substr(0, comma)), "upgrade")) connection_ok = true;
                tokens = comma == std::string_view::npos ? std::string_view() : tokens.substr(comma + 1);
            }
        } else if (base::ascii_iequals(name, "sec-websocket-accept")) {
            accept = value;
        } else if (base::ascii_iequals(name, "sec-websocket-extensions") && !value.empty()) {
            return std::unexpected(std::string("server selected an extension that was not offered"));
        } else if (base::ascii_iequals(name, "sec-websocket-protocol") && !value.empty()) {
            return std::unexpected(std::string("server selected a subprotocol that was not offered"));
        }
    }
    if (!upgrade_ok) return std::unexpected(std::string("handshake response lacks \"Upgrade: websocket\""));
    if (!connection_ok)
        return std::unexpected(std::string("handshake response lacks \"Connection: Upgrade\""));
    if (!accept) return std::unexpected(std::string("handshake response lacks Sec-WebSocket-Accept"));
    // The comparison is exact because letter case carries data in base64. A match shows that the
    // server answered this request's key.
    if (*accept != ws_accept_key(key))
        return std::unexpected(std::string("handshake response has a wrong Sec-WebSocket-Accept"));
    // Bytes after the head may already have arrived with it; they are the first frames and must go
    // to the decoder, not be thrown away.
    return WsHandshakeResponse{end + 4};
}

}  // namespace vorna::transport
