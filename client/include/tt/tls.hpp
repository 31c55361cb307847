// TlsOptions: how a TeamTalkServer speaks TLS to a server that accepts only encrypted clients.
#pragma once

#include <string>

namespace tt {

/// @addtogroup clients
/// @{

/// An encrypted TeamTalk 5 server speaks the same line protocol inside a TLS session that
/// starts as soon as the TCP connection is open. TLS 1.2 at least; the server's name goes out
/// by server name indication.
struct TlsOptions {
    /// Check the server's certificate: a chain to a trusted certificate, and the host name.
    /// Without the check the connection can be intercepted.
    bool verify = true;
    /// A file of trusted certificates (PEM) to check against instead of the system's trust
    /// store: for a server with its own CA or a self-signed certificate.
    std::string ca_file;
    /// The name that the certificate must carry, and that server name indication names;
    /// empty: the host connected to (an IP address is checked as one).
    std::string host_name;
};

/// @}

}  // namespace tt
