#pragma once

// fit_text: prepares a free-form text of this machine (its host name) for a
// service field with a length limit: blanks around it go, it is cut to at
// most `max_characters` characters, and nothing is sent when nothing is left.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::core {

// Drops leading white space, keeps at most `max_characters` characters
// (counted like the service counts them: one per UTF-8 lead byte, never
// cutting a character in two), drops trailing white space, and gives none
// when the result is empty.
std::optional<std::string> fit_text(std::optional<std::string_view> text, std::size_t max_characters);

}  // namespace vorna::core
