#pragma once

// How this copy of the program runs, and the few facts about the running
// program that the portals need (its start command and environment).

#include <optional>
#include <string>
#include <string_view>

namespace vorna::desktop {

enum class PackagingKind { Flatpak, AppImage, Other };

// The file a Flatpak sandbox always carries at its root.
inline constexpr std::string_view kFlatpakInfoPath = "/.flatpak-info";

// The value of an environment variable when it is set, is valid UTF-8 and is
// not empty; nothing otherwise. Every variable the program acts on is read
// through this one rule.
std::optional<std::string> env_var_nonempty(const char* name);

// Flatpak when the Flatpak info file can be examined (following links),
// otherwise AppImage when APPIMAGE is non-empty text, otherwise Other.
// The path is a parameter so tests can point it elsewhere.
PackagingKind packaging_kind(std::string_view flatpak_info_path = kFlatpakInfoPath);

// Whether the Flatpak info file is there (the same check as packaging_kind).
bool runs_under_flatpak(std::string_view flatpak_info_path = kFlatpakInfoPath);

// The running executable's path as raw bytes (from /proc/self/exe); nothing
// when it cannot be read.
std::optional<std::string> running_executable_path();

}  // namespace vorna::desktop
