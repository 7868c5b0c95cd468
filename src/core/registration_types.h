#pragma once

// What this install registers as, and the destination the service registered
// it as. The registration service fills them; the core handle keeps them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "api/enums.h"

namespace vorna::core {

// The device kind this program registers as (sent as type "linux", no variant).
inline constexpr std::uint8_t kLinuxDeviceKind = 5;
// The longest device id and device name the service takes, in characters.
inline constexpr std::size_t kDeviceTextMaxCharacters = 255;

struct RegistrationIdentity {
    std::string device_id;
    // The host name, at most 255 characters; none when empty.
    std::optional<std::string> device_name;
    // The kind of device; the program always registers as the Linux kind.
    std::uint8_t kind = 0;

    friend bool operator==(const RegistrationIdentity&, const RegistrationIdentity&) = default;
};

// One sound per priority, in priority order: very low, moderate, normal,
// high, emergency. An unset slot is not the sound "none".
using SoundSlots = std::array<std::optional<api::Sound>, 5>;

// The destination as the service last confirmed it, field for field.
struct DestinationRecord {
    std::int64_t id = 0;
    api::DestinationType type = api::DestinationType::Unknown;
    bool confirmed = false;
    bool dnd = false;
    bool paused = false;
    api::Priority min_priority = api::Priority::VeryLow;
    bool quiet_enabled = false;
    std::optional<std::string> quiet_start;  // "HH:MM"
    std::optional<std::string> quiet_end;
    std::optional<std::int64_t> utc_offset;  // minutes east of UTC
    bool allow_emergency = false;
    SoundSlots sounds{};

    friend bool operator==(const DestinationRecord&, const DestinationRecord&) = default;
};

// The destination the service returned, with the identity it was registered
// under (the settings save replaces the first and keeps the second).
struct RegisteredDestination {
    DestinationRecord destination;
    RegistrationIdentity identity;

    friend bool operator==(const RegisteredDestination&, const RegisteredDestination&) = default;
};

// The registered destination's delivery settings as the settings dialog and
// the settings save compare them. Both quiet-hour times are always filled.
struct DestinationSettingsView {
    std::optional<std::int64_t> utc_offset;
    std::string start;
    std::string end;
    bool quiet_enabled = false;
    bool allow_emergency = false;
    bool dnd = false;
    bool paused = false;
    api::Priority min_priority = api::Priority::VeryLow;
    SoundSlots sounds{};

    friend bool operator==(const DestinationSettingsView&, const DestinationSettingsView&) = default;
};

}  // namespace vorna::core
