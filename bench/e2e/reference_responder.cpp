// The simplest fast client that does the bot's job on the wire: it reads the same six console
// answers, logs in, joins the root channel twice and answers each messagedeliver with one fixed
// message line. Buffered reads, no parsing beyond the event word, no cache, no threads. The
// end-to-end harness measures it beside the bot as the limit of the machine. With --batch it
// writes the replies to all the lines of one read in one write, as a client that does no more
// than it must would: the honest limit.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view REPLY = "message type=2 content=\"reference reply\" chanid=1\r\n";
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
            if (state == State::running) {
                if (!line.starts_with("messagedeliver ")) continue;
                if (batch) {
                    replies += REPLY;
                } else {
                    ok = write_all(fd, REPLY);
                }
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
