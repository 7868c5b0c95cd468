// The in-memory stores of a process are named by a counter from 0; each name
// is its own database, shared by that store's two connections only.

#include <gtest/gtest.h>

#include "store/store_opening.h"
#include "store/sync_state.h"
#include "store_test_support.h"

namespace vorna::store {
namespace {

TEST(MemoryStoreNames, FirstTwoStoresAreZeroAndOne) {
    auto first = open_memory_store();
    auto second = open_memory_store();
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_TRUE(set_alert_destination_id(**first, 100).has_value());
    ASSERT_TRUE(set_alert_destination_id(**second, 101).has_value());

    for (const int n : {0, 1}) {
        testing::RawDb raw("file:vorna-store-mem-" + std::to_string(n) + "?mode=memory&cache=shared");
        EXPECT_EQ(raw.integer("SELECT alert_destination_id FROM sync_meta"), 100 + n);
    }
    // The memory reader reads uncommitted rows of its own writer rather than
    // failing on the shared cache's table lock.
    auto access = (*first)->read();
    auto statement = access.reader.prepare("PRAGMA read_uncommitted");
    ASSERT_TRUE(statement.has_value());
    ASSERT_TRUE(statement->step().value_or(false));
    EXPECT_EQ(statement->column_int64(0).value_or(-1), 1);
}

}  // namespace
}  // namespace vorna::store
