/*
 * Drives xdotool as a blocking child process: the constructor finds and focuses the window, then
 * press() sends keys to whatever holds the X focus.
 */
#include "x11_keys.h"

#include <unistd.h>

#include <chrono>
#include <format>

#include "ui_harness.h"

namespace vorna::test::ui {

namespace {

// Splits `command` by shell quoting but starts no shell, so pipes and redirections won't work.
bool run(const std::string& command, std::string* out = nullptr) {
    gint status = 0;
    g_autofree char* printed = nullptr;
    const bool ran = g_spawn_command_line_sync(command.c_str(), &printed, nullptr, &status, nullptr);
    if (out != nullptr && printed != nullptr) *out = printed;
    return ran && status == 0;
}

}  // namespace

X11Keys::X11Keys(GtkWindow* window) : window_(window) {
    // The one visible window of this process; there is no window manager
    // to hand the focus over.
    std::string found;
    run(std::format("xdotool search --sync --onlyvisible --pid {}", ::getpid()), &found);
    const std::string first = found.substr(0, found.find('\n'));
    // Output "123\n456\n" leaves "123"; with no match the focus stays where it was.
    if (!first.empty()) run("xdotool windowfocus --sync " + first);
    wait_until([this] { return gtk_window_is_active(window_) != FALSE; }, std::chrono::seconds(2));
}

bool X11Keys::press(const std::string& keys) {
    const bool sent = run("xdotool key --delay 20 " + keys);
    wait_for_draw(GTK_WIDGET(window_));
    // The condition never holds, so this waits out the full 60 ms.
    wait_until([] { return false; }, std::chrono::milliseconds(60));
    return sent;
}

}  // namespace vorna::test::ui
