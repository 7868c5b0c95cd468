#pragma once

// The harness of the in-process widget tests. A test program links
// ui_harness.cpp and ui_test_main.cpp (its main) and is declared in
// tests/ui/meson.build as an entry of `ui_tests`, which runs it as
//
//   dbus-run-session -- python3 run_in_xvfb.py <program>
//
// so every program gets a private session bus and a private Xvfb, the cairo
// renderer, in-memory settings with the build's compiled schema, no portals,
// throwaway XDG directories, the English catalogue and TZ=UTC. The main sets
// up the toolkit once (adw_init, animations off; never gtk_test_init, which
// makes every warning fatal while the program logs warnings by design),
// registers the resource bundle and records every log line.
//
// Tests derive their fixture from UiTest: it drains the main loop after each
// test and fails the test when the toolkit logged a warning or critical
// during it (a layout fault shows as one). See README.md beside this file.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vorna::test::ui {

// True in the sanitizer build. Its checks on every allocation and access
// make a frame many times slower, so a time budget measured there says
// nothing about the program; tests still print their figures but check the
// budgets only in the optimised build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Runs everything ready on the default main context.
void drain();

// Iterates the default main context until `done` answers true or `limit`
// runs out; answers `done()`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Waits until `widget` (mapped, in a shown window) has been drawn once more.
void wait_for_draw(GtkWidget* widget);

// A window holding `child` at the given size (a height of -1 lets the child
// decide), presented and drawn. The caller destroys it
// (gtk_window_destroy) when done.
GtkWindow* show_in_window(GtkWidget* child, int width, int height = -1);

// Sets the window's width and lets it lay out and draw again.
void resize_window(GtkWindow* window, int width, int height = -1);

// Renders `widget` as it looks now (its own drawing, without the window's
// background) to a texture the caller unrefs; a widget that draws nothing
// gives a transparent texture of its size. Null for a widget without a size.
GdkTexture* render_widget(GtkWidget* widget);

// Saves the whole window of `widget` (background included) as
// <build>/screenshots/<name>.png and answers the path.
std::string save_screenshot(GtkWidget* widget, const std::string& name);

struct Pixel {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
};
// One pixel of a texture, in straight (not premultiplied) RGBA.
Pixel pixel_at(GdkTexture* texture, int x, int y);
// Whether `pixel` is `colour` (its alpha ignored) within `tolerance` per channel.
bool same_colour(const Pixel& pixel, const GdkRGBA& colour, int tolerance = 2);

// One log line as the program wrote it.
struct LogLine {
    GLogLevelFlags level;
    std::string domain;
    std::string message;
};

// Every log line written since the program started; the main installs the
// writer that fills it (and still prints each line as usual).
class LogRecord {
  public:
    static LogRecord& instance();
    void add(LogLine line);
    std::size_t size();
    std::vector<LogLine> since(std::size_t start);

  private:
    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// The log lines written while it lives.
class LogCapture {
  public:
    LogCapture() : start_(LogRecord::instance().size()) {}
    std::vector<LogLine> lines() const { return LogRecord::instance().since(start_); }
    bool contains(GLogLevelFlags level, const std::string& text) const;

  private:
    std::size_t start_;
};

// Sets TZ for its lifetime (GLib reads it again for every new local zone).
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    std::string previous_;
    bool had_previous_ = false;
};

// Forces libadwaita's dark or light style for its lifetime.
class ScopedColourScheme {
  public:
    explicit ScopedColourScheme(bool dark);
    ~ScopedColourScheme();
    ScopedColourScheme(const ScopedColourScheme&) = delete;
    ScopedColourScheme& operator=(const ScopedColourScheme&) = delete;
};

// The base fixture of widget tests.
class UiTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // A toolkit line this test has already judged harmless (the exact message).
    void excuse_toolkit_line(std::string message) { excused_.push_back(std::move(message)); }

  private:
    std::size_t log_start_ = 0;
    std::vector<std::string> excused_;
};

// Milliseconds of real time `run` takes.
double time_ms(const std::function<void()>& run);

}  // namespace vorna::test::ui
