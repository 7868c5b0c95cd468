#pragma once

// The settings dialog's copy of the signed-in account, shown on its account
// web-link row: the user name as the row's title, the e-mail address and the
// plan name as its subtitle.
//
// The dialog owns one AccountModel for its lifetime. account_load_task fills
// it from the core when the dialog is bound and every time the core announces
// an account change; a failed load leaves the last account on the rows.
// Everything here runs on the main thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.h"
#include "core/vorna.h"
#include "host/core_watch.h"
#include "store/account_cache.h"

namespace vorna::host {

class SettingsDialogPort;

class AccountModel {
  public:
    // Puts `account` in place of the one held.
    void replace_account(store::CachedAccount account);

    // The username without Unicode white space at either end; none when the
    // model is empty or nothing remains.
    std::optional<std::string> account_name() const;
    // The e-mail address and the plan name joined as a list of the language
    // (two parts isolated and separated, one part as it is); none when the
    // model is empty or both parts are empty.
    std::optional<std::string> account_subtitle() const;

    const std::optional<store::CachedAccount>& account() const noexcept { return account_; }

  private:
    std::optional<store::CachedAccount> account_;
};

// `text` without Unicode White_Space characters at either end. Bytes that do
// not form UTF-8 are kept as they are.
std::string trim_unicode_white_space(std::string_view text);

// Loads the account (from the cache while it is fresh, else from the
// service); when the dialog is still there, puts it into the dialog's model
// and re-renders. A failure changes nothing and is not logged. The task holds
// the core.
async::Task<void> account_load_task(core::VornaHandle core, std::weak_ptr<SettingsDialogPort> dialog);

// Spawns account_load_task detached on the thread-default main context.
void spawn_account_load(core::VornaHandle core, std::weak_ptr<SettingsDialogPort> dialog);

// The dialog's binding to the core: loads once now and again whenever the
// account listeners fire (their idle callbacks run on the default main
// context and spawn the load there). Dropping the returned watch stops the
// reloads; loads already running finish against the weak dialog.
CoreWatch watch_account_for_dialog(const core::VornaHandle& core, std::weak_ptr<SettingsDialogPort> dialog);

}  // namespace vorna::host
