// libFuzzer target for the DNS answer reader. Every input is used twice: as an answer to a query
// for db.test (its first two bytes taken as the query's id), which must be read or refused
// without a read out of bounds and give only addresses of the asked type; and as a host name,
// which, when it may be asked, must come back from a query that is echoed as an answer.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/dns_message.hpp"

namespace {

using namespace tt::detail;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "dns_fuzzer: check failed: %s\n", what);
    std::abort();
}

void check_answer(std::span<const std::uint8_t> packet) {
    if (packet.size() < 2) return;
    const auto id = static_cast<std::uint16_t>(packet[0] << 8 | packet[1]);
    static const std::string name = wire_name("db.test");
    for (const auto& [type, family] :
         {std::pair{TYPE_A, AF_INET}, std::pair{TYPE_AAAA, AF_INET6}}) {
        const auto answer = parse_answer(packet, id, name, type);
        if (!answer) continue;
        check(!answer->malformed || answer->addresses.empty(), "addresses from a malformed answer");
        for (const auto& address : answer->addresses)
            check(address.family() == family, "an address of another type");
    }
}

void check_name(std::string_view text) {
    if (!name_problem(text).empty()) return;
    const std::string wire = wire_name(text);
    check(wire.size() <= 255, "a name longer than 255 bytes on the wire");
    auto echoed = build_query(0x4242, wire, TYPE_AAAA);
    echoed[2] |= 0x80;  // the same message as an answer without records
    const auto answer = parse_answer(echoed, 0x4242, wire, TYPE_AAAA);
    check(answer && !answer->malformed && answer->addresses.empty(), "a name that is not echoed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_answer({data, size});
    check_name({reinterpret_cast<const char*>(data), size});
    return 0;
}
