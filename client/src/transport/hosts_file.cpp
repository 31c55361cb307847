/*
 * Looks up a name in a hosts-format file by reading it line by line: text from `#` on is cut, the
 * first word is taken as the address and every later word as a name. Names are compared without
 * regard to ASCII case, and each matching numeric address is kept once, in file order, at `port`.
 */
#include "hosts_file.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tt::detail {
namespace {

// std::ranges::equal also requires equal lengths, so "host." never matches "host"; that is why the
// caller strips a trailing dot first.
bool same_name(std::string_view a, std::string_view b) noexcept {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

std::vector<Address> hosts_lookup(const std::string& path, std::string_view name,
                                  std::uint16_t port) {
    if (name.ends_with('.')) name.remove_suffix(1);
    std::vector<Address> found;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        // With no `#`, find() gives npos and std::min turns it into size(), so nothing is erased.
        line.erase(std::min(line.find('#'), line.size()));
        std::istringstream words(line);
        std::string address;
        std::string alias;
        if (!(words >> address)) continue;
        while (words >> alias) {
            if (!same_name(alias, name)) continue;
            const auto parsed = parse_numeric_address(address, port);
            if (parsed && std::ranges::find(found, *parsed) == found.end()) {
                found.push_back(*parsed);
            }
            // Only the first matching name on a line counts, so a line naming the host twice adds
            // its address once.
            break;
        }
    }
    return found;
}

}  // namespace tt::detail
