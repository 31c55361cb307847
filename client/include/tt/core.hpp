// Client: one client of one TeamTalk 5 server, as a state machine that never blocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tt/commands.hpp"
#include "tt/diagnostics.hpp"
#include "tt/dispatcher.hpp"
#include "tt/limits.hpp"
#include "tt/lookup.hpp"
#include "tt/reply.hpp"
#include "tt/server_state.hpp"
#include "tt/subscriber.hpp"
#include "tt/text.hpp"
#include "tt/tls.hpp"
#include "tt/views.hpp"

namespace tt {

namespace detail {
class Transport;
class ClientTest;
}  // namespace detail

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

/// The client of one TeamTalk 5 server as a state machine that makes no blocking call and
/// starts no thread: name resolution, connecting, the TLS handshake, the welcome, the login,
/// the keep-alive, the liveness check, the login's time limit and the pacing under a command
/// limit are all steps or timers of it, driven by the program's own event loop.
///
/// The loop asks io() what to wait for: the descriptor, whether to wait for it to become
/// readable or writable, and the next deadline. It calls on_readable(), on_writable() or
/// on_timer() when that happens, and io() again after every call, since the descriptor
/// changes as the connection is made (its `generation` tells). A call made from elsewhere that
/// changes io() (a command, disconnect()) is told through on_io_changed().
///
/// Everything happens on the thread that drives it: subscribers, completion handlers and the
/// other callbacks run inside the calls above. A Client is not safe to use from two threads
/// at once. It serves one connection; once closed it stays closed.
class Client final : public ClientCommands {
  public:
    /// The clock of every deadline and of the calls that take a time.
    using Clock = std::chrono::steady_clock;
    /// What subscribe() registers (see BasicSubscriber).
    using Subscriber = BasicSubscriber<Client>;
    /// The outcome of connecting, or the end of a connection: nullptr for success or a clean
    /// end, else the failure (ConnectionError, TimeoutError, EndOfStreamError, DecodeError).
    using OnDone = std::function<void(std::exception_ptr failure)>;

    /// Opens nothing yet. With `tls` the connection is a TLS session, otherwise plain TCP.
    explicit Client(std::string host, std::uint16_t port = 10333,
                    std::optional<TlsOptions> tls = std::nullopt);
    /// Closes the connection at once; handlers still waiting hear that it was lost.
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // ---- settings, before connect() ----

    /// How long to wait for the server at each step.
    TimeLimits limits;
    /// How much the cache keeps at most of what the server announces (see CacheLimits).
    [[nodiscard]] CacheLimits& cache_limits() noexcept { return state_.cache_limits; }
    /// Where diagnostics go (see Diagnostic); the default is print_diagnostic(), an empty
    /// handler drops them.
    void on_diagnostic(DiagnosticHandler handler) { diagnostic_ = std::move(handler); }

    /// The server's address, as given to the constructor.
    ///@{
    [[nodiscard]] const std::string& host() const noexcept { return host_; }
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    ///@}

    // ---- the connection ----

    /// Where the connection stands.
    enum class Status {
        idle,        ///< constructed, not yet connecting
        connecting,  ///< resolving, connecting, in the TLS handshake or waiting for the welcome
        open,        ///< welcomed: lines flow
        closing,     ///< close_gracefully(): what waits is written, then the connection ends
        closed,      ///< ended, for good
    };
    /// Where the connection stands now.
    [[nodiscard]] Status status() const noexcept { return status_; }

    /// Starts making the connection. `on_connected` is called once: with nullptr when the
    /// welcome has come (keep-alive pings start then), or with the failure. Throws
    /// ConnectionError when the client is not idle.
    void connect(OnDone on_connected);
    /// Sends the login line (id 1). `on_done` is called once the reply has ended: done when the
    /// server accepted the login, refused (with its error, if it sent one) otherwise, or lost.
    /// Throws ArgumentError for a text that is not valid wire form (nothing is sent).
    void login(const Login& login, OnReply on_done);
    /// `on_closed` is called once when an open connection ends: with nullptr after disconnect(),
    /// close_gracefully() or the server's logout of this client, else with the failure.
    void on_closed(OnDone on_closed) { on_closed_ = std::move(on_closed); }
    /// Ends the connection at once (the lines already written are not lost to the server, as far
    /// as one write that does not wait can tell).
    void disconnect();
    /// Ends the connection the polite way: what waits under the command limit goes out as its
    /// turn comes, then the writing direction ends, and what the server still sends is read and
    /// dropped until it closes or `seconds` pass.
    void close_gracefully(double seconds = 2.0);

    // ---- driving it ----

    /// What the program's loop waits for.
    struct Io {
        int fd = -1;         ///< the descriptor, or -1 when there is none (idle or closed)
        bool read = false;   ///< wait for it to become readable
        bool write = false;  ///< wait for it to become writable
        /// When on_timer() is due; nothing when no timer runs.
        std::optional<Clock::time_point> deadline;
        /// Changes whenever the descriptor is replaced.
        std::uint64_t generation = 0;
    };
    /// What to wait for now; ask again after every call into the client.
    [[nodiscard]] Io io() const;

    /// The descriptor became readable or writable, or the deadline passed: the client takes
    /// the steps that are due (reads and hands out events, writes what waits, runs its timers).
    ///@{
    void on_readable() { on_readable(now()); }
    void on_writable() { on_writable(now()); }
    void on_timer() { on_timer(now()); }
    ///@}
    /// The same at a given time, for a loop that has read the clock already.
    ///@{
    void on_readable(Clock::time_point now);
    void on_writable(Clock::time_point now);
    void on_timer(Clock::time_point now);
    ///@}
    /// Called when io() may have changed outside the calls above: after connect(), a command,
    /// close_gracefully() or disconnect() made from outside them (pause() and resume() are not
    /// told: the loop re-reads io() after them).
    void on_io_changed(std::function<void()> changed) { io_changed_ = std::move(changed); }

    /// Stops reading and handing out events (after the one being handed out) until resume():
    /// the keep-alive and writes go on, and no silence is held against the server meanwhile.
    void pause() noexcept;
    /// Reads and hands out events again.
    void resume() noexcept;
    /// True between pause() and resume().
    [[nodiscard]] bool paused() const noexcept { return paused_; }

    // ---- events ----

    /// Registers `func` for `event` (ASCII case does not matter); the client's own handling of
    /// an event (its cache, its login) comes before every subscriber of it.
    Subscriber subscribe(std::string_view event, Subscriber func) {
        return dispatcher_.subscribe(event, std::move(func));
    }
    /// Removes the first registration of `func`; throws MissingKeyError or NotFoundError.
    void unsubscribe(std::string_view event, const Subscriber& func) {
        dispatcher_.unsubscribe(event, func);
    }
    /// Called for every line after its subscribers, and with an event without name for a
    /// line that is no event (a pong, a line that is not UTF-8).
    void on_every_event(std::function<void(Event&)> callback) {
        every_event_ = std::move(callback);
    }

    // ---- what the client knows ----

    /// The cache of the server's state: lookups, the own record, the server's properties.
    [[nodiscard]] const ServerState& state() const noexcept { return state_; }
    /// The first cached user or channel that `id` names, as a view; nothing when none does.
    ///@{
    [[nodiscard]] std::optional<User> user(Lookup id) const { return state_.user(id); }
    [[nodiscard]] std::optional<Channel> channel(Lookup id) const { return state_.channel(id); }
    ///@}
    /// True between a login line and the end of its reply.
    [[nodiscard]] bool logging_in() const noexcept { return login_pending_; }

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
        /// Marks the lines that `client` sends from now on as droppable.
        explicit DroppableLines(Client& client) noexcept : client_(client) {
            client_.droppable_ = true;
        }
        ~DroppableLines() { client_.droppable_ = false; }
        DroppableLines(const DroppableLines&) = delete;
        DroppableLines& operator=(const DroppableLines&) = delete;

      private:
        Client& client_;
    };

    /// Writes `line` with CR LF (a line feed in it becomes a CR), after what waits; inside a
    /// step it joins the lines written at the end of the step. Nothing once closed; throws
    /// ConnectionError before the connection is open.
    void send(std::string_view line) override;

  protected:
    [[nodiscard]] const ServerState& command_state() const override { return state_; }
    std::int64_t open_reply(OnReply on_reply) override;
    void cancel_reply(std::int64_t id) noexcept override;
    void expect_reply(std::int64_t id) override;
    void logging_out() override;

  private:
    friend class detail::ClientTest;
    friend class TeamTalkServer;
    struct Impl;

    // A client over a transport of a test's.
    Client(std::string host, std::uint16_t port, std::unique_ptr<detail::Transport> transport);

    void step(bool readable, bool writable, Clock::time_point now);
    // The time now, on the steady clock or a test's.
    [[nodiscard]] Clock::time_point now() const;
    void use_clock(std::function<Clock::time_point()> clock);
    // Reads what is there without handing anything out, and gives back the first line with its
    // CR LF; at the deadline, or once a line passes its longest, what has arrived; at the end
    // of the stream the rest (EndOfStreamError when nothing is left); nothing meanwhile.
    std::optional<std::string> take_piece(Clock::time_point now, bool at_deadline);
    void fail(std::exception_ptr failure);
    void report(Diagnostic kind, std::string_view text) const;

    std::string host_;
    std::uint16_t port_;
    std::optional<TlsOptions> tls_;
    DiagnosticHandler diagnostic_ = print_diagnostic;
    Status status_ = Status::idle;
    ServerState state_;
    BasicDispatcher<Client> dispatcher_;
    std::function<void(Event&)> every_event_;
    // For a line that is no event (a pong, a line that is not UTF-8): the blocking client's
    // callback hears of it.
    std::function<void(Event&)> non_event_;
    std::function<void()> io_changed_;
    OnDone on_connected_;
    OnDone on_closed_;
    bool paused_ = false;
    bool droppable_ = false;
    bool login_pending_ = false;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tt
