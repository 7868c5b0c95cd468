#pragma once

// What the live channel derives from the core: where it connects (the API
// base turned into a WebSocket address) and which topics it joins.

#include <optional>
#include <string>
#include <string_view>

#include "core/channel_frames.h"
#include "core/core_config.h"
#include "core/core_error.h"

namespace vorna::core {

// Path and query of the live channel, appended to the derived base. The
// query names the frame format the client speaks.
inline constexpr std::string_view kChannelPath = "/client/websocket?vsn=2.0.0";

struct DerivedChannelAddress {
    std::string address;
    // Whether the connection is encrypted (wss).
    bool secure = false;
};

// Trailing "/" cut; "https" becomes "wss" and "http" becomes "ws" (schemes
// compared without regard to ASCII case); a base already in "wss" is kept as
// it is; any other scheme, and a base without "://", is kept unchanged and
// counts as not secure. Then the channel path is appended.
DerivedChannelAddress derive_channel_address(std::string_view api_base);

// The channel address of the configured API base. An address that is not
// secure is refused with InsecureUrl carrying it, because the connection
// carries the bearer; only `allow_insecure` (set by tests on loopback) lets
// it through.
CoreResult<std::string> channel_address(const CoreConfig& config);

struct Vorna;

// The channel address of the core's configuration.
CoreResult<std::string> channel_address(const Vorna& core);

// The topic to join for a family right now: "sync" always; the alerts topic
// of the current alert destination only while at least one alert listener is
// registered (counted under the registry's lock) and a destination is known
// (read after that lock is let go).
std::optional<std::string> topic_for(const Vorna& core, TopicKind kind);

}  // namespace vorna::core
