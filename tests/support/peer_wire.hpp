// How the scripted peer reads a client's line and writes the parts of its own lines that
// more than one of its files need. Private to the peer.
#pragma once

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peer.hpp"

namespace tt::test {

inline std::string in_quotes(std::string_view wire) {
    return "\"" + std::string(wire) + "\"";
}

// The tokens of a line that a client sent. The peer reads them with code of its own, not with
// the library's codec, so that a fault of the codec cannot hide itself by agreeing with itself:
// a space outside double quotes separates tokens, a double quote opens or closes a text, and a
// backslash takes the character after it as it is.
inline std::vector<std::string_view> tokens_of(std::string_view line) {
    std::vector<std::string_view> tokens;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\') {
            ++i;
        } else if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] == ' ' && !quoted) {
            tokens.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    tokens.push_back(line.substr(start));
    return tokens;
}

// The parameters of a received line as they were written, quotes included.
struct RawLine {
    std::string event;
    std::vector<std::pair<std::string_view, std::string_view>> params;

    explicit RawLine(std::string_view line) {
        const auto tokens = tokens_of(line);
        event = tokens.front();
        for (char& c : event)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            const auto eq = tokens[i].find('=');
            if (eq != std::string_view::npos) {
                params.emplace_back(tokens[i].substr(0, eq), tokens[i].substr(eq + 1));
            }
        }
    }
    [[nodiscard]] std::optional<std::string_view> raw(std::string_view key) const {
        for (const auto& [k, v] : params) {
            if (k == key) return v;
        }
        return std::nullopt;
    }
    [[nodiscard]] bool has(std::string_view key) const { return raw(key).has_value(); }
    // A text value without its quotes.
    [[nodiscard]] std::string text(std::string_view key) const {
        auto v = raw(key).value_or("");
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
    }
    [[nodiscard]] std::int64_t number(std::string_view key) const {
        const auto v = raw(key).value_or("");
        std::int64_t n = -1;
        std::from_chars(v.data(), v.data() + v.size(), n);
        return n;
    }
};

/// A user as loggedin and adduser show it: the address where `with_ip` (to the user itself and
/// to administrators), the status message only where there is one, and `sub`: the viewer's
/// subscriptions of the user (sublocal) and the user's of the viewer (subpeer).
inline std::string user_fields(const PeerUser& user, bool with_ip,
                               std::pair<std::int64_t, std::int64_t> sub, bool with_channel) {
    std::string line = "userid=" + std::to_string(user.userid) +
                       " nickname=" + in_quotes(user.nickname) +
                       " username=" + in_quotes(user.username);
    if (with_ip) line += " ipaddr=\"127.0.0.1\"";
    if (with_channel) line += " chanid=" + std::to_string(user.chanid);
    line += " statusmode=" + std::to_string(user.statusmode);
    if (!user.statusmsg.empty()) line += " statusmsg=" + in_quotes(user.statusmsg);
    line += " version=\"1.0\" packetprotocol=0 usertype=" + std::to_string(user.usertype) +
            " sublocal=" + std::to_string(sub.first) + " subpeer=" + std::to_string(sub.second) +
            " userdata=0 clientname=" + in_quotes(user.clientname);
    return line;
}

/// A text message as the server delivers it, up to where it names its channel or addressee.
inline std::string messagedeliver_line(std::int64_t type, std::int64_t srcuserid,
                                       std::string_view content) {
    return "messagedeliver type=" + std::to_string(type) +
           " srcuserid=" + std::to_string(srcuserid) + " content=" + in_quotes(cut_text(content)) +
           " more=0";
}

}  // namespace tt::test
