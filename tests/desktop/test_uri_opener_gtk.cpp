// The GTK browser launcher against a real desktop handler: a desktop file
// registered as the https (and http) handler in private XDG directories, whose
// program writes the address it was given into a FIFO that this test reads.
// Runs under Xvfb and a private session bus (see test_uri_opener_xvfb.py).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "async/block_on.h"
#include "async/combinators.h"
#include "desktop/gtk/uri_launcher.h"
#include "test_log_capture.h"

using namespace std::chrono_literals;
using vorna::async::block_on;
using vorna::async::Task;
using vorna::desktop::UriOpener;
using vorna::desktop::UriOpenResult;
namespace fs = std::filesystem;

namespace {

fs::path g_root;
fs::path g_fifo;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Private XDG directories with one handler, set before GLib caches them.
void set_up_desktop() {
    char tmpl[] = "/tmp/vorna-uri-opener-XXXXXX";
    g_root = mkdtemp(tmpl);
    g_fifo = g_root / "launched";
    ASSERT_EQ(mkfifo(g_fifo.c_str(), 0600), 0);

    const fs::path script = g_root / "bin" / "record-uri";
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + g_fifo.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);

    write_file(g_root / "data" / "applications" / "vorna-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
                   " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n");
    write_file(g_root / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=vorna-test-browser.desktop\n"
               "x-scheme-handler/http=vorna-test-browser.desktop\n");
    fs::create_directories(g_root / "sysdata");
    fs::create_directories(g_root / "sysconfig");

    setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
    // No system handlers: a mailto handler installed in the root would
    // otherwise answer the no-handler case.
    setenv("XDG_DATA_DIRS", (g_root / "sysdata").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (g_root / "sysconfig").c_str(), 1);
    unsetenv("GTK_USE_PORTAL");
}

// Reads what the handler was given, line by line, until `count` lines came or
// the limit ran out. The test holds a writer end open itself, so a handler
// that closed the FIFO does not end the reading before the next one wrote.
class LaunchRecord {
  public:
    LaunchRecord() {
        reader_ = open(g_fifo.c_str(), O_RDONLY | O_NONBLOCK);
        writer_ = open(g_fifo.c_str(), O_WRONLY | O_NONBLOCK);
    }
    ~LaunchRecord() {
        if (writer_ >= 0) close(writer_);
        if (reader_ >= 0) close(reader_);
    }
    LaunchRecord(const LaunchRecord&) = delete;
    LaunchRecord& operator=(const LaunchRecord&) = delete;

    std::vector<std::string> await_lines(std::size_t count, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (lines_.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd fd{.fd = reader_, .events = POLLIN, .revents = 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            const ssize_t n = read(reader_, buffer, sizeof buffer);
            if (n <= 0) break;
            pending_.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
                lines_.push_back(pending_.substr(0, end));
                pending_.erase(0, end + 1);
            }
        }
        return lines_;
    }

  private:
    int reader_ = -1;
    int writer_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
};

Task<UriOpenResult> open_one(UriOpener* opener, std::string uri, GtkWindow* parent) {
    co_return co_await opener->open(std::move(uri), parent);
}

TEST(GtkUriOpener, OpensAnHttpsAddressWithTheDesktopsHandler) {
    LaunchRecord record;
    vorna::test::LogCapture log;
    auto opener = vorna::desktop::gtk_uri_opener_new();
    // Query characters that a shell would mangle must arrive as they were.
    const std::string address = "https://vornaapp.com/device?user_code=WDJB-MJHT&lang=en";
    auto result = block_on(open_one(opener.get(), address, nullptr), 10s);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error();
    EXPECT_EQ(record.await_lines(1, 10s), std::vector<std::string>{address});
    EXPECT_TRUE(log.lines().empty());
}

// With a parent window, and two links in quick succession: both launch, the
// opener does not merge them.
TEST(GtkUriOpener, TwoLinksOpenedAtOnceWithAParentLaunchTwice) {
    LaunchRecord record;
    GtkWidget* window = gtk_window_new();
    g_object_ref_sink(window);
    auto opener = vorna::desktop::gtk_uri_opener_new();
    const std::string first = "https://vornaapp.com/help";
    const std::string second = "http://example.com/a";
    auto both = block_on(vorna::async::when_all(open_one(opener.get(), first, GTK_WINDOW(window)),
                                                open_one(opener.get(), second, GTK_WINDOW(window))),
                         10s);
    ASSERT_TRUE(both.has_value());
    EXPECT_TRUE(std::get<0>(*both).has_value());
    EXPECT_TRUE(std::get<1>(*both).has_value());
    auto lines = record.await_lines(2, 10s);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), (std::set<std::string>{first, second}));
    gtk_window_destroy(GTK_WINDOW(window));
    g_object_unref(window);
}

// No handler for mailto here: the launch fails with GLib's own text, and the
// opener logs nothing (its caller words the failure).
TEST(GtkUriOpener, AnAddressWithoutAHandlerFailsWithTheLaunchersMessage) {
    vorna::test::LogCapture log;
    auto opener = vorna::desktop::gtk_uri_opener_new();
    auto result = block_on(open_one(opener.get(), "mailto:support@vornaapp.com", nullptr), 10s);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_FALSE(result->error().empty());
    EXPECT_NE(result->error(), vorna::desktop::kUriRefused);
    EXPECT_TRUE(log.lines().empty());
}

// An address outside the allowed kinds is refused before the desktop sees it,
// and the refusal does not repeat the address.
TEST(GtkUriOpener, RefusesAFileAddressWithoutLaunching) {
    vorna::test::LogCapture log;
    auto opener = vorna::desktop::gtk_uri_opener_new();
    auto result = block_on(open_one(opener.get(), "file:///etc/passwd", nullptr), 10s);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), vorna::desktop::kUriRefused);
    EXPECT_EQ(result->error().find("passwd"), std::string::npos);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    set_up_desktop();
    if (::testing::Test::HasFatalFailure()) return 1;
    gtk_init();
    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    fs::remove_all(g_root, ignored);
    return status;
}
