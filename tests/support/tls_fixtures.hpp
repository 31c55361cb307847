// What the TLS tests share: one directory of throwaway certificates for the whole test binary,
// the scripted peer's certificate, and options for both ends.
#pragma once

#include <string>
#include <utility>

#include "peer.hpp"
#include "tls_files.hpp"
#include "tt/tls.hpp"

namespace tt::test {

/// The certificates of this test binary, made on first use and removed at its exit.
inline const ThrowawayCertificates& certificates() {
    static const ThrowawayCertificates made;
    return made;
}

/// A self-signed certificate for 127.0.0.1 and localhost.
inline const CertificateFiles& server_certificate() {
    static const CertificateFiles files = certificates().self_signed("server");
    return files;
}

/// A client that trusts `files` alone, checking `host_name` (empty: the host connected to).
inline TlsOptions trusting(const CertificateFiles& files, std::string host_name = {}) {
    return TlsOptions{true, files.certificate, std::move(host_name)};
}

/// A scripted peer that serves TLS with `files`.
inline ScriptedPeer::Options encrypted(const CertificateFiles& files = server_certificate()) {
    ScriptedPeer::Options options;
    options.tls = files;
    return options;
}

}  // namespace tt::test
