#pragma once

// The inbox search as an SQL function. The search matches a text that holds
// it anywhere, ignoring the case of ASCII letters only (other characters
// match exactly), and reads a text up to its first NUL byte: what
// "LIKE '%text%'" with every wildcard of the search escaped matches, without
// the pattern engine. (A search itself never holds a NUL byte: it comes from
// a text entry.) The search reads every visible row's four texts, and at 100,000
// rows the pattern engine was most of a search's time.

#include <sqlite3.h>

#include <cstddef>
#include <string_view>

namespace vorna::store {

// The SQL name: search_contains(text, search) is 1 when `text` holds
// `search`, 0 when not or when `text` is NULL.
inline constexpr const char* kSearchContainsFunction = "search_contains";

// A search longer than this many bytes fails the statement, as the LIKE
// pattern it stands for would (SQLite's limit on pattern length).
inline constexpr std::size_t kLongestSearch = 50'000;

bool contains_ignoring_ascii_case(std::string_view text, std::string_view search);

// Adds the function to a connection; answers SQLite's result code.
int register_text_search(sqlite3* db);

}  // namespace vorna::store
