/*
 * Holds one IPv4 or IPv6 socket address in a sockaddr_storage and views that storage as the
 * matching sockaddr type through the v4/v6 casts. Port access, text rendering and equality all
 * branch on the stored family, so the family must be written before the port.
 * parse_numeric_address fills an Address from numeric text: it tries a dotted quad first, then
 * IPv6 with an optional scope, and sets the port last.
 */
#include "address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace tt::detail {
namespace {

// These casts give the same storage as either family; reading through one makes sense only when
// `ss_family` matches it.
sockaddr_in* v4(Address& a) noexcept {
    return reinterpret_cast<sockaddr_in*>(&a.storage);
}

sockaddr_in6* v6(Address& a) noexcept {
    return reinterpret_cast<sockaddr_in6*>(&a.storage);
}

const sockaddr_in* v4(const Address& a) noexcept {
    return reinterpret_cast<const sockaddr_in*>(&a.storage);
}

const sockaddr_in6* v6(const Address& a) noexcept {
    return reinterpret_cast<const sockaddr_in6*>(&a.storage);
}

// The interface that a scope names: a number, or the name of an interface of this host.
std::optional<std::uint32_t> scope_id(std::string_view scope) {
    // A scope made only of digits is taken as the interface number, so "3" gives 3. Anything else,
    // such as "eth0" or "3x", is looked up as an interface name, and an index of 0 means no such
    // interface.
    if (scope.empty()) return std::nullopt;
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(scope.data(), scope.data() + scope.size(), number);
    if (error == std::errc{} && end == scope.data() + scope.size()) return number;
    const std::string name(scope);
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) return std::nullopt;
    return index;
}

}  // namespace

std::uint16_t Address::port() const noexcept {
    // Ports are stored in network byte order. A family other than these two reads as port 0, and
    // `set_port` leaves it untouched.
    if (family() == AF_INET) return ntohs(v4(*this)->sin_port);
    if (family() == AF_INET6) return ntohs(v6(*this)->sin6_port);
    return 0;
}

void Address::set_port(std::uint16_t port) noexcept {
    if (family() == AF_INET) v4(*this)->sin_port = htons(port);
    if (family() == AF_INET6) v6(*this)->sin6_port = htons(port);
}

std::string Address::text() const {
    // The buffer is zeroed, so a failed `inet_ntop` yields an empty text rather than garbage.
    char buffer[INET6_ADDRSTRLEN + IF_NAMESIZE + 1] = {};
    if (family() == AF_INET) {
        ::inet_ntop(AF_INET, &v4(*this)->sin_addr, buffer, sizeof buffer);
        return buffer;
    }
    if (family() != AF_INET6) return {};
    ::inet_ntop(AF_INET6, &v6(*this)->sin6_addr, buffer, sizeof buffer);
    std::string text = buffer;
    // A zero scope is left out. A non-zero one is appended as an interface name, or as its number
    // when no interface has that index.
    if (const std::uint32_t scope = v6(*this)->sin6_scope_id; scope != 0) {
        char name[IF_NAMESIZE] = {};
        text += '%';
        text +=
            ::if_indextoname(scope, name) != nullptr ? std::string(name) : std::to_string(scope);
    }
    return text;
}

bool operator==(const Address& a, const Address& b) noexcept {
    if (a.family() != b.family() || a.port() != b.port()) return false;
    if (a.family() == AF_INET) return v4(a)->sin_addr.s_addr == v4(b)->sin_addr.s_addr;
    // For a family other than IPv4 and IPv6, only the stored lengths are compared.
    if (a.family() != AF_INET6) return a.length == b.length;
    return std::memcmp(&v6(a)->sin6_addr, &v6(b)->sin6_addr, sizeof(in6_addr)) == 0 &&
           v6(a)->sin6_scope_id == v6(b)->sin6_scope_id;
}

std::optional<Address> parse_numeric_address(std::string_view text, std::uint16_t port) {
    Address a;
    const auto percent = text.find('%');
    const std::string host(text.substr(0, percent));
    if (percent == std::string_view::npos &&
        ::inet_pton(AF_INET, host.c_str(), &v4(a)->sin_addr) == 1) {
        v4(a)->sin_family = AF_INET;
        a.length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6(a)->sin6_addr) == 1) {
        v6(a)->sin6_family = AF_INET6;
        a.length = sizeof(sockaddr_in6);
        if (percent != std::string_view::npos) {
            const auto scope = scope_id(text.substr(percent + 1));
            // A scope that names no interface, as in "fe80::1%nosuch", rejects the whole address.
            if (!scope) return std::nullopt;
            v6(a)->sin6_scope_id = *scope;
        }
    } else {
        return std::nullopt;
    }
    // Comes after the family is set, because `set_port` writes nothing until the family is known.
    a.set_port(port);
    return a;
}

}  // namespace tt::detail
