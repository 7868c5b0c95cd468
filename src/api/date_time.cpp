/*
 * Converts RFC 3339 text to a UTC instant and back with integer day arithmetic alone. Parsing
 * moves a Scanner once through the text, checks each field's range right after reading it, and
 * leaves the real length of the month until the whole text has been accepted. The civil fields
 * then become a day number and seconds, from which the offset is subtracted last. Formatting goes
 * the other way: whole days are split off, turned into a date, and the remainder is printed as the
 * time of day.
 */
#include "api/date_time.h"

#include <format>

namespace vorna::api {

namespace {

constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last in its year.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is shifted first to get the floor: -1
    // gives -400 / 400 = -1, and yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // March counts as 0 and February as 11; adding -3 wraps in unsigned arithmetic and still gives
    // the right number. For April the month term is (153 * 1 + 2) / 5 = 31, the days of March.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 has era 4 and doe 135080, so 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Undoes days_from_civil step by step, with the same March-based year and the same floor division
// for days before the era's start.
constexpr CivilDate civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The last term matters on the final day of an era: doe 146096 gives 145999 / 365 = 399, where
    // 146000 / 365 would give a year 400 that does not exist.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula: day 30 gives 152 / 153 = 0, still March, and day 31 gives 157 /
    // 153 = 1, April.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool is_leap(std::int64_t y) noexcept {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table unchecked; the parser rejects other months
// long before it calls this.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Scans the text left to right; each step fails with the first fault found,
// in the order a left-to-right reader meets them.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    // Exactly `count` ASCII digits.
    std::string_view digits(unsigned count, unsigned& value) {
        value = 0;
        for (unsigned i = 0; i < count; ++i) {
            if (pos_ >= text_.size()) return kTooShort;
            const char c = text_[pos_];
            if (c < '0' || c > '9') return kInvalid;
            value = value * 10 + static_cast<unsigned>(c - '0');
            ++pos_;
        }
        return {};
    }

    std::string_view literal(char expected) {
        if (pos_ >= text_.size()) return kTooShort;
        if (text_[pos_] != expected) return kInvalid;
        ++pos_;
        return {};
    }

    bool at_end() const { return pos_ >= text_.size(); }
    // Valid only while at_end() is false, so callers test that first.
    char current() const { return text_[pos_]; }
    void advance() { ++pos_; }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Returns from the enclosing function when a scan step yields a fault text; an empty text means
// the step succeeded.
#define VORNA_TRY_SCAN(expr)                                 \
    do {                                                     \
        const std::string_view fault_ = (expr);              \
        if (!fault_.empty()) return std::unexpected(fault_); \
    } while (false)

}  // namespace

UtcInstant utc_instant_from_civil(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                  unsigned second, std::uint32_t nanos) noexcept {
    const std::int64_t days = days_from_civil(year, month, day);
    // A leap second needs no special case: 23:59:60 gives 86400 seconds, which is midnight of the
    // next day.
    return {days * 86400 + static_cast<std::int64_t>(hour * 3600 + minute * 60 + second), nanos};
}

std::expected<UtcInstant, std::string_view> parse_rfc3339(std::string_view text) noexcept {
    Scanner s(text);
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    VORNA_TRY_SCAN(s.digits(4, year));
    VORNA_TRY_SCAN(s.literal('-'));
    VORNA_TRY_SCAN(s.digits(2, month));
    if (month < 1 || month > 12) return std::unexpected(kOutOfRange);
    VORNA_TRY_SCAN(s.literal('-'));
    VORNA_TRY_SCAN(s.digits(2, day));
    // A coarse bound for now. The month's real length is tested after the scan, so 2023-02-30
    // followed by a syntax fault reports the syntax fault.
    if (day < 1 || day > 31) return std::unexpected(kOutOfRange);
    if (s.at_end()) return std::unexpected(kTooShort);
    if (s.current() != 'T' && s.current() != 't') return std::unexpected(kInvalid);
    s.advance();
    VORNA_TRY_SCAN(s.digits(2, hour));
    if (hour > 23) return std::unexpected(kOutOfRange);
    VORNA_TRY_SCAN(s.literal(':'));
    VORNA_TRY_SCAN(s.digits(2, minute));
    if (minute > 59) return std::unexpected(kOutOfRange);
    VORNA_TRY_SCAN(s.literal(':'));
    VORNA_TRY_SCAN(s.digits(2, second));
    // 60 is a leap second; it counts as the first second of the next minute.
    if (second > 60) return std::unexpected(kOutOfRange);

    std::uint32_t nanos = 0;
    if (!s.at_end() && s.current() == '.') {
        s.advance();
        if (s.at_end()) return std::unexpected(kTooShort);
        unsigned count = 0;
        while (!s.at_end() && s.current() >= '0' && s.current() <= '9') {
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s.current() - '0');
            ++count;  // digits beyond nanoseconds are dropped
            s.advance();
        }
        if (count == 0) return std::unexpected(kInvalid);
        // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
        // times, giving 500,000,000.
        for (unsigned i = count; i < 9; ++i) nanos *= 10;
    }

    std::int64_t offset_seconds = 0;
    if (s.at_end()) return std::unexpected(kTooShort);
    if (s.current() == 'Z' || s.current() == 'z') {
        s.advance();
    } else {
        const char sign = s.current();
        if (sign != '+' && sign != '-') return std::unexpected(kInvalid);
        s.advance();
        unsigned offset_hours = 0, offset_minutes = 0;
        VORNA_TRY_SCAN(s.digits(2, offset_hours));
        VORNA_TRY_SCAN(s.literal(':'));
        VORNA_TRY_SCAN(s.digits(2, offset_minutes));
        if (offset_minutes > 59 || offset_hours > 23) return std::unexpected(kOutOfRange);
        offset_seconds =
            static_cast<std::int64_t>(offset_hours) * 3600 + static_cast<std::int64_t>(offset_minutes) * 60;
        if (sign == '-') offset_seconds = -offset_seconds;
    }
    if (!s.at_end()) return std::unexpected(kTooLong);

    if (day > days_in_month(year, month)) return std::unexpected(kOutOfRange);
    UtcInstant local =
        utc_instant_from_civil(static_cast<int>(year), month, day, hour, minute, second, nanos);
    // Local time is ahead of UTC for a positive offset, so 12:00+02:00 becomes 10:00Z.
    local.seconds -= offset_seconds;
    return local;
}

#undef VORNA_TRY_SCAN

std::string format_rfc3339(const UtcInstant& instant) {
    // Floor division keeps in_day non-negative before 1970: -1 second gives day -1 and 86399
    // seconds, printed as 1969-12-31T23:59:59Z.
    const std::int64_t days =
        instant.seconds >= 0 ? instant.seconds / 86400 : (instant.seconds - 86399) / 86400;
    const std::int64_t in_day = instant.seconds - days * 86400;
    const CivilDate date = civil_from_days(days);
    std::string out = std::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                                  in_day / 3600, (in_day / 60) % 60, in_day % 60);
    if (instant.nanos != 0) {
        std::string fraction = std::format("{:09}", instant.nanos);
        while (fraction.size() > 3 && fraction.ends_with("000")) fraction.resize(fraction.size() - 3);
        out += '.';
        out += fraction;
    }
    out += 'Z';
    return out;
}

}  // namespace vorna::api
