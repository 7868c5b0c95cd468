#include "core/sync_pass.h"

#include <glib.h>

#include <atomic>
#include <format>
#include <mutex>
#include <utility>

#include "api/problem_records.h"
#include "async/offload.h"
#include "async/select.h"
#include "async/spawn.h"
#include "async/wait.h"
#include "base/log.h"
#include "core/bearer.h"
#include "core/endpoints.h"
#include "core/problem.h"
#include "core/requests.h"
#include "core/signals.h"
#include "core/vorna.h"
#include "store/sync_apply.h"
#include "store/sync_state.h"

namespace vorna::core {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// What one page request came to: the event for the pager, and the error that
// ends the pull unless the pager can carry on (a refused cursor it can drop).
struct RequestOutcome {
    PagerEvent event;
    std::optional<CoreError> error;
};

bool reads_as_problem(const std::string& body) {
    return api::read_json<api::Problem>(body).has_value();
}

// Calls `read(page)` with the page as read, however it is held.
template <class Read>
decltype(auto) read_page(const ReceivedPage& page, Read&& read) {
    if (const auto* whole = std::get_if<api::SyncResponse>(&page)) return read(*whole);
    return read(std::get<std::shared_ptr<const SyncPageBody>>(page)->page);
}

// What a refused page request came to: the error of its problem document,
// and whether that document refuses the cursor (a 4xx other than 401 and 429
// whose body reads as a problem document).
struct Refusal {
    CoreError error;
    bool refuses_cursor = false;
};

Refusal read_refusal(const transport::HttpResponse& response, bool may_refuse_cursor) {
    return Refusal{problem_error(response), may_refuse_cursor && reads_as_problem(response.body)};
}

// A success body over SYNC_PAGE_WORKER_BYTES, read on a worker thread into a
// page that keeps it.
CoreResult<ReceivedPage> read_page_body(transport::HttpResponse response) {
    auto page = decode_sync_response_in_body(response);
    if (!page) return std::unexpected(std::move(page.error()));
    return std::make_shared<const SyncPageBody>(SyncPageBody{std::move(response.body), std::move(*page)});
}

async::Task<RequestOutcome> request_page(std::shared_ptr<Vorna> core, std::string bearer,
                                         std::optional<std::string> cursor) {
    auto request = build_json_get(
        core->config, RequestSpec{.endpoint = Endpoint{transport::HttpMethod::Get, sync_path(cursor)},
                                  .idempotency_key = std::nullopt,
                                  .bearer = bearer});
    if (!request) co_return RequestOutcome{FetchFailed{}, std::move(request.error())};

    auto response = co_await execute_request(core, std::move(*request));
    if (!response) co_return RequestOutcome{FetchFailed{}, std::move(response.error())};

    const auto status = response->status;
    if (is_success_status(status)) {
        CoreResult<ReceivedPage> page;
        if (response->body.size() > SYNC_PAGE_WORKER_BYTES) {
            page = co_await async::offload(
                [response = std::move(*response)]() mutable { return read_page_body(std::move(response)); });
        } else {
            page = decode_sync_response(*response);
        }
        if (!page) co_return RequestOutcome{FetchFailed{}, std::move(page.error())};
        co_return RequestOutcome{PageReceived{std::move(*page), std::move(cursor)}, std::nullopt};
    }
    if (status == 401) {
        // Only a 401 means the bearer itself was refused; a 403 inside a pull
        // may be a refusal of something else and keeps the bearer.
        reject_bearer(*core, RejectionKind::Unauthorized, bearer);
    }
    // A refusal's body may be as large as a page: read off this thread too.
    const bool may_refuse_cursor = status >= 400 && status <= 499 && status != 401 && status != 429;
    Refusal refusal;
    if (response->body.size() > SYNC_PAGE_WORKER_BYTES) {
        refusal = co_await async::offload([response = std::move(*response), may_refuse_cursor] {
            return read_refusal(response, may_refuse_cursor);
        });
    } else {
        refusal = read_refusal(*response, may_refuse_cursor);
    }
    if (refusal.refuses_cursor) co_return RequestOutcome{CursorRefused{}, std::move(refusal.error)};
    co_return RequestOutcome{FetchFailed{}, std::move(refusal.error)};
}

// Who tells the store's listeners of a page written on a worker thread. The
// pull does, on its own thread, as it goes on after the write (listeners
// expect to be told there, and before the pull moves on). Should the pull be
// dropped while the worker writes, whichever side comes last tells them on
// the pull's context: a page that committed is never left unannounced.
class PageAnnouncement {
  public:
    PageAnnouncement(std::weak_ptr<store::Store> store, GMainContext* context)
        : store_(std::move(store)), context_(g_main_context_ref(context)) {}
    PageAnnouncement(const PageAnnouncement&) = delete;
    PageAnnouncement& operator=(const PageAnnouncement&) = delete;
    ~PageAnnouncement() { g_main_context_unref(context_); }

    // The worker: whether to go on writing (no longer once the pull is gone).
    bool pull_waits() const noexcept { return !pull_gone_.load(std::memory_order_acquire); }

    // The worker, after a commit that changed what readers see.
    void owed() {
        bool pull_gone = false;
        {
            std::lock_guard lock(mutex_);
            pull_gone = pull_gone_.load(std::memory_order_relaxed);
            owed_ = !pull_gone;
        }
        if (pull_gone) async::spawn_local(tell(store_), context_).detach();
    }

    // The pull's side, when it goes on after the write or is dropped.
    void settle() {
        bool tell_now = false;
        {
            std::lock_guard lock(mutex_);
            pull_gone_.store(true, std::memory_order_release);
            tell_now = std::exchange(owed_, false);
        }
        if (!tell_now) return;
        if (auto store = store_.lock()) store::notify_store_listeners(*store);
    }

  private:
    static async::Task<void> tell(std::weak_ptr<store::Store> weak) {
        if (auto store = weak.lock()) store::notify_store_listeners(*store);
        co_return;
    }

    std::weak_ptr<store::Store> store_;
    GMainContext* context_;
    std::mutex mutex_;
    std::atomic<bool> pull_gone_{false};
    bool owed_ = false;
};

// Settles an announcement when it goes: when the task that holds it goes on
// after the write, and when that task is dropped.
class SettleOnExit {
  public:
    explicit SettleOnExit(std::shared_ptr<PageAnnouncement> announcement)
        : announcement_(std::move(announcement)) {}
    SettleOnExit(const SettleOnExit&) = delete;
    SettleOnExit& operator=(const SettleOnExit&) = delete;
    ~SettleOnExit() { announcement_->settle(); }

  private:
    std::shared_ptr<PageAnnouncement> announcement_;
};

// apply_page_if_current for a page kept as its body, on a worker thread: the
// cache write lock and the store's write lock are held there, not here. The
// worker gives the page up (rolled back, not applied) as soon as the
// credentials change, so a sign-out's wipe waits for a moment, not for the
// page; and as soon as the pull is dropped.
async::Task<CoreResult<bool>> apply_page_body_if_current(std::shared_ptr<Vorna> core, std::uint64_t snapshot,
                                                         std::shared_ptr<const SyncPageBody> page) {
    GMainContext* context = g_main_context_get_thread_default();
    auto announcement = std::make_shared<PageAnnouncement>(
        core->store, context != nullptr ? context : g_main_context_default());
    const SettleOnExit settle(announcement);
    co_return co_await async::offload(
        [core, snapshot, page = std::move(page), announcement]() -> CoreResult<bool> {
            std::lock_guard lock(core->cache_write_lock);
            const auto current = [&] {
                return announcement->pull_waits() && core->credential_generation.load() == snapshot;
            };
            if (!current()) return false;
            auto written = store::write_sync_page_from_body(
                *core->store, page->body, page->page.ops, page->page.cursor,
                store::sync_watermarks_from_meta(page->page.notification), current);
            if (!written) return std::unexpected(core_error_from_store(written.error()));
            if (*written == store::PageWrite::GivenUp) return false;
            if (*written == store::PageWrite::Changed) announcement->owed();
            return true;
        });
}

// What carrying out the pager's actions came to: false when a write was
// refused because the credentials changed (the pull ends quietly), and the
// last Fetch as the pending request.
struct Carried {
    CoreResult<bool> done = true;
    std::optional<std::optional<std::string>> pending;
};

// Carries out the pager's actions in order.
async::Task<Carried> carry_out(std::shared_ptr<Vorna> core, std::uint64_t snapshot,
                               std::vector<PagerAction> actions) {
    Carried carried;
    for (auto& action : actions) {
        if (auto* fetch = std::get_if<FetchAction>(&action)) {
            carried.pending = std::move(fetch->cursor);
        } else if (auto* apply = std::get_if<ApplyAction>(&action)) {
            if (const auto* whole = std::get_if<api::SyncResponse>(&apply->page)) {
                carried.done = apply_page_if_current(*core, snapshot, *core->store, *whole);
            } else {
                carried.done = co_await apply_page_body_if_current(
                    core, snapshot, std::get<std::shared_ptr<const SyncPageBody>>(std::move(apply->page)));
            }
        } else {
            carried.done = reset_cache_if_current(*core, snapshot, *core->store);
        }
        if (!carried.done || !*carried.done) co_return carried;
    }
    co_return carried;
}

// How many turns of the loop the request sent ahead may take to go out.
// Other ready work of the loop (the window's events) shares them; should they
// not suffice, the write merely starts before the request went out, as it
// would without sending ahead.
constexpr int kTurnsToSendAhead = 16;

// The next page's cursor when the pager asks to write a page and then fetch
// the one after it. Null otherwise.
const std::optional<std::string>* fetch_after_write(const std::vector<PagerAction>& actions) {
    if (actions.size() != 2 || !std::holds_alternative<ApplyAction>(actions[0])) return nullptr;
    const auto* fetch = std::get_if<FetchAction>(&actions[1]);
    return fetch == nullptr ? nullptr : &fetch->cursor;
}

async::Task<CoreResult<api::NextPullWhen>> run_pull(std::shared_ptr<Vorna> core) {
    const auto snapshot = core->credential_generation.load();
    auto bearer = co_await bearer_token(core);
    if (!bearer) co_return std::unexpected(std::move(bearer.error()));
    auto stored_cursor = store::read_sync_cursor(*core->store);
    if (!stored_cursor) co_return std::unexpected(core_error_from_store(stored_cursor.error()));

    SyncPager pager{std::move(*stored_cursor), false};
    std::uint32_t page_count = 0;
    auto last = api::NextPullWhen::Routinely;
    // The request for the next page, sent while the page before it is being
    // written, so that a long pull costs little more than its writes. It is
    // the request the pull sends next anyway; when the write fails or is
    // refused the pull ends, and dropping this cancels the request unread.
    async::Pending<RequestOutcome> ahead;
    std::optional<std::string> ahead_cursor;

    auto carried = co_await carry_out(core, snapshot, pager_step(pager, PagerStart{}));
    for (;;) {
        if (!carried.done) co_return std::unexpected(std::move(carried.done.error()));
        if (!*carried.done) co_return api::NextPullWhen::Routinely;
        if (!carried.pending) co_return last;

        auto cursor = std::move(*carried.pending);
        if (++page_count > MAX_SYNC_PAGES)
            co_return std::unexpected(CoreError::serialization(SYNC_PAGE_CAP_TEXT));

        RequestOutcome outcome;
        if (ahead.armed() && ahead_cursor == cursor) {
            co_await async::wait_until([&ahead](const async::Waker& waker) { return ahead.poll(waker); });
            outcome = ahead.take();
        } else {
            ahead.reset();
            outcome = co_await request_page(core, *bearer, std::move(cursor));
        }
        if (auto* received = std::get_if<PageReceived>(&outcome.event))
            last = read_page(received->page, [](const auto& page) { return page.next_pull.when; });
        const bool refused_with_cursor = std::holds_alternative<CursorRefused>(outcome.event) && pager.cursor;
        auto actions = pager_step(pager, std::move(outcome.event));
        if (const auto* next = fetch_after_write(actions); next != nullptr && page_count < MAX_SYNC_PAGES) {
            ahead_cursor = *next;
            ahead.start(request_page(core, *bearer, *next));
            // Let the request reach the transport thread before the write
            // holds this one: it starts on a later turn of the loop.
            co_await async::run_ready(kTurnsToSendAhead);
        }
        carried = co_await carry_out(core, snapshot, std::move(actions));
        if (outcome.error && !refused_with_cursor) {
            if (!carried.done) co_return std::unexpected(std::move(carried.done.error()));
            co_return std::unexpected(std::move(*outcome.error));
        }
    }
}

}  // namespace

std::vector<PagerAction> pager_step(SyncPager& pager, PagerEvent event) {
    std::vector<PagerAction> actions;
    std::visit(Overloaded{
                   [&](PagerStart) {
                       pager.in_flight = true;
                       actions.emplace_back(FetchAction{pager.cursor});
                   },
                   [&](PageReceived& received) {
                       struct Head {
                           bool reset;
                           std::string cursor;
                           api::NextPullWhen when;
                       };
                       auto head = read_page(received.page, [](const auto& page) {
                           return Head{page.reset, page.cursor, page.next_pull.when};
                       });
                       if (head.reset) {
                           // The page's own changes and watermarks belong to the
                           // state the service just told us to forget.
                           pager.cursor.reset();
                           pager.in_flight = true;
                           actions.emplace_back(ResetAction{});
                           actions.emplace_back(FetchAction{std::nullopt});
                           return;
                       }
                       pager.cursor = std::move(head.cursor);
                       const bool again = head.when == api::NextPullWhen::Immediately;
                       pager.in_flight = again;
                       actions.emplace_back(ApplyAction{std::move(received.page)});
                       if (again) actions.emplace_back(FetchAction{pager.cursor});
                   },
                   [&](FetchFailed) { pager.in_flight = false; },
                   [&](CursorRefused) {
                       if (pager.cursor) {
                           pager.cursor.reset();
                           pager.in_flight = true;
                           actions.emplace_back(ResetAction{});
                           actions.emplace_back(FetchAction{std::nullopt});
                       } else {
                           pager.in_flight = false;
                       }
                   },
               },
               event);
    return actions;
}

CoreResult<bool> apply_page_if_current(Vorna& core, std::uint64_t snapshot, store::Store& store,
                                       const api::SyncResponse& page) {
    std::lock_guard lock(core.cache_write_lock);
    if (core.credential_generation.load() != snapshot) return false;
    auto applied = store::apply_sync_page(store, page.ops, page.cursor,
                                          store::sync_watermarks_from_meta(page.notification));
    if (!applied) return std::unexpected(core_error_from_store(applied.error()));
    return true;
}

CoreResult<bool> reset_cache_if_current(Vorna& core, std::uint64_t snapshot, store::Store& store) {
    std::lock_guard lock(core.cache_write_lock);
    if (core.credential_generation.load() != snapshot) return false;
    auto reset = store::reset_cache_for_sync(store);
    if (!reset) return std::unexpected(core_error_from_store(reset.error()));
    return true;
}

async::Task<CoreResult<api::NextPullWhen>> run_sync_pass(std::shared_ptr<Vorna> core) {
    core->sync_requests.fetch_add(1);
    auto flag = try_begin_sync(core->sync_running);
    if (!flag) co_return api::NextPullWhen::Routinely;
    auto activity = begin_sync_activity(core);
    auto seen = core->sync_requests.load();

    for (;;) {
        auto pulled = co_await run_pull(core);
        const auto now = core->sync_requests.load();
        if (!pulled) {
            // Starts folded into this pass were answered at once on the promise
            // of one more pull; a failed pull keeps that promise (each retry
            // needs a new start, so a failing service sees no storm). Not when
            // the bearer was refused: nothing could be asked without one.
            if (now != seen && !is_bearer_refusal(pulled.error().kind)) {
                seen = now;
                continue;
            }
            co_return std::unexpected(std::move(pulled.error()));  // guards lower both flags
        }
        if (now != seen) {
            seen = now;
            continue;
        }
        flag->end_sync_flag();
        if (core->sync_requests.load() == seen) co_return *pulled;
        // A start slipped in between the check and the release.
        flag = try_begin_sync(core->sync_running);
        if (!flag) {
            // Another pass holds the flag now and with it the activity: lowering
            // it here would show the window idle while that pass runs.
            activity.hand_over();
            co_return *pulled;
        }
        seen = core->sync_requests.load();
    }
}

async::Task<void> requested_sync_task(std::shared_ptr<Vorna> core) {
    auto result = co_await run_sync_pass(std::move(core));
    if (!result) log_message(std::format("the requested sync did not finish ({})", result.error()));
}

}  // namespace vorna::core
