// Throwaway TLS certificates for tests, made with OpenSSL at run time.
#pragma once

#include <string>
#include <string_view>

namespace tt::test {

/// A certificate and its private key, as PEM files.
struct CertificateFiles {
    std::string certificate;
    std::string key;
};

/// The subjectAltName of a certificate for the scripted peer: the address that the tests
/// connect to and the name of the loopback host.
inline constexpr std::string_view LOOPBACK_NAMES = "IP:127.0.0.1,DNS:localhost";

/// A temporary directory of certificates and keys that the destructor removes. Every key is a
/// fresh P-256 key; every certificate is valid from a minute ago for two days. Throws
/// std::runtime_error naming what failed.
class ThrowawayCertificates {
  public:
    ThrowawayCertificates();
    ~ThrowawayCertificates();
    ThrowawayCertificates(const ThrowawayCertificates&) = delete;
    ThrowawayCertificates& operator=(const ThrowawayCertificates&) = delete;

    /// A self-signed certificate named `name` (a plain file name) for `names`, a
    /// subjectAltName such as "IP:127.0.0.1,DNS:localhost".
    CertificateFiles self_signed(std::string_view name,
                                 std::string_view names = LOOPBACK_NAMES) const;
    /// A self-signed certificate authority, which signs certificates.
    CertificateFiles authority(std::string_view name) const;
    /// A certificate for `names` signed by `authority`.
    CertificateFiles signed_by(const CertificateFiles& authority, std::string_view name,
                               std::string_view names = LOOPBACK_NAMES) const;

    [[nodiscard]] const std::string& directory() const noexcept { return directory_; }

  private:
    std::string directory_;
};

}  // namespace tt::test
