#pragma once

// Opening the store: the file store in WAL mode with its read-only reader,
// the recovery that deletes a corrupt file and starts again, and the shared
// in-memory store used when the file cannot be used at all.

#include <filesystem>
#include <string>
#include <variant>

#include "store/store.h"

namespace vorna::store {

// The file store opened as it was.
struct Opened {
    StoreHandle store;
};
// The file was corrupt or no database: it and its companions were deleted and
// the file store opened afresh (the offline cache is gone).
struct WipedAndReopened {
    StoreHandle store;
    std::string reason;
};
// The file store was unusable; a shared in-memory store stands in for it and
// nothing persists past this process.
struct InMemory {
    StoreHandle store;
    std::string reason;
};
// Not even the in-memory store could be opened.
struct Failed {
    StoreError error;
};

// Reasons are the display form of the error that caused the outcome
// ("store error: ...").
using StoreOpening = std::variant<Opened, WipedAndReopened, InMemory, Failed>;

// Opens the store at `path` (the caller creates its directory beforehand,
// see create_private_directory). Always returns; never fails otherwise.
StoreOpening open_store_with_recovery(const std::string& path);

// The file store: writer in WAL mode with synchronous NORMAL and a 5 s busy
// timeout (set only after the journal mode), migrated, then the reader.
// Only a regular file of this user is opened, never through a symbolic link;
// the same holds for its "-wal", "-shm" and "-journal" companions. Anything
// else at those paths fails the open (with no SQLite code, so the recovery
// leaves it alone) and is not touched.
StoreResult<StoreHandle> open_file_store(const std::string& path);

// A fresh shared-cache memory database "file:vorna-store-mem-{n}?mode=memory&cache=shared",
// n counting the calls of this process from 0.
StoreResult<StoreHandle> open_memory_store();

// InMemory with the cause's display form as reason, or Failed with the
// memory store's own error.
StoreOpening open_memory_fallback(const StoreError& cause);

// The read-only connection: query_only, 5 s busy timeout.
StoreResult<Connection> open_reader_connection(const std::string& filename);

// Creates the store's directory (and missing parents) so that only the user
// can enter it: the last component is made with mode 0700. One that already
// exists must be a directory of this user, not a symbolic link, and is set to
// mode 0700; anything else is a failure and is left as it is.
StoreResult<void> create_private_directory(const std::filesystem::path& directory);

}  // namespace vorna::store
