/*
 * Drives GTK widgets in a live window and reads back what they draw and log. The waiting helpers
 * turn the default main loop by hand, so layout and painting move on while a test waits in them.
 * Pictures go from a widget through a render node to a texture, whose pixels can be compared with
 * a colour. Log lines gather in one LogRecord for the whole program; a fixture or capture
 * remembers a start position and later reads from there on. The scoped types change process-wide
 * settings and undo that in their destructors.
 */
#include "ui_harness.h"

#include <adwaita.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <utility>

namespace vorna::test::ui {

// Does not wait for work still to come: a timeout due later stays pending. A source that is ready
// on every iteration would keep it from returning.
void drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Asks once more at the deadline, since the last iteration may have made the condition
        // true.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        // The short sleep keeps an idle wait from spinning; it is skipped while there is work to
        // dispatch.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

void wait_for_draw(GtkWidget* widget) {
    // A tick callback runs on the next frame, after which the frame clock
    // paints; two ticks make sure a paint happened in between.
    int ticks = 0;
    const guint id = gtk_widget_add_tick_callback(
        widget,
        [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
            ++*static_cast<int*>(data);
            return G_SOURCE_CONTINUE;
        },
        &ticks, nullptr);
    gtk_widget_queue_draw(widget);
    const bool drawn = wait_until([&] { return ticks >= 2; });
    // The callback writes to a local variable, so it has to go before this function returns, also
    // after a timeout.
    gtk_widget_remove_tick_callback(widget, id);
    EXPECT_TRUE(drawn) << "the widget was not drawn within the time limit";
    drain();
}

GtkWindow* show_in_window(GtkWidget* child, int width, int height) {
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_default_size(window, width, height);
    gtk_widget_set_size_request(GTK_WIDGET(window), width, height);
    gtk_window_set_child(window, child);
    gtk_window_present(window);
    EXPECT_TRUE(wait_until([&] { return gtk_widget_get_mapped(child) != FALSE; }))
        << "the window never mapped";
    wait_for_draw(GTK_WIDGET(window));
    return window;
}

void resize_window(GtkWindow* window, int width, int height) {
    // The old request would hold the window at its former minimum, so it is replaced before a
    // smaller size is asked for.
    gtk_widget_set_size_request(GTK_WIDGET(window), width, height);
    gtk_window_set_default_size(window, width, height);
    wait_until([&] { return gtk_widget_get_width(GTK_WIDGET(window)) == width; });
    wait_for_draw(GTK_WIDGET(window));
}

namespace {

// Records the drawing as a render node and has the renderer of the widget's own window turn it
// into a texture, so the widget must sit in a realized window.
GdkTexture* render_paintable(GtkWidget* widget, GdkPaintable* paintable) {
    const int width = gtk_widget_get_width(widget);
    const int height = gtk_widget_get_height(widget);
    if (width <= 0 || height <= 0) return nullptr;
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    const graphene_rect_t bounds =
        GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    if (node == nullptr) {
        // The widget draws nothing: a transparent picture of its size.
        const GdkRGBA transparent = {0, 0, 0, 0};
        node = gsk_color_node_new(&transparent, &bounds);
    }
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
    // Both ways of getting the node hand over a reference, so one unref fits either.
    gsk_render_node_unref(node);
    return texture;
}

}  // namespace

GdkTexture* render_widget(GtkWidget* widget) {
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GdkTexture* texture = render_paintable(widget, paintable);
    g_object_unref(paintable);
    return texture;
}

std::string save_screenshot(GtkWidget* widget, const std::string& name) {
    GtkWidget* window = GTK_WIDGET(gtk_widget_get_root(widget));
    const char* build_root = g_getenv("VORNA_BUILD_ROOT");
    const std::filesystem::path directory =
        std::filesystem::path(build_root != nullptr ? build_root : ".") / "screenshots";
    std::filesystem::create_directories(directory);
    const std::string path = (directory / (name + ".png")).string();
    GdkTexture* texture = render_widget(window);
    EXPECT_NE(texture, nullptr) << "nothing to render for " << name;
    if (texture != nullptr) {
        EXPECT_TRUE(gdk_texture_save_to_png(texture, path.c_str())) << path;
        g_object_unref(texture);
    }
    return path;
}

Pixel pixel_at(GdkTexture* texture, int x, int y) {
    GdkTextureDownloader* downloader = gdk_texture_downloader_new(texture);
    gdk_texture_downloader_set_format(downloader, GDK_MEMORY_R8G8B8A8);
    gsize stride = 0;
    GBytes* bytes = gdk_texture_downloader_download_bytes(downloader, &stride);
    gdk_texture_downloader_free(downloader);
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    // Rows are stride bytes apart, which may be more than four times the width: with a stride of
    // 416, pixel (3, 2) starts at 2 * 416 + 3 * 4 = 844.
    const gsize at = static_cast<gsize>(y) * stride + static_cast<gsize>(x) * 4;
    Pixel pixel;
    if (at + 3 < size) pixel = Pixel{data[at], data[at + 1], data[at + 2], data[at + 3]};
    g_bytes_unref(bytes);
    return pixel;
}

bool same_colour(const Pixel& pixel, const GdkRGBA& colour, int tolerance) {
    const auto near = [tolerance](std::uint8_t channel, float expected) {
        // Scales the float to 0..255 and rounds: 0.5 becomes 128, so a tolerance of 2 accepts 126
        // to 130.
        return std::abs(static_cast<int>(channel) - static_cast<int>(expected * 255.0F + 0.5F)) <= tolerance;
    };
    return near(pixel.r, colour.red) && near(pixel.g, colour.green) && near(pixel.b, colour.blue);
}

LogRecord& LogRecord::instance() {
    static LogRecord record;
    return record;
}

// Locked because GLib calls the log writer on whichever thread logs.
void LogRecord::add(LogLine line) {
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

std::size_t LogRecord::size() {
    const std::lock_guard lock(mutex_);
    return lines_.size();
}

std::vector<LogLine> LogRecord::since(std::size_t start) {
    const std::lock_guard lock(mutex_);
    if (start >= lines_.size()) return {};
    // A copy, so callers can walk it without the lock while new lines come in. With five lines, a
    // start of 3 gives the last two.
    return {lines_.begin() + static_cast<std::ptrdiff_t>(start), lines_.end()};
}

bool LogCapture::contains(GLogLevelFlags level, const std::string& text) const {
    for (const LogLine& line : lines()) {
        if ((line.level & level) != 0 && line.message.find(text) != std::string::npos) return true;
    }
    return false;
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
    // Copied into a string, as setenv may invalidate what getenv returned. The flag tells an unset
    // TZ from an empty one, so the destructor knows whether to remove the variable.
    if (const char* previous = std::getenv("TZ")) {
        previous_ = previous;
        had_previous_ = true;
    }
    setenv("TZ", zone, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (had_previous_) {
        setenv("TZ", previous_.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

ScopedColourScheme::ScopedColourScheme(bool dark) {
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(),
                                       dark ? ADW_COLOR_SCHEME_FORCE_DARK : ADW_COLOR_SCHEME_FORCE_LIGHT);
    drain();
}

ScopedColourScheme::~ScopedColourScheme() {
    // Goes back to the default scheme, not to the one in force before construction, so these
    // objects are not meant to be nested.
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_DEFAULT);
    drain();
}

void UiTest::SetUp() {
    drain();
    // Taken after the drain, so lines from work an earlier test left queued do not count against
    // this one.
    log_start_ = LogRecord::instance().size();
}

void UiTest::TearDown() {
    drain();
    for (const LogLine& line : LogRecord::instance().since(log_start_)) {
        // A line logged without a domain has an empty one here and so counts as the toolkit's.
        const bool toolkit = line.domain != "vorna";
        const bool serious =
            (line.level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) != 0;
        const bool excused = std::ranges::find(excused_, line.message) != excused_.end();
        if (toolkit && serious && !excused)
            ADD_FAILURE() << "the toolkit logged: " << line.domain << ": " << line.message;
    }
}

// Work that run merely queues on the main loop is not in the figure unless run also waits for it.
double time_ms(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vorna::test::ui
