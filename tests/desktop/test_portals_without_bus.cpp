// With no session bus at all, every portal user says so in its own words
// and none of them waits.

#include <gtest/gtest.h>

#include "async/block_on.h"
#include "desktop/background_portal.h"
#include "desktop/desktop_entry_installer.h"
#include "desktop/file_credential_store.h"
#include "test_log_capture.h"

namespace vorna::desktop {
namespace {

using namespace std::chrono_literals;

// The outer optional is empty if the 10 seconds ran out, so its check is what shows that nothing
// waits for a bus.
TEST(WithoutBus, SecretRetrievalFailsWithTheBusError) {
    auto outcome = async::block_on(
        portal_secret_request(std::make_shared<HandleTokenSource>("vorna_secret"), SecretRetrievalLimits{}),
        10s);
    ASSERT_TRUE(outcome.has_value());
    const auto* failed = std::get_if<SecretFailed>(&*outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->detail.starts_with("no session bus (")) << failed->detail;
    // The kind is a fixed text to compare with, while the detail adds the underlying error in
    // parentheses.
    EXPECT_EQ(failed->kind, "no session bus");
}

TEST(WithoutBus, BackgroundRequestWarnsAndFails) {
    test::LogCapture log;
    PortalBackground background;
    auto result = async::block_on(background.request_background(true, false), 10s);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    const std::string text = result->error();
    EXPECT_TRUE(text.starts_with("no session bus (")) << text;
    const auto warnings = log.texts_at(G_LOG_LEVEL_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    // The warning wraps the very text that the caller gets as its error.
    EXPECT_EQ(warnings[0], "the background portal is not answering (" + text + ")");

    // Clears the first warning so that the count below covers the status call alone. It must warn
    // again: the earlier failure does not silence later ones.
    log.clear();
    ASSERT_TRUE(async::block_on(background.set_background_status(), 10s).has_value());
    ASSERT_EQ(log.texts_at(G_LOG_LEVEL_WARNING).size(), 1u);
    EXPECT_TRUE(log.texts_at(G_LOG_LEVEL_WARNING)[0].starts_with(
        "the background portal is not answering (no session bus ("));
}

}  // namespace
}  // namespace vorna::desktop
