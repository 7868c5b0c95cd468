#include "core/notification_writes.h"

#include <optional>
#include <string>
#include <utility>

#include "core/bearer.h"
#include "core/endpoints.h"
#include "core/registries.h"
#include "core/sync_pass.h"
#include "core/vorna.h"
#include "store/pending_writes.h"
#include "store/sync_state.h"

namespace vorna::core {

namespace {

// Takes back what a write showed in the inbox, once: explicitly when the
// service refused, or when the write's task is dropped before it answered.
// keep() leaves the overlay in place for the sync pass to settle.
template <class Undo>
class [[nodiscard]] ShownWrite {
  public:
    explicit ShownWrite(Undo undo) : undo_(std::move(undo)) {}
    ShownWrite(const ShownWrite&) = delete;
    ShownWrite& operator=(const ShownWrite&) = delete;
    ~ShownWrite() { withdraw(); }

    void withdraw() {
        if (std::exchange(armed_, false)) undo_();
    }
    void keep() noexcept { armed_ = false; }

  private:
    Undo undo_;
    bool armed_ = true;
};

// The highest cached id, as the bound of a bulk write's overlay entry.
CoreResult<std::optional<std::int64_t>> highest_cached_id(Vorna& core) {
    auto highest = store::read_max_notification_id(*core.store);
    if (!highest) return std::unexpected(core_error_from_store(highest.error()));
    return *highest;
}

// After the service accepted a write the cache catches up with it. A failed
// pass is not the write's failure: the next sync brings the store up to date.
async::Task<void> catch_up(std::shared_ptr<Vorna> core) {
    (void)co_await run_sync_pass(std::move(core));
}

}  // namespace

async::Task<CoreResult<void>> delete_notification(std::shared_ptr<Vorna> core, std::int64_t id) {
    auto bearer = co_await bearer_token(core);
    if (!bearer) co_return std::unexpected(std::move(bearer.error()));

    const auto generation = core->credential_generation.load();
    notify_notification_pending(*core, id, true);
    store::begin_pending_delete(*core->store, id);
    ShownWrite shown([core, id, generation] {
        // After a sign-out the wipe already emptied the overlay, and the id
        // may now stand for a deletion the next session started.
        if (core->credential_generation.load() != generation) return;
        notify_notification_pending(*core, id, false);
        store::end_pending_delete(*core->store, id);
    });

    auto deleted = co_await call_delete_notification(core, *bearer, id);
    if (!deleted) {
        reject_refused_bearer(*core, deleted.error(), *bearer);
        shown.withdraw();
        co_return std::unexpected(std::move(deleted.error()));
    }
    shown.keep();
    co_await catch_up(core);
    co_return CoreResult<void>{};
}

async::Task<CoreResult<api::MarkReadResult>> mark_all_read(std::shared_ptr<Vorna> core) {
    auto bearer = co_await bearer_token(core);
    if (!bearer) co_return std::unexpected(std::move(bearer.error()));
    auto highest = highest_cached_id(*core);
    if (!highest) co_return std::unexpected(std::move(highest.error()));

    std::optional<store::PendingTicket> ticket;
    if (*highest) ticket = store::begin_pending_mark_read(*core->store, **highest);
    // Tickets are never reused, so withdrawing one after the credentials
    // changed touches nothing of the next session.
    ShownWrite shown([core, ticket] {
        if (ticket) store::end_pending_mark_read(*core->store, *ticket);
    });

    auto marked = co_await call_mark_all_read(core, *bearer);
    if (!marked) {
        reject_refused_bearer(*core, marked.error(), *bearer);
        shown.withdraw();
        co_return std::unexpected(std::move(marked.error()));
    }
    shown.keep();
    co_await catch_up(core);
    co_return *marked;
}

async::Task<CoreResult<api::DeleteAllResult>> delete_all_notifications(std::shared_ptr<Vorna> core) {
    auto bearer = co_await bearer_token(core);
    if (!bearer) co_return std::unexpected(std::move(bearer.error()));
    auto highest = highest_cached_id(*core);
    if (!highest) co_return std::unexpected(std::move(highest.error()));

    // The detail pane hears of the clear-all even when nothing is cached: it
    // may show a notification fetched from the service.
    notify_clear_all_pending(*core, true);
    std::optional<store::PendingTicket> ticket;
    if (*highest) ticket = store::begin_pending_clear_all(*core->store, **highest);
    ShownWrite shown([core, ticket] {
        notify_clear_all_pending(*core, false);
        if (ticket) store::end_pending_clear_all(*core->store, *ticket);
    });

    auto cleared = co_await call_delete_all(core, *bearer);
    if (!cleared) {
        reject_refused_bearer(*core, cleared.error(), *bearer);
        shown.withdraw();
        co_return std::unexpected(std::move(cleared.error()));
    }
    shown.keep();
    co_await catch_up(core);
    co_return *cleared;
}

}  // namespace vorna::core
