// The main of the in-process widget tests (see ui_harness.h).

#include <adwaita.h>
#include <gtest/gtest.h>

#include <string>

#include "host/translations.h"
#include "ui_harness.h"
extern "C" {
#include "vorna-resources.h"
}

namespace {

GLogWriterOutput record_and_write(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    vorna::test::ui::LogLine line{level, {}, {}};
    for (gsize i = 0; i < count; ++i) {
        const std::string key = fields[i].key;
        if (fields[i].length != -1 || fields[i].value == nullptr) continue;
        if (key == "GLIB_DOMAIN") line.domain = static_cast<const char*>(fields[i].value);
        if (key == "MESSAGE") line.message = static_cast<const char*>(fields[i].value);
    }
    vorna::test::ui::LogRecord::instance().add(std::move(line));
    return g_log_writer_default(level, fields, count, data);
}

}  // namespace

int main(int argc, char** argv) {
    // The English catalogue: the tests read texts, not message ids.
    vorna::host::i18n_init();
    vorna_register_resource();
    g_log_set_writer_func(record_and_write, nullptr, nullptr);
    testing::InitGoogleTest(&argc, argv);

    // A program may ask to start without the toolkit, for a test that must
    // see what happens before there is a display (it initialises it itself).
    if (g_getenv("VORNA_UI_TEST_NO_TOOLKIT") == nullptr) {
        adw_init();
        // Animations complete asynchronously; tests want the end state.
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    }
    return RUN_ALL_TESTS();
}
