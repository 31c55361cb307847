/*
 * Runs a client's control connection to its server. connect reads the server's welcome and keeps
 * its parameters; login sends the credentials, starts a keep-alive thread and runs the event loop
 * until the reply to the login ends. The event loop reads whole lines, skips pongs and undecodable
 * lines, and hands each parsed event first to the subscribers of its lower-cased name, then to an
 * optional callback. The keep-alive thread shares the connection with the loop: send_lock_
 * serialises writes, server_params_lock_ guards the parameters, and disconnect wakes the thread's
 * sleep and shuts the socket so that a blocked ping returns.
 */
#include "tt/server.hpp"

#include <algorithm>
#include <iostream>

#include "keepalive.hpp"
#include "secret.hpp"
#include "socket.hpp"
#include "tt/codec.hpp"
#include "tt/errors.hpp"

namespace tt {
namespace {

// How long connect waits for the server's welcome line.
constexpr double WELCOME_SECONDS = 3.0;

// Event names compare in ASCII lower case, the same way when registering and dispatching.
void to_lower_ascii(std::string& text) noexcept {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    to_lower_ascii(lowered);
    return lowered;
}

// Only CRLF is stripped; a line ending in a lone LF keeps it and so never compares equal to pong.
std::string_view without_line_end(std::string_view line) noexcept {
    if (line.ends_with("\r\n")) line.remove_suffix(2);
    return line;
}

}  // namespace

// The built-in handlers are registered first, so they run before any subscriber that is added
// later for the same event.
TeamTalkServer::TeamTalkServer(std::string host_, std::uint16_t tcpport_)
    : host(std::move(host_)), tcpport(tcpport_) {
    _subscribe_to_internal_events();
    _login_sequence = 0;
}

// disconnect sets the flag and wakes the keep-alive sleep, so the join does not have to wait out a
// ping interval.
TeamTalkServer::~TeamTalkServer() {
    disconnect();
    if (pinger_thread.joinable()) pinger_thread.join();
}

// ---- connection ----

Connection& TeamTalkServer::connection() const {
    if (!con) {
        throw ConnectionError("not connected to " + host + " port " + std::to_string(tcpport));
    }
    return *con;
}

void TeamTalkServer::connect() {
    auto socket = detail::Socket::connect_tcp(host, tcpport);
    {
        // The keep-alive thread of an earlier login may be writing to the old connection.
        const std::lock_guard lock(send_lock_);
        // The old connection is replaced under send_lock_, so a keep-alive ping never writes
        // through a Connection that is being destroyed.
        con = std::make_unique<Connection>(std::move(socket),
                                           host + " port " + std::to_string(tcpport));
    }
    const std::string line = read_line(WELCOME_SECONDS);
    // read_line returns empty when the wait ran out with nothing buffered, or once disconnect has
    // begun.
    if (line.empty()) throw TimeoutError("Server failed to send welcome message in time");
    if (!is_valid_utf8(line)) throw DecodeError("welcome line is not valid UTF-8");
    auto [event, params] = parse_tt_message(line);
    // A first line other than teamtalk leaves the earlier parameters as they were and is not
    // reported.
    if (event != "teamtalk") return;
    const std::lock_guard lock(server_params_lock_);
    server_params = std::move(params);
}

// Sends login with id 1, then runs handle_messages until _handle_end sees the end of reply 1.
void TeamTalkServer::login(std::string_view nickname, std::string_view username,
                           std::string_view password, std::string_view client,
                           std::string_view protocol, std::string_view version) {
    ParamMap params{{"nickname", nickname},
                    {"username", username},
                    {"password", password},
                    {"clientname", client},
                    {"protocol", protocol},
                    {"version", version},
                    {"id", 1}};
    std::string line = build_tt_message("login", params);
    // The password is not kept once its line is on the wire, whether or not the write worked.
    const auto wipe = [&] {
        // The const_cast lets the password text stored in params be wiped in place.
        detail::wipe(const_cast<std::string&>(params.at("password").as_text()));
        detail::wipe(line);
    };
    try {
        send(line);
    } catch (...) {
        wipe();
        throw;
    }
    wipe();
    start_threads();
    // Set before the loop starts; the loop returns only once _handle_end moves it to 2.
    _login_sequence = 1;
    handle_messages();
}

void TeamTalkServer::start_threads() {
    // One keep-alive thread per object: a second login keeps the one that runs.
    if (pinger_thread.joinable()) return;
    // The thread uses this object until the destructor joins it.
    pinger_thread = std::thread([this] { handle_pings(); });
}

// Pings first, then sleeps. usertimeout is read afresh each round under server_params_lock_, so a
// later welcome changes the pace: a usertimeout of 6 gives a ping every 4.5 s.
void TeamTalkServer::handle_pings() {
    while (!disconnecting) {
        try {
            send("ping");
        } catch (const Error& e) {
            // A write cut short by disconnect() is no failure worth telling.
            if (!disconnecting) std::cerr << "keep-alive stopped: " << e.what() << std::endl;
            return;
        }
        std::optional<double> usertimeout;
        {
            const std::lock_guard lock(server_params_lock_);
            if (const auto* value = server_params.find("usertimeout")) {
                usertimeout = detail::read_seconds(*value);
            }
        }
        _sleep(detail::ping_interval(usertimeout));
    }
}

void TeamTalkServer::_sleep(double seconds) {
    const auto deadline = detail::deadline_after(seconds);
    std::unique_lock lock(sleep_lock_);
    // Returns early once disconnecting is set; the predicate also keeps a spurious wake-up from
    // ending the sleep.
    sleep_wake_.wait_until(lock, *deadline, [this] { return disconnecting.load(); });
}

// Returns the next line with its end, the rest of the stream at end of file, or whatever is
// buffered once the buffer reaches MAX_LINE_BYTES or the deadline passes. It returns empty once
// disconnect has begun.
std::string TeamTalkServer::read_line(std::optional<double> timeout) {
    if (disconnecting) return {};
    Connection& c = connection();
    const auto deadline = detail::deadline_after(timeout);
    for (;;) {
        if (const std::size_t n = c.buffer.line_length()) return std::string(c.buffer.take(n));
        if (c.at_eof) {
            if (c.buffer.empty()) throw EndOfStreamError(c.peer + " closed the connection");
            return std::string(c.buffer.take_all());
        }
        // A peer that never ends its line still gets its bytes back, in pieces.
        if (c.buffer.size() >= detail::MAX_LINE_BYTES || !c.fill(deadline)) {
            return std::string(c.buffer.take_all());
        }
    }
}

// Unlike read_line, it never returns part of a line: an overlong line is reported and dropped, and
// the loop goes on to the next one. A passed deadline gives nullopt, and end of file throws.
std::optional<std::string_view> TeamTalkServer::next_whole_line(std::optional<double> timeout) {
    Connection& c = connection();
    const auto deadline = detail::deadline_after(timeout);
    for (;;) {
        std::string_view line;
        switch (c.buffer.next_line(line)) {
            case detail::LineBuffer::Next::line:
                return line;
            case detail::LineBuffer::Next::overflow:
                std::cout << "dropped a line longer than " << detail::MAX_LINE_BYTES << " bytes"
                          << std::endl;
                continue;
            case detail::LineBuffer::Next::incomplete:
                break;
        }
        if (c.at_eof) {
            // A line that lost its end is no line: acting on it could act on a cut-off id.
            if (!c.buffer.empty()) {
                throw EndOfStreamError(c.peer + " closed the connection in the middle of a line");
            }
            throw EndOfStreamError(c.peer + " closed the connection");
        }
        // A fill that brings nothing before the deadline ends the wait with nullopt.
        if (!c.fill(deadline)) return std::nullopt;
    }
}

// Any LF inside the text becomes CR, so one call writes one line: a\nb is sent as a\rb.
void TeamTalkServer::send(std::string_view line) {
    std::string converted;
    if (line.find('\n') != std::string_view::npos) {
        converted.assign(line);
        std::replace(converted.begin(), converted.end(), '\n', '\r');
        line = converted;
    }
    const std::lock_guard lock(send_lock_);
    // The flag is tested under the lock, so once disconnect holds that lock no new write starts.
    if (disconnecting) return;
    connection().write_line(line);
}

void TeamTalkServer::disconnect() {
    disconnecting = true;
    {
        // Taking the lock orders the flag before a sleeper's test of it, so no wake-up is lost.
        const std::lock_guard lock(sleep_lock_);
    }
    sleep_wake_.notify_all();
    // Without a connection there is nothing to shut; the flag alone still stops the loop and the
    // keep-alive thread.
    if (!con) return;
    // Ends a keep-alive write blocked on a full socket buffer, which holds the send lock.
    con->socket.shutdown();
    // Closing waits for the send lock, so a write that is in progress finishes or fails before the
    // socket closes.
    const std::lock_guard lock(send_lock_);
    con->socket.close();
}

// ---- event loop ----

void TeamTalkServer::handle_messages(std::optional<double> timeout, const Callback& callback) {
    // Loops until disconnect or the end of the login reply. A pass that yields no event, from a
    // timeout, a pong or a line that is not UTF-8, calls the callback with an empty event and
    // emptied params instead.
    ParamMap idle;
    const auto idle_pass = [&] {
        if (!callback) return;
        idle.clear();
        callback(*this, {}, idle);
    };
    for (;;) {
        if (disconnecting) return;
        // _login_sequence 2 means _handle_end saw the login reply end; it goes back to 0 and the
        // loop returns control to login.
        if (_login_sequence == 2) {
            _login_sequence = 0;
            return;
        }
        const auto line = next_whole_line(timeout);
        if (!line || without_line_end(*line) == "pong") {
            idle_pass();
            continue;
        }
        if (!is_valid_utf8(*line)) {
            std::cout << "failed to decode line: " << without_line_end(*line) << std::endl;
            idle_pass();
            continue;
        }
        auto [event, params] = parse_tt_message(*line);
        to_lower_ascii(event);
        if (const auto found = subscriptions.find(event); found != subscriptions.end()) {
            // Map entries never move, but a subscriber may grow or shrink this list: walk it by
            // position and call a copy of each entry.
            const auto& list = found->second;
            for (std::size_t i = 0; i < list.size(); ++i) {  // NOLINT(modernize-loop-convert)
                const Subscriber subscriber = list[i];
                subscriber(*this, params);
            }
        }
        // The callback runs after the subscribers, which take params by non-const reference and
        // may have changed them.
        if (callback) callback(*this, event, params);
    }
}

// ---- subscriptions ----

Subscriber TeamTalkServer::subscribe(std::string_view event, Subscriber func) {
    // Duplicates are kept and each runs. The returned copy is what unsubscribe compares against,
    // and it removes only the first equal entry.
    subscriptions[lower_ascii(event)].push_back(func);
    return func;
}

TeamTalkServer::Registrar TeamTalkServer::subscribe(std::string_view event) {
    return {*this, std::string(event)};
}

// Throws MissingKeyError when the event never had a list, and NotFoundError when no equal
// subscriber is in it; a list emptied here stays in the map.
void TeamTalkServer::unsubscribe(std::string_view event, const Subscriber& func) {
    const std::string key = lower_ascii(event);
    const auto found = subscriptions.find(key);
    if (found == subscriptions.end()) {
        throw MissingKeyError("no subscribers for event \"" + key + "\"");
    }
    auto& list = found->second;
    const auto entry = std::find(list.begin(), list.end(), func);
    if (entry == list.end()) {
        throw NotFoundError("subscriber not registered for event \"" + key + "\"");
    }
    list.erase(entry);
}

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
    // Each handler is bound to this object through its member pointer and subscribed in the
    // table's order.
    for (const auto& [event, handler] : HANDLERS) {
        subscribe(event, Subscriber(*this, handler));
    }
}

// ---- the handlers of the event loop's own events ----

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): a handler of the table
void TeamTalkServer::_handle_error(TeamTalkServer& /*server*/, ParamMap& params) {
    // Only prints the error; a login wait still ends when the end of reply 1 arrives.
    const auto number = params.at("number").str();
    const auto message = params.at("message").str();
    std::cout << "error (" << number << "): " << message << std::endl;
}

void TeamTalkServer::_handle_begin(TeamTalkServer& /*server*/, ParamMap& params) {
    // Remembers the id of the reply now being framed; id 1 is the login's, so logging_in marks its
    // reply.
    current_id = params.at("id");
    if (current_id == ParamValue(1)) logging_in = true;
}

void TeamTalkServer::_handle_end(TeamTalkServer& /*server*/, ParamMap& params) {
    // Reply id 1 ending completes login: _login_sequence 2 makes handle_messages return.
    current_id = 0;
    if (params.at("id") == ParamValue(1)) {
        logging_in = false;
        _login_sequence = 2;
    }
}

}  // namespace tt
