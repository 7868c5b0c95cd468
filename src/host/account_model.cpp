#include "host/account_model.h"

#include <glib.h>

#include <utility>
#include <vector>

#include "async/spawn.h"
#include "core/account_fetch.h"
#include "host/text_helpers.h"
#include "host/window_port.h"

namespace vorna::host {

std::string trim_unicode_white_space(std::string_view text) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();

    // Leading: step over white space characters from the front.
    const char* first = begin;
    while (first < end) {
        const gunichar c = g_utf8_get_char_validated(first, end - first);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !is_unicode_white_space(c))
            break;
        first = g_utf8_next_char(first);
    }

    // Trailing: walk the characters once and remember where the last
    // character that is not white space ends.
    const char* last_end = first;
    for (const char* p = first; p < end;) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            // Not UTF-8: keep the byte, never count it as white space.
            ++p;
            last_end = p;
            continue;
        }
        const char* next = g_utf8_next_char(p);
        if (!is_unicode_white_space(c)) last_end = next;
        p = next;
    }
    return std::string(first, last_end);
}

void AccountModel::replace_account(store::CachedAccount account) {
    account_ = std::move(account);
}

std::optional<std::string> AccountModel::account_name() const {
    if (!account_) return std::nullopt;
    std::string name = trim_unicode_white_space(account_->username);
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> AccountModel::account_subtitle() const {
    if (!account_) return std::nullopt;
    const std::vector<std::optional<std::string>> parts{account_->email.value_or(std::string{}),
                                                        account_->plan_name};
    std::string joined = join_with_separator(parts, false);
    if (joined.empty()) return std::nullopt;
    return joined;
}

async::Task<void> account_load_task(core::VornaHandle core, std::weak_ptr<SettingsDialogPort> weak_dialog) {
    auto loaded = co_await core::load_account(std::move(core));
    // A failure keeps whatever the rows show; the next announcement loads again.
    if (!loaded) co_return;
    if (auto dialog = weak_dialog.lock()) {
        dialog->replace_account(std::move(*loaded));
        dialog->render_delivery_state();
    }
}

void spawn_account_load(core::VornaHandle core, std::weak_ptr<SettingsDialogPort> dialog) {
    async::spawn_local(account_load_task(std::move(core), std::move(dialog))).detach();
}

CoreWatch watch_account_for_dialog(const core::VornaHandle& core, std::weak_ptr<SettingsDialogPort> dialog) {
    CoreWatch watch = watch_settings_feed(*core);
    // The core keeps the listener, the listener the slot: a weak core here
    // keeps that from becoming a cycle while the watch lives.
    // A dialog that is gone by the time the idle runs starts no load.
    bind_callback(watch,
                  make_weak_hop<SettingsDialogPort>(
                      dialog, [weak_core = std::weak_ptr<core::Vorna>(core), dialog](SettingsDialogPort&) {
                          if (auto strong = weak_core.lock()) spawn_account_load(std::move(strong), dialog);
                      }));
    spawn_account_load(core, std::move(dialog));
    return watch;
}

}  // namespace vorna::host
