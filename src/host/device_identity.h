#pragma once

// The identity this install registers under: the host name as the device
// name, and a device id. The id is a random UUID kept in a small file in the
// user data directory; when no file can be kept, an id derived from the
// machine and the user (the same on every run); when even that is impossible,
// none.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vorna::host {

struct DeviceIdentity {
    std::string host_name;
    std::optional<std::string> device_id;
    friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

// Where device_identity looks; the defaults are the real places.
struct DeviceIdentityPaths {
    std::optional<std::string> data_dir;  // g_get_user_data_dir() when unset
    std::string machine_id_path = "/etc/machine-id";
    std::string flatpak_info_path = "/.flatpak-info";
};

// "devel" for "com.vornaapp.Vorna.Devel": what follows the program's id and a
// dot, lower-cased (ASCII) with dots made hyphens; nothing for any other id,
// the plain one included.
std::optional<std::string> id_suffix(std::string_view application_id);

// The device-id file's name: "device-id", or "device-id-{suffix}".
std::string device_id_file_name(std::string_view application_id);

// The id of the file's first "id=" line when it is usable; nothing otherwise.
std::optional<std::string> parse_device_id_file(std::string_view text);

// The id derived from the machine and the user: lower-case hex HMAC-SHA-256
// of "{machine id}:{uid}" under a key made from the application id.
std::string derived_device_id(std::string_view application_id, std::string_view machine_id, uid_t uid,
                              bool flatpak);

// Never fails; reads (and on first use writes) the device-id file.
DeviceIdentity device_identity(std::string_view application_id);
DeviceIdentity device_identity(std::string_view application_id, const DeviceIdentityPaths& paths);

}  // namespace vorna::host
