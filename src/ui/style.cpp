#include "ui/style.h"

#include <array>
#include <atomic>
#include <mutex>

#include "config.h"

namespace vorna::ui {

namespace {

// GTK_STYLE_PROVIDER_PRIORITY_APPLICATION, as the sheet's rules must win over
// the theme's.
constexpr guint kPriority = GTK_STYLE_PROVIDER_PRIORITY_APPLICATION;

std::once_flag style_sheet_once;
std::atomic<GtkCssProvider*> style_sheet{nullptr};

// One per thread: in practice only the main thread ever sets the rule.
thread_local GtkCssProvider* pinned_provider = nullptr;

}  // namespace

void install_style_sheet() {
    std::call_once(style_sheet_once, [] {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return;
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_resource(provider, VORNA_RESOURCE_BASE_PATH "/style.css");
        gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider), kPriority);
        // The display keeps the provider for the rest of the process.
        style_sheet.store(provider);
        g_object_unref(provider);
    });
}

std::string pinned_type_rule(double scale) {
    if (!(scale > 1.5)) return {};
    std::array<char, G_ASCII_DTOSTR_BUF_SIZE> percent{};
    g_ascii_formatd(percent.data(), static_cast<int>(percent.size()), "%.4f", 1.5 / scale * 100.0);
    return std::string(".vorna-pinned-type { font-size: ") + percent.data() + "%; }";
}

void set_pinned_type_scale(GdkDisplay* display, double scale) {
    if (pinned_provider == nullptr) {
        pinned_provider = gtk_css_provider_new();
        gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(pinned_provider), kPriority);
    }
    gtk_css_provider_load_from_string(pinned_provider, pinned_type_rule(scale).c_str());
}

GtkCssProvider* installed_style_sheet() {
    return style_sheet.load();
}

GtkCssProvider* pinned_type_provider() {
    return pinned_provider;
}

}  // namespace vorna::ui
