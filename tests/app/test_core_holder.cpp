// The application's holder of the core parts: the first activation brings
// the core up once (with the bundle's catalogue in its tour state), later
// activations only answer the holder, a failed bootstrap is logged once and
// never retried, and the parts go with the application.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/core_holder.h"
#include "portal_test_support.h"
#include "test_log_capture.h"
extern "C" {
#include "vorna-resources.h"
}

namespace vorna::app {
namespace {

// Never asked to open anything here.
class UnusedOpener final : public desktop::UriOpener {
  public:
    async::Task<desktop::UriOpenResult> open(std::string, GtkWindow*) override {
        co_return std::unexpected(std::string("not in these tests"));
    }
};

class CoreHolderTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { vorna_register_resource(); }
    static void TearDownTestSuite() { vorna_unregister_resource(); }

    void TearDown() override {
        if (application_ != nullptr) g_object_unref(application_);
    }

    host::BootstrapOptions options(std::string data_dir) const {
        host::BootstrapOptions options;
        options.data_dir = std::move(data_dir);
        options.api_base = "https://127.0.0.1:9";
        return options;
    }

    GApplication* application_ = g_application_new("com.vornaapp.Vorna.HolderTest", G_APPLICATION_NON_UNIQUE);
    std::shared_ptr<desktop::UriOpener> opener_ = std::make_shared<UnusedOpener>();
    test::TempDir data_;
};

TEST_F(CoreHolderTest, TheCoreComesUpOnceAndGoesWithTheApplication) {
    const CoreHolder& holder = core_holder(application_);
    EXPECT_FALSE(holder.attempted) << "nothing before the first activation";

    auto first = bring_core_up(application_, opener_, options(data_.path()));
    ASSERT_TRUE(first) << holder.failure.value_or("");
    EXPECT_TRUE(holder.attempted);
    EXPECT_EQ(holder.parts, first);
    EXPECT_EQ(first->uri_opener, opener_);
    ASSERT_TRUE(first->tour_state);
    EXPECT_EQ(first->tour_state->introduction_pages().size(), 5u);
    EXPECT_EQ(first->tour_state->release_pages().size(), 4u);

    // A second activation finds the same parts and builds nothing.
    std::weak_ptr<host::CoreParts> held = first;
    first.reset();
    EXPECT_EQ(bring_core_up(application_, std::make_shared<UnusedOpener>(), options(data_.path())),
              held.lock());
    EXPECT_EQ(&core_holder(application_), &holder);

    // Nothing else keeps the parts: they end with the application.
    g_object_unref(application_);
    application_ = nullptr;
    EXPECT_TRUE(held.expired());
}

TEST_F(CoreHolderTest, AFailedBootstrapIsLoggedOnceAndNotRetried) {
    // A data directory that cannot be made: a file stands where it would go.
    const std::filesystem::path blocked = std::filesystem::path(data_.path()) / "taken";
    std::ofstream(blocked) << "a file, not a directory\n";
    test::LogCapture log;

    EXPECT_FALSE(bring_core_up(application_, opener_, options(blocked.string())));
    const CoreHolder& holder = core_holder(application_);
    EXPECT_TRUE(holder.attempted);
    EXPECT_FALSE(holder.parts);
    ASSERT_TRUE(holder.failure.has_value());
    const auto criticals = log.texts_at(G_LOG_LEVEL_CRITICAL);
    ASSERT_EQ(criticals.size(), 1u);
    EXPECT_EQ(criticals[0], "nothing can run without the core (" + *holder.failure + ")");

    // A later activation does not try again, even where it now could.
    EXPECT_FALSE(bring_core_up(application_, opener_, options(data_.path())));
    EXPECT_FALSE(holder.parts);
    EXPECT_EQ(log.texts_at(G_LOG_LEVEL_CRITICAL).size(), 1u);
}

}  // namespace
}  // namespace vorna::app
