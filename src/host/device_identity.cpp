#include "host/device_identity.h"

#include <errno.h>
#include <glib.h>
#include <unistd.h>

#include <expected>

#include "base/log.h"
#include "desktop/bounded_file.h"
#include "desktop/packaging.h"

namespace vorna::host {

namespace {

constexpr std::string_view kApplicationId = "com.vornaapp.Vorna";
constexpr std::size_t kMaxIdLength = 255;
// Far more than the file ever holds (a comment and the id line), yet bounded.
constexpr std::size_t kMaxIdFileSize = std::size_t{64} * 1024;
// Constants of the build: a Flatpak copy derives another id than a copy on
// the host, as its data directory is another one too.
constexpr std::string_view kDerivationKeySuffix = "/device-id-derivation";
constexpr std::string_view kFlatpakDerivationKeySuffix = "/device-id-derivation-flatpak";
constexpr std::string_view kNoUsableIdLine = "it carries no usable id line";

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// The whole file as UTF-8 text, nothing when it does not exist, or the reason
// it could not be read. It is read at start-up on the main thread, so a FIFO,
// a device or a huge file in its place is a reason, found at once; a link to
// a regular file is followed as before.
std::expected<std::optional<std::string>, std::string> read_text_file(const std::string& path) {
    auto file = desktop::read_bounded_file(path, kMaxIdFileSize, desktop::LinkPolicy::Follow);
    if (!file) return std::unexpected(std::move(file.error().text));
    if (!file->has_value()) return std::optional<std::string>{};
    const std::string& text = **file;
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return std::unexpected(std::string("the file is not valid UTF-8 text"));
    }
    return std::move(*file);
}

// Writes a new id file; the id, or the reason it could not be kept.
std::expected<std::string, std::string> create_device_id_file(const std::string& path) {
    gchar* uuid = g_uuid_string_random();
    std::string id(uuid);
    g_free(uuid);
    gchar* directory = g_path_get_dirname(path.c_str());
    // The directory also holds the sealed credential and the cache: the user's alone.
    const int made = g_mkdir_with_parents(directory, 0700);
    const int mkdir_error = errno;
    g_free(directory);
    if (made != 0) return std::unexpected(std::string(g_strerror(mkdir_error)));
    const std::string content =
        "# Random designation for this device. Do not modify. Changing the contents\n"
        "# will make Vorna think this is a new device.\n"
        "id=" +
        id + "\n";
    GError* error = nullptr;
    const auto flags =
        static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE);
    if (!g_file_set_contents_full(path.c_str(), content.data(), static_cast<gssize>(content.size()), flags,
                                  0644, &error)) {
        std::string reason = error->message;
        g_error_free(error);
        return std::unexpected(std::move(reason));
    }
    return id;
}

std::optional<std::string> fallback_device_id(std::string_view application_id,
                                              const DeviceIdentityPaths& paths, bool flatpak, uid_t uid,
                                              const std::string& reason) {
    gchar* contents = nullptr;
    std::string machine_id;
    if (g_file_get_contents(paths.machine_id_path.c_str(), &contents, nullptr, nullptr)) {
        machine_id = std::string(trim(contents));
        g_free(contents);
    }
    if (machine_id.empty()) {
        log_warning(
            "no device id could be stored and none could be derived, so this machine registers nothing (" +
            reason + ")");
        return std::nullopt;
    }
    log_warning("no device id could be stored, so one is derived from this machine and user (" + reason +
                ")");
    return derived_device_id(application_id, machine_id, uid, flatpak);
}

}  // namespace

std::optional<std::string> id_suffix(std::string_view application_id) {
    if (!application_id.starts_with(kApplicationId)) return std::nullopt;
    const std::string_view rest = application_id.substr(kApplicationId.size());
    if (!rest.starts_with('.')) return std::nullopt;
    std::string suffix(rest.substr(1));
    for (char& c : suffix) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '.') c = '-';
    }
    return suffix;
}

std::string device_id_file_name(std::string_view application_id) {
    std::string name = "device-id";
    if (auto suffix = id_suffix(application_id)) name += "-" + *suffix;
    return name;
}

std::optional<std::string> parse_device_id_file(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line.starts_with('#') || !line.starts_with("id=")) {
            if (end == text.size()) break;
            continue;
        }
        // The first id line decides, usable or not.
        const std::string_view value = trim(line.substr(3));
        if (value.empty() || value.size() > kMaxIdLength) return std::nullopt;
        for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x21 || byte > 0x7E) return std::nullopt;
        }
        return std::string(value);
    }
    return std::nullopt;
}

std::string derived_device_id(std::string_view application_id, std::string_view machine_id, uid_t uid,
                              bool flatpak) {
    std::string key(application_id);
    key += flatpak ? kFlatpakDerivationKeySuffix : kDerivationKeySuffix;
    const std::string message = std::string(machine_id) + ":" + std::to_string(uid);
    gchar* hex =
        g_compute_hmac_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key.data()), key.size(),
                                reinterpret_cast<const guchar*>(message.data()), message.size());
    std::string id(hex);
    g_free(hex);
    return id;
}

DeviceIdentity device_identity(std::string_view application_id) {
    return device_identity(application_id, DeviceIdentityPaths{});
}

DeviceIdentity device_identity(std::string_view application_id, const DeviceIdentityPaths& paths) {
    const bool flatpak = desktop::packaging_kind(paths.flatpak_info_path) == desktop::PackagingKind::Flatpak;
    const uid_t uid = ::getuid();
    const std::string data_dir = paths.data_dir ? *paths.data_dir : std::string(g_get_user_data_dir());
    const std::string name = device_id_file_name(application_id);
    gchar* built = g_build_filename(data_dir.c_str(), "vorna", name.c_str(), nullptr);
    const std::string path(built);
    g_free(built);

    DeviceIdentity identity;
    identity.host_name = g_get_host_name();
    auto file = read_text_file(path);
    if (!file) {
        identity.device_id = fallback_device_id(application_id, paths, flatpak, uid, file.error());
    } else if (!file->has_value()) {
        auto created = create_device_id_file(path);
        identity.device_id = created
                                 ? std::optional(*created)
                                 : fallback_device_id(application_id, paths, flatpak, uid, created.error());
    } else if (auto id = parse_device_id_file(**file)) {
        identity.device_id = std::move(id);
    } else {
        // A file without a usable id is left as it is: rewriting it would make
        // this install a new device on every repair.
        identity.device_id =
            fallback_device_id(application_id, paths, flatpak, uid, std::string(kNoUsableIdLine));
    }
    return identity;
}

}  // namespace vorna::host
