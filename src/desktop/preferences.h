#pragma once

// The user's preferences and the window state, kept in GSettings under the
// application's schema. Without a compiled schema the program still runs:
// every value then lives in memory for the process, so the interface behaves
// the same and only persistence is lost. No caller ever sees an error.
// Main thread only.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorna::desktop {

struct WindowGeometry {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool maximized = false;
    bool operator==(const WindowGeometry&) const = default;
};

// Where the store looks for its schema; the defaults are the program's.
struct SettingsStoreOptions {
    // Compiled-schema directory searched first (without its parents); the
    // build's own directory by default. Empty skips the step.
    std::optional<std::string> schema_dir;
    // Whether the system's schema sources are searched next.
    bool use_default_source = true;
    // Backend for the settings object; none means GSettings' default.
    GSettingsBackend* backend = nullptr;
};

class SettingsStore {
  public:
    explicit SettingsStore(GSettings* settings);  // takes the reference; null keeps memory
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    bool persistent() const { return settings_ != nullptr; }

    bool row_density_compact() const;
    WindowGeometry window_geometry() const;
    std::vector<std::string> tour_consumed() const;
    bool autostart_enabled() const;
    bool background_enabled() const;
    bool facets_shown() const;
    bool confirm_before_quitting() const;
    std::uint32_t tour_installed_release() const;

    void store_row_density(bool compact);
    void store_autostart(bool enabled);
    void store_background(bool enabled);
    void store_facets_shown(bool shown);
    void store_window_maximized(bool maximized);
    void store_confirm_before_quitting(bool confirm);
    void store_window_size(std::int32_t width, std::int32_t height);
    void store_tour_consumed(const std::vector<std::string>& ids);
    void store_tour_installed_release(std::uint32_t release);

    // Calls `callback` with the compact flag whenever the density changes,
    // for the life of the store.
    void watch_row_density(std::function<void(bool)> callback);

  private:
    static void on_density_changed(GSettings* settings, const char* key, gpointer data);

    GSettings* settings_ = nullptr;
    std::vector<std::unique_ptr<std::function<void(bool)>>> density_listeners_;
    std::vector<gulong> density_handlers_;

    std::vector<std::string> consumed_tours_;
    std::int32_t window_width_ = 0;
    std::int32_t window_height_ = 0;
    bool window_maximized_ = false;
    std::uint32_t tour_release_ = 0;
    bool compact_ = false;
    bool autostart_ = false;
    bool background_ = false;
    bool confirm_quit_ = true;
    bool facets_shown_ = true;
};

// Opens the store over the program's schema (the build's schema directory,
// then the system's sources), or in memory with one warning when none has it.
std::shared_ptr<SettingsStore> settings_store_open();
std::shared_ptr<SettingsStore> settings_store_open(const SettingsStoreOptions& options);

}  // namespace vorna::desktop
