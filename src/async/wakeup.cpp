#include "async/wakeup.h"

#include "async/wait.h"

namespace vorna::async {

Task<void> ServiceWakeup::wait_for(ServiceWakeup* self) {
    co_await wait_until([self](const Waker& waker) { return self->poll(waker); });
}

}  // namespace vorna::async
