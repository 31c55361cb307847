// TeamTalkServer over TLS against the scripted peer's TLS end: one session shared by the event
// loop, a writing thread and the keep-alive; bytes held decrypted in the session; certificate
// and name checks; peers that speak the other way; how a TLS server ends a session.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer.hpp"
#include "tls_files.hpp"
#include "transport/socket.hpp"
#include "transport/tls_stream.hpp"
#include "tt/errors.hpp"
#include "tt/server.hpp"

// ---- every call on a TLS session, watched ----
//
// OpenSSL forbids two calls at once on one session, and ThreadSanitizer cannot see inside it.
// So the calls that the library makes on a session pass through these wrappers (the program's
// own definitions come before the shared library's) on their way to OpenSSL. Each wrapper
// touches a plain counter of its session: two calls on one session that no lock orders are a
// data race on it, which ThreadSanitizer reports wherever the calls fall in time. A count of
// calls in flight (relaxed, so that it orders nothing) catches two at once in any build.

namespace {

struct SessionWatch {
    std::atomic<const SSL*> ssl{nullptr};
    std::atomic<int> in_flight{0};
    unsigned long calls = 0;  // plain on purpose: see above
};

std::array<SessionWatch, 64> watches;
std::atomic<int> overlapping_calls{0};

SessionWatch* watch_of(const SSL* ssl) {
    for (auto& watch : watches) {
        if (watch.ssl.load(std::memory_order_relaxed) == ssl) return &watch;
    }
    // The first call on a session comes from the one thread that runs its handshake.
    for (auto& watch : watches) {
        const SSL* none = nullptr;
        if (watch.ssl.compare_exchange_strong(none, ssl, std::memory_order_acq_rel)) return &watch;
    }
    return nullptr;  // more sessions than slots: this one goes unwatched
}

// The definition that the program's own would hide: OpenSSL's.
template <typename Function>
Function* next_definition(const char* name, Function* /*ours*/) {
    auto* next = reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
    if (next == nullptr) std::abort();
    return next;
}

template <typename Call>
auto on_session(const SSL* ssl, Call call) {
    SessionWatch* watch = watch_of(ssl);
    if (watch == nullptr) return call();
    if (watch->in_flight.fetch_add(1, std::memory_order_relaxed) != 0) {
        overlapping_calls.fetch_add(1, std::memory_order_relaxed);
    }
    ++watch->calls;
    auto result = call();
    watch->in_flight.fetch_sub(1, std::memory_order_relaxed);
    return result;
}

}  // namespace

extern "C" {

int SSL_read(SSL* ssl, void* into, int size) {
    static auto* const real = next_definition("SSL_read", &SSL_read);
    return on_session(ssl, [&] { return real(ssl, into, size); });
}

int SSL_write(SSL* ssl, const void* bytes, int size) {
    static auto* const real = next_definition("SSL_write", &SSL_write);
    return on_session(ssl, [&] { return real(ssl, bytes, size); });
}

int SSL_pending(const SSL* ssl) {
    static auto* const real = next_definition("SSL_pending", &SSL_pending);
    return on_session(ssl, [&] { return real(ssl); });
}

int SSL_get_error(const SSL* ssl, int result) {
    static auto* const real = next_definition("SSL_get_error", &SSL_get_error);
    return on_session(ssl, [&] { return real(ssl, result); });
}

int SSL_shutdown(SSL* ssl) {
    static auto* const real = next_definition("SSL_shutdown", &SSL_shutdown);
    return on_session(ssl, [&] { return real(ssl); });
}

void SSL_free(SSL* ssl) {
    static auto* const real = next_definition("SSL_free", &SSL_free);
    if (SessionWatch* watch = ssl != nullptr ? watch_of(ssl) : nullptr) {
        ++watch->calls;
        // The slot is free for the next session, which takes it after this release.
        watch->ssl.store(nullptr, std::memory_order_release);
    }
    real(ssl);
}

}  // extern "C"

namespace {

using namespace std::chrono_literals;
using tt::ParamMap;
using tt::TeamTalkServer;
using tt::TlsOptions;
using tt::test::CertificateFiles;
using tt::test::ScriptedPeer;
using tt::test::ThrowawayCertificates;
using Clock = std::chrono::steady_clock;

const ThrowawayCertificates& certificates() {
    static const ThrowawayCertificates made;
    return made;
}

// A self-signed certificate for 127.0.0.1 and localhost.
const CertificateFiles& server_certificate() {
    static const CertificateFiles files = certificates().self_signed("server");
    return files;
}

TlsOptions trusting(const CertificateFiles& files, std::string host_name = {}) {
    return TlsOptions{true, files.certificate, std::move(host_name)};
}

ScriptedPeer::Options encrypted(const CertificateFiles& files = server_certificate()) {
    ScriptedPeer::Options options;
    options.tls = files;
    return options;
}

std::string content_of(const ParamMap& params) {
    const auto* content = params.find("content");
    return content == nullptr ? std::string() : content->str();
}

// Polls until the peer has recorded a failed handshake, for up to 5 s (scaled).
std::vector<std::string> tls_failures(const ScriptedPeer& peer) {
    for (auto until = Clock::now() + tt::test::scaled(5s); Clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
        if (!peer.tls_failures().empty()) break;
    }
    return peer.tls_failures();
}

class TlsTest : public ::testing::Test {
  protected:
    void TearDown() override {
        EXPECT_EQ(overlapping_calls.load(), 0) << "two calls at once on one TLS session";
    }
};

// ---- one session, three threads ----

TEST_F(TlsTest, ReadAndWriteOnTwoThreadsAndPingsKeepTheSessionWhole) {
    // The event loop reads a flood from the peer while another thread writes lines and the
    // keep-alive pings every half second (usertimeout 1). The flood goes on until the writer is
    // done, and the writer until the peer has had several pings, so that all three overlap.
    constexpr std::size_t MIN_WRITTEN = 2000;
    constexpr std::size_t MAX_WRITTEN = 400000;
    constexpr std::size_t MIN_FLOOD = 20000;
    constexpr std::size_t FLOOD_WINDOW = 5000;  // lines fed but not yet seen by the loop
    constexpr std::size_t PINGS = 3;

    auto options = encrypted();
    options.usertimeout = "1";
    // Whether pings come in time is not this test's business (e2e_tls has the peer drop a client
    // that misses one); that none of them corrupts the session is.
    options.drop_silent = false;
    ScriptedPeer peer(options);
    TeamTalkServer server("127.0.0.1", peer.port(), trusting(server_certificate()));
    server.connect();
    server.login("probe", "bot", "botpass", "probe");
    const std::size_t pings_before = peer.count("ping");

    std::atomic<bool> stop{false};
    std::atomic<bool> writer_done{false};
    std::atomic<std::size_t> written{0};
    std::atomic<std::size_t> flood_seen{0};
    std::thread writer([&] {
        std::size_t n = 0;
        for (; n < MAX_WRITTEN && !stop; ++n) {
            if (n >= MIN_WRITTEN && n % 256 == 0 && peer.count("ping") >= pings_before + PINGS) {
                break;
            }
            server.send("message type=1 destuserid=2 content=\"w" + std::to_string(n) + "\"");
            written = n + 1;
        }
        writer_done = true;
    });
    std::thread feeder([&] {
        std::size_t fed = 0;
        while (!stop && (fed < MIN_FLOOD || !writer_done)) {
            if (fed - flood_seen.load() >= FLOOD_WINDOW) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            std::string block;
            for (const std::size_t end = fed + 100; fed < end; ++fed) {
                block += "messagedeliver type=2 srcuserid=5 content=\"f" + std::to_string(fed) +
                         "\" more=0 chanid=1\r\n";
            }
            peer.send(std::move(block));
        }
        peer.send_line("stop flood=" + std::to_string(fed));
    });

    std::size_t next_flood = 0;
    std::size_t next_echo = 0;
    std::optional<std::size_t> flood_total;
    std::vector<std::string> wrong;  // the first lines that arrived other than expected
    auto last_progress = Clock::now();
    server.handle_messages(1.0, [&](TeamTalkServer& s, std::string_view event, ParamMap& p) {
        const auto now = Clock::now();
        if (event == "messagedeliver") {
            const std::string content = content_of(p);
            std::size_t& next = content.starts_with('f') ? next_flood : next_echo;
            const std::string expected = content.substr(0, 1) + std::to_string(next);
            if (content != expected && wrong.size() < 10) wrong.push_back(content);
            ++next;
            flood_seen = next_flood;
            last_progress = now;
        } else if (event == "stop") {
            flood_total = static_cast<std::size_t>(p.at("flood").as_int());
        } else if (event != "ok" && !event.empty() && wrong.size() < 10) {
            wrong.push_back(std::string(event));
        }
        const bool all =
            flood_total && next_flood == *flood_total && writer_done && next_echo == written.load();
        // Ten seconds (scaled) without a message: something was lost, and the checks below
        // say what.
        if (all || now - last_progress > tt::test::scaled(10s)) s.disconnect();
    });
    stop = true;
    writer.join();
    feeder.join();

    EXPECT_EQ(wrong, std::vector<std::string>{});
    ASSERT_TRUE(flood_total.has_value());
    EXPECT_GE(*flood_total, MIN_FLOOD);
    EXPECT_EQ(next_flood, *flood_total);
    EXPECT_EQ(next_echo, written.load());
    EXPECT_GE(peer.count("ping"), pings_before + PINGS);
    // Every line that the writer sent arrived whole and in order among the pings.
    std::vector<std::string> lines;
    for (const auto& line : peer.lines()) {
        if (line != "ping" && !line.starts_with("login ")) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), written.load());
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const auto expected = "message type=1 destuserid=2 content=\"w" + std::to_string(n) + "\"";
        if (lines[n] != expected) {
            ADD_FAILURE() << "line " << n << ": " << lines[n];
            break;
        }
    }
    EXPECT_EQ(peer.tls_failures(), std::vector<std::string>{});
}

// ---- bytes that the session holds ----

TEST(TlsStreamTest, DecryptedBytesWaitingInTheSessionCountAsReadable) {
    // One TLS record of many lines, then silence: once the first read has taken the record off
    // the socket, the socket shows nothing while the session holds the rest, decrypted. (The
    // event loop reads 64 KiB at a time, more than a record holds; smaller reads show it.)
    std::string record;
    for (int n = 0; record.size() < 4000; ++n) {
        record += "messagedeliver type=2 srcuserid=5 content=\"line " + std::to_string(n) +
                  "\" more=0 chanid=1\r\n";
    }
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
        SCOPED_TRACE("reads of " + std::to_string(piece) + " bytes");
        auto options = encrypted();
        options.welcome = false;
        ScriptedPeer peer(options);
        peer.send(record);
        const std::atomic<bool> given_up{false};
        auto stream = tt::detail::TlsStream::handshake(
            tt::detail::Socket::connect_tcp("127.0.0.1", peer.port()),
            trusting(server_certificate()), "127.0.0.1", "the peer",
            tt::detail::deadline_after(tt::test::scaled(10.0)), given_up);
        std::string got;
        std::vector<char> into(piece);
        ASSERT_TRUE(stream->wait_readable(tt::detail::deadline_after(tt::test::scaled(5.0))));
        while (got.size() < record.size()) {
            const auto n = stream->receive(into);
            if (!n) {  // a message of the session itself, such as a ticket
                ASSERT_TRUE(
                    stream->wait_readable(tt::detail::deadline_after(tt::test::scaled(5.0))));
                continue;
            }
            ASSERT_GT(*n, 0U);
            got.append(into.data(), *n);
            if (got.size() < record.size()) {
                ASSERT_TRUE(stream->wait_readable(Clock::now())) << "after " << got.size();
            }
        }
        EXPECT_EQ(got, record);
        EXPECT_FALSE(stream->wait_readable(tt::detail::deadline_after(0.2)));
    }
}

// ---- certificates and names ----

TEST_F(TlsTest, CertificateAndNameChecks) {
    const auto& server = server_certificate();
    const auto named = certificates().self_signed("named", "DNS:tt.example.invalid");
    const auto elsewhere = certificates().self_signed("elsewhere", "IP:127.0.0.2");
    const auto authority = certificates().authority("authority");
    const auto leaf = certificates().signed_by(authority, "leaf");
    struct Case {
        const char* name;
        const CertificateFiles& certificate;  // the server's
        const char* host;
        TlsOptions options;
        const char* failure;      // after "cannot connect to HOST port N: "; nullptr: connects
        const char* server_name;  // the name that the server was given (SNI), when it connects
    };
    const Case cases[] = {
        {"self-signed, the system's trust store", server, "127.0.0.1", TlsOptions{},
         "certificate verify failed: self-signed certificate", nullptr},
        {"trusted, an address", server, "127.0.0.1", trusting(server), nullptr, ""},
        {"trusted, a host name", server, "localhost", trusting(server), nullptr, "localhost"},
        {"a name to check instead of the host", named, "127.0.0.1",
         trusting(named, "tt.example.invalid"), nullptr, "tt.example.invalid"},
        {"a name to check that the certificate lacks", server, "127.0.0.1",
         trusting(server, "tt.example.invalid"), "certificate verify failed: hostname mismatch",
         nullptr},
        {"another address", elsewhere, "127.0.0.1", trusting(elsewhere),
         "certificate verify failed: IP address mismatch", nullptr},
        {"signed by a trusted authority", leaf, "127.0.0.1", trusting(authority), nullptr, ""},
        {"signed by an authority that is not trusted", leaf, "127.0.0.1", trusting(server),
         "certificate verify failed: unable to get local issuer certificate", nullptr},
        {"not checked", elsewhere, "127.0.0.1", TlsOptions{false, {}, {}}, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(encrypted(c.certificate));
        TeamTalkServer client(c.host, peer.port(), c.options);
        if (c.failure == nullptr) {
            ASSERT_NO_THROW(client.connect());
            // The welcome came inside the session.
            EXPECT_EQ(client.server_params.at("usertimeout").as_int(), 60);
            EXPECT_EQ(peer.tls_server_name(), std::optional<std::string>(c.server_name));
            continue;
        }
        try {
            client.connect();
            ADD_FAILURE() << "connected";
        } catch (const tt::ConnectionError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("cannot connect to ") + c.host + " port " +
                                                 std::to_string(peer.port()) + ": " + c.failure);
        }
        EXPECT_EQ(tls_failures(peer).size(), 1U);  // the client gave up inside the handshake
        EXPECT_EQ(peer.lines(), std::vector<std::string>{});
    }
}

// ---- the other way ----

TEST_F(TlsTest, PeersThatSpeakTheOtherWay) {
    struct Case {
        const char* name;
        bool peer_tls;
        bool peer_welcome;
        bool peer_reads;
        bool client_tls;
        bool timeout;         // TimeoutError, else ConnectionError
        const char* failure;  // the end of the message
    };
    const Case cases[] = {
        {"TLS client, plain server", false, true, true, true, false,
         ": TLS handshake failed: wrong version number"},
        // It reads nothing, so that no byte of the client's hello can draw an answer.
        {"TLS client, plain server that waits for the client", false, false, false, true, true,
         ": the TLS handshake did not finish in time"},
        {"plain client, TLS server", true, true, true, false, true,
         "Server failed to send welcome message in time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = c.peer_tls ? encrypted() : ScriptedPeer::Options{};
        options.welcome = c.peer_welcome;
        ScriptedPeer peer(options);
        if (!c.peer_reads) peer.stop_reading();
        std::optional<TlsOptions> tls;
        if (c.client_tls) tls = trusting(server_certificate());
        TeamTalkServer client("127.0.0.1", peer.port(), tls);
        // The same behaviour as at the defaults (10 s and 3 s), sooner.
        client.limits.tls_handshake = 1;
        client.limits.welcome = 0.5;
        std::string message;
        bool timed_out = false;
        try {
            client.connect();
            ADD_FAILURE() << "connected";
        } catch (const tt::TimeoutError& e) {
            timed_out = true;
            message = e.what();
        } catch (const tt::ConnectionError& e) {
            message = e.what();
        }
        EXPECT_EQ(timed_out, c.timeout) << message;
        EXPECT_TRUE(message.ends_with(c.failure)) << message;
    }
}

// ---- how a TLS server ends the session ----

TEST_F(TlsTest, EndsOfTheSession) {
    struct Case {
        const char* name;
        const char* last;             // the last bytes before the end
        void (ScriptedPeer::*end)();  // how the peer ends the connection
        bool end_of_stream;           // EndOfStreamError, else ConnectionError (a reset)
        const char* failure;          // after "127.0.0.1 port N"
    };
    const Case cases[] = {
        {"closed after a whole line", "whole x=1\r\n", &ScriptedPeer::close_client, true,
         " closed the connection"},
        {"closed in the middle of a line", "cut x=", &ScriptedPeer::close_client, true,
         " closed the connection in the middle of a line"},
        {"closed without the TLS goodbye after a whole line", "whole x=1\r\n",
         &ScriptedPeer::cut_client, true, " closed the connection"},
        {"closed without the TLS goodbye in the middle of a line", "cut x=",
         &ScriptedPeer::cut_client, true, " closed the connection in the middle of a line"},
        {"reset", "whole x=1\r\n", &ScriptedPeer::reset_client, false,
         ": Connection reset by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = encrypted();
        options.answer_pings = false;  // a pong could land between the last bytes and the end
        ScriptedPeer peer(options);
        TeamTalkServer client("127.0.0.1", peer.port(), trusting(server_certificate()));
        client.connect();
        peer.send(c.last);
        (peer.*c.end)();
        const std::string where = "127.0.0.1 port " + std::to_string(peer.port());
        std::vector<std::string> events;
        std::string message;
        bool end_of_stream = false;
        try {
            client.handle_messages(5.0, [&](TeamTalkServer&, std::string_view event, ParamMap&) {
                events.emplace_back(event);
            });
            ADD_FAILURE() << "the event loop ended without a failure";
        } catch (const tt::EndOfStreamError& e) {
            end_of_stream = true;
            message = e.what();
        } catch (const tt::ConnectionError& e) {
            message = e.what();
        }
        EXPECT_EQ(end_of_stream, c.end_of_stream) << message;
        if (c.end_of_stream) {
            EXPECT_EQ(message, where + c.failure);
        } else {
            // The reset may meet the loop's read or a ping on its way out.
            EXPECT_TRUE(message == "cannot read from " + where + c.failure ||
                        message == "cannot write to " + where + c.failure)
                << message;
        }
        // A line cut short is never dispatched.
        if (std::string_view(c.last).ends_with("\r\n") && c.end_of_stream) {
            EXPECT_EQ(events, std::vector<std::string>{"whole"});
        } else if (c.end_of_stream) {
            EXPECT_EQ(events, std::vector<std::string>{});
        }
    }
}

}  // namespace
