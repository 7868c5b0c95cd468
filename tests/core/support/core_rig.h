#pragma once

// One core built from the test doubles: the fake HTTP transport, the fake
// credential store, a real in-memory store and a ManualClock as the Sleeper.
// No WebSocket connector: nothing here opens the live channel.

#include <memory>

#include "async/manual_clock.h"
#include "core/vorna.h"
#include "fake_credential_store.h"
#include "fake_http_transport.h"
#include "store/store.h"

namespace vorna::core::test {

// A fresh in-memory store (the real one, with its schema); aborts the test
// program when even that cannot be made.
store::StoreHandle make_memory_store();

// "https://api.vorna.test", version "2".
CoreConfig test_config();

struct CoreRig {
    std::shared_ptr<FakeHttpTransport> http = std::make_shared<FakeHttpTransport>();
    std::shared_ptr<FakeCredentialStore> credentials = std::make_shared<FakeCredentialStore>();
    store::StoreHandle store = make_memory_store();
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    VornaHandle core;

    explicit CoreRig(CoreConfig config = test_config());
};

}  // namespace vorna::core::test
