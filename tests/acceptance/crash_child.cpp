// A process that does nothing but sync: it opens the data directory's store
// with the program's own opener, builds the real core over the real HTTPS
// transport, and runs sync passes until the service has nothing more to send.
// The crash-safety test kills it at random moments and looks at what the
// store kept.
//
//   crash_child DATA_DIR API_BASE API_VERSION
//
// The bearer comes from VORNA_CRASH_BEARER (a plain credential store: the
// sealing is not what this process is about); the certificate authority from
// SSL_CERT_FILE. The first line on standard output is "syncing" once the
// store is open and the core built; the exit status is 0 when the inbox is
// complete, 1 on any failure (the reason on standard error).

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "async/block_on.h"
#include "async/sleeper.h"
#include "core/core_config.h"
#include "core/credential_store.h"
#include "core/sync_pass.h"
#include "core/vorna.h"
#include "host/core_bootstrap.h"
#include "transport/http.h"
#include "transport/runtime.h"

namespace {

using namespace vorna;

// Hands the core the bearer it was started with; nothing is ever written.
class FixedBearer final : public core::CredentialStore {
  public:
    explicit FixedBearer(std::string bearer) : bearer_(std::move(bearer)) {}
    async::Task<core::CredentialLoad> load() override { co_return core::CredentialPresent{bearer_}; }
    async::Task<core::CredentialWrite> save(std::string) override {
        co_return std::unexpected(std::string("this process keeps no credentials"));
    }
    async::Task<core::CredentialWrite> clear() override { co_return core::CredentialWrite{}; }
    void on_rejected(core::RejectionKind) override {}

  private:
    std::string bearer_;
};

int fail(std::string_view what) {
    std::fprintf(stderr, "crash_child: %.*s\n", static_cast<int>(what.size()), what.data());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: crash_child DATA_DIR API_BASE API_VERSION");
    const char* bearer = std::getenv("VORNA_CRASH_BEARER");
    if (bearer == nullptr || *bearer == '\0') return fail("VORNA_CRASH_BEARER is not set");

    auto store = host::open_store(argv[1], host::kStoreFileName);
    if (!store) return fail("the store did not open: " + store.error());

    auto runtime = transport::shared_runtime();
    if (!runtime) return fail("no transport runtime");
    auto http = transport::http_transport_new(*runtime);
    if (!http) return fail("no HTTP transport");

    core::CoreConfig config = core::core_config_default();
    config.api_base = argv[2];
    config.api_version = argv[3];
    auto vorna_core = core::new_vorna(std::move(config), *http, std::make_shared<FixedBearer>(bearer), *store,
                                      std::make_shared<async::MainContextSleeper>(), nullptr);

    std::printf("syncing\n");
    std::fflush(stdout);

    // One pass stops after its page cap; the next one resumes from the stored
    // cursor, exactly as the program's next pass would.
    for (;;) {
        auto pass = async::block_on(core::run_sync_pass(vorna_core), std::chrono::minutes(5));
        if (!pass) return fail("a sync pass did not finish");
        if (pass->has_value()) break;
        const std::string text = pass->error().display();
        if (text.find(core::SYNC_PAGE_CAP_TEXT) == std::string::npos) return fail("the sync failed: " + text);
    }
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}
