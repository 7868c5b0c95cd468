#pragma once

// The sync pass: brings the offline store up to date with the service by
// pulling "/sync" pages after the stored cursor and writing each one in a
// single store transaction.
//
// A pass is one or more pulls; a pull pages from the stored cursor until the
// service says no further page is due now. Starts that arrive while a pass
// runs coalesce into it: the running pass pulls once more after its current
// pull, however many starts arrived. The pass never retries by itself.
//
// Pages fetched under one bearer are written only while the credential
// generation still equals the value read at the start of the pull, under the
// core's cache write lock, so a page can never land after a sign-out's wipe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/enums.h"
#include "api/sync_records.h"
#include "async/task.h"
#include "core/core_error.h"
#include "store/store.h"

namespace vorna::core {

struct Vorna;

// The state of one pull: the cursor of the last page written (at first the
// stored one) and whether a page request is outstanding.
struct SyncPager {
    std::optional<std::string> cursor;
    bool in_flight = false;

    friend bool operator==(const SyncPager&, const SyncPager&) = default;
};

// A page whose body is larger than this is read and written on a worker
// thread, and never held as records: reading it checks its changes and
// leaves them in the body, and writing reads them from there again one at a
// time. However large, it then neither holds the main loop nor costs much
// more memory than its body. Ordinary pages (some 40 KB for 100
// notifications) stay on the main thread, where they cost less than the
// hand-offs between threads would. The bound keeps the worst of those short:
// at this size, the densest page (some 3,700 deletes) takes a few tens of
// milliseconds on a busy machine.
inline constexpr std::size_t SYNC_PAGE_WORKER_BYTES = std::size_t{128} << 10;

// A page kept as its body: the page as read from it, with its changes
// checked and left in `body`.
struct SyncPageBody {
    std::string body;
    api::SyncResponseInBody page;
};

// A received page as the pull holds it: read whole into records, or, for a
// body over SYNC_PAGE_WORKER_BYTES, kept as its body (shared, so that moving
// it between the pager, the pull and a worker never copies the body).
using ReceivedPage = std::variant<api::SyncResponse, std::shared_ptr<const SyncPageBody>>;

// What the pull feeds the pager.
struct PagerStart {};
struct PageReceived {
    ReceivedPage page;
    std::optional<std::string> request_cursor;
};
struct FetchFailed {};
struct CursorRefused {};
using PagerEvent = std::variant<PagerStart, PageReceived, FetchFailed, CursorRefused>;

// What the pager asks the pull to do, in order.
struct FetchAction {
    // None requests from the beginning.
    std::optional<std::string> cursor;
    friend bool operator==(const FetchAction&, const FetchAction&) = default;
};
struct ApplyAction {
    ReceivedPage page;
    friend bool operator==(const ApplyAction&, const ApplyAction&) = default;
};
struct ResetAction {
    friend bool operator==(const ResetAction&, const ResetAction&) = default;
};
using PagerAction = std::variant<FetchAction, ApplyAction, ResetAction>;

// The pure transition of the pager; no I/O. The received page moves into the
// Apply action, so a page is never copied between layers.
std::vector<PagerAction> pager_step(SyncPager& pager, PagerEvent event);

// The most page requests one pull makes; the next one fails the pull.
inline constexpr std::uint32_t MAX_SYNC_PAGES = 300;
inline constexpr const char* SYNC_PAGE_CAP_TEXT = "sync exceeded the maximum page count";

// Runs one pass (or joins the running one, answering "routinely" at once).
// Success carries the next-pull advice of the last page received.
async::Task<CoreResult<api::NextPullWhen>> run_sync_pass(std::shared_ptr<Vorna> core);

// The window's "refresh": one pass; a failure is logged at MESSAGE level,
// nothing is shown and nothing is retried.
async::Task<void> requested_sync_task(std::shared_ptr<Vorna> core);

// Writes the page (true) unless the credentials changed since `snapshot`
// (false, nothing written). Holds the cache write lock for the transaction.
CoreResult<bool> apply_page_if_current(Vorna& core, std::uint64_t snapshot, store::Store& store,
                                       const api::SyncResponse& page);
// Empties the notification cache, its cursor and read watermark, under the
// same rule.
CoreResult<bool> reset_cache_if_current(Vorna& core, std::uint64_t snapshot, store::Store& store);

}  // namespace vorna::core
