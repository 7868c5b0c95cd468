#pragma once

// The TLS client settings shared by HTTP and WebSocket connections: TLS 1.2
// and 1.3 only, chain and host name verified against the system's trust
// store, or against SSL_CERT_FILE / SSL_CERT_DIR when either is set, plus
// the CA certificates of an extra file when the build names one.

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace vorna::transport {

// The certificates of the extra CA file, parsed once.
struct ExtraTrustAnchors;

struct TlsClientConfig {
    // Trust anchors handed to curl (CURLOPT_CAINFO / CURLOPT_CAPATH). Absent
    // means none from that kind of location.
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
    // CA certificates trusted on top of those, read once from the extra
    // file; null when there is none.
    std::shared_ptr<const ExtraTrustAnchors> extra_anchors;
};

// Reads the environment and the distribution's CA locations and checks that at
// least one CA certificate can be loaded from them; fails with a text otherwise.
// A non-empty `extra_ca_file` is read now as well: every CA certificate in it
// is trusted next to the others, and a file that cannot be read or holds no
// certificate fails the configuration (a build that names one relies on it).
// Each call makes a fresh, independent configuration.
std::expected<TlsClientConfig, std::string> tls_client_config(const std::string& extra_ca_file = {});

// Puts the configuration on an easy handle (any thread that owns the handle).
// With extra anchors, the configuration must outlive the handle's connects:
// they are added to each new connection's trust store while it is set up.
void apply_tls_config(CURL* easy, const TlsClientConfig& config);

}  // namespace vorna::transport
