/*
 * Both public functions walk a text from the front with character_at, which says how many bytes to
 * step and whether they form a valid character. A malformed byte steps by one, so the walk
 * advances on any input and resumes at the very next byte. bounded_service_text builds a new
 * string, while leading_characters returns a view into the caller's text and is usable only as
 * long as that text lives.
 */
#include "base/service_text.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vorna {

namespace {

struct Character {
    // Bytes the character takes; 1 for a byte that starts no character.
    std::size_t length = 1;
    bool well_formed = false;
    char32_t code_point = 0;
};

// The character at `text[at]`, checked as Unicode's table of well-formed
// UTF-8 byte sequences says: no overlong forms, no surrogates, nothing past
// U+10FFFF.
Character character_at(std::string_view text, std::size_t at) noexcept {
    // Plain char may be signed, in which case a byte such as 0xE2 would compare as negative and
    // pass for ASCII below; the cast prevents that.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, true, lead};
    std::size_t length = 0;
    char32_t value = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        // Only the second byte needs a narrower range. E0 9F BF would decode to U+07FF, which fits
        // in two bytes, and ED A0 80 to the surrogate U+D800.
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return {};
    }
    // Checked before any continuation byte is read, so a character cut off by the end of the text
    // never causes a read past it.
    if (at + length > text.size()) return {};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(i);
        const unsigned char low = i == 1 ? second_low : 0x80;
        const unsigned char high = i == 1 ? second_high : 0xBF;
        if (next < low || next > high) return {};
        // Each continuation byte adds six bits: E2 80 A6 starts as 2, becomes 0x80, then 0x2026.
        value = (value << 6) | (next & 0x3F);
    }
    return {length, true, value};
}

bool is_control(char32_t c) noexcept {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

constexpr std::array<char, 16> kHexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// "\u{1b}" or "\x{ff}": the value in lower-case hex without leading zeros.
std::string braced_escape(char letter, std::uint32_t value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), kHexDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return std::string{'\\', letter, '{'} + digits + "}";
}

std::string escape_of(char32_t c) {
    switch (c) {
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return braced_escape('u', static_cast<std::uint32_t>(c));
    }
}

}  // namespace

std::string bounded_service_text(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit) + kServiceTextCutMark.size());
    std::size_t characters = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const Character c = character_at(text, at);
        std::string escape;
        if (!c.well_formed) {
            escape = braced_escape('x', static_cast<unsigned char>(text[at]));
        } else if (is_control(c.code_point)) {
            escape = escape_of(c.code_point);
        }
        // An escape is plain ASCII: one character per byte.
        const std::size_t width = escape.empty() ? 1 : escape.size();
        // Tested before appending, so an escape goes in whole or not at all: with a limit of 5,
        // "ab" followed by U+001B needs 2 + 6 and gives "ab…". The mark is not counted, so a cut
        // result has up to limit + 1 characters.
        if (characters + width > limit) {
            out += kServiceTextCutMark;
            return out;
        }
        if (escape.empty()) {
            out.append(text.substr(at, c.length));
        } else {
            out += escape;
        }
        characters += width;
        at += c.length;
    }
    return out;
}

std::string_view leading_characters(std::string_view text, std::size_t max_characters) {
    std::size_t at = 0;
    for (std::size_t count = 0; count < max_characters && at < text.size(); ++count) {
        at += character_at(text, at).length;
    }
    return text.substr(0, at);
}

}  // namespace vorna
