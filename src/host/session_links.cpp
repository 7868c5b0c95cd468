/*
 * Connects a rejected credential to the session and the window, and builds the drivers'
 * supervision from the core parts. A rejection may be reported on any thread, so the listener only
 * logs and queues an idle; the session and window are touched when that idle runs on the chosen
 * context. The callbacks hold weak references and skip whatever has gone by the time they run.
 */
#include "host/session_links.h"

#include <format>
#include <utility>

#include "base/log.h"
#include "core/credential_store.h"
#include "core/session.h"
#include "core/signals.h"
#include "host/crash_reporting.h"

namespace vorna::host {

namespace {

// Carried by one queued idle. Being weak, it does not prolong the life of the controller or the
// window while it waits.
struct RejectionHop {
    std::weak_ptr<SessionController> controller;
    std::weak_ptr<WindowPort> window;
};

gboolean run_rejection_hop(gpointer data) {
    const auto* hop = static_cast<RejectionHop*>(data);
    if (auto controller = hop->controller.lock()) {
        // The session is rejected even when the window is gone; the view is taken afterwards so
        // that the window sees the new state.
        core::session_reject(*controller->session());
        if (auto window = hop->window.lock()) window->mirror_session_state(controller->session_view());
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

void install_rejection_listener(CoreParts& parts, std::weak_ptr<WindowPort> window, GMainContext* context) {
    std::weak_ptr<SessionController> controller = parts.session_controller;
    GMainContext* target = context != nullptr ? g_main_context_ref(context) : nullptr;
    parts.credential_store->set_rejection_listener([controller, window = std::move(window),
                                                    target](core::RejectionKind kind) {
        log_message(std::format("credentials rejected by the server ({})", core::rejection_kind_text(kind)));
        GSource* idle = g_idle_source_new();
        g_source_set_priority(idle, G_PRIORITY_DEFAULT_IDLE);
        // Each rejection gets its own hop. GLib calls the destroy notify when the source is
        // destroyed, whether or not it ran, so the hop is not deleted in the callback.
        g_source_set_callback(idle, run_rejection_hop, new RejectionHop{controller, window},
                              [](gpointer data) { delete static_cast<RejectionHop*>(data); });
        g_source_attach(idle, target);
        // Attaching gave the context its own reference; this drops the creator's.
        g_source_unref(idle);
    });
}

std::shared_ptr<Supervision> supervision_for(const CoreParts& parts, CrashCapture capture) {
    if (!capture) {
        capture = [](const std::string& kind, const std::string& detail) {
            capture_crash_message(kind, detail);
        };
    }
    return supervision_new(
        parts.drivers, parts.clock,
        [core = std::weak_ptr<core::Vorna>(parts.core)] {
            if (auto held = core.lock()) core::request_reregistration(*held);
        },
        std::move(capture));
}

}  // namespace vorna::host
