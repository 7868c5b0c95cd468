#include "desktop/packaging.h"

#include <glib.h>
#include <sys/stat.h>

namespace vorna::desktop {

std::optional<std::string> env_var_nonempty(const char* name) {
    const char* value = g_getenv(name);
    if (value == nullptr || value[0] == '\0') return std::nullopt;
    if (!g_utf8_validate(value, -1, nullptr)) return std::nullopt;
    return std::string(value);
}

bool runs_under_flatpak(std::string_view flatpak_info_path) {
    const std::string path(flatpak_info_path);
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

PackagingKind packaging_kind(std::string_view flatpak_info_path) {
    if (runs_under_flatpak(flatpak_info_path)) return PackagingKind::Flatpak;
    if (env_var_nonempty("APPIMAGE")) return PackagingKind::AppImage;
    return PackagingKind::Other;
}

std::optional<std::string> running_executable_path() {
    GError* error = nullptr;
    gchar* target = g_file_read_link("/proc/self/exe", &error);
    if (target == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string path(target);
    g_free(target);
    return path;
}

}  // namespace vorna::desktop
