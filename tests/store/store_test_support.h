#pragma once

// Helpers shared by the store tests: a temporary directory per test, raw
// connections for setting up and inspecting files behind the store's back,
// and a test VFS that injects faults.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace vorna::store::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// A plain read-write connection of the tests' own, closed when it goes.
class RawDb {
  public:
    explicit RawDb(const std::string& filename,
                   int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
    ~RawDb();
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // Runs SQL and fails the test when it fails.
    void exec(const std::string& sql);
    // Runs SQL and returns SQLite's result code.
    int try_exec(const std::string& sql);
    // The first column of the first row as text ("NULL" for a NULL).
    std::string text(const std::string& sql);
    std::int64_t integer(const std::string& sql);
    // The first column of every row, as text.
    std::vector<std::string> column(const std::string& sql);

    sqlite3* handle() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// Runs SQL on the store's writer under its write lock and fails the test when
// it fails.
void exec_on_writer(Store& store, const std::string& sql);

// The faults of the test VFS, chosen per open of a main database file: the
// n-th open (counted from 0 since the VFS was installed) follows script[n],
// and opens past the end of the script follow its last entry. Files opened
// afterwards (journals, the write-ahead log) follow the latest main file.
enum class Fault {
    None,
    // Every write fails with SQLITE_FULL.
    DiskFull,
    // Every write fails with SQLITE_IOERR_WRITE.
    WriteError,
    // The main file reads as garbage of 8 KiB whatever it holds.
    Garbage,
};

// Installs the test VFS, wrapping "unix", as SQLite's default for as long as
// it lives, so that plain paths (and the recovery's deletions) go through it.
class FaultVfs {
  public:
    explicit FaultVfs(std::vector<Fault> script);
    ~FaultVfs();
    FaultVfs(const FaultVfs&) = delete;
    FaultVfs& operator=(const FaultVfs&) = delete;

    int main_opens() const;
};

}  // namespace vorna::store::testing
