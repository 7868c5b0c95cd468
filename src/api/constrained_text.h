#pragma once

// Texts whose length or shape the service API constrains. Each is its own
// type that can only be made through its check; once made it never changes.
// Lengths count characters (Unicode scalar values), never bytes. The error
// texts are fixed and never contain the refused text.

#include <compare>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vorna::api {

// Number of characters of a UTF-8 text: the bytes that are not continuation
// bytes (0x80 to 0xBF). Allocates nothing.
std::size_t count_characters(std::string_view text) noexcept;

template <class Rule>
class ConstrainedText {
  public:
    // The value, or the error text of the first check that failed.
    static std::expected<ConstrainedText, std::string_view> parse(std::string_view text) {
        const std::string_view fault = Rule::check(text);
        if (!fault.empty()) return std::unexpected(fault);
        return ConstrainedText(std::string(text));
    }

    [[nodiscard]] const std::string& text() const noexcept { return text_; }

    friend bool operator==(const ConstrainedText&, const ConstrainedText&) = default;
    friend auto operator<=>(const ConstrainedText&, const ConstrainedText&) = default;

  private:
    explicit ConstrainedText(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// Each rule's check returns the empty view when the text passes.
struct DeviceLabelRule {
    static std::string_view check(std::string_view text) noexcept;  // at most 100 characters
};
struct DeviceTextRule {
    static std::string_view check(std::string_view text) noexcept;  // 1 to 255 characters
};
struct ReturnToPathRule {
    static std::string_view check(std::string_view text) noexcept;  // at most 2048, begins with "/"
};
struct QuietHoursStartRule {
    static std::string_view check(std::string_view text) noexcept;  // "HH:MM", 00:00 to 23:59
};
struct QuietHoursEndRule {
    static std::string_view check(std::string_view text) noexcept;  // same rule, distinct type
};

using DeviceLabel = ConstrainedText<DeviceLabelRule>;
using DeviceText = ConstrainedText<DeviceTextRule>;
using ReturnToPath = ConstrainedText<ReturnToPathRule>;
using QuietHoursStart = ConstrainedText<QuietHoursStartRule>;
using QuietHoursEnd = ConstrainedText<QuietHoursEndRule>;

inline constexpr std::string_view kSlashPattern = "^/";
inline constexpr std::string_view kTimePattern = "^([01][0-9]|2[0-3]):[0-5][0-9]$";
inline constexpr std::string_view kSlashPatternError = "doesn't match pattern \"^/\"";
inline constexpr std::string_view kTimePatternError =
    "doesn't match pattern \"^([01][0-9]|2[0-3]):[0-5][0-9]$\"";

inline std::expected<DeviceLabel, std::string_view> parse_text_up_to_100(std::string_view text) {
    return DeviceLabel::parse(text);
}
inline std::expected<DeviceText, std::string_view> parse_text_1_to_255(std::string_view text) {
    return DeviceText::parse(text);
}
inline std::expected<ReturnToPath, std::string_view> parse_return_to_path(std::string_view text) {
    return ReturnToPath::parse(text);
}
inline std::expected<QuietHoursStart, std::string_view> parse_quiet_hours_start(std::string_view text) {
    return QuietHoursStart::parse(text);
}
inline std::expected<QuietHoursEnd, std::string_view> parse_quiet_hours_end(std::string_view text) {
    return QuietHoursEnd::parse(text);
}

}  // namespace vorna::api
