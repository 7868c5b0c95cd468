#pragma once

// A main window wired to a core against the service double, for the tests of
// the window's actions, writes and quitting: the fixture keeps one
// application and one double per program and one core per test (detail_rig),
// and gives the window the three session actions the host would add, with
// counters in place of the sign-in tasks. Real key presses go through the X
// server with xdotool, as a user's would.

#include <adwaita.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "detail_rig.h"
#include "host/session_controller.h"
#include "store/inbox.h"
#include "ui/window.h"
#include "ui_harness.h"

namespace vorna::test::ui {

// What the store's inbox shows now (the window's filter applied).
struct InboxNow {
    std::vector<std::int64_t> ids;
    std::int64_t unread_total = -1;
    std::int64_t total = -1;
};
InboxNow inbox_now(store::Inbox& inbox);

// Every window action the window and the host add, in the order they are added.
const std::vector<std::string>& window_action_names();

// The window's detailed actions whose accelerators the application holds
// ("win.refresh" → {"<Control>r", "F5"}).
std::vector<std::string> accels_of(GtkApplication* application, const std::string& detailed_action);

// Presses `keys` (xdotool's names: "ctrl+f", "F9", "Escape") on `window`
// through the X server, after giving it the keyboard focus.
void press_keys(GtkWindow* window, const std::string& keys);

// Runs a program (searched on PATH) and waits for it; false when it failed.
bool run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

// The X id of `window`'s surface, as xdotool and xprop name it.
std::string x_window_id(GtkWindow* window);

// Whether the window's toast overlay shows a toast with `text`.
bool shows_toast(VornaWindow* window, const std::string& text);

// The first button under `root` labelled `label`, or null.
GtkWidget* find_button(GtkWidget* root, const std::string& label);

// Counts the activations of one action of a group.
class ActivationCounter {
  public:
    ActivationCounter(GActionMap* map, const char* name);
    ~ActivationCounter();
    ActivationCounter(const ActivationCounter&) = delete;
    ActivationCounter& operator=(const ActivationCounter&) = delete;
    int count() const { return count_; }

  private:
    GAction* action_ = nullptr;
    gulong handler_ = 0;
    int count_ = 0;
};

class WiredWindowTest : public UiTest {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // A window presented with content `width` wide, wired to the rig's core,
    // with the session actions added, and mirroring `view`; a window of
    // `application` when given, else of the program's.
    VornaWindow* wired_window(int width, const host::SessionView& view,
                              AdwApplication* application = nullptr);
    // The same window without the core: what the window is before wiring.
    VornaWindow* unwired_window(int width, AdwApplication* application = nullptr);
    void resize(int width);
    void mirror(const host::SessionView& view);
    GtkWidget* content() const;
    bool enabled(const char* action) const;
    std::string tier() const;
    // Three unread notifications (11, 12, 13) on the service and in the cache.
    std::vector<std::int64_t> seed();
    InboxNow inbox() const { return inbox_now(*rig_->parts()->inbox); }
    // Destroys the window and checks nothing kept it alive.
    static void close_for_good(VornaWindow* window);

    static inline AdwApplication* application_ = nullptr;
    std::unique_ptr<CoreRig> rig_;
    VornaWindow* window_ = nullptr;
    int frame_ = 0;
    int log_ins_ = 0;
    int cancels_ = 0;
    int unlocks_ = 0;
};

}  // namespace vorna::test::ui
