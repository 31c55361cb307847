// The simplest fast client that does the bot's job on the wire: it reads the same six console
// answers, logs in, joins the root channel twice and answers each messagedeliver from a user it
// knows with one message line that names the sender, or, one time in five, echoes what was said.
// It keeps each logged-in user's nickname by id, as the login reply and later events announce
// them, and takes from a message only its sender and its text, in wire form. Buffered reads, no
// other parsing, no threads. The end-to-end harness measures it beside the bot as the limit of
// the machine. With --batch it writes the replies to all the lines of one read in one write, as a
// client that does no more than it must would: the honest limit.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

constexpr std::string_view REPLY_HEAD = "message type=2 content=\"";
constexpr std::string_view REPLY_TAIL = "\" chanid=1\r\n";
constexpr std::string_view JOINS = "join chanid=1 password=\"\"\r\njoin chanid=1 password=\"\"\r\n";

int connect_to(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd >= 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The value of `key` (" userid=", say) in `line`: a number up to the next space, or a quoted
// text between its quotes, escapes and all; empty when the key is not there.
std::string_view value_of(std::string_view line, std::string_view key) {
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos) return {};
    const std::string_view rest = line.substr(at + key.size());
    if (!rest.starts_with('"')) return rest.substr(0, rest.find(' '));
    // The closing quote is the first one behind an even number of backslashes.
    for (std::size_t i = rest.find('"', 1); i != std::string_view::npos;
         i = rest.find('"', i + 1)) {
        std::size_t backslashes = 0;
        while (rest[i - 1 - backslashes] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0) return rest.substr(1, i - 1);
    }
    return {};
}

long id_of(std::string_view line, std::string_view key) {
    const std::string_view digits = value_of(line, key);
    long id = -1;
    std::from_chars(digits.data(), digits.data() + digits.size(), id);
    return id;
}

// Reply number `turn` to `nick`'s `content`, both in wire form, appended to `out` as a line.
void append_reply(std::string& out, std::size_t turn, std::string_view nick,
                  std::string_view content) {
    out += REPLY_HEAD;
    switch (turn % 5) {
        case 0:
            out += nick;
            out += " types like a cat walking across a keyboard, every single time.";
            break;
        case 1:
            out += "If anyone here needs a lesson in manners, it is ";
            out += nick;
            out += '.';
            break;
        case 2:
            out += "Look who is talking again: ";
            out += nick;
            out += '.';
            break;
        case 3:
            out += nick;
            out += " says hello, ";
            out += nick;
            out += " says goodbye, and in between, ";
            out += nick;
            out += " says nothing new at all.";
            break;
        default:
            out += content;
            out += " -- and nobody asked.";
            break;
    }
    out += REPLY_TAIL;
}

int fail(const char* what) {
    std::fprintf(stderr, "reference_responder: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool batch = argc > 1 && std::string_view(argv[1]) == "--batch";
    std::string host, port, nickname, username, password, channel;
    if (!std::getline(std::cin, host) || !std::getline(std::cin, port) ||
        !std::getline(std::cin, nickname) || !std::getline(std::cin, username) ||
        !std::getline(std::cin, password) || !std::getline(std::cin, channel)) {
        return fail("end of input");
    }
    int fd = connect_to(host, port);
    if (fd < 0) return fail("cannot connect");

    enum class State { welcome, login, running } state = State::welcome;
    std::string buf(64 * 1024, '\0');
    std::size_t have = 0;
    std::string replies;
    std::unordered_map<long, std::string> nicknames;  // by user id, in wire form
    std::size_t turn = 0;
    for (;;) {
        if (have == buf.size()) buf.resize(buf.size() * 2);
        ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("connection closed by the server");
        have += static_cast<std::size_t>(n);

        std::string_view data(buf.data(), have);
        std::size_t start = 0;
        for (std::size_t nl; (nl = data.find('\n', start)) != std::string_view::npos;
             start = nl + 1) {
            std::string_view line = data.substr(start, nl - start);
            bool ok = true;
            if (line.starts_with("messagedeliver ")) {
                if (state != State::running) continue;
                const auto sender = nicknames.find(id_of(line, " srcuserid="));
                if (sender == nicknames.end()) continue;
                append_reply(replies, turn++, sender->second, value_of(line, " content="));
                if (!batch) {
                    ok = write_all(fd, replies);
                    replies.clear();
                }
            } else if (line.starts_with("loggedin ")) {
                nicknames[id_of(line, " userid=")] = value_of(line, " nickname=");
            } else if (line.starts_with("loggedout ")) {
                nicknames.erase(id_of(line, " userid="));
            } else if (state == State::running) {
                continue;
            } else if (state == State::welcome) {
                state = State::login;
                ok = write_all(fd, "login nickname=\"" + nickname + "\" username=\"" + username +
                                       "\" password=\"" + password +
                                       "\" clientname=\"TeamTalk5Classic\" protocol=\"5.5.1\" "
                                       "version=\"1.0\" id=1\r\n");
            } else if (line.starts_with("end id=1")) {
                state = State::running;
                ok = write_all(fd, JOINS);
            }
            if (!ok) return fail("cannot write to the server");
        }
        if (!replies.empty()) {
            if (!write_all(fd, replies)) return fail("cannot write to the server");
            replies.clear();
        }
        std::memmove(buf.data(), buf.data() + start, have - start);
        have -= start;
    }
}
