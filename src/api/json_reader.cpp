/*
 * Reads JSON values one by one from a body in memory and reports the first fault with its line and
 * column. A caller opens a container, calls next_member or next_element until it returns End,
 * reads or skips one value after each Member or Element, and calls finish at the end of the
 * document. The methods share the position pos_, the latch failed_, which makes later calls fail
 * without moving, and scratch_, the buffer for strings with escapes. A view of such a string is
 * therefore valid only until another escaped string is scanned.
 */
#include "api/json_reader.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <format>
#include <limits>
#include <utility>

#include "base/ascii.h"
#include "base/service_text.h"

namespace vorna::api {

namespace {

constexpr std::uint64_t kNegativeLimit = std::uint64_t{1} << 63;  // magnitude of INT64_MIN

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

bool is_continuation(unsigned char c) noexcept {
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence that starts at p (lead byte
// >= 0x80), or 0 when it is malformed, overlong, a surrogate or beyond U+10FFFF.
std::size_t utf8_sequence_length(const char* p, const char* end) noexcept {
    // The caller guarantees at least one byte at p; every further byte is read only after avail
    // has been checked.
    const auto b0 = static_cast<unsigned char>(p[0]);
    const auto avail = static_cast<std::size_t>(end - p);
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    // Lead bytes 0xC0 and 0xC1 could encode nothing but ASCII in overlong form, so they fall
    // through to the final 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return avail >= 2 && is_continuation(at(1)) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (avail < 3 || !is_continuation(at(1)) || !is_continuation(at(2))) return 0;
        // After 0xE0 a second byte below 0xA0 would be an overlong form of a value under 0x800;
        // after 0xED one above 0x9F would be a surrogate.
        if (b0 == 0xE0 && at(1) < 0xA0) return 0;
        if (b0 == 0xED && at(1) > 0x9F) return 0;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (avail < 4 || !is_continuation(at(1)) || !is_continuation(at(2)) || !is_continuation(at(3))) {
            return 0;
        }
        // After 0xF0 a second byte below 0x90 would encode a value under 0x10000; after 0xF4 one
        // above 0x8F would pass U+10FFFF.
        if (b0 == 0xF0 && at(1) < 0x90) return 0;
        if (b0 == 0xF4 && at(1) > 0x8F) return 0;
        return 4;
    }
    return 0;
}

// Whether none of the eight bytes at p ends or interrupts a plain run of
// string text: no quote, no backslash, no control character, nothing >= 0x80.
// (The zero-byte test may flag a byte after a real hit, never a block
// without one, so a false answer only sends the caller to the byte loop.)
bool is_plain_block(const char* p) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t word = 0;
    // Copying with memcpy allows any alignment of p. The caller must make sure that eight bytes
    // can be read.
    std::memcpy(&word, p, sizeof word);
    // Subtracting one turns a zero byte into 0xFF and so sets its high bit; masking with ~v drops
    // bytes whose high bit was set before.
    auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    // The XOR turns each quote into a zero byte, which reduces the search for a quote to the zero
    // test.
    const std::uint64_t quote = has_zero_byte(word ^ (kOnes * '"'));
    const std::uint64_t backslash = has_zero_byte(word ^ (kOnes * '\\'));
    // Subtracting 0x20 borrows for a control byte: 0x1F becomes 0xFF with its high bit set, while
    // a space becomes 0.
    const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHigh;
    return (quote | backslash | control | (word & kHigh)) == 0;
}

// Expects a valid code point, since surrogates are dealt with before the call. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Shortest text that reads back as the same double, in plain decimal digits
// (never an exponent) and with ".0" when it has no fractional digits.
std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest scientific form of a double has at most 24 characters, as in
    // -1.7976931348623157e+308, so to_chars has room to spare.
    std::array<char, 64> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        // Without the point the digits form one run, and the exponent alone says where the point
        // belongs.
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    // std::from_chars does not accept a leading plus sign, which to_chars writes for exponents of
    // zero and above.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    const int point = 1 + exponent;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    // 0.05 arrives as 5e-02: point is -1, so one zero goes between "0." and the digit.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        // 1500 arrives as 1.5e+03: digits "15" and point 4, so two zeros are added and the result
        // is "1500.0".
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    } else {
        // 12.5 arrives as 1.25e+01: digits "125" and point 2 give "12" and "5" around the point.
        out += digits.substr(0, static_cast<std::size_t>(point));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace

std::string JsonError::text() const {
    return std::format("{} at line {} column {}", reason, line, column);
}

// Keeps pointers into the body and copies nothing, so the body must outlive the cursor and the
// views it hands out.
JsonCursor::JsonCursor(std::string_view body) noexcept
    : begin_(body.data()), pos_(body.data()), end_(body.data() + body.size()) {}

// Records the first fault and ignores later ones, so an outer step cannot overwrite the more
// precise position of an inner one. The result is false in every case, which lets callers write
// "return fail(...)".
bool JsonCursor::fail_at_offset(std::string reason, std::size_t offset) {
    if (failed_) return false;
    failed_ = true;
    error_.reason = std::move(reason);
    const std::string_view seen(begin_, offset);
    error_.line = 1 + static_cast<std::size_t>(std::ranges::count(seen, '\n'));
    const auto last_newline = seen.rfind('\n');
    error_.column = last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
    return false;
}

bool JsonCursor::fail(std::string reason) {
    return fail_at_offset(std::move(reason), offset());
}

// Counts the byte at pos_ as seen, so the column names the offending byte itself. At the end of
// the body there is no such byte, and the plain offset is used.
bool JsonCursor::fail_at_next(std::string reason) {
    return fail_at_offset(std::move(reason), pos_ == end_ ? offset() : offset() + 1);
}

bool JsonCursor::fail_invalid_value(std::string_view found, std::string_view expected) {
    return fail(std::format("invalid value: {}, expected {}", found, expected));
}

// Scalars are read before the mismatch is reported, for two reasons: the message can quote the
// value, and a malformed scalar reports its own syntax fault instead. Arrays and objects are not
// consumed, so their reported position is just before the bracket.
bool JsonCursor::fail_invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
        case JsonKind::End:
            return fail_at_next("EOF while parsing a value");
        case JsonKind::Invalid:
            return fail_at_next("expected value");
        case JsonKind::Null:
            if (!read_null()) return false;
            found = "null";
            break;
        case JsonKind::True:
        case JsonKind::False: {
            bool value = false;
            if (!read_bool(value)) return false;
            found = value ? "boolean `true`" : "boolean `false`";
            break;
        }
        case JsonKind::String: {
            std::string_view text;
            if (!read_string_view(text)) return false;
            found = describe_string(text);
            break;
        }
        case JsonKind::Number: {
            JsonNumber number;
            if (!read_number(number)) return false;
            found = describe_number(number);
            break;
        }
        case JsonKind::Array:
            found = "sequence";
            break;
        case JsonKind::Object:
            found = "map";
            break;
    }
    return fail(std::format("invalid type: {}, expected {}", found, expected));
}

std::string JsonCursor::describe_number(const JsonNumber& number) {
    switch (number.kind) {
        case JsonNumber::Kind::Unsigned:
            return std::format("integer `{}`", number.unsigned_value);
        case JsonNumber::Kind::Negative:
            return std::format("integer `{}`", number.negative_value);
        case JsonNumber::Kind::Float:
            break;
    }
    // A float is printed with a fraction even when it is whole, so 1.0 is not mistaken for the
    // integer 1 in a message.
    return std::format("floating point `{}`", format_float(number.float_value));
}

std::string JsonCursor::describe_string(std::string_view full_text) {
    // The value is the server's: only its start is quoted, so that a message
    // stays short whatever the document holds.
    const std::string_view text = leading_characters(full_text, kServiceTextLimit);
    std::string out = "string \"";
    // Works on bytes. Multi-byte characters other than the C1 controls pass through the last
    // branch one byte at a time and come out unchanged.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += std::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // C1 control characters (U+0080 to U+009F) are shown escaped too.
            out += std::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    // The cut mark goes inside the closing quote, directly after the part that was kept.
    if (text.size() < full_text.size()) out += kServiceTextCutMark;
    out.push_back('"');
    return out;
}

// Compares byte by byte so that a mismatch is reported at the first wrong byte. What follows the
// word is not examined here: in "truex" the "x" is left for the next step to reject.
bool JsonCursor::expect_literal(std::string_view word) {
    for (char expected : word) {
        if (pos_ == end_) return fail("EOF while parsing a value");
        if (*pos_ != expected) return fail_at_next("expected ident");
        ++pos_;
    }
    return true;
}

// Anything that does not start with "t" is compared with "false", so a number fails with "expected
// ident" and not with an invalid type. Callers that want the type message check the kind first.
// The output is set before the word is confirmed and means nothing after a failure.
bool JsonCursor::read_bool(bool& out) {
    if (failed_) return false;
    skip_blanks();
    if (pos_ != end_ && *pos_ == 't') {
        out = true;
        return expect_literal("true");
    }
    out = false;
    return expect_literal("false");
}

bool JsonCursor::read_null() {
    if (failed_) return false;
    skip_blanks();
    return expect_literal("null");
}

// Expects pos_ on the opening quote and leaves it behind the closing one. The result points into
// the body when the string has no escapes and into scratch_ when it has one.
bool JsonCursor::scan_string(std::string_view& out, bool /*keep*/) {
    ++pos_;  // the opening quote
    const char* start = pos_;
    // Fast path: no escapes, the text is a view into the body.
    while (pos_ != end_) {
        // Most of a body is plain ASCII text: pass it eight bytes at a time
        // and look at single bytes only around quotes, escapes, controls and
        // multi-byte sequences.
        while (end_ - pos_ >= 8 && is_plain_block(pos_)) pos_ += 8;
        if (pos_ == end_) break;
        const auto c = static_cast<unsigned char>(*pos_);
        if (c == '"') {
            out = std::string_view(start, static_cast<std::size_t>(pos_ - start));
            ++pos_;
            return true;
        }
        // The text up to the backslash has already been checked, so the slow path copies it whole
        // and continues from here.
        if (c == '\\') break;
        // 0x7F is let through, since JSON forbids only the controls below 0x20 to appear
        // unescaped.
        if (c < 0x20) return fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
        if (c < 0x80) {
            ++pos_;
            continue;
        }
        const auto len = utf8_sequence_length(pos_, end_);
        if (len == 0) return fail_at_next("invalid unicode code point");
        // Passing the whole sequence keeps its continuation bytes from being taken for lead bytes.
        pos_ += len;
    }
    if (pos_ == end_) return fail("EOF while parsing a string");

    // Slow path: decode escapes into the scratch buffer.
    scratch_.assign(start, pos_);
    while (true) {
        if (pos_ == end_) return fail("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(*pos_);
        if (c == '"') {
            ++pos_;
            out = scratch_;
            return true;
        }
        if (c < 0x20) return fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            const auto len = utf8_sequence_length(pos_, end_);
            if (len == 0) return fail_at_next("invalid unicode code point");
            scratch_.append(pos_, len);
            pos_ += len;
            continue;
        }
        // This byte is known to be plain, so the run holds at least one byte and the loop makes
        // progress.
        if (c != '\\') {
            // Copy the run up to the next quote, escape, control or non-ASCII byte at once.
            const char* run = pos_;
            while (end_ - pos_ >= 8 && is_plain_block(pos_)) pos_ += 8;
            while (pos_ != end_) {
                const auto b = static_cast<unsigned char>(*pos_);
                if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
                ++pos_;
            }
            scratch_.append(run, pos_);
            continue;
        }
        ++pos_;
        if (pos_ == end_) return fail("EOF while parsing a string");
        // The escape letter is consumed before it is judged, which is why the default case can use
        // plain fail and still have the letter counted in the column.
        const char escape = *pos_++;
        switch (escape) {
            case '"':
                scratch_.push_back('"');
                continue;
            case '\\':
                scratch_.push_back('\\');
                continue;
            case '/':
                scratch_.push_back('/');
                continue;
            case 'b':
                scratch_.push_back('\b');
                continue;
            case 'f':
                scratch_.push_back('\f');
                continue;
            case 'n':
                scratch_.push_back('\n');
                continue;
            case 'r':
                scratch_.push_back('\r');
                continue;
            case 't':
                scratch_.push_back('\t');
                continue;
            case 'u':
                break;
            default:
                return fail("invalid escape");
        }
        // Reads exactly four hex digits into one UTF-16 unit; a wrong digit is reported at its own
        // position.
        auto read_hex4 = [this](std::uint32_t& unit) {
            unit = 0;
            for (int i = 0; i < 4; ++i) {
                if (pos_ == end_) return fail("EOF while parsing a string");
                const int v = base::hex_digit_value(*pos_);
                if (v < 0) return fail_at_next("invalid escape");
                unit = (unit << 4) | static_cast<std::uint32_t>(v);
                ++pos_;
            }
            return true;
        };
        std::uint32_t unit = 0;
        if (!read_hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (pos_ == end_) return fail("EOF while parsing a string");
            if (*pos_ != '\\') return fail("lone leading surrogate in hex escape");
            ++pos_;
            if (pos_ == end_) return fail("EOF while parsing a string");
            if (*pos_ != 'u') return fail("unexpected end of hex escape");
            ++pos_;
            std::uint32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            // Joins ten bits from each half: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch_, unit);
    }
}

bool JsonCursor::read_string_view(std::string_view& out) {
    if (failed_) return false;
    skip_blanks();
    if (pos_ == end_ || *pos_ != '"') return fail_invalid_type("a string");
    return scan_string(out, true);
}

// Copies the text, so the result outlives both the body and the next use of scratch_.
bool JsonCursor::read_string(std::string& out) {
    std::string_view view;
    if (!read_string_view(view)) return false;
    out.assign(view);
    return true;
}

// Checks the JSON number grammar without computing a value, which lets skip_value share it. The
// cursor must stand on a byte, not at the end. A fraction or an exponent clears integral, so 1e2
// counts as a float although its value is whole.
bool JsonCursor::scan_number(std::string_view& token, bool& integral) {
    const char* start = pos_;
    if (*pos_ == '-') ++pos_;
    if (pos_ == end_) return fail("EOF while parsing a value");
    if (*pos_ == '0') {
        ++pos_;
        // A leading zero must stand alone: 0 and 0.5 pass, 01 is refused at the 1.
        if (pos_ != end_ && is_digit(*pos_)) return fail_at_next("invalid number");
    } else if (is_digit(*pos_)) {
        while (pos_ != end_ && is_digit(*pos_)) ++pos_;
    } else {
        return fail_at_next("invalid number");
    }
    integral = true;
    if (pos_ != end_ && *pos_ == '.') {
        integral = false;
        ++pos_;
        if (pos_ == end_) return fail("EOF while parsing a value");
        if (!is_digit(*pos_)) return fail_at_next("invalid number");
        while (pos_ != end_ && is_digit(*pos_)) ++pos_;
    }
    if (pos_ != end_ && (*pos_ == 'e' || *pos_ == 'E')) {
        integral = false;
        ++pos_;
        if (pos_ != end_ && (*pos_ == '+' || *pos_ == '-')) ++pos_;
        if (pos_ == end_) return fail("EOF while parsing a value");
        if (!is_digit(*pos_)) return fail_at_next("invalid number");
        while (pos_ != end_ && is_digit(*pos_)) ++pos_;
    }
    token = std::string_view(start, static_cast<std::size_t>(pos_ - start));
    return true;
}

bool JsonCursor::read_number(JsonNumber& out) {
    if (failed_) return false;
    skip_blanks();
    if (pos_ == end_) return fail("EOF while parsing a value");
    std::string_view token;
    bool integral = false;
    if (!scan_number(token, integral)) return false;
    const bool negative = token.front() == '-';
    if (integral) {
        std::uint64_t magnitude = 0;
        bool overflow = false;
        for (char c : token.substr(negative ? 1 : 0)) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, because unsigned overflow would wrap silently. With
            // magnitude 1844674407370955161 a last digit 5 still fits and gives the 64-bit
            // maximum; a 6 lowers the bound to ...160 and counts as overflow.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflow = true;
                break;
            }
            magnitude = magnitude * 10 + digit;
        }
        if (!overflow && !negative) {
            out.kind = JsonNumber::Kind::Unsigned;
            out.unsigned_value = magnitude;
            return true;
        }
        // Zero is excluded so that "-0" goes on to the float branch and keeps its sign.
        if (!overflow && magnitude != 0 && magnitude <= kNegativeLimit) {
            out.kind = JsonNumber::Kind::Negative;
            // The magnitude 2^63 has no positive int64 counterpart to negate, so the minimum is
            // assigned directly.
            out.negative_value = magnitude == kNegativeLimit ? std::numeric_limits<std::int64_t>::min()
                                                             : -static_cast<std::int64_t>(magnitude);
            return true;
        }
        // Minus zero and integers beyond the 64-bit ranges are floats.
    }
    // g_ascii_strtod, not strtod: the program runs under the user's locale,
    // whose decimal separator may be a comma, and "1.5" must still be 1.5.
    const std::string copy(token);
    // The token is a view without a terminator, so the conversion works on a copied,
    // zero-terminated string.
    const double value = g_ascii_strtod(copy.c_str(), nullptr);
    // A literal such as 1e400 becomes infinity and is refused; one too small for a double is
    // accepted as the nearest value, possibly zero.
    if (std::isinf(value)) return fail("number out of range");
    out.kind = JsonNumber::Kind::Float;
    out.float_value = value;
    return true;
}

bool JsonCursor::skip_value() {
    std::string_view raw;
    return skip_value(raw);
}

// Checks the syntax of the skipped value as it goes and returns its exact text, without
// surrounding blanks, as a view into the body. Strings inside it still pass through scan_string,
// so skipping can overwrite scratch_ and with it an escaped key obtained from next_member.
bool JsonCursor::skip_value(std::string_view& raw) {
    if (failed_) return false;
    skip_blanks();
    const char* start = pos_;
    // Closers of the open containers, innermost last. Nesting is followed
    // here instead of by recursion, so no depth can exhaust the stack.
    std::string open;
    // Serves the first member of an object and those after a comma. Blanks before the key must be
    // skipped already, and pos_ ends just behind the colon.
    auto read_key_and_colon = [this] {
        if (pos_ == end_) return fail("EOF while parsing an object");
        if (*pos_ != '"') return fail_at_next("key must be a string");
        std::string_view key;
        if (!scan_string(key, false)) return false;
        skip_blanks();
        if (pos_ == end_) return fail("EOF while parsing an object");
        if (*pos_ != ':') return fail_at_next("expected `:`");
        ++pos_;
        return true;
    };
    // Each round handles the start of one value. The scans below need pos_ on the value's first
    // byte once peek has returned.
    while (true) {
        // A value starts here.
        switch (peek()) {
            case JsonKind::End:
                return fail("EOF while parsing a value");
            case JsonKind::Invalid:
                return fail_at_next("expected value");
            case JsonKind::String: {
                std::string_view text;
                if (!scan_string(text, false)) return false;
                break;
            }
            case JsonKind::Number: {
                std::string_view token;
                bool integral = false;
                if (!scan_number(token, integral)) return false;
                break;
            }
            case JsonKind::True:
                if (!expect_literal("true")) return false;
                break;
            case JsonKind::False:
                if (!expect_literal("false")) return false;
                break;
            case JsonKind::Null:
                if (!expect_literal("null")) return false;
                break;
            case JsonKind::Array:
                ++pos_;
                skip_blanks();
                // An empty array is a finished value, so it leaves the switch for the closing
                // loop. Otherwise its closer is pushed and the outer loop reads the first element.
                if (pos_ != end_ && *pos_ == ']') {
                    ++pos_;
                    break;
                }
                open.push_back(']');
                continue;
            case JsonKind::Object:
                ++pos_;
                skip_blanks();
                if (pos_ != end_ && *pos_ == '}') {
                    ++pos_;
                    break;
                }
                open.push_back('}');
                if (!read_key_and_colon()) return false;
                continue;
        }
        // A value ended: close containers until one expects another value.
        while (true) {
            // For [{"a":1}] the stack holds "]}" when the 1 has been read; the two closers are
            // popped in turn, and the empty stack then ends the value.
            if (open.empty()) {
                raw = std::string_view(start, static_cast<std::size_t>(pos_ - start));
                return true;
            }
            skip_blanks();
            const char closer = open.back();
            if (pos_ == end_)
                return fail(closer == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
            if (*pos_ == closer) {
                ++pos_;
                open.pop_back();
                // The container just closed is itself a value inside the next outer one, so the
                // same checks run again.
                continue;
            }
            if (*pos_ != ',')
                return fail_at_next(closer == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
            ++pos_;
            skip_blanks();
            // Checked here because the outer loop would otherwise report the closer as a missing
            // value.
            if (pos_ != end_ && *pos_ == closer) return fail_at_next("trailing comma");
            if (closer == '}' && !read_key_and_colon()) return false;
            // Leaves the closing loop with pos_ before the next value, which the outer loop then
            // reads.
            break;
        }
    }
}

bool JsonCursor::begin_object() {
    if (failed_) return false;
    skip_blanks();
    if (pos_ == end_ || *pos_ != '{') return fail_invalid_type("a map");
    ++pos_;
    return true;
}

// The caller sets first to true before the first call and passes the same flag each time. After
// Member the cursor is just behind the colon, and exactly one value must be consumed before the
// next call. Repeated keys are not detected here; each is handed out as it comes.
JsonCursor::Step JsonCursor::next_member(bool& first, std::string_view& key) {
    if (failed_) return Step::Failed;
    skip_blanks();
    if (pos_ == end_) {
        fail("EOF while parsing an object");
        return Step::Failed;
    }
    if (*pos_ == '}') {
        ++pos_;
        first = false;
        return Step::End;
    }
    if (!first) {
        if (*pos_ != ',') {
            fail_at_next("expected `,` or `}`");
            return Step::Failed;
        }
        ++pos_;
        skip_blanks();
        if (pos_ != end_ && *pos_ == '}') {
            fail_at_next("trailing comma");
            return Step::Failed;
        }
    }
    first = false;
    // The comma may have been the last byte of the body, so the end has to be tested again before
    // the key is looked at.
    if (pos_ == end_) {
        fail("EOF while parsing an object");
        return Step::Failed;
    }
    if (*pos_ != '"') {
        fail_at_next("key must be a string");
        return Step::Failed;
    }
    if (!scan_string(key, true)) return Step::Failed;
    skip_blanks();
    if (pos_ == end_) {
        fail("EOF while parsing an object");
        return Step::Failed;
    }
    if (*pos_ != ':') {
        fail_at_next("expected `:`");
        return Step::Failed;
    }
    ++pos_;
    return Step::Member;
}

bool JsonCursor::begin_array() {
    if (failed_) return false;
    skip_blanks();
    if (pos_ == end_ || *pos_ != '[') return fail_invalid_type("a sequence");
    ++pos_;
    return true;
}

// Follows the protocol of next_member but does not look at the element itself. For "[,1]" it
// returns Element, and the read that follows rejects the comma.
JsonCursor::Step JsonCursor::next_element(bool& first) {
    if (failed_) return Step::Failed;
    skip_blanks();
    if (pos_ == end_) {
        fail("EOF while parsing a list");
        return Step::Failed;
    }
    if (*pos_ == ']') {
        ++pos_;
        first = false;
        return Step::End;
    }
    if (!first) {
        if (*pos_ != ',') {
            fail_at_next("expected `,` or `]`");
            return Step::Failed;
        }
        ++pos_;
        skip_blanks();
        if (pos_ != end_ && *pos_ == ']') {
            fail_at_next("trailing comma");
            return Step::Failed;
        }
    }
    first = false;
    return Step::Element;
}

// Closes an array after the caller has read as many elements as it wants, so further ones are
// faults. In [1,2,3], after two elements, the comma is passed and the 3 is reported as trailing
// characters.
bool JsonCursor::end_array() {
    if (failed_) return false;
    skip_blanks();
    if (pos_ == end_) return fail("EOF while parsing a list");
    if (*pos_ == ']') {
        ++pos_;
        return true;
    }
    if (*pos_ == ',') {
        ++pos_;
        skip_blanks();
        if (pos_ != end_ && *pos_ == ']') return fail_at_next("trailing comma");
        return fail_at_next("trailing characters");
    }
    return fail_at_next("trailing characters");
}

// Blanks may follow the document but nothing else, so "{} x" fails at the "x".
bool JsonCursor::finish() {
    if (failed_) return false;
    skip_blanks();
    if (pos_ != end_) return fail_at_next("trailing characters");
    return true;
}

}  // namespace vorna::api
