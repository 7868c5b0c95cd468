#pragma once

// The layout of the store's database and the migration that every open runs
// on the writer before anything else.

#include <cstdint>
#include <string_view>

#include "store/sqlite.h"

namespace vorna::store {

// Kept in the "user_version" pragma; a fresh database reads 0.
inline constexpr std::int64_t SCHEMA_VERSION = 2;

// Brings the database to the current layout: a version other than 0 and 2 is
// emptied first (every table and view dropped); then the tables are created
// when missing, the seed row of sync_meta is inserted when missing, columns
// added after their table first shipped are added when missing, and the
// version is written last, so an interrupted migration completes at the next
// open. No transaction spans the steps.
StoreResult<void> migrate_store(Connection& writer);

// An identifier as a quoted SQL name: in double quotes, inner quotes doubled.
std::string quote_identifier(std::string_view name);

}  // namespace vorna::store
