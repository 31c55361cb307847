/*
 * Connects to a TeamTalk server, logs in, and runs the event loop that reads the server's lines
 * and hands them to subscribers and to a caller's callback. connect() builds a TCP or TLS stream,
 * reads the welcome line and derives the session's timing; login() writes the login line and runs
 * the loop until the login reply ends. The loop, the handlers it dispatches to and the keep-alive
 * thread share the Session, the reply table and the atomic disconnecting flag, which disconnect()
 * may set from another thread to end waits and the loop. The internal handlers check each event's
 * ids, report malformed events through the diagnostic callback, and derive the timing anew when
 * the server's settings change.
 */
#include "tt/server.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "replies.hpp"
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

// Strips only a full "\r\n": "pong\r\n" gives "pong", while "pong\n" keeps its "\n".
std::string_view without_line_end(std::string_view line) noexcept {
    if (line.ends_with("\r\n")) line.remove_suffix(2);
    return line;
}

}  // namespace

// con and pinger_thread are read from session_, so session_ must be declared before them in the
// class, since members are built in declaration order rather than in the order of this list.
TeamTalkServer::TeamTalkServer(std::string host_, std::uint16_t tcpport_,
                               std::optional<TlsOptions> tls_)
    : session_(std::make_unique<detail::Session>(disconnecting)),
      host(std::move(host_)),
      tcpport(tcpport_),
      tls(std::move(tls_)),
      con(session_->link.con),
      pinger_thread(session_->keepalive.thread()),
      replies_(std::make_unique<detail::Replies>()) {
    // The internal handlers are subscribed here, before any line can be read.
    _subscribe_to_internal_events();
    _login_sequence = 0;
}

// disconnect() comes first, so the keep-alive stops and the link shuts down; the waiting
// completion handlers then hear why, and the keep-alive thread is joined only after it has been
// told to stop.
TeamTalkServer::~TeamTalkServer() {
    disconnect();
    try {
        lose_replies("the connection was given up");
    } catch (...) {
        // A handler's failure has no caller to reach from here.
    }
    if (pinger_thread.joinable()) pinger_thread.join();
}

// ---- connection ----

std::string TeamTalkServer::where() const {
    // For example, host "h" and port 10333 give "h port 10333".
    return host + " port " + std::to_string(tcpport);
}

Connection& TeamTalkServer::connection() const {
    // Throws ConnectionError instead of dereferencing an empty connection.
    if (!con) throw ConnectionError("not connected to " + where());
    return *con;
}

void TeamTalkServer::connect() {
    // Once disconnect() has set the flag, this object never connects again.
    if (disconnecting) {
        throw ConnectionError("cannot connect to " + where() + ": this connection was given up");
    }
    auto socket = detail::Socket::connect_tcp(host, tcpport);
    std::unique_ptr<detail::Stream> stream;
    if (tls) {
        // The TLS handshake is bounded by limits.tls_handshake and also watches the disconnecting
        // flag.
        stream = detail::TlsStream::handshake(std::move(socket), *tls, host, where(),
                                              detail::deadline_after(limits.tls_handshake),
                                              disconnecting);
    } else {
        stream = std::make_unique<detail::TcpStream>(std::move(socket));
    }
    session_->link.open(std::make_unique<Connection>(std::move(stream), where()));
    // An empty piece means that the welcome deadline passed.
    const std::string line = con->read_piece(detail::deadline_after(limits.welcome));
    if (line.empty()) throw TimeoutError("Server failed to send welcome message in time");
    if (!is_valid_utf8(line)) throw DecodeError("welcome line is not valid UTF-8");
    auto [event, params] = parse_tt_message(line);
    // Any other first event leaves the connection open, but without server_params, derived timing
    // or a keep-alive; login() starts the keep-alive itself.
    if (event != "teamtalk") return;
    server_params = std::move(params);
    // Timing is published before the keep-alive starts, so its interval is already set when it
    // begins.
    publish_timing();
    start_threads();
}

void TeamTalkServer::login(Text nickname, Text username, Text password, Text client, Text protocol,
                           Text version) {
    std::string line;
    // The password is not kept once its line is on the wire, whether or not the write worked,
    // nor when a text of the line was refused.
    try {
        // The id 1 is what _handle_error matches to tell the login's own error from any other.
        LineWriter(line, "login")
            .add("nickname", nickname)
            .add("username", username)
            .add("password", password)
            .add("clientname", client)
            .add("protocol", protocol)
            .add("version", version)
            .add("id", 1);
        send(line);
    } catch (...) {
        detail::wipe(line);
        throw;
    }
    detail::wipe(line);
    // The keep-alive may not be running yet if connect() saw no welcome event.
    start_threads();
    // State left by an earlier attempt is reset before the loop runs; sequence 1 makes the loop
    // apply the login deadline and makes errors count toward the login.
    _login_sequence = 1;
    login_accepted_ = false;
    login_error_.reset();
    // For example, limits.login of 10 and a usertimeout of 30 give a 30 s deadline; without a
    // usertimeout, the 10 s stand.
    session_->start_login_clock(limits.login, usertimeout());
    handle_messages();
    // The loop may also have ended for a disconnect, or a stop_loop() of a subscriber.
    if (_login_sequence != 0 || disconnecting || login_accepted_) return;
    // This throws only when the login reply ended (the sequence is back at 0) without an accepted
    // event; the first error recorded during the login supplies the number and the message.
    if (login_error_) throw LoginRefused(login_error_->number, login_error_->message);
    throw LoginRefused(0, "");
}

void TeamTalkServer::start_threads() {
    // One keep-alive thread per object: a second login keeps the one that runs.
    session_->keepalive.start([this] { handle_pings(); });
}

void TeamTalkServer::handle_pings() {
    try {
        // A ping's failure ends run() and is caught here on the keep-alive thread; the comparison
        // below holds only when the link recorded this very exception.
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
    // Without a known limit, a default CommandLimit is passed. As a worked case, 10 commands per
    // 1000 ms become a pacer window of 1035 ms (1000/50 plus 15 ms of margin).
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
    // Only one thread is recorded at a time: Session::send marks that thread's lines as droppable
    // until the destructor clears the record.
    session_.droppable_from(std::this_thread::get_id());
}

TeamTalkServer::DroppableLines::~DroppableLines() {
    session_.droppable_from({});
}

void TeamTalkServer::flush() {
    session_->flush();
}

void TeamTalkServer::close_gracefully(double seconds) {
    // This is skipped when the connection was already given up or was never made; disconnect()
    // still runs.
    if (!disconnecting && con) {
        // The batch and the waiting lines go out first, then the keep-alive stops, then the link
        // finishes and the connection drains for at most `seconds`.
        session_->flush();
        session_->keepalive.stop();
        session_->link.finish();
        con->drain(detail::deadline_after(seconds));
    }
    disconnect();
}

std::string TeamTalkServer::read_line(std::optional<double> timeout) {
    // After disconnect(), the link is released and an empty line is returned, the same value that
    // a timed-out read gives.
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
    // Each '\n' inside the line is replaced by '\r', with a copy made only when one is present:
    // "msg a\nb" is sent as "msg a\rb".
    std::string converted;
    if (line.find('\n') != std::string_view::npos) {
        converted.assign(line);
        std::replace(converted.begin(), converted.end(), '\n', '\r');
        line = converted;
    }
    // Session::send gives false when there is no connection.
    if (!session_->send(line)) {
        throw ConnectionError("not connected to " + where());
    }
}

void TeamTalkServer::disconnect() {
    // The flag is set first: the loop and read_line check it, so errors raised by the shutdown are
    // then taken as this disconnect's own.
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
    // An empty callback gives an empty function, which the loop tests before each call.
    if (!callback) return {};
    // The lambda holds references, so `callback` must outlive the loop; handle_messages keeps it
    // alive for the whole run_loop.
    return [&server, &callback](Event& event) {
        // The callback's type picks the form: Callback gets the parsed parameters, and the other
        // form gets the raw line.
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
    // idle_pass hands the callback an event with no name, no line and the separate `idle` map; it
    // runs on a time-out, on a pong and on an undecodable line.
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
        // A disconnect ends the loop without an exception, and the waiting completion handlers
        // hear why.
        if (disconnecting) {
            session_->link.release();
            lose_replies("the connection was given up");
            return;
        }
        // Sequence 2 means that the login reply is complete; it is reset to 0, which login() reads
        // as the end of the reply.
        if (_login_sequence == 2) {
            _login_sequence = 0;
            return;
        }
        // A requested stop is consumed here, so the next loop runs normally.
        if (stop_requested_) {
            stop_requested_ = false;
            return;
        }
        std::string_view line;
        detail::Session::Received next{};
        try {
            // Only during a login (sequence 1) does the wait also end at the login deadline.
            next = session_->next_line(connection(), line, timeout, _login_sequence == 1);
        } catch (const Error&) {
            // A read error caused by this object's own disconnect loops back to the check above
            // and ends quietly.
            if (disconnecting) continue;
            // The connection ended because a write failed: that failure is the one to report.
            auto failure = session_->link.failure();
            if (!failure) {
                // This loss is the one to report; a ping that fails after it keeps quiet.
                failure = std::current_exception();
                session_->link.fail(failure);
            }
            // The failure is rethrown once to read its message for the waiting completion
            // handlers, then rethrown again for the caller.
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                lose_replies(e.what());
            }
            std::rethrow_exception(failure);
        }
        // An overlong line is dropped with a diagnostic; neither the subscribers nor the callback
        // see it.
        if (next == detail::Session::Received::overflow) {
            report(
                Diagnostic::overlong_line,
                "dropped a line longer than " + std::to_string(detail::MAX_LINE_BYTES) + " bytes");
            continue;
        }
        // A pong only answers the keep-alive, so the callback sees it as an idle pass, just as it
        // sees a time-out.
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
        // For example, "LoggedIn" is copied and lowered to "loggedin", while "loggedin" keeps its
        // view with no copy.
        if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
            event.assign(name);
            to_lower_ascii(event);
            name = event;
        }
        // The Event reuses the storage of params; below, "end" is left out of a collected reply
        // because _handle_end closes that reply through replies_->end.
        Event received(name, view, params);
        // The events of a reply that a completion handler waits for go into its reply.
        if (replies_->collecting() && name != "end") replies_->add(name, received.params());
        // dispatch runs before the callback, so the callback sees the event only after the
        // subscribers have handled it.
        dispatch(*this, received);
        if (callback) callback(received);
    }
}

void TeamTalkServer::report(Diagnostic kind, std::string_view text) const {
    // Without a diagnostic handler, nothing is reported.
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
    // Handlers bound to a LineView read the line without building a ParamMap; the rest take the
    // parameters.
    for (const auto& [event, handler] : handlers) {
        subscribe(event, handler);
    }
}

// ---- replies ----

std::int64_t TeamTalkServer::open_reply(OnReply on_reply) {
    return replies_->open(std::move(on_reply));
}

void TeamTalkServer::cancel_reply(std::int64_t id) noexcept {
    replies_->cancel(id);
}

void TeamTalkServer::expect_reply(std::int64_t id) {
    replies_->expect(id);
}

void TeamTalkServer::lose_replies(std::string_view reason) {
    // Nothing is called when no reply is waiting.
    if (replies_->waiting() != 0) replies_->lose_all(reason);
}

// ---- malformed events ----

void TeamTalkServer::report_malformed(std::string_view event, std::string_view why) const {
    // For example: "ignored a malformed event: begin without an \"id\"".
    report(Diagnostic::malformed_event,
           "ignored a malformed event: " + std::string(event) + " " + std::string(why));
}

namespace {

std::optional<std::int64_t> int_under(const ParamMap& params, std::string_view key) {
    const auto* value = params.find(key);
    // Gives nullopt when the key is absent or its value is not a whole number.
    const auto* number = value != nullptr ? value->if_int() : nullptr;
    return number != nullptr ? std::optional(*number) : std::nullopt;
}

std::optional<std::int64_t> int_under(const LineView& line, std::string_view key) {
    // Reads from the raw line, so the handlers that take a LineView can check ids without building
    // the parameters.
    return line.get_int(key);
}

}  // namespace

template <class Params>
std::optional<std::int64_t> TeamTalkServer::need_id(std::string_view event, const Params& params,
                                                    std::string_view key) const {
    // When the number is missing, the event is reported as malformed and nullopt is returned,
    // which each caller takes as the sign to ignore the event; for example, a joined event without
    // a chanid gives "ignored a malformed event: joined without a whole number under \"chanid\"".
    auto number = int_under(params, key);
    if (!number) {
        report_malformed(event, "without a whole number under \"" + std::string(key) + "\"");
    }
    return number;
}

// ---- the internal handlers ----

void TeamTalkServer::_handle_error(TeamTalkServer& /*server*/, ParamMap& params) {
    const auto number = need_id("error", params, "number");
    if (!number) return;
    const auto* message = params.find("message");
    const auto* param = params.find("param");
    ServerError error{*number, message != nullptr ? message->str() : std::string(),
                      param != nullptr ? std::optional(param->str()) : std::nullopt};
    // During a login, an error belongs to it when current_id equals 1 (the login line's id) or is
    // empty.
    const bool in_login =
        _login_sequence == 1 && (current_id == ParamValue(1) || current_id.empty());
    if (in_login) {
        // Only the first error is kept, and it is still reported below.
        if (!login_error_) login_error_ = error;
    } else if (replies_->refuse(error)) {
        return;  // its completion handler hears of it
    }
    report(Diagnostic::server_error,
           "error (" + std::to_string(error.number) + "): " + quoted(error.message));
}

void TeamTalkServer::_handle_begin(TeamTalkServer& /*server*/, ParamMap& params) {
    const auto* id = params.find("id");
    if (id == nullptr) {
        report_malformed("begin", "without an \"id\"");
        return;
    }
    on_begin(*id);
    replies_->begin(*id);
}

void TeamTalkServer::_handle_end(TeamTalkServer& /*server*/, ParamMap& params) {
    const auto* id = params.find("id");
    if (id == nullptr) {
        report_malformed("end", "without an \"id\"");
        return;
    }
    on_end(*id);
    replies_->end(*id);
}

void TeamTalkServer::_handle_accepted(TeamTalkServer& /*server*/, ParamMap& params) {
    if (!need_id("accepted", params, "userid")) return;
    // Only the reply to a login may change who this client is.
    if (_login_sequence != 1) {
        report_malformed("accepted", "outside a login");
        return;
    }
    on_accepted(params);
    // login_accepted_ lets login() return without throwing; the timing is then derived anew from
    // the state that on_accepted left.
    login_accepted_ = true;
    publish_timing();
}

void TeamTalkServer::_handle_serverupdate(TeamTalkServer& /*server*/, ParamMap& params) {
    // A usertimeout that is not a number of seconds rejects the whole event, so no part of it is
    // applied.
    if (const auto* timeout = params.find("usertimeout");
        timeout != nullptr && !ServerState::seconds_of(*timeout)) {
        report_malformed("serverupdate", "whose \"usertimeout\" is no number of seconds");
        return;
    }
    on_serverupdate(params);
    publish_timing();
}

void TeamTalkServer::_handle_joined(TeamTalkServer& /*server*/, ParamMap& params) {
    if (need_id("joined", params, "chanid")) on_joined(params);
}

void TeamTalkServer::_handle_left(TeamTalkServer& /*server*/, ParamMap& params) {
    if (need_id("left", params, "chanid")) on_left(params);
}

void TeamTalkServer::_handle_addchannel(TeamTalkServer& /*server*/, const LineView& line) {
    if (need_id("addchannel", line, "chanid")) on_addchannel(line);
}

void TeamTalkServer::_handle_updatechannel(TeamTalkServer& /*server*/, ParamMap& params) {
    if (need_id("updatechannel", params, "chanid")) on_updatechannel(params);
}

void TeamTalkServer::_handle_removechannel(TeamTalkServer& /*server*/, ParamMap& params) {
    if (need_id("removechannel", params, "chanid")) on_removechannel(params);
}

void TeamTalkServer::_handle_loggedin(TeamTalkServer& /*server*/, const LineView& line) {
    if (need_id("loggedin", line, "userid")) on_loggedin(line);
}

void TeamTalkServer::_handle_loggedout(TeamTalkServer& /*server*/, ParamMap& params) {
    // Without a user id it is the client's own logout, as the server sends it.
    if (params.contains("userid") && !need_id("loggedout", params, "userid")) return;
    // When on_loggedout returns true, the object disconnects, and the loop ends at the top of its
    // next pass.
    if (on_loggedout(params)) disconnect();
}

void TeamTalkServer::_handle_adduser(TeamTalkServer& /*server*/, const LineView& line) {
    if (need_id("adduser", line, "userid")) on_adduser(line);
}

void TeamTalkServer::_handle_removeuser(TeamTalkServer& /*server*/, ParamMap& params) {
    if (need_id("removeuser", params, "userid")) on_removeuser(params);
}

void TeamTalkServer::_handle_updateuser(TeamTalkServer& /*server*/, ParamMap& params) {
    if (!need_id("updateuser", params, "userid")) return;
    on_updateuser(params);
    // Timing is derived anew after a user update, just as after accepted and serverupdate.
    publish_timing();
}

void TeamTalkServer::_handle_addfile(TeamTalkServer& /*server*/, ParamMap& params) {
    // An addfile event is passed on without any id check.
    on_addfile(params);
}

void TeamTalkServer::_handle_removefile(TeamTalkServer& /*server*/, ParamMap& params) {
    // The filename is checked before the channel id, so a removefile that lacks both reports only
    // the missing filename.
    if (!params.contains("filename")) {
        report_malformed("removefile", "without a \"filename\"");
        return;
    }
    if (need_id("removefile", params, "chanid")) on_removefile(params);
}

}  // namespace tt
