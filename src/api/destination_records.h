/*
 * Pairs plain structs with RecordSchema specialisations, each tying JSON keys to member pointers
 * in a constexpr tuple. Destination is the record that is read, and the three input structs are
 * handed to the serialize functions. QuietHours and SoundSet sit inside both the record and the
 * settings body, so a change to either of their schemas touches reading and writing alike. A new
 * member has to be added to its schema as well, because the tuples name every field explicitly.
 */
#pragma once

// This desktop as a delivery destination: the record the service sends back
// from registration, settings and pause requests, and the three bodies the
// program sends. The bodies are flat objects.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "api/record.h"

namespace vorna::api {

// Every field has a default when reading; the two flags are always written,
// the other three only when present.
struct QuietHours {
    bool allow_emergency = false;
    bool enabled = false;
    std::optional<QuietHoursEnd> end;
    std::optional<QuietHoursStart> start;
    // An offset of +05:30 is held as 330.
    std::optional<std::int64_t> utc_offset;  // minutes, positive east of UTC

    friend bool operator==(const QuietHours&, const QuietHours&) = default;
};

// The sound per priority. An absent entry differs from the sound "none".
struct SoundSet {
    std::optional<Sound> emergency;
    std::optional<Sound> high;
    std::optional<Sound> moderate;
    std::optional<Sound> normal;
    std::optional<Sound> very_low;

    friend bool operator==(const SoundSet&, const SoundSet&) = default;
};

// The schema below marks all of these fields as required, unlike those of QuietHours and SoundSet,
// so the initial values here serve a default-constructed object.
struct Destination {
    bool confirmed = false;
    bool dnd = false;
    std::int64_t id = 0;
    Priority min_priority = Priority::VeryLow;
    bool paused = false;
    QuietHours quiet_hours;
    SoundSet sounds;
    DestinationType type = DestinationType::Unknown;

    friend bool operator==(const Destination&, const Destination&) = default;
};

// POST "/destinations/register".
struct RegisterDestinationInput {
    DeviceText device;
    std::optional<DeviceText> name;
    // DevicePlatform and DestinationType number their platforms differently (Linux is 3 here and 4
    // there), so one must not be cast to the other.
    DevicePlatform type = DevicePlatform::Linux;
    std::optional<DeviceVariant> variant;
};

// PUT "/destinations/current".
struct UpdateDestinationInput {
    DeviceText device;
    bool dnd = false;
    Priority min_priority = Priority::VeryLow;
    // An empty optional is distinct from a QuietHours whose flags are both false: the first
    // carries no settings, the second says that quiet hours are off.
    std::optional<QuietHours> quiet_hours;
    std::optional<SoundSet> sounds;
};

// PUT "/destinations/{id}/pause".
struct PauseDestinationInput {
    bool paused = false;
};

// The names the service core uses for two of the bodies.
using DestinationSettingsUpdate = UpdateDestinationInput;
using PauseUpdate = PauseDestinationInput;

// The plain flags use defaulted and the std::optional members use defaulted_none. The compiler
// checks the member pointers but not the key texts, so a misspelt key still builds.
template <>
struct RecordSchema<QuietHours> {
    static constexpr std::string_view name = "QuietHours";
    static constexpr auto fields = std::tuple{
        defaulted<&QuietHours::allow_emergency>("allow_emergency"),
        defaulted<&QuietHours::enabled>("enabled"),
        defaulted_none<&QuietHours::end>("end"),
        defaulted_none<&QuietHours::start>("start"),
        defaulted_none<&QuietHours::utc_offset>("utc_offset"),
    };
};

template <>
struct RecordSchema<SoundSet> {
    static constexpr std::string_view name = "SoundSet";
    static constexpr auto fields = std::tuple{
        defaulted_none<&SoundSet::emergency>("emergency"), defaulted_none<&SoundSet::high>("high"),
        defaulted_none<&SoundSet::moderate>("moderate"),   defaulted_none<&SoundSet::normal>("normal"),
        defaulted_none<&SoundSet::very_low>("very_low"),
    };
};

// Must stay ahead of any use that instantiates the reader for Destination, because a
// specialisation has to be declared before its first implicit instantiation.
template <>
struct RecordSchema<Destination> {
    static constexpr std::string_view name = "Destination";
    static constexpr auto fields = std::tuple{
        required<&Destination::confirmed>("confirmed"),
        required<&Destination::dnd>("dnd"),
        required<&Destination::id>("id"),
        required<&Destination::min_priority>("min_priority"),
        required<&Destination::paused>("paused"),
        required<&Destination::quiet_hours>("quiet_hours"),
        required<&Destination::sounds>("sounds"),
        required<&Destination::type>("type"),
    };
};

template <>
struct RecordSchema<RegisterDestinationInput> {
    static constexpr std::string_view name = "RegisterDestinationInput";
    static constexpr auto fields = std::tuple{
        required<&RegisterDestinationInput::device>("device"),
        optional<&RegisterDestinationInput::name>("name"),
        required<&RegisterDestinationInput::type>("type"),
        optional<&RegisterDestinationInput::variant>("variant"),
    };
};

// The device text, dnd and min_priority are required, so a change to one setting still needs a
// body filled with the current values of the others.
template <>
struct RecordSchema<UpdateDestinationInput> {
    static constexpr std::string_view name = "UpdateDestinationInput";
    static constexpr auto fields = std::tuple{
        required<&UpdateDestinationInput::device>("device"),
        required<&UpdateDestinationInput::dnd>("dnd"),
        required<&UpdateDestinationInput::min_priority>("min_priority"),
        optional<&UpdateDestinationInput::quiet_hours>("quiet_hours"),
        optional<&UpdateDestinationInput::sounds>("sounds"),
    };
};

template <>
struct RecordSchema<PauseDestinationInput> {
    static constexpr std::string_view name = "PauseDestinationInput";
    static constexpr auto fields = std::tuple{required<&PauseDestinationInput::paused>("paused")};
};

// Keeps including files from instantiating the reader themselves. The one definition is in
// destination_records.cpp, and without it their calls would not link.
extern template std::expected<Destination, JsonError> read_json<Destination>(std::string_view);

std::string serialize_device_registration(const RegisterDestinationInput& body);
std::string serialize_destination_settings(const UpdateDestinationInput& body);
std::string serialize_pause_request(const PauseDestinationInput& body);

}  // namespace vorna::api
