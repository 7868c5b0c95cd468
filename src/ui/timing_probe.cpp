#include "ui/timing_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <ctime>
#include <format>
#include <optional>
#include <string>
#include <string_view>

#include "ui/window_private.h"

namespace vorna::ui {

namespace {

constexpr const char* kVariable = "VORNA_TIMING_FD";
constexpr guint kTickMs = 1;
constexpr gint64 kStallReportUs = G_USEC_PER_SEC;

// The descriptor named by the variable: a plain number of a descriptor
// above the standard three that is open in this process.
std::optional<int> probe_descriptor() {
    const char* value = g_getenv(kVariable);
    if (value == nullptr) return std::nullopt;
    const std::string_view text(value);
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (error != std::errc{} || end != text.data() + text.size() || fd <= STDERR_FILENO) return std::nullopt;
    const int flags = fcntl(fd, F_GETFD);
    if (flags == -1) return std::nullopt;
    // Not handed on to what the program starts (the browser, for one).
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return fd;
}

// The main thread's own processor time, in microseconds.
gint64 thread_cpu_us() {
    struct timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<gint64>(now.tv_sec) * G_USEC_PER_SEC + now.tv_nsec / 1000;
}

struct Probe {
    int fd = -1;
    gint64 last_tick = 0;
    gint64 last_tick_cpu = 0;
    gint64 longest_gap = 0;
    // The main thread's processor time within that gap: near the gap when
    // the program itself was busy, near zero when the machine did not let
    // it run.
    gint64 longest_gap_cpu = 0;
    gint64 period_start = 0;
    gulong after_paint = 0;
};

void write_line(const Probe& probe, const std::string& line) {
    // Best effort: a measuring hook never fails the program.
    std::string_view rest(line);
    while (!rest.empty()) {
        const ssize_t written = write(probe.fd, rest.data(), rest.size());
        if (written <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

gboolean on_tick(gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    const gint64 now = g_get_monotonic_time();
    const gint64 cpu = thread_cpu_us();
    if (probe->last_tick != 0 && now - probe->last_tick > probe->longest_gap) {
        probe->longest_gap = now - probe->last_tick;
        probe->longest_gap_cpu = cpu - probe->last_tick_cpu;
    }
    probe->last_tick = now;
    probe->last_tick_cpu = cpu;
    if (now - probe->period_start >= kStallReportUs) {
        write_line(*probe, std::format("stall {} {} {}\n", now, probe->longest_gap, probe->longest_gap_cpu));
        probe->longest_gap = 0;
        probe->longest_gap_cpu = 0;
        probe->period_start = now;
    }
    return G_SOURCE_CONTINUE;
}

const char* visible_name(GtkStack* stack) {
    const char* name = stack != nullptr ? gtk_stack_get_visible_child_name(stack) : nullptr;
    return name != nullptr ? name : "-";
}

void on_after_paint(GdkFrameClock* clock, gpointer data) {
    auto* window = VORNA_WINDOW(data);
    auto* probe = static_cast<Probe*>(g_object_get_data(G_OBJECT(window), "vorna-timing-probe"));
    if (probe == nullptr) return;
    const std::string_view surface = visible_name(window->surfaces);
    const std::string_view content = visible_name(inbox_pane_content(window->inbox_pane));
    guint rows = 0;
    if (GtkListView* list = inbox_pane_list(window->inbox_pane)) {
        if (GtkSelectionModel* model = gtk_list_view_get_model(list))
            rows = g_list_model_get_n_items(G_LIST_MODEL(model));
    }
    write_line(*probe, std::format("frame {} {} {} {}\n", g_get_monotonic_time(), surface, content, rows));
    if (surface == "signed-in" && content == "list" && rows > 0) {
        g_signal_handler_disconnect(clock, probe->after_paint);
        probe->after_paint = 0;
    }
}

void on_realize(GtkWidget* widget, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    if (clock == nullptr || probe->after_paint != 0) return;
    probe->after_paint =
        g_signal_connect_object(clock, "after-paint", G_CALLBACK(on_after_paint), widget, G_CONNECT_DEFAULT);
}

}  // namespace

void timing_probe_attach(VornaWindow* window) {
    // Lives as long as the process: the tick goes on after the window is gone.
    static Probe process_probe;
    Probe* probe = &process_probe;
    if (probe->fd != -1) return;
    const std::optional<int> fd = probe_descriptor();
    if (!fd) return;
    probe->fd = *fd;
    probe->period_start = g_get_monotonic_time();
    write_line(*probe, std::format("window {}\n", probe->period_start));
    g_object_set_data(G_OBJECT(window), "vorna-timing-probe", probe);
    g_timeout_add_full(G_PRIORITY_HIGH, kTickMs, on_tick, probe, nullptr);
    g_signal_connect(window, "realize", G_CALLBACK(on_realize), probe);
    if (gtk_widget_get_realized(GTK_WIDGET(window))) on_realize(GTK_WIDGET(window), probe);
}

}  // namespace vorna::ui
