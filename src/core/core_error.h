#pragma once

// CoreError: the one error type of the service core. Every kind has a fixed
// readable text (display(), std::format("{}", e)) that the application logs
// and shows. No constructor here takes a bearer, so no text can carry one.

#include <cstdint>
#include <expected>
#include <format>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/problem_records.h"
#include "store/sqlite.h"
#include "transport/transport_error.h"
#include "transport/ws_types.h"

namespace vorna::core {

enum class CoreErrorKind : std::uint8_t {
    // Refusals the service reports in problem documents.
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
    UnrecognizedProblem,
    // Failures below the core.
    Transport,
    Serialization,
    Storage,
    // The core's own refusals.
    InsecureUrl,
    NoBearerToken,
    NoDestination,
    CredentialStoreLocked,
    CredentialStore,
};

struct CoreError {
    CoreErrorKind kind = CoreErrorKind::ServerError;
    // The problem's detail, or the kind's text payload (transport, store,
    // serialization or credential-store text, the refused address). Empty for
    // the kinds without payload.
    std::string message;
    // UnrecognizedProblem: the code the service sent.
    std::string code;
    // InvalidParameters: the refused parameters, in document order.
    std::vector<api::InvalidParam> invalid_params;
    // Throttled: the retry-after header in seconds, when it held a number.
    std::optional<std::uint64_t> retry_after;

    // A kind whose payload is one text (or nothing).
    static CoreError of(CoreErrorKind kind, std::string message = {}) {
        CoreError error;
        error.kind = kind;
        error.message = std::move(message);
        return error;
    }
    static CoreError serialization(std::string text) {
        return of(CoreErrorKind::Serialization, std::move(text));
    }
    static CoreError no_bearer_token() { return of(CoreErrorKind::NoBearerToken); }

    [[nodiscard]] std::string display() const;

    friend bool operator==(const CoreError&, const CoreError&) = default;
};

template <class T>
using CoreResult = std::expected<T, CoreError>;

// The kind a problem code stands for: one of the seventeen, or
// UnrecognizedProblem for any other text.
CoreErrorKind core_error_kind_from_code(std::string_view code) noexcept;

// InvalidParameters with `message` as its detail and no parameter list.
CoreError invalid_parameters_error(std::string message);
// Transport with the transport error's own text ("could not connect: …", …).
CoreError core_error_from_transport(const transport::TransportError& error);
// Storage with "store error: …".
CoreError core_error_from_store(const store::StoreError& error);
// Transport with the WebSocket error's own text.
CoreError core_error_from_websocket(const transport::WsError& error);

// AccessDenied, ExpiredToken, InvalidToken and NoBearerToken: the service (or
// the holder) refused the bearer, so the caller rejects the token it used.
bool is_bearer_refusal(CoreErrorKind kind) noexcept;

}  // namespace vorna::core

template <>
struct std::formatter<vorna::core::CoreError> : std::formatter<std::string_view> {
    auto format(const vorna::core::CoreError& error, std::format_context& ctx) const {
        return std::formatter<std::string_view>::format(error.display(), ctx);
    }
};
