/*
 * Prepares text for display: fills translated messages, joins parts with a separator suited to the
 * locale, adds or strips Unicode direction characters, and takes links apart. The functions keep
 * no state of their own, but the translation calls and list_separator depend on the process
 * locale. Text of unknown direction goes through isolate, so that it cannot reorder its
 * surroundings. For links, looks_like_link is the gate: split_link_for_display and link_host split
 * only what passes it, and differ in what they return when no host is found.
 */
#include "host/text_helpers.h"

#include <glib.h>

#include <clocale>

namespace vorna::host {

namespace {

using bidi::kFsi;
using bidi::kLri;
using bidi::kLrm;
using bidi::kPdi;
using bidi::kRlm;
constexpr std::string_view kNbsp = "\u00A0";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty pattern matches at every position without moving `start` on, so the loop would not
    // end.
    if (from.empty()) return text;
    std::string out;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(from, start);
        if (at == std::string::npos) break;
        out.append(text, start, at - start);
        out.append(to);
        // The search goes on in the original text behind the match, so inserted text is not
        // scanned again, even when `to` contains `from`.
        start = at + from.size();
    }
    out.append(text, start);
    return out;
}

std::string isolate(std::string_view text) {
    std::string out(kFsi);
    out.append(text);
    out.append(kPdi);
    return out;
}

bool is_scheme_char(char c) {
    return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string without_isolates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each is E2 81 A6 … E2 81 A9 in UTF-8.
        const auto byte = [text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
        const bool isolate = i + 2 < text.size() && byte(i) == 0xE2 && byte(i + 1) == 0x81 &&
                             byte(i + 2) >= 0xA6 && byte(i + 2) <= 0xA9;
        if (isolate) {
            // Together with the loop's own step this skips all three bytes. A sequence cut off at
            // the end of the text is copied as it is.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_unicode_white_space(std::uint32_t c) noexcept {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // U+200B, the zero-width space, lies just outside this range and does not count as
            // white space.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string ngettext_count(const char* singular, const char* plural, std::int64_t n) {
    // |INT64_MIN| does not fit a signed value; the unsigned negation does.
    const std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    // The plural form follows the magnitude, so −1 takes the same form as 1, while the number
    // filled in below keeps its sign.
    const char* form = g_dngettext("vorna", singular, plural, static_cast<gulong>(magnitude));
    return replace_all(form, "{count}", std::to_string(n));
}

std::string whats_new_text(const std::string& key) {
    return g_dgettext("vorna-whats-new", key.c_str());
}

std::string list_separator_for(std::string_view messages_locale) {
    // Keeps the language code alone: "zh_TW.UTF-8" gives "zh". A name without any of these
    // characters, such as "C", is kept whole and gets the middle dot.
    const auto end = messages_locale.find_first_of("-.@_");
    const std::string_view code = messages_locale.substr(0, end);
    if (code == "ja") return " \uFF5C ";
    if (code == "zh") return " \uFF0F ";
    return " \u00B7 ";
}

std::string list_separator() {
    // Only reads the locale chosen at start-up, before any other thread runs.
    const char* name = std::setlocale(LC_MESSAGES, nullptr);  // NOLINT(concurrency-mt-unsafe)
    return list_separator_for(name == nullptr ? "" : name);
}

std::string join_with_separator(const std::vector<std::optional<std::string>>& parts, bool plain) {
    std::vector<std::string_view> kept;
    for (const auto& part : parts) {
        if (part && !part->empty()) kept.emplace_back(*part);
    }
    // A single part has no neighbours whose order it could disturb, so it stays unwrapped.
    const bool wrap = !plain && kept.size() >= 2;
    const std::string separator = list_separator();
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += separator;
        out += wrap ? isolate(kept[i]) : std::string(kept[i]);
    }
    return out;
}

std::string fill_sign_in_prompt(std::string_view text, std::string_view code, std::string_view address) {
    // The address is forced left to right, whereas the code, wrapped by isolate, takes its
    // direction from its own first strong character.
    std::string wrapped_address(kLri);
    wrapped_address.append(address);
    wrapped_address.append(kPdi);
    return replace_all(replace_all(std::string(text), "{code}", isolate(code)), "{address}", wrapped_address);
}

std::string wrap_in_direction_mark(std::string_view text, bool right_to_left) {
    // The mark stands outside the isolate because the bidirectional algorithm skips isolated text
    // when it looks for a paragraph's direction; so the mark decides it, not the text.
    std::string out(right_to_left ? kRlm : kLrm);
    out += isolate(text);
    return out;
}

std::string unwrap_direction_marks(std::string_view text) {
    const auto starts_with_isolate = [](std::string_view t) {
        return t.starts_with(kLri) || t.starts_with(kFsi);
    };
    // A mark is removed only when an isolate follows it; a mark before plain text stays. Both
    // marks take three bytes in UTF-8, so one size serves for either.
    if ((text.starts_with(kLrm) || text.starts_with(kRlm)) && starts_with_isolate(text.substr(kLrm.size()))) {
        text.remove_prefix(kLrm.size());
    }
    if (starts_with_isolate(text)) text.remove_prefix(kFsi.size());
    if (text.size() >= 3 && text.ends_with(kPdi)) text.remove_suffix(kPdi.size());
    return std::string(text);
}

std::string join_last_word(std::string_view title) {
    const auto blank = title.rfind(' ');
    const auto nbsp = title.rfind(kNbsp);
    // Whichever of the two comes last decides; a title that already ends its
    // last gap with a no-break space is left as it is.
    if (blank == std::string_view::npos) return std::string(title);
    if (nbsp != std::string_view::npos && nbsp > blank) return std::string(title);
    // Only the last gap changes: in "one two three" the space before "three" becomes a no-break
    // space, so the last word cannot wrap onto a line alone.
    std::string out(title.substr(0, blank));
    out += kNbsp;
    out += title.substr(blank + 1);
    return out;
}

bool looks_like_link(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!g_ascii_isalpha(text[0])) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!is_scheme_char(text[i])) return false;
    }
    const char* end = nullptr;
    // Must come before the loop, since the GLib calls there expect valid UTF-8. With an explicit
    // length it also rejects embedded NUL bytes.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end)) return false;
    for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (is_unicode_white_space(c)) return false;
        const GUnicodeType type = g_unichar_type(c);
        // Format characters include zero-width and direction controls, which are invisible and
        // could make a link read differently from what it is.
        if (type == G_UNICODE_CONTROL || type == G_UNICODE_FORMAT) return false;
    }
    return true;
}

std::optional<std::pair<std::string, std::string>> split_scheme_authority(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view after = text.substr(colon + 1);
    if (!after.starts_with("//")) return std::nullopt;
    after.remove_prefix(2);
    // The backslash is included because web browsers treat it like a slash in web addresses. The
    // delimiter stays with the rest: "u@h:1/p?q" splits into "u@h:1" and "/p?q".
    const auto end = after.find_first_of("/?\\#");
    const std::string_view authority = after.substr(0, end);
    const std::string_view rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
    return std::pair{std::string(authority), std::string(rest)};
}

namespace {

std::string host_of_authority(const std::string& authority) {
    // The last "@" counts, so user information that itself contains one is dropped whole:
    // "a@b@h:1" gives "h:1". The port is kept.
    const auto at = authority.rfind('@');
    return at == std::string::npos ? authority : authority.substr(at + 1);
}

}  // namespace

std::optional<LinkDisplay> split_link_for_display(const std::optional<std::string>& link) {
    if (!link || !looks_like_link(*link)) return std::nullopt;
    if (auto split = split_scheme_authority(*link)) {
        std::string host = host_of_authority(split->first);
        if (!host.empty()) {
            std::optional<std::string> path;
            // A lone "/" says nothing to the reader and counts as no path.
            if (!split->second.empty() && split->second != "/") path = split->second;
            return LinkDisplay{*link, std::move(host), std::move(path)};
        }
    }
    // Without an authority or with an empty host, the whole link stands in for the host.
    return LinkDisplay{*link, *link, std::nullopt};
}

std::optional<std::string> link_host(const std::optional<std::string>& link) {
    if (!link || !looks_like_link(*link)) return std::nullopt;
    auto split = split_scheme_authority(*link);
    if (!split) return std::nullopt;
    std::string host = host_of_authority(split->first);
    // Unlike split_link_for_display there is no fallback here: a caller gets a real host or
    // nothing.
    if (host.empty()) return std::nullopt;
    return host;
}

}  // namespace vorna::host
