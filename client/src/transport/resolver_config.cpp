#include "resolver_config.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace tt::detail {
namespace {

constexpr int MAX_NDOTS = 15;
constexpr int MAX_TIMEOUT_SECONDS = 30;
constexpr int MAX_ATTEMPTS = 5;

// Sets `value` from "name:n" when `option` is one, clamped to [low, high].
void read_option(std::string_view option, std::string_view name, int low, int high, int& value) {
    const std::string prefix = std::string(name) + ':';
    if (!option.starts_with(prefix)) return;
    const std::string_view digits = option.substr(prefix.size());
    int number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // A number too big for int counts as the top of the range: "ndots:99999999999" gives 15.
    if (error == std::errc::result_out_of_range) {
        number = high;
    } else if (error != std::errc{} || end != digits.data() + digits.size()) {
        return;
    }
    value = std::clamp(number, low, high);
}

}  // namespace

ResolverConfig ResolverConfig::from_system(const std::string& resolv_conf) {
    ResolverConfig config;
    std::ifstream file(resolv_conf);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword) || keyword.starts_with('#') || keyword.starts_with(';')) continue;
        std::string word;
        if (keyword == "nameserver") {
            // Servers past the third are dropped; words that are not numeric addresses are skipped
            // and do not count.
            if (!(words >> word) || config.nameservers.size() == MAX_NAMESERVERS) continue;
            if (auto server = parse_numeric_address(word, DNS_PORT)) {
                config.nameservers.push_back(*server);
            }
        } else if (keyword == "search" || keyword == "domain") {
            // Clearing first makes the last search or domain line win.
            config.search.clear();
            while (words >> word && !word.starts_with('#') && !word.starts_with(';')) {
                if (word.ends_with('.')) word.pop_back();
                if (!word.empty()) config.search.push_back(word);
                // domain keeps only its first word.
                if (keyword == "domain") break;
            }
        } else if (keyword == "options") {
            // The timeout goes through an int copy because read_option writes an int.
            int timeout = static_cast<int>(config.timeout_seconds);
            while (words >> word) {
                read_option(word, "ndots", 0, MAX_NDOTS, config.ndots);
                read_option(word, "timeout", 1, MAX_TIMEOUT_SECONDS, timeout);
                read_option(word, "attempts", 1, MAX_ATTEMPTS, config.attempts);
            }
            config.timeout_seconds = timeout;
        }
    }
    if (config.nameservers.empty()) {
        config.nameservers.push_back(*parse_numeric_address("127.0.0.1", DNS_PORT));
    }
    return config;
}

}  // namespace tt::detail
