/*
 * Stores the user's preferences in GSettings when the application's schema is found, and otherwise
 * in members that live as long as the object. settings_store_open makes that choice once, and a
 * null settings_ marks the in-memory mode, which the getters and setters test for first. With
 * GSettings no copy is kept here: getters read the current value, and a refused write is logged
 * but not reported to the caller. Row density can also be watched; its listeners are called by the
 * GSettings signal in one mode and directly by the setter in the other.
 */
#include "desktop/preferences.h"

#include <string_view>

#include "base/log.h"
#include "config.h"

namespace vorna::desktop {

namespace {

// These names and their value types must match the installed schema. GSettings treats an unknown
// key as a programming error and aborts the process.
constexpr const char* kRowDensity = "row-density";
constexpr const char* kAutostart = "autostart";
constexpr const char* kBackground = "background";
constexpr const char* kWindowWidth = "window-width";
constexpr const char* kWindowHeight = "window-height";
constexpr const char* kWindowMaximized = "window-maximized";
constexpr const char* kFacetsShown = "facets-shown";
constexpr const char* kTourConsumed = "tour-consumed";
constexpr const char* kTourRelease = "tour-installed-release";
constexpr const char* kConfirmQuit = "confirm-before-quitting";

// GSettings reports a refused write only as FALSE, without an error: the
// only reason it gives is a key that is not writable.
void warn_not_persisted(std::string_view what) {
    // The caller's text must end with an open parenthesis, which this closes: "the row density did
    // not persist (" becomes "the row density did not persist (Can't set readonly key)".
    log_warning(std::string(what) + "Can't set readonly key)");
}

// Text other than "compact", and null too, counts as the rich density.
bool is_compact(const char* text) {
    return text != nullptr && std::string_view(text) == "compact";
}

// The null path makes GSettings use the path fixed in the schema, so the schema must have one. A
// null backend selects the default one. The caller owns the returned reference.
GSettings* settings_for(GSettingsSchema* schema, GSettingsBackend* backend) {
    return g_settings_new_full(schema, backend, nullptr);
}

}  // namespace

// Takes over the caller's reference without adding one; the destructor drops it. Null is valid and
// selects the in-memory mode.
SettingsStore::SettingsStore(GSettings* settings) : settings_(settings) {}

SettingsStore::~SettingsStore() {
    if (settings_ != nullptr) {
        // Others may hold references to the GSettings object, so it can outlive this store. Its
        // handlers point into density_listeners_ and must be disconnected before those listeners
        // are destroyed.
        for (const gulong handler : density_handlers_) {
            g_signal_handler_disconnect(settings_, handler);
        }
        g_object_unref(settings_);
    }
}

bool SettingsStore::row_density_compact() const {
    if (settings_ == nullptr) return compact_;
    gchar* text = g_settings_get_string(settings_, kRowDensity);
    const bool compact = is_compact(text);
    g_free(text);
    return compact;
}

WindowGeometry SettingsStore::window_geometry() const {
    if (settings_ == nullptr) return {window_width_, window_height_, window_maximized_};
    WindowGeometry geometry;
    geometry.width = g_settings_get_int(settings_, kWindowWidth);
    geometry.height = g_settings_get_int(settings_, kWindowHeight);
    geometry.maximized = g_settings_get_boolean(settings_, kWindowMaximized) != FALSE;
    return geometry;
}

std::vector<std::string> SettingsStore::tour_consumed() const {
    if (settings_ == nullptr) return consumed_tours_;
    std::vector<std::string> ids;
    gchar** values = g_settings_get_strv(settings_, kTourConsumed);
    // The array ends with a null pointer. Each string is copied into ids before g_strfreev
    // releases the originals.
    for (gchar** value = values; value != nullptr && *value != nullptr; ++value) {
        ids.emplace_back(*value);
    }
    g_strfreev(values);
    return ids;
}

bool SettingsStore::autostart_enabled() const {
    return settings_ == nullptr ? autostart_ : g_settings_get_boolean(settings_, kAutostart) != FALSE;
}

bool SettingsStore::background_enabled() const {
    return settings_ == nullptr ? background_ : g_settings_get_boolean(settings_, kBackground) != FALSE;
}

bool SettingsStore::facets_shown() const {
    return settings_ == nullptr ? facets_shown_ : g_settings_get_boolean(settings_, kFacetsShown) != FALSE;
}

bool SettingsStore::confirm_before_quitting() const {
    return settings_ == nullptr ? confirm_quit_ : g_settings_get_boolean(settings_, kConfirmQuit) != FALSE;
}

std::uint32_t SettingsStore::tour_installed_release() const {
    return settings_ == nullptr ? tour_release_ : g_settings_get_uint(settings_, kTourRelease);
}

void SettingsStore::store_row_density(bool compact) {
    if (settings_ == nullptr) {
        // The value is stored before the listeners run, so one that calls row_density_compact sees
        // the new value. Listeners are called even when the value did not change.
        compact_ = compact;
        // A copy, so a listener that registers another one cannot invalidate
        // the list being walked.
        std::vector<std::function<void(bool)>*> listeners;
        listeners.reserve(density_listeners_.size());
        // The raw pointers stay valid if the list grows, because growth moves the unique_ptrs and
        // not the functions they own. A listener added during the walk is not called for this
        // change.
        for (const auto& listener : density_listeners_) listeners.push_back(listener.get());
        for (auto* listener : listeners) (*listener)(compact);
        return;
    }
    // With GSettings the watchers hear of it through "changed::row-density".
    if (!g_settings_set_string(settings_, kRowDensity, compact ? "compact" : "rich")) {
        warn_not_persisted("the row density did not persist (");
    }
}

// Like its neighbours, this setter writes to one place only. After a refused write the old value
// stays in GSettings, and the getter goes on returning it.
void SettingsStore::store_autostart(bool enabled) {
    if (settings_ == nullptr) {
        autostart_ = enabled;
    } else if (!g_settings_set_boolean(settings_, kAutostart, enabled)) {
        warn_not_persisted("the autostart choice did not persist (");
    }
}

void SettingsStore::store_background(bool enabled) {
    if (settings_ == nullptr) {
        background_ = enabled;
    } else if (!g_settings_set_boolean(settings_, kBackground, enabled)) {
        warn_not_persisted("the run-in-background choice did not persist (");
    }
}

void SettingsStore::store_facets_shown(bool shown) {
    if (settings_ == nullptr) {
        facets_shown_ = shown;
    } else if (!g_settings_set_boolean(settings_, kFacetsShown, shown)) {
        warn_not_persisted("the filter column's state did not persist (");
    }
}

void SettingsStore::store_window_maximized(bool maximized) {
    if (settings_ == nullptr) {
        window_maximized_ = maximized;
    } else if (!g_settings_set_boolean(settings_, kWindowMaximized, maximized)) {
        warn_not_persisted("the window state did not persist (");
    }
}

// GSettings may hand writes to storage asynchronously, so this setter blocks in g_settings_sync
// until pending ones are done. The in-memory mode returns early because it has nothing to flush.
void SettingsStore::store_confirm_before_quitting(bool confirm) {
    if (settings_ == nullptr) {
        confirm_quit_ = confirm;
        return;
    }
    if (!g_settings_set_boolean(settings_, kConfirmQuit, confirm)) {
        warn_not_persisted("the quit-confirm choice did not persist (");
    }
    // The program may quit right after this choice: get it to disk first.
    g_settings_sync();
}

// The width is written first, and the || stops at a refusal, so the height is not attempted after
// a refused width. One warning covers either failure.
void SettingsStore::store_window_size(std::int32_t width, std::int32_t height) {
    if (settings_ == nullptr) {
        window_width_ = width;
        window_height_ = height;
        return;
    }
    // A height without its width would restore a distorted window.
    if (!g_settings_set_int(settings_, kWindowWidth, width) ||
        !g_settings_set_int(settings_, kWindowHeight, height)) {
        warn_not_persisted("the window size did not persist (");
    }
}

void SettingsStore::store_tour_consumed(const std::vector<std::string>& ids) {
    if (settings_ == nullptr) {
        consumed_tours_ = ids;
        return;
    }
    std::vector<const gchar*> values;
    // The extra slot is for the terminating null that GSettings expects: two ids need three slots.
    // An empty list becomes just the terminator and stores an empty array. The pointers borrow
    // from ids, which outlives the call.
    values.reserve(ids.size() + 1);
    for (const std::string& id : ids) values.push_back(id.c_str());
    values.push_back(nullptr);
    if (!g_settings_set_strv(settings_, kTourConsumed, values.data())) {
        warn_not_persisted("the tour history did not persist (");
    }
}

void SettingsStore::store_tour_installed_release(std::uint32_t release) {
    if (settings_ == nullptr) {
        tour_release_ = release;
    } else if (!g_settings_set_uint(settings_, kTourRelease, release)) {
        warn_not_persisted("the tour baseline did not persist (");
    }
}

// The signal carries only the key, so the new value is read again here. data is the address of one
// listener, and each listener has its own connection.
void SettingsStore::on_density_changed(GSettings* settings, const char* key, gpointer data) {
    gchar* text = g_settings_get_string(settings, key);
    const bool compact = is_compact(text);
    g_free(text);
    (*static_cast<std::function<void(bool)>*>(data))(compact);
}

// The callback is not called with the current value, only on later stores or changes. There is no
// way to remove it, so whatever it captures must stay valid as long as the store can call it.
void SettingsStore::watch_row_density(std::function<void(bool)> callback) {
    // Each function gets its own heap allocation because its address is passed to GLib as user
    // data and must not change when the vector grows.
    density_listeners_.push_back(std::make_unique<std::function<void(bool)>>(std::move(callback)));
    if (settings_ != nullptr) {
        density_handlers_.push_back(g_signal_connect(settings_, "changed::row-density",
                                                     G_CALLBACK(on_density_changed),
                                                     density_listeners_.back().get()));
    }
}

std::shared_ptr<SettingsStore> settings_store_open(const SettingsStoreOptions& options) {
    // g_settings_new aborts on a schema it cannot find, so look it up first.
    if (options.schema_dir && !options.schema_dir->empty()) {
        // No parent source is given, so this lookup covers the directory alone. If the directory
        // cannot be loaded or lacks the schema, control falls through to the default source.
        GSettingsSchemaSource* source =
            g_settings_schema_source_new_from_directory(options.schema_dir->c_str(), nullptr, TRUE, nullptr);
        if (source != nullptr) {
            GSettingsSchema* schema = g_settings_schema_source_lookup(source, VORNA_APP_ID, FALSE);
            // The schema found has its own reference, so the source is released here whether or
            // not the lookup succeeded.
            g_settings_schema_source_unref(source);
            if (schema != nullptr) {
                GSettings* settings = settings_for(schema, options.backend);
                g_settings_schema_unref(schema);
                return std::make_shared<SettingsStore>(settings);
            }
        }
    }
    if (options.use_default_source) {
        // Unlike the source opened from a directory, the default source is borrowed from GLib and
        // must not be released here.
        if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
            // TRUE extends the search to parent sources, since the default source chains the
            // system's and the user's data directories.
            if (GSettingsSchema* schema = g_settings_schema_source_lookup(source, VORNA_APP_ID, TRUE)) {
                GSettings* settings = settings_for(schema, options.backend);
                g_settings_schema_unref(schema);
                return std::make_shared<SettingsStore>(settings);
            }
        }
    }
    log_warning(std::string("no ") + VORNA_APP_ID +
                " settings schema is installed \u2014 preferences will not persist");
    // The result is never null: callers get a working store that forgets its values when
    // destroyed.
    return std::make_shared<SettingsStore>(nullptr);
}

std::shared_ptr<SettingsStore> settings_store_open() {
    // Only the directory is set; the backend and the use of the default source keep the values
    // SettingsStoreOptions starts with.
    SettingsStoreOptions options;
    options.schema_dir = VORNA_SCHEMA_DIR;
    return settings_store_open(options);
}

}  // namespace vorna::desktop
