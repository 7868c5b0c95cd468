#include "core/alert_payload.h"

#include <tuple>
#include <utility>

#include "api/record.h"

namespace vorna::core {
namespace {

// The push as it travels. The field order is the order of the array form,
// which puts the header before the title.
struct AlertPayloadWire {
    std::int64_t id = 0;
    std::optional<std::string> header;
    std::string title;
    std::optional<std::string> body;
    api::Priority priority = api::Priority::Normal;
};

}  // namespace
}  // namespace vorna::core

template <>
struct vorna::api::RecordSchema<vorna::core::AlertPayloadWire> {
    using Wire = vorna::core::AlertPayloadWire;
    static constexpr std::string_view name = "AlertPayload";
    static constexpr auto fields = std::tuple{
        required<&Wire::id>("id"),     optional<&Wire::header>("header"),     required<&Wire::title>("title"),
        optional<&Wire::body>("body"), required<&Wire::priority>("priority"),
    };
};

namespace vorna::core {

std::optional<AlertPayload> decode_alert_payload(std::string_view payload_json) {
    auto wire = api::read_json<AlertPayloadWire>(payload_json);
    if (!wire) return std::nullopt;
    return AlertPayload{
        .id = wire->id,
        .title = std::move(wire->title),
        .header = std::move(wire->header).value_or(std::string()),
        .body = std::move(wire->body).value_or(std::string()),
        .priority = wire->priority,
    };
}

}  // namespace vorna::core
