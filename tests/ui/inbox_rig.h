#pragma once

// What the inbox tests share: a core bootstrapped into a throwaway data
// directory (no service is reached: its address is a closed port on
// loopback), notifications written through real sync pages, a local clock
// the test sets, the main window wired to that core and signed in, and the
// two ways of rendering the inbox the tests compare: what the window's list
// shows, and the full render (the inbox model's page, row by row).

#include <adwaita.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/clock.h"
#include "host/core_parts.h"
#include "store/inbox.h"
#include "store/sync_apply.h"
#include "ui/row_text.h"
#include "ui/window.h"

namespace vorna::test::ui {

// A directory of the test's own, removed with everything in it.
class TempDirectory {
  public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The local time the window's day frame is computed from.
class SettableLocalClock final : public desktop::LocalClock {
  public:
    // `zone` as GLib names it ("UTC", "Europe/Berlin").
    void set(const char* zone, int year, int month, int day, int hour, int minute);
    desktop::DateTimePtr now() const override;

  private:
    desktop::DateTimePtr now_;
};

// One notification as a sync page carries it.
struct Note {
    std::int64_t id = 0;
    std::string application = "Build";
    std::string event{};
    std::optional<std::string> description{};
    std::optional<std::string> url{};
    api::UtcInstant date{};
    api::Priority priority = api::Priority::Normal;
};

// A sync page of upserts (and deletions), as the service sends it.
api::SyncOp upsert_op(const Note& note);
api::SyncOp delete_op(std::int64_t id);
void apply_page(store::Store& store, const std::vector<api::SyncOp>& changes,
                store::SyncWatermarks watermarks = {});

class InboxRig {
  public:
    InboxRig();
    ~InboxRig();
    InboxRig(const InboxRig&) = delete;
    InboxRig& operator=(const InboxRig&) = delete;

    host::CoreParts& parts() { return *parts_; }
    store::Store& store() { return *parts_->store; }
    store::Inbox& inbox() { return *parts_->inbox; }
    SettableLocalClock& clock() { return *clock_; }
    desktop::ClockFormatWatcher& clock_format() { return *clock_format_; }

    // A window of `width` × `height` pixels, wired to the core, signed in,
    // and settled (its first page shown).
    VornaWindow* open_window(AdwApplication* application, int width, int height = 760);
    // Destroys the window and checks nothing kept it alive.
    static void close_window(VornaWindow* window);

  private:
    TempDirectory data_;
    std::shared_ptr<host::CoreParts> parts_;
    std::shared_ptr<SettableLocalClock> clock_ = std::make_shared<SettableLocalClock>();
    std::shared_ptr<desktop::ClockFormatWatcher> clock_format_;
};

// Waits until the window's inbox cycle has nothing under way: every change
// so far is rendered.
bool settle(VornaWindow* window);

// The rows the window's list shows, in list order, as each row is bound.
std::vector<vorna::ui::Rendered> shown_rows(VornaWindow* window);
// The day of every section the list shows, in order (the heading each
// section gets), and the first position of each.
std::vector<std::pair<store::DaySection, guint>> shown_sections(VornaWindow* window);

// The full render: the inbox model's page for the window's current day
// frame, every row through rendered_from_record.
struct FullRender {
    store::InboxPage page;
    std::vector<vorna::ui::Rendered> rows;
    std::vector<std::pair<store::DaySection, guint>> sections;
};
FullRender full_render(store::Inbox& inbox, const vorna::ui::DayFrame& frame);

// The window's current day frame.
const vorna::ui::DayFrame& window_day_frame(VornaWindow* window);

}  // namespace vorna::test::ui
