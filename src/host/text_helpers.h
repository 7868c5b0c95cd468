#pragma once

// Small text functions around translated texts: plural lookup with
// "{count}", the list separator of the language, bidirectional isolation of
// values inserted into a sentence, and how links are shown.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna::host {

// Unicode directional marks and isolates, in UTF-8.
namespace bidi {
inline constexpr std::string_view kLrm = "\u200E";  // left-to-right mark
inline constexpr std::string_view kRlm = "\u200F";  // right-to-left mark
inline constexpr std::string_view kLri = "\u2066";  // left-to-right isolate
inline constexpr std::string_view kFsi = "\u2068";  // first-strong isolate
inline constexpr std::string_view kPdi = "\u2069";  // pop directional isolate
}  // namespace bidi

// The text without any isolate (U+2066 … U+2069): they belong to the display,
// not to what the user copies.
std::string without_isolates(std::string_view text);

// g_dngettext("vorna", …, |n|) with every "{count}" replaced by n (signed).
std::string ngettext_count(const char* singular, const char* plural, std::int64_t n);

// The translation of a what's-new catalogue key; the key itself without one.
std::string whats_new_text(const std::string& key);

// " · " by default, " ／ " for Chinese, " ｜ " for Japanese, chosen by the
// LC_MESSAGES locale (`list_separator_for` takes the locale name).
std::string list_separator();
std::string list_separator_for(std::string_view messages_locale);

// The present, non-empty parts joined with the separator; with two or more
// and `plain` unset, each part is isolated (U+2068 … U+2069) first.
std::string join_with_separator(const std::vector<std::optional<std::string>>& parts, bool plain);

// "{code}" becomes the isolated code, "{address}" the left-to-right isolated address.
std::string fill_sign_in_prompt(std::string_view text, std::string_view code, std::string_view address);

// The interface's direction mark, then the text isolated. The caller passes
// the toolkit's default direction (this layer has no toolkit).
std::string wrap_in_direction_mark(std::string_view text, bool right_to_left);
// Undoes that wrapping (before a text goes to the clipboard).
std::string unwrap_direction_marks(std::string_view text);

// The title's last blank (U+0020) becomes a no-break space.
std::string join_last_word(std::string_view title);

// Whether `c` has the Unicode White_Space property. Spelled out because
// GLib's g_unichar_isspace leaves out U+000B and U+0085.
bool is_unicode_white_space(std::uint32_t c) noexcept;

// A URI scheme, no white space, no control or format character.
bool looks_like_link(std::string_view text);
// Authority and rest when the first ':' is followed by "//".
std::optional<std::pair<std::string, std::string>> split_scheme_authority(std::string_view text);

struct LinkDisplay {
    std::string link;
    std::string host;
    std::optional<std::string> path;
    bool operator==(const LinkDisplay&) const = default;
};
std::optional<LinkDisplay> split_link_for_display(const std::optional<std::string>& link);
std::optional<std::string> link_host(const std::optional<std::string>& link);

}  // namespace vorna::host
