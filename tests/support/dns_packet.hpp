// DNS packets written byte by byte for the tests, apart from the library's own encoder, so
// that a fault there cannot agree with itself.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dns_packet {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t CNAME = 5;
inline constexpr std::uint16_t AAAA = 28;
/// QR, RD and RA: an ordinary recursive answer.
inline constexpr std::uint16_t ANSWER_FLAGS = 0x8180;
inline constexpr std::uint16_t TC = 0x0200;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes u16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

/// A pointer to the name at `offset`.
inline Bytes pointer(std::uint16_t offset) {
    return u16(static_cast<std::uint16_t>(0xC000 | offset));
}

/// "db.test" uncompressed: 2 d b 4 t e s t 0.
inline Bytes name(std::string_view dotted) {
    Bytes out;
    while (!dotted.empty()) {
        const auto dot = dotted.find('.');
        const auto label = dotted.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    }
    out.push_back(0);
    return out;
}

inline Bytes header(std::uint16_t id, std::uint16_t flags, std::uint16_t questions,
                    std::uint16_t answers) {
    return cat({u16(id), u16(flags), u16(questions), u16(answers), u16(0), u16(0)});
}

inline Bytes question(std::string_view dotted, std::uint16_t type) {
    return cat({name(dotted), u16(type), u16(1)});
}

/// A resource record; `klass` 1 is IN.
inline Bytes record(const Bytes& owner, std::uint16_t type, const Bytes& data,
                    std::uint16_t klass = 1) {
    return cat({owner, u16(type), u16(klass), u16(0), u16(300),
                u16(static_cast<std::uint16_t>(data.size())), data});
}

/// The bytes of a numeric IPv4 or IPv6 address.
inline Bytes ip(const std::string& text) {
    Bytes out(16);
    if (::inet_pton(AF_INET, text.c_str(), out.data()) == 1) {
        out.resize(4);
        return out;
    }
    if (::inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
    throw std::invalid_argument("not an address: " + text);
}

}  // namespace dns_packet
