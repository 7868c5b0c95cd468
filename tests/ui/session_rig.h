#pragma once

// The main window wired as the program wires it: a core made by the real
// bootstrap against the service double (over a fresh data directory, with
// the fake Secret portal), a VornaWindow of the program's application, and
// the application's own session wiring between them. What the session
// surfaces and the wiring are tested against.
//
// The suite starts the double, the fake portal and the recording browser
// once (CoreRig::start_suite); each rig resets them. A rig ends by
// destroying its window and checking that nothing of the wiring kept the
// window alive or left a handler on a longer-lived object pointing at it.

#include <adwaita.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/session_wiring.h"
#include "desktop/file_credential_store.h"
#include "desktop/uri_opener.h"
#include "detail_rig.h"
#include "host/core_parts.h"
#include "ui/window.h"

namespace vorna::test::ui {

// The application of the test program, registered once, with the program's
// resource base path (the window finds its icons under it).
AdwApplication* session_application();

// A browser launcher that opens nothing: as when the desktop has no handler.
class FailingOpener final : public desktop::UriOpener {
  public:
    async::Task<desktop::UriOpenResult> open(std::string uri, GtkWindow* parent) override;
    std::vector<std::string> asked;
};

struct SessionRigOptions {
    // A bearer the double accepts, saved through the credential store.
    bool saved_bearer = false;
    // The core's browser launcher; the GTK one (the test's browser) when null.
    std::shared_ptr<desktop::UriOpener> opener;
    // Short, so that an unanswered portal ends a test in seconds.
    desktop::SecretRetrievalLimits secret_limits = {
        .timeouts = {.call_timeout_ms = 3000, .response_wait = std::chrono::seconds(3)}};
};

inline SessionRigOptions with_bearer() {
    SessionRigOptions options;
    options.saved_bearer = true;
    return options;
}
inline SessionRigOptions with_opener(std::shared_ptr<desktop::UriOpener> opener) {
    SessionRigOptions options;
    options.opener = std::move(opener);
    return options;
}

class SessionRig {
  public:
    explicit SessionRig(SessionRigOptions options = {});
    ~SessionRig();
    SessionRig(const SessionRig&) = delete;
    SessionRig& operator=(const SessionRig&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::shared_ptr<host::CoreParts>& parts() const { return parts_; }
    VornaWindow* window() const { return window_; }
    const std::string& token() const { return token_; }

    // The window, presented with its content `width` wide (the window is
    // on its starting page until wire()).
    VornaWindow* open_window(int width = 1000, int height = 700);
    // Gives the window's content `width` and lets it lay out again.
    void resize(int width, int height = 700);
    // The application's session wiring, as after a successful bootstrap.
    void wire(app::SessionWiringOptions options = {});

    // The visible page of "surfaces", and of the signed-out page's footer.
    std::string surface() const;
    std::string footer() const;
    bool wait_for_surface(const std::string& page,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool action_enabled(const char* name) const;
    void activate(const char* name);
    // Requests the double received since the rig began, to this endpoint.
    std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& endpoint) const;

    // Destroys the window, checks nothing of ours kept it or points at it,
    // and that it finalizes; then ends the wiring and the core's drivers.
    void close_window();

  private:
    std::string error_;
    std::string token_;
    std::unique_ptr<TempDir> data_;
    std::shared_ptr<host::CoreParts> parts_;
    VornaWindow* window_ = nullptr;
    int frame_ = 0;
    std::size_t first_request_ = 0;
};

// Writes the program's desktop entry where GIO looks for it (and waits
// until GIO lists it), or removes it (and waits until it is gone).
void install_program_entry();
void remove_program_entry();

// The labels shown as toasts over the window now.
std::vector<std::string> toast_titles(VornaWindow* window);

}  // namespace vorna::test::ui
