// TlsChannel driven as an event loop drives it: the test asks the channel for a step, polls the
// socket for what the channel wants, and asks again, against the scripted peer's TLS end. The
// handshake and its refusals, reads and writes through socket buffers too small for a record,
// and how the server ends the stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peer.hpp"
#include "tls_files.hpp"
#include "tls_fixtures.hpp"
#include "transport/socket.hpp"
#include "transport/tls_channel.hpp"
#include "tt/errors.hpp"
#include "tt/tls.hpp"

namespace {

// The scripted peer, its certificates and options for both ends.
using namespace tt::test;
using tt::TlsOptions;
using tt::detail::Socket;
using tt::detail::TlsChannel;
using tt::detail::TlsFailure;
using Want = TlsChannel::Want;

// Every wait below ends when the socket becomes ready; this only bounds a wait for a fault.
constexpr int POLL_LIMIT_MS = 10000;
// Socket buffers far smaller than one TLS record (16 KiB of text).
constexpr int TINY_BUFFER = 4096;

// Whether `fd` became what `want` asks for before POLL_LIMIT_MS.
bool wait_until(int fd, Want want) {
    pollfd p{fd, static_cast<short>(want == Want::write ? POLLOUT : POLLIN), 0};
    return ::poll(&p, 1, POLL_LIMIT_MS) > 0;
}

// A non-blocking socket connected to `host` (a name that resolves to loopback) at `port`.
Socket connected(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        throw std::runtime_error("cannot resolve " + host);
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    Socket socket(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0));
    if (::connect(socket.fd(), found->ai_addr, found->ai_addrlen) != 0) {
        throw std::runtime_error("cannot connect to " + host);
    }
    ::fcntl(socket.fd(), F_SETFL, ::fcntl(socket.fd(), F_GETFL) | O_NONBLOCK);
    return socket;
}

// A connection to the peer: a non-blocking socket and a channel over it, not yet handshaken.
struct Client {
    Client(const ScriptedPeer& peer, const TlsOptions& options,
           const std::string& host = "127.0.0.1")
        : where(host + " port " + std::to_string(peer.port())),
          socket(connected(host, peer.port())),
          channel(socket.fd(), options, host, where) {}

    [[nodiscard]] int fd() const { return socket.fd(); }
    // Both of the socket's buffers at `bytes`.
    void shrink_buffers(int bytes) const {
        for (const int option : {SO_SNDBUF, SO_RCVBUF}) {
            ::setsockopt(fd(), SOL_SOCKET, option, &bytes, sizeof bytes);
        }
    }

    std::string where;
    Socket socket;
    TlsChannel channel;
};

// Drives the handshake step by step to its end. Throws what the channel throws.
void handshake(Client& client) {
    for (;;) {
        const Want want = client.channel.handshake();
        if (want == Want::nothing) return;
        if (!wait_until(client.fd(), want)) {
            ADD_FAILURE() << "the socket never became ready for the handshake";
            return;
        }
    }
}

// Reads until `size` bytes have come or the stream has ended, `piece` bytes at most a read.
// Decrypted bytes that pending() reports must come with the next read, without the socket.
std::string read_bytes(Client& client, std::size_t size, std::size_t piece = 4096) {
    std::string got;
    std::vector<char> into(piece);
    bool promised = false;
    while (got.size() < size) {
        Want want = Want::nothing;
        const auto n = client.channel.read(into, want);
        if (n == 0) break;
        if (!n) {
            EXPECT_FALSE(promised) << "pending() said bytes were waiting, the read had none";
            if (!wait_until(client.fd(), want)) {
                ADD_FAILURE() << "nothing came after " << got.size() << " bytes";
                break;
            }
        } else {
            EXPECT_EQ(want, Want::nothing);
            got.append(into.data(), *n);
        }
        promised = client.channel.pending();
    }
    return got;
}

// Writes `bytes` whole, polling for what the channel wants between the calls.
void write_bytes(Client& client, std::string_view bytes) {
    while (!bytes.empty()) {
        Want want = Want::nothing;
        bytes.remove_prefix(client.channel.write(bytes, want));
        if (want != Want::nothing && !wait_until(client.fd(), want)) {
            ADD_FAILURE() << "the socket never took the rest: " << bytes.size() << " bytes";
            return;
        }
    }
}

// Numbered lines of differing lengths, `size` bytes or a little more in all: any byte lost,
// doubled or moved shows.
std::string numbered_lines(std::size_t size) {
    std::string text;
    for (std::size_t n = 0; text.size() < size; ++n) {
        text += "line " + std::to_string(n) + " " + std::string(n % 97, 'x') + "\r\n";
    }
    return text;
}

// ---- the handshake ----

TEST(TlsChannelTest, HandshakeStepByStepThenLinesBothWays) {
    ScriptedPeer peer(encrypted());
    Client client(peer, trusting(server_certificate()), "localhost");
    // How many steps it takes depends on when the server's answers come.
    handshake(client);
    EXPECT_EQ(client.channel.handshake(), Want::nothing) << "a finished handshake stays finished";

    const std::string welcome = welcome_line(2, "60") + "\r\n";
    EXPECT_EQ(read_bytes(client, welcome.size()), welcome);
    write_bytes(client, "ping\r\n");
    EXPECT_EQ(read_bytes(client, 6), "pong\r\n");
    EXPECT_EQ(peer.lines(), std::vector<std::string>{"ping"});
    EXPECT_EQ(peer.tls_server_name(), std::optional<std::string>("localhost"));
}

TEST(TlsChannelTest, HandshakeWithAServerThatSaysNothingReturnsAtOnce) {
    // A plain server that reads nothing and says nothing: each step sends what it can and
    // says what it waits for, however often it is asked.
    ScriptedPeer::Options options;
    options.welcome = false;
    ScriptedPeer peer(options);
    peer.stop_reading();
    Client client(peer, trusting(server_certificate()));
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(client.channel.handshake(), Want::read) << "step " << n;
    }
    pollfd p{client.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the socket has something to read after all";
}

TEST(TlsChannelTest, Refusals) {
    const auto& server = server_certificate();
    const auto elsewhere = certificates().self_signed("elsewhere", "IP:127.0.0.2");
    const auto missing = certificates().directory() + "/missing.pem";
    struct Case {
        const char* name;
        std::optional<CertificateFiles> peer_tls;  // nothing: a plain server
        TlsOptions options;
        bool prepared;        // the channel is made, and the handshake refuses
        std::string failure;  // after "cannot connect to 127.0.0.1 port N: "
    };
    const Case cases[] = {
        {"self-signed, the system's trust store", server, TlsOptions{}, true,
         "certificate verify failed: self-signed certificate"},
        {"a name that the certificate lacks", server, trusting(server, "tt.example.invalid"), true,
         "certificate verify failed: hostname mismatch"},
        {"another address", elsewhere, trusting(elsewhere), true,
         "certificate verify failed: IP address mismatch"},
        {"a plain server", std::nullopt, trusting(server), true,
         "TLS handshake failed: wrong version number"},
        {"trusted certificates that are none", server, TlsOptions{true, server.key, {}}, false,
         "cannot read the trusted certificates in " + server.key + ": no certificate or crl found"},
        {"trusted certificates that are not there", server, TlsOptions{true, missing, {}}, false,
         "cannot read the trusted certificates in " + missing + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer::Options options;
        options.tls = c.peer_tls;
        ScriptedPeer peer(options);
        const std::string cannot =
            "cannot connect to 127.0.0.1 port " + std::to_string(peer.port()) + ": ";
        bool prepared = false;
        try {
            Client client(peer, c.options);
            prepared = true;
            handshake(client);
            ADD_FAILURE() << "the handshake finished";
        } catch (const tt::ConnectionError& e) {
            EXPECT_EQ(std::string(e.what()), cannot + c.failure);
        }
        EXPECT_EQ(prepared, c.prepared);
    }
}

// ---- bytes through tiny socket buffers ----

TEST(TlsChannelTest, ReadsInPiecesThroughATinySocketBuffer) {
    // A full record and some, through buffers that hold less than a record: reads meet records
    // cut short. (Each window that a tiny buffer opens takes TCP a while on loopback: the text
    // stays short.)
    const std::string text = numbered_lines(std::size_t{20} * 1024);
    for (const std::size_t piece : {std::size_t{7}, std::size_t{5000}}) {
        SCOPED_TRACE("reads of " + std::to_string(piece) + " bytes");
        auto options = encrypted();
        options.welcome = false;
        options.socket_buffer = TINY_BUFFER;
        ScriptedPeer peer(options);
        Client client(peer, trusting(server_certificate()));
        client.shrink_buffers(TINY_BUFFER);
        handshake(client);
        peer.send(text);
        EXPECT_EQ(read_bytes(client, text.size(), piece), text);
    }
}

TEST(TlsChannelTest, LargeWriteResumedAcrossManyCalls) {
    const std::string text = numbered_lines(std::size_t{1} << 20);
    auto options = encrypted();
    options.welcome = false;
    options.socket_buffer = TINY_BUFFER;
    ScriptedPeer peer(options);
    peer.on_line([](ScriptedPeer&, std::string_view) { return true; });  // no answers
    Client client(peer, trusting(server_certificate()));
    client.shrink_buffers(TINY_BUFFER);
    handshake(client);

    // The bytes go from an outbox that grows while a write waits, as an event loop's does:
    // after a write that took nothing, the same bytes go again with more after them, from
    // wherever the outbox has moved to meanwhile.
    constexpr std::size_t CHUNK = std::size_t{64} * 1024;
    std::string outbox;
    std::size_t fed = 0;      // of the text, into the outbox
    std::size_t refused = 0;  // writes that took nothing
    while (fed < text.size() || !outbox.empty()) {
        if (outbox.empty()) {
            outbox.assign(text, fed, CHUNK);
            fed += outbox.size();
        }
        Want want = Want::nothing;
        const std::size_t n = client.channel.write(outbox, want);
        if (n > 0) {
            EXPECT_EQ(want, Want::nothing);
            ASSERT_LE(n, outbox.size());
            outbox.erase(0, n);
            continue;
        }
        ++refused;
        ASSERT_NE(want, Want::nothing) << "a write took nothing and wants nothing";
        ASSERT_TRUE(wait_until(client.fd(), want)) << "stuck with " << fed << " bytes fed";
        if (fed < text.size()) {
            const auto more = std::string_view(text).substr(fed, CHUNK);
            std::string moved;  // a new buffer, elsewhere
            moved.reserve(outbox.size() + more.size());
            moved.append(outbox).append(more);
            outbox = std::move(moved);
            fed += more.size();
        }
    }
    EXPECT_GT(refused, 0U) << "the socket never filled";
    const std::string last = text.substr(text.rfind("line ", text.size() - 3));
    ASSERT_TRUE(peer.wait_for_line(last.substr(0, last.size() - 2), 20s));
    EXPECT_EQ(peer.received(), text);
}

// ---- how the server ends the stream ----

TEST(TlsChannelTest, EndsOfTheStream) {
    struct Case {
        const char* name;
        void (ScriptedPeer::*end)();  // how the peer ends the connection
        const char* failure;          // of the read, after "cannot read from 127.0.0.1 port N: "
    };
    const Case cases[] = {
        {"closed after the TLS goodbye", &ScriptedPeer::close_client, nullptr},
        {"closed without the TLS goodbye", &ScriptedPeer::cut_client, nullptr},
        {"reset", &ScriptedPeer::reset_client, "Connection reset by peer"},
    };
    const std::string last = "whole x=1\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = encrypted();
        options.welcome = false;
        ScriptedPeer peer(options);
        Client client(peer, trusting(server_certificate()));
        handshake(client);
        peer.send(last);
        (peer.*c.end)();
        ASSERT_TRUE(peer.wait_for_closed());
        if (c.failure == nullptr) {
            EXPECT_EQ(read_bytes(client, std::string::npos), last);
            Want want = Want::read;
            std::array<char, 16> into{};
            EXPECT_EQ(client.channel.read(into, want), std::optional<std::size_t>(0))
                << "the end of the stream stays";
            EXPECT_EQ(want, Want::nothing);
            continue;
        }
        try {
            read_bytes(client, std::string::npos);
            ADD_FAILURE() << "the stream ended without a failure";
        } catch (const TlsFailure& e) {
            EXPECT_EQ(std::string(e.what()), "cannot read from " + client.where + ": " + c.failure);
            EXPECT_EQ(std::string(e.reason()), c.failure);
        }
        // A write to the connection that is gone fails as a write, and raises no SIGPIPE.
        try {
            write_bytes(client, last);
            ADD_FAILURE() << "a write to a reset connection went through";
        } catch (const TlsFailure& e) {
            EXPECT_EQ(std::string(e.what()), "cannot write to " + client.where + ": Broken pipe");
        }
    }
}

}  // namespace
