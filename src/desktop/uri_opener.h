#pragma once

// UriOpener: opens an address with the handler the desktop chose for it (the
// approval page of a sign-in, the help and download pages, links inside a
// notification, the support address).
//
// The opener logs nothing: the caller decides what a failure means and says
// so in its own words. A failure text never contains the address, because
// some addresses (a hand-off address) carry a secret.
//
// Only http and https addresses with a host, and mailto addresses, are handed
// to the desktop. Addresses reach the opener from the service and from
// notification content; a file:, custom-scheme or script address would let
// outside text start local programs with arguments of its choosing.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "async/task.h"

// The parent of a launch, a GtkWindow. This layer is built without GTK, so it
// only names the type; the GTK implementation is the one that uses it.
extern "C" {
typedef struct _GtkWindow GtkWindow;
}

namespace vorna::desktop {

// Nothing, or the failure text (for a refused launch, the GLib error's message).
using UriOpenResult = std::expected<void, std::string>;

// The text of a failure for an address outside the allowed kinds.
inline constexpr std::string_view kUriRefused =
    "refusing to open an address that is not http, https or mailto";

// Whether `uri` is an http or https address with a host, or a mailto address.
// The scheme is compared without regard to case.
bool uri_may_be_opened(std::string_view uri);

class UriOpener {
  public:
    virtual ~UriOpener() = default;
    // Opens `uri`; `parent` (may be null) becomes the launch's parent window.
    // Start it on the thread that runs the main context; it completes there.
    // Every call launches on its own, even for the same address twice.
    virtual async::Task<UriOpenResult> open(std::string uri, GtkWindow* parent) = 0;
};

}  // namespace vorna::desktop
