#pragma once

// The user's writes to the notification history: delete one, mark all read,
// delete all. Each sends one request. While it is outstanding the store's
// pending-write overlay shows the expected result at once (the row hidden,
// the rows read, the rows hidden) and the history listeners hear that a
// deletion is under way; when the service accepts, a sync pass brings the
// cache up to date and the overlay entry stays until a sync page settles it;
// when the service refuses, or the request fails, the entry
// is withdrawn and the rows show as before.
//
// Nothing retries. Several writes may run at once, each with its own entry.
// A bearer the service refused (access denied, expired or invalid token) is
// rejected. Dropping a write's task before the service answered withdraws
// its entry as a failure would: the outcome is unknown, so the inbox goes
// back to what the cache says until the next sync settles it.

#include <cstdint>
#include <memory>

#include "api/auth_records.h"
#include "async/task.h"
#include "core/core_error.h"

namespace vorna::core {

struct Vorna;

// DELETE "/notifications/{id}". A refusal withdraws the overlay entry and the
// pending notice only while the credentials are those the request went out
// under: after a sign-out and a new sign-in they may belong to the new session.
async::Task<CoreResult<void>> delete_notification(std::shared_ptr<Vorna> core, std::int64_t id);

// POST "/notifications/mark-read". Marks read what was cached when it began
// (up to the highest cached id); later arrivals stay unread.
async::Task<CoreResult<api::MarkReadResult>> mark_all_read(std::shared_ptr<Vorna> core);

// DELETE "/notifications". Hides what was cached when it began; later
// arrivals stay visible. The clear-all notice goes out even with an empty cache.
async::Task<CoreResult<api::DeleteAllResult>> delete_all_notifications(std::shared_ptr<Vorna> core);

}  // namespace vorna::core
