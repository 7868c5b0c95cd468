#include "desktop/uri_opener.h"

#include <gio/gio.h>

#include <string>

namespace vorna::desktop {

bool uri_may_be_opened(std::string_view uri) {
    const std::string text(uri);
    // The desktop picks the handler by the scheme as GLib reads it from the
    // raw text, so decide on that same reading.
    g_autofree char* scheme = g_uri_parse_scheme(text.c_str());
    if (scheme == nullptr) return false;
    const bool web = g_ascii_strcasecmp(scheme, "https") == 0 || g_ascii_strcasecmp(scheme, "http") == 0;
    const bool mail = g_ascii_strcasecmp(scheme, "mailto") == 0;
    if (!web && !mail) return false;

    // Relaxed and undecoded: links from notification content are not always
    // strictly formed, and only the host and path matter here.
    const auto flags = static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED);
    GUri* parsed = g_uri_parse(text.c_str(), flags, nullptr);
    if (parsed == nullptr) return false;
    bool allowed = false;
    if (web) {
        const char* host = g_uri_get_host(parsed);
        allowed = host != nullptr && host[0] != '\0';
    } else {
        // A mailto address names its recipient in the path.
        const char* path = g_uri_get_path(parsed);
        allowed = path != nullptr && path[0] != '\0';
    }
    g_uri_unref(parsed);
    return allowed;
}

}  // namespace vorna::desktop
