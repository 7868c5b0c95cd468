#pragma once

// CredentialStore: how the core reaches the stored bearer. The application
// implements it over the sealed credential file; tests stand a fake in its
// place. The core only ever reaches it through the bearer holder.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "async/task.h"

namespace vorna::core {

// What a load yields.
struct CredentialPresent {
    std::string bearer;
    friend bool operator==(const CredentialPresent&, const CredentialPresent&) = default;
};
// Nothing usable is stored.
struct CredentialAbsent {
    friend bool operator==(const CredentialAbsent&, const CredentialAbsent&) = default;
};
// The store cannot be read now (its key is not available); a later load may succeed.
struct CredentialLocked {
    friend bool operator==(const CredentialLocked&, const CredentialLocked&) = default;
};
// The load failed; the text says why (never the bearer).
struct CredentialLoadFailed {
    std::string text;
    friend bool operator==(const CredentialLoadFailed&, const CredentialLoadFailed&) = default;
};
using CredentialLoad =
    std::variant<CredentialPresent, CredentialAbsent, CredentialLocked, CredentialLoadFailed>;

// Why the core let a bearer go.
enum class RejectionKind : std::uint8_t {
    Unauthorized = 0,     // a call of the service API refused it
    ChannelRejected = 1,  // the live channel refused its join
};
std::string_view rejection_kind_text(RejectionKind kind) noexcept;

// Nothing, or a failure text.
using CredentialWrite = std::expected<void, std::string>;

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // Each asynchronous operation is a lazy task that the core may drop
    // before it completes.
    virtual async::Task<CredentialLoad> load() = 0;
    virtual async::Task<CredentialWrite> save(std::string bearer) = 0;
    virtual async::Task<CredentialWrite> clear() = 0;
    // Told, synchronously, after the core let a bearer go.
    virtual void on_rejected(RejectionKind kind) = 0;
};

}  // namespace vorna::core
