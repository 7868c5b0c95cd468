#include "transport/tls_config.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

namespace vorna::transport {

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

}  // namespace

std::expected<TlsClientConfig, std::string> tls_client_config() {
    TlsClientConfig config;
    auto env_file = env_path("SSL_CERT_FILE");
    auto env_dir = env_path("SSL_CERT_DIR");
    if (env_file || env_dir) {
        config.ca_file = std::move(env_file);
        config.ca_dir = std::move(env_dir);
    } else {
        config = distribution_defaults();
    }
    const bool usable = (config.ca_file && certificates_in_file(*config.ca_file) > 0) ||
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
}

}  // namespace vorna::transport
