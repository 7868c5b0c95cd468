/*
 * Maps problem codes and lower-layer errors to CoreError and gives every kind its readable text. A
 * code from the service goes through core_error_kind_from_code, which yields only a kind, so
 * whoever builds the error fills in message, code and the extra fields. The converters keep just
 * the text of a transport, store or WebSocket error. Callers can then branch on the kind, with
 * is_bearer_refusal as the shared test for a refused token, and leave display() for people.
 */
#include "core/core_error.h"

#include <array>
#include <utility>

namespace vorna::core {

namespace {

struct ProblemKind {
    std::string_view code;
    CoreErrorKind kind;
};

// The size must equal the number of rows. A row too many does not compile, but a missing one
// leaves an entry with an empty code and the zero kind, AccessDenied, and a lookup of an empty
// code would then match it. The order has no effect on the search as long as the codes are unique.
constexpr std::array<ProblemKind, 17> problem_kinds{{
    {"access_denied", CoreErrorKind::AccessDenied},
    {"authorization_pending", CoreErrorKind::AuthorizationPending},
    {"destination_limit_reached", CoreErrorKind::DestinationLimitReached},
    {"expired_token", CoreErrorKind::ExpiredToken},
    {"interactive_login_required", CoreErrorKind::InteractiveLoginRequired},
    {"invalid_api_key", CoreErrorKind::InvalidApiKey},
    {"invalid_credentials", CoreErrorKind::InvalidCredentials},
    {"invalid_grant", CoreErrorKind::InvalidGrant},
    {"invalid_idempotency_key", CoreErrorKind::InvalidIdempotencyKey},
    {"invalid_parameters", CoreErrorKind::InvalidParameters},
    {"invalid_provider_key", CoreErrorKind::InvalidProviderKey},
    {"invalid_token", CoreErrorKind::InvalidToken},
    {"not_found", CoreErrorKind::NotFound},
    {"pause_not_clearable", CoreErrorKind::PauseNotClearable},
    {"server_error", CoreErrorKind::ServerError},
    {"throttled", CoreErrorKind::Throttled},
    {"unsupported_media_type", CoreErrorKind::UnsupportedMediaType},
}};

}  // namespace

std::string CoreError::display() const {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a kind added without a text.
    switch (kind) {
        case CoreErrorKind::AccessDenied:
            return std::format("access denied: {}", message);
        case CoreErrorKind::AuthorizationPending:
            return std::format("authorization pending: {}", message);
        case CoreErrorKind::DestinationLimitReached:
            return std::format("destination limit reached: {}", message);
        case CoreErrorKind::ExpiredToken:
            return std::format("expired token: {}", message);
        case CoreErrorKind::InteractiveLoginRequired:
            return std::format("interactive login required: {}", message);
        case CoreErrorKind::InvalidApiKey:
            return std::format("invalid API key: {}", message);
        case CoreErrorKind::InvalidCredentials:
            return std::format("invalid credentials: {}", message);
        case CoreErrorKind::InvalidGrant:
            return std::format("invalid grant: {}", message);
        case CoreErrorKind::InvalidIdempotencyKey:
            return std::format("invalid idempotency key: {}", message);
        case CoreErrorKind::InvalidParameters:
            return std::format("invalid parameters: {}", message);
        case CoreErrorKind::InvalidProviderKey:
            return std::format("invalid provider key: {}", message);
        case CoreErrorKind::InvalidToken:
            return std::format("invalid token: {}", message);
        case CoreErrorKind::NotFound:
            return std::format("not found: {}", message);
        case CoreErrorKind::PauseNotClearable:
            return std::format("pause not clearable: {}", message);
        case CoreErrorKind::ServerError:
            return std::format("server error: {}", message);
        case CoreErrorKind::Throttled:
            return std::format("throttled: {}", message);
        case CoreErrorKind::UnsupportedMediaType:
            return std::format("unsupported media type: {}", message);
        case CoreErrorKind::UnrecognizedProblem:
            // The one text that shows the code: "teapot" with message "short" reads "unrecognized
            // problem 'teapot': short".
            return std::format("unrecognized problem '{}': {}", code, message);
        case CoreErrorKind::Transport:
            return std::format("transport failure: {}", message);
        case CoreErrorKind::Serialization:
            return std::format("serialization failure: {}", message);
        case CoreErrorKind::Storage:
            return std::format("storage failure: {}", message);
        case CoreErrorKind::InsecureUrl:
            return std::format("refusing to send credentials to a non-https URL: {}", message);
        case CoreErrorKind::NoBearerToken:
            // This kind and the two after it ignore `message`, so text stored there does not show.
            return "no bearer token set";
        case CoreErrorKind::NoDestination:
            return "no destination registered this session";
        case CoreErrorKind::CredentialStoreLocked:
            return "credential store is locked";
        case CoreErrorKind::CredentialStore:
            return std::format("credential store failure: {}", message);
    }
    return std::format("server error: {}", message);
}

CoreErrorKind core_error_kind_from_code(std::string_view code) noexcept {
    // Whole codes are compared, case included, so "Not_Found" is unrecognized.
    for (const auto& entry : problem_kinds) {
        if (entry.code == code) return entry.kind;
    }
    return CoreErrorKind::UnrecognizedProblem;
}

CoreError invalid_parameters_error(std::string message) {
    return CoreError::of(CoreErrorKind::InvalidParameters, std::move(message));
}

CoreError core_error_from_transport(const transport::TransportError& error) {
    return CoreError::of(CoreErrorKind::Transport, transport::transport_error_text(error));
}

CoreError core_error_from_store(const store::StoreError& error) {
    // The store's own text gets a second prefix from display(), which puts "storage failure: " in
    // front of it.
    return CoreError::of(CoreErrorKind::Storage, error.display());
}

CoreError core_error_from_websocket(const transport::WsError& error) {
    return CoreError::of(CoreErrorKind::Transport, transport::ws_error_text(error));
}

bool is_bearer_refusal(CoreErrorKind kind) noexcept {
    // Leaves out InvalidCredentials and InvalidApiKey, and also CredentialStoreLocked, which says
    // nothing about the token; adding a kind here makes callers give up the token they used.
    return kind == CoreErrorKind::AccessDenied || kind == CoreErrorKind::ExpiredToken ||
           kind == CoreErrorKind::InvalidToken || kind == CoreErrorKind::NoBearerToken;
}

}  // namespace vorna::core
