#include "store/store_opening.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <format>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "store/schema.h"

namespace vorna::store {

namespace {

constexpr auto kBusyTimeout = std::chrono::seconds(5);
// SQLite refuses a symbolic link anywhere in a file's path under NOFOLLOW,
// and opens its "-wal" and "-shm" files without following links either.
constexpr int kWriterFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
constexpr int kReaderFlags =
    SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
// The database file itself and its companions: the write-ahead log, its
// shared-memory index and a rollback journal.
constexpr std::array<const char*, 4> kStoreFileSuffixes = {"", "-wal", "-shm", "-journal"};

bool ascii_equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

StoreError refusal(const std::string& path, std::string_view why) {
    return StoreError{std::format("not opening {}: it {}", path, why), std::nullopt};
}

// Why the file a stat describes is not one the store may open: only a
// regular file of this user is. Anything else at the store's paths (a link
// to another program's database, a FIFO that would block every read, a file
// someone else planted) is left exactly as it is.
std::optional<std::string_view> unusable_file(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return "is a symbolic link";
    if (!S_ISREG(info.st_mode)) return "is not a regular file";
    if (info.st_uid != ::geteuid()) return "belongs to another user";
    return std::nullopt;
}

// The store's path with its directory resolved: SQLite's NOFOLLOW refuses a
// link in any component, yet the data directory may well lie behind one (a
// home directory under a linked /home). Only the file's own name must not be
// a link. A directory that cannot be resolved is left for the open to report.
std::string with_resolved_directory(const std::string& path) {
    const std::filesystem::path given(path);
    std::error_code error;
    const auto directory =
        std::filesystem::canonical(given.has_parent_path() ? given.parent_path() : ".", error);
    if (error || !given.has_filename()) return path;
    return (directory / given.filename()).string();
}

// The database file and its companions are each either missing or a regular
// file of this user.
StoreResult<void> check_store_files(const std::string& path, const std::string& shown) {
    for (const char* suffix : kStoreFileSuffixes) {
        struct stat info{};
        if (::lstat((path + suffix).c_str(), &info) != 0) continue;
        if (auto why = unusable_file(info)) return std::unexpected(refusal(shown + suffix, *why));
    }
    return {};
}

// The cache holds the user's notifications and e-mail address: the file is
// made readable by its owner only before SQLite first opens it (SQLite gives
// its "-wal" and "-shm" files the same mode). An existing file is left as it
// is. The file is opened without following a link and without blocking, and
// checked once more through the open descriptor, so nothing put in its
// place since the check above is followed either. Other failures are left
// for SQLite's open to report.
StoreResult<void> create_private_file(const std::string& path, const std::string& shown) {
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        if (errno == ELOOP) return std::unexpected(refusal(shown, "is a symbolic link"));
        if (errno == EISDIR) return std::unexpected(refusal(shown, "is not a regular file"));
        return {};
    }
    struct stat info{};
    const bool described = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (!described) return {};
    if (auto why = unusable_file(info)) return std::unexpected(refusal(shown, *why));
    return {};
}

// Deleting never follows a link and never removes a directory: unlink()
// takes away the name itself, whatever it names.
void delete_store_file(const std::string& path) {
    (void)::unlink(path.c_str());
}

StoreResult<void> enable_wal(Connection& writer) {
    auto statement = writer.prepare("PRAGMA journal_mode = WAL");
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    std::string mode;
    if (*row) {
        auto text = statement->column_optional_text(0);
        if (!text) return std::unexpected(std::move(text.error()));
        mode = text->value_or("");
    }
    if (!ascii_equals_ignoring_case(mode, "wal")) {
        return std::unexpected(
            StoreError{std::format("WAL not available (journal_mode is '{}')", mode), std::nullopt});
    }
    return {};
}

}  // namespace

StoreResult<Connection> open_reader_connection(const std::string& filename) {
    auto reader = Connection::open(filename, kReaderFlags);
    if (!reader) return reader;
    // With a shared-cache memory database the read-only open flag does not
    // stop writes (the cache was opened read-write by the writer); query_only
    // does, in both kinds of store.
    if (auto done = reader->execute_batch("PRAGMA query_only = true"); !done)
        return std::unexpected(std::move(done.error()));
    if (auto done = reader->set_busy_timeout(kBusyTimeout); !done)
        return std::unexpected(std::move(done.error()));
    return reader;
}

StoreResult<StoreHandle> open_file_store(const std::string& given_path) {
    // A "file:" URI is SQLite's to interpret, so it is handed over as it is.
    std::string path = given_path;
    if (!given_path.starts_with("file:")) {
        path = with_resolved_directory(given_path);
        if (auto checked = check_store_files(path, given_path); !checked)
            return std::unexpected(std::move(checked.error()));
        if (auto created = create_private_file(path, given_path); !created)
            return std::unexpected(std::move(created.error()));
    }
    auto writer = Connection::open(path, kWriterFlags);
    if (!writer) return std::unexpected(std::move(writer.error()));
    // The journal mode comes before the busy timeout: a file that another
    // process holds locked fails here at once instead of after a wait.
    if (auto done = enable_wal(*writer); !done) return std::unexpected(std::move(done.error()));
    if (auto done = writer->execute_batch("PRAGMA synchronous = NORMAL"); !done)
        return std::unexpected(std::move(done.error()));
    if (auto done = writer->set_busy_timeout(kBusyTimeout); !done)
        return std::unexpected(std::move(done.error()));
    if (auto done = migrate_store(*writer); !done) return std::unexpected(std::move(done.error()));
    auto reader = open_reader_connection(path);
    if (!reader) return std::unexpected(std::move(reader.error()));
    return store_new(std::move(*writer), std::move(*reader), path);
}

StoreResult<StoreHandle> open_memory_store() {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t n = counter.fetch_add(1);
    const std::string uri = std::format("file:vorna-store-mem-{}?mode=memory&cache=shared", n);
    auto writer = Connection::open(uri, kWriterFlags);
    if (!writer) return std::unexpected(std::move(writer.error()));
    if (auto done = migrate_store(*writer); !done) return std::unexpected(std::move(done.error()));
    auto reader = open_reader_connection(uri);
    if (!reader) return std::unexpected(std::move(reader.error()));
    // In a shared cache a read during the writer's open transaction would fail
    // at once with a table lock that no busy timeout covers.
    if (auto done = reader->execute_batch("PRAGMA read_uncommitted = true"); !done)
        return std::unexpected(std::move(done.error()));
    return store_new(std::move(*writer), std::move(*reader), uri);
}

StoreOpening open_memory_fallback(const StoreError& cause) {
    auto store = open_memory_store();
    if (!store) return Failed{std::move(store.error())};
    return InMemory{std::move(*store), cause.display()};
}

StoreOpening open_store_with_recovery(const std::string& path) {
    auto first = open_file_store(path);
    if (first) return Opened{std::move(*first)};
    const auto& code = first.error().sqlite_code;
    const int primary = code ? (*code & 0xFF) : 0;
    if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB) return open_memory_fallback(first.error());

    // The only place where the store changes files on its own: a file that
    // is no database (or a broken one) holds nothing that can be read back.
    // It was a regular file of this user when it was opened.
    for (const char* suffix : kStoreFileSuffixes) delete_store_file(path + suffix);
    auto second = open_file_store(path);
    if (second) return WipedAndReopened{std::move(*second), first.error().display()};
    return open_memory_fallback(second.error());
}

StoreResult<void> create_private_directory(const std::filesystem::path& directory) {
    std::error_code error;
    if (directory.has_parent_path()) {
        std::filesystem::create_directories(directory.parent_path(), error);
        if (error) return std::unexpected(StoreError{error.message(), std::nullopt});
    }
    if (::mkdir(directory.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        const std::error_code failure(errno, std::generic_category());
        return std::unexpected(StoreError{
            std::format("cannot create {}: {}", directory.string(), failure.message()), std::nullopt});
    }
    // The directory may have been there before, made by hand or by an older
    // build with a wider mode. It holds the cache and the sealed credential,
    // so it must be the user's own, no link, and closed to everyone else.
    // Opened without following a link, it is checked and changed through the
    // descriptor, so nothing put in its place meanwhile is changed instead.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int open_error = errno;
        struct stat info{};
        if (::lstat(directory.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            return std::unexpected(
                StoreError{std::format("{} is a symbolic link", directory.string()), std::nullopt});
        }
        if (open_error == ENOTDIR) {
            return std::unexpected(
                StoreError{std::format("{} is not a directory", directory.string()), std::nullopt});
        }
        const std::error_code failure(open_error, std::generic_category());
        return std::unexpected(StoreError{
            std::format("cannot open {}: {}", directory.string(), failure.message()), std::nullopt});
    }
    struct stat info{};
    std::optional<std::string> refused;
    if (::fstat(fd, &info) != 0) {
        refused = std::format("cannot open {}: {}", directory.string(),
                              std::error_code(errno, std::generic_category()).message());
    } else if (info.st_uid != ::geteuid()) {
        refused = std::format("{} belongs to another user", directory.string());
    } else if ((info.st_mode & 07777) != S_IRWXU && ::fchmod(fd, S_IRWXU) != 0) {
        refused = std::format("cannot make {} private: {}", directory.string(),
                              std::error_code(errno, std::generic_category()).message());
    }
    ::close(fd);
    if (refused) return std::unexpected(StoreError{std::move(*refused), std::nullopt});
    return {};
}

}  // namespace vorna::store
