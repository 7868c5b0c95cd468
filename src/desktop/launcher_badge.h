#pragma once

// The unread count on the program's launcher icon, broadcast with the
// launcher-entry "Update" signal, and the refresher that re-sends it after
// store changes, at most once per 100 ms burst. Main thread only.

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "store/store.h"

namespace vorna::desktop {

class BadgeSink {
  public:
    virtual ~BadgeSink() = default;
    virtual void send_launcher_badge(std::int64_t count) = 0;
};

class LauncherBadge final : public BadgeSink {
  public:
    LauncherBadge(const std::string& app_id, GDBusConnection* bus);  // takes a reference on `bus`
    ~LauncherBadge() override;
    LauncherBadge(const LauncherBadge&) = delete;
    LauncherBadge& operator=(const LauncherBadge&) = delete;

    // Emits one update; every call emits, nothing is compared with the last.
    void send_launcher_badge(std::int64_t count) override;
    const std::string& application_uri() const { return uri_; }

  private:
    std::string uri_;
    GDBusConnection* bus_;
};

// On the session bus; none (and one debug line) when there is no bus.
std::shared_ptr<LauncherBadge> launcher_badge_new(const std::string& app_id);

// Arms a one-shot timer of 100 ms that runs the callback once; the default
// is a GLib timeout on the thread-default context.
using DebounceTimer = std::function<void(std::function<void()>)>;
DebounceTimer glib_debounce_timer();

class BadgeRefresher : public std::enable_shared_from_this<BadgeRefresher> {
  public:
    BadgeRefresher(std::shared_ptr<BadgeSink> sink, store::StoreHandle store, DebounceTimer timer);

    // The store-change callback (on the main context): arms one timer per burst.
    void on_store_changed();
    // Reads the unread count and sends it.
    void refresh();
    // A newer refresher replaced this one: an armed timer refreshes nothing.
    void retire() { live_ = false; }
    bool pending() const { return pending_; }

  private:
    void tick();

    std::shared_ptr<BadgeSink> sink_;
    store::StoreHandle store_;
    DebounceTimer timer_;
    std::atomic<bool> pending_{false};
    std::atomic<bool> live_{true};
};

// Makes the refresher and sends the count once.
std::shared_ptr<BadgeRefresher> badge_refresher_new(store::StoreHandle store, std::shared_ptr<BadgeSink> sink,
                                                    DebounceTimer timer = glib_debounce_timer());
void refresh_launcher_badge(BadgeRefresher& refresher);

}  // namespace vorna::desktop
