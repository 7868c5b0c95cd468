// The bootstrapped core end to end: pointed at the service double over HTTPS
// on loopback, with the credential store talking to the fake Secret portal on
// this test's private session bus. A bearer saved through the core's holder
// is sealed into the data directory and carries one sync pass into the store.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "core/bearer.h"
#include "core/sync_pass.h"
#include "host/core_bootstrap.h"
#include "portal_test_support.h"
#include "service_double.h"
#include "store/notification_queries.h"

namespace vorna::host {
namespace {

using namespace std::chrono_literals;

class NoOpener final : public desktop::UriOpener {
  public:
    async::Task<desktop::UriOpenResult> open(std::string, GtkWindow*) override {
        co_return std::unexpected(std::string("not in this test"));
    }
};

class BootstrappedCoreAgainstDouble : public test::ServiceDoubleTest {
  protected:
    void SetUp() override {
        ServiceDoubleTest::SetUp();
        auto started = test::FakePortal::start();
        ASSERT_TRUE(started.has_value()) << started.error();
        portal_ = std::move(*started);
    }

    std::unique_ptr<test::FakePortal> portal_;
    test::TempDir data_;
};

TEST_F(BootstrappedCoreAgainstDouble, SavedBearerCarriesASyncPassIntoTheStore) {
    // The runner's context is the thread default while the parts are built,
    // so the credential store holds its portal conversations there.
    test::TaskRunner runner;
    BootstrapOptions seam;
    seam.api_base = service().api_base();
    seam.data_dir = data_.path();
    auto parts = core_bootstrap(std::make_shared<NoOpener>(), std::move(seam));
    ASSERT_TRUE(parts.has_value()) << parts.error();
    ASSERT_FALSE(parts->core->config.allow_insecure);

    auto saved = runner.run(core::save_bearer(parts->core->bearer_slot, token_));
    ASSERT_TRUE(saved.has_value()) << "the save did not finish";
    ASSERT_TRUE(saved->has_value()) << saved->error().display();
    EXPECT_FALSE(portal_->calls_of("RetrieveSecret").empty())
        << "the bearer was not sealed under the portal's key";
    const auto sealed = std::filesystem::path(data_.path()) / "vorna" / "credentials";
    ASSERT_TRUE(std::filesystem::is_regular_file(sealed));
    struct stat info{};
    ASSERT_EQ(::stat(sealed.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto seeded = service().seed_notifications(7);
    ASSERT_EQ(seeded.size(), 7u);
    const std::size_t before = service().requests().size();
    auto pass = runner.run(core::run_sync_pass(parts->core), 60s);
    ASSERT_TRUE(pass.has_value()) << "the sync pass did not finish";
    ASSERT_TRUE(pass->has_value()) << pass->error().display();

    bool synced = false;
    for (const auto& request : service().requests(before)) {
        if (request.endpoint != "/sync") continue;
        synced = true;
        EXPECT_EQ(request.header("authorization"), "Bearer " + token_);
        EXPECT_EQ(request.answer, 200);
    }
    EXPECT_TRUE(synced) << "no sync request reached the double";

    auto rows = store::list_notifications(*parts->store, store::NotificationQuery{});
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    std::vector<std::int64_t> ids;
    for (const auto& row : *rows) ids.push_back(row.id);
    std::ranges::sort(ids);
    std::ranges::sort(seeded);
    EXPECT_EQ(ids, seeded);

    // A fresh core over the same directory reads the sealed bearer back.
    parts = std::unexpected(std::string("released"));
    seam = BootstrapOptions{};
    seam.api_base = service().api_base();
    seam.data_dir = data_.path();
    auto again = core_bootstrap(std::make_shared<NoOpener>(), std::move(seam));
    ASSERT_TRUE(again.has_value()) << again.error();
    auto token = runner.run(core::bearer_token(again->core));
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(token->has_value()) << token->error().display();
    EXPECT_EQ(**token, token_);
}

}  // namespace
}  // namespace vorna::host
