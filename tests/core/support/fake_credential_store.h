#pragma once

// FakeCredentialStore: a CredentialStore for core tests. load, save and clear
// either answer by themselves with the configured value (always later,
// through the awaiting task's context) or, with the matching hold flag set,
// wait until the test completes them; completing works from any thread. It
// counts the calls and records every rejection with its kind.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "async/completion.h"
#include "core/credential_store.h"

namespace vorna::core::test {

class FakeCredentialStore final : public CredentialStore {
  public:
    ~FakeCredentialStore() override;

    async::Task<CredentialLoad> load() override;
    async::Task<CredentialWrite> save(std::string bearer) override;
    async::Task<CredentialWrite> clear() override;
    void on_rejected(RejectionKind kind) override;

    // What the next calls answer by themselves.
    void set_load_answer(CredentialLoad answer);
    void set_save_answer(CredentialWrite answer);
    void set_clear_answer(CredentialWrite answer);
    // Calls wait for complete_*() instead of answering by themselves.
    void hold_loads(bool hold);
    void hold_saves(bool hold);
    void hold_clears(bool hold);

    // Completes every waiting call; any thread. Answers how many were still awaited.
    std::size_t complete_loads(const CredentialLoad& answer);
    std::size_t complete_saves(const CredentialWrite& answer);
    std::size_t complete_clears(const CredentialWrite& answer);
    std::size_t waiting_loads() const;

    std::size_t load_calls() const;
    std::size_t save_calls() const;
    std::size_t clear_calls() const;
    std::vector<std::string> saved() const;
    std::vector<RejectionKind> rejections() const;

    // Called at the start of on_rejected (before it is recorded), for tests
    // that look at the core from inside the store's listener.
    std::function<void(RejectionKind)> on_rejected_hook;

  private:
    template <class T>
    struct Channel {
        explicit Channel(T initial) : answer(std::move(initial)) {}
        T answer;
        bool hold = false;
        std::size_t calls = 0;
        std::vector<async::CompletionSender<T>> waiting;
    };

    template <class T>
    static async::Task<T> answer(std::mutex* mutex, Channel<T>* channel);
    template <class T>
    std::size_t complete(Channel<T>& channel, const T& answer);

    mutable std::mutex mutex_;
    Channel<CredentialLoad> loads_{CredentialAbsent{}};
    Channel<CredentialWrite> saves_{CredentialWrite{}};
    Channel<CredentialWrite> clears_{CredentialWrite{}};
    std::vector<std::string> saved_;
    std::vector<RejectionKind> rejections_;
};

}  // namespace vorna::core::test
