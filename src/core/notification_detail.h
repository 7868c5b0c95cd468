#pragma once

// The detail of one notification, as the window's detail pane shows it. It
// answers from the offline cache when the row is there, fetches the
// notification from the service when it is not, and knows when the
// notification has gone (deleted, being deleted or cleared, or not found by
// the service). Its listeners are told whenever the answer may have changed;
// they read detail_snapshot again.
//
// It lives in the core rather than the store because fetching needs the
// bearer and the request rules. A fetched notification is kept in memory
// only: once the row reaches the cache through a sync page, the cache answers.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "async/guarded.h"
#include "async/task.h"
#include "base/listener_registry.h"
#include "store/notification_record.h"
#include "store/store.h"

namespace vorna::core {

struct Vorna;

struct DetailLoading {
    friend bool operator==(const DetailLoading&, const DetailLoading&) = default;
};
struct DetailFound {
    store::NotificationRecord record;
    friend bool operator==(const DetailFound&, const DetailFound&) = default;
};
struct DetailGone {
    friend bool operator==(const DetailGone&, const DetailGone&) = default;
};
struct DetailFailed {
    friend bool operator==(const DetailFailed&, const DetailFailed&) = default;
};
using NotificationDetail = std::variant<DetailLoading, DetailFound, DetailGone, DetailFailed>;

// The outcome of the last fetch.
enum class FetchState : std::uint8_t { Loading = 0, Gone = 1, Failed = 2 };

class DetailModel {
  public:
    struct Passkey {
        explicit Passkey() = default;
    };
    DetailModel(Passkey, std::shared_ptr<Vorna> core, store::StoreHandle store, std::int64_t id);
    DetailModel(const DetailModel&) = delete;
    DetailModel& operator=(const DetailModel&) = delete;

    std::int64_t id() const noexcept { return id_; }

  private:
    struct State {
        std::optional<store::NotificationRecord> fetched;
        bool seen = false;
        bool deleting = false;
        bool clearing = false;
        FetchState fetch_state = FetchState::Loading;
    };
    class HistoryHook;

    friend std::shared_ptr<DetailModel> detail_new(std::shared_ptr<Vorna>, store::StoreHandle, std::int64_t);
    friend base::Subscription detail_subscribe(const std::shared_ptr<DetailModel>&, base::Callback);
    friend NotificationDetail detail_snapshot(DetailModel&);
    friend async::Task<void> detail_fetch(std::shared_ptr<DetailModel>);
    friend void detail_store_changed(const std::weak_ptr<DetailModel>&);
    friend void detail_delete_event(DetailModel&, std::int64_t, bool);
    friend void detail_clear_event(DetailModel&, bool);
    friend void notify_detail_listeners(DetailModel&);

    const std::shared_ptr<Vorna> core_;
    const store::StoreHandle store_;
    std::weak_ptr<DetailModel> self_;
    base::Subscription store_subscription_;
    const std::int64_t id_;
    async::Guarded<State> state_;
    base::CallbackRegistry listeners_;
    base::Subscription history_subscription_;
};

// A detail model for notification `id`, already following store changes and
// the core's history notices. It does not fetch.
std::shared_ptr<DetailModel> detail_new(std::shared_ptr<Vorna> core, store::StoreHandle store,
                                        std::int64_t id);
// Adds a change listener; the subscription holds the model only weakly.
base::Subscription detail_subscribe(const std::shared_ptr<DetailModel>& detail, base::Callback callback);
// What the pane shows now. Never fails: a store failure reads as "no row".
NotificationDetail detail_snapshot(DetailModel& detail);
// Answers from the cache, or fetches the notification from the service; the
// outcome shows in the snapshot and the listeners are told. Dropping the task
// (a new fetch for the same pane) abandons the request.
async::Task<void> detail_fetch(std::shared_ptr<DetailModel> detail);
// Store listener: tells the detail's listeners when the detail still exists.
void detail_store_changed(const std::weak_ptr<DetailModel>& detail);
// History notices: a delete of `id` (or a clear-all) started or ended.
void detail_delete_event(DetailModel& detail, std::int64_t id, bool pending);
void detail_clear_event(DetailModel& detail, bool pending);
void notify_detail_listeners(DetailModel& detail);

// The detail model the window opens for one notification.
std::shared_ptr<DetailModel> watch_notification_detail(const std::shared_ptr<Vorna>& core, std::int64_t id);

}  // namespace vorna::core
