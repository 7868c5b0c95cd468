#pragma once

// An alert push of the live channel as the core hands it to its alert
// listeners, and from there to the desktop alerter. Every text in it comes
// from the service: whoever shows it treats it as plain text, never markup.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/enums.h"

namespace vorna::core {

struct AlertPayload {
    std::int64_t id = 0;
    std::string title;
    std::string header;  // empty when the push had none
    std::string body;    // empty when the push had none
    api::Priority priority = api::Priority::Normal;

    friend bool operator==(const AlertPayload&, const AlertPayload&) = default;
};

// Reads the payload of an "alert" event, given as the JSON text of that value.
// Both forms the service may send are read: an object by member name, or an
// array of exactly five values in the order id, header, title, body,
// priority. Anything else, a member given twice, a missing or ill-typed
// required member, an id that is not a 64-bit signed integer or a priority
// outside the five texts gives none. A refusal is silent: the caller drops
// the push.
std::optional<AlertPayload> decode_alert_payload(std::string_view payload_json);

}  // namespace vorna::core
