// Against the real Secret portal (xdg-desktop-portal with gnome-keyring, set
// up by run_real_secret_portal.sh): "seal" stores a bearer, and "open", run
// in a second process, reads it back under the same application secret.

#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/file_credential_store.h"
#include "portal_test_support.h"

namespace vorna::desktop {
namespace {

constexpr const char* kBearer = "real-portal-bearer-8d2f";

FileCredentialStoreOptions options() {
    FileCredentialStoreOptions o;
    o.data_dir = std::getenv("VORNA_REAL_PORTAL_DATA");
    o.limits.timeouts = PortalTimeouts{10'000, std::chrono::milliseconds(10'000)};
    return o;
}

TEST(RealSecretPortal, Seal) {
    test::TaskRunner runner;
    FileCredentialStore store(options());
    auto saved = runner.run(store.save(kBearer));
    ASSERT_TRUE(saved.has_value());
    ASSERT_TRUE(saved->has_value()) << saved->error();
    EXPECT_EQ(live_portal_subscriptions(), 0u);
}

TEST(RealSecretPortal, Open) {
    test::TaskRunner runner;
    FileCredentialStore store(options());
    auto loaded = runner.run(store.load());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, core::CredentialLoad{core::CredentialPresent{kBearer}});
    EXPECT_EQ(live_portal_subscriptions(), 0u);
}

}  // namespace
}  // namespace vorna::desktop
