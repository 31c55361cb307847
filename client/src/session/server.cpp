#include "tt/server.hpp"

#include <algorithm>
#include <chrono>

#include "keepalive.hpp"
#include "link.hpp"
#include "secret.hpp"
#include "transport/connection.hpp"
#include "transport/tcp_stream.hpp"
#include "transport/tls_stream.hpp"
#include "tt/codec.hpp"
#include "tt/errors.hpp"
#include "tt/line_writer.hpp"

namespace tt {
namespace {

constexpr double WELCOME_SECONDS = 3.0;
// The longest wait for a TLS handshake; a server that speaks plain TCP fails it at once.
constexpr double TLS_SECONDS = 10.0;
// A server that has sent nothing, or read nothing, for this much longer than its `usertimeout`
// while pings went out has stopped answering: it would have dropped a client that silent.
constexpr double SILENCE_MARGIN_SECONDS = 5.0;
// The same bound while the server's `usertimeout` is not known (pings go out every 10 s).
constexpr double DEFAULT_SILENCE_SECONDS = 30.0;
// The longest wait for the end of the login reply, or the server's `usertimeout` if longer.
constexpr double LOGIN_SECONDS = 30.0;

std::string_view without_line_end(std::string_view line) noexcept {
    if (line.ends_with("\r\n")) line.remove_suffix(2);
    return line;
}

}  // namespace

TeamTalkServer::TeamTalkServer(std::string host_, std::uint16_t tcpport_,
                               std::optional<TlsOptions> tls_)
    : keepalive_(std::make_unique<detail::KeepAlive>()),
      link_(std::make_unique<detail::Link>(disconnecting)),
      host(std::move(host_)),
      tcpport(tcpport_),
      tls(std::move(tls_)),
      con(link_->con),
      pinger_thread(keepalive_->thread()),
      silence_seconds_(DEFAULT_SILENCE_SECONDS) {
    _subscribe_to_internal_events();
    _login_sequence = 0;
}

TeamTalkServer::~TeamTalkServer() {
    disconnect();
    if (pinger_thread.joinable()) pinger_thread.join();
}

// ---- connection ----

std::string TeamTalkServer::where() const {
    return host + " port " + std::to_string(tcpport);
}

Connection& TeamTalkServer::connection() const {
    if (!con) throw ConnectionError("not connected to " + where());
    return *con;
}

void TeamTalkServer::connect() {
    if (disconnecting) {
        throw ConnectionError("cannot connect to " + where() + ": this connection was given up");
    }
    auto socket = detail::Socket::connect_tcp(host, tcpport);
    std::unique_ptr<detail::Stream> stream;
    if (tls) {
        stream = detail::TlsStream::handshake(std::move(socket), *tls, host, where(),
                                              detail::deadline_after(TLS_SECONDS));
    } else {
        stream = std::make_unique<detail::TcpStream>(std::move(socket));
    }
    link_->open(std::make_unique<Connection>(std::move(stream), where()));
    const std::string line = con->read_piece(detail::deadline_after(WELCOME_SECONDS));
    if (line.empty()) throw TimeoutError("Server failed to send welcome message in time");
    if (!is_valid_utf8(line)) throw DecodeError("welcome line is not valid UTF-8");
    auto [event, params] = parse_tt_message(line);
    if (event != "teamtalk") return;
    server_params = std::move(params);
    publish_usertimeout();
    start_threads();
}

void TeamTalkServer::login(std::string_view nickname, std::string_view username,
                           std::string_view password, std::string_view client,
                           std::string_view protocol, std::string_view version) {
    std::string line;
    LineWriter(line, "login")
        .add("nickname", nickname)
        .add("username", username)
        .add("password", password)
        .add("clientname", client)
        .add("protocol", protocol)
        .add("version", version)
        .add("id", 1);
    // The password is not kept once its line is on the wire, whether or not the write worked.
    try {
        send(line);
    } catch (...) {
        detail::wipe(line);
        throw;
    }
    detail::wipe(line);
    start_threads();
    _login_sequence = 1;
    login_deadline_ = detail::deadline_after(std::max(LOGIN_SECONDS, usertimeout().value_or(0)));
    handle_messages();
}

void TeamTalkServer::start_threads() {
    // One keep-alive thread per object: a second login keeps the one that runs.
    keepalive_->start([this] { handle_pings(); });
}

void TeamTalkServer::handle_pings() {
    try {
        keepalive_->run([this] { ping(); });
    } catch (const std::exception& e) {
        // A write cut short by disconnect() is no failure worth telling.
        if (!disconnecting) {
            report(Diagnostic::keepalive_stopped, std::string("keep-alive stopped: ") + e.what());
        }
    }
}

void TeamTalkServer::ping() {
    if (!link_->send("ping", detail::LineKind::ping, silence_seconds_.load())) {
        throw ConnectionError("not connected to " + where());
    }
    // A ping that waits for its turn goes out then, whether or not the event loop runs.
    for (;;) {
        const auto due = link_->flush_due(silence_seconds_.load());
        if (!due || disconnecting || !link_->ping_waiting()) return;
        keepalive_->sleep_until(*due);
    }
}

void TeamTalkServer::_sleep(double seconds) {
    keepalive_->sleep(seconds);
}

void TeamTalkServer::publish_command_limit() {
    const auto limit = command_limit().value_or(CommandLimit{});
    link_->set_limit(static_cast<std::size_t>(limit.commands),
                     std::chrono::milliseconds(limit.milliseconds));
    publish_usertimeout();  // the ping interval makes room for the wait of a ping
}

std::size_t TeamTalkServer::waiting_lines() const noexcept {
    return link_->waiting();
}

std::size_t TeamTalkServer::drop_waiting(std::size_t keep) {
    return link_->drop_waiting(keep);
}

TeamTalkServer::DroppableLines::DroppableLines(TeamTalkServer& server) : server_(server) {
    server_.droppable_thread_ = std::this_thread::get_id();
}

TeamTalkServer::DroppableLines::~DroppableLines() {
    server_.droppable_thread_ = std::thread::id{};
}

void TeamTalkServer::flush() {
    while (const auto due = link_->flush_due(silence_seconds_.load())) {
        if (disconnecting) return;
        keepalive_->sleep_until(*due);
    }
}

void TeamTalkServer::publish_usertimeout() {
    // Eleven days is a time-out without practical end, and keeps every wait clear of overflow.
    constexpr double LONGEST_SECONDS = 1e6;
    auto seconds = usertimeout();
    if (seconds) seconds = std::min(*seconds, LONGEST_SECONDS);
    double interval = detail::ping_interval(seconds);
    if (const auto limit = command_limit()) {
        // Under a command limit a ping may wait up to one window for its turn: it is sent that
        // much earlier, so that the server still hears one within its time-out.
        const auto window = std::chrono::milliseconds(limit->milliseconds);
        const double wait =
            std::chrono::duration<double>(window + detail::Pacer::margin(window)).count();
        interval = std::max(interval - wait, interval / 4);
    }
    keepalive_->set_interval(interval);
    silence_seconds_ =
        seconds ? std::max(*seconds, 1.0) + SILENCE_MARGIN_SECONDS : DEFAULT_SILENCE_SECONDS;
}

std::string TeamTalkServer::read_line(std::optional<double> timeout) {
    if (disconnecting) {
        link_->release();
        return {};
    }
    try {
        return connection().read_piece(detail::deadline_after(timeout));
    } catch (const Error&) {
        if (disconnecting) return {};  // our own disconnect, from another thread
        throw;
    }
}

void TeamTalkServer::send(std::string_view line) {
    std::string converted;
    if (line.find('\n') != std::string_view::npos) {
        converted.assign(line);
        std::replace(converted.begin(), converted.end(), '\n', '\r');
        line = converted;
    }
    const auto self = std::this_thread::get_id();
    const auto kind =
        droppable_thread_.load() == self ? detail::LineKind::droppable : detail::LineKind::command;
    // The event loop's lines wait for the loop to go idle, and then go out together.
    const bool defer = loop_thread_.load() == self;
    if (!link_->send(line, kind, silence_seconds_.load(), defer)) {
        throw ConnectionError("not connected to " + where());
    }
}

void TeamTalkServer::disconnect() {
    disconnecting = true;
    keepalive_->stop();
    link_->shut_down();
}

// ---- event loop ----

void TeamTalkServer::handle_messages(std::optional<double> timeout, const Callback& callback) {
    ParamMap idle;
    const auto idle_pass = [&] {
        if (!callback) return;
        idle.clear();
        callback(*this, {}, idle);
    };
    // Lines that the subscribers send go out in one write when the loop waits or ends; the
    // event and its parameters keep their storage from line to line.
    struct Batching {
        TeamTalkServer& server;
        std::thread::id before;
        explicit Batching(TeamTalkServer& s)
            : server(s), before(s.loop_thread_.exchange(std::this_thread::get_id())) {}
        ~Batching() {
            server.loop_thread_ = before;
            try {
                server.link_->flush_due(server.silence_seconds_.load());
            } catch (const Error&) {
                // The loop ends with its own failure, or has none to tell.
            }
        }
        Batching(const Batching&) = delete;
        Batching& operator=(const Batching&) = delete;
    } batching(*this);
    std::string event;
    ParamMap params;
    for (;;) {
        if (disconnecting) {
            link_->release();
            return;
        }
        if (_login_sequence == 2) {
            _login_sequence = 0;
            return;
        }
        std::string_view line;
        Received next{};
        try {
            next = next_line(line, detail::deadline_after(timeout));
        } catch (const Error&) {
            if (disconnecting) continue;
            // The connection ended because a write failed: that failure is the one to report.
            if (const auto failure = link_->failure()) std::rethrow_exception(failure);
            throw;
        }
        if (next == Received::overflow) {
            report(
                Diagnostic::overlong_line,
                "dropped a line longer than " + std::to_string(detail::MAX_LINE_BYTES) + " bytes");
            continue;
        }
        if (next == Received::idle || without_line_end(line) == "pong") {
            idle_pass();
            continue;
        }
        if (!is_valid_utf8(line)) {
            report(Diagnostic::undecodable_line,
                   "failed to decode line: " + std::string(without_line_end(line)));
            idle_pass();
            continue;
        }
        parse_tt_message(line, event, params);
        to_lower_ascii(event);
        dispatch(*this, event, params);
        if (callback) callback(*this, event, params);
    }
}

TeamTalkServer::Received TeamTalkServer::next_line(std::string_view& line, detail::Deadline idle) {
    Connection& c = connection();
    const auto earliest = [](detail::Deadline a, detail::Deadline b) -> detail::Deadline {
        if (!a) return b;
        if (!b) return a;
        return std::min(*a, *b);
    };
    for (;;) {
        if (c.has_line()) {
            // Lines already in: the batch grows on.
            return c.next_line(line, idle) == Connection::Next::line ? Received::line
                                                                     : Received::overflow;
        }
        // About to wait: the batch goes out, and waiting lines as their turn comes.
        detail::Deadline wake = earliest(idle, link_->flush_due(silence_seconds_.load()));
        // While pings go out, a server that sends nothing at all has stopped answering.
        const bool pinging = keepalive_->running();
        const auto silence = std::chrono::duration_cast<detail::Clock::duration>(
            std::chrono::duration<double>(silence_seconds_.load()));
        if (pinging) wake = earliest(wake, c.last_heard() + silence);
        if (_login_sequence == 1) wake = earliest(wake, login_deadline_);
        const auto next = c.next_line(line, wake);
        if (next == Connection::Next::line) return Received::line;
        if (next == Connection::Next::overflow) return Received::overflow;
        const auto now = detail::Clock::now();
        if (pinging && now - c.last_heard() >= silence) {
            throw TimeoutError(c.peer() + " stopped answering: nothing received for " +
                               std::to_string(static_cast<int>(silence_seconds_.load())) + " s");
        }
        if (_login_sequence == 1 && login_deadline_ && now >= *login_deadline_) {
            throw TimeoutError(c.peer() + " did not finish the login reply in time");
        }
        if (idle && now >= *idle) return Received::idle;
    }
}

void TeamTalkServer::report(Diagnostic kind, std::string_view text) const {
    if (diagnostic_) diagnostic_(kind, text);
}

// ---- the internal handlers ----

void TeamTalkServer::_subscribe_to_internal_events() {
    using Handler = void (TeamTalkServer::*)(TeamTalkServer&, ParamMap&);
    static constexpr std::pair<std::string_view, Handler> HANDLERS[] = {
        {"accepted", &TeamTalkServer::_handle_accepted},
        {"addchannel", &TeamTalkServer::_handle_addchannel},
        {"addfile", &TeamTalkServer::_handle_addfile},
        {"adduser", &TeamTalkServer::_handle_adduser},
        {"begin", &TeamTalkServer::_handle_begin},
        {"end", &TeamTalkServer::_handle_end},
        {"error", &TeamTalkServer::_handle_error},
        {"joined", &TeamTalkServer::_handle_joined},
        {"left", &TeamTalkServer::_handle_left},
        {"loggedin", &TeamTalkServer::_handle_loggedin},
        {"loggedout", &TeamTalkServer::_handle_loggedout},
        {"removechannel", &TeamTalkServer::_handle_removechannel},
        {"removefile", &TeamTalkServer::_handle_removefile},
        {"removeuser", &TeamTalkServer::_handle_removeuser},
        {"serverupdate", &TeamTalkServer::_handle_serverupdate},
        {"updatechannel", &TeamTalkServer::_handle_updatechannel},
        {"updateuser", &TeamTalkServer::_handle_updateuser},
    };
    for (const auto& [event, handler] : HANDLERS) {
        subscribe(event, Subscriber(*this, handler));
    }
}

void TeamTalkServer::_handle_error(TeamTalkServer& /*server*/, ParamMap& params) {
    const auto number = params.at("number").str();
    const auto message = params.at("message").str();
    report(Diagnostic::server_error, "error (" + number + "): " + message);
}

void TeamTalkServer::_handle_accepted(TeamTalkServer& /*server*/, ParamMap& params) {
    on_accepted(params);
    publish_command_limit();
}

void TeamTalkServer::_handle_updateuser(TeamTalkServer& /*server*/, ParamMap& params) {
    on_updateuser(params);
    publish_command_limit();
}

void TeamTalkServer::_handle_serverupdate(TeamTalkServer& /*server*/, ParamMap& params) {
    on_serverupdate(params);
    publish_usertimeout();
}

void TeamTalkServer::_handle_loggedout(TeamTalkServer& /*server*/, ParamMap& params) {
    if (on_loggedout(params)) disconnect();
}

}  // namespace tt
