#pragma once

// A certificate authority made at test time with the openssl command, with a
// server certificate for 127.0.0.1 / localhost that it signed, and a second,
// self-signed certificate that nothing trusts. Keys live in a temporary
// directory removed with the object; nothing is ever committed.

#include <expected>
#include <string>

namespace vorna::test {

class ThrowawayCa {
  public:
    // Creates the files; fails with the openssl output when a step fails.
    static std::expected<ThrowawayCa, std::string> create();

    ThrowawayCa(ThrowawayCa&& other) noexcept;
    ThrowawayCa& operator=(ThrowawayCa&&) = delete;
    ThrowawayCa(const ThrowawayCa&) = delete;
    ~ThrowawayCa();

    const std::string& directory() const { return directory_; }
    // PEM of the CA certificate: what SSL_CERT_FILE points at.
    std::string ca_certificate() const { return directory_ + "/ca.pem"; }
    // Server certificate and key signed by the CA (SAN 127.0.0.1, localhost).
    std::string server_certificate() const { return directory_ + "/server.pem"; }
    std::string server_key() const { return directory_ + "/server.key"; }
    // Self-signed server certificate and key that the CA does not vouch for.
    std::string untrusted_certificate() const { return directory_ + "/untrusted.pem"; }
    std::string untrusted_key() const { return directory_ + "/untrusted.key"; }

  private:
    explicit ThrowawayCa(std::string directory) : directory_(std::move(directory)) {}
    std::string directory_;
};

}  // namespace vorna::test
