#pragma once

// The host's two ways to the interface: one port to the main window and one
// to the preferences dialog.
//
// The host's models and tasks (the session tasks, the alerting set-up, the
// residency tasks, the update check, the web links, the account loads) act
// on the window or the dialog only through these. The window and the dialog
// each implement their port once, in the interface layer, holding the
// widget by a GWeakRef (a GObject cannot be the target of a weak_ptr): every
// method does nothing once the widget is gone. The widget keeps its port in
// a shared_ptr for its own life; the host holds the port weakly, so a task
// that outlives the widget finds the port expired, takes no further step on
// it and keeps nothing alive.
//
// Everything here is called on the main thread, from tasks and idle
// callbacks on the main context, never from inside the widget's own signal
// emission. What the host only reads about the session it asks the
// SessionController, not the window.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/uri_opener.h"
#include "host/residency.h"
#include "host/session_controller.h"
#include "store/account_cache.h"

namespace vorna::host {

class WindowPort {
  public:
    virtual ~WindowPort() = default;

    // Called by the session tasks (sign-in, its cancel, the stored-session
    // check, sign-out) and the credential-rejection hop, each time the
    // session controller answers a new view. The window shows the view's
    // surface with its texts, enables the actions that need a signed-in
    // session only while signed in, allows desktop alerts exactly while
    // signed in, records the signed-in flag in the residency record and
    // re-applies the hide-on-close rule, and posts its what's-new offer when
    // the view is signed in.
    virtual void mirror_session_state(const SessionView& view) = 0;

    // Asked by the tasks that start a browser (the sign-in's approval page)
    // right before the launch: the window to parent it on, or null when the
    // window is gone or not realized. The launch keeps its own reference.
    virtual GtkWindow* parent_window() = 0;

    // Called by update_alerting, at the wiring and at every later check of
    // the desktop entry: true shows the note that desktop alerts are off
    // (with its button that installs the entry), false hides it; the about
    // dialog's diagnostics, when open, follow.
    virtual void set_alerts_off(bool off) = 0;

    // Called by the residency tasks after every change of the grant, the
    // choice or the signed-in flag. hide == true: every window of the
    // application hides on close. hide == false: hide-on-close is cleared on
    // every window, and every window that is not visible is closed, so that
    // nothing lingers hidden once the program no longer runs in the
    // background. That close must leave alone a window that was never shown
    // (the window of a start with "--hidden" is not realized yet): closing
    // it would end the program at start. gtk_window_close() ignores an
    // unrealized window and really closes one hidden by a close request; a
    // destroy would do neither.
    virtual void apply_hide_on_close(bool hide) = 0;

    // Called by each update check of an AppImage build when it has run: a
    // version shows the update banner offering it, none hides the banner.
    virtual void set_available_update(std::optional<std::string> version) = 0;
};

class SettingsDialogPort {
  public:
    virtual ~SettingsDialogPort() = default;

    // Called by the residency task around the switch changes it makes
    // itself: while set, the dialog takes no change of its rows as the
    // user's (no handler writes a value back or starts a task). Set and
    // cleared in pairs, never across a wait.
    virtual void set_refreshing(bool refreshing) = 0;

    // Called by the residency task when the desktop answered (or did not):
    // the switch row of `which` shows `active`.
    virtual void set_residency_switch(ResidencySwitch which, bool active) = 0;

    // Called by the residency task at its end: both residency switch rows
    // (the dialog made them insensitive when the user changed one) become
    // sensitive again, or not.
    virtual void set_residency_switches_sensitive(bool sensitive) = 0;

    // Called by the residency task when a change did not go through: shows
    // the translation of `message_id` (domain "vorna") as a toast on the
    // dialog, as plain text.
    virtual void show_toast(std::string_view message_id) = 0;

    // Asked by the web-link task right before the browser starts: the
    // dialog's root when that is a GtkWindow, else null (also once the
    // dialog is gone). The launch keeps its own reference.
    virtual GtkWindow* parent_window() = 0;

    // Called by the account load when it got the account: the dialog keeps
    // it in its AccountModel in place of the one it held. A render follows.
    virtual void replace_account(store::CachedAccount account) = 0;

    // Called after an account load and after a web link finished: the
    // dialog renders its delivery, account and web-link rows again from the
    // current state, under its refreshing flag.
    virtual void render_delivery_state() = 0;
};

}  // namespace vorna::host
