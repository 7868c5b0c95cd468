/*
 * Finds a search text inside another, ignoring ASCII case, and offers this to SQLite as a function
 * of two arguments. A Matcher folds the search and builds its skip table once, then scans texts
 * without copying them. The SQL callback keeps that Matcher with the statement's second argument,
 * so later rows can go straight to the scan.
 */
#include "store/text_search.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace vorna::store {
namespace {

// Built at compile time and independent of the locale. Bytes from 0x80 up map to themselves, so
// the parts of a UTF-8 character compare exactly.
constexpr std::array<unsigned char, 256> kFolded = [] {
    std::array<unsigned char, 256> folded{};
    for (int c = 0; c < 256; ++c) {
        folded[static_cast<std::size_t>(c)] =
            static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return folded;
}();

unsigned char fold(char c) {
    return kFolded[static_cast<unsigned char>(c)];
}

// A search made ready once per statement: folded, with the shift table of
// Boyer-Moore-Horspool over folded bytes.
class Matcher {
  public:
    explicit Matcher(std::string_view search) : folded_(search.size(), '\0') {
        std::transform(search.begin(), search.end(), folded_.begin(),
                       [](char c) { return static_cast<char>(fold(c)); });
        shift_.fill(folded_.size());
        // The last byte gets no entry of its own: its distance would be 0 and the scan would stand
        // still. For "abca" the shifts are a 3, b 2, c 1, and 4 for every other byte. Writing i +
        // 1 also keeps an empty search from wrapping around.
        for (std::size_t i = 0; i + 1 < folded_.size(); ++i)
            shift_[static_cast<unsigned char>(folded_[i])] = folded_.size() - 1 - i;
    }

    bool found_in(std::string_view text) const {
        const std::size_t length = folded_.size();
        // An empty search is in every text; this must come before the read of the last byte below.
        if (length == 0) return true;
        if (length > text.size()) return false;
        const unsigned char last = static_cast<unsigned char>(folded_[length - 1]);
        std::size_t at = 0;
        while (at + length <= text.size()) {
            const unsigned char end = fold(text[at + length - 1]);
            if (end == last) {
                std::size_t i = 0;
                while (i + 1 < length && fold(text[at + i]) == static_cast<unsigned char>(folded_[i])) ++i;
                // A one-byte search gets here with i at 0 and matches on its end byte alone.
                if (i + 1 >= length) return true;
            }
            // The byte under the window's end sets the step, whether or not it matched. Looking
            // for "news" in "old news", the space at index 3 moves the window by 4, straight onto
            // the match.
            at += shift_[end];
        }
        return false;
    }

  private:
    std::string folded_;
    std::array<std::size_t, 256> shift_{};
};

// Up to the first NUL byte, as SQLite's pattern engine reads a text.
std::string_view up_to_nul(const unsigned char* text, int bytes) {
    if (text == nullptr || bytes <= 0) return {};
    const auto* start = reinterpret_cast<const char*>(text);
    const void* nul = std::memchr(start, 0, static_cast<std::size_t>(bytes));
    return {start, nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - start)
                                  : static_cast<std::size_t>(bytes)};
}

void search_contains(sqlite3_context* context, int /*count*/, sqlite3_value** values) {
    // The search is the same for every row of a statement: its matcher is
    // kept with the statement's argument. SQLite may drop it at once; this
    // row then uses one of its own.
    std::optional<Matcher> own;
    const auto* matcher = static_cast<const Matcher*>(sqlite3_get_auxdata(context, 1));
    if (matcher == nullptr) {
        const std::string_view search =
            up_to_nul(sqlite3_value_text(values[1]), sqlite3_value_bytes(values[1]));
        // Checked only when a matcher is built, since a kept one has already passed.
        if (search.size() > kLongestSearch) {
            sqlite3_result_error(context, "search text too long", -1);
            return;
        }
        // SQLite owns the matcher from here and frees it through the deleter, so the pointer is
        // fetched again below instead of being reused.
        sqlite3_set_auxdata(context, 1, new Matcher(search),
                            [](void* made) { delete static_cast<Matcher*>(made); });
        matcher = static_cast<const Matcher*>(sqlite3_get_auxdata(context, 1));
        if (matcher == nullptr) matcher = &own.emplace(search);
    }
    // A NULL text gives 0, not NULL, so a negated search does select such rows.
    if (sqlite3_value_type(values[0]) == SQLITE_NULL) {
        sqlite3_result_int(context, 0);
        return;
    }
    const std::string_view text = up_to_nul(sqlite3_value_text(values[0]), sqlite3_value_bytes(values[0]));
    sqlite3_result_int(context, matcher->found_in(text) ? 1 : 0);
}

}  // namespace

// Unlike the SQL function, this has no length limit and does not stop at a NUL byte.
bool contains_ignoring_ascii_case(std::string_view text, std::string_view search) {
    return Matcher(search).found_in(text);
}

int register_text_search(sqlite3* db) {
    return sqlite3_create_function_v2(db, kSearchContainsFunction, 2,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                      search_contains, nullptr, nullptr, nullptr);
}

}  // namespace vorna::store
