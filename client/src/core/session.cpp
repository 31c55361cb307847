/*
 * Turns the server's events into session state and reply outcomes, and carries the session's
 * public calls for connecting, logging in, sending and being driven by an event loop. Each event
 * passes through Impl::apply, which updates ServerState and feeds Replies with begin, end, ok and
 * error lines, while login_pending, login_accepted and login_error follow a login until its reply
 * ends. Every command line sent is queued in out and counted in Replies, so that an answer outside
 * a frame can be matched to the oldest command in flight. The driving calls wrap their work in run
 * with the current time. Calls made while impl.now is empty raise io_changed instead. Status
 * starts idle; start makes it connecting, and close_gracefully and disconnect lead to closing and
 * closed.
 */
#include "tt/session.hpp"

#include <algorithm>
#include <utility>

#include "codec/wire.hpp"
#include "core/session_impl.hpp"
#include "tt/line_writer.hpp"

namespace tt {

using detail::seconds;

// An event whose id field fails need_id changes nothing. The others go to the matching ServerState
// handler or Replies call, and "messagedeliver" returns before any of them.
void Session::Impl::apply(Event& event, Clock::time_point at) {
    const std::string_view name = event.name();
    // The events that change the session's state, by name; everything else only reaches the
    // subscribers.
    if (name == "messagedeliver") return;
    if (name == "addchannel") {
        if (need_id(name, event.line(), "chanid")) state.on_addchannel(event.line());
    } else if (name == "loggedin") {
        if (need_id(name, event.line(), "userid")) state.on_loggedin(event.line());
    } else if (name == "adduser") {
        if (need_id(name, event.line(), "userid")) state.on_adduser(event.line());
    } else if (name == "removeuser") {
        if (need_id(name, event.params(), "userid")) state.on_removeuser(event.params());
    } else if (name == "updateuser") {
        on_updateuser(event, at);
    } else if (name == "updatechannel") {
        if (need_id(name, event.line(), "chanid")) state.on_updatechannel(event.line());
    } else if (name == "removechannel") {
        // The channel is handed to keep_departed before on_removechannel runs, while state can
        // still answer get_channel for it.
        if (const auto chanid = need_id(name, event.params(), "chanid")) {
            keep_departed(name, state.get_channel(*chanid));
            state.on_removechannel(event.params());
        }
    } else if (name == "joined") {
        if (need_id(name, event.line(), "chanid")) state.on_joined(event.line());
    } else if (name == "left") {
        if (need_id(name, event.params(), "chanid")) state.on_left(event.params());
    } else if (name == "begin") {
        // A begin without an id is reported as malformed and opens no frame. With usertimeout 30
        // and limits.login 10, the frame has until at + 30 s to end.
        const auto* id = event.params().find("id");
        if (id == nullptr) return malformed(name, "without an \"id\"");
        state.on_begin(*id);
        // A reply has as long to end as the login reply has.
        replies.begin(*id, at + detail::seconds(
                                    std::max(self.limits.login, state.usertimeout().value_or(0))));
    } else if (name == "end") {
        on_end(event);
    } else if (name == "error") {
        on_error(event);
    } else if (name == "ok") {
        replies.answered();
    } else if (name == "accepted") {
        on_accepted(event, at);
    } else if (name == "serverupdate") {
        on_serverupdate(event, at);
    } else if (name == "loggedout") {
        on_loggedout(event);
    } else if (name == "kicked") {
        // Off the server: the logout that follows is no answer to a logout of the client's.
        if (!event.line().contains("chanid")) kicked_off = true;
    } else if (name == "addfile") {
        state.on_addfile(event.params());
    } else if (name == "removefile") {
        on_removefile(event);
    }
}

// An error without a usable "number" is dropped here.
void Session::Impl::on_error(Event& event) {
    auto& params = event.params();
    const auto number = need_id("error", params, "number");
    if (!number) return;
    const auto* message = params.find("message");
    const auto* param = params.find("param");
    ServerError error{*number, message != nullptr ? message->str() : std::string(),
                      param != nullptr ? std::optional(param->str()) : std::nullopt};
    const auto& current = state.current_id;
    // During a login whose frame id is 1 or not yet known, the error belongs to the login. refuse
    // still runs first, so the login line that sent_login put in flight is taken off in turn.
    const bool in_login = login_pending && (current == ParamValue(1) || current.empty());
    // Outside a frame it answers the oldest command in flight, the login's too.
    const bool taken = replies.refuse(error);
    // A login error is both kept for on_end and reported; any other error is reported only when no
    // completion handler took it.
    if (in_login) {
        if (!login_error) login_error = error;
    } else if (taken) {
        return;  // its completion handler hears of it
    }
    report(Diagnostic::server_error,
           "error (" + std::to_string(error.number) + "): " + quoted(error.message));
}

// An end for id 1 while a login waits completes the login itself, since Replies holds no handler
// for id 1.
void Session::Impl::on_end(Event& event) {
    const auto* id = event.params().find("id");
    if (id == nullptr) return malformed("end", "without an \"id\"");
    state.on_end(*id);
    if (*id == ParamValue(1) && login_pending) {
        replies.end(*id);  // closes the frame: no handler waits for id 1
        Reply reply;
        // Without an accepted event the login counts as refused, with the first error seen, or an
        // empty ServerError when none came.
        if (!login_accepted) {
            reply.status = Reply::Status::refused;
            reply.error = login_error.value_or(ServerError{});
        }
        complete_login(reply);
        return;
    }
    replies.end(*id);
}

// The login state is cleared, and on_login is moved out and emptied, before the handler runs. A
// handler that calls login() again therefore starts from fresh state that nothing here undoes
// afterwards.
void Session::Impl::complete_login(const Reply& reply) {
    login_pending = false;
    login_deadline.reset();
    login_unstamped = false;
    // A refused login (a second one, say: "already logged in") leaves the first one standing.
    if (reply.done()) logged_in = true;
    auto on_done = std::move(on_login);
    on_login = nullptr;
    if (on_done) on_done(reply);
}

void Session::Impl::on_accepted(Event& event, Clock::time_point at) {
    if (!need_id("accepted", event.line(), "userid")) return;
    // Only the reply to a login may change who this client is.
    if (!login_pending) return malformed("accepted", "outside a login");
    state.on_accepted(event.line());
    login_accepted = true;
    publish_timing(at);
}

// usertimeout is checked before on_serverupdate runs, so an update whose value is no number of
// seconds is reported and changes nothing at all.
void Session::Impl::on_serverupdate(Event& event, Clock::time_point at) {
    if (const auto* timeout = event.line().find("usertimeout");
        timeout != nullptr && !ServerState::seconds_of(LineView::decode(*timeout))) {
        return malformed("serverupdate", "whose \"usertimeout\" is no number of seconds");
    }
    state.on_serverupdate(event.line());
    publish_timing(at);
}

void Session::Impl::on_updateuser(Event& event, Clock::time_point at) {
    if (!need_id("updateuser", event.line(), "userid")) return;
    state.on_updateuser(event.line());
    publish_timing(at);
}

void Session::Impl::on_loggedout(Event& event) {
    auto& params = event.params();
    // Without a user id it is the client's own logout, as the server sends it.
    if (params.contains("userid") && !need_id("loggedout", params, "userid")) return;
    // A departing user other than this client, compared against state.me, is handed to
    // keep_departed before on_loggedout removes it.
    if (const auto userid = params.get_int("userid")) {
        if (state.me.get_int("userid") != userid) {
            keep_departed("loggedout", state.get_user(*userid));
        }
    }
    // When on_loggedout answers false, logged_in and the closing flags stay as they were.
    if (!state.on_loggedout(params)) return;
    logged_in = false;
    // The answer to the client's own logout leaves the connection open for another login;
    // any other (a kick off the server, which `kicked` announces) ends it, once the event's
    // subscribers have heard of it.
    if (logout_sent && !kicked_off) {
        logout_sent = false;
        state.forget_login();
    } else {
        close_after_event = true;
    }
}

void Session::Impl::on_removefile(Event& event) {
    auto& params = event.params();
    if (!params.contains("filename")) return malformed("removefile", "without a \"filename\"");
    if (need_id("removefile", params, "chanid")) state.on_removefile(params);
}

// ---- the session ----

Session::Session(std::string where)
    : where_(std::move(where)), impl_(std::make_unique<Impl>(*this)) {
    // Diagnostics raised by ServerState take the same path through Impl::report as the session's
    // own.
    impl_->state.report = [this](Diagnostic kind, std::string_view text) {
        impl_->report(kind, text);
    };
}

Session::~Session() {
    // A derived carrier has gone already: its hooks are not called from here.
    if (impl_->status != Status::closed && impl_->status != Status::idle) {
        // Status becomes closed before lose_all. A handler that sends from there finds the session
        // closed: plain send() returns silently, and send() with a completion is refused as not
        // connected.
        impl_->status = Status::closed;
        try {
            impl_->lose_all("the connection was closed");
        } catch (...) {
            // A handler's failure has no caller to reach from here.
        }
    }
}

CacheLimits& Session::cache_limits() noexcept {
    return impl_->state.cache_limits;
}

void Session::on_diagnostic(DiagnosticHandler handler) {
    impl_->diagnostic = std::move(handler);
}

Session::Status Session::status() const noexcept {
    return impl_->status;
}

// Only an idle session can start: a second start throws ConnectionError, even after the first has
// closed.
void Session::start(OnDone on_welcome) {
    if (impl_->status != Status::idle) {
        throw ConnectionError("cannot connect to " + where_ + ": this session has started before");
    }
    impl_->status = Status::connecting;
    impl_->on_welcome = std::move(on_welcome);
    impl_->silence = limits.silence_unknown;
}

void Session::handle_open(Clock::time_point now) {
    auto& impl = *impl_;
    // opened makes this run once per connection attempt, and the welcome timer counts from the
    // moment the transport opened.
    if (impl.status != Status::connecting || impl.opened) return;
    impl.run(now, [&] {
        impl.opened = true;
        impl.last_heard = now;
        impl.welcome_deadline = now + seconds(limits.welcome);
        impl.take_input(now);
    });
}

void Session::login(const Login& login, OnReply on_done) {
    auto& impl = *impl_;
    // Every refusal reaches on_done at once, and nothing is queued.
    const auto refuse_login = [&](Reply::Status status, std::string reason) {
        Reply reply;
        reply.status = status;
        reply.reason = std::move(reason);
        if (on_done) on_done(reply);
    };
    if (impl.status != Status::open) {
        return refuse_login(Reply::Status::not_logged_in,
                            "cannot log in to " + where_ + ": not connected");
    }
    std::string line;
    try {
        LineWriter(line, "login")
            .add("nickname", login.nickname)
            .add("username", login.username)
            .add("password", login.password)
            .add("clientname", login.client)
            .add("protocol", login.protocol)
            .add("version", login.version)
            .add("id", 1);
    } catch (const ArgumentError& e) {
        // A LineWriter that throws midway may already have written the password into line, so line
        // is wiped before returning.
        explicit_bzero(line.data(), line.size());
        return refuse_login(Reply::Status::invalid, e.what());
    }
    // The password is not kept once its line is on the wire.
    impl.out.hold_secret();
    impl.out.add(line, detail::LineKind::command, impl.now);
    // sent_login puts id 1 last among the commands in flight and drops any id that open() or
    // expect() gave for a line not yet counted.
    impl.replies.sent_login();
    explicit_bzero(line.data(), line.size());
    impl.login_pending = true;
    impl.login_accepted = false;
    impl.login_error.reset();
    impl.on_login = std::move(on_done);
    // With a current time the deadline is set here; limits.login 10 and usertimeout 30 give now +
    // 30 s. Without one, login_unstamped marks the deadline as not yet set, and io_changed is
    // raised.
    if (impl.now) {
        impl.login_deadline =
            *impl.now + seconds(std::max(limits.login, impl.state.usertimeout().value_or(0)));
    } else {
        impl.login_unstamped = true;
        io_changed();
    }
}

void Session::on_closed(OnDone on_closed) {
    impl_->on_closed = std::move(on_closed);
}

void Session::disconnect() {
    auto& impl = *impl_;
    if (impl.status == Status::closed) return;
    // An idle session has nothing to end, so it only becomes closed. A connecting one ends with a
    // ConnectionError as its failure, and an open or closing one ends with none.
    if (impl.status == Status::idle) {
        impl.status = Status::closed;
        return;
    }
    if (impl.status == Status::connecting) {
        impl.end(std::make_exception_ptr(
            ConnectionError("cannot connect to " + where_ + ": the connection was given up")));
        return;
    }
    impl.end(nullptr);
}

void Session::close_gracefully(double seconds_to_wait) {
    auto& impl = *impl_;
    // Only an open session closes gracefully; any other goes through disconnect. The wait of
    // seconds_to_wait begins only once handle_timeout finds all output gone.
    if (impl.status != Status::open) {
        disconnect();
        return;
    }
    impl.status = Status::closing;
    impl.close_seconds = seconds_to_wait;
    if (!impl.now) io_changed();
}

// ---- driving it ----

void Session::handle_input(std::string_view bytes, Clock::time_point now) {
    auto room = input_buffer(bytes.size());
    std::copy(bytes.begin(), bytes.end(), room.begin());
    handle_received(bytes.size(), now);
}

std::span<char> Session::input_buffer(std::size_t n) {
    return impl_->in.prepare(n);
}

void Session::handle_received(std::size_t n, Clock::time_point now) {
    auto& impl = *impl_;
    // On a closed or idle session the bytes are not even committed. A zero count returns right
    // after commit, so it neither refreshes last_heard nor reads input.
    if (impl.status == Status::closed || impl.status == Status::idle) return;
    impl.in.commit(n);
    if (n == 0) return;
    impl.run(now, [&] {
        impl.last_heard = now;
        impl.take_input(now);
    });
}

void Session::handle_input_end(Clock::time_point now) {
    auto& impl = *impl_;
    if (impl.status == Status::closed || impl.status == Status::idle) return;
    impl.run(now, [&] {
        impl.at_eof = true;
        impl.last_heard = now;
        impl.take_input(now);
    });
}

void Session::handle_failure(const std::exception_ptr& failure) {
    impl_->fail(failure);
}

void Session::handle_written(std::size_t n, Clock::time_point now) {
    impl_->out.consume(n, now);
}

void Session::handle_timeout(Clock::time_point now) {
    auto& impl = *impl_;
    if (impl.status == Status::closed || impl.status == Status::idle) return;
    impl.run(now, [&] {
        // Input is taken first, and timers run only if the status is still open or closing
        // afterwards, since take_input can change it.
        impl.take_input(now);
        if (impl.status == Status::open || impl.status == Status::closing) impl.timers(now);
        // With close_seconds 2 and output drained at t, shutdown begins at t, and disconnect comes
        // at the first timeout at or after t + 2 s.
        if (impl.status == Status::closing) {
            // Once everything has gone out, the writing direction ends, and the server has
            // its time to read the last lines and close.
            if (!impl.shutdown && impl.out.empty() && impl.out.waiting() == 0) {
                impl.shutdown = true;
                impl.close_deadline = now + seconds(impl.close_seconds);
            }
            if (impl.close_deadline && now >= *impl.close_deadline) disconnect();
        }
    });
}

std::string_view Session::poll_output() const noexcept {
    // After shutdown nothing more is offered for writing, even while out still holds bytes.
    if (impl_->status == Status::closed || impl_->shutdown) return {};
    return impl_->out.bytes();
}

std::optional<Session::Clock::time_point> Session::poll_timeout() const {
    return impl_->deadline();
}

bool Session::wants_input() const noexcept {
    const auto& impl = *impl_;
    // Connecting and closing sessions read until end of input. An open one stops reading while
    // paused, unless pause was given read_on.
    if (impl.at_eof) return false;
    return impl.status == Status::connecting || impl.status == Status::closing ||
           (impl.status == Status::open && (!impl.paused || impl.read_on));
}

bool Session::input_ended() const noexcept {
    return impl_->at_eof;
}

bool Session::poll_shutdown() const noexcept {
    return impl_->shutdown && impl_->status == Status::closing;
}

void Session::pause(bool read_on) noexcept {
    impl_->paused = true;
    impl_->read_on = read_on;
}

void Session::resume() noexcept {
    auto& impl = *impl_;
    if (!impl.paused) return;
    impl.paused = false;
    impl.read_on = false;
    // A complete line already buffered sets lines_waiting, so it is flagged without new bytes
    // arriving.
    impl.lines_waiting = impl.lines_waiting || impl.in.line_length() != 0;
}

bool Session::paused() const noexcept {
    return impl_->paused;
}

std::optional<std::string> Session::take_line(bool partial) {
    auto& impl = *impl_;
    // A complete line comes first. Failing that, every buffered byte is returned when partial is
    // asked or when MAX_LINE_BYTES have gathered without a line end; an empty buffer gives
    // nothing.
    if (const std::size_t n = impl.in.line_length()) return std::string(impl.in.take(n));
    // A peer that never ends its line still gets its bytes back, in pieces.
    if ((partial || impl.in.size() >= MAX_LINE_BYTES) && !impl.in.empty()) {
        return std::string(impl.in.take_all());
    }
    return std::nullopt;
}

// ---- events ----

Subscriber Session::subscribe(std::string_view event, Subscriber func) {
    return impl_->dispatcher.subscribe(event, std::move(func));
}

Registrar Session::subscribe(std::string_view event) {
    return {*this, std::string(event)};
}

void Session::unsubscribe(std::string_view event, const Subscriber& func) {
    impl_->dispatcher.unsubscribe(event, func);
}

void Session::on_every_event(std::function<void(Event&)> callback) {
    impl_->every_event = std::move(callback);
}

Subscriber Registrar::operator()(Subscriber func) const {
    return session_->subscribe(event_, std::move(func));
}

// ---- what the session knows ----

const ServerState& Session::state() const noexcept {
    return impl_->state;
}

std::optional<User> Session::user(Lookup id) const {
    return impl_->state.user(id);
}

std::optional<Channel> Session::channel(Lookup id) const {
    return impl_->state.channel(id);
}

bool Session::logging_in() const noexcept {
    return impl_->login_pending;
}

bool Session::logged_in() const noexcept {
    return impl_->logged_in;
}

// ---- the command limit ----

std::size_t Session::waiting_lines() const noexcept {
    return impl_->out.waiting();
}

std::size_t Session::drop_waiting(std::size_t keep) {
    return impl_->out.drop_waiting(keep);
}

Backlog Session::backlog() const noexcept {
    return impl_->out.backlog();
}

Session::DroppableLines::DroppableLines(Session& session) noexcept : session_(session) {
    // While a DroppableLines lives, send() queues lines as LineKind::droppable instead of command.
    session_.impl_->droppable = true;
}

Session::DroppableLines::~DroppableLines() {
    session_.impl_->droppable = false;
}

// ---- sending ----

void Session::send(std::string_view line) {
    auto& impl = *impl_;
    // A closed or closing session drops the line silently, while an idle or connecting one throws.
    if (impl.status == Status::closed || impl.status == Status::closing) return;
    if (impl.status != Status::open) throw ConnectionError("not connected to " + where_);
    std::string converted;
    // Each line feed becomes a carriage return in a copy that line then points at, leaving the
    // caller's text as it was.
    if (line.find('\n') != std::string_view::npos) {
        converted.assign(line);
        std::replace(converted.begin(), converted.end(), '\n', '\r');
        line = converted;
    }
    impl.out.add(line, impl.droppable ? detail::LineKind::droppable : detail::LineKind::command,
                 impl.now);
    // Replies matches answers outside a frame to the oldest counted command, and the pong that
    // answers a ping is no such answer, so a ping is not counted.
    if (line != "ping") impl.replies.sent();  // a pong answers a ping
    if (!impl.now) io_changed();
}

void Session::send(std::string_view line, Completion then) {
    auto& impl = *impl_;
    if (auto why = not_ready()) {
        Reply reply;
        reply.status = Reply::Status::not_logged_in;
        reply.reason = std::move(*why);
        refuse(std::move(then), std::move(reply));
        return;
    }
    // Only exactly "logout", or "logout" followed by a space, marks the client's own logout, whose
    // loggedout keeps the connection open; "logouts" does not match.
    if (line.starts_with("logout") && (line.size() == 6 || line[6] == ' ')) {
        impl.logout_sent = true;
    }
    const auto kind = impl.droppable ? detail::LineKind::droppable : detail::LineKind::command;
    // open() sets the id that the next sent() takes, so sent() follows at once, before any other
    // line is counted.
    if (then.has_handler()) {
        const std::int64_t id = impl.replies.open(then.take_handler());
        impl.out.add(line, id, kind, impl.now);
        impl.replies.sent();
    } else if (const ParamValue& id = then.id(); !id.empty()) {
        std::string with_id(line);
        try {
            detail::append_value(with_id.append(" id="), id);
        } catch (const ArgumentError& e) {
            Reply reply;
            reply.status = Reply::Status::invalid;
            reply.reason = std::string("id: ") + e.what();
            refuse(std::move(then), std::move(reply));
            return;
        }
        if (const auto* number = id.if_int()) impl.replies.expect(*number);
        impl.out.add(with_id, kind, impl.now);
        impl.replies.sent();
    } else {
        impl.out.add(line, kind, impl.now);
        impl.replies.sent();
    }
    if (!impl.now) io_changed();
}

void Session::refuse(Completion then, Reply reply) {
    // Without a handler, the refusal can only be reported as a diagnostic.
    if (then.has_handler()) {
        auto handler = then.take_handler();
        handler(reply);
        return;
    }
    impl_->report(Diagnostic::command_refused, "command not sent: " + reply.reason);
}

std::optional<std::string> Session::not_ready() const {
    const auto& impl = *impl_;
    // Not being connected is answered before not being logged in.
    if (impl.status != Status::open) return "not connected to " + where_;
    if (!impl.logged_in) return "not logged in to " + where_;
    return std::nullopt;
}

}  // namespace tt
