/*
 * Turns the configured API base into the live channel's WebSocket address and picks the topic to
 * join. derive_channel_address rewrites the scheme and records whether it is encrypted;
 * channel_address then refuses an unencrypted result unless the configuration permits it. The
 * overloads taking the core only read its fields and hand them on, topic_for to the overload
 * declared in channel_frames.h.
 */
#include "core/channel_address.h"

#include <utility>

#include "base/listener_registry.h"
#include "core/vorna.h"

namespace vorna::core {
namespace {

// Only `text` is folded, so `lower` must already be in lower case.
bool equals_ascii_folded(std::string_view text, std::string_view lower) noexcept {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

DerivedChannelAddress derive_channel_address(std::string_view api_base) {
    while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);

    DerivedChannelAddress derived;
    const auto separator = api_base.find("://");
    if (separator == std::string_view::npos) {
        derived.address = std::string(api_base);
    } else {
        const std::string_view scheme = api_base.substr(0, separator);
        const std::string_view rest = api_base.substr(separator + 3);
        if (equals_ascii_folded(scheme, "https")) {
            derived.address = "wss://" + std::string(rest);
            derived.secure = true;
        } else if (equals_ascii_folded(scheme, "http")) {
            derived.address = "ws://" + std::string(rest);
        } else {
            derived.address = std::string(api_base);
            derived.secure = equals_ascii_folded(scheme, "wss");
        }
    }
    derived.address += kChannelPath;
    return derived;
}

CoreResult<std::string> channel_address(const CoreConfig& config) {
    DerivedChannelAddress derived = derive_channel_address(config.api_base);
    if (!derived.secure && !config.allow_insecure) {
        return std::unexpected(CoreError::of(CoreErrorKind::InsecureUrl, std::move(derived.address)));
    }
    return std::move(derived.address);
}

CoreResult<std::string> channel_address(const Vorna& core) {
    return channel_address(core.config);
}

std::optional<std::string> topic_for(const Vorna& core, TopicKind kind) {
    if (kind == TopicKind::Sync) return topic_for(kind, 0, 0);
    // Only Alerts gets here; Sync needs neither the registry nor the destination.
    const std::size_t listeners = base::registry_snapshot(core.alert_listeners).size();
    return topic_for(kind, listeners, core.alert_destination_id.load());
}

}  // namespace vorna::core
