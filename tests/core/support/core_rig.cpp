/*
 * Wires a core for tests: the header's member initialisers create the doubles before the
 * constructor passes them to new_vorna, which works because core is declared after the members it
 * is built from.
 */
#include "core_rig.h"

#include <cstdio>
#include <cstdlib>

#include "store/store_opening.h"

namespace vorna::core::test {

store::StoreHandle make_memory_store() {
    auto opened = store::open_memory_store();
    if (!opened) {
        std::fprintf(stderr, "no in-memory store: %s\n", opened.error().display().c_str());
        std::abort();
    }
    return std::move(*opened);
}

CoreConfig test_config() {
    CoreConfig config;
    config.api_base = "https://api.vorna.test";
    config.api_version = "2";
    return config;
}

CoreRig::CoreRig(CoreConfig config)
    : core(new_vorna(std::move(config), http, credentials, store, clock, nullptr)) {}

}  // namespace vorna::core::test
