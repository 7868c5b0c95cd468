#pragma once

// HostEnvironment: the one reader of the host that crash reporting, the
// bootstrap and the about dialog's diagnostics share, so that every
// environment variable the program acts on is read by the same rule.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorna::host {

class HostEnvironment {
  public:
    HostEnvironment() = default;
    // Another os-release file (tests).
    explicit HostEnvironment(std::string os_release_path) : os_release_path_(std::move(os_release_path)) {}

    // The value when the variable is set, is valid UTF-8 and is not empty.
    std::optional<std::string> env_var_nonempty(const char* name) const;

    // The os-release fields (KEY=value, quotes and escapes removed), in file
    // order; nothing when the file cannot be read. For diagnostics only.
    std::optional<std::vector<std::pair<std::string, std::string>>> read_os_release() const;
    // PRETTY_NAME, else NAME and VERSION, for the diagnostics line.
    std::optional<std::string> os_pretty_name() const;

    const std::string& os_release_path() const noexcept { return os_release_path_; }

  private:
    std::string os_release_path_ = "/etc/os-release";
};

}  // namespace vorna::host
