#pragma once

// A diagnostic run for finding out why desktop notifications do not show:
// prints which notification services are on the session bus, sends one
// notification with a default action and two buttons, prints every
// activation, withdraws it after 25 s and ends the program after 30 s.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>

namespace vorna::desktop {

struct ProbeOptions {
    std::chrono::seconds withdraw_after{25};
    std::chrono::seconds quit_after{30};
    // Where the lines go (without line ends); standard output by default.
    std::function<void(const std::string&)> print;
};

// The body of the application's "activate" handler under "--probe-notification".
void run_notification_probe(GApplication* application);
void run_notification_probe(GApplication* application, ProbeOptions options);

// "None" or Some("value"), as the probe prints an optional text.
std::string probe_debug_text(const char* value);

}  // namespace vorna::desktop
