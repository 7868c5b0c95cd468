// The inbox at 100,000 notifications, in the real window under Xvfb with the
// cairo renderer, each figure printed with its goal:
//
// - background changes (a sync page with one new notification, one read
//   elsewhere, one deleted, a delete overlay shown and withdrawn), with the
//   list at the top and in the middle: the main thread's work on the model
//   and the longest main-loop stall until the change is painted, beside a
//   bare GtkListView over a GtkStringList of the same 100,000 titles changed
//   by one splice (the toolkit's own floor);
// - a first sync of 1,000 pages of 100 into an open window: the longest
//   stall besides the page's own write, and the sync's time against the same
//   sync with no window;
// - the user's filter and search (one application, "abc", clearing each):
//   from the choice to the first frame painted with the new rows;
// - the start with 100,000 cached notifications: the first frame against
//   the first frame of an empty inbox;
// - the peak resident memory.
//
// Run it on a display of its own (README.md):
//   dbus-run-session -- python3 tests/ui/run_in_xvfb.py build/bench/ui/bench-inbox

#include <adwaita.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <format>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/clock.h"
#include "host/core_bootstrap.h"
#include "host/translations.h"
#include "inbox_fixture.h"
#include "store/pending_writes.h"
#include "store/sync_apply.h"
#include "store/sync_state.h"
#include "ui/facet_pane.h"
#include "ui/inbox_feed.h"
#include "ui/inbox_list_model.h"
#include "ui/inbox_pane.h"
#include "ui/inbox_row.h"
#include "ui/window.h"
#include "ui/window_private.h"
extern "C" {
#include "vorna-resources.h"
}

namespace vorna::bench {
namespace {

using Clock = std::chrono::steady_clock;
using ui::state_of;

// Processor time of the calling thread alone, so time spent waiting or taken by worker threads is
// left out. Only the difference of two readings on the same thread means anything: 2 s and
// 500,000,000 ns read as 2500.0.
double thread_cpu_ms() {
    struct timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Ends the process with status 1, the same status a missed goal gives; the message goes to stderr,
// so the figures on stdout stay apart from it.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench-inbox: %s\n", what.c_str());
    // The benchmark stops at its first failure; no other thread matters then.
    std::exit(1);  // NOLINT(concurrency-mt-unsafe)
}

// ---- the main loop -----------------------------------------------------------

// Records how long each main-loop iteration spends dispatching: from the end
// of its poll to the start of the next iteration. The longest is the longest
// time the window could not answer input or paint.
class StallWatch {
  public:
    // The function table is static because GLib keeps the pointer to it for as long as the source
    // lives. The source is allocated at the size of Source, whose first member is the GSource,
    // which is what makes the casts between the two valid.
    StallWatch() {
        static GSourceFuncs funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};
        source_ = g_source_new(&funcs, sizeof(Source));
        reinterpret_cast<Source*>(source_)->watch = this;
        // Before every other source, so that it is asked in every iteration.
        g_source_set_priority(source_, -1000);
        g_source_attach(source_, nullptr);
    }
    // Destroying detaches the source from the main context, so that prepare and check are not
    // called with a pointer to a watch that is gone; the unref then gives back the reference from
    // g_source_new.
    ~StallWatch() {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    // The attached source holds this object's address, so the watch must stay where it was made.
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    struct Interval {
        Clock::time_point start;
        Clock::time_point end;
        // The main thread's own processor time in the interval.
        double cpu_ms = 0;
        double ms() const { return std::chrono::duration<double, std::milli>(end - start).count(); }
    };

    // Drops the recorded intervals but not the one still open: the next interval recorded starts
    // at the last poll, which may lie before this call. Work done between two iterations, such as
    // opening a window directly, is therefore counted in that interval.
    void clear() { intervals_.clear(); }
    // The longest dispatch, leaving out the time of `excluded` where an
    // iteration holds it (a page's own write).
    double longest(const std::vector<Interval>& excluded = {}) const {
        // A span is subtracted only when it lies wholly inside the iteration. With an iteration of
        // 30 ms that holds a 22 ms write, 8 ms are compared; an iteration of 12 ms without a write
        // then wins with 12.
        double longest = 0;
        for (const Interval& interval : intervals_) {
            double ms = interval.ms();
            for (const Interval& own : excluded) {
                if (own.start >= interval.start && own.end <= interval.end) ms -= own.ms();
            }
            longest = std::max(longest, ms);
        }
        return longest;
    }
    // The longest dispatch that began at or after `from`.
    double longest_since(Clock::time_point from) const {
        // An interval already under way at `from` is left out whole. When `from` is the time of a
        // painted frame, the iteration that painted it does not count, only those after it.
        double longest = 0;
        for (const Interval& interval : intervals_) {
            if (interval.start >= from) longest = std::max(longest, interval.ms());
        }
        return longest;
    }
    // The same on the main thread's processor time: what the stall costs
    // the main thread itself, whatever else the machine runs.
    double longest_cpu(const std::vector<Interval>& excluded = {}) const {
        double longest = 0;
        for (const Interval& interval : intervals_) {
            double ms = interval.cpu_ms;
            for (const Interval& own : excluded) {
                if (own.start >= interval.start && own.end <= interval.end) ms -= own.cpu_ms;
            }
            longest = std::max(longest, ms);
        }
        return longest;
    }

  private:
    struct Source {
        GSource base;
        StallWatch* watch;
    };
    // GLib calls this at the start of an iteration, which closes the interval that check opened
    // after the previous poll. Before the first poll there is nothing to close. The timeout of -1
    // and the FALSE leave the poll's length to the other sources, so watching does not wake the
    // loop.
    static gboolean prepare(GSource* source, gint* timeout) {
        StallWatch* self = reinterpret_cast<Source*>(source)->watch;
        if (self->polled_)
            self->intervals_.push_back({*self->polled_, Clock::now(), thread_cpu_ms() - self->polled_cpu_});
        self->polled_.reset();
        *timeout = -1;
        return FALSE;
    }
    // Called once the poll has returned, before anything is dispatched, so the time spent sleeping
    // in the poll stays out of the interval.
    static gboolean check(GSource* source) {
        StallWatch* self = reinterpret_cast<Source*>(source)->watch;
        self->polled_ = Clock::now();
        self->polled_cpu_ = thread_cpu_ms();
        return FALSE;
    }
    // prepare and check both answer that the source is not ready, so the loop has no cause to come
    // here; the function only completes the table.
    static gboolean dispatch(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

    GSource* source_ = nullptr;
    // When the last poll ended; empty until the first check and again once prepare has recorded
    // the interval, so that no interval is recorded twice.
    std::optional<Clock::time_point> polled_;
    double polled_cpu_ = 0;
    std::vector<Interval> intervals_;
};

// Blocks until a source is ready, so it suits only a caller that knows one is coming, as
// run_in_iteration does after posting its step.
void iterate() {
    g_main_context_iteration(nullptr, TRUE);
}

// Dispatches what is ready now and returns as soon as an iteration finds nothing. A timeout or a
// worker's answer that arrives later is not waited for; that takes wait_until or settle.
void drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// `done` is asked before the deadline is looked at, so a condition that already holds returns true
// without an iteration, even late. The deadline is checked between iterations only: a long
// dispatch can overrun it. The result is false on a timeout, and the caller decides whether that
// is fatal.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        // The iteration does not block, since a blocking one with no source ready would sleep past
        // the deadline. The 200 microseconds of sleep keep an idle wait from taking a whole
        // processor away from the worker threads.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
    }
    return true;
}

// Runs `step` in an iteration of its own, as the program's own work runs
// (a sync page is written from a task on the main loop); returns when it
// ran, with its span.
StallWatch::Interval run_in_iteration(const std::function<void()>& step) {
    // Lives on the stack and is handed to the main loop by address. That holds because the
    // function does not return before the callback has set `done`, and the callback removes itself
    // after one run.
    struct Posted {
        const std::function<void()>* step;
        StallWatch::Interval span;
        bool done = false;
    } posted{&step, {}, false};
    // Default priority rather than an idle one, so that the step is not held back behind GTK's own
    // relayout and redraw, which run at lower priority. The span is taken inside the callback and
    // so falls within one StallWatch interval, as the subtraction in longest needs.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* held = static_cast<Posted*>(data);
            held->span.start = Clock::now();
            const double cpu = thread_cpu_ms();
            (*held->step)();
            held->span.end = Clock::now();
            held->span.cpu_ms = thread_cpu_ms() - cpu;
            held->done = true;
            return G_SOURCE_REMOVE;
        },
        &posted, nullptr);
    while (!posted.done) iterate();
    return posted.span;
}

// Counts the frames a widget's window paints.
class FramePainted {
  public:
    // The widget must already be realized, since it has no frame clock before that. Counting
    // starts at zero here, so frames painted earlier are not seen. The reference keeps the clock
    // alive until the handler is disconnected, even if the window goes first.
    explicit FramePainted(GtkWidget* widget) : clock_(gtk_widget_get_frame_clock(widget)) {
        if (clock_ == nullptr) fail("the window has no frame clock");
        g_object_ref(clock_);
        handler_ = g_signal_connect(clock_, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                        auto* self = static_cast<FramePainted*>(data);
                                        ++self->count;
                                        self->last = Clock::now();
                                    }),
                                    this);
    }
    ~FramePainted() {
        g_signal_handler_disconnect(clock_, handler_);
        g_object_unref(clock_);
    }
    FramePainted(const FramePainted&) = delete;
    FramePainted& operator=(const FramePainted&) = delete;

    std::uint64_t count = 0;
    // When the latest frame ended, not the first one counted. A caller that wants a certain
    // frame's time must read it before running the loop further; it means nothing while count is
    // 0.
    Clock::time_point last;

  private:
    GdkFrameClock* clock_;
    gulong handler_;
};

// The frame clock's phases of a window's frames: how long the toolkit spent
// laying out and painting (for the verbose output).
class FramePhases {
  public:
    explicit FramePhases(GtkWidget* widget) : clock_(gtk_widget_get_frame_clock(widget)) {
        g_object_ref(clock_);
        // Connects one signal to one time field. The Hook carries the field as a pointer to
        // member, so a single callback serves the three phases; it is allocated for the handler
        // and deleted by the closure's notify when the handler is disconnected.
        const auto stamp = [this](const char* signal, Clock::time_point FramePhases::* field) {
            struct Hook {
                FramePhases* self;
                Clock::time_point FramePhases::* field;
            };
            handlers_.push_back(g_signal_connect_data(
                clock_, signal, G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                    auto* hook = static_cast<Hook*>(data);
                    hook->self->*(hook->field) = Clock::now();
                    hook->self->note();
                }),
                new Hook{this, field}, +[](gpointer data, GClosure*) { delete static_cast<Hook*>(data); },
                G_CONNECT_DEFAULT));
        };

        stamp("update", &FramePhases::updated_);
        stamp("layout", &FramePhases::laid_out_);
        stamp("paint", &FramePhases::painted_);
    }
    ~FramePhases() {
        for (gulong handler : handlers_) g_signal_handler_disconnect(clock_, handler);
        g_object_unref(clock_);
    }
    FramePhases(const FramePhases&) = delete;
    FramePhases& operator=(const FramePhases&) = delete;

    double longest_layout = 0;
    double longest_paint = 0;

  private:
    // Runs after each stamp but measures only once the three lie in the order update, layout,
    // paint. With stamps at 100, 104 and 111 ms, layout counts as 4 ms and paint as 7 ms.
    void note() {
        const auto ms = [](Clock::time_point a, Clock::time_point b) {
            return std::chrono::duration<double, std::milli>(b - a).count();
        };
        if (painted_ > laid_out_ && laid_out_ > updated_) {
            longest_layout = std::max(longest_layout, ms(updated_, laid_out_));
            longest_paint = std::max(longest_paint, ms(laid_out_, painted_));
            // Clearing the stamps makes the next measurement need a full set of its own. Without
            // it a frame that only paints, at 120 ms after a layout at 104, would count as 16 ms
            // of painting.
            updated_ = laid_out_ = painted_ = {};
        }
    }
    GdkFrameClock* clock_;
    std::vector<gulong> handlers_;
    Clock::time_point updated_;
    Clock::time_point laid_out_;
    Clock::time_point painted_;
};

// ---- a core and a window -------------------------------------------------------

class FixedLocalClock final : public desktop::LocalClock {
  public:
    // Stands still at kNow and in UTC, so what the window works out from this clock does not
    // change with the day or the time zone of the run.
    desktop::DateTimePtr now() const override {
        return desktop::DateTimePtr(g_date_time_new_from_unix_utc(kNow.seconds));
    }
};

class NoOpener final : public desktop::UriOpener {
  public:
    // Refuses each request with an error value, so nothing the core asks for can start a browser
    // in the middle of a measurement.
    async::Task<desktop::UriOpenResult> open(std::string, GtkWindow*) override {
        co_return std::unexpected(std::string("not in the benchmark"));
    }
};

// Owns a directory with a unique name and removes it with its contents at the end of the scope.
// Objects that keep files open in it should be destroyed first, so declare them after it.
class ScratchDir {
  public:
    ScratchDir() {
        g_autofree char* made = g_dir_make_tmp("vorna-bench-inbox-XXXXXX", nullptr);
        if (made == nullptr) fail("no scratch directory");
        path_ = made;
    }
    ~ScratchDir() {
        // The error is taken and dropped because a destructor must not throw; a directory that
        // cannot be removed does not spoil the figures.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A bootstrapped core in a data directory of its own, optionally holding a
// copy of the 100,000-notification cache.
class Core {
  public:
    // The directory, its owner-only permissions and the cache copy must be in place before
    // core_bootstrap, which is given this directory as its data directory. Without a cache the
    // core starts on an empty one.
    explicit Core(const std::optional<std::filesystem::path>& cache) {
        const std::filesystem::path store_dir = dir_.path() / "vorna";
        std::filesystem::create_directories(store_dir);
        std::filesystem::permissions(store_dir, std::filesystem::perms::owner_all);
        // A copy, so that the changes the benchmark writes do not touch the file it was made from.
        if (cache) std::filesystem::copy_file(*cache, store_dir / host::kStoreFileName);
        host::BootstrapOptions options;
        options.data_dir = dir_.path().string();
        // The loopback interface stands in for the service, so requests to the API base do not
        // leave the machine and the network has no part in the timing.
        options.api_base = "https://127.0.0.1:9";
        auto parts = host::core_bootstrap(std::make_shared<NoOpener>(), std::move(options));
        if (!parts) fail("bootstrap: " + parts.error());
        parts_ = std::make_shared<host::CoreParts>(std::move(*parts));
        // The format is fixed to 24 hours after the reading, so that the desktop's own setting
        // does not alter the text to be laid out; the deadline of 200 ms is there to keep a slow
        // portal from holding up the start.
        desktop::ClockFormatOptions clock_options;
        clock_options.portal_deadline = std::chrono::milliseconds(200);
        clock_format_ = desktop::read_clock_format_with(clock_options);
        clock_format_->set_clock_format(desktop::ClockFormat::TwentyFourHour);
    }
    // Drops this object's share of the core, then lets the main loop run what that has queued,
    // while the data directory still exists. The window was handed a share as well, so close it
    // first or the core lives on past this point.
    ~Core() {
        parts_.reset();
        drain();
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    host::CoreParts& parts() { return *parts_; }
    store::Store& store() { return *parts_->store; }

    struct Opened {
        VornaWindow* window;
        double first_frame_ms;
        double rows_shown_ms;
    };

    // Presents a window, wires it and signs it in; waits for its first frame
    // and for the inbox's first page to be painted.
    Opened open_window(AdwApplication* application) {
        VornaWindow* window = ui::vorna_window_new(application);
        gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
        // The clock starts before the window is presented and wired, so both are part of the first
        // frame's time.
        const auto started = Clock::now();
        gtk_window_present(GTK_WINDOW(window));
        ui::restore_and_wire_window(window, parts_, clock_, clock_format_);
        ui::window_mirror_session_state(window, host::SessionView{host::SessionView::SignedIn{}});
        // Can only be made once the window has been presented, since that is what gives it a frame
        // clock. The loop that paints is run by the waits below.
        FramePainted frames(GTK_WIDGET(window));
        if (!wait_until([&] { return frames.count > 0; })) fail("no first frame");
        const double first_frame = std::chrono::duration<double, std::milli>(frames.last - started).count();
        if (!wait_until([&] {
                return state_of(window).inbox.figures.renders > 0 && ui::inbox_cycle_settled(window);
            }))
            fail("the inbox never came");
        // The frame that follows the settled inbox is the one that counts; frames painted while it
        // was still loading are passed over. Both times run from `started`: with 80 ms to the
        // first frame and 200 to the rows, run reports 120 between them.
        const std::uint64_t painted = frames.count;
        if (!wait_until([&] { return frames.count > painted; })) fail("the inbox was never painted");
        const double rows_shown = std::chrono::duration<double, std::milli>(frames.last - started).count();
        return {window, first_frame, rows_shown};
    }

  private:
    // Declared first and so destroyed last: the directory is removed only after the members that
    // may still use its files have gone.
    ScratchDir dir_;
    std::shared_ptr<host::CoreParts> parts_;
    std::shared_ptr<FixedLocalClock> clock_ = std::make_shared<FixedLocalClock>();
    std::shared_ptr<desktop::ClockFormatWatcher> clock_format_;
};

// Draining runs what the destruction left queued, so that it does not fall into the next
// measurement or outlive the core behind the window.
void close_window(VornaWindow* window) {
    gtk_window_destroy(GTK_WINDOW(window));
    drain();
}

// Asks twice, because draining may deliver something that starts another cycle; only an inbox that
// is still settled after an emptied loop ends the wait.
void settle(VornaWindow* window) {
    if (!wait_until([&] {
            if (!ui::inbox_cycle_settled(window)) return false;
            drain();
            return ui::inbox_cycle_settled(window);
        }))
        fail("the inbox never settled");
}

GtkAdjustment* vadjustment_of(GtkListView* list) {
    return gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(list));
}

void scroll_to_middle(GtkListView* list) {
    GtkAdjustment* adjustment = vadjustment_of(list);
    // The adjustment's value is the top of the view and goes no further than upper minus the page
    // size, so half of that is the middle. An upper of 7,000,000 and a page of 700 give 3,499,650.
    const double middle =
        (gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment)) / 2.0;
    gtk_adjustment_set_value(adjustment, middle);
    // The list estimates the heights of rows it has not laid out, so its geometry may need several
    // frames after a jump. Each round asks for a redraw, since an unchanged window might not
    // paint, and counts with a fresh FramePainted.
    for (int i = 0; i < 10; ++i) {
        FramePainted frames(GTK_WIDGET(list));
        gtk_widget_queue_draw(GTK_WIDGET(list));
        wait_until([&] { return frames.count > 0; });
    }
    drain();
}

void scroll_to_top(GtkListView* list) {
    GtkAdjustment* adjustment = vadjustment_of(list);
    gtk_adjustment_set_value(adjustment, gtk_adjustment_get_lower(adjustment));
    for (int i = 0; i < 4; ++i) {
        FramePainted frames(GTK_WIDGET(list));
        gtk_widget_queue_draw(GTK_WIDGET(list));
        wait_until([&] { return frames.count > 0; });
    }
    drain();
}

// The notification of the first row in view.
std::int64_t first_visible_id(GtkListView* list) {
    std::optional<std::pair<float, std::int64_t>> best;
    for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(list)); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        // The list's children are its own item widgets, and the inbox row is the first child
        // inside each. Children that hold something else or are not mapped are passed over.
        GtkWidget* row = gtk_widget_get_first_child(child);
        if (row == nullptr || !VORNA_IS_INBOX_ROW(row) || !gtk_widget_get_mapped(child)) continue;
        graphene_rect_t bounds;
        // A negative top means the row is cut off by the upper edge. The smallest remaining top
        // wins, whatever the order of the children: of rows at -20, 44 and 108 the one at 44 is
        // taken.
        if (!gtk_widget_compute_bounds(child, GTK_WIDGET(list), &bounds) || bounds.origin.y < 0) continue;
        if (!best || bounds.origin.y < best->first)
            best.emplace(bounds.origin.y, ui::inbox_row_bound_id(VORNA_INBOX_ROW(row)));
    }
    if (!best) fail("no row in view");
    return best->second;
}

// ---- figures -------------------------------------------------------------------

struct Figure {
    std::string name;
    double ours = 0;
    std::optional<double> baseline;
    std::string goal;
    bool met = true;
};

// One list for the whole run: record adds to it, and run counts the missed goals from it at the
// end.
std::vector<Figure>& figures() {
    static std::vector<Figure> all;
    return all;
}

// Prints at once and flushes, so the figures so far are visible if a later scenario stops the
// program. The printing comes before the move, which empties the figure.
void record(Figure figure) {
    std::printf("  %-62s %9.2f", figure.name.c_str(), figure.ours);
    if (figure.baseline) std::printf("   (bare list %.2f)", *figure.baseline);
    std::printf("   goal %s %s\n", figure.goal.c_str(), figure.met ? "" : "MISSED");
    std::fflush(stdout);
    figures().push_back(std::move(figure));
}

// Takes a copy because it sorts. Of 3, 1, 9, 2, 5 the element at index 2 after sorting is 3; an
// even count gives the upper of the two middle values, and no values give 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    return values[values.size() / 2];
}

double maximum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::ranges::max_element(values);
}

// Shared by the real window and the bare list so that report_changes can set them side by side.
// For the bare list the splice itself is the model work and write_ms stays 0, as there is no store
// to write to.
struct ChangeResult {
    double write_ms = 0;
    double model_ms = 0;
    double stall_ms = 0;
    double painted_ms = 0;
};

// One background change in the window: written in an iteration of its own,
// then the update taken and painted.
ChangeResult measure_change(VornaWindow* window, StallWatch& stalls, const std::function<void()>& change) {
    // Work left from an earlier change must be finished before the counters are read, or its
    // render and its stall would be taken for this change's.
    settle(window);
    drain();
    FramePainted frames(GTK_WIDGET(window));
    FramePhases phases(GTK_WIDGET(window));
    const std::uint64_t renders = state_of(window).inbox.figures.renders;
    const std::uint64_t binds = ui::inbox_pane_bind_count(window->inbox_pane);
    const std::uint64_t items = ui::inbox_list_model_items_made(ui::inbox_pane_model(window->inbox_pane));
    stalls.clear();
    const auto started = Clock::now();
    const StallWatch::Interval write = run_in_iteration(change);
    // The render counter tells that the change has come back from the store to the list. Waiting
    // for a frame alone would not do, since a frame may be painted for another reason before that.
    if (!wait_until([&] { return state_of(window).inbox.figures.renders > renders; }))
        fail("a change was never rendered");
    // Read after the render was seen, so the next frame counted is one painted with the new rows.
    const std::uint64_t painted = frames.count;
    wait_until([&] { return frames.count > painted; });
    const double painted_ms = ms_since(started);
    settle(window);
    drain();
    // A reference to the window's live figures. It is read after settling, so the last_ values are
    // those of the latest finished cycle.
    const ui::InboxCycleFigures& figures = state_of(window).inbox.figures;
    if (g_getenv("VORNA_BENCH_VERBOSE") != nullptr) {
        std::printf(
            "    write %.2f, worker read %.1f filter %.1f diff %.1f, main %.2f (list %.2f), stall %.1f cpu "
            "%.1f "
            "(layout %.1f, paint %.1f), binds %llu, items %llu\n",
            write.ms(), figures.last_read_ms, figures.last_filter_ms, figures.last_diff_ms,
            figures.last_update_ms, figures.last_fill_ms, stalls.longest({write}),
            stalls.longest_cpu({write}), phases.longest_layout, phases.longest_paint,
            static_cast<unsigned long long>(ui::inbox_pane_bind_count(window->inbox_pane) - binds),
            static_cast<unsigned long long>(
                ui::inbox_list_model_items_made(ui::inbox_pane_model(window->inbox_pane)) - items));
    }
    // The write's own span is taken out of the stall, since it is reported apart; painted_ms does
    // include it.
    return {write.ms(), figures.last_update_ms, stalls.longest({write}), painted_ms};
}

// ---- the bare list ----------------------------------------------------------------

struct BareList {
    GtkWindow* window = nullptr;
    GtkStringList* strings = nullptr;
    GtkListView* list = nullptr;
};

BareList bare_list(const std::vector<std::string>& titles) {
    BareList bare;
    bare.strings = gtk_string_list_new(nullptr);
    std::vector<const char*> pointers;
    pointers.reserve(titles.size() + 1);
    for (const auto& title : titles) pointers.push_back(title.c_str());
    // The splice reads up to a null pointer, hence the extra place reserved above. The string list
    // keeps its own copies of the titles.
    pointers.push_back(nullptr);
    gtk_string_list_splice(bare.strings, 0, 0, pointers.data());
    GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
    // The factory has setup make a label once for each row widget and bind fill it whenever the
    // widget is given another item, so the bare list does as little per row as a list with text
    // can.
    g_signal_connect(factory, "setup", G_CALLBACK(+[](GtkSignalListItemFactory*, GObject* item, gpointer) {
                         GtkWidget* label = gtk_label_new(nullptr);
                         gtk_label_set_xalign(GTK_LABEL(label), 0);
                         gtk_list_item_set_child(GTK_LIST_ITEM(item), label);
                     }),
                     nullptr);
    g_signal_connect(factory, "bind", G_CALLBACK(+[](GtkSignalListItemFactory*, GObject* item, gpointer) {
                         auto* text = GTK_STRING_OBJECT(gtk_list_item_get_item(GTK_LIST_ITEM(item)));
                         gtk_label_set_text(GTK_LABEL(gtk_list_item_get_child(GTK_LIST_ITEM(item))),
                                            gtk_string_object_get_string(text));
                     }),
                     nullptr);
    // The selection model takes over the reference it is given, so one is added for it. The other
    // stays with bare.strings, which run gives back after destroying the window.
    GListModel* source = G_LIST_MODEL(g_object_ref(bare.strings));
    GtkSelectionModel* selection = GTK_SELECTION_MODEL(gtk_multi_selection_new(source));
    bare.list = GTK_LIST_VIEW(gtk_list_view_new(selection, factory));
    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), GTK_WIDGET(bare.list));
    bare.window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_default_size(bare.window, 1280, 800);
    gtk_window_set_child(bare.window, scrolled);
    gtk_window_present(bare.window);
    FramePainted frames(GTK_WIDGET(bare.window));
    if (!wait_until([&] { return frames.count > 1; })) fail("the bare list never drew");
    return bare;
}

// The counterpart of measure_change. There is no worker or store behind this list, so an emptied
// loop is enough before and after, with no settling.
ChangeResult measure_bare_change(BareList& bare, StallWatch& stalls, const std::function<void()>& change) {
    drain();
    FramePainted frames(GTK_WIDGET(bare.window));
    FramePhases phases(GTK_WIDGET(bare.window));
    stalls.clear();
    const auto started = Clock::now();
    const StallWatch::Interval splice = run_in_iteration(change);
    const std::uint64_t painted = frames.count;
    // A change outside the view may bring no new frame, so the wait is short and its running out
    // is not an error.
    wait_until([&] { return frames.count > painted; }, std::chrono::seconds(2));
    const double painted_ms = ms_since(started);
    drain();
    if (g_getenv("VORNA_BENCH_VERBOSE") != nullptr)
        std::printf("    bare: splice %.2f, stall %.1f cpu %.1f (layout %.1f, paint %.1f)\n", splice.ms(),
                    stalls.longest(), stalls.longest_cpu(), phases.longest_layout, phases.longest_paint);
    // The splice's emission is the toolkit's model work: it is part of the stall.
    return {0, splice.ms(), stalls.longest(), painted_ms};
}

// ---- the scenarios ------------------------------------------------------------------

struct ChangeKind {
    const char* name;
};

constexpr const char* kChangeNames[] = {"a sync page with one new notification", "one read elsewhere",
                                        "one deleted", "a delete overlay shown", "and withdrawn"};

void background_changes(VornaWindow* window, Core& core, StallWatch& stalls, const char* where,
                        std::vector<std::vector<ChangeResult>>& results) {
    GtkListView* list = ui::inbox_pane_list(window->inbox_pane);
    // Static so that the rounds at the top and those in the middle go on from one another.
    // Starting again would upsert notifications that already exist and repeat old watermarks, and
    // the change would be no change. With 100,000 notifications the first five new ids are 100,001
    // to 100,005, the next five 100,006 to 100,010.
    static std::int64_t next_id = kNotifications + 1;
    static std::int64_t watermark = kReadWatermark;
    // One list per kind, in the order of kChangeNames; report_changes relies on the index.
    results.assign(5, {});
    for (int round = 0; round < 5; ++round) {
        results[0].push_back(measure_change(window, stalls, [&] {
            api::SyncOp op = notification_upsert(next_id);
            op.id = next_id;
            op.notification->id = next_id;
            op.notification->date = api::UtcInstant{kNow.seconds - 60, 0};
            ++next_id;
            const std::vector<api::SyncOp> ops = {op};
            if (!store::apply_sync_page(core.store(), ops, "bench", {})) fail("page");
        }));
        // The page carries no operations, only a read watermark one higher than the last, so each
        // round moves the boundary by a single id.
        results[1].push_back(measure_change(window, stalls, [&] {
            ++watermark;
            if (!store::apply_sync_page(core.store(), {}, "bench", {.read_watermark = watermark}))
                fail("read");
        }));
        // Looked up anew each round, outside the timed part, so that the deleted row is one on
        // screen and the list has to move its visible rows.
        const std::int64_t visible = first_visible_id(list);
        results[2].push_back(measure_change(window, stalls, [&] {
            const std::vector<api::SyncOp> ops = {
                api::SyncOp{"notification", visible, std::nullopt, "delete"}};
            if (!store::apply_sync_page(core.store(), ops, "bench", {})) fail("delete");
        }));
        // The row found above has just been deleted, so another is needed. The same id serves both
        // overlay measurements: the second takes back what the first did, and the list ends the
        // round with that row in place.
        const std::int64_t overlaid = first_visible_id(list);
        results[3].push_back(
            measure_change(window, stalls, [&] { store::begin_pending_delete(core.store(), overlaid); }));
        results[4].push_back(
            measure_change(window, stalls, [&] { store::end_pending_delete(core.store(), overlaid); }));
    }
    (void)where;
}

// Makes the same five kinds of change as background_changes, each as one splice. A round adds one,
// replaces one, removes two and puts one back, so the list keeps its length and each round meets
// the same size.
void bare_changes(BareList& bare, StallWatch& stalls, std::vector<std::vector<ChangeResult>>& results) {
    results.assign(5, {});
    const auto visible = [&] {
        GtkAdjustment* adjustment = vadjustment_of(bare.list);
        const double rows = static_cast<double>(g_list_model_get_n_items(G_LIST_MODEL(bare.strings)));
        // The share of the height above the view gives the row at its top: a value of 3,500,000 of
        // 7,000,000 with 100,000 rows gives row 50,000. The lower bound of 1 avoids dividing by
        // zero while the list has no height.
        const double fraction =
            gtk_adjustment_get_value(adjustment) / std::max(1.0, gtk_adjustment_get_upper(adjustment));
        return static_cast<guint>(fraction * rows);
    };
    for (int round = 0; round < 5; ++round) {
        const char* added[] = {"A new notification", nullptr};
        results[0].push_back(
            measure_bare_change(bare, stalls, [&] { gtk_string_list_splice(bare.strings, 0, 0, added); }));
        // A third of the way down, away from both places the list is scrolled to, as a
        // notification read elsewhere need not be in view.
        const guint read_at = g_list_model_get_n_items(G_LIST_MODEL(bare.strings)) / 3;
        const char* replaced[] = {"Read elsewhere", nullptr};
        results[1].push_back(measure_bare_change(
            bare, stalls, [&] { gtk_string_list_splice(bare.strings, read_at, 1, replaced); }));
        const guint at = visible();
        results[2].push_back(
            measure_bare_change(bare, stalls, [&] { gtk_string_list_splice(bare.strings, at, 1, nullptr); }));
        // After the previous removal the following row has moved up to the same position, so `at`
        // is still valid. An overlay hides a row, which for a plain list is a removal, and
        // withdrawing it is an insertion at that place.
        results[3].push_back(
            measure_bare_change(bare, stalls, [&] { gtk_string_list_splice(bare.strings, at, 1, nullptr); }));
        const char* back[] = {"Withdrawn", nullptr};
        results[4].push_back(
            measure_bare_change(bare, stalls, [&] { gtk_string_list_splice(bare.strings, at, 0, back); }));
    }
}

// `ours` and `bare` are matched by index, so both must hold the kinds in the order of
// kChangeNames. The goals are judged on our values alone; the bare list's are printed beside them
// to show what the toolkit itself costs.
void report_changes(const char* where, const std::vector<std::vector<ChangeResult>>& ours,
                    const std::vector<std::vector<ChangeResult>>& bare) {
    for (std::size_t kind = 0; kind < ours.size(); ++kind) {
        std::vector<double> model;
        std::vector<double> stall;
        std::vector<double> bare_model;
        std::vector<double> bare_stall;
        std::vector<double> painted;
        for (const auto& result : ours[kind]) {
            model.push_back(result.model_ms);
            stall.push_back(result.stall_ms);
            painted.push_back(result.painted_ms);
        }
        for (const auto& result : bare[kind]) {
            bare_model.push_back(result.model_ms);
            bare_stall.push_back(result.stall_ms);
        }
        // The worst round is compared, not the median: a single stall is what a user would notice,
        // and the median would hide it.
        const double worst_model = maximum(model);
        const double worst_stall = maximum(stall);
        record({std::format("{} ({}): model work, ms (worst of 5)", kChangeNames[kind], where), worst_model,
                maximum(bare_model), "<= 2", worst_model <= 2.0});
        record({std::format("{} ({}): longest stall, ms (worst of 5)", kChangeNames[kind], where),
                worst_stall, maximum(bare_stall), "<= 16", worst_stall <= 16.0});
        // Recorded as met with a dash for its goal, so it is printed but cannot count as a miss.
        record({std::format("{} ({}): change to painted, ms (median)", kChangeNames[kind], where),
                median(painted), std::nullopt, "-", true});
    }
}

// From a user's choice to the first frame painted with its rows; then to the
// frame that tells the list its last rows, and the longest stall between.
struct ChoiceResult {
    double first_frame_ms = 0;
    double all_rows_ms = 0;
    double stall_after_ms = 0;
};

// The choice is made directly rather than in an iteration of its own, so its cost on the main
// thread is part of the time to the first frame.
ChoiceResult measure_choice(VornaWindow* window, StallWatch& stalls, const std::function<void()>& choose) {
    settle(window);
    drain();
    FramePainted frames(GTK_WIDGET(window));
    const std::uint64_t renders = state_of(window).inbox.figures.renders;
    const std::uint64_t binds = ui::inbox_pane_bind_count(window->inbox_pane);
    stalls.clear();
    const auto started = Clock::now();
    choose();
    if (!wait_until([&] { return state_of(window).inbox.figures.renders > renders; }))
        fail("a choice was never rendered");
    const std::uint64_t painted = frames.count;
    wait_until([&] { return frames.count > painted; });
    ChoiceResult result;
    // Copied now, because frames.last moves on with the frames that follow while the list is still
    // growing.
    const Clock::time_point first_frame = frames.last;
    result.first_frame_ms = std::chrono::duration<double, std::milli>(first_frame - started).count();
    // The first frame may come before the list knows its full length; the pane says it is growing
    // until the last rows have been told.
    if (!wait_until([&] { return !ui::inbox_pane_growing(window->inbox_pane); }))
        fail("the list was never told its last rows");
    result.all_rows_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    result.stall_after_ms = stalls.longest_since(first_frame);
    settle(window);
    const ui::InboxCycleFigures& figures = state_of(window).inbox.figures;
    if (g_getenv("VORNA_BENCH_VERBOSE") != nullptr) {
        std::printf("    worker read %.1f filter %.1f diff %.1f, main %.2f, binds %llu\n",
                    figures.last_read_ms, figures.last_filter_ms, figures.last_diff_ms,
                    figures.last_update_ms,
                    static_cast<unsigned long long>(ui::inbox_pane_bind_count(window->inbox_pane) - binds));
    }
    return result;
}

// The text is set before the signal, so that a handler reading the entry finds the new one.
// Emitting it here starts the search at once, without the delay the entry keeps for typing.
void search_for(VornaWindow* window, const char* text) {
    gtk_editable_set_text(GTK_EDITABLE(window->search_entry), text);
    g_signal_emit_by_name(window->search_entry, "search-changed");
}

struct SyncRun {
    double total_ms = 0;
    double longest_besides_write_ms = 0;
    double longest_write_ms = 0;
};

// A first sync: 1,000 pages of 100, each written in its own main-loop
// iteration, back to back (the network's time left out).
SyncRun first_sync(AdwApplication* application, bool with_window, StallWatch& stalls) {
    Core core(std::nullopt);
    std::optional<Core::Opened> opened;
    if (with_window) {
        opened = core.open_window(application);
        settle(opened->window);
    }
    // Built before the clock starts, so that making the pages does not count as syncing.
    const std::vector<Page> pages = notification_pages(1, kNotifications);
    std::vector<StallWatch::Interval> writes;
    writes.reserve(pages.size());
    drain();
    stalls.clear();
    const auto started = Clock::now();
    for (const Page& page : pages) {
        // Each write's span is kept, so that longest can take it out of the iteration that held
        // it. What remains is the work the window adds around the writes.
        writes.push_back(run_in_iteration([&] {
            if (!store::apply_sync_page(core.store(), page.changes, "bench", page.watermarks))
                fail("sync page");
        }));
    }
    SyncRun run;
    // Taken when the last page is written, before the window settles: it measures how far an open
    // window slows the writing, not when the last rows appear.
    run.total_ms = ms_since(started);
    run.longest_besides_write_ms = stalls.longest(writes);
    for (const auto& write : writes) run.longest_write_ms = std::max(run.longest_write_ms, write.ms());
    if (opened) {
        // The window goes before `core` does at the end of the function, so that nothing keeps the
        // core alive or uses its store afterwards.
        settle(opened->window);
        close_window(opened->window);
    }
    return run;
}

}  // namespace

// On Linux the value is in KiB. It is the highest point since the process started and does not
// fall when memory is freed, so it matters when it is read; child processes are not included.
long peak_rss_kib() {
    struct rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

namespace {

int run(AdwApplication* application) {
    ScratchDir scratch;
    const std::filesystem::path cache = scratch.path() / "cache.sqlite";
    auto made = Clock::now();
    // Written by a child process, so that the memory the writing takes does
    // not count in this process's peak.
    const pid_t writer = fork();
    if (writer == 0) {
        write_cache_file(cache);
        // Leaves without running exit handlers or unwinding. The child has a copy of the parent's
        // objects, and an ordinary return would run ScratchDir's destructor and remove the
        // directory the parent is about to use.
        _exit(0);
    }
    int status = 0;
    // A child that stopped in fail exits with 1 and one killed by a signal has not exited
    // normally; both end the run here, as does a failed fork.
    if (writer < 0 || waitpid(writer, &status, 0) != writer || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the cache was not written");
    std::printf("the cache of %lld notifications written in %.0f ms\n\n",
                static_cast<long long>(kNotifications), ms_since(made));
    StallWatch stalls;
    // For the verbose output only. The peak cannot show what is in use at the moment, so the
    // kernel's current split into anonymous, file and shared memory is printed with it.
    const auto rss_note = [](const char* when) {
        if (g_getenv("VORNA_BENCH_VERBOSE") == nullptr) return;
        std::printf("    peak resident memory %s: %.1f MiB\n", when,
                    static_cast<double>(peak_rss_kib()) / 1024.0);
        g_autofree char* status = nullptr;
        if (g_file_get_contents("/proc/self/status", &status, nullptr, nullptr)) {
            for (const char* key : {"RssAnon:", "RssFile:", "RssShmem:"}) {
                if (const char* at = std::strstr(status, key)) {
                    const char* end = std::strchr(at, '\n');
                    std::printf("      %.*s\n", static_cast<int>(end - at), at);
                }
            }
        }
    };
    rss_note("at the start");

    // Warm-up: the toolkit's first window pays for fonts and the style sheet.
    {
        Core warm(std::nullopt);
        close_window(warm.open_window(application).window);
    }

    std::printf("start\n");
    double empty_first_frame = 0;
    {
        // Measured after the warm-up, so the two first frames compared below differ by the cache
        // and not by the toolkit's one-time work.
        Core empty(std::nullopt);
        const Core::Opened opened = empty.open_window(application);
        empty_first_frame = opened.first_frame_ms;
        close_window(opened.window);
    }
    Core core(cache);
    stalls.clear();
    const Core::Opened opened = core.open_window(application);
    VornaWindow* window = opened.window;
    // 16 ms is about one frame at 60 Hz: with 70 ms for the empty inbox, up to 86 ms meets the
    // goal.
    record({"first frame with 100,000 cached, ms (beside an empty inbox)", opened.first_frame_ms,
            empty_first_frame, "<= empty + 16", opened.first_frame_ms <= empty_first_frame + 16.0});
    record({"first frame to the inbox's rows painted, ms", opened.rows_shown_ms - opened.first_frame_ms,
            std::nullopt, "after the first frame", opened.rows_shown_ms > opened.first_frame_ms});
    record({"longest stall while the inbox loads, ms", stalls.longest(), std::nullopt, "-", true});
    settle(window);
    rss_note("with the inbox shown");

    std::printf("\nbackground changes\n");
    const std::vector<std::string> titles = [&] {
        std::vector<std::string> all;
        all.reserve(kNotifications);
        for (std::int64_t id = kNotifications; id >= 1; --id)
            all.push_back(std::format("Notification #{}", id));
        return all;
    }();
    std::vector<std::vector<ChangeResult>> ours_top;
    std::vector<std::vector<ChangeResult>> ours_middle;
    GtkListView* list = ui::inbox_pane_list(window->inbox_pane);
    scroll_to_top(list);
    background_changes(window, core, stalls, "top", ours_top);
    scroll_to_middle(list);
    background_changes(window, core, stalls, "middle", ours_middle);

    std::printf("\nfilter and search\n");
    scroll_to_top(list);
    gtk_search_bar_set_search_mode(window->search_bar, TRUE);
    // Only the benchmark's own emissions count: the entry's delayed one would
    // arrive with the same text and change nothing.
    g_object_set(window->search_entry, "search-delay", G_MAXUINT, nullptr);
    settle(window);
    const std::string application_choice = application_name(0);
    // Used both to choose the application and to clear it, by making the same choice again. The
    // entries of `choices` therefore depend on their order: each starts from the state the one
    // before it left.
    const auto choose_application = [&] {
        ui::apply_facet_choice(window, ui::FacetChoice{application_choice});
    };
    const std::pair<const char*, std::function<void()>> choices[] = {
        {"one application chosen", choose_application},
        {"the application cleared", choose_application},
        {"search \"abc\"", [&] { search_for(window, kSearchText); }},
        {"the search cleared", [&] { search_for(window, ""); }},
    };
    for (const auto& [what, choose] : choices) {
        const ChoiceResult result = measure_choice(window, stalls, choose);
        record({std::format("{}: to the first frame with its rows, ms", what), result.first_frame_ms,
                std::nullopt, "<= 100", result.first_frame_ms <= 100});
        // The rows below the view come on the frames after the first.
        record({std::format("{}: to every row told, ms", what), result.all_rows_ms, std::nullopt, "-", true});
        record({std::format("{}: longest stall after the first frame, ms", what), result.stall_after_ms,
                std::nullopt, "-", true});
    }

    // Read before the bare list and the first syncs are made. The peak never goes down, so a later
    // reading would hold their memory as well; the figure is only reported at the end.
    const long rss = peak_rss_kib();
    rss_note("after the filters");
    close_window(window);

    std::printf("\nthe bare list (GtkListView over a GtkStringList of 100,000 titles)\n");
    std::vector<std::vector<ChangeResult>> bare_top;
    std::vector<std::vector<ChangeResult>> bare_middle;
    {
        // Run after the real window is closed, so that the two do not share the main loop and
        // neither adds to the other's stalls.
        BareList bare = bare_list(titles);
        scroll_to_top(bare.list);
        bare_changes(bare, stalls, bare_top);
        scroll_to_middle(bare.list);
        bare_changes(bare, stalls, bare_middle);
        gtk_window_destroy(bare.window);
        g_object_unref(bare.strings);
        drain();
    }
    std::printf("\nbackground changes against the bare list\n");
    report_changes("top", ours_top, bare_top);
    report_changes("middle", ours_middle, bare_middle);

    std::printf("\nfirst sync of 1,000 pages of 100\n");
    // The run without a window comes first because its time is the yardstick: with 10,000 ms
    // alone, the sync beside an open window may take 12,000.
    const SyncRun alone = first_sync(application, false, stalls);
    const SyncRun shown = first_sync(application, true, stalls);
    record({"sync with the window open, ms (beside no window)", shown.total_ms, alone.total_ms, "<= 1.2 x",
            shown.total_ms <= 1.2 * alone.total_ms});
    record({"longest stall besides a page's own write, ms", shown.longest_besides_write_ms,
            alone.longest_besides_write_ms, "<= 16", shown.longest_besides_write_ms <= 16.0});
    record({"longest page write, ms", shown.longest_write_ms, alone.longest_write_ms, "-", true});

    std::printf("\nmemory\n");
    // The limit of 200 MiB is 204,800 in the KiB that peak_rss_kib returns.
    record({"peak resident memory with 100,000 cached, MiB", static_cast<double>(rss) / 1024.0, std::nullopt,
            "<= 200", rss <= 200L * 1024});

    // Figures without a goal are recorded as met, so only real goals can turn the exit status to
    // 1.
    const auto missed = std::ranges::count_if(figures(), [](const Figure& figure) { return !figure.met; });
    std::printf("\n%zu figures, %lld goals missed\n", figures().size(), static_cast<long long>(missed));
    return missed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace vorna::bench

int main(int argc, char** argv) {
    (void)argc;
    // The build's compiled schema and the cairo renderer, unless the caller
    // chose otherwise.
    if (g_getenv("GSETTINGS_SCHEMA_DIR") == nullptr) {
        // Two levels above the program's directory: build/bench/ui/bench-inbox leads to
        // build/data. It is taken from argv[0], so it follows the way the program was called. The
        // variable must be set before the toolkit first looks up a schema.
        g_autofree char* exe_dir = g_path_get_dirname(argv[0]);
        const std::filesystem::path schemas = std::filesystem::path(exe_dir) / ".." / ".." / "data";
        g_setenv("GSETTINGS_SCHEMA_DIR", schemas.c_str(), TRUE);
    }
    // The last argument leaves a renderer the caller has set in the environment alone. It has to
    // come before adw_init and the first window, since the renderer is chosen when a window is
    // realized.
    g_setenv("GSK_RENDERER", "cairo", FALSE);
    vorna::host::i18n_init();
    vorna_register_resource();
    adw_init();
    // Non-unique, so that a second copy on the same bus does not hand over to the first. The
    // application is registered but not run: the benchmark turns the main loop itself, which is
    // how it knows which iteration holds what.
    AdwApplication* application =
        adw_application_new("com.vornaapp.VornaBench.Inbox", G_APPLICATION_NON_UNIQUE);
    if (!g_application_register(G_APPLICATION(application), nullptr, nullptr))
        vorna::bench::fail("no application");
    const int status = vorna::bench::run(application);
    g_object_unref(application);
    return status;
}
