// TeamTalkServer: one client connection to one TeamTalk 5 server, with calls that wait.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tt/client.hpp"
#include "tt/commands.hpp"
#include "tt/diagnostics.hpp"
#include "tt/limits.hpp"
#include "tt/lookup.hpp"
#include "tt/param.hpp"
#include "tt/record.hpp"
#include "tt/record_list.hpp"
#include "tt/reply.hpp"
#include "tt/server_state.hpp"
#include "tt/subscriber.hpp"
#include "tt/text.hpp"
#include "tt/tls.hpp"
#include "tt/views.hpp"

namespace tt {

/// @addtogroup clients
/// @{

namespace detail {
class Blocking;
}  // namespace detail

/// One client connection to one TeamTalk server, with calls that wait: connect(), login(),
/// call() and handle_messages() run a Client (the client that never blocks) in a loop of
/// their own.
///
/// Use it in this order: construct, connect(), login(), then commands, call() and subscribe()
/// as needed, then handle_messages(). The object serves one connection; once given up it stays
/// given up.
///
/// Subscribers are those of every client (see Subscriber and Session::subscribe()): they get
/// the session of the client that this object runs, so that one written for a Client works
/// here unchanged.
///
/// Threads: send() and disconnect() may be called from any thread. Everything else (connect,
/// login, call, read_line, handle_messages, subscriptions, lookups, commands, the fields)
/// belongs to one thread at a time, the loop's; subscribers and the callback run on it.
/// disconnect() from another thread makes a running handle_messages() return normally at once.
///
/// The keep-alive while the program is elsewhere: a server logs out a client that stays silent
/// for its `usertimeout`, and a program may spend that long between two calls (after connect()
/// and before handle_messages(), in its own work between two loops). So once connect() has
/// been welcomed, the object starts one thread of its own, the pump, which lives until the
/// object is destroyed. A mutex guards the core; whichever thread works on it holds the mutex,
/// and no thread holds it while it waits. Whenever no event loop runs (handle_messages(), which
/// login() also runs until its reply has ended), the pump works the core: it sends the pings
/// as they fall due, writes the lines that wait (their turn under the command limit, or what
/// the socket could not take at once) and runs the core's timers. It reads no line and hands
/// out no event (the core is paused: what the server sends waits in the socket for the next
/// loop, and no silence of the server is held against it meanwhile), and it calls none of the
/// program's code: a failure of the connection is kept and thrown by the next call that waits.
/// read_line(), send() and flush() take the mutex in turn with it. As an event loop starts it
/// wakes the pump, which leaves the core alone until the loop returns. Diagnostics can come
/// from the pump's thread (see on_diagnostic()).
///
/// Completion handlers run on the loop's thread as well. One that the end of the connection
/// would call elsewhere (on the pump's thread, or in a disconnect() or send() from another
/// thread while no loop runs) waits, and the next event loop (handle_messages(), call(),
/// login()) runs it before anything else; the destructor runs those still waiting. A refusal
/// of the library runs in the command's own call.
class TeamTalkServer final : public ClientCommands {
  private:
    // The client, made before the fields that refer to its cache.
    std::unique_ptr<Client> core_;

  public:
    /// Callback of the event loop: the server, the lower-cased event name and the parameters.
    using Callback = std::function<void(TeamTalkServer&, std::string_view, ParamMap&)>;
    /// The same with the line as received, which spares building a ParamMap of each line.
    using LineCallback = std::function<void(TeamTalkServer&, std::string_view, const LineView&)>;

    /// Opens no connection. With `tls` the connection is a TLS session (see TlsOptions),
    /// otherwise plain TCP.
    explicit TeamTalkServer(std::string host, std::uint16_t tcpport = 10333,
                            std::optional<TlsOptions> tls = std::nullopt);
    /// Gives the connection up and waits for the keep-alive thread, which ends at once.
    ~TeamTalkServer() override;
    TeamTalkServer(const TeamTalkServer&) = delete;
    TeamTalkServer& operator=(const TeamTalkServer&) = delete;

    // ---- connection and event loop ----

    /// Resolves the host, connects (with TLS, runs the handshake within
    /// `limits.tls_handshake` seconds) and reads the welcome line within `limits.welcome`
    /// seconds; resolving and connecting take at most `limits.connect` seconds. A welcome whose
    /// event is "teamtalk" replaces server_params and starts the keep-alive. Throws
    /// ConnectionError (also once the object has been given up, or when disconnect() comes
    /// meanwhile), TimeoutError, EndOfStreamError or DecodeError.
    void connect();

    /// Sends the login line with id 1 and runs the event loop until the login reply has ended
    /// (or the loop ends otherwise). Throws LoginRefused, with the server's number and
    /// message, when the reply ended without accepting the login; the error is reported as a
    /// diagnostic too. A limit on commands that the reply brings (`cmdflood`) paces every line
    /// from then on: lines wait for their turn and go out in order. Texts as for commands (see
    /// Text): one that is not valid wire form throws ArgumentError and nothing is sent.
    void login(Text nickname, Text username, Text password, Text client, Text protocol = "5.6",
               Text version = "1.0");

    /// Call and wait: runs `command` with a completion handler of its own, then the event loop
    /// until the reply has come, and answers it (done, refused, lost, or the library's refusal
    /// at once). Events that arrive meanwhile reach their subscribers as usual. Throws
    /// TimeoutError when no reply came within `timeout` seconds (a later reply is dropped),
    /// and what the event loop throws.
    ///
    /// From inside the event loop (a subscriber, a completion handler, the loop's callback or
    /// a watch() callback) it waits there: events still reach the subscribers and the loop's
    /// callback, watched descriptors wait until it returns, and the loop around it goes on
    /// afterwards. ConnectionError then means that the connection ended meanwhile; the loop
    /// around it returns, or throws why.
    ///
    ///     const tt::Reply reply = server.call([&](tt::Completion done) {
    ///         server.join("/Lobby/", {}, std::move(done));
    ///     });
    Reply call(const std::function<void(Completion)>& command,
               std::optional<double> timeout = std::nullopt);

    /// Uploads `source` as the file `name` of `channel` and waits until it has ended (see
    /// Client::upload()); the event loop runs meanwhile. Throws as call().
    Reply upload(Lookup channel, Text name, Source source, OnProgress progress = {},
                 std::optional<double> timeout = std::nullopt);
    /// Downloads the file `name` of `channel` into `sink` and waits until it has ended (see
    /// Client::download()). Throws as call().
    Reply download(Lookup channel, Text name, Sink sink, OnProgress progress = {},
                   std::optional<double> timeout = std::nullopt);
    /// The same without waiting: `then` hears how it ended, from inside the event loop.
    ///@{
    void start_upload(Lookup channel, Text name, Source source, OnProgress progress,
                      Completion then);
    void start_download(Lookup channel, Text name, Sink sink, OnProgress progress, Completion then);
    ///@}

    /// Reads up to and including the next CR LF, waiting at most `timeout` seconds (no limit
    /// when absent). When the time runs out, gives back what has arrived, possibly an
    /// incomplete line or nothing; so it does once 1 MiB has arrived without CR LF. At the end
    /// of the stream gives back what is left; throws EndOfStreamError when nothing is,
    /// ConnectionError on a failed read or without a connection. Empty once disconnecting.
    std::string read_line(std::optional<double> timeout = std::nullopt);

    /// Writes `line` whole with CR LF appended, each LF in it turned into CR; from any thread.
    /// Writes nothing once disconnecting. A write that makes no progress for the server's
    /// `usertimeout` plus `limits.silence_margin` ends the connection with TimeoutError, which
    /// the event loop then throws. Throws ConnectionError without a connection.
    void send(std::string_view line) override;
    /// A command's line with what `then` asks (see ClientCommands::send()).
    void send(std::string_view line, Completion then) override;
    /// Hands `then` the library's refusal `reply` (see ClientCommands::refuse()).
    void refuse(Completion then, Reply reply) override;
    /// Why commands cannot go now (see ClientCommands::not_ready()).
    [[nodiscard]] std::optional<std::string> not_ready() const override;

    /// Gives the connection up, from any thread: sets `disconnecting`, and the connection ends
    /// at once (on the loop's thread, if a loop runs).
    void disconnect();

    /// The event loop: reads lines and hands each to the subscribers of its lower-cased event
    /// name, then to `callback`. Returns when `disconnecting` is set, when stop_loop() was
    /// called, or when the reply to a pending login has ended. A line is dispatched only once
    /// whole; a line longer than 1 MiB is reported (Diagnostic::overlong_line) and dropped, and
    /// a line that the peer's close cut short is never dispatched (EndOfStreamError).
    /// `callback` also runs once per idle time-out, for a "pong" and for an undecodable line,
    /// with the empty event name and an empty ParamMap. Failures of the connection, of
    /// subscribers and of the callback end the loop and reach the caller.
    void handle_messages(std::optional<double> timeout = 1.0, const Callback& callback = {});
    /// The same with a callback that takes each line as received (an empty one when idle).
    void handle_messages(std::optional<double> timeout, const LineCallback& callback);
    /// Watches a descriptor of the program's own (standard input, a pipe, a timer) while
    /// handle_messages() runs: the loop waits for it beside the connection and, whenever it
    /// can be read or has hung up, calls `on_readable` on the loop's thread, after the events
    /// that came with it. `on_readable` takes what is there: while the descriptor stays
    /// readable (at its end too) it is called again, so at the end it calls unwatch(). A
    /// failure of `on_readable` ends the loop and reaches its caller. Watching `fd` again
    /// replaces the callback. From the loop's thread, or while no loop runs; a call() inside
    /// the loop does not watch.
    void watch(int fd, std::function<void()> on_readable);
    /// Stops watching `fd`; nothing when it is not watched.
    void unwatch(int fd);
    /// Makes the running event loop return once the event it handles has been handed out;
    /// from the loop's thread (a subscriber, the callback or a completion handler).
    void stop_loop() noexcept;

    // ---- subscriptions ----

    /// Registers `func` for `event` (ASCII case does not matter) and gives it back; the
    /// client's own handling of the event (its cache, its login) comes before it.
    Subscriber subscribe(std::string_view event, Subscriber func) {
        return core_->subscribe(event, std::move(func));
    }
    /// A registrar that registers what it is given for `event`.
    [[nodiscard]] Registrar subscribe(std::string_view event) { return core_->subscribe(event); }
    /// Registers `func` for each typed event `T` (see Session::subscribe<T>()).
    template <class T, class F>
    requires std::invocable<F&, Session&, const T&> Subscriber subscribe(F func) {
        return core_->subscribe<T>(std::move(func));
    }
    /// Removes the first registration of `func` for `event`. Throws MissingKeyError when
    /// `event` has no list, NotFoundError when the list holds no equal subscriber.
    void unsubscribe(std::string_view event, const Subscriber& func) {
        core_->unsubscribe(event, func);
    }
    /// The same for a subscriber of a typed event.
    template <class T>
    void unsubscribe(const Subscriber& func) {
        core_->unsubscribe<T>(func);
    }

    // ---- lookups (the records stay valid until the next event changes the cache) ----

    /// The cache's lookups, as ServerState has them: the record, or with `as_index` its
    /// position.
    ///@{
    [[nodiscard]] const Record* get_channel(Lookup id) const { return state().get_channel(id); }
    [[nodiscard]] std::optional<std::size_t> get_channel(Lookup id, AsIndex) const {
        return state().get_channel(id, as_index);
    }
    [[nodiscard]] const Record* get_user(Lookup id) const { return state().get_user(id); }
    [[nodiscard]] std::optional<std::size_t> get_user(Lookup id, AsIndex) const {
        return state().get_user(id, as_index);
    }
    [[nodiscard]] const Record* get_file(Lookup id, Lookup channel = {}) const {
        return state().get_file(id, channel);
    }
    [[nodiscard]] std::optional<std::size_t> get_file(Lookup id, Lookup channel, AsIndex) const {
        return state().get_file(id, channel, as_index);
    }
    [[nodiscard]] std::vector<const Record*> get_users_in_channel(Lookup id = {}) const {
        return state().get_users_in_channel(id);
    }
    [[nodiscard]] std::string_view get_role(Lookup user = {}) const {
        return state().get_role(user);
    }
    ///@}
    /// The first user or channel that `id` names, as a typed view.
    ///@{
    [[nodiscard]] std::optional<User> user(Lookup id) const { return state().user(id); }
    [[nodiscard]] std::optional<Channel> channel(Lookup id) const { return state().channel(id); }
    ///@}
    /// The session of the client that this object runs: what its subscribers are handed.
    [[nodiscard]] Session& session() noexcept { return *core_; }
    /// The server's `usertimeout`, and the account's command limit (see ServerState).
    ///@{
    [[nodiscard]] std::optional<double> usertimeout() const { return state().usertimeout(); }
    [[nodiscard]] std::optional<CommandLimit> command_limit() const {
        return state().command_limit();
    }
    ///@}
    /// The whole cache.
    [[nodiscard]] const ServerState& state() const noexcept { return core_->state(); }

    // ---- the account's command limit ----

    /// How many lines wait for their turn under the account's command limit, or for a server
    /// that reads slowly; any thread. Without a limit, lines wait only while 64 KiB wait for
    /// the socket.
    [[nodiscard]] std::size_t waiting_lines() const;
    /// Drops the oldest waiting lines that were sent as droppable until at most `keep` lines
    /// wait, and answers how many it dropped. Other lines are never dropped.
    std::size_t drop_waiting(std::size_t keep);
    /// What waits to be written, and how many droppable lines the byte bound has cost (see
    /// Backlog); any thread.
    [[nodiscard]] Backlog backlog() const;
    /// While the guard lives, the lines sent are droppable.
    class DroppableLines {
      public:
        ~DroppableLines() = default;
        DroppableLines(const DroppableLines&) = delete;
        DroppableLines& operator=(const DroppableLines&) = delete;

      private:
        friend class TeamTalkServer;
        explicit DroppableLines(Session& core) : guard_(core) {}
        Session::DroppableLines guard_;
    };
    /// A guard under which the lines sent are droppable.
    [[nodiscard]] DroppableLines droppable_lines() { return DroppableLines(*core_); }
    /// Writes every waiting line as its turn comes, without reading, and returns once none
    /// waits or the connection is given up. Throws as send() does.
    void flush();
    /// Leaves the polite way, on the loop's thread: writes what waits (see flush()), ends the
    /// writing direction and reads what the server still sends until it closes or `seconds`
    /// pass, then gives the connection up. A program that ends right after its last line
    /// calls it, so that the server reads that line before the connection ends.
    void close_gracefully(double seconds = 2.0);

    /// Sets where diagnostics go (see Diagnostic); an empty handler drops them. The default is
    /// print_diagnostic(). Set it before connect(): the keep-alive thread reports through it.
    void on_diagnostic(DiagnosticHandler handler);

    // ---- fields: callers may read all of them ----

    /// The server's address, as given to the constructor.
    ///@{
    const std::string host;
    const std::uint16_t tcpport;
    ///@}
    /// TLS options, or nothing for plain TCP.
    const std::optional<TlsOptions> tls;
    /// How long to wait for the server; set before connect().
    TimeLimits limits;
    /// How much the cache keeps at most of what the server announces; set before connect().
    CacheLimits cache_limits;
    /// Set by disconnect() (or the server's logout of this client) and never cleared.
    const std::atomic<bool>& disconnecting;
    /// The cache: channels, users and files in order of first appearance, the own account
    /// and current channel, the server's properties.
    ///@{
    const RecordList& channels;
    const RecordList& users;
    const ParamMap& me;
    const ParamMap& server_params;
    const RecordList& files;
    ///@}
    /// True while the login reply is being received.
    const bool& logging_in;
    /// True once the server has logged this client out.
    const bool& logged_out;
    /// The `id` of the last `begin`; 0 after an `end`, or once a reply left open has had its time.
    const ParamValue& current_id;

  protected:
    [[nodiscard]] const ServerState& command_state() const override { return core_->state(); }

  private:
    // The event loop of both handle_messages() and of call(), with a callback for each event;
    // it also returns at `until`.
    void run_loop(std::optional<double> timeout, const std::function<void(Event&)>& callback,
                  std::optional<Client::Clock::time_point> until = std::nullopt);
    // `then`, made to run on the loop's thread: called elsewhere, it waits for the next loop.
    Completion on_loop(Completion then);
    // Runs the handlers that wait for a loop, under the core's lock.
    void run_deferred();

    struct Waiting;
    std::atomic<bool> disconnecting_{false};
    DiagnosticHandler diagnostic_ = print_diagnostic;
    std::unique_ptr<detail::Blocking> blocking_;
    std::unique_ptr<Waiting> waiting_;
};

/// @}

}  // namespace tt
