/*
 * Answers what is known of one notification from three sources: the store's row, a copy fetched
 * from the service and the pending flags set by history notices. Store changes, history notices
 * and fetches update the state under its lock where they need to, then call the listeners once the
 * lock is free. Listeners call detail_snapshot, which weighs the sources afresh each time. The
 * model holds its subscriptions while their callbacks hold it only weakly.
 */
#include "core/notification_detail.h"

#include <utility>

#include "core/bearer.h"
#include "core/core_error.h"
#include "core/endpoints.h"
#include "core/registries.h"
#include "core/vorna.h"
#include "store/notification_queries.h"
#include "store/sync_apply.h"

namespace vorna::core {

// Receives the core's history notices for one detail without keeping it alive.
class DetailModel::HistoryHook final : public HistoryListener {
  public:
    explicit HistoryHook(std::weak_ptr<DetailModel> detail) : detail_(std::move(detail)) {}
    void notification_pending(std::int64_t id, bool pending) override {
        // The locked pointer keeps the model alive until the notice is handled; a notice that
        // comes after the model is gone does nothing.
        if (auto detail = detail_.lock()) detail_delete_event(*detail, id, pending);
    }
    void clear_all_pending(bool pending) override {
        if (auto detail = detail_.lock()) detail_clear_event(*detail, pending);
    }

  private:
    std::weak_ptr<DetailModel> detail_;
};

DetailModel::DetailModel(Passkey, std::shared_ptr<Vorna> core, store::StoreHandle store, std::int64_t id)
    : core_(std::move(core)), store_(std::move(store)), id_(id) {}

std::shared_ptr<DetailModel> detail_new(std::shared_ptr<Vorna> core, store::StoreHandle store,
                                        std::int64_t id) {
    auto detail =
        std::make_shared<DetailModel>(DetailModel::Passkey{}, std::move(core), std::move(store), id);
    detail->self_ = detail;
    // The subscriptions belong to the model, so a strong pointer in their callbacks would form a
    // cycle and the model would never be destroyed.
    std::weak_ptr<DetailModel> weak = detail;
    detail->store_subscription_ =
        store::store_subscribe(*detail->store_, [weak] { detail_store_changed(weak); });
    detail->history_subscription_ =
        subscribe_history(*detail->core_, std::make_shared<DetailModel::HistoryHook>(weak));
    return detail;
}

base::Subscription detail_subscribe(const std::shared_ptr<DetailModel>& detail, base::Callback callback) {
    return base::Subscription::add(
        std::weak_ptr<DetailModel>(detail),
        [](DetailModel& d) -> base::CallbackRegistry& { return d.listeners_; },
        std::make_shared<const base::Callback>(std::move(callback)));
}

NotificationDetail detail_snapshot(DetailModel& detail) {
    // The store is read before the detail lock is taken, never under it.
    auto row = store::read_notification(*detail.store_, detail.id_);
    auto state = detail.state_.lock();
    // A row the store returns wins over every flag and over the fetched copy. Seeing it once is
    // remembered, so that its later absence can be told from a row that has not arrived yet.
    if (row && *row) {
        state->seen = true;
        return DetailFound{**row};
    }
    // True for a read that worked and found no row, false for a store error. With seen set, the
    // first gives DetailGone, while an error falls through to the fetched copy or the fetch state.
    const bool read_none = row.has_value();
    // Checked before the fetched copy, which would otherwise keep showing a deleted notification.
    // An accepted delete or clear-all sends no closing notice, so its flag stays set.
    if (state->deleting || state->clearing || (state->seen && read_none)) return DetailGone{};
    // Must come before the switch: a successful fetch leaves fetch_state at Loading.
    if (state->fetched) return DetailFound{*state->fetched};
    switch (state->fetch_state) {
        case FetchState::Loading:
            return DetailLoading{};
        case FetchState::Gone:
            return DetailGone{};
        case FetchState::Failed:
            return DetailFailed{};
    }
    return DetailLoading{};
}

async::Task<void> detail_fetch(std::shared_ptr<DetailModel> detail) {
    auto row = store::read_notification(*detail->store_, detail->id_);
    if (row && *row) {
        // The temporary guard ends with this statement, so the lock is free when the listeners run
        // and read the snapshot.
        detail->state_.lock()->seen = true;
        notify_detail_listeners(*detail);
        co_return;
    }
    // An earlier fetched copy is kept, so a repeated fetch goes on showing it instead of
    // DetailLoading.
    detail->state_.lock()->fetch_state = FetchState::Loading;
    notify_detail_listeners(*detail);

    CoreResult<api::Notification> outcome = std::unexpected(CoreError::no_bearer_token());
    auto bearer = co_await bearer_token(detail->core_);
    if (!bearer) {
        outcome = std::unexpected(std::move(bearer.error()));
    } else {
        outcome = co_await call_notification(detail->core_, *bearer, detail->id_);
        if (!outcome) reject_refused_bearer(*detail->core_, outcome.error(), *bearer);
    }

    {
        auto state = detail->state_.lock();
        if (outcome) {
            state->fetched = store::notification_record_from_api(std::move(*outcome));
        } else if (outcome.error().kind == CoreErrorKind::NotFound) {
            // Only the service's NotFound counts as gone; a missing bearer or any other error
            // reads as failed.
            state->fetch_state = FetchState::Gone;
        } else {
            state->fetch_state = FetchState::Failed;
        }
    }
    notify_detail_listeners(*detail);
}

void detail_store_changed(const std::weak_ptr<DetailModel>& detail) {
    if (auto strong = detail.lock()) notify_detail_listeners(*strong);
}

void detail_delete_event(DetailModel& detail, std::int64_t id, bool pending) {
    // Notices arrive for every deleted notification, so those for other ids are ignored. A
    // clear-all carries no id and concerns every detail.
    if (id != detail.id_) return;
    detail.state_.lock()->deleting = pending;
    notify_detail_listeners(detail);
}

void detail_clear_event(DetailModel& detail, bool pending) {
    detail.state_.lock()->clearing = pending;
    notify_detail_listeners(detail);
}

void notify_detail_listeners(DetailModel& detail) {
    base::notify_callbacks(detail.listeners_);
}

std::shared_ptr<DetailModel> watch_notification_detail(const std::shared_ptr<Vorna>& core, std::int64_t id) {
    // Until detail_fetch has run, an uncached notification with no pending flag reads as
    // DetailLoading.
    return detail_new(core, core->store, id);
}

}  // namespace vorna::core
