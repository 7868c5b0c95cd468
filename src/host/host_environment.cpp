/*
 * Reads the os-release file into key and value pairs and picks a readable system name from them,
 * with environment lookups passed on to the desktop helper. The file is read anew on each call,
 * and malformed lines are skipped without failing the rest.
 */
#include "host/host_environment.h"

#include <glib.h>

#include <cstring>

#include "desktop/packaging.h"

namespace vorna::host {

std::optional<std::string> HostEnvironment::env_var_nonempty(const char* name) const {
    return desktop::env_var_nonempty(name);
}

std::optional<std::vector<std::pair<std::string, std::string>>> HostEnvironment::read_os_release() const {
    gchar* contents = nullptr;
    if (!g_file_get_contents(os_release_path_.c_str(), &contents, nullptr, nullptr)) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> fields;
    gchar** lines = g_strsplit(contents, "\n", -1);
    g_free(contents);
    for (gchar** line = lines; *line != nullptr; ++line) {
        // Strips in place and returns a pointer into the same line, so g_strfreev still frees it.
        gchar* stripped = g_strstrip(*line);
        if (stripped[0] == '\0' || stripped[0] == '#') continue;
        const gchar* equals = std::strchr(stripped, '=');
        // The first equals sign splits the line, so A="b=c" gives the key A and the value b=c. A
        // line with no key is skipped.
        if (equals == nullptr || equals == stripped) continue;
        std::string key(stripped, static_cast<std::size_t>(equals - stripped));
        // Values follow shell quoting; g_shell_unquote handles both quote kinds
        // and backslash escapes. A value that does not unquote is skipped.
        gchar* value = g_shell_unquote(equals + 1, nullptr);
        if (value == nullptr) continue;
        if (g_utf8_validate(value, -1, nullptr)) fields.emplace_back(std::move(key), value);
        g_free(value);
    }
    g_strfreev(lines);
    return fields;
}

std::optional<std::string> HostEnvironment::os_pretty_name() const {
    auto fields = read_os_release();
    if (!fields) return std::nullopt;
    // Passes over empty values, so PRETTY_NAME="" falls back to NAME, joined with VERSION by a
    // space when there is one.
    auto find = [&](std::string_view key) -> std::optional<std::string> {
        for (const auto& [name, value] : *fields) {
            if (name == key && !value.empty()) return value;
        }
        return std::nullopt;
    };
    if (auto pretty = find("PRETTY_NAME")) return pretty;
    auto name = find("NAME");
    if (!name) return std::nullopt;
    if (auto version = find("VERSION")) return *name + " " + *version;
    return name;
}

}  // namespace vorna::host
