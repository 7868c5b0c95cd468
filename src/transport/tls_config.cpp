#include "transport/tls_config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace vorna::transport {

namespace {

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

}  // namespace

struct ExtraTrustAnchors {
    std::vector<std::unique_ptr<X509, X509Free>> certificates;
};

namespace {

std::optional<std::string> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// Number of certificates OpenSSL can load from one PEM file (0 when none or
// unreadable); unparsable entries are skipped by OpenSSL itself.
int certificates_in_file(const std::string& path) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    if (!store) return 0;
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file());
    if (lookup == nullptr) return 0;
    const int loaded = X509_load_cert_crl_file(lookup, path.c_str(), X509_FILETYPE_PEM);
    return loaded > 0 ? loaded : 0;
}

bool directory_has_certificate(const std::string& path) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        std::error_code status_error;
        if (!entry.is_regular_file(status_error)) continue;
        if (certificates_in_file(entry.path().string()) > 0) return true;
    }
    return false;
}

// curl's compiled-in CA bundle and directory (the distribution's usual ones).
TlsClientConfig distribution_defaults() {
    TlsClientConfig config;
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return config;
    char* file = nullptr;
    char* dir = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) config.ca_file = file;
    if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &dir) == CURLE_OK && dir != nullptr) config.ca_dir = dir;
    curl_easy_cleanup(easy);
    return config;
}

// Every certificate of a PEM file, parsed once so that each connection only
// adds them to its store.
std::expected<std::shared_ptr<const ExtraTrustAnchors>, std::string> read_extra_anchors(
    const std::string& path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), BIO_free);
    if (!file) {
        ERR_clear_error();
        return std::unexpected("the extra CA file " + path + " cannot be read");
    }
    auto anchors = std::make_shared<ExtraTrustAnchors>();
    while (X509* certificate = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
        anchors->certificates.emplace_back(certificate);
    }
    // The read that ends the loop leaves "no start line" on this thread's
    // error queue, where curl would find it later.
    ERR_clear_error();
    if (anchors->certificates.empty())
        return std::unexpected("the extra CA file " + path + " holds no certificate");
    return anchors;
}

// curl calls this on the loop thread while it sets up a connection's TLS
// context, after it has loaded the configured anchors into the context's
// store: the extra anchors join them there.
CURLcode add_extra_anchors(CURL* /*easy*/, void* ssl_context, void* data) {
    const auto* anchors = static_cast<const ExtraTrustAnchors*>(data);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    if (anchors == nullptr || store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    for (const auto& certificate : anchors->certificates) {
        // A certificate already in the store counts as added.
        if (X509_STORE_add_cert(store, certificate.get()) != 1) {
            ERR_clear_error();
            return CURLE_SSL_CACERT_BADFILE;
        }
    }
    return CURLE_OK;
}

}  // namespace

std::expected<TlsClientConfig, std::string> tls_client_config(const std::string& extra_ca_file) {
    TlsClientConfig config;
    auto env_file = env_path("SSL_CERT_FILE");
    auto env_dir = env_path("SSL_CERT_DIR");
    if (env_file || env_dir) {
        config.ca_file = std::move(env_file);
        config.ca_dir = std::move(env_dir);
    } else {
        config = distribution_defaults();
    }
    if (!extra_ca_file.empty()) {
        auto extra = read_extra_anchors(extra_ca_file);
        if (!extra) return std::unexpected(std::move(extra.error()));
        config.extra_anchors = std::move(*extra);
    }
    const bool usable = config.extra_anchors != nullptr ||
                        (config.ca_file && certificates_in_file(*config.ca_file) > 0) ||
                        (config.ca_dir && directory_has_certificate(*config.ca_dir));
    if (!usable) {
        std::string where;
        if (config.ca_file) where += " " + *config.ca_file;
        if (config.ca_dir) where += " " + *config.ca_dir;
        return std::unexpected("no CA certificates could be loaded from the system trust store" +
                               (where.empty() ? std::string() : " (looked in" + where + ")"));
    }
    return config;
}

void apply_tls_config(CURL* easy, const TlsClientConfig& config) {
    curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_TLSv1_3));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // A null location turns curl's compiled-in default off, so only the
    // configured anchors are trusted.
    curl_easy_setopt(easy, CURLOPT_CAINFO, config.ca_file ? config.ca_file->c_str() : nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, config.ca_dir ? config.ca_dir->c_str() : nullptr);
    // The same anchors for an HTTPS proxy.
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, config.ca_file ? config.ca_file->c_str() : nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, config.ca_dir ? config.ca_dir->c_str() : nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_TLSv1_3));
    if (config.extra_anchors) {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, add_extra_anchors);
        // curl only reads through the pointer; its option takes a plain one.
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA,
                         const_cast<ExtraTrustAnchors*>(config.extra_anchors.get()));
        // A store of its own for every connection: curl's shared CA cache
        // would otherwise carry the extra anchors into the stores of other
        // clients on the same runtime.
        curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }
}

}  // namespace vorna::transport
