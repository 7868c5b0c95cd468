#pragma once

// Texts the service sends (a problem's detail, a refusal or close reason, a
// value quoted in a reader's message) on their way into an error text or a
// log line. The server chooses their length and their bytes, so they are cut
// to a bounded length and their control characters are written out: no
// server can make an error text run to megabytes or start a log line of its
// own.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorna {

// Longer texts are cut to this many characters.
inline constexpr std::size_t kServiceTextLimit = 1000;
// What follows a text that was cut.
inline constexpr std::string_view kServiceTextCutMark = "\u2026";

// `text` fit for an error text or a log line. Control characters (U+0000 to
// U+001F, U+007F, U+0080 to U+009F) are written as escapes: "\n", "\r", "\t",
// and "\u{1b}" for the others; a byte that starts no well-formed UTF-8
// character is written as "\x{ff}". When that comes to more than `limit`
// characters, the result is its start, cut before the character (or escape)
// that would pass the limit, followed by the cut mark "…".
std::string bounded_service_text(std::string_view text, std::size_t limit = kServiceTextLimit);

// The longest start of `text` with at most `max_characters` characters,
// never ending inside a UTF-8 character (a byte that starts no well-formed
// character counts as one). For readers that escape on their own.
std::string_view leading_characters(std::string_view text, std::size_t max_characters);

}  // namespace vorna
