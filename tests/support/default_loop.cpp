/*
 * Spins the GLib default main context with a timeout source as the time limit and a short tick
 * that forces the condition to be asked again.
 */
#include "default_loop.h"

#include <glib.h>

namespace vorna::test {

bool iterate_default_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    bool timed_out = false;
    const guint timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out);
    const guint recheck = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(recheck);
    // A timer that fired has already removed itself, and removing its id again would make GLib log
    // a critical.
    if (!timed_out) g_source_remove(timer);
    return done();
}

void drain_default_context() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace vorna::test
