/*
 * Turns a short plaintext into one self-contained sealed buffer and back, using OpenSSL's EVP
 * interface. Sealing and opening both derive the key through the same function, so a buffer opens
 * only with the secret and info text it was sealed with. Failures come back as an empty optional
 * without a reason, and no state is kept between calls. Keys and opened plaintext travel in
 * SecretBytes, so early returns wipe them too.
 */
#include "desktop/sealed_credentials.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

namespace vorna::desktop {

namespace {

// Constants of the build: changing either makes every stored credential
// unreadable (the user signs in again).
constexpr std::string_view kKeySalt = "vorna.credentials.hkdf.salt.01";
// The view leaves out the literal's terminating NUL, so exactly these 30 bytes enter the
// derivation. An edit that changes the length stops the build; one of equal length does not.
static_assert(kKeySalt.size() == 30);
constexpr std::string_view kKeyInfo = "vorna-token";
static_assert(kKeyInfo.size() == 11);

// One deleter serves all three OpenSSL handle types by overload, so each early return below
// releases what was acquired so far.
struct KdfDeleter {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away.
void SecretBytes::wipe() noexcept {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// No suffix gives "vorna-token" and the suffix "a" gives "vorna-token-suffix:a". A present but
// empty suffix still gets the "-suffix:" part, so it yields a different key than no suffix.
std::string credential_key_info(const std::optional<std::string>& id_suffix) {
    std::string info(kKeyInfo);
    if (id_suffix) {
        info += "-suffix:";
        info += *id_suffix;
    }
    return info;
}

std::optional<SecretBytes> derive_credential_key(std::span<const unsigned char> secret,
                                                 std::string_view info) {
    // With an empty secret the key would depend on nothing but the salt and the info text.
    if (secret.empty()) return std::nullopt;
    std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return std::nullopt;
    std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return std::nullopt;
    char digest[] = "SHA256";
    // The parameters point at the caller's buffers, which must outlive the derive call. Length 0
    // for the digest name makes OpenSSL measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kKeySalt.data()),
                                          kKeySalt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    SecretBytes key{std::vector<unsigned char>(kSealKeySize)};
    if (EVP_KDF_derive(ctx.get(), key.bytes().data(), kSealKeySize, params) != 1) return std::nullopt;
    return key;
}

std::optional<std::vector<unsigned char>> seal_credential(std::span<const unsigned char> secret,
                                                          std::string_view info,
                                                          std::span<const unsigned char> plaintext) {
    // Loading reads no credential file larger than this can seal into.
    if (plaintext.size() > kMaximumSealedBearerSize) return std::nullopt;
    auto key = derive_credential_key(secret, info);
    if (!key) return std::nullopt;
    // For a 5-byte plaintext this is 33 bytes: nonce at 0, body at 12, tag at 17.
    std::vector<unsigned char> sealed(plaintext.size() + kSealOverhead);
    unsigned char* nonce = sealed.data();
    unsigned char* body = nonce + kSealNonceSize;
    unsigned char* tag = body + plaintext.size();
    // The same secret and info give the same key each time, and GCM loses its protection if a
    // nonce repeats under one key.
    if (RAND_bytes(nonce, static_cast<int>(kSealNonceSize)) != 1) return std::nullopt;

    std::unique_ptr<EVP_CIPHER_CTX, KdfDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
    // The nonce length can be set only once the cipher is chosen, and must be set before the nonce
    // is supplied, hence the split initialisation.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSealNonceSize), nullptr) !=
        1) {
        return std::nullopt;
    }
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->view().data(), nonce) != 1) return std::nullopt;
    int written = 0;
    if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), body, &written, plaintext.data(),
                                                static_cast<int>(plaintext.size())) != 1) {
        return std::nullopt;
    }
    int final_written = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), body + written, &final_written) != 1) return std::nullopt;
    if (static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written) != plaintext.size())
        return std::nullopt;
    // The tag exists only after the final step has run.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagSize), tag) != 1) {
        return std::nullopt;
    }
    return sealed;
}

std::optional<SecretBytes> open_credential(std::span<const unsigned char> secret, std::string_view info,
                                           std::span<const unsigned char> sealed) {
    if (sealed.size() <= kSealNonceSize) return std::nullopt;
    auto key = derive_credential_key(secret, info);
    if (!key) return std::nullopt;
    // Sizes 13 to 27 stop here; otherwise the unsigned subtraction below would wrap. Exactly 28
    // bytes is an empty body that must still authenticate.
    if (sealed.size() < kSealOverhead) return std::nullopt;
    const unsigned char* nonce = sealed.data();
    const unsigned char* body = nonce + kSealNonceSize;
    const std::size_t body_size = sealed.size() - kSealOverhead;
    const unsigned char* tag = body + body_size;

    std::unique_ptr<EVP_CIPHER_CTX, KdfDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSealNonceSize), nullptr) !=
        1) {
        return std::nullopt;
    }
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->view().data(), nonce) != 1) return std::nullopt;
    // Decryption writes here before the tag is checked, so a rejected buffer's bytes are wiped on
    // return.
    SecretBytes plaintext{std::vector<unsigned char>(body_size)};
    int written = 0;
    if (body_size > 0 && EVP_DecryptUpdate(ctx.get(), plaintext.bytes().data(), &written, body,
                                           static_cast<int>(body_size)) != 1) {
        return std::nullopt;
    }
    // The expected tag must be in place before the final step, which compares against it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagSize),
                            const_cast<unsigned char*>(tag)) != 1) {
        return std::nullopt;
    }
    // The tag decides before any plaintext is handed out.
    int final_written = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), plaintext.bytes().data() + written, &final_written) != 1)
        return std::nullopt;
    if (static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written) != body_size)
        return std::nullopt;
    return plaintext;
}

}  // namespace vorna::desktop
