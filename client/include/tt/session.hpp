// Session: the TeamTalk 5 protocol of one client, without I/O.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tt/commands.hpp"
#include "tt/diagnostics.hpp"
#include "tt/events.hpp"
#include "tt/limits.hpp"
#include "tt/lookup.hpp"
#include "tt/reply.hpp"
#include "tt/server_state.hpp"
#include "tt/subscriber.hpp"
#include "tt/text.hpp"
#include "tt/views.hpp"

namespace tt {

/// @addtogroup clients
/// @{

/// What a login sends. Texts as for commands (see Text): in wire form, or Plain.
struct Login {
    /// The nickname that others see.
    Text nickname;
    /// The account's name and password.
    ///@{
    Text username;
    Text password;
    ///@}
    /// The client's name, as the server shows it to administrators.
    Text client;
    /// The protocol version that the client speaks.
    Text protocol = "5.6";
    /// The client's own version.
    Text version = "1.0";
};

/// The protocol of one client of one TeamTalk 5 server, with no I/O of its own: it owns no
/// descriptor, no resolver, no TLS and no clock. Bytes come in through handle_input(), bytes to
/// write come out of poll_output(), time passes through handle_timeout() when poll_timeout()
/// says, and everything else is events, completion handlers and a closed notice. The welcome,
/// the login, the keep-alive, the liveness check, the login's time limit, pacing under the
/// account's command limit, every command and the cache all live here; Client carries a
/// session over a socket, and a program can carry one over any byte stream of its own (a
/// socketpair, its own TLS stream, a recorded file).
///
/// Driving it: start() once the stream is being made, handle_open() once it is open; then feed
/// what the stream reads to handle_input() (or read straight into input_buffer() and call
/// handle_received()), the end of the stream to handle_input_end(), a failure of the stream
/// to handle_failure(); write poll_output() and report what went with handle_written(); call
/// handle_timeout() when poll_timeout() comes. After every call, and after a command of the
/// program's, look at poll_output() and poll_timeout() again. When status() turns closed, the
/// stream is done with: close it.
///
/// Every call that takes a time takes `now` on the steady clock. Everything happens on the
/// thread that drives the session: subscribers, completion handlers and the other callbacks
/// run inside the calls above. A Session is not safe to use from two threads at once. It
/// serves one connection; once closed it stays closed.
class Session : public ClientCommands {
  public:
    /// The clock of every deadline and of the calls that take a time.
    using Clock = std::chrono::steady_clock;
    /// The outcome of the welcome, or the end of a connection: nullptr for success or a clean
    /// end, else the failure (ConnectionError, TimeoutError, EndOfStreamError, DecodeError).
    using OnDone = std::function<void(std::exception_ptr failure)>;

    /// A session that names the server `where` in its messages ("tt.example.org port 10333").
    explicit Session(std::string where = "the server");
    /// Ends the session at once; handlers still waiting hear that it was lost.
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // ---- settings, before start() ----

    /// How long to wait for the server at each step.
    TimeLimits limits;
    /// How much the cache keeps at most of what the server announces (see CacheLimits).
    [[nodiscard]] CacheLimits& cache_limits() noexcept;
    /// Where diagnostics go (see Diagnostic); the default is print_diagnostic(), an empty
    /// handler drops them.
    void on_diagnostic(DiagnosticHandler handler);
    /// How the session names its server in messages.
    [[nodiscard]] const std::string& where() const noexcept { return where_; }

    // ---- the connection ----

    /// Where the session stands.
    enum class Status {
        idle,        ///< constructed, not yet started
        connecting,  ///< the stream is being made, or the welcome is awaited
        open,        ///< welcomed: lines flow
        closing,     ///< close_gracefully(): what waits is written, then the stream ends
        closed,      ///< ended, for good
    };
    /// Where the session stands now.
    [[nodiscard]] Status status() const noexcept;

    /// The stream is being made: `on_welcome` is called once, with nullptr when the welcome has
    /// come (the keep-alive starts then), or with the failure (handle_failure(), no welcome in
    /// time, the stream's end, a welcome that is not UTF-8). Throws ConnectionError when the
    /// session is not idle.
    void start(OnDone on_welcome);
    /// The stream is open at `now`: the welcome's time limit starts.
    void handle_open(Clock::time_point now);
    /// Sends the login line (id 1). `on_done` is called once: once the reply has ended, done
    /// when the server accepted the login, refused (with its error, if it sent one) otherwise;
    /// lost with the connection; or at once, not_logged_in before the welcome or invalid for a
    /// text that is not valid wire form (nothing is sent then).
    void login(const Login& login, OnReply on_done);
    /// `on_closed` is called once when an open session ends: with nullptr after disconnect(),
    /// close_gracefully() or the server's logout of this client, else with the failure.
    void on_closed(OnDone on_closed);
    /// Ends the session at once. The bytes that poll_output() held are dropped.
    void disconnect();
    /// Ends the session the polite way: what waits under the command limit goes out as its
    /// turn comes, then poll_shutdown() asks for the writing direction to end, and what the
    /// server still sends is read and dropped until it closes or `seconds` pass.
    void close_gracefully(double seconds = 2.0);

    // ---- driving it ----

    /// Bytes read from the stream at `now`: the session hands out the whole lines among them.
    void handle_input(std::string_view bytes, Clock::time_point now);
    /// Room to read up to `n` bytes straight into, which spares handle_input()'s copy; tell
    /// handle_received() how many came. Valid until the next call into the session.
    [[nodiscard]] std::span<char> input_buffer(std::size_t n);
    /// `n` bytes came into input_buffer() at `now`.
    void handle_received(std::size_t n, Clock::time_point now);
    /// The stream's end: the server closed it at `now`.
    void handle_input_end(Clock::time_point now);
    /// The stream failed (a read or write error, a failed handshake): the session ends with
    /// `failure`.
    void handle_failure(const std::exception_ptr& failure);
    /// `n` bytes of poll_output() were written at `now`.
    void handle_written(std::size_t n, Clock::time_point now);
    /// The time is `now`: the timers that are due run (pings, the turns of waiting lines, the
    /// time limits, and lines read and not yet handed out).
    void handle_timeout(Clock::time_point now);

    /// The bytes to write now; empty when none wait.
    [[nodiscard]] std::string_view poll_output() const noexcept;
    /// When handle_timeout() is next due; nothing when no timer runs.
    [[nodiscard]] std::optional<Clock::time_point> poll_timeout() const;
    /// True when the session takes input now: false while paused, and once closed.
    [[nodiscard]] bool wants_input() const noexcept;
    /// True once the stream's end has come in (handle_input_end()).
    [[nodiscard]] bool input_ended() const noexcept;
    /// True once a graceful close wants the writing direction of the stream to end.
    [[nodiscard]] bool poll_shutdown() const noexcept;

    /// Stops handing out events (after the one being handed out) until resume(): the keep-alive
    /// and writes go on, and no verdict on the server's silence is made meanwhile (once
    /// resumed, what the server sent during the pause counts as heard). Input stops
    /// (wants_input() turns false, so what the server sends waits in the stream), or, with
    /// `read_on`, still comes in and waits for take_line() or resume().
    void pause(bool read_on = false) noexcept;
    /// Hands out events again (at the next handle_timeout(), which is due at once).
    void resume() noexcept;
    /// True between pause() and resume().
    [[nodiscard]] bool paused() const noexcept;
    /// While paused: takes the first whole line that waits, CR LF included, without handing it
    /// out; with `partial`, takes what waits even without a line end. Nothing when nothing
    /// waits. For a loop that reads lines itself.
    [[nodiscard]] std::optional<std::string> take_line(bool partial = false);

    // ---- events ----

    /// Registers `func` for `event` (ASCII case does not matter); the session's own handling of
    /// an event (its cache, its login) comes before every subscriber of it.
    Subscriber subscribe(std::string_view event, Subscriber func);
    /// A registrar that registers what it is given for `event`.
    [[nodiscard]] Registrar subscribe(std::string_view event);
    /// Registers `func`, called as `func(session, event)` with each event of type `T` (see
    /// tt/events.hpp): `session.subscribe<tt::TextMessage>([](tt::Session& s, const
    /// tt::TextMessage& m) { ... })`.
    template <class T, class F>
    requires std::invocable<F&, Session&, const T&> Subscriber subscribe(F func) {
        return subscribe(T::EVENT,
                         Subscriber([func = std::move(func)](Session& s, Event& e) mutable {
                             if (auto typed = s.as<T>(e)) func(s, *typed);
                         }));
    }
    /// Removes the first registration of `func`; throws MissingKeyError when `event` has no
    /// list, NotFoundError when the list holds no equal subscriber.
    void unsubscribe(std::string_view event, const Subscriber& func);
    /// The same for a subscriber of a typed event.
    template <class T>
    void unsubscribe(const Subscriber& func) {
        unsubscribe(T::EVENT, func);
    }
    /// `event` read as a typed event `T`; nothing when it is not one (another event, or one
    /// about a user or channel that the cache does not hold).
    template <class T>
    [[nodiscard]] std::optional<T> as(Event& event) const;
    /// Called for every line after its subscribers, and with an event without name for a line
    /// that is no event (a pong, a line that is not UTF-8).
    void on_every_event(std::function<void(Event&)> callback);

    // ---- what the session knows ----

    /// The cache of the server's state: lookups, the own record, the server's properties.
    [[nodiscard]] const ServerState& state() const noexcept;
    /// The first cached user, channel or file that `id` names, as a view; nothing when none
    /// does. A file is looked for in `channel`.
    ///@{
    [[nodiscard]] std::optional<User> user(Lookup id) const;
    [[nodiscard]] std::optional<Channel> channel(Lookup id) const;
    ///@}
    /// True between a login line and the end of its reply.
    [[nodiscard]] bool logging_in() const noexcept;
    /// True once the server has accepted a login, until the own logout or the end.
    [[nodiscard]] bool logged_in() const noexcept;

    // ---- the command limit ----

    /// How many lines wait for their turn under the account's command limit, or for a server
    /// that reads slowly.
    [[nodiscard]] std::size_t waiting_lines() const noexcept;
    /// Drops the oldest waiting lines that were sent as droppable until at most `keep` wait, and
    /// answers how many it dropped.
    std::size_t drop_waiting(std::size_t keep);
    /// What waits to be written, and how many droppable lines the byte bound has cost (see
    /// Backlog).
    [[nodiscard]] Backlog backlog() const noexcept;
    /// While the guard lives, the lines sent are droppable.
    class DroppableLines {
      public:
        /// Marks the lines that `session` sends from now on as droppable.
        explicit DroppableLines(Session& session) noexcept;
        ~DroppableLines();
        DroppableLines(const DroppableLines&) = delete;
        DroppableLines& operator=(const DroppableLines&) = delete;

      private:
        Session& session_;
    };

    // ---- sending ----

    /// Writes `line` with CR LF (a line feed in it becomes a CR), after what waits. Nothing
    /// once closing or closed; throws ConnectionError before the session is open.
    void send(std::string_view line) override;
    /// A command's line with what `then` asks (see ClientCommands::send()).
    void send(std::string_view line, Completion then) override;
    /// Hands `then` the library's refusal `reply` (see ClientCommands::refuse()).
    void refuse(Completion then, Reply reply) override;
    /// Not connected, not logged in, or nothing (see ClientCommands::not_ready()).
    [[nodiscard]] std::optional<std::string> not_ready() const override;

  protected:
    /// The cache, for the commands.
    [[nodiscard]] const ServerState& command_state() const override { return state(); }

  private:
    struct Impl;

    // Told when poll_output() or poll_timeout() changed outside a handle_*() call (a command of
    // the program's), and, when the session ends, before on_closed is called, so that whoever
    // carries the stream releases it first. Client carries it.
    virtual void io_changed() {}
    virtual void ending() {}

    std::string where_;
    std::unique_ptr<Impl> impl_;
};

// The typed events that as() reads.
///@cond
template <>
std::optional<TextMessage> Session::as<TextMessage>(Event& event) const;
template <>
std::optional<UserLoggedIn> Session::as<UserLoggedIn>(Event& event) const;
template <>
std::optional<UserLoggedOut> Session::as<UserLoggedOut>(Event& event) const;
template <>
std::optional<UserJoined> Session::as<UserJoined>(Event& event) const;
template <>
std::optional<UserLeft> Session::as<UserLeft>(Event& event) const;
template <>
std::optional<UserUpdated> Session::as<UserUpdated>(Event& event) const;
template <>
std::optional<ChannelAdded> Session::as<ChannelAdded>(Event& event) const;
template <>
std::optional<ChannelUpdated> Session::as<ChannelUpdated>(Event& event) const;
template <>
std::optional<ChannelRemoved> Session::as<ChannelRemoved>(Event& event) const;
template <>
std::optional<Joined> Session::as<Joined>(Event& event) const;
template <>
std::optional<Left> Session::as<Left>(Event& event) const;
template <>
std::optional<Kicked> Session::as<Kicked>(Event& event) const;
template <>
std::optional<LoggedOut> Session::as<LoggedOut>(Event& event) const;
template <>
std::optional<ServerUpdated> Session::as<ServerUpdated>(Event& event) const;
template <>
std::optional<FileAdded> Session::as<FileAdded>(Event& event) const;
template <>
std::optional<FileRemoved> Session::as<FileRemoved>(Event& event) const;
///@endcond

/// @}

}  // namespace tt
