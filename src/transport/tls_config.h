#pragma once

// The TLS client settings shared by HTTP and WebSocket connections: TLS 1.2
// and 1.3 only, chain and host name verified against the system's trust
// store, or against SSL_CERT_FILE / SSL_CERT_DIR when either is set.

#include <curl/curl.h>

#include <expected>
#include <optional>
#include <string>

namespace vorna::transport {

struct TlsClientConfig {
    // Trust anchors handed to curl (CURLOPT_CAINFO / CURLOPT_CAPATH). Absent
    // means none from that kind of location.
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
};

// Reads the environment and the distribution's CA locations and checks that at
// least one CA certificate can be loaded from them; fails with a text otherwise.
// Each call makes a fresh, independent configuration.
std::expected<TlsClientConfig, std::string> tls_client_config();

// Puts the configuration on an easy handle (any thread that owns the handle).
void apply_tls_config(CURL* easy, const TlsClientConfig& config);

}  // namespace vorna::transport
