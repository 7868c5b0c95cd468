#include "async/wakeup.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "async/wait.h"

namespace vorna::async {

void WakerSlot::add(const Waker& waker) {
    std::lock_guard lock(mutex_);
    std::erase_if(wakers_, [](const Waker& stored) { return !stored.can_wake(); });
    const bool known =
        std::ranges::any_of(wakers_, [&waker](const Waker& stored) { return stored.same_as(waker); });
    if (!known && !waker.empty()) wakers_.push_back(waker);
}

void WakerSlot::wake() {
    std::vector<Waker> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(wakers_);
    }
    // Outside the lock: a wake only makes a source ready, but a woken task on
    // another thread may register again at once.
    for (const Waker& waker : taken) waker.wake();
}

bool WakerSlot::empty() const {
    std::lock_guard lock(mutex_);
    return std::ranges::none_of(wakers_, [](const Waker& stored) { return stored.can_wake(); });
}

Task<void> ServiceWakeup::wait_for(ServiceWakeup* self) {
    // The count of raises when this wait began; a later count means a raise
    // came while it waited, whoever consumed the flag.
    std::optional<std::uint64_t> raises_at_start;
    co_await wait_until([self, &raises_at_start](const Waker& waker) {
        self->slot_.add(waker);
        const std::uint64_t raises = self->raises_.load(std::memory_order_seq_cst);
        if (self->pending_.exchange(false, std::memory_order_seq_cst)) return true;
        if (!raises_at_start) {
            raises_at_start = raises;
            return false;
        }
        return raises != *raises_at_start;
    });
}

}  // namespace vorna::async
