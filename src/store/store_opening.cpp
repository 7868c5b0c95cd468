#include "store/store_opening.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <format>
#include <system_error>
#include <utility>

#include "store/schema.h"

namespace vorna::store {

namespace {

constexpr auto kBusyTimeout = std::chrono::seconds(5);
constexpr int kWriterFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kReaderFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

bool ascii_equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The cache holds the user's notifications and e-mail address: the file is
// made readable by its owner only before SQLite first opens it (SQLite gives
// its "-wal" and "-shm" files the same mode). An existing file is left as it
// is, and a failure here is left for the open itself to report. A "file:"
// URI is SQLite's to interpret, so it is not touched.
void create_private_file(const std::string& path) {
    if (path.starts_with("file:")) return;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) ::close(fd);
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

StoreResult<StoreHandle> open_file_store(const std::string& path) {
    create_private_file(path);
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
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::error_code ignored;
        std::filesystem::remove(path + suffix, ignored);
    }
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
    if (!std::filesystem::is_directory(directory, error)) {
        return std::unexpected(
            StoreError{std::format("{} is not a directory", directory.string()), std::nullopt});
    }
    return {};
}

}  // namespace vorna::store
