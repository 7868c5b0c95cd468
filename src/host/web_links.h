#pragma once

// Web links: the settings dialog's rows that open the signed-in account's
// pages on the service's web site (account settings, notification sources,
// delivery destinations).
//
// The browser has to arrive signed in, so no fixed address is opened: the
// service is asked for a one-time hand-off address for the wanted page, and
// that address is opened. WebLinks tells the dialog which rows are busy or
// failed; open_web_link is the task behind one click.
//
// Everything here runs on the main thread. The hand-off address carries a
// secret: it is never logged, and only an https address with a host is
// handed to the desktop (a file:, smb: or custom-scheme address in a spoofed
// answer could otherwise start a local handler).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/task.h"
#include "core/core_error.h"
#include "core/vorna.h"
#include "desktop/uri_opener.h"

namespace vorna::host {

struct CoreParts;
class SettingsDialogPort;

enum class WebLinkKind : std::uint8_t {
    Account = 0,
    Sources = 1,
    Destinations = 2,
};

enum class WebLinkState : std::uint8_t {
    LinkIdle = 0,
    LinkOpening = 1,
    LinkFailed = 2,
};

// The page on the web site each row asks the hand-off to land on.
std::string_view web_link_return_path(WebLinkKind kind) noexcept;
// The dialog row's id ("settings_web_account", …).
std::string_view web_link_row_id(WebLinkKind kind) noexcept;

// The message id a failed row shows.
inline constexpr const char* kWebLinkFailedMessage = "settings_web_failed";

// Which rows are busy or failed: at most one entry per kind, in the order the
// kinds were first used. A kind without an entry is idle. Shared by reference
// between the dialog and the running tasks; main thread only.
class WebLinks {
  public:
    // False while the kind is opening (a second click does nothing);
    // otherwise the kind becomes LinkOpening and the answer is true.
    bool begin_web_link(WebLinkKind kind);
    // Quiet: the kind becomes LinkIdle; otherwise LinkFailed.
    void finish_web_link(WebLinkKind kind, bool quiet);

    WebLinkState state(WebLinkKind kind) const noexcept;
    const std::vector<std::pair<WebLinkKind, WebLinkState>>& entries() const noexcept { return entries_; }

  private:
    void set(WebLinkKind kind, WebLinkState state);

    std::vector<std::pair<WebLinkKind, WebLinkState>> entries_;
};

// The hand-off address as the service sent it, when it may be opened: https
// (any case) with a host. Plain http passes only while the core allows
// insecure addresses (loopback tests). Anything else is Serialization
// "unusable hand-off URL"; the error never carries the address.
core::CoreResult<std::string> usable_handoff_url(std::string url, bool allow_insecure = false);

// Asks the service for a hand-off address to the kind's page: the bearer,
// the return path checked as the API's value, POST "/auth/handoff". A refused
// bearer is rejected, so the session signs out. The task holds the core.
async::Task<core::CoreResult<std::string>> request_web_handoff(core::VornaHandle core, WebLinkKind kind);

// The task behind a click, after begin_web_link answered true: obtains the
// hand-off address, opens it in the browser with the dialog's window as the
// parent, records the outcome in `links` and re-renders the dialog when it is
// still there. A refused bearer leaves the row idle (the session is being
// signed out); any other failure, an unusable address or a failed launch
// marks it failed. Logs nothing.
async::Task<void> open_web_link(std::weak_ptr<CoreParts> parts, std::weak_ptr<SettingsDialogPort> dialog,
                                std::shared_ptr<WebLinks> links, WebLinkKind kind);

// The dialog's click on a row: begin_web_link, and when that answered true,
// spawns open_web_link detached on the thread-default main context. Answers
// whether a task was started.
bool click_web_link(std::weak_ptr<CoreParts> parts, std::weak_ptr<SettingsDialogPort> dialog,
                    const std::shared_ptr<WebLinks>& links, WebLinkKind kind);

}  // namespace vorna::host
