/*
 * Builds a fresh configuration by value from built-in constants, so changing one result leaves
 * others untouched.
 */
#include "core/core_config.h"

#include "config.h"

namespace vorna::core {

CoreConfig core_config_default() {
    return CoreConfig{
        .api_base = VORNA_SERVICE_BASE_URL,
        .api_version = VORNA_API_VERSION,
        .accept_language = std::nullopt,
        .allow_insecure = false,
    };
}

}  // namespace vorna::core
