#pragma once

// BackgroundPortal: asks the desktop, through the Background portal, to let
// the program run with no window and to start it at login, and tells the
// desktop what the program does meanwhile. Whether and when to ask is the
// residency's decision.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.h"
#include "desktop/packaging.h"
#include "desktop/portal_request.h"

namespace vorna::desktop {

// The desktop's answer.
struct BackgroundGrant {
    bool background = false;  // the program may run in the background
    bool autostart = false;   // the autostart state after the request
    friend bool operator==(const BackgroundGrant&, const BackgroundGrant&) = default;
};

class BackgroundPortal {
  public:
    virtual ~BackgroundPortal() = default;
    // A grant, or the failure's text when the portal could not be asked.
    virtual async::Task<std::expected<BackgroundGrant, std::string>> request_background(bool autostart,
                                                                                        bool hidden) = 0;
    virtual async::Task<void> set_background_status() = 0;
};

struct BackgroundPortalOptions {
    PortalTimeouts timeouts;
    std::string flatpak_info_path = std::string(kFlatpakInfoPath);
};

// The command the login autostart runs: under Flatpak "vorna --hidden" only
// for a hidden start (the sandbox knows its own command otherwise); elsewhere
// the AppImage or the running executable, with "--hidden" for a hidden start.
std::optional<std::vector<std::string>> background_command_line(bool hidden,
                                                                std::string_view flatpak_info_path);

class PortalBackground final : public BackgroundPortal {
  public:
    explicit PortalBackground(BackgroundPortalOptions options = {});

    async::Task<std::expected<BackgroundGrant, std::string>> request_background(bool autostart,
                                                                                bool hidden) override;
    async::Task<void> set_background_status() override;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace vorna::desktop
