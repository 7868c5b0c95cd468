// The one adapter through which the host reaches the main window. A GObject
// cannot be the target of a weak_ptr, so the port holds the window weakly
// itself, and every method does nothing once the window is gone; the window
// keeps its port for its own life and the host holds the port weakly.

#include "host/window_port.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ui/window_private.h"

namespace vorna::ui {

namespace {

class MainWindowPort final : public host::WindowPort {
  public:
    explicit MainWindowPort(VornaWindow* window) : window_(window) {}

    void mirror_session_state(const host::SessionView& view) override {
        if (g_autoptr(VornaWindow) window = window_.get()) window_mirror_session_state(window, view);
    }

    GtkWindow* parent_window() override {
        g_autoptr(VornaWindow) window = window_.get();
        if (window == nullptr || !gtk_widget_get_realized(GTK_WIDGET(window))) return nullptr;
        // The window lives on after this reference goes: the caller's launch
        // takes its own.
        return GTK_WINDOW(window);
    }

    void set_alerts_off(bool off) override {
        if (g_autoptr(VornaWindow) window = window_.get()) window_set_alerts_off(window, off);
    }

    void apply_hide_on_close(bool hide) override {
        g_autoptr(VornaWindow) window = window_.get();
        if (window == nullptr) return;
        if (GtkApplication* application = gtk_window_get_application(GTK_WINDOW(window))) {
            ui::apply_hide_on_close(application, hide);
        }
    }

    void set_available_update(std::optional<std::string> version) override {
        if (g_autoptr(VornaWindow) window = window_.get())
            window_set_available_update(window, std::move(version));
    }

  private:
    WeakWindow window_;
};

}  // namespace

std::shared_ptr<host::WindowPort> window_port(VornaWindow* window) {
    std::shared_ptr<host::WindowPort>& port = state_of(window).wiring.port;
    if (!port) port = std::make_shared<MainWindowPort>(window);
    return port;
}

}  // namespace vorna::ui
