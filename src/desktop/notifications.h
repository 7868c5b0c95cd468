#pragma once

// Desktop notifications through the program's GApplication (GNotification),
// and the "open-notification" action that brings a clicked one into the
// window. Texts from the service reach the notification server as plain text.
// Main thread only.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/enums.h"

namespace vorna::desktop {

struct DesktopAlert {
    std::string desktop_id;  // "notification-{id}": a second post replaces the first
    std::string title;
    std::string body;  // empty when the alert has none
    std::int64_t notification_id = 0;
    api::Priority priority = api::Priority::Normal;
};

DesktopAlert desktop_alert_for(std::int64_t notification_id, std::string title,
                               const std::optional<std::string>& body, api::Priority priority);

GNotificationPriority notification_priority(api::Priority priority);

class Notifier {
  public:
    virtual ~Notifier() = default;
    // Whether the system knows an application "{app id}.desktop".
    virtual bool has_desktop_entry() const = 0;
    virtual void post_desktop_alert(const DesktopAlert& alert) = 0;
    virtual void withdraw_desktop_alert(const std::string& desktop_id) = 0;
};

// The notifier that posts through `application` (the program's, registered
// on the session bus) and looks for the desktop entry of the program's id,
// or of `app_id`. It holds the application weakly: the application holds
// what holds the notifier. Once the application is gone (or when it is
// null) a post is dropped with a warning and a withdrawal does nothing.
std::shared_ptr<Notifier> notifier_new(GApplication* application);
std::shared_ptr<Notifier> notifier_new(GApplication* application, std::string app_id);

// Whether a body must be markup-escaped before GIO hands it on: true when
// GIO will talk to a freedesktop server that reads bodies as markup. Decided
// once per process, like GIO's own choice of backend.
bool notification_body_needs_escaping();

// Adds "open-notification" (int64 parameter) to the application. On
// activation it runs the application's activation and then hands the id to
// `open_in_window`, which finds the window; a missing parameter, another type
// or an application that is gone does nothing.
using OpenInWindow = std::function<void(GApplication* application, std::int64_t notification_id)>;
void add_open_notification_action(GApplication* application, OpenInWindow open_in_window);

}  // namespace vorna::desktop
