#pragma once

// One cached notification as it flows from the store to the views.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/date_time.h"
#include "api/enums.h"

namespace vorna::store {

struct NotificationRecord {
    std::int64_t id = 0;
    std::optional<std::int64_t> source_id;
    std::string application;
    std::string event;
    std::optional<std::string> description;
    std::optional<std::string> url;
    // Instants before 1970 are allowed; the table keeps whole milliseconds.
    api::UtcInstant date;
    api::Priority priority = api::Priority::Normal;
    // Never stored: derived from the effective read watermark when read from
    // the table, always false for a record made from the service's answer.
    bool read = false;

    bool operator==(const NotificationRecord&) const = default;
};

// A stored priority text back as a Priority: the five texts by exact,
// case-sensitive comparison; anything else reads as normal, so that a row
// written by some other build never makes the whole inbox unreadable.
constexpr api::Priority priority_from_text(std::string_view text) noexcept {
    return api::priority_from_str(text).value_or(api::Priority::Normal);
}

}  // namespace vorna::store
