#include "core/sync_pass.h"

#include <format>
#include <mutex>
#include <utility>

#include "api/problem_records.h"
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

bool reads_as_problem(const std::string& body) { return api::read_json<api::Problem>(body).has_value(); }

async::Task<RequestOutcome> request_page(std::shared_ptr<Vorna> core, std::string bearer,
                                         std::optional<std::string> cursor) {
    auto request = build_json_get(core->config,
                                  RequestSpec{.endpoint = Endpoint{transport::HttpMethod::Get, sync_path(cursor)},
                                              .idempotency_key = std::nullopt,
                                              .bearer = bearer});
    if (!request) co_return RequestOutcome{FetchFailed{}, std::move(request.error())};

    auto response = co_await execute_request(core, std::move(*request));
    if (!response) co_return RequestOutcome{FetchFailed{}, std::move(response.error())};

    const auto status = response->status;
    if (is_success_status(status)) {
        auto page = decode_sync_response(*response);
        if (!page) co_return RequestOutcome{FetchFailed{}, std::move(page.error())};
        co_return RequestOutcome{PageReceived{std::move(*page), std::move(cursor)}, std::nullopt};
    }
    if (status == 401) {
        // Only a 401 means the bearer itself was refused; a 403 inside a pull
        // may be a refusal of something else and keeps the bearer.
        reject_bearer(*core, RejectionKind::Unauthorized, bearer);
        co_return RequestOutcome{FetchFailed{}, problem_error(*response)};
    }
    if (status == 429) co_return RequestOutcome{FetchFailed{}, problem_error(*response)};
    if (status >= 400 && status <= 499 && reads_as_problem(response->body))
        co_return RequestOutcome{CursorRefused{}, problem_error(*response)};
    co_return RequestOutcome{FetchFailed{}, problem_error(*response)};
}

// Carries out the pager's actions in order. Answers false when a write was
// refused because the credentials changed (the pull ends quietly), and notes
// the last Fetch as the pending request.
CoreResult<bool> carry_out(Vorna& core, std::uint64_t snapshot, std::vector<PagerAction> actions,
                           std::optional<std::optional<std::string>>& pending) {
    for (auto& action : actions) {
        CoreResult<bool> done = true;
        std::visit(Overloaded{
                       [&](FetchAction& fetch) { pending = std::move(fetch.cursor); },
                       [&](ApplyAction& apply) {
                           done = apply_page_if_current(core, snapshot, *core.store, apply.page);
                       },
                       [&](ResetAction&) { done = reset_cache_if_current(core, snapshot, *core.store); },
                   },
                   action);
        if (!done || !*done) return done;
    }
    return true;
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
    std::optional<std::optional<std::string>> pending;

    auto carried = carry_out(*core, snapshot, pager_step(pager, PagerStart{}), pending);
    for (;;) {
        if (!carried) co_return std::unexpected(std::move(carried.error()));
        if (!*carried) co_return api::NextPullWhen::Routinely;
        if (!pending) co_return last;

        auto cursor = std::move(*pending);
        pending.reset();
        if (++page_count > MAX_SYNC_PAGES) co_return std::unexpected(CoreError::serialization(SYNC_PAGE_CAP_TEXT));

        auto outcome = co_await request_page(core, *bearer, std::move(cursor));
        if (auto* received = std::get_if<PageReceived>(&outcome.event)) last = received->page.next_pull.when;
        const bool refused_with_cursor = std::holds_alternative<CursorRefused>(outcome.event) && pager.cursor;
        carried = carry_out(*core, snapshot, pager_step(pager, std::move(outcome.event)), pending);
        if (outcome.error && !refused_with_cursor) {
            if (!carried) co_return std::unexpected(std::move(carried.error()));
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
                       auto& page = received.page;
                       if (page.reset) {
                           // The page's own changes and watermarks belong to the
                           // state the service just told us to forget.
                           pager.cursor.reset();
                           pager.in_flight = true;
                           actions.emplace_back(ResetAction{});
                           actions.emplace_back(FetchAction{std::nullopt});
                           return;
                       }
                       pager.cursor = page.cursor;
                       const bool again = page.next_pull.when == api::NextPullWhen::Immediately;
                       pager.in_flight = again;
                       actions.emplace_back(ApplyAction{std::move(page)});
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
    auto applied =
        store::apply_sync_page(store, page.ops, page.cursor, store::sync_watermarks_from_meta(page.notification));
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
        if (!pulled) co_return std::unexpected(std::move(pulled.error()));  // guards lower both flags
        const auto now = core->sync_requests.load();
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
