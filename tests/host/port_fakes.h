#pragma once

// The window's and the settings dialog's ports as the tests stand them in:
// every method does nothing, and a test's recording fake overrides only the
// methods it records.

#include <optional>
#include <string>
#include <string_view>

#include "host/window_port.h"

namespace vorna::test {

class QuietWindowPort : public host::WindowPort {
  public:
    void mirror_session_state(const host::SessionView& /*view*/) override {}
    GtkWindow* parent_window() override { return nullptr; }
    void set_alerts_off(bool /*off*/) override {}
    void apply_hide_on_close(bool /*hide*/) override {}
    void set_available_update(std::optional<std::string> /*version*/) override {}
};

class QuietSettingsDialogPort : public host::SettingsDialogPort {
  public:
    void set_refreshing(bool /*refreshing*/) override {}
    void set_residency_switch(host::ResidencySwitch /*which*/, bool /*active*/) override {}
    void set_residency_switches_sensitive(bool /*sensitive*/) override {}
    void show_toast(std::string_view /*message_id*/) override {}
    GtkWindow* parent_window() override { return nullptr; }
    void replace_account(store::CachedAccount /*account*/) override {}
    void render_delivery_state() override {}
};

}  // namespace vorna::test
