/*
 * Turns an HTTP error response into a CoreError. The body is read as a strict problem document
 * first, then as a looser one that needs only a code, and failing both it becomes a serialization
 * error. The two readable forms share one mapping from code to error, which bounds the service's
 * texts. The wait time comes from the headers instead and is kept only for a throttled request.
 */
#include "core/problem.h"

#include <format>
#include <utility>

#include "base/ascii.h"
#include "base/service_text.h"

namespace vorna::core {

namespace {

// The code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) noexcept {
    // The range ends at U+200A, so a zero width space (U+200B) is not trimmed.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the UTF-8 character starting at `text[at]`; answers its length, or
// 0 when the bytes there are no well-formed character.
std::size_t decode_at(std::string_view text, std::size_t at, char32_t& out) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
    // The lead byte gives the length and the top bits. For E3 80 80 the length is 3 and the value
    // starts at 3; two shifts by six bits make it 0x3000, the ideographic space.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    // Keeps the loop from reading past the end when the text stops inside a character.
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    out = value;
    return length;
}

// The start of the last character of `text` (which is not empty).
std::size_t last_char_start(std::string_view text) noexcept {
    // Steps back over continuation bytes, at most to the fourth byte from the end, the longest a
    // character can be. For "a" followed by E3 80 80 it goes from 3 to 1.
    std::size_t at = text.size() - 1;
    while (at > 0 && text.size() - at < 4 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
    while (!text.empty()) {
        char32_t c = 0;
        const std::size_t length = decode_at(text, 0, c);
        if (length == 0 || !is_unicode_space(c)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        const std::size_t start = last_char_start(text);
        char32_t c = 0;
        const std::size_t length = decode_at(text, start, c);
        // The decoded character must reach exactly to the end. In "x", space, 0x80 the start is
        // the space with length 1 while two bytes remain, so trimming stops rather than cutting
        // the wrong byte.
        if (length != text.size() - start || !is_unicode_space(c)) break;
        text.remove_suffix(length);
    }
    return text;
}

// Every text of the document goes into error texts and log lines, so each is
// bounded there (the server chooses its length and its bytes).
CoreError error_for_code(std::string_view code, std::string_view detail,
                         const std::vector<api::InvalidParam>& params,
                         std::optional<std::uint64_t> retry_after) {
    CoreError error;
    error.kind = core_error_kind_from_code(code);
    error.message = bounded_service_text(detail);
    // The code text is kept only when no known kind stands for it.
    if (error.kind == CoreErrorKind::UnrecognizedProblem) error.code = bounded_service_text(code);
    if (error.kind == CoreErrorKind::InvalidParameters) {
        error.invalid_params.reserve(params.size());
        for (const auto& param : params) {
            error.invalid_params.push_back(api::InvalidParam{
                .name = bounded_service_text(param.name),
                .pointer = bounded_service_text(param.pointer),
                .reason = bounded_service_text(param.reason),
            });
        }
    }
    if (error.kind == CoreErrorKind::Throttled) error.retry_after = retry_after;
    return error;
}

}  // namespace

// Takes whole seconds with at most one leading plus: " +120 " gives 120, while "+", "-5", "1.5"
// and an HTTP date give nothing.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) noexcept {
    std::string_view digits = trim_unicode_space(value);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t seconds = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the sum cannot wrap. After 1844674407370955161 a final 5
        // still fits and gives UINT64_MAX; a final 6 is refused.
        if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
        seconds = seconds * 10 + digit;
    }
    return seconds;
}

std::optional<std::uint64_t> retry_after_of(const std::vector<transport::HttpHeader>& headers) noexcept {
    for (const auto& [name, value] : headers) {
        // The first header of that name decides, even when its value does not parse.
        if (base::ascii_iequals(name, "retry-after")) return parse_retry_after(value);
    }
    return std::nullopt;
}

CoreError problem_error(const transport::HttpResponse& response) {
    const auto retry_after = retry_after_of(response.headers);

    auto strict = api::read_json<api::Problem>(response.body);
    if (strict) {
        // The parsed code goes back to its text so that both forms pass through the same mapping.
        return error_for_code(api::problem_code_as_str(strict->code), strict->detail, strict->invalid_params,
                              retry_after);
    }

    auto raw = api::read_json<RawProblem>(response.body);
    // A missing detail or parameter list becomes empty; without a code there is nothing to map.
    if (raw && raw->code) {
        return error_for_code(*raw->code, raw->detail.value_or(std::string()),
                              raw->invalid_params.value_or(std::vector<api::InvalidParam>{}), retry_after);
    }

    // Reached only after the strict read failed, so strict.error() holds a value here.
    return CoreError::serialization(
        std::format("status {} with undecodable problem body: {}", response.status, strict.error().text()));
}

}  // namespace vorna::core
