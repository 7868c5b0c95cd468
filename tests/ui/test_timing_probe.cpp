// The measuring hook that bench/program reads: silent unless its variable
// names an open descriptor above the standard three, and then it writes the
// window's painted frames and the main loop's longest gaps there, and keeps
// the descriptor from being handed on to what the program starts.

#include <adwaita.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "ui/timing_probe.h"
#include "ui/window.h"
#include "ui_harness.h"

namespace vorna::ui {
namespace {

namespace test_ui = vorna::test::ui;

class TimingProbeTest : public test_ui::UiTest {
  protected:
    static AdwApplication* application() {
        static AdwApplication* application = [] {
            auto* made = ADW_APPLICATION(g_object_new(
                ADW_TYPE_APPLICATION, "application-id", "com.vornaapp.VornaTests.TimingProbe", "flags",
                G_APPLICATION_NON_UNIQUE, "resource-base-path", VORNA_RESOURCE_BASE_PATH, nullptr));
            EXPECT_TRUE(g_application_register(G_APPLICATION(made), nullptr, nullptr));
            return made;
        }();
        return application;
    }
};

// A file the hook may write to, read back whole.
class ProbeFile {
  public:
    ProbeFile() {
        char name[] = "/tmp/vorna-timing-XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
    }
    ~ProbeFile() {
        close(fd_);
        unlink(path_.c_str());
    }
    ProbeFile(const ProbeFile&) = delete;
    ProbeFile& operator=(const ProbeFile&) = delete;

    int fd() const { return fd_; }
    std::vector<std::string> lines() const {
        std::ifstream in(path_);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return all;
    }

  private:
    int fd_ = -1;
    std::string path_;
};

std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& word) {
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.starts_with(word + " ")) found.push_back(line);
    return found;
}

// Presents a window with the hook attached under `value`, lets it paint and
// the main loop run past one report, and closes it.
void run_window_with(const char* value, AdwApplication* application) {
    if (value != nullptr)
        g_setenv("VORNA_TIMING_FD", value, TRUE);
    else
        g_unsetenv("VORNA_TIMING_FD");
    VornaWindow* window = vorna_window_new(application);
    timing_probe_attach(window);
    gtk_window_present(GTK_WINDOW(window));
    test_ui::wait_for_draw(GTK_WIDGET(window));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1300);
    test_ui::wait_until([&] { return std::chrono::steady_clock::now() > until; }, std::chrono::seconds(5));
    gtk_window_destroy(GTK_WINDOW(window));
    test_ui::drain();
    g_unsetenv("VORNA_TIMING_FD");
}

// One test: the hook starts once per process, so the refused values come
// first and the accepted one last.
TEST_F(TimingProbeTest, WritesOnlyToADescriptorItWasGivenAndReportsFramesAndGaps) {
    ProbeFile file;
    const std::string fd = std::to_string(file.fd());
    // A number well past every descriptor this process has open.
    const std::string closed = std::to_string(file.fd() + 200);
    const struct {
        std::optional<std::string> value;
        const char* why;
    } refused[] = {
        {std::nullopt, "the variable unset"},
        {"", "empty"},
        {fd + "x", "trailing text"},
        {" " + fd, "leading blank"},
        {"+" + fd, "a sign"},
        {"-1", "negative"},
        {std::to_string(STDERR_FILENO), "a standard descriptor"},
        {closed, "a descriptor that is not open"},
        {"99999999999999999999", "out of range"},
    };
    for (const auto& value : refused) {
        SCOPED_TRACE(value.why);
        run_window_with(value.value ? value.value->c_str() : nullptr, application());
        EXPECT_TRUE(file.lines().empty());
    }

    ASSERT_EQ(fcntl(file.fd(), F_GETFD) & FD_CLOEXEC, 0);
    run_window_with(fd.c_str(), application());
    const std::vector<std::string> lines = file.lines();
    EXPECT_NE(fcntl(file.fd(), F_GETFD) & FD_CLOEXEC, 0) << "the descriptor would reach started programs";

    // The moment the hook started, first.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("window ")) << lines.front();

    // The window painted its starting page; it shows no inbox without a core.
    const std::vector<std::string> frames = lines_starting(lines, "frame");
    ASSERT_FALSE(frames.empty());
    std::istringstream first(frames.front());
    std::string word, surface, content;
    long long at = 0;
    long long rows = -1;
    first >> word >> at >> surface >> content >> rows;
    EXPECT_GT(at, 0);
    EXPECT_EQ(surface, "starting");
    EXPECT_EQ(rows, 0);

    // At least one report of the main loop's longest gap: a gap of at least
    // the tick's millisecond, and no more processor time than the gap.
    const std::vector<std::string> stalls = lines_starting(lines, "stall");
    ASSERT_FALSE(stalls.empty());
    for (const std::string& line : stalls) {
        std::istringstream in(line);
        long long gap = -1;
        long long cpu = -1;
        in >> word >> at >> gap >> cpu;
        EXPECT_GE(gap, 1000) << line;
        EXPECT_GE(cpu, 0) << line;
        EXPECT_LE(cpu, gap + 1000) << line;
    }
    EXPECT_EQ(lines.size(), 1 + frames.size() + stalls.size()) << "a line of another kind";
}

}  // namespace
}  // namespace vorna::ui
