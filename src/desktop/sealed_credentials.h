#pragma once

// Sealing the stored bearer: AES-256-GCM under a key derived with
// HKDF-SHA-256 from the secret the Secret portal hands over.
//
// Sealed bytes: a fresh 12-byte nonce, the ciphertext (as long as the
// plaintext), the 16-byte tag; no header and no associated data. The key is
// derived anew for every seal and every open and wiped after use.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::desktop {

inline constexpr std::size_t kSealNonceSize = 12;
inline constexpr std::size_t kSealTagSize = 16;
inline constexpr std::size_t kSealOverhead = kSealNonceSize + kSealTagSize;
inline constexpr std::size_t kSealKeySize = 32;
// The longest bearer that is sealed. A bearer travels in a request header,
// and servers refuse header lines much longer than 8 KiB.
inline constexpr std::size_t kMaximumSealedBearerSize = 8192;
// So no credential file is larger than this, and none larger is read.
inline constexpr std::size_t kMaximumSealedSize = kMaximumSealedBearerSize + kSealOverhead;
// The Secret portal must hand over at least this much to count as a key.
inline constexpr std::size_t kMinimumSecretSize = 16;

// The HKDF info text of a credential store: a store with an id suffix gets a
// text of its own, so stores of different suffixes never share a key.
std::string credential_key_info(const std::optional<std::string>& id_suffix);

// Bytes that are wiped when they go (secrets, keys, plaintexts).
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
    SecretBytes(const unsigned char* data, std::size_t size) : bytes_(data, data + size) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(const SecretBytes&) = default;
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
        return *this;
    }
    ~SecretBytes() { wipe(); }

    std::span<const unsigned char> view() const noexcept { return bytes_; }
    std::vector<unsigned char>& bytes() noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool operator==(const SecretBytes& other) const { return bytes_ == other.bytes_; }

  private:
    void wipe() noexcept;
    std::vector<unsigned char> bytes_;
};

// HKDF-SHA-256 of the secret with the build's fixed salt and `info`; nothing
// when a step fails.
std::optional<SecretBytes> derive_credential_key(std::span<const unsigned char> secret,
                                                 std::string_view info);

// Nonce, ciphertext and tag of `plaintext`; nothing when a step fails or the
// plaintext is longer than kMaximumSealedBearerSize.
std::optional<std::vector<unsigned char>> seal_credential(std::span<const unsigned char> secret,
                                                          std::string_view info,
                                                          std::span<const unsigned char> plaintext);

// The plaintext of sealed bytes that authenticate under the key; nothing for
// bytes too short, a failed derivation or a failed authentication.
std::optional<SecretBytes> open_credential(std::span<const unsigned char> secret, std::string_view info,
                                           std::span<const unsigned char> sealed);

}  // namespace vorna::desktop
