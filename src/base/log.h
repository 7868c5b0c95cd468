#pragma once

// The program's one way into the GLib log: domain "vorna", the message always
// passed through "%s" so a text from outside can never act as a format.
// Never hand it a bearer, a device code, a sealed key or a hand-off address.

#include <glib.h>

#include <string>
#include <string_view>

namespace vorna {

inline void log_at(GLogLevelFlags level, std::string_view message) {
    const std::string text(message);
    g_log("vorna", level, "%s", text.c_str());
}

inline void log_critical(std::string_view message) {
    log_at(G_LOG_LEVEL_CRITICAL, message);
}
inline void log_warning(std::string_view message) {
    log_at(G_LOG_LEVEL_WARNING, message);
}
inline void log_message(std::string_view message) {
    log_at(G_LOG_LEVEL_MESSAGE, message);
}
inline void log_debug(std::string_view message) {
    log_at(G_LOG_LEVEL_DEBUG, message);
}

}  // namespace vorna
