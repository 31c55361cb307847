#include "tt/core.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/outbox.hpp"
#include "core/replies.hpp"
#include "core/timing.hpp"
#include "core/transport.hpp"
#include "transport/line_buffer.hpp"
#include "tt/codec.hpp"
#include "tt/errors.hpp"
#include "tt/line_writer.hpp"

namespace tt {
namespace {

using Clock = Client::Clock;

// Reads of a 64 KiB chunk keep system calls few when a long login reply streams in; a step
// reads at most a few of them before it hands out what it has, so that a server that sends
// without pause never starves the rest of the loop.
constexpr std::size_t READ_CHUNK = std::size_t{64} * 1024;
constexpr int READS_PER_STEP = 4;
// Eleven days is a time-out without practical end, and keeps every deadline clear of overflow.
constexpr double LONGEST_SECONDS = 1e6;

Clock::duration seconds(double s) {
    const double clamped = s > 0 ? std::min(s, LONGEST_SECONDS) : 0.0;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(clamped));
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

std::string_view without_line_end(std::string_view line) noexcept {
    if (line.ends_with("\r\n")) line.remove_suffix(2);
    return line;
}

bool has_capital(std::string_view name) noexcept {
    return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

// ---- the state that the steps share ----

struct Client::Impl {
    explicit Impl(Client& client, std::unique_ptr<detail::Transport> link)
        : self(client), transport(std::move(link)) {}

    Client& self;
    std::unique_ptr<detail::Transport> transport;
    std::function<Clock::time_point()> clock;  // a test's; none: the steady clock
    detail::LineBuffer in;
    detail::Outbox out;
    detail::Replies replies;
    // The first failure of the program's own code (a subscriber, a handler) in this step: the
    // step ends after the event, and the failure reaches the caller of the step.
    std::exception_ptr user_failure;

    // Runs code of the program's inside a step: its failure is kept for the step's caller, and
    // no further event is handed out in this step.
    template <class F>
    void call_user(F&& code) {
        if (!in_step) {
            code();
            return;
        }
        try {
            code();
        } catch (...) {
            if (!user_failure) user_failure = std::current_exception();
        }
    }

    // The line being handed out: its view, its lower-cased event name and its parameters keep
    // their storage from line to line.
    LineView view;
    std::string lowered;
    ParamMap line_params;

    std::optional<Clock::time_point> welcome_deadline;
    double silence = 0;
    Clock::time_point last_heard{};
    std::optional<Clock::time_point> ping_due;
    Clock::time_point last_ping{};
    double interval = detail::DEFAULT_PING_SECONDS;

    std::optional<Clock::time_point> login_deadline;
    OnReply on_login;
    std::optional<ServerError> login_error;

    std::optional<Clock::time_point> close_deadline;
    double close_seconds = 0;

    // ---- flags, together: they pack ----
    bool open = false;  // the transport is open: bytes flow
    bool at_eof = false;
    bool write_waits_for_read = false;
    bool in_step = false;  // lines sent now join the bytes written at the end of the step
    bool pinging = false;
    bool login_accepted = false;
    bool logout_sent = false;    // the own logout went out: its loggedout keeps the connection
    bool finished = false;       // the writing direction has ended
    bool lines_waiting = false;  // whole lines were read and not yet handed out

    [[nodiscard]] std::string where() const {
        return self.host_ + " port " + std::to_string(self.port_);
    }

    // ---- bytes ----

    // Writes what the socket takes now.
    void flush(Clock::time_point now) {
        if (!open || finished || self.status_ == Status::closed) return;
        write_waits_for_read = false;
        while (!out.empty()) {
            const std::size_t n = transport->write(out.bytes());
            if (n == 0) {
                write_waits_for_read = transport->write_wants_read();
                return;
            }
            out.consume(n, now);
        }
    }

    // Reads what is there, a few chunks at most: true when bytes (or the end) came.
    bool read_in(Clock::time_point now) {
        bool got = false;
        for (int i = 0; i < READS_PER_STEP && !at_eof; ++i) {
            // One chunk a read. The first makes room for a chunk; the others fill the room
            // that is left, so the buffer grows only for a line longer than a chunk, never with
            // how far the server runs ahead.
            auto room = i == 0 ? in.prepare(READ_CHUNK) : in.room();
            if (room.empty()) break;
            const auto n = transport->read(room.first(std::min(room.size(), READ_CHUNK)));
            if (!n) break;
            got = true;
            last_heard = now;
            if (*n == 0) {
                at_eof = true;
                break;
            }
            in.commit(*n);
        }
        return got;
    }

    // ---- the welcome ----

    void take_welcome(Clock::time_point now) {
        std::string_view line;
        if (const std::size_t n = in.line_length()) {
            line = in.take(n);
        } else if (at_eof || now >= *welcome_deadline) {
            // A welcome without its line end is taken as it is at the deadline.
            line = in.take_all();
            if (line.empty()) {
                if (at_eof) throw EndOfStreamError(where() + " closed the connection");
                throw TimeoutError("Server failed to send welcome message in time");
            }
        } else {
            return;
        }
        if (!is_valid_utf8(line)) throw DecodeError("welcome line is not valid UTF-8");
        welcome_deadline.reset();
        auto [event, params] = parse_tt_message(line);
        if (event == "teamtalk") {
            // The welcome's keys count against the cache's bound as those of an update do.
            self.state_.server_params.clear();
            self.state_.on_serverupdate(params);
            pinging = true;
            ping_due = now;  // the first ping goes at once
        }
        publish_timing(now);
        self.status_ = Status::open;
        auto on_connected = std::move(self.on_connected_);
        if (on_connected) call_user([&] { on_connected(nullptr); });
    }

    // ---- timing ----

    // The server's `usertimeout` and the account's command limit set the ping interval, how
    // long the server may stay silent, and the pacing.
    void publish_timing(Clock::time_point now) {
        auto usertimeout = self.state_.usertimeout();
        if (usertimeout) usertimeout = std::min(*usertimeout, LONGEST_SECONDS);
        const auto limit = self.state_.command_limit().value_or(CommandLimit{});
        // A window past the longest time-out would overflow the clock's nanoseconds.
        const auto window = std::chrono::milliseconds(
            std::min(limit.milliseconds, static_cast<std::int64_t>(LONGEST_SECONDS * 1000)));
        out.set_limit(static_cast<std::size_t>(limit.commands), window);
        double next = detail::ping_interval(usertimeout);
        if (limit.commands != 0) {
            // Under a command limit a ping may wait up to one window for its turn: it is sent
            // that much earlier, so that the server still hears one within its time-out.
            const double wait =
                std::chrono::duration<double>(window + detail::Pacer::margin(window)).count();
            next = std::max(next - wait, next / 4);
        }
        interval = next;
        silence = usertimeout ? std::max(*usertimeout, 1.0) + self.limits.silence_margin
                              : self.limits.silence_unknown;
        // A shorter interval that is due already sends the next ping at once.
        if (pinging && ping_due && last_ping != Clock::time_point{}) {
            ping_due = std::max(now, last_ping + seconds(interval));
        }
    }

    void timers(Clock::time_point now) {
        if (pinging && ping_due && now >= *ping_due) {
            out.add("ping", detail::LineKind::ping, now);
            ping_due.reset();
        }
        out.release_due(now);
        // The next ping follows the last one by an interval from when it went: under a command
        // limit a ping may wait for its turn, and pings must not crowd the commands out.
        if (pinging && !ping_due && !out.ping_waiting()) {
            last_ping = now;
            ping_due = now + seconds(interval);
        }
        const auto silent_for = seconds(silence);
        if (const auto since = out.stalled_since(); since && now - *since >= silent_for) {
            throw TimeoutError(where() + " stopped answering: a write could not finish in time");
        }
        const bool reading = self.status_ == Status::open && !self.paused_;
        // A server that sends nothing at all while pings go out has stopped answering; what
        // waits on the socket counts, so it is read before the verdict.
        if (reading && pinging && now - last_heard >= silent_for) {
            if (!read_in(now)) {
                throw TimeoutError(where() + " stopped answering: nothing received for " +
                                   detail::seconds_text(silence) + " s");
            }
            lines_waiting = true;  // handed out at the next step, which is due at once
        }
        if (reading && login_deadline && now >= *login_deadline) {
            throw TimeoutError(where() + " did not finish the login reply in time");
        }
        if (const auto due = replies.frame_deadline(); reading && due && now >= *due) {
            // The frame is over: no later line belongs to it.
            self.state_.on_end(self.state_.current_id);
            call_user([&] { replies.expire(now); });
        }
    }

    [[nodiscard]] std::optional<Clock::time_point> deadline() const {
        std::optional<Clock::time_point> due;
        if (!open) due = transport->deadline();
        due = earliest(due, welcome_deadline);
        if (self.status_ == Status::closed || self.status_ == Status::idle) return std::nullopt;
        if (pinging) due = earliest(due, ping_due);
        due = earliest(due, out.next_turn());
        if (const auto since = out.stalled_since()) due = earliest(due, *since + seconds(silence));
        const bool reading = self.status_ == Status::open && !self.paused_;
        if (reading && pinging) due = earliest(due, last_heard + seconds(silence));
        if (reading && login_deadline) due = earliest(due, login_deadline);
        if (reading) due = earliest(due, replies.frame_deadline());
        // Lines already read wait to be handed out: at once.
        if (reading && lines_waiting) due = earliest(due, Clock::time_point{});
        due = earliest(due, close_deadline);
        // A graceful close ends the writing direction in a step once nothing waits to go out:
        // at once, where no write or turn under the command limit is still to come.
        if (self.status_ == Status::closing && !finished && out.empty() && out.waiting() == 0) {
            due = earliest(due, Clock::time_point{});
        }
        return due;
    }

    // ---- lines ----

    void hand_out(Clock::time_point now) {
        lines_waiting = false;
        while (self.status_ == Status::open) {
            if (self.paused_ || user_failure) {
                lines_waiting = in.line_length() != 0;
                return;
            }
            std::string_view line;
            switch (in.next_line(line)) {
                case detail::LineBuffer::Next::incomplete:
                    if (at_eof) {
                        // A line that lost its end is no line: acting on it could act on a
                        // cut-off id.
                        throw EndOfStreamError(where() + (in.empty()
                                                              ? " closed the connection"
                                                              : " closed the connection in the "
                                                                "middle of a line"));
                    }
                    return;
                case detail::LineBuffer::Next::overflow:
                    self.report(Diagnostic::overlong_line,
                                "dropped a line longer than " +
                                    std::to_string(detail::MAX_LINE_BYTES) + " bytes");
                    continue;
                case detail::LineBuffer::Next::line:
                    handle_line(line, now);
                    break;
            }
        }
    }

    void no_event() {
        if (!self.non_event_) return;
        line_params.clear();
        const LineView none;
        Event nothing({}, none, line_params);
        call_user([&] { self.non_event_(nothing); });
    }

    void handle_line(std::string_view line, Clock::time_point now) {
        if (without_line_end(line) == "pong") {
            no_event();
            return;
        }
        if (!is_valid_utf8(line)) {
            self.report(Diagnostic::undecodable_line,
                        "failed to decode line: " + quoted(without_line_end(line)));
            no_event();
            return;
        }
        view.parse(line);
        // Servers send event names in lower case: only another case is copied to lower it.
        std::string_view name = view.event();
        if (has_capital(name)) {
            lowered.assign(name);
            to_lower_ascii(lowered);
            name = lowered;
        }
        Event event(name, view, line_params);
        // The events of a reply that a completion handler waits for go into its reply.
        if (replies.collecting() && name != "end") replies.add(name, event.params());
        call_user([&] {
            apply(event, now);
            self.dispatcher_.dispatch(self, event);
            if (self.every_event_) self.every_event_(event);
        });
    }

    // ---- the client's own handling of events ----

    void malformed(std::string_view event, std::string_view why) const {
        self.report(Diagnostic::malformed_event,
                    "ignored a malformed event: " + std::string(event) + " " + std::string(why));
    }

    template <class Params>
    std::optional<std::int64_t> need_id(std::string_view event, const Params& params,
                                        std::string_view key) const {
        const auto number = params.get_int(key);
        if (!number) {
            malformed(event, "without a whole number under \"" + std::string(key) + "\"");
        }
        return number;
    }

    // Every handler still waiting, the login's included, hears that the connection is lost.
    void lose_all(const std::string& reason) {
        if (self.login_pending_) {
            Reply lost;
            lost.status = Reply::Status::lost;
            lost.lost_reason = reason;
            call_user([&] { complete_login(lost); });
        }
        if (replies.waiting() != 0) call_user([&] { replies.lose_all(reason); });
    }

    void apply(Event& event, Clock::time_point now);
    void on_error(Event& event);
    void on_end(Event& event);
    void on_accepted(Event& event, Clock::time_point now);
    void on_serverupdate(Event& event, Clock::time_point now);
    void on_loggedout(Event& event);
    void on_updateuser(Event& event, Clock::time_point now);
    void on_removefile(Event& event);
    void complete_login(const Reply& reply);
};

void Client::Impl::apply(Event& event, Clock::time_point now) {
    const std::string_view name = event.name();
    auto& state = self.state_;
    // The events that change the client's state, by name; everything else only reaches the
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
        on_updateuser(event, now);
    } else if (name == "updatechannel") {
        if (need_id(name, event.params(), "chanid")) state.on_updatechannel(event.params());
    } else if (name == "removechannel") {
        if (need_id(name, event.params(), "chanid")) state.on_removechannel(event.params());
    } else if (name == "joined") {
        if (need_id(name, event.params(), "chanid")) state.on_joined(event.params());
    } else if (name == "left") {
        if (need_id(name, event.params(), "chanid")) state.on_left(event.params());
    } else if (name == "begin") {
        const auto* id = event.params().find("id");
        if (id == nullptr) return malformed(name, "without an \"id\"");
        state.on_begin(*id);
        // A reply has as long to end as the login reply has.
        replies.begin(
            *id, now + seconds(std::max(self.limits.login, self.state_.usertimeout().value_or(0))));
    } else if (name == "end") {
        on_end(event);
    } else if (name == "error") {
        on_error(event);
    } else if (name == "ok") {
        replies.answered();
    } else if (name == "accepted") {
        on_accepted(event, now);
    } else if (name == "serverupdate") {
        on_serverupdate(event, now);
    } else if (name == "loggedout") {
        on_loggedout(event);
    } else if (name == "addfile") {
        state.on_addfile(event.params());
    } else if (name == "removefile") {
        on_removefile(event);
    }
}

void Client::Impl::on_error(Event& event) {
    auto& params = event.params();
    const auto number = need_id("error", params, "number");
    if (!number) return;
    const auto* message = params.find("message");
    const auto* param = params.find("param");
    ServerError error{*number, message != nullptr ? message->str() : std::string(),
                      param != nullptr ? std::optional(param->str()) : std::nullopt};
    const auto& current = self.state_.current_id;
    const bool in_login = self.login_pending_ && (current == ParamValue(1) || current.empty());
    // Outside a frame it answers the oldest command in flight, the login's too.
    const bool taken = replies.refuse(error);
    if (in_login) {
        if (!login_error) login_error = error;
    } else if (taken) {
        return;  // its completion handler hears of it
    }
    self.report(Diagnostic::server_error,
                "error (" + std::to_string(error.number) + "): " + quoted(error.message));
}

void Client::Impl::on_end(Event& event) {
    const auto* id = event.params().find("id");
    if (id == nullptr) return malformed("end", "without an \"id\"");
    self.state_.on_end(*id);
    if (*id == ParamValue(1) && self.login_pending_) {
        replies.end(*id);  // closes the frame: no handler waits for id 1
        Reply reply;
        if (!login_accepted) {
            reply.status = Reply::Status::refused;
            reply.error = login_error.value_or(ServerError{});
        }
        complete_login(reply);
        return;
    }
    replies.end(*id);
}

void Client::Impl::complete_login(const Reply& reply) {
    self.login_pending_ = false;
    login_deadline.reset();
    auto on_done = std::move(on_login);
    if (on_done) on_done(reply);
}

void Client::Impl::on_accepted(Event& event, Clock::time_point now) {
    auto& params = event.params();
    if (!need_id("accepted", params, "userid")) return;
    // Only the reply to a login may change who this client is.
    if (!self.login_pending_) return malformed("accepted", "outside a login");
    self.state_.on_accepted(params);
    login_accepted = true;
    publish_timing(now);
}

void Client::Impl::on_serverupdate(Event& event, Clock::time_point now) {
    auto& params = event.params();
    if (const auto* timeout = params.find("usertimeout");
        timeout != nullptr && !ServerState::seconds_of(*timeout)) {
        return malformed("serverupdate", "whose \"usertimeout\" is no number of seconds");
    }
    self.state_.on_serverupdate(params);
    publish_timing(now);
}

void Client::Impl::on_updateuser(Event& event, Clock::time_point now) {
    auto& params = event.params();
    if (!need_id("updateuser", params, "userid")) return;
    self.state_.on_updateuser(params);
    publish_timing(now);
}

void Client::Impl::on_loggedout(Event& event) {
    auto& params = event.params();
    // Without a user id it is the client's own logout, as the server sends it.
    if (params.contains("userid") && !need_id("loggedout", params, "userid")) return;
    if (!self.state_.on_loggedout(params)) return;
    // The answer to the client's own logout leaves the connection open for another login;
    // any other (a kick off the server) ends it.
    if (logout_sent) {
        logout_sent = false;
        self.state_.forget_login();
    } else {
        self.disconnect();
    }
}

void Client::Impl::on_removefile(Event& event) {
    auto& params = event.params();
    if (!params.contains("filename")) return malformed("removefile", "without a \"filename\"");
    if (need_id("removefile", params, "chanid")) self.state_.on_removefile(params);
}

// ---- the client ----

Client::Client(std::string host, std::uint16_t port, std::optional<TlsOptions> tls)
    : host_(std::move(host)), port_(port), tls_(std::move(tls)) {
    state_.report = [this](Diagnostic kind, std::string_view text) { report(kind, text); };
}

Client::Client(std::string host, std::uint16_t port, std::unique_ptr<detail::Transport> transport)
    : Client(std::move(host), port) {
    impl_ = std::make_unique<Impl>(*this, std::move(transport));
}

Client::~Client() {
    try {
        disconnect();
    } catch (...) {
        // A handler's failure has no caller to reach from here.
    }
}

void Client::use_clock(std::function<Clock::time_point()> clock) {
    impl_->clock = std::move(clock);
}

Clock::time_point Client::now() const {
    return impl_ && impl_->clock ? impl_->clock() : Clock::now();
}

void Client::report(Diagnostic kind, std::string_view text) const {
    if (!diagnostic_) return;
    if (impl_) {
        impl_->call_user([&] { diagnostic_(kind, text); });
    } else {
        diagnostic_(kind, text);
    }
}

void Client::connect(OnDone on_connected) {
    if (status_ != Status::idle) {
        throw ConnectionError("cannot connect to " + host_ + " port " + std::to_string(port_) +
                              ": this client has connected before");
    }
    if (!impl_) {
        impl_ = std::make_unique<Impl>(*this, detail::make_transport(host_, port_, tls_, limits));
    }
    on_connected_ = std::move(on_connected);
    status_ = Status::connecting;
    impl_->silence = limits.silence_unknown;
    const auto now = this->now();
    try {
        impl_->transport->start(now);
    } catch (const Error&) {
        fail(std::current_exception());
        return;
    }
    step(false, false, now);
    if (io_changed_) io_changed_();
}

void Client::login(const Login& login, OnReply on_done) {
    if (status_ != Status::open) {
        throw ConnectionError("cannot log in to " + impl_->where() + ": not connected");
    }
    std::string line;
    LineWriter(line, "login")
        .add("nickname", login.nickname)
        .add("username", login.username)
        .add("password", login.password)
        .add("clientname", login.client)
        .add("protocol", login.protocol)
        .add("version", login.version)
        .add("id", 1);
    const auto now = this->now();
    auto& impl = *impl_;
    // The password is not kept once its line is on the wire.
    impl.out.hold_secret();
    impl.out.add(line, detail::LineKind::command, now);
    impl.replies.sent_login();
    explicit_bzero(line.data(), line.size());
    login_pending_ = true;
    impl.login_accepted = false;
    impl.login_error.reset();
    impl.on_login = std::move(on_done);
    impl.login_deadline = now + seconds(std::max(limits.login, state_.usertimeout().value_or(0)));
    if (impl.in_step) return;
    try {
        impl.flush(now);
    } catch (const Error&) {
        fail(std::current_exception());
        throw;
    }
    if (io_changed_) io_changed_();
}

void Client::send(std::string_view line) {
    if (status_ == Status::closed || status_ == Status::closing) return;
    if (status_ != Status::open) {
        throw ConnectionError("not connected to " + host_ + " port " + std::to_string(port_));
    }
    std::string converted;
    if (line.find('\n') != std::string_view::npos) {
        converted.assign(line);
        std::replace(converted.begin(), converted.end(), '\n', '\r');
        line = converted;
    }
    auto& impl = *impl_;
    const auto now = this->now();
    impl.out.add(line, droppable_ ? detail::LineKind::droppable : detail::LineKind::command, now);
    if (line != "ping") impl.replies.sent();  // a pong answers a ping
    // Inside a step the line goes with the others at its end; under a command limit at once,
    // so that it counts from when it went.
    if (impl.in_step && !impl.out.limited()) return;
    try {
        impl.flush(now);
    } catch (const Error&) {
        fail(std::current_exception());
        throw;
    }
    if (!impl.in_step && io_changed_) io_changed_();
}

std::size_t Client::waiting_lines() const noexcept {
    return impl_ ? impl_->out.waiting() : 0;
}

std::size_t Client::drop_waiting(std::size_t keep) {
    return impl_ ? impl_->out.drop_waiting(keep) : 0;
}

Backlog Client::backlog() const noexcept {
    return impl_ ? impl_->out.backlog() : Backlog{};
}

std::int64_t Client::open_reply(OnReply on_reply) {
    return impl_->replies.open(std::move(on_reply));
}

void Client::cancel_reply(std::int64_t id) noexcept {
    if (impl_) impl_->replies.cancel(id);
}

void Client::expect_reply(std::int64_t id) {
    if (impl_) impl_->replies.expect(id);
}

void Client::logging_out() {
    if (impl_) impl_->logout_sent = true;
}

void Client::pause() noexcept {
    paused_ = true;
}

void Client::resume() noexcept {
    paused_ = false;
}

Client::Io Client::io() const {
    Io io;
    if (!impl_ || status_ == Status::closed || status_ == Status::idle) return io;
    const auto& impl = *impl_;
    io.fd = impl.transport->fd();
    io.generation = impl.transport->generation();
    io.deadline = impl.deadline();
    if (!impl.open) {
        io.read = impl.transport->wants_read();
        io.write = impl.transport->wants_write();
        return io;
    }
    io.read = status_ == Status::connecting || status_ == Status::closing || !paused_ ||
              impl.write_waits_for_read;
    io.write = !impl.finished && !impl.out.empty() && !impl.write_waits_for_read;
    return io;
}

void Client::on_readable(Clock::time_point now) {
    step(true, false, now);
}

void Client::on_writable(Clock::time_point now) {
    step(false, true, now);
}

void Client::on_timer(Clock::time_point now) {
    step(false, false, now);
}

void Client::step(bool readable, bool writable, Clock::time_point now) {
    if (!impl_ || status_ == Status::closed || status_ == Status::idle) return;
    auto& impl = *impl_;
    impl.in_step = true;
    // The step ends here whatever happens; a failure of the program's code goes on to the
    // caller once the step is whole.
    struct End {
        Impl& impl;
        ~End() noexcept(false) {
            impl.in_step = false;
            if (auto failure = std::exchange(impl.user_failure, nullptr);
                failure && std::uncaught_exceptions() == 0) {
                std::rethrow_exception(failure);
            }
        }
    } end{impl};
    try {
        if (!impl.open) {
            if (!impl.transport->advance(now)) return;
            impl.open = true;
            impl.last_heard = now;
            impl.welcome_deadline = now + seconds(limits.welcome);
            readable = true;
        }
        (void)writable;
        impl.out.release_due(now);
        impl.flush(now);
        const bool reading = status_ == Status::connecting || status_ == Status::closing ||
                             (status_ == Status::open && !paused_);
        if (reading && (readable || impl.transport->buffered() || impl.write_waits_for_read)) {
            impl.read_in(now);
        }
        if (status_ == Status::connecting) impl.take_welcome(now);
        if (status_ == Status::open) impl.hand_out(now);
        if (status_ == Status::open || status_ == Status::closing) impl.timers(now);
        impl.flush(now);
        if (status_ == Status::closing) {
            impl.in.take_all();  // what the server still sends is dropped
            // Once everything has gone out, the writing direction ends, and the server has
            // its time to read the last lines and close.
            if (!impl.finished && impl.out.empty() && impl.out.waiting() == 0) {
                impl.transport->finish();
                impl.finished = true;
                impl.close_deadline = now + seconds(impl.close_seconds);
            }
            if (impl.at_eof || (impl.close_deadline && now >= *impl.close_deadline)) {
                disconnect();
                return;
            }
        }
    } catch (const Error&) {
        fail(std::current_exception());
    }
}

std::optional<std::string> Client::take_piece(Clock::time_point now, bool at_deadline) {
    auto& impl = *impl_;
    try {
        impl.read_in(now);
    } catch (const Error&) {
        fail(std::current_exception());
        throw;
    }
    if (const std::size_t n = impl.in.line_length()) return std::string(impl.in.take(n));
    if (impl.at_eof) {
        if (impl.in.empty()) throw EndOfStreamError(impl.where() + " closed the connection");
        return std::string(impl.in.take_all());
    }
    // A peer that never ends its line still gets its bytes back, in pieces.
    if (at_deadline || impl.in.size() >= detail::MAX_LINE_BYTES) {
        return std::string(impl.in.take_all());
    }
    return std::nullopt;
}

void Client::fail(std::exception_ptr failure) {
    if (status_ == Status::closed) return;
    auto done = status_ == Status::connecting ? std::move(on_connected_) : std::move(on_closed_);
    status_ = Status::closed;
    auto& impl = *impl_;
    impl.transport->close();
    impl.out.clear();
    std::string reason = "the connection failed";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        // A failure of no known kind keeps the plain reason.
    }
    impl.lose_all(reason);
    if (done) impl.call_user([&] { done(failure); });
}

void Client::disconnect() {
    if (status_ == Status::closed || status_ == Status::idle) {
        status_ = Status::closed;
        return;
    }
    auto& impl = *impl_;
    const bool connecting = status_ == Status::connecting;
    if (impl.open && !impl.finished) {
        // What was sent is not lost to the end of the connection, as far as the socket takes
        // it now.
        try {
            impl.flush(now());
        } catch (const Error&) {
            // The connection is over either way.
        }
    }
    // A loop that waits on the descriptor hears that there is none now; inside a step it reads
    // io() afterwards anyway.
    const bool tell = !impl.in_step && io_changed_;
    if (connecting) {
        fail(std::make_exception_ptr(ConnectionError("cannot connect to " + impl.where() +
                                                     ": the connection was given up")));
    } else {
        status_ = Status::closed;
        impl.transport->close();
        impl.out.clear();
        impl.lose_all("the connection was given up");
        auto on_closed = std::move(on_closed_);
        if (on_closed) impl.call_user([&] { on_closed(nullptr); });
    }
    if (tell && io_changed_) io_changed_();
}

void Client::close_gracefully(double seconds_to_wait) {
    if (status_ != Status::open) {
        disconnect();
        return;
    }
    status_ = Status::closing;
    impl_->close_seconds = seconds_to_wait;
    if (!impl_->in_step && io_changed_) io_changed_();
}

}  // namespace tt
