// Address: one socket address to connect to, and the reading of numeric addresses.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tt::detail {

/// One address to connect to: IPv4 or IPv6 (with its scope id), and a port.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    /// AF_INET or AF_INET6.
    [[nodiscard]] int family() const noexcept { return storage.ss_family; }
    [[nodiscard]] const sockaddr* data() const noexcept {
        return reinterpret_cast<const sockaddr*>(&storage);
    }
    [[nodiscard]] std::uint16_t port() const noexcept;
    void set_port(std::uint16_t port) noexcept;
    /// The address alone, numeric: "127.0.0.1", "::1", "fe80::1%eth0".
    [[nodiscard]] std::string text() const;

    /// The same family, address, scope id and port.
    friend bool operator==(const Address& a, const Address& b) noexcept;
};

/// `text` read as a numeric address: a dotted quad, or IPv6 with an optional "%scope" (an
/// interface name or number). Nothing when it is not one.
std::optional<Address> parse_numeric_address(std::string_view text, std::uint16_t port);

}  // namespace tt::detail
