/*
 * Supports the store tests with a scratch directory, a plain SQLite handle for looking at a
 * database without going through the store, and an SQLite VFS that makes chosen opens misbehave.
 * Constructing a FaultVfs loads a script into one process-wide state and makes its VFS the
 * default; destroying it puts the unix VFS back. While it is registered, fault_open picks a fault
 * from the script for a file and stores it in the file's wrapper. Later reads, writes and size
 * queries look at that stored fault, and the other operations go straight to the real unix file.
 */
#include "store_test_support.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

namespace vorna::store::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorna-store-test-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer itself, so the path is taken from pattern after
    // the call.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

RawDb::RawDb(const std::string& filename, int flags) {
    const int rc = sqlite3_open_v2(filename.c_str(), &db_, flags, nullptr);
    // The text comes from the result code, so it does not depend on a usable handle. The
    // destructor closes the handle even after a failed open, since SQLite usually still allocates
    // one.
    EXPECT_EQ(rc, SQLITE_OK) << filename << ": " << sqlite3_errstr(rc);
}

RawDb::~RawDb() {
    sqlite3_close_v2(db_);
}

// Hands back the SQLite result code without failing the test, for statements that are expected to
// fail.
int RawDb::try_exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

void RawDb::exec(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message != nullptr ? message : "");
    // SQLite allocates the message and the caller must free it; on success it stays null, and
    // freeing null does nothing.
    sqlite3_free(message);
}

std::vector<std::string> RawDb::column(const std::string& sql) {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    // A failed prepare leaves the statement null, so the loop is skipped and the result is empty.
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        // The text belongs to the statement and is valid only until the next step, hence the copy.
        // An SQL NULL becomes the word NULL, so the two look alike to the caller.
        values.emplace_back(text != nullptr ? text : "NULL");
    }
    sqlite3_finalize(statement);
    return values;
}

std::string RawDb::text(const std::string& sql) {
    auto values = column(sql);
    EXPECT_FALSE(values.empty()) << sql;
    return values.empty() ? std::string() : values.front();
}

std::int64_t RawDb::integer(const std::string& sql) {
    // stoll throws if the text does not begin with a number, which includes the empty string that
    // text returns when there are no rows.
    return std::stoll(text(sql));
}

void exec_on_writer(Store& store, const std::string& sql) {
    auto access = store.write();
    auto done = access.writer.execute_batch(sql);
    EXPECT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().message);
}

// ---- the fault VFS -----------------------------------------------------------

namespace {

// The wrapper SQLite sees as its file. base must stay the first member, because SQLite's
// sqlite3_file pointer is cast to this type. The real unix file lies directly behind the wrapper
// in the same block, which is why szOsFile adds both sizes.
struct FaultFile {
    sqlite3_file base;
    Fault fault;
    bool main_db;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

// The mutex guards script, main_opens and current, which opens on several threads may reach at
// once.
struct VfsState {
    sqlite3_vfs vfs{};
    sqlite3_vfs* real = nullptr;
    std::mutex mutex;
    std::vector<Fault> script;
    int main_opens = 0;
    Fault current = Fault::None;
    sqlite3_io_methods methods{};
};

VfsState& state() {
    // Static storage keeps the addresses stable: SQLite holds pointers to vfs and methods, not
    // copies.
    static VfsState instance;
    return instance;
}

FaultFile* fault_file(sqlite3_file* file) {
    return reinterpret_cast<FaultFile*>(file);
}

// Shared by fault_read and fault_file_size, so that the reported length and the end of readable
// data agree.
constexpr sqlite3_int64 kGarbageSize = 8192;

int fault_close(sqlite3_file* file) {
    auto* self = fault_file(file);
    // The unix methods cast the pointer to their own file type, so they must be given the inner
    // file, never the wrapper. The same holds for the forwarding methods below.
    return self->real()->pMethods->xClose(self->real());
}

int fault_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    auto* self = fault_file(file);
    if (self->fault == Fault::Garbage && self->main_db) {
        auto* bytes = static_cast<unsigned char*>(buffer);
        constexpr std::string_view kPattern = "not a database! ";
        for (int i = 0; i < amount; ++i) {
            // The pattern is 16 bytes long and is indexed by file offset, so a byte is the same
            // however the reads are split: offset 18 gives index 2, the "t". Byte 0 starts "not a
            // database! " where SQLite expects its own header string.
            bytes[i] =
                static_cast<unsigned char>(kPattern[static_cast<std::size_t>(offset + i) % kPattern.size()]);
        }
        // 4096 bytes at offset 4096 end at 8192 and succeed; the same read at offset 8192 ends at
        // 12288 and is short.
        return offset + amount <= kGarbageSize ? SQLITE_OK : SQLITE_IOERR_SHORT_READ;
    }
    return self->real()->pMethods->xRead(self->real(), buffer, amount, offset);
}

// Unlike the garbage fault, this does not check main_db, so journal and WAL writes fail too. The
// error returns before the real file is touched.
int fault_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    auto* self = fault_file(file);
    if (self->fault == Fault::DiskFull) return SQLITE_FULL;
    if (self->fault == Fault::WriteError) return SQLITE_IOERR_WRITE;
    return self->real()->pMethods->xWrite(self->real(), buffer, amount, offset);
}

int fault_truncate(sqlite3_file* file, sqlite3_int64 size) {
    auto* self = fault_file(file);
    return self->real()->pMethods->xTruncate(self->real(), size);
}

int fault_sync(sqlite3_file* file, int flags) {
    auto* self = fault_file(file);
    return self->real()->pMethods->xSync(self->real(), flags);
}

int fault_file_size(sqlite3_file* file, sqlite3_int64* size) {
    auto* self = fault_file(file);
    if (self->fault == Fault::Garbage && self->main_db) {
        *size = kGarbageSize;
        return SQLITE_OK;
    }
    return self->real()->pMethods->xFileSize(self->real(), size);
}

int fault_lock(sqlite3_file* file, int level) {
    auto* self = fault_file(file);
    return self->real()->pMethods->xLock(self->real(), level);
}

int fault_unlock(sqlite3_file* file, int level) {
    auto* self = fault_file(file);
    return self->real()->pMethods->xUnlock(self->real(), level);
}

int fault_check_reserved_lock(sqlite3_file* file, int* out) {
    auto* self = fault_file(file);
    return self->real()->pMethods->xCheckReservedLock(self->real(), out);
}

int fault_file_control(sqlite3_file* file, int op, void* arg) {
    auto* self = fault_file(file);
    return self->real()->pMethods->xFileControl(self->real(), op, arg);
}

int fault_sector_size(sqlite3_file* file) {
    auto* self = fault_file(file);
    return self->real()->pMethods->xSectorSize(self->real());
}

int fault_device_characteristics(sqlite3_file* file) {
    auto* self = fault_file(file);
    return self->real()->pMethods->xDeviceCharacteristics(self->real());
}

int fault_shm_map(sqlite3_file* file, int page, int page_size, int extend, void volatile** out) {
    auto* self = fault_file(file);
    return self->real()->pMethods->xShmMap(self->real(), page, page_size, extend, out);
}

int fault_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    auto* self = fault_file(file);
    return self->real()->pMethods->xShmLock(self->real(), offset, n, flags);
}

void fault_shm_barrier(sqlite3_file* file) {
    auto* self = fault_file(file);
    self->real()->pMethods->xShmBarrier(self->real());
}

int fault_shm_unmap(sqlite3_file* file, int delete_flag) {
    auto* self = fault_file(file);
    return self->real()->pMethods->xShmUnmap(self->real(), delete_flag);
}

int fault_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    *out = nullptr;  // no memory mapping: every read goes through fault_read
    (void)file;
    (void)offset;
    (void)amount;
    return SQLITE_OK;
}

// fault_fetch hands out no mapped pages, so there is nothing to release.
int fault_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
    (void)file;
    (void)offset;
    (void)pointer;
    return SQLITE_OK;
}

int fault_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto& s = state();
    auto* self = fault_file(file);
    {
        const std::lock_guard lock(s.mutex);
        self->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
        if (self->main_db) {
            const std::size_t index = static_cast<std::size_t>(s.main_opens);
            // The last entry repeats once the script runs out: with two entries, opens 0, 1 and 2
            // take entries 0, 1 and 1. The empty check comes first because size() - 1 would wrap
            // around.
            s.current = s.script.empty() ? Fault::None : s.script[std::min(index, s.script.size() - 1)];
            ++s.main_opens;
        }
        // A journal, WAL or temporary file takes the fault of the latest main database open. The
        // file keeps this value until closed, whatever later opens choose.
        self->fault = s.current;
    }
    (void)vfs;
    const int rc = s.real->xOpen(s.real, name, self->real(), flags, out_flags);
    // SQLite calls xClose even after a failed open if pMethods is set, so the wrapper mirrors
    // whether the real file has methods to close with.
    self->base.pMethods = self->real()->pMethods != nullptr ? &s.methods : nullptr;
    return rc;
}

int fault_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    // The real VFS is passed in place of the wrapper, so its functions work on their own object.
    // The calls from here to the end of the namespace inject no faults.
    return state().real->xDelete(state().real, name, sync_dir);
}
int fault_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return state().real->xAccess(state().real, name, flags, out);
}
int fault_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return state().real->xFullPathname(state().real, name, size, out);
}
void* fault_dl_open(sqlite3_vfs*, const char* name) {
    return state().real->xDlOpen(state().real, name);
}
void fault_dl_error(sqlite3_vfs*, int size, char* out) {
    state().real->xDlError(state().real, size, out);
}
void (*fault_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return state().real->xDlSym(state().real, handle, symbol);
}
void fault_dl_close(sqlite3_vfs*, void* handle) {
    state().real->xDlClose(state().real, handle);
}
int fault_randomness(sqlite3_vfs*, int size, char* out) {
    return state().real->xRandomness(state().real, size, out);
}
int fault_sleep(sqlite3_vfs*, int micros) {
    return state().real->xSleep(state().real, micros);
}
int fault_current_time(sqlite3_vfs*, double* out) {
    return state().real->xCurrentTime(state().real, out);
}
int fault_get_last_error(sqlite3_vfs*, int size, char* out) {
    return state().real->xGetLastError(state().real, size, out);
}
int fault_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    return state().real->xCurrentTimeInt64(state().real, out);
}

}  // namespace

FaultVfs::FaultVfs(std::vector<Fault> script) {
    auto& s = state();
    // Looked up by name rather than as the default, which could be the fault VFS itself and would
    // then forward to itself.
    s.real = sqlite3_vfs_find("unix");
    {
        const std::lock_guard lock(s.mutex);
        // Resetting the count makes a new instance start at its first entry. Since the state is
        // shared, instances must not overlap.
        s.script = std::move(script);
        s.main_opens = 0;
        s.current = Fault::None;
    }
    // Version 3 tells SQLite that the shared-memory and fetch methods are present. The initialiser
    // is positional, so the order must match sqlite3_io_methods.
    s.methods = sqlite3_io_methods{
        3,
        fault_close,
        fault_read,
        fault_write,
        fault_truncate,
        fault_sync,
        fault_file_size,
        fault_lock,
        fault_unlock,
        fault_check_reserved_lock,
        fault_file_control,
        fault_sector_size,
        fault_device_characteristics,
        fault_shm_map,
        fault_shm_lock,
        fault_shm_barrier,
        fault_shm_unmap,
        fault_fetch,
        fault_unfetch,
    };
    s.vfs = sqlite3_vfs{};
    // Version 2 covers xCurrentTimeInt64; the system-call hooks of version 3 stay null.
    s.vfs.iVersion = 2;
    s.vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + s.real->szOsFile;
    s.vfs.mxPathname = s.real->mxPathname;
    s.vfs.zName = "vorna-fault";
    s.vfs.xOpen = fault_open;
    s.vfs.xDelete = fault_delete;
    s.vfs.xAccess = fault_access;
    s.vfs.xFullPathname = fault_full_pathname;
    s.vfs.xDlOpen = fault_dl_open;
    s.vfs.xDlError = fault_dl_error;
    s.vfs.xDlSym = fault_dl_sym;
    s.vfs.xDlClose = fault_dl_close;
    s.vfs.xRandomness = fault_randomness;
    s.vfs.xSleep = fault_sleep;
    s.vfs.xCurrentTime = fault_current_time;
    s.vfs.xGetLastError = fault_get_last_error;
    s.vfs.xCurrentTimeInt64 = fault_current_time_int64;
    // The 1 makes this the default, so connections that name no VFS go through it.
    EXPECT_EQ(sqlite3_vfs_register(&s.vfs, 1), SQLITE_OK);
}

FaultVfs::~FaultVfs() {
    auto& s = state();
    sqlite3_vfs_unregister(&s.vfs);
    sqlite3_vfs_register(s.real, 1);
}

// Counts attempts since the latest FaultVfs was made, including opens that failed, because the
// count rises before the real xOpen runs.
int FaultVfs::main_opens() const {
    const std::lock_guard lock(state().mutex);
    return state().main_opens;
}

}  // namespace vorna::store::testing
