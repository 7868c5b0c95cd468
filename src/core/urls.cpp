/*
 * Builds and takes apart the URL text the core works with. One side joins the configured base and
 * version with a request path and escapes query text; the other splits a URL into owned scheme,
 * host and path. The check on a verification URL rests on that split, so whatever the split drops
 * or decodes decides what the check sees. The functions keep no state between calls.
 */
#include "core/urls.h"

#include <glib.h>

#include <format>
#include <utility>

#include "base/ascii.h"

namespace vorna::core {

namespace {

bool is_ascii_letter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// "%XX" sequences become their byte; a "%" not followed by two hex digits
// stays as it is. Bytes that do not form UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = base::hex_digit_value(text[i + 1]);
            const int low = base::hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                // Stepping past both digits means decoded bytes are not decoded again: "%2541"
                // gives "%41", not "A".
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

}  // namespace

// Slashes are trimmed where the parts meet, but `path` is appended as it stands and must bring its
// own leading slash: "/v1/" and "/sync" end in "/v1/sync".
std::string join_api_url(const CoreConfig& config, std::string_view path) {
    std::string_view base = config.api_base;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string_view version = config.api_version;
    while (!version.empty() && version.front() == '/') version.remove_prefix(1);
    while (!version.empty() && version.back() == '/') version.remove_suffix(1);
    std::string url;
    url.reserve(base.size() + version.size() + path.size() + 1);
    url.append(base).append("/").append(version).append(path);
    return url;
}

std::string percent_encode_query(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            // A plain char may be signed, and a negative value would index outside `hex`. As
            // unsigned, 0xC3 splits into 12 and 3, giving "%C3".
            const auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    return out;
}

std::optional<SplitUrl> split_url(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(text[0])) return std::nullopt;
    std::string scheme;
    scheme.reserve(colon);
    for (const char c : text.substr(0, colon)) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
        scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }

    std::string_view hierarchical = text.substr(colon + 1);
    // Cut before the authority is read, or an "@" in the query would move the host: "//host?x=@y"
    // must give "host", not "y".
    hierarchical = hierarchical.substr(0, hierarchical.find_first_of("?#"));

    SplitUrl result{.scheme = std::move(scheme), .host = std::nullopt, .path = {}};
    if (hierarchical.starts_with("//")) {
        const std::string_view after = hierarchical.substr(2);
        const std::size_t slash = after.find('/');
        std::string_view authority = after.substr(0, slash);
        // Without a slash the path is empty; substr at npos would throw.
        const std::string_view path =
            slash == std::string_view::npos ? std::string_view() : after.substr(slash);
        // User info goes before the port is looked for, since it may hold a colon: "u:p@host:8443"
        // becomes "host:8443", then "host".
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            authority.remove_prefix(at + 1);
        }
        std::string_view host;
        // A bracketed IPv6 host has colons of its own, so it ends at "]" instead: "[::1]:80" gives
        // "::1".
        if (authority.starts_with('[')) {
            const std::string_view inside = authority.substr(1);
            host = inside.substr(0, inside.find(']'));
        } else {
            host = authority.substr(0, authority.find(':'));
        }
        // Decoding waits until the split is done, so an escaped "%2F" or "%3A" cannot act as a
        // separator.
        if (!host.empty()) result.host = percent_decode(host);
        result.path = percent_decode(path);
    } else {
        result.path = percent_decode(hierarchical);
    }
    return result;
}

// Schemes compare in lower case because the split folds them, so "HTTPS" passes. On success the
// caller gets the text back unchanged, not rebuilt from its parts.
CoreResult<std::string> validate_verification_url(std::string url, bool allow_insecure) {
    const auto parts = split_url(url);
    const bool usable = parts && parts->host && !parts->host->empty() &&
                        (parts->scheme == "https" || (allow_insecure && parts->scheme == "http"));
    if (!usable) return std::unexpected(CoreError::serialization("unusable verification URL"));
    return url;
}

}  // namespace vorna::core
