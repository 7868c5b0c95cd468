// The sync pass end to end: the real HTTP transport over HTTPS on loopback,
// the service double, and a real store in a temporary directory. After every
// step the stored inbox must equal the double's: the same ids, and the same
// read flags under the double's read watermark.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <filesystem>
#include <format>
#include <string>
#include <vector>

#include "async/block_on.h"
#include "async/manual_clock.h"
#include "core/endpoints.h"
#include "core/sync_pass.h"
#include "core/vorna.h"
#include "fake_credential_store.h"
#include "service_double.h"
#include "store/notification_queries.h"
#include "store/store_opening.h"
#include "transport/http.h"
#include "transport/runtime.h"

namespace vorna::core {
namespace {

using namespace std::chrono_literals;

struct DoubleInbox {
    std::vector<std::int64_t> ids;
    std::optional<std::int64_t> read_watermark;
};

DoubleInbox double_inbox(vorna::test::ServiceDouble& service) {
    DoubleInbox inbox;
    auto reply = service.control("GET", "/state");
    EXPECT_TRUE(reply.has_value());
    if (!reply) return inbox;
    simdjson::dom::parser parser;
    auto state = parser.parse(reply->body);
    for (auto id : state["notifications"].get_array()) inbox.ids.push_back(id.get_int64());
    auto watermark = state["watermarks"]["read_watermark"];
    if (!watermark.error() && watermark.is_int64()) inbox.read_watermark = watermark.get_int64().value();
    return inbox;
}

class SyncAgainstDouble : public vorna::test::ServiceDoubleTest {
  protected:
    void SetUp() override {
        ServiceDoubleTest::SetUp();
        directory_ = std::filesystem::temp_directory_path() /
                     std::format("vorna-sync-e2e-{}-{}", ::getpid(),
                                 ::testing::UnitTest::GetInstance()->random_seed());
        std::filesystem::create_directories(directory_);
        auto opened = store::open_store_with_recovery((directory_ / "store.sqlite").string());
        auto* store = std::get_if<store::Opened>(&opened);
        ASSERT_NE(store, nullptr) << "the store did not open as a file";
        store_ = store->store;

        auto runtime = transport::shared_runtime();
        ASSERT_TRUE(runtime.has_value());
        auto http = transport::http_transport_new(*runtime);
        ASSERT_TRUE(http.has_value());
        credentials_->set_load_answer(CredentialPresent{token_});
        CoreConfig config = core_config_default();
        config.api_base = service().api_base();
        config.api_version = service().api_version();
        core_ = new_vorna(std::move(config), *http, credentials_, store_,
                          std::make_shared<async::ManualClock>(), nullptr);
    }

    void TearDown() override {
        core_.reset();
        store_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    void sync_and_compare(const char* step) {
        auto result = async::block_on(run_sync_pass(core_), 60s);
        ASSERT_TRUE(result.has_value()) << step << ": timed out";
        ASSERT_TRUE(result->has_value()) << step << ": " << result->error().display();

        auto expected = double_inbox(service());
        auto rows = store::list_notifications(*store_, store::NotificationQuery{});
        ASSERT_TRUE(rows.has_value()) << step;
        std::vector<std::int64_t> ids;
        std::size_t wrong_read_flags = 0;
        for (const auto& row : *rows) {
            ids.push_back(row.id);
            const bool read = expected.read_watermark && row.id <= *expected.read_watermark;
            if (row.read != read) ++wrong_read_flags;
        }
        std::ranges::sort(ids);
        EXPECT_EQ(ids, expected.ids) << step;
        EXPECT_EQ(wrong_read_flags, 0u) << step;
    }

    std::filesystem::path directory_;
    store::StoreHandle store_;
    std::shared_ptr<test::FakeCredentialStore> credentials_ = std::make_shared<test::FakeCredentialStore>();
    VornaHandle core_;
};

TEST_F(SyncAgainstDouble, TenThousandNotificationsThenChangesReachTheStoreExactly) {
    service().configure(R"({"page_size": 100})");
    ASSERT_EQ(service().seed_notifications(10'000).size(), 10'000u);
    sync_and_compare("first sync");
    std::size_t pages = 0;
    for (const auto& request : service().requests(0))
        if (request.endpoint == "/sync") ++pages;
    EXPECT_EQ(pages, 100u);

    // New notifications, a read watermark and deletions.
    auto added = service().seed_notifications(25);
    ASSERT_EQ(added.size(), 25u);
    ASSERT_TRUE(service().control("POST", "/watermarks", R"({"read_watermark": 5000})").has_value());
    for (std::int64_t id : std::vector<std::int64_t>{1, 2, 9'999, added.front()}) {
        auto deleted = async::block_on(call_delete_notification(core_, token_, id), 10s);
        ASSERT_TRUE(deleted.has_value() && deleted->has_value()) << id;
    }
    sync_and_compare("changes");

    // An older cursor after a new epoch gets a reset page.
    service().new_epoch();
    service().seed_notifications(3);
    sync_and_compare("after a reset page");
}

}  // namespace
}  // namespace vorna::core
