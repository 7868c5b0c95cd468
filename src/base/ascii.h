#pragma once

// ASCII-only character rules for protocol text (header names, URL schemes,
// escapes): the locale never changes them, and bytes above 0x7F are never
// letters or digits.

#include <cstddef>
#include <string_view>

namespace vorna::base {

constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal but for the case of ASCII letters. Unlike g_ascii_strcasecmp it
// compares the whole views, embedded NUL bytes included.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// The value of one hexadecimal digit (either case), or -1 for any other byte.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace vorna::base
