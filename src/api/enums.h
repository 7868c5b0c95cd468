#pragma once

// The closed sets of texts of the service API. Each enumeration is one byte;
// its ordinals are the positions of its texts below, and that order is also
// the order in which a failed read lists the accepted texts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::api {

// Describes one enumeration: its name (used in messages) and its texts in
// declaration order. Specialised below for each enumeration.
template <class E>
struct EnumInfo;

template <class E>
concept ApiEnum = requires {
    { EnumInfo<E>::name } -> std::convertible_to<std::string_view>;
    EnumInfo<E>::texts.size();
};

template <ApiEnum E>
constexpr std::string_view enum_text(E value) noexcept {
    return EnumInfo<E>::texts[static_cast<std::size_t>(value)];
}

// Exact, case-sensitive match against the texts; no trimming or folding.
template <ApiEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) noexcept {
    for (std::size_t i = 0; i < EnumInfo<E>::texts.size(); ++i) {
        if (EnumInfo<E>::texts[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

// "`a`" for one text, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
std::string expected_variants_text(const std::string_view* texts, std::size_t count);

// "unknown variant `{text}`, expected {list}".
template <ApiEnum E>
std::string unknown_variant_message(std::string_view text) {
    return "unknown variant `" + std::string(text) + "`, expected " +
           expected_variants_text(EnumInfo<E>::texts.data(), EnumInfo<E>::texts.size());
}

enum class Priority : std::uint8_t { VeryLow, Moderate, Normal, High, Emergency };

enum class ProblemCode : std::uint8_t {
    AccessDenied,
    AuthorizationPending,
    DestinationLimitReached,
    ExpiredToken,
    InteractiveLoginRequired,
    InvalidApiKey,
    InvalidCredentials,
    InvalidGrant,
    InvalidIdempotencyKey,
    InvalidParameters,
    InvalidProviderKey,
    InvalidToken,
    NotFound,
    PauseNotClearable,
    ServerError,
    Throttled,
    UnsupportedMediaType,
};

enum class NextPullWhen : std::uint8_t { Immediately, Withheld, Routinely };

enum class TokenType : std::uint8_t { Bearer };

enum class GrantType : std::uint8_t { DeviceCode };

enum class DestinationType : std::uint8_t {
    Unknown,
    Ios,
    Mac,
    Android,
    Linux,
    Windows,
    Web,
    Slack,
    Discord,
    Telegram,
    Forward,
    Email,
    Webhook,
    Teams,
    Pagerduty,
    JsmOps,
    Mattermost,
    Rocketchat,
};

enum class DevicePlatform : std::uint8_t { Ios, Mac, Android, Linux, Windows };

enum class DeviceVariant : std::uint8_t { AppStore, DeveloperId };

// Declared in this order on purpose (not alphabetical). "none" is a sound
// like any other; an absent sound is a std::nullopt where one is held.
enum class Sound : std::uint8_t { Elysium, Rezso, Vibrate, None, Bidi, Beep, Bleep, Chime };

template <>
struct EnumInfo<Priority> {
    static constexpr std::string_view name = "Priority";
    static constexpr std::array<std::string_view, 5> texts{"very_low", "moderate", "normal", "high",
                                                           "emergency"};
};

template <>
struct EnumInfo<ProblemCode> {
    static constexpr std::string_view name = "ProblemCode";
    static constexpr std::array<std::string_view, 17> texts{
        "access_denied",
        "authorization_pending",
        "destination_limit_reached",
        "expired_token",
        "interactive_login_required",
        "invalid_api_key",
        "invalid_credentials",
        "invalid_grant",
        "invalid_idempotency_key",
        "invalid_parameters",
        "invalid_provider_key",
        "invalid_token",
        "not_found",
        "pause_not_clearable",
        "server_error",
        "throttled",
        "unsupported_media_type",
    };
};

template <>
struct EnumInfo<NextPullWhen> {
    static constexpr std::string_view name = "NextPullWhen";
    static constexpr std::array<std::string_view, 3> texts{"immediately", "withheld", "routinely"};
};

template <>
struct EnumInfo<TokenType> {
    static constexpr std::string_view name = "TokenType";
    static constexpr std::array<std::string_view, 1> texts{"Bearer"};
};

template <>
struct EnumInfo<GrantType> {
    static constexpr std::string_view name = "GrantType";
    static constexpr std::array<std::string_view, 1> texts{"urn:ietf:params:oauth:grant-type:device_code"};
};

template <>
struct EnumInfo<DestinationType> {
    static constexpr std::string_view name = "DestinationType";
    static constexpr std::array<std::string_view, 18> texts{
        "unknown", "ios",   "mac",       "android",  "linux",      "windows",
        "web",     "slack", "discord",   "telegram", "forward",    "email",
        "webhook", "teams", "pagerduty", "jsm_ops",  "mattermost", "rocketchat",
    };
};

template <>
struct EnumInfo<DevicePlatform> {
    static constexpr std::string_view name = "DevicePlatform";
    static constexpr std::array<std::string_view, 5> texts{"ios", "mac", "android", "linux", "windows"};
};

template <>
struct EnumInfo<DeviceVariant> {
    static constexpr std::string_view name = "DeviceVariant";
    static constexpr std::array<std::string_view, 2> texts{"app_store", "developer_id"};
};

template <>
struct EnumInfo<Sound> {
    static constexpr std::string_view name = "Sound";
    static constexpr std::array<std::string_view, 8> texts{"elysium", "rezso", "vibrate", "none",
                                                           "bidi",    "beep",  "bleep",   "chime"};
};

// The text forms used outside JSON: the store keeps and filters priorities by
// this text, and the core picks its error kind by a problem code's text.
constexpr std::string_view priority_as_str(Priority value) noexcept {
    return enum_text(value);
}
constexpr std::string_view problem_code_as_str(ProblemCode value) noexcept {
    return enum_text(value);
}
constexpr std::optional<Priority> priority_from_str(std::string_view text) noexcept {
    return enum_from_text<Priority>(text);
}
constexpr std::optional<ProblemCode> problem_code_from_str(std::string_view text) noexcept {
    return enum_from_text<ProblemCode>(text);
}

}  // namespace vorna::api
