#pragma once

// The browser launcher of the program with a window: a UriOpener over GTK's
// URI launcher, which goes through the OpenURI portal inside a sandbox and
// through GIO's default handler for the scheme outside one. The parent window
// is referenced from the call of open() until the launch has finished.

#include <memory>

#include "desktop/uri_opener.h"

namespace vorna::desktop {

class GtkUriOpener final : public UriOpener {
  public:
    async::Task<UriOpenResult> open(std::string uri, GtkWindow* parent) override;
};

std::shared_ptr<UriOpener> gtk_uri_opener_new();

}  // namespace vorna::desktop
