/*
 * Checks a settings store over four backings: no schema at all, the build's schema on a private
 * memory backend, the same schema on a backend that refuses writes, and a schema found through the
 * default source. Each test opens its own store, writes through it and reads the values back; the
 * fixture also looks underneath through a second settings object on the same backend. Log captures
 * prove which warnings appear and how often. Density listeners are called directly without a
 * schema, but through GSettings signals with one, so those tests drain the main context before
 * they look.
 */
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>

#include "config.h"
#include "desktop/preferences.h"
#include "test_log_capture.h"

namespace {

using vorna::desktop::SettingsStore;
using vorna::desktop::SettingsStoreOptions;
using vorna::desktop::WindowGeometry;
using vorna::test::LogCapture;

// Compared as a whole, so any change to the store's wording, including the dash, has to be made
// here too.
constexpr const char* kNoSchemaWarning =
    "no com.vornaapp.Vorna settings schema is installed \u2014 preferences will not persist";

// No directory and an empty one are different inputs, so the optional is passed on as it is. The
// backend is a plain pointer: callers that create one keep their own reference and release it
// after the store is gone.
SettingsStoreOptions options_for(std::optional<std::string> dir, bool use_default_source,
                                 GSettingsBackend* backend) {
    SettingsStoreOptions options;
    options.schema_dir = std::move(dir);
    options.use_default_source = use_default_source;
    options.backend = backend;
    return options;
}

// The default source is switched off, so the store finds no schema even on a machine where the
// program is installed, and falls back to keeping values in memory.
std::shared_ptr<SettingsStore> open_in_memory_only() {
    return vorna::desktop::settings_store_open(options_for("", false, nullptr));
}

TEST(PreferencesWithoutSchema, StartsAtTheDefaultsAndSaysSoOnce) {
    LogCapture log;
    auto store = open_in_memory_only();
    EXPECT_FALSE(store->persistent());
    // Comparing the whole list also proves that the warning came once and alone.
    EXPECT_EQ(log.texts_at(G_LOG_LEVEL_WARNING), std::vector<std::string>{kNoSchemaWarning});

    // These fallbacks match the schema's own defaults, which the read-only test further down reads
    // back. Changing one side without the other would make the program start differently without a
    // schema.
    EXPECT_TRUE(store->confirm_before_quitting());
    EXPECT_TRUE(store->facets_shown());
    EXPECT_FALSE(store->row_density_compact());
    EXPECT_FALSE(store->autostart_enabled());
    EXPECT_FALSE(store->background_enabled());
    EXPECT_EQ(store->window_geometry(), (WindowGeometry{0, 0, false}));
    EXPECT_EQ(store->tour_installed_release(), 0u);
    EXPECT_TRUE(store->tour_consumed().empty());
}

TEST(PreferencesWithoutSchema, KeepsWhatIsWrittenAndTellsDensityListenersInOrder) {
    auto store = open_in_memory_only();
    std::vector<std::string> heard;
    store->watch_row_density(
        [&](bool compact) { heard.push_back(std::string("a") + (compact ? "1" : "0")); });
    store->watch_row_density(
        [&](bool compact) { heard.push_back(std::string("b") + (compact ? "1" : "0")); });

    // The listeners run inside this call, in the order they were added; no main loop turn is
    // needed. Exactly two entries also mean that adding a listener does not call it.
    store->store_row_density(true);
    EXPECT_TRUE(store->row_density_compact());
    EXPECT_EQ(heard, (std::vector<std::string>{"a1", "b1"}));

    store->store_autostart(true);
    store->store_background(true);
    store->store_facets_shown(false);
    store->store_confirm_before_quitting(false);
    // Size and maximized state are stored separately but read back as one geometry, so the second
    // write must leave the first alone.
    store->store_window_size(800, 600);
    store->store_window_maximized(true);
    store->store_tour_consumed({"intro", "release-2"});
    store->store_tour_installed_release(1481);

    EXPECT_TRUE(store->autostart_enabled());
    EXPECT_TRUE(store->background_enabled());
    EXPECT_FALSE(store->facets_shown());
    EXPECT_FALSE(store->confirm_before_quitting());
    EXPECT_EQ(store->window_geometry(), (WindowGeometry{800, 600, true}));
    EXPECT_EQ(store->tour_consumed(), (std::vector<std::string>{"intro", "release-2"}));
    EXPECT_EQ(store->tour_installed_release(), 1481u);
}

// A store over the build's schema with a private memory backend, plus a
// settings object of the test's own on the same backend to look underneath.
class PreferencesWithSchema : public ::testing::Test {
  protected:
    // The store and the raw settings object share one backend, so what either writes the other can
    // read.
    void SetUp() override {
        backend_ = g_memory_settings_backend_new();
        store_ = vorna::desktop::settings_store_open(options_for(VORNA_SCHEMA_DIR, false, backend_));
        GSettingsSchemaSource* source =
            g_settings_schema_source_new_from_directory(VORNA_SCHEMA_DIR, nullptr, TRUE, nullptr);
        ASSERT_NE(source, nullptr);
        // FALSE restricts the lookup to the build's directory, so an installed copy of the schema
        // cannot stand in for a missing one.
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, VORNA_APP_ID, FALSE);
        ASSERT_NE(schema, nullptr);
        raw_ = g_settings_new_full(schema, backend_, nullptr);
        // The settings object keeps its own reference to the schema, so both lookup references can
        // go here.
        g_settings_schema_unref(schema);
        g_settings_schema_source_unref(source);
    }
    void TearDown() override {
        // The store goes first, since it uses the backend released last. This also runs when SetUp
        // stopped at a failed assertion, which is why raw_ may still be null.
        store_.reset();
        if (raw_ != nullptr) g_object_unref(raw_);
        g_object_unref(backend_);
    }

    GSettingsBackend* backend_ = nullptr;
    GSettings* raw_ = nullptr;
    std::shared_ptr<SettingsStore> store_;
};

TEST_F(PreferencesWithSchema, EveryKeyIsWrittenToGSettingsAndReadBack) {
    ASSERT_TRUE(store_->persistent());
    LogCapture log;
    // Defaults come from the schema.
    EXPECT_TRUE(store_->confirm_before_quitting());
    EXPECT_TRUE(store_->facets_shown());
    EXPECT_FALSE(store_->row_density_compact());

    store_->store_row_density(true);
    store_->store_autostart(true);
    store_->store_background(true);
    store_->store_facets_shown(false);
    store_->store_confirm_before_quitting(false);
    // The -1 must come back unchanged: sizes are neither clamped nor rejected.
    store_->store_window_size(1024, -1);
    store_->store_window_maximized(true);
    store_->store_tour_consumed({"a", "b"});
    // Larger than a signed 32-bit integer can hold (2,147,483,647) but within the unsigned range,
    // so a detour through int would show.
    store_->store_tour_installed_release(4000000000u);

    // Density is a boolean in the store but a text in the settings: true is written as "compact".
    // The getter returns a copy that has to be freed.
    gchar* density = g_settings_get_string(raw_, "row-density");
    EXPECT_STREQ(density, "compact");
    g_free(density);
    EXPECT_TRUE(g_settings_get_boolean(raw_, "autostart"));
    EXPECT_TRUE(g_settings_get_boolean(raw_, "background"));
    EXPECT_FALSE(g_settings_get_boolean(raw_, "facets-shown"));
    EXPECT_FALSE(g_settings_get_boolean(raw_, "confirm-before-quitting"));
    EXPECT_EQ(g_settings_get_int(raw_, "window-width"), 1024);
    EXPECT_EQ(g_settings_get_int(raw_, "window-height"), -1);
    EXPECT_TRUE(g_settings_get_boolean(raw_, "window-maximized"));
    EXPECT_EQ(g_settings_get_uint(raw_, "tour-installed-release"), 4000000000u);

    EXPECT_TRUE(store_->row_density_compact());
    EXPECT_TRUE(store_->autostart_enabled());
    EXPECT_TRUE(store_->background_enabled());
    EXPECT_FALSE(store_->facets_shown());
    EXPECT_FALSE(store_->confirm_before_quitting());
    EXPECT_EQ(store_->window_geometry(), (WindowGeometry{1024, -1, true}));
    EXPECT_EQ(store_->tour_consumed(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store_->tour_installed_release(), 4000000000u);
    EXPECT_TRUE(log.lines().empty());

    // An empty history is an empty string array, and reads back empty.
    store_->store_tour_consumed({});
    // Read as a raw value to see the type as well: with no elements, the array must still be a
    // string array.
    GVariant* consumed = g_settings_get_value(raw_, "tour-consumed");
    EXPECT_STREQ(g_variant_get_type_string(consumed), "as");
    EXPECT_EQ(g_variant_n_children(consumed), 0u);
    g_variant_unref(consumed);
    EXPECT_TRUE(store_->tour_consumed().empty());
}

TEST_F(PreferencesWithSchema, OnlyTheExactTextCompactIsCompact) {
    // The comparison is exact, so a capital letter or a trailing space is enough to read as not
    // compact, and so is an unknown word.
    for (const char* text : {"", "rich", "Compact", "compact ", "anything"}) {
        SCOPED_TRACE(text);
        g_settings_set_string(raw_, "row-density", text);
        EXPECT_FALSE(store_->row_density_compact());
    }
    g_settings_set_string(raw_, "row-density", "compact");
    EXPECT_TRUE(store_->row_density_compact());
}

TEST_F(PreferencesWithSchema, DensityWatchersHearEachChangeOnceThroughGSettings) {
    std::vector<bool> heard;
    store_->watch_row_density([&](bool compact) { heard.push_back(compact); });

    // The change signal arrives through the main context, so it has to be drained before looking.
    // One entry shows that the watcher is not called a second time directly by the store.
    store_->store_row_density(true);
    vorna::test::drain_main_context();
    EXPECT_EQ(heard, std::vector<bool>{true});

    // A change made outside the program arrives the same way.
    g_settings_set_string(raw_, "row-density", "rich");
    vorna::test::drain_main_context();
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

TEST(PreferencesNotWritable, EachRefusedWriteWarnsOnceAndChangesNothing) {
    // A key-file backend rooted elsewhere makes every key of the schema read-only.
    gchar* dir = g_dir_make_tmp("vorna-prefs-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    const std::string file = std::string(dir) + "/settings.ini";
    GSettingsBackend* backend = g_keyfile_settings_backend_new(file.c_str(), "/other/", nullptr);
    {
        // The store lives in a block of its own so that it is gone before the backend is released
        // and the directory removed.
        auto store = vorna::desktop::settings_store_open(options_for(VORNA_SCHEMA_DIR, false, backend));
        ASSERT_TRUE(store->persistent());

        struct Case {
            std::function<void(SettingsStore&)> write;
            std::string warning;
        };
        const std::vector<Case> cases = {
            {[](SettingsStore& s) { s.store_row_density(true); }, "the row density did not persist ("},
            {[](SettingsStore& s) { s.store_autostart(true); }, "the autostart choice did not persist ("},
            {[](SettingsStore& s) { s.store_background(true); },
             "the run-in-background choice did not persist ("},
            {[](SettingsStore& s) { s.store_window_size(10, 20); }, "the window size did not persist ("},
            {[](SettingsStore& s) { s.store_window_maximized(true); }, "the window state did not persist ("},
            {[](SettingsStore& s) { s.store_facets_shown(false); },
             "the filter column's state did not persist ("},
            {[](SettingsStore& s) { s.store_tour_consumed({"x"}); }, "the tour history did not persist ("},
            {[](SettingsStore& s) { s.store_tour_installed_release(7); },
             "the tour baseline did not persist ("},
            {[](SettingsStore& s) { s.store_confirm_before_quitting(false); },
             "the quit-confirm choice did not persist ("},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.warning);
            // A fresh capture for each write, so the expected list of one warning covers that
            // write alone.
            LogCapture log;
            c.write(*store);
            // The case's text ends with an open parenthesis, which GLib's reason completes: "the
            // row density did not persist (Can't set readonly key)".
            EXPECT_EQ(log.texts_at(G_LOG_LEVEL_WARNING),
                      std::vector<std::string>{c.warning + "Can't set readonly key)"});
        }
        // Reads still answer what GSettings holds: the schema's defaults.
        EXPECT_FALSE(store->row_density_compact());
        EXPECT_FALSE(store->autostart_enabled());
        EXPECT_EQ(store->window_geometry(), (WindowGeometry{0, 0, false}));
        EXPECT_TRUE(store->facets_shown());
        EXPECT_TRUE(store->confirm_before_quitting());
        EXPECT_TRUE(store->tour_consumed().empty());
        EXPECT_EQ(store->tour_installed_release(), 0u);
    }
    g_object_unref(backend);
    // The result is ignored because the refused writes may never have created the file. It goes
    // first since g_rmdir removes only an empty directory.
    g_remove(file.c_str());
    g_rmdir(dir);
    g_free(dir);
}

TEST(PreferencesLookup, ASchemaOnlyInTheSystemSourcesIsFound) {
    // The test environment points GSETTINGS_SCHEMA_DIR at the build's schema,
    // which makes it part of the default source.
    ASSERT_NE(std::getenv("GSETTINGS_SCHEMA_DIR"), nullptr);
    LogCapture log;
    // No directory is given, so the default source is the only place the schema can come from.
    // Nothing is stored here, since without a backend of its own the test would write to the
    // default one.
    auto store = vorna::desktop::settings_store_open(options_for(std::nullopt, true, nullptr));
    EXPECT_TRUE(store->persistent());
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
