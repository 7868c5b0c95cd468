#pragma once

// FileCredentialStore: the application's CredentialStore. The bearer is
// sealed (see sealed_credentials.h) into one small file in the user data
// directory, under a key derived on every load and save from the secret the
// Secret portal hands over through a pipe. Nothing is cached between calls.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/task.h"
#include "core/credential_store.h"
#include "desktop/portal_request.h"
#include "desktop/sealed_credentials.h"

namespace vorna::desktop {

// What one key retrieval came to.
struct SecretKey {
    SecretBytes bytes;  // 16 bytes or more
};
struct SecretWithheld {};  // the portal answered with a non-zero code
struct SecretNoAnswer {};  // no usable answer in time
struct SecretFailed {
    std::string detail;
    std::string kind;
};
using SecretOutcome = std::variant<SecretKey, SecretWithheld, SecretNoAnswer, SecretFailed>;

// The bounds of one retrieval: the call and answer time-outs, and the pipe
// reads (a read that would block waits `read_pause` and counts as a read).
struct SecretRetrievalLimits {
    PortalTimeouts timeouts;
    int read_attempts = 250;
    std::chrono::milliseconds read_pause{20};
};

// Asks the Secret portal for this application's secret, on the calling
// task's context.
async::Task<SecretOutcome> portal_secret_request(std::shared_ptr<HandleTokenSource> tokens,
                                                 SecretRetrievalLimits limits);

// A failed operation: the text the core gets, and a short kind for reports.
struct CredentialFailure {
    std::string text;
    std::string kind;
};
// "credential store {op} failed: {detail}".
CredentialFailure credential_failure(std::string_view op, std::string_view detail, std::string kind);
// "credential store {op} did not answer in time", kind "no answer".
CredentialFailure credential_no_answer(std::string_view op);

// The name of an I/O error's kind ("NotFound", "PermissionDenied",
// "IsADirectory", ...) for an errno value.
std::string io_error_kind_name(int errno_value);

// Hands a failure to crash reporting: a message and a kind.
using CredentialFailureReporter = std::function<void(std::string message, std::string kind)>;

struct FileCredentialStoreOptions {
    // A store with a suffix keeps its own file and key.
    std::optional<std::string> id_suffix;
    // The user data directory; g_get_user_data_dir() when unset.
    std::optional<std::string> data_dir;
    SecretRetrievalLimits limits;
    CredentialFailureReporter report_failure;
};

class FileCredentialStore final : public core::CredentialStore {
  public:
    // Takes the thread-default main context: every Secret-portal
    // conversation runs there, whatever thread awaits the operation.
    // Touches no file.
    explicit FileCredentialStore(FileCredentialStoreOptions options = {});
    ~FileCredentialStore() override;
    FileCredentialStore(const FileCredentialStore&) = delete;
    FileCredentialStore& operator=(const FileCredentialStore&) = delete;

    async::Task<core::CredentialLoad> load() override;
    async::Task<core::CredentialWrite> save(std::string bearer) override;
    async::Task<core::CredentialWrite> clear() override;
    // Calls the rejection listener, if any; the file is left alone.
    void on_rejected(core::RejectionKind kind) override;

    // Replaces the rejection listener. It runs with the listener lock held,
    // so it must not call back into the store; it may log and post.
    void set_rejection_listener(std::function<void(core::RejectionKind)> listener);

    const std::string& path() const noexcept;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    std::mutex listener_mutex_;
    std::function<void(core::RejectionKind)> listener_;
};

// The application's store (no suffix), built on the thread-default context.
std::shared_ptr<FileCredentialStore> file_credential_store_new(
    std::optional<std::string> id_suffix = std::nullopt);

}  // namespace vorna::desktop
