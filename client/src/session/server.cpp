#include "tt/server.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "secret.hpp"
#include "session.hpp"
#include "transport/connection.hpp"
#include "transport/tcp_stream.hpp"
#include "transport/tls_stream.hpp"
#include "tt/codec.hpp"
#include "tt/errors.hpp"
#include "tt/line_writer.hpp"

namespace tt {
namespace {

std::string_view without_line_end(std::string_view line) noexcept {
    if (line.ends_with("\r\n")) line.remove_suffix(2);
    return line;
}

}  // namespace

TeamTalkServer::TeamTalkServer(std::string host_, std::uint16_t tcpport_,
                               std::optional<TlsOptions> tls_)
    : session_(std::make_unique<detail::Session>(disconnecting)),
      host(std::move(host_)),
      tcpport(tcpport_),
      tls(std::move(tls_)),
      con(session_->link.con),
      pinger_thread(session_->keepalive.thread()) {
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
                                              detail::deadline_after(limits.tls_handshake),
                                              disconnecting);
    } else {
        stream = std::make_unique<detail::TcpStream>(std::move(socket));
    }
    session_->link.open(std::make_unique<Connection>(std::move(stream), where()));
    const std::string line = con->read_piece(detail::deadline_after(limits.welcome));
    if (line.empty()) throw TimeoutError("Server failed to send welcome message in time");
    if (!is_valid_utf8(line)) throw DecodeError("welcome line is not valid UTF-8");
    auto [event, params] = parse_tt_message(line);
    if (event != "teamtalk") return;
    server_params = std::move(params);
    publish_timing();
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
    session_->start_login_clock(limits.login, usertimeout());
    handle_messages();
}

void TeamTalkServer::start_threads() {
    // One keep-alive thread per object: a second login keeps the one that runs.
    session_->keepalive.start([this] { handle_pings(); });
}

void TeamTalkServer::handle_pings() {
    try {
        session_->keepalive.run([this] { session_->ping(); });
    } catch (const detail::Link::Broken&) {
        // Another write broke the link: the loop reports that failure.
    } catch (const std::exception& e) {
        // Only a ping whose own write broke the link is worth telling, and only while no event
        // loop runs: a loop ends with that failure and its caller hears it. A write cut short
        // by disconnect() is no failure at all.
        const bool broke_it = session_->link.failure() == std::current_exception();
        if (!disconnecting && broke_it && !session_->loop_running()) {
            report(Diagnostic::keepalive_stopped, std::string("keep-alive stopped: ") + e.what());
        }
    }
}

void TeamTalkServer::_sleep(double seconds) {
    session_->keepalive.sleep(seconds);
}

void TeamTalkServer::publish_timing() {
    const auto limit = command_limit().value_or(CommandLimit{});
    session_->set_timing(limits, usertimeout(), static_cast<std::size_t>(limit.commands),
                         std::chrono::milliseconds(limit.milliseconds));
}

std::size_t TeamTalkServer::waiting_lines() const noexcept {
    return session_->link.waiting();
}

std::size_t TeamTalkServer::drop_waiting(std::size_t keep) {
    return session_->link.drop_waiting(keep);
}

TeamTalkServer::DroppableLines::DroppableLines(TeamTalkServer& server)
    : session_(*server.session_) {
    session_.droppable_from(std::this_thread::get_id());
}

TeamTalkServer::DroppableLines::~DroppableLines() {
    session_.droppable_from({});
}

void TeamTalkServer::flush() {
    session_->flush();
}

void TeamTalkServer::close_gracefully(double seconds) {
    if (!disconnecting && con) {
        session_->flush();
        session_->keepalive.stop();
        session_->link.finish();
        con->drain(detail::deadline_after(seconds));
    }
    disconnect();
}

std::string TeamTalkServer::read_line(std::optional<double> timeout) {
    if (disconnecting) {
        session_->link.release();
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
    if (!session_->send(line)) {
        throw ConnectionError("not connected to " + where());
    }
}

void TeamTalkServer::disconnect() {
    disconnecting = true;
    session_->keepalive.stop();
    session_->link.shut_down();
}

// ---- event loop ----

namespace {

// The loop's callback, which hands the event to `callback` as the parameters or as the line
// that it takes; none without a callback.
template <class Callback>
std::function<void(Event&)> loop_callback(TeamTalkServer& server, const Callback& callback) {
    if (!callback) return {};
    return [&server, &callback](Event& event) {
        if constexpr (std::is_same_v<Callback, TeamTalkServer::Callback>) {
            callback(server, event.name(), event.params());
        } else {
            callback(server, event.name(), event.line());
        }
    };
}

}  // namespace

void TeamTalkServer::handle_messages(std::optional<double> timeout, const Callback& callback) {
    run_loop(timeout, loop_callback(*this, callback));
}

void TeamTalkServer::handle_messages(std::optional<double> timeout, const LineCallback& callback) {
    run_loop(timeout, loop_callback(*this, callback));
}

void TeamTalkServer::run_loop(std::optional<double> timeout,
                              const std::function<void(Event&)>& callback) {
    ParamMap idle;
    const LineView no_line;
    const auto idle_pass = [&] {
        if (!callback) return;
        Event nothing({}, no_line, idle);
        callback(nothing);
    };
    // Lines that the subscribers send go out in one write when the loop waits or ends; the
    // line's view, the event and its parameters keep their storage from line to line, and the
    // parameters are built only for those who ask for them.
    const detail::Session::Loop batching(*session_);
    LineView view;
    std::string event;
    ParamMap params;
    for (;;) {
        if (disconnecting) {
            session_->link.release();
            return;
        }
        if (_login_sequence == 2) {
            _login_sequence = 0;
            return;
        }
        std::string_view line;
        detail::Session::Received next{};
        try {
            next = session_->next_line(connection(), line, timeout, _login_sequence == 1);
        } catch (const Error&) {
            if (disconnecting) continue;
            // The connection ended because a write failed: that failure is the one to report.
            if (const auto failure = session_->link.failure()) std::rethrow_exception(failure);
            // This loss is the one to report; a ping that fails after it keeps quiet.
            session_->link.fail(std::current_exception());
            throw;
        }
        if (next == detail::Session::Received::overflow) {
            report(
                Diagnostic::overlong_line,
                "dropped a line longer than " + std::to_string(detail::MAX_LINE_BYTES) + " bytes");
            continue;
        }
        if (next == detail::Session::Received::idle || without_line_end(line) == "pong") {
            idle_pass();
            continue;
        }
        if (!is_valid_utf8(line)) {
            report(Diagnostic::undecodable_line,
                   "failed to decode line: " + quoted(without_line_end(line)));
            idle_pass();
            continue;
        }
        view.parse(line);
        // Servers send event names in lower case: only another case is copied to lower it.
        std::string_view name = view.event();
        if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
            event.assign(name);
            to_lower_ascii(event);
            name = event;
        }
        Event received(name, view, params);
        dispatch(*this, received);
        if (callback) callback(received);
    }
}

void TeamTalkServer::report(Diagnostic kind, std::string_view text) const {
    if (diagnostic_) diagnostic_(kind, text);
}

// ---- the internal handlers ----

void TeamTalkServer::_subscribe_to_internal_events() {
    // The handlers of a login reply's events take the line as received.
    const std::pair<std::string_view, Subscriber> handlers[] = {
        {"accepted", Subscriber(*this, &TeamTalkServer::_handle_accepted)},
        {"addchannel", Subscriber(*this, &TeamTalkServer::_handle_addchannel)},
        {"addfile", Subscriber(*this, &TeamTalkServer::_handle_addfile)},
        {"adduser", Subscriber(*this, &TeamTalkServer::_handle_adduser)},
        {"begin", Subscriber(*this, &TeamTalkServer::_handle_begin)},
        {"end", Subscriber(*this, &TeamTalkServer::_handle_end)},
        {"error", Subscriber(*this, &TeamTalkServer::_handle_error)},
        {"joined", Subscriber(*this, &TeamTalkServer::_handle_joined)},
        {"left", Subscriber(*this, &TeamTalkServer::_handle_left)},
        {"loggedin", Subscriber(*this, &TeamTalkServer::_handle_loggedin)},
        {"loggedout", Subscriber(*this, &TeamTalkServer::_handle_loggedout)},
        {"removechannel", Subscriber(*this, &TeamTalkServer::_handle_removechannel)},
        {"removefile", Subscriber(*this, &TeamTalkServer::_handle_removefile)},
        {"removeuser", Subscriber(*this, &TeamTalkServer::_handle_removeuser)},
        {"serverupdate", Subscriber(*this, &TeamTalkServer::_handle_serverupdate)},
        {"updatechannel", Subscriber(*this, &TeamTalkServer::_handle_updatechannel)},
        {"updateuser", Subscriber(*this, &TeamTalkServer::_handle_updateuser)},
    };
    for (const auto& [event, handler] : handlers) {
        subscribe(event, handler);
    }
}

void TeamTalkServer::_handle_error(TeamTalkServer& /*server*/, ParamMap& params) {
    report(Diagnostic::server_error, "error (" + quoted(params.at("number").str()) +
                                         "): " + quoted(params.at("message").str()));
}

void TeamTalkServer::_handle_accepted(TeamTalkServer& /*server*/, ParamMap& params) {
    on_accepted(params);
    publish_timing();
}

void TeamTalkServer::_handle_updateuser(TeamTalkServer& /*server*/, ParamMap& params) {
    on_updateuser(params);
    publish_timing();
}

void TeamTalkServer::_handle_serverupdate(TeamTalkServer& /*server*/, ParamMap& params) {
    on_serverupdate(params);
    publish_timing();
}

void TeamTalkServer::_handle_loggedout(TeamTalkServer& /*server*/, ParamMap& params) {
    if (on_loggedout(params)) disconnect();
}

}  // namespace tt
