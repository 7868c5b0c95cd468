#pragma once

// DesktopEntryInstaller: gives a copy started from a plain executable or an
// AppImage the desktop entry that desktop notifications need, through the
// DynamicLauncher portal (the desktop confirms, then installs).

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/task.h"
#include "desktop/portal_request.h"

namespace vorna::desktop {

struct DesktopEntryInstalled {};
struct DesktopEntryDeclined {};    // refused, cancelled, or no token came back
struct DesktopEntryUnanswered {};  // no answer within the time limit
struct DesktopEntryFailed {
    std::string text;
};
using DesktopEntryOutcome =
    std::variant<DesktopEntryInstalled, DesktopEntryDeclined, DesktopEntryUnanswered, DesktopEntryFailed>;

inline constexpr std::string_view kDesktopApplicationId = "com.vornaapp.Vorna";
inline constexpr std::string_view kLauncherIconResource =
    "/com/vornaapp/Vorna/hicolor/512x512/apps/com.vornaapp.Vorna.png";

// The Exec value that starts `program_path`, quoted and escaped as desktop
// entries require.
std::string exec_value(std::string_view program_path);
// The entry text for the application id, starting `exec`.
std::string desktop_entry_text(std::string_view application_id, std::string_view exec);
// The icon as PNG bytes at most 512 pixels on its longer side, or why not.
std::expected<std::vector<unsigned char>, std::string> launcher_icon_png(const std::string& resource_path);

struct DesktopEntryInstallerOptions {
    std::string application_id = std::string(kDesktopApplicationId);
    std::string icon_resource = std::string(kLauncherIconResource);
    PortalTimeouts timeouts;
};

class DesktopEntryInstaller {
  public:
    explicit DesktopEntryInstaller(DesktopEntryInstallerOptions options = {});
    const DesktopEntryInstallerOptions& options() const noexcept { return options_; }
    HandleTokenSource& tokens() noexcept { return *tokens_; }
    std::shared_ptr<HandleTokenSource> shared_tokens() const { return tokens_; }

  private:
    DesktopEntryInstallerOptions options_;
    std::shared_ptr<HandleTokenSource> tokens_;
};

// One install; the installer is shared by the window and each press of its
// button starts one.
async::Task<DesktopEntryOutcome> install_desktop_entry(std::shared_ptr<DesktopEntryInstaller> installer);

}  // namespace vorna::desktop
