/*
 * Turns a click on a settings row into a browser launch, with a small state table that stops a row
 * from being started twice. click_web_link marks the kind as opening and spawns open_web_link,
 * which gets a checked address through request_web_handoff, passes it to the opener and records
 * the outcome. After begin_web_link has answered true, finish_web_link must follow, because the
 * kind refuses clicks until then. The task holds the core parts and the dialog weakly but WebLinks
 * strongly, so the outcome can be recorded even after the dialog has gone.
 */
#include "host/web_links.h"

#include <algorithm>
#include <utility>

#include "api/auth_records.h"
#include "api/constrained_text.h"
#include "async/spawn.h"
#include "core/bearer.h"
#include "core/endpoints.h"
#include "core/urls.h"
#include "core/vorna.h"
#include "host/core_parts.h"
#include "host/window_port.h"

namespace vorna::host {

std::string_view web_link_return_path(WebLinkKind kind) noexcept {
    switch (kind) {
        case WebLinkKind::Account:
            return "/settings";
        case WebLinkKind::Sources:
            return "/settings/sources";
        case WebLinkKind::Destinations:
            return "/settings/destinations";
    }
    // Reached only by a value outside the enumerators, which falls back to the account page.
    return "/settings";
}

std::string_view web_link_row_id(WebLinkKind kind) noexcept {
    switch (kind) {
        case WebLinkKind::Account:
            return "settings_web_account";
        case WebLinkKind::Sources:
            return "settings_web_sources";
        case WebLinkKind::Destinations:
            return "settings_web_destinations";
    }
    return "settings_web_account";
}

bool WebLinks::begin_web_link(WebLinkKind kind) {
    // Only LinkOpening blocks: a failed kind may start again, and the new attempt replaces its
    // LinkFailed.
    if (state(kind) == WebLinkState::LinkOpening) return false;
    set(kind, WebLinkState::LinkOpening);
    return true;
}

void WebLinks::finish_web_link(WebLinkKind kind, bool quiet) {
    set(kind, quiet ? WebLinkState::LinkIdle : WebLinkState::LinkFailed);
}

WebLinkState WebLinks::state(WebLinkKind kind) const noexcept {
    const auto found = std::ranges::find(entries_, kind, &std::pair<WebLinkKind, WebLinkState>::first);
    return found == entries_.end() ? WebLinkState::LinkIdle : found->second;
}

void WebLinks::set(WebLinkKind kind, WebLinkState state) {
    // Changing the entry in place keeps one per kind and the order of first use: Sources, Account,
    // then Sources again leaves Sources first.
    const auto found = std::ranges::find(entries_, kind, &std::pair<WebLinkKind, WebLinkState>::first);
    if (found == entries_.end()) {
        entries_.emplace_back(kind, state);
    } else {
        found->second = state;
    }
}

core::CoreResult<std::string> usable_handoff_url(std::string url, bool allow_insecure) {
    const auto parts = core::split_url(url);
    // The order of the tests matters: the parts and the host are each checked for presence before
    // they are dereferenced.
    const bool usable = parts && parts->host && !parts->host->empty() &&
                        (parts->scheme == "https" || (allow_insecure && parts->scheme == "http"));
    if (!usable) return std::unexpected(core::CoreError::serialization("unusable hand-off URL"));
    return url;
}

async::Task<core::CoreResult<std::string>> request_web_handoff(core::VornaHandle core, WebLinkKind kind) {
    auto bearer = co_await core::bearer_token(core);
    if (!bearer) co_return std::unexpected(std::move(bearer.error()));

    auto path = api::parse_return_to_path(web_link_return_path(kind));
    if (!path) co_return std::unexpected(core::invalid_parameters_error(std::string(path.error())));

    auto reply = co_await core::call_web_handoff(core, *bearer, api::WebHandoffInput{std::move(*path)});
    if (!reply) {
        // Runs before the next line moves the error out, and gets the same bearer that the request
        // was sent with.
        core::reject_refused_bearer(*core, reply.error(), *bearer);
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return usable_handoff_url(std::move(reply->handoff_url), core->config.allow_insecure);
}

async::Task<void> open_web_link(std::weak_ptr<CoreParts> weak_parts,
                                std::weak_ptr<SettingsDialogPort> weak_dialog,
                                std::shared_ptr<WebLinks> links, WebLinkKind kind) {
    core::VornaHandle core;
    std::shared_ptr<desktop::UriOpener> opener;
    // The two members are copied out and the lock ends with this block, so the waits below do not
    // keep CoreParts itself alive.
    if (auto parts = weak_parts.lock()) {
        core = parts->core;
        opener = parts->uri_opener;
    }

    bool quiet = false;
    if (core && opener) {
        auto address = co_await request_web_handoff(core, kind);
        if (!address) {
            // A refused bearer signs the session out; the row says nothing about it.
            quiet = core::is_bearer_refusal(address.error().kind);
        } else {
            async::Task<desktop::UriOpenResult> launch;
            if (auto dialog = weak_dialog.lock()) {
                // The opener holds the parent from here on, so the dialog is
                // not kept alive while the browser starts.
                launch = opener->open(std::move(*address), dialog->parent_window());
            } else {
                // A dialog closed during the request does not cancel the launch; the browser just
                // gets no parent window.
                launch = opener->open(std::move(*address), nullptr);
            }
            // The opener's text is dropped: the row shows its own message.
            quiet = (co_await std::move(launch)).has_value();
        }
    }
    // Without the core parts (the application is shutting down) the row
    // cannot open anything: it ends failed rather than busy for ever.

    links->finish_web_link(kind, quiet);
    // Locked afresh because the dialog may have gone during the waits, and rendered only after the
    // outcome is recorded, so the row shows the new state.
    if (auto dialog = weak_dialog.lock()) dialog->render_delivery_state();
}

bool click_web_link(std::weak_ptr<CoreParts> parts, std::weak_ptr<SettingsDialogPort> dialog,
                    const std::shared_ptr<WebLinks>& links, WebLinkKind kind) {
    // Marked before the task is spawned, so a second click is refused even if the task has not run
    // yet.
    if (!links->begin_web_link(kind)) return false;
    async::spawn_local(open_web_link(std::move(parts), std::move(dialog), links, kind)).detach();
    return true;
}

}  // namespace vorna::host
