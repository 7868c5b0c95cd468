// Opening the store: the file store's pragmas and reader, recovery of a
// corrupt file, the fall back to memory and its reasons, file modes, and
// what stands at the store's paths when it is no file of the user's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <format>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "store/schema.h"
#include "store/store_opening.h"
#include "store/sync_state.h"
#include "store_test_support.h"

namespace vorna::store {
namespace {

using testing::Fault;
using testing::FaultVfs;
using testing::RawDb;
using testing::TempDir;

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string read_head(const std::string& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string head(n, '\0');
    in.read(head.data(), static_cast<std::streamsize>(n));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

// A store with one notification row, written the ordinary way and closed.
void make_store_with_row(const std::string& path) {
    auto store = open_file_store(path);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    testing::exec_on_writer(**store,
                            "INSERT INTO notification (id, date, application, event, priority) "
                            "VALUES (7, 0, 'app', 'kept', 'normal')");
}

std::int64_t count_rows(const std::string& path) {
    RawDb raw(path);
    return raw.integer("SELECT count(*) FROM notification WHERE id = 7");
}

TEST(StoreOpening, FreshDirectoryGetsWalSchemaAndSeed) {
    TempDir dir;
    const auto path = dir.file("store.sqlite");
    auto opening = open_store_with_recovery(path);
    ASSERT_TRUE(std::holds_alternative<Opened>(opening));
    auto store = std::get<Opened>(opening).store;

    RawDb raw(path);
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 2);
    EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"account", "billing", "notification", "quiet_window", "sync_meta"}));
    EXPECT_EQ(raw.text("SELECT id || '|' || quote(cursor) || '|' || quote(read_watermark) || '|' || "
                       "typeof(jitter_seed) || '|' || quote(alert_destination_id) FROM sync_meta"),
              "0|NULL|NULL|integer|NULL");
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sync_meta"), 1);
    // The writer runs with synchronous NORMAL (1); both connections wait up
    // to 5 s for a lock; only the reader is query-only.
    auto pragma = [](Connection& connection, const char* sql) {
        auto statement = connection.prepare(sql);
        EXPECT_TRUE(statement.has_value());
        if (!statement || !statement->step().value_or(false)) return std::int64_t{-1};
        return statement->column_int64(0).value_or(-1);
    };
    {
        auto access = store->write();
        EXPECT_EQ(pragma(access.writer, "PRAGMA synchronous"), 1);
        EXPECT_EQ(pragma(access.writer, "PRAGMA busy_timeout"), 5000);
        EXPECT_EQ(pragma(access.writer, "PRAGMA query_only"), 0);
    }
    auto access = store->read();
    EXPECT_EQ(pragma(access.reader, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(pragma(access.reader, "PRAGMA query_only"), 1);
    EXPECT_EQ(pragma(access.reader, "PRAGMA read_uncommitted"), 0);
}

TEST(StoreOpening, ExistingStoreOpensAsItWas) {
    TempDir dir;
    const auto path = dir.file("store.sqlite");
    make_store_with_row(path);
    auto opening = open_store_with_recovery(path);
    ASSERT_TRUE(std::holds_alternative<Opened>(opening));
    EXPECT_EQ(count_rows(path), 1);
}

// A file that is no database: it and all three companions are deleted before
// the file store is opened afresh. The companions hold garbage too, so any
// of them surviving would show in its first bytes.
TEST(StoreOpening, GarbageFileIsWipedWithItsCompanions) {
    for (const bool with_companions : {true, false}) {
        SCOPED_TRACE(with_companions ? "with companions" : "main file only");
        TempDir dir;
        const auto path = dir.file("store.sqlite");
        const std::string garbage(8192, 'x');
        write_file(path, garbage);
        if (with_companions) {
            for (const char* suffix : {"-wal", "-shm", "-journal"}) write_file(path + suffix, garbage);
        }
        auto opening = open_store_with_recovery(path);
        ASSERT_TRUE(std::holds_alternative<WipedAndReopened>(opening));
        const auto& wiped = std::get<WipedAndReopened>(opening);
        EXPECT_EQ(wiped.reason, "store error: file is not a database");
        EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
        for (const char* suffix : {"", "-wal", "-shm"}) {
            EXPECT_NE(read_head(path + suffix, 16), std::string(16, 'x')) << suffix;
        }
        EXPECT_EQ(read_jitter_seed(*wiped.store).has_value(), true);
        RawDb raw(path);
        EXPECT_EQ(raw.integer("PRAGMA user_version"), 2);
    }
}

struct FallbackCase {
    const char* name;
    std::string reason;
};

// The file store is unusable but not corrupt: memory stands in, and the file
// is left exactly as it was.
TEST(StoreOpening, WalRefusedFallsBackToMemoryAndLeavesTheFile) {
    TempDir dir;
    const auto path = dir.file("store.sqlite");
    {
        RawDb raw(path);
        raw.exec("CREATE TABLE precious (x); INSERT INTO precious VALUES (1);");
    }
    // The dot-file locking VFS has no shared memory, so SQLite answers the
    // WAL request with the mode it keeps.
    auto opening = open_store_with_recovery("file:" + path + "?vfs=unix-dotfile");
    ASSERT_TRUE(std::holds_alternative<InMemory>(opening));
    EXPECT_EQ(std::get<InMemory>(opening).reason,
              "store error: WAL not available (journal_mode is 'delete')");
    RawDb raw(path);
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(raw.integer("SELECT x FROM precious"), 1);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 0);
}

TEST(StoreOpening, FileLockedByAnotherConnectionFallsBackAtOnce) {
    TempDir dir;
    const auto path = dir.file("store.sqlite");
    RawDb other(path);
    other.exec("CREATE TABLE precious (x); INSERT INTO precious VALUES (1);");
    other.exec("BEGIN EXCLUSIVE; INSERT INTO precious VALUES (2);");

    const auto started = std::chrono::steady_clock::now();
    auto opening = open_store_with_recovery(path);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(std::holds_alternative<InMemory>(opening));
    EXPECT_EQ(std::get<InMemory>(opening).reason, "store error: database is locked");
    // No busy timeout was in force yet: the journal step failed at once.
    EXPECT_LT(waited, std::chrono::seconds(2));

    other.exec("COMMIT");
    EXPECT_EQ(other.integer("SELECT count(*) FROM precious"), 2);
    EXPECT_EQ(other.text("PRAGMA journal_mode"), "delete");
}

TEST(StoreOpening, UnopenableFileFallsBackToMemory) {
    TempDir dir;
    write_file(dir.file("not-a-directory"), "plain file");
    auto opening = open_store_with_recovery(dir.file("not-a-directory") + "/store.sqlite");
    ASSERT_TRUE(std::holds_alternative<InMemory>(opening));
    EXPECT_EQ(std::get<InMemory>(opening).reason, "store error: unable to open database file");
}

TEST(StoreOpening, FullDiskFallsBackToMemoryAndKeepsTheFile) {
    TempDir dir;
    const auto path = dir.file("store.sqlite");
    make_store_with_row(path);
    {
        FaultVfs disk_full({Fault::DiskFull});
        auto opening = open_store_with_recovery(path);
        ASSERT_TRUE(std::holds_alternative<InMemory>(opening));
        EXPECT_EQ(std::get<InMemory>(opening).reason, "store error: database or disk is full");
    }
    EXPECT_EQ(count_rows(path), 1);
}

// Everything in a directory tree, without following links: each entry's
// kind and, for files and links, their bytes or target.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const auto status = entry.symlink_status();
        const std::string name = entry.path().lexically_relative(root).string();
        if (std::filesystem::is_symlink(status)) {
            entries[name] = "link to " + std::filesystem::read_symlink(entry.path()).string();
        } else if (std::filesystem::is_regular_file(status)) {
            std::ifstream in(entry.path(), std::ios::binary);
            entries[name] = "file " + std::string(std::istreambuf_iterator<char>(in), {});
        } else if (std::filesystem::is_directory(status)) {
            entries[name] = "directory";
        } else {
            entries[name] = "other";
        }
    }
    return entries;
}

// Opens on a thread of its own. Reading a FIFO blocks until someone writes
// to it, so when the opening has not returned after a while, every FIFO
// under `root` gets bytes to read and the test fails instead of hanging.
StoreOpening open_without_hanging(const std::string& path, const std::filesystem::path& root) {
    auto opening = std::async(std::launch::async, [path] { return open_store_with_recovery(path); });
    if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the opening blocked";
        const std::string bytes(1 << 16, 'x');
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (!std::filesystem::is_fifo(entry.symlink_status())) continue;
            const int fd = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) continue;
            (void)!::write(fd, bytes.data(), bytes.size());
            ::close(fd);
        }
    }
    return opening.get();
}

// A file of someone else: only root can make one.
bool give_to_another_user(const std::string& path) {
    return ::geteuid() == 0 && ::lchown(path.c_str(), 65534, 65534) == 0;
}

// Only a regular file of this user is ever opened as the store, never through
// a link; the same for its companions. Anything else at those paths makes
// the store run in memory, and nothing in the directory is created, changed
// or deleted: not the link, not its target.
TEST(StoreOpening, OnlyARegularFileOfThisUserIsOpened) {
    struct Case {
        const char* what;
        // Plants something for the store at `path`; "other" is a directory
        // beside it for link targets.
        std::function<bool(const std::string& path, const std::filesystem::path& other)> plant;
        const char* refused_suffix;
        const char* why;
    };
    using std::filesystem::create_symlink;
    const Case cases[] = {
        {"a link to another program's database",
         [](const std::string& path, const std::filesystem::path& other) {
             RawDb precious((other / "precious.db").string());
             precious.exec(
                 "CREATE TABLE mine (x); INSERT INTO mine VALUES ('keep'); PRAGMA user_version = 7;");
             create_symlink(other / "precious.db", path);
             return true;
         },
         "", "is a symbolic link"},
        {"a link to a file that is no database",
         [](const std::string& path, const std::filesystem::path& other) {
             write_file((other / "notes.txt").string(), std::string(8192, 'n'));
             create_symlink(other / "notes.txt", path);
             return true;
         },
         "", "is a symbolic link"},
        {"a dangling link",
         [](const std::string& path, const std::filesystem::path& other) {
             create_symlink(other / "nothing.db", path);
             return true;
         },
         "", "is a symbolic link"},
        {"a link to a directory",
         [](const std::string& path, const std::filesystem::path& other) {
             create_symlink(other, path);
             return true;
         },
         "", "is a symbolic link"},
        {"a FIFO",
         [](const std::string& path, const std::filesystem::path&) {
             return ::mkfifo(path.c_str(), 0600) == 0;
         },
         "", "is not a regular file"},
        {"a directory",
         [](const std::string& path, const std::filesystem::path&) {
             return ::mkdir(path.c_str(), 0700) == 0;
         },
         "", "is not a regular file"},
        {"a database of another user",
         [](const std::string& path, const std::filesystem::path&) {
             make_store_with_row(path);
             return give_to_another_user(path);
         },
         "", "belongs to another user"},
        {"a write-ahead log that links to another file",
         [](const std::string& path, const std::filesystem::path& other) {
             make_store_with_row(path);
             write_file((other / "victim").string(), "precious");
             create_symlink(other / "victim", path + "-wal");
             return true;
         },
         "-wal", "is a symbolic link"},
        {"a write-ahead log that is a FIFO",
         [](const std::string& path, const std::filesystem::path&) {
             make_store_with_row(path);
             return ::mkfifo((path + "-wal").c_str(), 0600) == 0;
         },
         "-wal", "is not a regular file"},
        {"a write-ahead log of another user",
         [](const std::string& path, const std::filesystem::path&) {
             make_store_with_row(path);
             write_file(path + "-wal", "");
             return give_to_another_user(path + "-wal");
         },
         "-wal", "belongs to another user"},
        {"a dangling link as shared-memory index",
         [](const std::string& path, const std::filesystem::path& other) {
             make_store_with_row(path);
             create_symlink(other / "nothing-shm", path + "-shm");
             return true;
         },
         "-shm", "is a symbolic link"},
        {"a journal that links to another file",
         [](const std::string& path, const std::filesystem::path& other) {
             write_file((other / "victim").string(), std::string(4096, 'v'));
             create_symlink(other / "victim", path + "-journal");
             return true;
         },
         "-journal", "is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto path = dir.file("store.sqlite");
        const auto other = dir.path() / "other";
        std::filesystem::create_directory(other);
        if (!c.plant(path, other)) {
            EXPECT_NE(::geteuid(), 0u) << "could not plant the file";
            continue;  // only root can give a file away
        }
        const auto before = snapshot(dir.path());

        auto opening = open_without_hanging(path, dir.path());
        const auto* in_memory = std::get_if<InMemory>(&opening);
        EXPECT_NE(in_memory, nullptr) << "outcome " << opening.index();
        if (in_memory != nullptr) {
            EXPECT_EQ(in_memory->reason,
                      std::format("store error: not opening {}{}: it {}", path, c.refused_suffix, c.why));
        }
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// SQLite's own refusal of links covers every component of a path; the data
// directory may still lie behind a link, as home directories on some systems
// do. Only the file's own name must not be one.
TEST(StoreOpening, ADataDirectoryBehindALinkStillOpens) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "real");
    std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
    const auto path = (dir.path() / "linked" / "store.sqlite").string();
    auto opening = open_store_with_recovery(path);
    ASSERT_TRUE(std::holds_alternative<Opened>(opening));
    ASSERT_TRUE(set_alert_destination_id(*std::get<Opened>(opening).store, 3).has_value());
    RawDb raw((dir.path() / "real" / "store.sqlite").string());
    EXPECT_EQ(raw.integer("SELECT alert_destination_id FROM sync_meta"), 3);
}

// A file that is still unreadable after the wipe: the reason is the second
// failure, not the first.
TEST(StoreOpening, FailedReopenAfterWipeFallsBackWithTheSecondReason) {
    TempDir dir;
    const auto path = dir.file("store.sqlite");
    make_store_with_row(path);
    FaultVfs faults({Fault::Garbage, Fault::WriteError});
    auto opening = open_store_with_recovery(path);
    ASSERT_TRUE(std::holds_alternative<InMemory>(opening));
    EXPECT_EQ(std::get<InMemory>(opening).reason, "store error: disk I/O error");
    EXPECT_EQ(faults.main_opens(), 2);
}

TEST(StoreOpening, MemoryFallbackThatCannotOpenFailsWithItsOwnError) {
    const StoreError cause{"disk I/O error", 10};
    // SQLite's own heap limit makes every new allocation fail.
    const auto previous = sqlite3_hard_heap_limit64(-1);
    sqlite3_hard_heap_limit64(1);
    auto opening = open_memory_fallback(cause);
    sqlite3_hard_heap_limit64(previous);
    ASSERT_TRUE(std::holds_alternative<Failed>(opening));
    EXPECT_NE(std::get<Failed>(opening).error.message, cause.message);
    EXPECT_EQ(std::get<Failed>(opening).error.sqlite_code.value_or(0) & 0xFF, SQLITE_NOMEM);
}

TEST(StoreOpening, MemoryStoresAreIsolated) {
    auto first = open_memory_store();
    auto second = open_memory_store();
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_TRUE(set_alert_destination_id(**first, 42).has_value());
    EXPECT_EQ(read_alert_destination_id(**first).value(), 42);
    EXPECT_EQ(read_alert_destination_id(**second).value(), std::nullopt);
}

// The reader refuses writes in both kinds of store; in a shared-cache memory
// database the read-only flag alone would not.
TEST(StoreOpening, ReaderRefusesWrites) {
    TempDir dir;
    auto file_store = open_file_store(dir.file("store.sqlite"));
    auto memory_store = open_memory_store();
    ASSERT_TRUE(file_store.has_value() && memory_store.has_value());
    for (Store* store : {file_store->get(), memory_store->get()}) {
        auto access = store->read();
        for (const char* sql :
             {"INSERT INTO notification (id, date, application, event, priority) "
              "VALUES (1, 0, 'a', 'e', 'normal')",
              "UPDATE sync_meta SET cursor = 'x'", "DELETE FROM sync_meta", "CREATE TABLE intruder (x)"}) {
            auto done = access.reader.execute_batch(sql);
            ASSERT_FALSE(done.has_value()) << sql;
            EXPECT_EQ(done.error().sqlite_code.value_or(0) & 0xFF, SQLITE_READONLY) << done.error().message;
        }
    }
    EXPECT_EQ(read_sync_cursor(**memory_store).value(), std::nullopt);
    EXPECT_TRUE(read_jitter_seed(**memory_store).has_value());
}

// A read never waits for the writer: while the writer holds an open
// transaction, the reader still answers (in the file store with the last
// committed state).
TEST(StoreOpening, ReadsProceedWhileTheWriterHoldsATransaction) {
    TempDir dir;
    auto file_store = open_file_store(dir.file("store.sqlite"));
    auto memory_store = open_memory_store();
    ASSERT_TRUE(file_store.has_value() && memory_store.has_value());
    for (const auto& store : {*file_store, *memory_store}) {
        auto access = store->write();
        ASSERT_TRUE(access.writer.execute("BEGIN").has_value());
        ASSERT_TRUE(access.writer
                        .execute("INSERT INTO notification (id, date, application, event, priority) "
                                 "VALUES (5, 0, 'a', 'e', 'normal')")
                        .has_value());
        std::optional<StoreResult<std::optional<std::int64_t>>> seen;
        std::thread reader([&] { seen = read_max_notification_id(*store); });
        reader.join();
        ASSERT_TRUE(seen.has_value());
        ASSERT_TRUE(seen->has_value()) << seen->error().message;
        if (store == *file_store) {
            EXPECT_EQ(**seen, std::nullopt);
        }
        ASSERT_TRUE(access.writer.execute("ROLLBACK").has_value());
    }
}

TEST(StoreOpening, DirectoryIsPrivateAndTheFileOwnerOnly) {
    TempDir dir;
    const mode_t previous = ::umask(0);
    const auto directory = dir.path() / "data" / "vorna";
    auto created = create_private_directory(directory);
    auto store = open_file_store((directory / "store.sqlite").string());
    ::umask(previous);
    ASSERT_TRUE(created.has_value()) << created.error().message;
    ASSERT_TRUE(store.has_value()) << store.error().message;
    EXPECT_TRUE(set_alert_destination_id(**store, 1).has_value());

    auto mode_of = [](const std::filesystem::path& path) {
        struct stat info{};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode_of(directory), 0700u);
    for (const char* name : {"store.sqlite", "store.sqlite-wal", "store.sqlite-shm"}) {
        EXPECT_EQ(mode_of(directory / name), 0600u) << name;
    }
    // Creating it again is no failure; a path that is a file is.
    EXPECT_TRUE(create_private_directory(directory).has_value());
    EXPECT_FALSE(create_private_directory(directory / "store.sqlite").has_value());
}

// A directory that is already there (made by hand, or by a build that left
// it 0755) is made the user's alone too. One that is a link, or belongs to
// someone else, is not used and is left exactly as it is.
TEST(StoreOpening, AnExistingDirectoryIsMadePrivateOrRefused) {
    struct Case {
        const char* what;
        // Puts something at `directory`; "other" is a directory beside it.
        std::function<bool(const std::filesystem::path& directory, const std::filesystem::path& other)> plant;
        std::optional<std::string> refusal;
        mode_t mode_after;  // of the directory, or of the link's target
    };
    auto directory_with_mode = [](mode_t mode) {
        return [mode](const std::filesystem::path& directory, const std::filesystem::path&) {
            return ::mkdir(directory.c_str(), 0700) == 0 && ::chmod(directory.c_str(), mode) == 0;
        };
    };
    const Case cases[] = {
        {"a 0755 directory", directory_with_mode(0755), std::nullopt, 0700},
        {"a 0777 directory with the set-group-id bit", directory_with_mode(02777), std::nullopt, 0700},
        {"a 0700 directory", directory_with_mode(0700), std::nullopt, 0700},
        {"a link to a 0755 directory of this user",
         [](const std::filesystem::path& directory, const std::filesystem::path& other) {
             std::filesystem::create_directory_symlink(other, directory);
             return ::chmod(other.c_str(), 0755) == 0;
         },
         " is a symbolic link", 0755},
        {"a 0755 directory of another user",
         [](const std::filesystem::path& directory, const std::filesystem::path&) {
             return ::mkdir(directory.c_str(), 0755) == 0 && ::chmod(directory.c_str(), 0755) == 0 &&
                    give_to_another_user(directory.string());
         },
         " belongs to another user", 0755},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto directory = dir.path() / "data" / "vorna";
        const auto other = dir.path() / "other";
        std::filesystem::create_directories(dir.path() / "data");
        std::filesystem::create_directory(other);
        if (!c.plant(directory, other)) {
            EXPECT_NE(::geteuid(), 0u) << "could not plant the directory";
            continue;  // only root can give a directory away
        }
        auto made = create_private_directory(directory);
        if (c.refusal) {
            ASSERT_FALSE(made.has_value());
            EXPECT_EQ(made.error().message, directory.string() + *c.refusal);
            EXPECT_EQ(made.error().sqlite_code, std::nullopt);
        } else {
            EXPECT_TRUE(made.has_value()) << made.error().message;
        }
        struct stat info{};
        ASSERT_EQ(::stat(directory.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode_after);
    }
}

TEST(StoreError, DisplayShowsTheMessageOnly) {
    const StoreError error{"disk I/O error", 10};
    EXPECT_EQ(error.display(), "store error: disk I/O error");
    EXPECT_EQ(std::format("{}", error), "store error: disk I/O error");
}

}  // namespace
}  // namespace vorna::store
