/*
 * Builds JSON by appending to one string as the calls arrive. Value writers and key() first call
 * separate(), which either uses up the pending-key flag or adds a comma where one is due. The
 * caller must supply a sensible order, a key followed by one value inside objects, since nothing
 * here checks it. Keys and string values both pass through escaped(), which copies well-formed
 * UTF-8 whole and replaces other bytes.
 */
#include "api/json_writer.h"

#include <charconv>

namespace vorna::api {

namespace {

bool is_continuation(unsigned char c) noexcept {
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at p, or 0.
std::size_t sequence_length(const char* p, const char* end) noexcept {
    // The first byte is read without a check, so p must lie before end.
    const auto b0 = static_cast<unsigned char>(p[0]);
    const auto avail = static_cast<std::size_t>(end - p);
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) return avail >= 2 && is_continuation(at(1)) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (avail < 3 || !is_continuation(at(1)) || !is_continuation(at(2))) return 0;
        // Refuses overlong forms after E0 and surrogates after ED: ED A0 80 would be U+D800.
        if ((b0 == 0xE0 && at(1) < 0xA0) || (b0 == 0xED && at(1) > 0x9F)) return 0;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (avail < 4 || !is_continuation(at(1)) || !is_continuation(at(2)) || !is_continuation(at(3)))
            return 0;
        // Refuses overlong forms after F0 and values above U+10FFFF after F4.
        if ((b0 == 0xF0 && at(1) < 0x90) || (b0 == 0xF4 && at(1) > 0x8F)) return 0;
        return 4;
    }
    return 0;
}

}  // namespace

void JsonWriter::key(std::string_view name) {
    separate();
    escaped(name);
    out_.push_back(':');
    // Set after separate(), which would clear it; the next value then gets no comma behind the
    // colon.
    after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
    separate();
    escaped(text);
}

void JsonWriter::integer(std::int64_t value) {
    separate();
    // The longest value takes 20 characters with its minus sign, so to_chars cannot run out of
    // room.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
    separate();
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
}

void JsonWriter::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
}

void JsonWriter::null() {
    separate();
    out_ += "null";
}

void JsonWriter::raw(std::string_view json) {
    // An empty text would still leave its comma or colon behind.
    separate();
    out_ += json;
}

void JsonWriter::escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    const char* p = text.data();
    const char* end = p + text.size();
    while (p != end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            const auto len = sequence_length(p, end);
            if (len == 0) {
                out_ += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
                // Advances one byte only, so a cut-off E2 82 yields two replacement characters.
                ++p;
            } else {
                out_.append(p, len);
                p += len;
            }
            continue;
        }
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\t':
                out_ += "\\t";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\r':
                out_ += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out_ += "\\u00";
                    out_.push_back(kHex[c >> 4]);
                    out_.push_back(kHex[c & 0xF]);
                } else {
                    out_.push_back(static_cast<char>(c));
                }
        }
        ++p;
    }
    out_.push_back('"');
}

}  // namespace vorna::api
