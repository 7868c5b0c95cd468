#pragma once

// The service core's configuration: where the API lives and what every request
// carries. Made once by the bootstrap and never changed afterwards.

#include <optional>
#include <string>

namespace vorna::core {

struct CoreConfig {
    // Scheme and host of the service API, with or without trailing "/".
    std::string api_base;
    // The version segment placed between the base and every endpoint path.
    std::string api_version;
    // Sent as "accept-language" on every request when present.
    std::optional<std::string> accept_language;
    // Lets requests and the live channel use addresses that are not https.
    // Only code sets it (tests on loopback); no setting or environment
    // variable reaches it, so credentials cannot be talked into clear text.
    bool allow_insecure = false;
};

// The built-in https base address and API version, no accept-language,
// insecure addresses refused.
CoreConfig core_config_default();

}  // namespace vorna::core
