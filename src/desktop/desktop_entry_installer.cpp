/*
 * Installs a launcher entry for the running program through the DynamicLauncher portal. The entry
 * text and a PNG icon of limited size are prepared first, so a local failure ends the work before
 * the bus is touched. PrepareInstall then takes the icon, its response brings a token, and Install
 * needs that token along with the entry text. The outcome tells apart a failure, no answer, and an
 * answer without a usable token, which counts as declined.
 */
#include "desktop/desktop_entry_installer.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>

#include "base/log.h"
#include "desktop/packaging.h"

namespace vorna::desktop {

namespace {

constexpr const char* kLauncherInterface = "org.freedesktop.portal.DynamicLauncher";
constexpr int kLongestIconSide = 512;
constexpr std::string_view kIconMissing = "the app icon is not in this binary's resources";

constexpr std::string_view kTemplate =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Vorna\n"
    "Comment=Push notifications for your desktop\n"
    "# The launcher overview matches only Name and Keywords, so these make the\n"
    "# program findable by what someone types; translations add words in\n"
    "# their own language.\n"
    "Keywords=notification;notifications;alert;alerts;push;vorna;\n"
    "Exec=@EXEC@\n"
    "Icon=com.vornaapp.Vorna\n"
    "Terminal=false\n"
    "Categories=Network;\n"
    "StartupNotify=true\n"
    "# StartupWMClass matches the X11 class hint, which GTK fills from the\n"
    "# program name (the executable's base name). The application id reaches\n"
    "# the desktop another way: through _GTK_APPLICATION_ID on X11 and as the\n"
    "# app id on Wayland.\n"
    "StartupWMClass=vorna\n"
    "SingleMainWindow=true\n"
    "X-GNOME-UsesNotifications=true\n";

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again: "a" to "aa" turns "a-a" into "aa-aa" and stops. The pattern must not be empty,
// as it would match forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Hands the text back so that the caller can log it and put it into the outcome in one expression.
std::string log_install_failure(const std::string& error) {
    log_warning("the dynamic launcher portal did not install an entry (" + error + ")");
    return error;
}

std::optional<std::string> program_path() {
    if (auto appimage = env_var_nonempty("APPIMAGE")) return appimage;
    auto executable = running_executable_path();
    // A path that is not valid UTF-8 is refused and not repaired: the entry travels as a D-Bus
    // string, and an altered path would no longer name the program.
    if (!executable ||
        !g_utf8_validate(executable->data(), static_cast<gssize>(executable->size()), nullptr)) {
        return std::nullopt;
    }
    return executable;
}

}  // namespace

// Applies three layers in the reverse of the order a reader undoes them: percent signs doubled
// against field codes, quoting for Exec, then the escapes of the file format. The path /opt/my
// $app/100% becomes /opt/my $app/100%%, then "/opt/my \$app/100%%", and finally "/opt/my
// \\$app/100%%".
std::string exec_value(std::string_view program_path) {
    std::string doubled;
    for (const char c : program_path) {
        doubled += c;
        if (c == '%') doubled += '%';
    }
    constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`\f\r";
    std::string quoted;
    // A path without any reserved character stays unquoted.
    if (doubled.find_first_of(kReserved) != std::string::npos) {
        quoted += '"';
        for (const char c : doubled) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    } else {
        quoted = std::move(doubled);
    }
    std::string escaped;
    // A raw newline would end the Exec line early. Backslashes added by the quoting are doubled
    // here too, so one backslash in the path comes out as four.
    for (const char c : quoted) {
        switch (c) {
            case '\t':
                escaped += "\\t";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            case '\\':
                escaped += "\\\\";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string desktop_entry_text(std::string_view application_id, std::string_view exec) {
    std::string text(kTemplate);
    // The id is replaced before the path goes in, so a path that happens to contain the id is left
    // as it is.
    replace_all(text, kDesktopApplicationId, application_id);
    replace_all(text, "@EXEC@", exec);
    if (application_id == kDesktopApplicationId) return text;
    // The class hint only matches the program's own id.
    std::string kept;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then lands past the end
        // and the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        if (!line.starts_with("StartupWMClass=")) {
            kept += line;
            kept += '\n';
        }
        start = end + 1;
    }
    return kept;
}

std::expected<std::vector<unsigned char>, std::string> launcher_icon_png(const std::string& resource_path) {
    const auto missing = [] { return std::unexpected(std::string(kIconMissing)); };
    GBytes* bytes = g_resources_lookup_data(resource_path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) return missing();
    gsize size = 0;
    const auto* data = static_cast<const guchar*>(g_bytes_get_data(bytes, &size));
    // The bytes are copied so that the resource can be released at once and the original can still
    // be returned below.
    std::vector<unsigned char> original(data, data + size);
    g_bytes_unref(bytes);

    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool decoded = gdk_pixbuf_loader_write(loader, original.data(), original.size(), nullptr) &&
                         gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = decoded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf == nullptr) {
        // A loader has to be closed before its last reference goes; closing it a second time does
        // nothing.
        if (!decoded) gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        return missing();
    }
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    // An icon that already fits is returned with the resource's own bytes, not encoded again.
    if (width <= kLongestIconSide && height <= kLongestIconSide) {
        g_object_unref(loader);
        return original;
    }
    // The longer side becomes 512 and the other follows in proportion: 1024 by 768 gives 512 by
    // 384. For 2000 by 1 the height rounds to 0, and the lower limit of 1 keeps the size valid for
    // scaling.
    const double longer = std::max(width, height);
    const int scaled_width = std::max(1, static_cast<int>(std::lround(width * kLongestIconSide / longer)));
    const int scaled_height = std::max(1, static_cast<int>(std::lround(height * kLongestIconSide / longer)));
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, scaled_width, scaled_height, GDK_INTERP_BILINEAR);
    // The loader owns the decoded image, so it may go only after the scaled copy is made.
    g_object_unref(loader);
    if (scaled == nullptr) return missing();
    gchar* buffer = nullptr;
    gsize buffer_size = 0;
    const bool encoded =
        gdk_pixbuf_save_to_bufferv(scaled, &buffer, &buffer_size, "png", nullptr, nullptr, nullptr);
    g_object_unref(scaled);
    if (!encoded) return missing();
    std::vector<unsigned char> png(buffer, buffer + buffer_size);
    g_free(buffer);
    return png;
}

DesktopEntryInstaller::DesktopEntryInstaller(DesktopEntryInstallerOptions options)
    : options_(std::move(options)), tokens_(std::make_shared<HandleTokenSource>("vorna_launcher")) {}

async::Task<DesktopEntryOutcome> install_desktop_entry(std::shared_ptr<DesktopEntryInstaller> installer) {
    // This reference points into the installer and stays valid across the suspensions because the
    // coroutine holds the shared pointer by value.
    const auto& options = installer->options();
    const auto program = program_path();
    if (!program) co_return DesktopEntryFailed{"this build cannot name the file that would start it"};
    const std::string entry = desktop_entry_text(options.application_id, exec_value(*program));

    auto png = launcher_icon_png(options.icon_resource);
    if (!png) co_return DesktopEntryFailed{png.error()};
    GBytes* icon_bytes = g_bytes_new(png->data(), png->size());
    GIcon* icon = g_bytes_icon_new(icon_bytes);
    g_bytes_unref(icon_bytes);
    auto serialized = VariantRef::adopt(g_icon_serialize(icon));
    g_object_unref(icon);
    if (!serialized) co_return DesktopEntryFailed{std::string(kIconMissing)};

    auto bus = co_await portal_session_bus();
    if (!bus) co_return DesktopEntryFailed{bus_failure_text(bus.error())};
    auto request = PortalRequest::create(*bus, installer->tokens().next());
    if (!request) co_return DesktopEntryFailed{bus_failure_text(std::nullopt)};

    auto handle_options = handle_token_options(*request);
    auto prepared = co_await portal_request_call(
        *bus, kLauncherInterface, "PrepareInstall",
        VariantRef::adopt(g_variant_new("(ssv@a{sv})", "", "Vorna", serialized.get(), handle_options.get())),
        options.timeouts.call_timeout_ms);
    if (!prepared) {
        request.reset();
        co_return DesktopEntryFailed{log_install_failure(prepared.error())};
    }
    const auto response = co_await await_portal_response(std::move(*request), options.timeouts.response_wait,
                                                         options.timeouts.call_timeout_ms);
    if (std::holds_alternative<PortalNoAnswer>(response)) co_return DesktopEntryUnanswered{};
    const auto* answered = std::get_if<PortalAnswered>(&response);
    // The token is borrowed from the response's results, so response must live until the Install
    // call has been built.
    const gchar* token = nullptr;
    // A non-zero code and a success that lacks a string token both end as declined.
    if (answered == nullptr || answered->code != 0 ||
        !g_variant_lookup(answered->results.get(), "token", "&s", &token)) {
        co_return DesktopEntryDeclined{};
    }
    const std::string desktop_file_id = options.application_id + ".desktop";
    // Install answers in its own method reply, with no separate response to wait for, so a plain
    // call is enough. The empty options array is given its element type, which GLib cannot infer
    // without an element.
    auto installed = co_await dbus_call(
        *bus, kPortalBusName, kPortalObjectPath, kLauncherInterface, "Install",
        VariantRef::adopt(g_variant_new("(sss@a{sv})", token, desktop_file_id.c_str(), entry.c_str(),
                                        g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0))),
        std::nullopt, options.timeouts.call_timeout_ms);
    if (!installed) co_return DesktopEntryFailed{log_install_failure(installed.error())};
    co_return DesktopEntryInstalled{};
}

}  // namespace vorna::desktop
