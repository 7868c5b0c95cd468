/*
 * Gathers facts about the running copy, formats them as plain text and wraps that text in a
 * support mail address. build_diagnostics_input reads the environment and the os-release file
 * through a DiagnosticsSource and fills gaps with "unknown". build_diagnostics_text turns the
 * result into labelled lines, support_mail_body puts writing space above them, and
 * build_mailto_uri escapes subject and body. The steps share no state; each works from its
 * arguments.
 */
#include "ui/diagnostics.h"

#include <glib.h>

#include <algorithm>
#include <format>
#include <utility>

#include "host/host_environment.h"

namespace vorna::ui {

namespace {

// Unicode's White_Space property: wider than ASCII blanks, and wider than
// g_unichar_isspace, which leaves out U+0085.
bool is_white_space(gunichar c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// `text` without the white space at either end; text that is not UTF-8
// counts as not white.
std::string_view trim_white_space(std::string_view text) {
    // Starting with `first` at the end and `last` at 0 makes a text that is empty or all white
    // fail `first < last` below and give an empty view. For "  a " the loop ends with first 2 and
    // last 3.
    std::size_t first = text.size();
    std::size_t last = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::string_view rest = text.substr(at);
        const gunichar c = g_utf8_get_char_validated(rest.data(), static_cast<gssize>(rest.size()));
        const bool valid = c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2);
        // With a null buffer g_unichar_to_utf8 only reports the encoded length. A byte that does
        // not decode advances by one, so the loop always moves on.
        const std::size_t length = valid ? static_cast<std::size_t>(g_unichar_to_utf8(c, nullptr)) : 1;
        if (!valid || !is_white_space(c)) {
            first = std::min(first, at);
            last = at + length;
        }
        at += length;
    }
    return first < last ? text.substr(first, last - first) : std::string_view{};
}

// Takes off one matching pair only: ""a"" becomes "a" with its inner quotes kept. The size check
// keeps a lone quote from matching itself as both ends, where size - 2 would wrap around.
std::string_view unquote_once(std::string_view value) {
    if (value.size() >= 2 &&
        ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\''))) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

std::string variable_or_unknown(const DiagnosticsSource& source, const char* name) {
    return source.variable(name).value_or("unknown");
}

}  // namespace

std::string_view packaging_text(DiagnosticsPackaging packaging) noexcept {
    switch (packaging) {
        case DiagnosticsPackaging::Flatpak:
            return "Flatpak";
        case DiagnosticsPackaging::AppImage:
            return "AppImage";
        case DiagnosticsPackaging::Source:
            break;
    }
    return "source";
}

std::optional<std::string> ProcessDiagnosticsSource::variable(const char* name) const {
    return host::HostEnvironment{}.env_var_nonempty(name);
}

std::optional<std::string> ProcessDiagnosticsSource::file(const std::string& path) const {
    return read_text_file(path);
}

std::optional<std::string> read_text_file(const std::string& path) {
    gchar* contents = nullptr;
    gsize length = 0;
    // On failure GLib leaves `contents` null, so there is nothing to free on this path.
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
    std::optional<std::string> text;
    // Built with the explicit length; the buffer is GLib's and is freed below whether or not the
    // text was valid.
    if (g_utf8_validate_len(contents, length, nullptr)) text.emplace(contents, length);
    g_free(contents);
    return text;
}

std::string os_name_from_release(const std::optional<std::string>& text) {
    if (!text) return "unknown";
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        // The last line has no line feed. Without this test npos + 1 would wrap to 0 and the same
        // line would be read forever.
        rest = feed == std::string_view::npos ? std::string_view{} : rest.substr(feed + 1);
        // A carriage return ends a line only together with the line feed.
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // Only the first equals sign splits the line; further ones stay in the value.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        if (trim_white_space(line.substr(0, equals)) != "PRETTY_NAME") continue;
        // Trimmed before unquoting, so white space inside the quotes is kept: = " X " gives X with
        // a blank on both sides.
        const std::string_view value = unquote_once(trim_white_space(line.substr(equals + 1)));
        // The first matching line settles the answer. If its value is empty, later PRETTY_NAME
        // lines are not looked at.
        return value.empty() ? "unknown" : std::string(value);
    }
    return "unknown";
}

DiagnosticsInput build_diagnostics_input(const std::string& os_release_path, const DiagnosticsSource& source,
                                         std::string version, std::string toolkit, std::string locale,
                                         bool desktop_entry_installed) {
    // Packaging starts as Source. FLATPAK_ID is asked first, so it wins when both variables are
    // set.
    DiagnosticsInput input;
    // Only whether a value is there counts, never what it says.
    if (source.variable("FLATPAK_ID")) {
        input.packaging = DiagnosticsPackaging::Flatpak;
    } else if (source.variable("APPIMAGE")) {
        input.packaging = DiagnosticsPackaging::AppImage;
    }
    input.os_name = os_name_from_release(source.file(os_release_path));
    input.desktop = variable_or_unknown(source, "XDG_CURRENT_DESKTOP");
    input.session = variable_or_unknown(source, "XDG_SESSION_TYPE");
    input.version = std::move(version);
    input.toolkit = std::move(toolkit);
    input.locale = std::move(locale);
    input.desktop_entry_installed = desktop_entry_installed;
    return input;
}

std::string build_diagnostics_text(const DiagnosticsInput& input) {
    // The arguments fill the placeholders by position. Swapping two strings still compiles and
    // puts values under the wrong labels.
    return std::format(
        "Vorna {}\nPackaging: {}\nDesktop entry: {}\nOS: {}\nDesktop: {}\nSession: {}\nToolkit: {}\nLocale: "
        "{}",
        input.version, packaging_text(input.packaging),
        input.desktop_entry_installed ? "installed" : "missing", input.os_name, input.desktop, input.session,
        input.toolkit, input.locale);
}

std::string support_mail_body(std::string_view diagnostics) {
    std::string body = "\n\n\n\u2014\u2014\u2014\n";
    body += diagnostics;
    return body;
}

std::string escape_uri_text(std::string_view text) {
    // g_uri_escape_string stops at a NUL byte; the text is escaped in pieces
    // so that one inside it is kept as %00.
    std::string escaped;
    std::size_t at = 0;
    while (at <= text.size()) {
        // Without a further NUL, find gives npos and min turns it into the end of the text, which
        // makes this the last piece. "a\0b" is escaped as "a", then %00, then "b".
        const std::size_t nul = std::min(text.find('\0', at), text.size());
        const std::string piece(text.substr(at, nul - at));
        // FALSE has the bytes of non-ASCII characters percent-encoded too; the null argument
        // allows no extra reserved characters through.
        gchar* part = g_uri_escape_string(piece.c_str(), nullptr, FALSE);
        escaped += part;
        g_free(part);
        if (nul == text.size()) break;
        escaped += "%00";
        at = nul + 1;
    }
    return escaped;
}

std::string build_mailto_uri(std::string_view address, std::string_view subject, std::string_view body) {
    std::string uri = "mailto:";
    // The address goes in as given, so it must already be fit for a URI.
    uri += address;
    uri += "?subject=";
    uri += escape_uri_text(subject);
    uri += "&body=";
    uri += escape_uri_text(body);
    return uri;
}

}  // namespace vorna::ui
