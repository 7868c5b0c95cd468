/*
 * Asks the Background portal on the session bus for leave to run without a window and to start at
 * login, and sends it a status text. The class methods only pass the shared state to free
 * coroutines, which keep their own reference to it, so a call under way does not depend on the
 * object staying alive. A request runs in a fixed order: bus, request object, call, wait for the
 * response. A failure before the wait gives an error text; after it the result is a grant, even
 * when the desktop refused.
 */
#include "desktop/background_portal.h"

#include <glib/gi18n-lib.h>

#include "base/log.h"

namespace vorna::desktop {

namespace {

constexpr const char* kBackgroundInterface = "org.freedesktop.portal.Background";

// The builder is opened with the definite type, so an empty vector still gives a valid empty
// array. The strings are copied into the variant, and words need not outlive the call.
VariantRef string_array(const std::vector<std::string>& words) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& word : words) g_variant_builder_add(&builder, "s", word.c_str());
    return VariantRef::adopt(g_variant_builder_end(&builder));
}

bool lookup_flag(GVariant* results, const char* key) {
    // GLib writes a gboolean, which is an int, through this pointer; a C++ bool would be too small
    // to receive it.
    gboolean value = FALSE;
    // A missing key or one of another type reads as false.
    if (!g_variant_lookup(results, key, "b", &value)) return false;
    return value != FALSE;
}

}  // namespace

struct PortalBackground::State {
    BackgroundPortalOptions options;
    // One source serves all requests made through the same object, so concurrent ones draw their
    // tokens from the same place.
    std::shared_ptr<HandleTokenSource> tokens = std::make_shared<HandleTokenSource>("vorna_autostart");
};

namespace {

using State = PortalBackground::State;

// The state is taken by value: the copy lives in the coroutine frame and stays valid across each
// suspension.
async::Task<std::expected<BackgroundGrant, std::string>> request_background_on(std::shared_ptr<State> state,
                                                                               bool autostart, bool hidden) {
    auto bus = co_await portal_session_bus();
    if (!bus) co_return std::unexpected(warn_background_unavailable(bus.error()));
    // The request has to exist before the call, because its handle token travels in the call's
    // options.
    auto request = PortalRequest::create(*bus, state->tokens->next());
    if (!request) co_return std::unexpected(warn_background_unavailable(std::nullopt));

    std::vector<std::pair<std::string, VariantRef>> entries;
    entries.emplace_back("reason", VariantRef::adopt(g_variant_new_string(
                                       g_dgettext(GETTEXT_PACKAGE, "settings_autostart_portal_reason"))));
    entries.emplace_back("autostart", VariantRef::adopt(g_variant_new_boolean(autostart)));
    // Without a command the entry is left out altogether, as for a visible start under Flatpak,
    // and the portal is left to its own default.
    if (auto command = background_command_line(hidden, state->options.flatpak_info_path)) {
        entries.emplace_back("commandline", string_array(*command));
    }
    auto options = handle_token_options_with(*request, std::move(entries));
    auto called =
        co_await portal_request_call(*bus, kBackgroundInterface, "RequestBackground",
                                     VariantRef::adopt(g_variant_new("(s@a{sv})", "", options.get())),
                                     state->options.timeouts.call_timeout_ms);
    if (!called) {
        // No response will be awaited after a failed call, so the request is released here and not
        // moved into the wait.
        request.reset();
        log_warning("the background portal is not answering (" + called.error() + ")");
        co_return std::unexpected(called.error());
    }
    const auto response = co_await await_portal_response(
        std::move(*request), state->options.timeouts.response_wait, state->options.timeouts.call_timeout_ms);
    const auto* answered = std::get_if<PortalAnswered>(&response);
    // Only code 0 is a success. With autostart true, a code of 1 falls through to a grant of false
    // and false; with autostart false, it gives false and true.
    if (answered != nullptr && answered->code == 0) {
        co_return BackgroundGrant{lookup_flag(answered->results.get(), "background"),
                                  lookup_flag(answered->results.get(), "autostart")};
    }
    // Refused, unreadable or unanswered: the autostart state did not change,
    // and each request asks to toggle it.
    co_return BackgroundGrant{false, !autostart};
}

// Every failure here ends in the log: the task carries no result, so a caller cannot tell whether
// the status was taken.
async::Task<void> set_background_status_on(std::shared_ptr<State> state) {
    auto bus = co_await portal_session_bus();
    if (!bus) {
        warn_background_unavailable(bus.error());
        co_return;
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(
        &builder, "{sv}", "message",
        g_variant_new_string(g_dgettext(GETTEXT_PACKAGE, "settings_background_portal_status")));
    // Building the argument tuple consumes the builder, so it needs no clearing afterwards,
    // whether or not the call succeeds.
    auto set = co_await portal_call(*bus, kBackgroundInterface, "SetStatus",
                                    VariantRef::adopt(g_variant_new("(a{sv})", &builder)),
                                    state->options.timeouts.call_timeout_ms);
    if (!set) log_message("the desktop took no background status (" + set.error() + ")");
}

}  // namespace

std::optional<std::vector<std::string>> background_command_line(bool hidden,
                                                                std::string_view flatpak_info_path) {
    if (runs_under_flatpak(flatpak_info_path)) {
        if (hidden) return std::vector<std::string>{"vorna", "--hidden"};
        return std::nullopt;
    }
    // Inside an AppImage the executable runs from a temporary mount that is gone after exit, so
    // the path of the image file comes first.
    std::optional<std::string> program = env_var_nonempty("APPIMAGE");
    if (!program) {
        if (auto executable = running_executable_path()) {
            // A file path may hold any bytes, but strings in a variant must be UTF-8; invalid
            // bytes are replaced before the path goes into the command.
            gchar* valid = g_utf8_make_valid(executable->data(), static_cast<gssize>(executable->size()));
            program = std::string(valid);
            g_free(valid);
        }
    }
    if (!program) return std::nullopt;
    std::vector<std::string> command{*program};
    if (hidden) command.emplace_back("--hidden");
    return command;
}

PortalBackground::PortalBackground(BackgroundPortalOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
}

async::Task<std::expected<BackgroundGrant, std::string>> PortalBackground::request_background(bool autostart,
                                                                                              bool hidden) {
    return request_background_on(state_, autostart, hidden);
}

async::Task<void> PortalBackground::set_background_status() {
    return set_background_status_on(state_);
}

}  // namespace vorna::desktop
