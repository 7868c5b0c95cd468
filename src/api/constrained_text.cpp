#include "api/constrained_text.h"

namespace vorna::api {

namespace {

bool is_ascii_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// The time pattern, checked by hand: with no flags "^" and "$" anchor at the
// very start and end (a final line feed is not skipped), so a text passes
// exactly when it is five characters "HH:MM" on a 24-hour clock.
bool matches_time_pattern(std::string_view text) noexcept {
    if (text.size() != 5 || text[2] != ':') return false;
    const char h1 = text[0], h2 = text[1], m1 = text[3], m2 = text[4];
    if (!is_ascii_digit(h2) || !is_ascii_digit(m2)) return false;
    const bool hour_ok = h1 == '0' || h1 == '1' || (h1 == '2' && h2 <= '3');
    return hour_ok && m1 >= '0' && m1 <= '5';
}

}  // namespace

std::size_t count_characters(std::string_view text) noexcept {
    std::size_t count = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string_view DeviceLabelRule::check(std::string_view text) noexcept {
    if (count_characters(text) > 100) return "longer than 100 characters";
    return {};
}

std::string_view DeviceTextRule::check(std::string_view text) noexcept {
    const std::size_t count = count_characters(text);
    if (count > 255) return "longer than 255 characters";
    if (count < 1) return "shorter than 1 characters";
    return {};
}

std::string_view ReturnToPathRule::check(std::string_view text) noexcept {
    if (count_characters(text) > 2048) return "longer than 2048 characters";
    if (text.empty() || text.front() != '/') return kSlashPatternError;
    return {};
}

std::string_view QuietHoursStartRule::check(std::string_view text) noexcept {
    return matches_time_pattern(text) ? std::string_view{} : kTimePatternError;
}

std::string_view QuietHoursEndRule::check(std::string_view text) noexcept {
    return matches_time_pattern(text) ? std::string_view{} : kTimePatternError;
}

}  // namespace vorna::api
