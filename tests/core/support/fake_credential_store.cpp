/*
 * Scripts and records credential operations for tests. Loads, saves and clears run through one
 * shared coroutine that counts the call, then either parks a completion sender in its channel or
 * copies the configured answer. The complete_* methods take the parked senders out and answer
 * them. One mutex guards the channels and the records, and it is released before a task suspends
 * or a sender is completed.
 */
#include "fake_credential_store.h"

#include <utility>

#include "async/wait.h"

namespace vorna::core::test {

FakeCredentialStore::~FakeCredentialStore() {
    // Answer what is still waiting so no completion is dropped unanswered.
    complete_loads(CredentialAbsent{});
    complete_saves(CredentialWrite{});
    complete_clears(CredentialWrite{});
}

// The channel is touched only inside the locked block, so a task parked on its completion no
// longer reads the store when the destructor answers it.
template <class T>
async::Task<T> FakeCredentialStore::answer(std::mutex* mutex, Channel<T>* channel) {
    std::optional<async::Completion<T>> completion;
    std::optional<T> now;
    {
        const std::lock_guard lock(*mutex);
        ++channel->calls;
        if (channel->hold) {
            auto [sender, awaited] = async::make_completion<T>();
            channel->waiting.push_back(std::move(sender));
            completion.emplace(std::move(awaited));
        } else {
            // Copied rather than moved, so the configured answer also serves the following calls.
            now = channel->answer;
        }
    }
    if (completion) co_return co_await std::move(*completion);
    // Never inline: the caller resumes from its context.
    co_await async::yield_now();
    co_return std::move(*now);
}

template <class T>
std::size_t FakeCredentialStore::complete(Channel<T>& channel, const T& value) {
    std::vector<async::CompletionSender<T>> waiting;
    {
        const std::lock_guard lock(mutex_);
        // The swap lets one caller own these senders, and completing them unlocked means woken
        // code can take mutex_ again without deadlock.
        waiting.swap(channel.waiting);
    }
    std::size_t delivered = 0;
    // With three parked senders of which one reports false, the result is 2.
    for (const auto& sender : waiting) delivered += sender.complete(value) ? 1 : 0;
    return delivered;
}

async::Task<CredentialLoad> FakeCredentialStore::load() {
    return answer(&mutex_, &loads_);
}

async::Task<CredentialWrite> FakeCredentialStore::save(std::string bearer) {
    {
        // The bearer is recorded even if the save is held or answers a failure. The scope must end
        // before answer(), which locks the same non-recursive mutex.
        const std::lock_guard lock(mutex_);
        saved_.push_back(std::move(bearer));
    }
    return answer(&mutex_, &saves_);
}

async::Task<CredentialWrite> FakeCredentialStore::clear() {
    return answer(&mutex_, &clears_);
}

void FakeCredentialStore::on_rejected(RejectionKind kind) {
    // Runs before the lock, so the hook may call rejections() and will not find this kind there
    // yet.
    if (on_rejected_hook) on_rejected_hook(kind);
    const std::lock_guard lock(mutex_);
    rejections_.push_back(kind);
}

void FakeCredentialStore::set_load_answer(CredentialLoad value) {
    const std::lock_guard lock(mutex_);
    loads_.answer = std::move(value);
}
void FakeCredentialStore::set_save_answer(CredentialWrite value) {
    const std::lock_guard lock(mutex_);
    saves_.answer = std::move(value);
}
void FakeCredentialStore::set_clear_answer(CredentialWrite value) {
    const std::lock_guard lock(mutex_);
    clears_.answer = std::move(value);
}
void FakeCredentialStore::hold_loads(bool hold) {
    const std::lock_guard lock(mutex_);
    // Switching the hold off leaves parked loads waiting; they still need complete_loads().
    loads_.hold = hold;
}
void FakeCredentialStore::hold_saves(bool hold) {
    const std::lock_guard lock(mutex_);
    saves_.hold = hold;
}
void FakeCredentialStore::hold_clears(bool hold) {
    const std::lock_guard lock(mutex_);
    clears_.hold = hold;
}

std::size_t FakeCredentialStore::complete_loads(const CredentialLoad& value) {
    return complete(loads_, value);
}
std::size_t FakeCredentialStore::complete_saves(const CredentialWrite& value) {
    return complete(saves_, value);
}
std::size_t FakeCredentialStore::complete_clears(const CredentialWrite& value) {
    return complete(clears_, value);
}

std::size_t FakeCredentialStore::waiting_loads() const {
    const std::lock_guard lock(mutex_);
    return loads_.waiting.size();
}
std::size_t FakeCredentialStore::load_calls() const {
    const std::lock_guard lock(mutex_);
    return loads_.calls;
}
std::size_t FakeCredentialStore::save_calls() const {
    const std::lock_guard lock(mutex_);
    return saves_.calls;
}
std::size_t FakeCredentialStore::clear_calls() const {
    const std::lock_guard lock(mutex_);
    return clears_.calls;
}
std::vector<std::string> FakeCredentialStore::saved() const {
    const std::lock_guard lock(mutex_);
    return saved_;
}
std::vector<RejectionKind> FakeCredentialStore::rejections() const {
    const std::lock_guard lock(mutex_);
    return rejections_;
}

}  // namespace vorna::core::test
