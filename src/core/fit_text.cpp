#include "core/fit_text.h"

#include <glib.h>

namespace vorna::core {

namespace {

bool is_continuation_byte(char c) noexcept {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The length in bytes of the character that starts at `at` (a lead byte and
// its continuation bytes; a stray byte counts as one character of its own).
std::size_t character_length(std::string_view text, std::size_t at) noexcept {
    std::size_t end = at + 1;
    while (end < text.size() && is_continuation_byte(text[end])) ++end;
    return end - at;
}

// Unicode white space, read from valid UTF-8 only: a malformed byte is never
// taken for a blank.
bool is_white_space(std::string_view character) noexcept {
    const gunichar c = g_utf8_get_char_validated(character.data(), static_cast<gssize>(character.size()));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
    return g_unichar_isspace(c) != FALSE;
}

}  // namespace

std::optional<std::string> fit_text(std::optional<std::string_view> text, std::size_t max_characters) {
    if (!text) return std::nullopt;
    const std::string_view all = *text;

    std::size_t begin = 0;
    while (begin < all.size()) {
        const std::size_t length = character_length(all, begin);
        if (!is_white_space(all.substr(begin, length))) break;
        begin += length;
    }

    // Cut after `max_characters` characters, remembering where each kept
    // character starts so that trailing blanks can be dropped afterwards.
    std::size_t end = begin;
    std::size_t kept_end = begin;  // the end of the last character that is not white space
    for (std::size_t count = 0; end < all.size() && count < max_characters; ++count) {
        const std::size_t length = character_length(all, end);
        if (!is_white_space(all.substr(end, length))) kept_end = end + length;
        end += length;
    }

    if (kept_end == begin) return std::nullopt;
    return std::string(all.substr(begin, kept_end - begin));
}

}  // namespace vorna::core
