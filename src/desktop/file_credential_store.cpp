#include "desktop/file_credential_store.h"

#include <errno.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <utility>

#include "async/oneshot.h"
#include "async/spawn.h"
#include "async/wait.h"
#include "base/log.h"
#include "desktop/bounded_file.h"

namespace vorna::desktop {

namespace {

constexpr const char* kSecretInterface = "org.freedesktop.portal.Secret";
constexpr std::size_t kPipeChunk = 256;

class FdGuard {
  public:
    explicit FdGuard(int fd = -1) : fd_(fd) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard() { reset(); }
    int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

  private:
    int fd_;
};

std::string system_error_text(int errno_value) {
    return g_strerror(errno_value);
}

SecretFailed secret_failed(std::string detail, std::string kind) {
    return SecretFailed{std::move(detail), std::move(kind)};
}

}  // namespace

struct FileCredentialStore::Shared {
    std::string path;
    std::string info;
    GMainContext* context = nullptr;
    std::shared_ptr<HandleTokenSource> tokens;
    SecretRetrievalLimits limits;
    CredentialFailureReporter report;

    ~Shared() {
        if (context) g_main_context_unref(context);
    }
};

namespace {

using Shared = FileCredentialStore::Shared;

void report_credential_failure(const Shared& shared, std::string_view op, const CredentialFailure& failure) {
    log_warning("credentials " + std::string(op) + ": " + failure.text);
    if (shared.report) shared.report("credential store " + std::string(op) + " failed", failure.kind);
}

async::Task<void> run_retrieval(std::shared_ptr<Shared> shared, async::OneshotSender<SecretOutcome> sender) {
    auto outcome = co_await portal_secret_request(shared->tokens, shared->limits);
    sender.send(std::move(outcome));
}

struct RetrievalStart {
    std::shared_ptr<Shared> shared;
    async::OneshotSender<SecretOutcome> sender;
};

// The portal conversation always runs on the store's context; the outcome
// comes back through a one-shot channel. No key is kept afterwards.
async::Task<SecretOutcome> retrieve_portal_secret(std::shared_ptr<Shared> shared) {
    auto [sender, receiver] = async::oneshot<SecretOutcome>();
    auto* start = new RetrievalStart{shared, std::move(sender)};
    g_main_context_invoke_full(
        shared->context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* start = static_cast<RetrievalStart*>(data);
            async::spawn_local(run_retrieval(start->shared, std::move(start->sender)), start->shared->context)
                .detach();
            return G_SOURCE_REMOVE;
        },
        start, [](gpointer data) { delete static_cast<RetrievalStart*>(data); });
    auto outcome = co_await std::move(receiver);
    // The task ended without an outcome (its loop dropped it).
    if (!outcome) co_return SecretNoAnswer{};
    co_return std::move(*outcome);
}

async::Task<core::CredentialLoad> load_credential(std::shared_ptr<Shared> shared) {
    // Read on the main thread: a FIFO, a link (to /dev/zero or to another
    // file) or an oversized file in its place is an unreadable credential,
    // found at once and without reading more than a credential can be.
    auto file = read_bounded_file(shared->path, kMaximumSealedSize, LinkPolicy::Refuse);
    if (!file) {
        const auto failure =
            credential_failure("read", "the stored credential is unreadable (" + file.error().text + ")",
                               io_error_kind_name(file.error().errno_value));
        report_credential_failure(*shared, "load", failure);
        co_return core::CredentialLoadFailed{failure.text};
    }
    if (!file->has_value()) co_return core::CredentialAbsent{};
    const auto sealed = std::span(reinterpret_cast<const unsigned char*>((*file)->data()), (*file)->size());

    auto secret = co_await retrieve_portal_secret(shared);
    if (std::holds_alternative<SecretWithheld>(secret)) co_return core::CredentialLocked{};
    if (std::holds_alternative<SecretNoAnswer>(secret)) {
        const auto failure = credential_no_answer("read");
        log_warning("credentials read: " + failure.text);
        if (shared->report) shared->report("credential store read failed", failure.kind);
        co_return core::CredentialLocked{};
    }
    if (auto* failed = std::get_if<SecretFailed>(&secret)) {
        const auto failure = credential_failure("read", failed->detail, failed->kind);
        report_credential_failure(*shared, "load", failure);
        co_return core::CredentialLoadFailed{failure.text};
    }
    const auto& key = std::get<SecretKey>(secret).bytes;
    auto plaintext = open_credential(key.view(), shared->info, sealed);
    if (!plaintext || !g_utf8_validate(reinterpret_cast<const char*>(plaintext->view().data()),
                                       static_cast<gssize>(plaintext->size()), nullptr)) {
        log_warning(
            "the stored credential was not written under the key this app is given, so this session is "
            "signed out");
        co_return core::CredentialAbsent{};
    }
    co_return core::CredentialPresent{
        std::string(reinterpret_cast<const char*>(plaintext->view().data()), plaintext->size())};
}

async::Task<std::expected<void, CredentialFailure>> save_credential_steps(std::shared_ptr<Shared> shared,
                                                                          std::string bearer) {
    auto secret = co_await retrieve_portal_secret(shared);
    if (std::holds_alternative<SecretWithheld>(secret)) {
        co_return std::unexpected(
            credential_failure("save", "the secret portal handed over no key", "withheld"));
    }
    if (std::holds_alternative<SecretNoAnswer>(secret))
        co_return std::unexpected(credential_no_answer("save"));
    if (auto* failed = std::get_if<SecretFailed>(&secret)) {
        co_return std::unexpected(credential_failure("save", failed->detail, failed->kind));
    }
    const auto& key = std::get<SecretKey>(secret).bytes;
    const auto plaintext = std::span(reinterpret_cast<const unsigned char*>(bearer.data()), bearer.size());
    auto sealed = seal_credential(key.view(), shared->info, plaintext);
    if (!sealed)
        co_return std::unexpected(credential_failure("save", "the bearer could not be sealed", "unsealable"));

    gchar* directory = g_path_get_dirname(shared->path.c_str());
    // The directory holds the sealed credential and the user's cache: it is
    // the user's alone.
    const int made = g_mkdir_with_parents(directory, 0700);
    const int mkdir_error = errno;
    g_free(directory);
    if (made != 0) {
        co_return std::unexpected(
            credential_failure("save", system_error_text(mkdir_error), io_error_kind_name(mkdir_error)));
    }
    GError* error = nullptr;
    const auto flags =
        static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE);
    if (!g_file_set_contents_full(shared->path.c_str(), reinterpret_cast<const gchar*>(sealed->data()),
                                  static_cast<gssize>(sealed->size()), flags, 0600, &error)) {
        auto failure = credential_failure(
            "save", error->message,
            std::string(g_quark_to_string(error->domain)) + " " + std::to_string(error->code));
        g_error_free(error);
        co_return std::unexpected(std::move(failure));
    }
    co_return std::expected<void, CredentialFailure>{};
}

async::Task<core::CredentialWrite> save_credential(std::shared_ptr<Shared> shared, std::string bearer) {
    auto saved = co_await save_credential_steps(shared, std::move(bearer));
    if (!saved) {
        report_credential_failure(*shared, "save", saved.error());
        co_return std::unexpected(saved.error().text);
    }
    co_return core::CredentialWrite{};
}

async::Task<core::CredentialWrite> clear_credential(std::shared_ptr<Shared> shared) {
    if (::unlink(shared->path.c_str()) != 0) {
        const int error = errno;
        if (error != ENOENT) {
            const auto failure =
                credential_failure("clear", system_error_text(error), io_error_kind_name(error));
            report_credential_failure(*shared, "clear", failure);
            co_return std::unexpected(failure.text);
        }
    }
    co_return core::CredentialWrite{};
}

}  // namespace

async::Task<SecretOutcome> portal_secret_request(std::shared_ptr<HandleTokenSource> tokens,
                                                 SecretRetrievalLimits limits) {
    auto bus = co_await portal_session_bus();
    if (!bus) co_return secret_failed(bus_failure_text(bus.error()), "no session bus");

    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        co_return secret_failed("no pipe for the secret (" + system_error_text(errno) + ")", "no pipe");
    }
    FdGuard read_end(ends[0]);
    FdGuard write_end(ends[1]);
    const int flags = ::fcntl(read_end.get(), F_GETFL);
    if (flags < 0 || ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        const int error = errno;
        read_end.reset();
        write_end.reset();
        co_return secret_failed("no pipe for the secret (" + system_error_text(error) + ")", "no pipe");
    }

    auto fd_list = ObjectRef<GUnixFDList>::adopt(g_unix_fd_list_new());
    GError* error = nullptr;
    const int index = g_unix_fd_list_append(fd_list.get(), write_end.get(), &error);
    if (index < 0) {
        std::string message = error->message;
        g_error_free(error);
        co_return secret_failed("the fd could not be sent (" + message + ")", "fd not sent");
    }
    // The list holds its own copy; end of file only comes once every copy of
    // the write end is closed.
    write_end.reset();

    auto request = PortalRequest::create(*bus, tokens->next());
    if (!request) co_return secret_failed(bus_failure_text(std::nullopt), "unnamed sender");

    auto parameters =
        VariantRef::adopt(g_variant_new("(h@a{sv})", index, handle_token_options(*request).get()));
    auto called =
        co_await portal_request_call(*bus, kSecretInterface, "RetrieveSecret", std::move(parameters),
                                     limits.timeouts.call_timeout_ms, std::move(fd_list));
    if (!called) {
        request.reset();
        co_return secret_failed("the secret portal refused the call (" + called.error() + ")",
                                "call refused");
    }

    const auto response = co_await await_portal_response(std::move(*request), limits.timeouts.response_wait,
                                                         limits.timeouts.call_timeout_ms);
    const auto* answered = std::get_if<PortalAnswered>(&response);
    if (answered == nullptr) co_return SecretNoAnswer{};
    // A refusing portal may keep the write end open: the pipe is not read.
    if (answered->code != 0) co_return SecretWithheld{};

    SecretBytes secret;
    std::array<unsigned char, kPipeChunk> chunk{};
    for (int attempt = 0; attempt < limits.read_attempts; ++attempt) {
        const ssize_t count = ::read(read_end.get(), chunk.data(), chunk.size());
        if (count > 0) {
            secret.bytes().insert(secret.bytes().end(), chunk.begin(), chunk.begin() + count);
            OPENSSL_cleanse(chunk.data(), chunk.size());
            continue;
        }
        if (count == 0) {
            if (secret.size() >= kMinimumSecretSize) co_return SecretKey{std::move(secret)};
            log_warning("the secret portal handed over too little to be a key");
            co_return secret_failed("the secret portal handed over no usable key", "unusable key");
        }
        const int read_error = errno;
        if (read_error == EAGAIN || read_error == EWOULDBLOCK) {
            co_await async::sleep_for(limits.read_pause);
            continue;
        }
        if (read_error == EINTR) continue;
        co_return secret_failed("the secret could not be read (" + system_error_text(read_error) + ")",
                                "pipe unreadable");
    }
    co_return SecretNoAnswer{};
}

CredentialFailure credential_failure(std::string_view op, std::string_view detail, std::string kind) {
    return CredentialFailure{"credential store " + std::string(op) + " failed: " + std::string(detail),
                             std::move(kind)};
}

CredentialFailure credential_no_answer(std::string_view op) {
    return CredentialFailure{"credential store " + std::string(op) + " did not answer in time", "no answer"};
}

std::string io_error_kind_name(int errno_value) {
    switch (errno_value) {
        case ENOENT:
            return "NotFound";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case EEXIST:
            return "AlreadyExists";
        case EAGAIN:
            return "WouldBlock";
        case ENOTDIR:
            return "NotADirectory";
        case EISDIR:
            return "IsADirectory";
        case ENOTEMPTY:
            return "DirectoryNotEmpty";
        case EROFS:
            return "ReadOnlyFilesystem";
        case ELOOP:
            return "FilesystemLoop";
        case ESTALE:
            return "StaleNetworkFileHandle";
        case EINVAL:
            return "InvalidInput";
        case ETIMEDOUT:
            return "TimedOut";
        case ENOSPC:
            return "StorageFull";
        case ESPIPE:
            return "NotSeekable";
        case EDQUOT:
            return "QuotaExceeded";
        case EFBIG:
            return "FileTooLarge";
        case EBUSY:
            return "ResourceBusy";
        case ETXTBSY:
            return "ExecutableFileBusy";
        case EDEADLK:
            return "Deadlock";
        case EXDEV:
            return "CrossesDevices";
        case EMLINK:
            return "TooManyLinks";
        case ENAMETOOLONG:
            return "InvalidFilename";
        case E2BIG:
            return "ArgumentListTooLong";
        case EINTR:
            return "Interrupted";
        case ENOSYS:
        case EOPNOTSUPP:
            return "Unsupported";
        case ENOMEM:
            return "OutOfMemory";
        case EPIPE:
            return "BrokenPipe";
        case EINPROGRESS:
            return "InProgress";
        default:
            return "Uncategorized";
    }
}

FileCredentialStore::FileCredentialStore(FileCredentialStoreOptions options)
    : shared_(std::make_shared<Shared>()) {
    const std::string data_dir = options.data_dir ? *options.data_dir : std::string(g_get_user_data_dir());
    std::string name = "credentials";
    if (options.id_suffix) name += "-" + *options.id_suffix;
    gchar* path = g_build_filename(data_dir.c_str(), "vorna", name.c_str(), nullptr);
    shared_->path = path;
    g_free(path);
    shared_->info = credential_key_info(options.id_suffix);
    shared_->context = g_main_context_ref_thread_default();
    shared_->tokens = std::make_shared<HandleTokenSource>("vorna_secret");
    shared_->limits = options.limits;
    shared_->report = std::move(options.report_failure);
}

FileCredentialStore::~FileCredentialStore() = default;

async::Task<core::CredentialLoad> FileCredentialStore::load() {
    return load_credential(shared_);
}

async::Task<core::CredentialWrite> FileCredentialStore::save(std::string bearer) {
    return save_credential(shared_, std::move(bearer));
}

async::Task<core::CredentialWrite> FileCredentialStore::clear() {
    return clear_credential(shared_);
}

void FileCredentialStore::on_rejected(core::RejectionKind kind) {
    std::lock_guard lock(listener_mutex_);
    if (listener_) listener_(kind);
}

void FileCredentialStore::set_rejection_listener(std::function<void(core::RejectionKind)> listener) {
    std::function<void(core::RejectionKind)> previous;
    {
        std::lock_guard lock(listener_mutex_);
        previous = std::exchange(listener_, std::move(listener));
    }
}

const std::string& FileCredentialStore::path() const noexcept {
    return shared_->path;
}

std::shared_ptr<FileCredentialStore> file_credential_store_new(std::optional<std::string> id_suffix) {
    FileCredentialStoreOptions options;
    options.id_suffix = std::move(id_suffix);
    return std::make_shared<FileCredentialStore>(std::move(options));
}

}  // namespace vorna::desktop
