// TeamTalkServer: one client connection to one TeamTalk 5 server.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tt/commands.hpp"
#include "tt/diagnostics.hpp"
#include "tt/dispatcher.hpp"
#include "tt/limits.hpp"
#include "tt/param.hpp"
#include "tt/reply.hpp"
#include "tt/server_state.hpp"
#include "tt/subscriber.hpp"
#include "tt/tls.hpp"

namespace tt {

class Connection;
namespace detail {
class Session;
class Replies;
}  // namespace detail

/// One client connection to one TeamTalk server: the connection, login, keep-alive and event
/// loop, over the cached state (ServerState), the commands (ClientCommands) and the
/// subscriptions (Dispatcher) that it inherits.
///
/// Use it in this order: construct, connect(), login(), then commands and subscribe() as
/// needed, then handle_messages(). The object serves one connection; once given up it stays
/// given up.
///
/// Threads: send() and disconnect() may be called from any thread. Everything else (connect,
/// login, read_line, handle_messages, subscriptions, lookups, commands, the fields) belongs to
/// one thread at a time, the loop's; subscribers and the callback run on it. The keep-alive
/// thread that login() starts only sends pings. disconnect() from another thread makes a
/// running handle_messages() return normally at once.
class TeamTalkServer final : public ClientCommands, public Dispatcher {
  private:
    // The connected session, constructed before the fields that refer to it.
    std::unique_ptr<detail::Session> session_;

  public:
    /// Callback of the event loop: the server, the lower-cased event name and the parameters.
    using Callback = std::function<void(TeamTalkServer&, std::string_view, ParamMap&)>;
    /// The same with the line as received, which spares building a ParamMap of each line.
    using LineCallback = std::function<void(TeamTalkServer&, std::string_view, const LineView&)>;

    /// Opens no connection; registers the internal event handlers. With `tls` the connection
    /// is a TLS session (see TlsOptions), otherwise plain TCP.
    explicit TeamTalkServer(std::string host, std::uint16_t tcpport = 10333,
                            std::optional<TlsOptions> tls = std::nullopt);
    /// Gives the connection up and waits for the keep-alive thread, which ends at once.
    ~TeamTalkServer() override;
    TeamTalkServer(const TeamTalkServer&) = delete;
    TeamTalkServer& operator=(const TeamTalkServer&) = delete;

    // ---- connection and event loop ----

    /// Opens the connection (and with TLS runs the handshake within `limits.tls_handshake`
    /// seconds) and reads the welcome line within `limits.welcome` seconds. A welcome whose
    /// event is "teamtalk" replaces server_params and starts the keep-alive thread, so that a
    /// client that takes its time to log in is not dropped. Throws ConnectionError (also once the
    /// object has been given up), TimeoutError, EndOfStreamError or DecodeError.
    void connect();

    /// Sends the login line with id 1 and runs the event loop until the login reply has ended
    /// (or the loop ends otherwise). Throws LoginRefused, with the server's number and
    /// message, when the reply ended without accepting the login; the error is reported as a
    /// diagnostic too. A limit on commands that the reply brings (`cmdflood`) paces every line
    /// from then on: lines wait for their turn and go out in order. Texts as for commands (see
    /// Text): one that is not valid wire form throws ArgumentError and nothing is sent.
    void login(Text nickname, Text username, Text password, Text client, Text protocol = "5.6",
               Text version = "1.0");

    /// Starts the keep-alive thread, unless it runs; connect() and login() call it.
    void start_threads();

    /// Reads up to and including the next CR LF, waiting at most `timeout` seconds (no limit
    /// when absent). When the time runs out, gives back what has arrived, possibly an
    /// incomplete line or nothing; so it does once 1 MiB has arrived without CR LF. At the end
    /// of the stream gives back what is left; throws EndOfStreamError when nothing is,
    /// ConnectionError on a failed read or without a connection. Empty once disconnecting.
    std::string read_line(std::optional<double> timeout = std::nullopt);

    /// Writes `line` whole with CR LF appended, each LF in it turned into CR; from any thread.
    /// Writes nothing once disconnecting. A write that makes no progress for the server's
    /// `usertimeout` plus a few seconds throws TimeoutError; a failed write ConnectionError;
    /// either breaks the connection, and the event loop ends with that failure. Throws
    /// ConnectionError without a connection.
    void send(std::string_view line) override;

    /// Gives the connection up, from any thread: sets `disconnecting`, stops the keep-alive
    /// and shuts the connection down at once. The descriptor is released by the loop's thread
    /// (the event loop or read_line, as it returns) or by the destructor.
    void disconnect();

    /// The event loop: reads lines and hands each to the subscribers of its lower-cased event
    /// name, then to `callback`. Returns when `disconnecting` is set, when stop_loop() was
    /// called, or when the reply to a pending login has ended. A line is dispatched only once
    /// whole; a line longer than 1 MiB is reported (Diagnostic::overlong_line) and dropped, and a
    /// line that the peer's close cut short is never dispatched (EndOfStreamError). `callback` also
    /// runs once per idle time-out, for a "pong" and for an undecodable line, with the empty event
    /// name and an empty ParamMap. Failures of reading, of subscribers and of the callback end the
    /// loop and reach the caller.
    void handle_messages(std::optional<double> timeout = 1.0, const Callback& callback = {});
    /// The same with a callback that takes each line as received (an empty one when idle).
    void handle_messages(std::optional<double> timeout, const LineCallback& callback);
    /// Makes the running event loop return once the event it handles has been handed out;
    /// from the loop's thread (a subscriber, the callback or a completion handler).
    void stop_loop() noexcept { stop_requested_ = true; }

    // ---- the account's command limit ----

    /// How many lines wait for their turn under the account's command limit; any thread.
    /// Without a limit lines never wait.
    [[nodiscard]] std::size_t waiting_lines() const noexcept;
    /// Drops the oldest waiting lines that were sent as droppable until at most `keep` lines
    /// wait, and answers how many it dropped. Other lines are never dropped.
    std::size_t drop_waiting(std::size_t keep);
    /// While the guard lives, the lines that its thread sends are droppable.
    class DroppableLines {
      public:
        ~DroppableLines();
        DroppableLines(const DroppableLines&) = delete;
        DroppableLines& operator=(const DroppableLines&) = delete;

      private:
        friend class TeamTalkServer;
        explicit DroppableLines(TeamTalkServer& server);
        detail::Session& session_;
    };
    [[nodiscard]] DroppableLines droppable_lines() { return DroppableLines(*this); }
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
    void on_diagnostic(DiagnosticHandler handler) { diagnostic_ = std::move(handler); }

    // ---- fields: callers may read all of them ----

    std::string host;
    std::uint16_t tcpport;
    /// TLS options, or nothing for plain TCP.
    std::optional<TlsOptions> tls;
    /// How long to wait for the server; set before connect().
    TimeLimits limits;
    /// The connection and its receive buffer; empty until connect().
    std::unique_ptr<Connection>& con;
    /// The keep-alive thread, joined by the destructor.
    std::thread& pinger_thread;
    /// Set by disconnect() and never cleared.
    std::atomic<bool> disconnecting{false};

    // ---- library internals, public so that they can be unsubscribed like any subscriber ----

    /// The body of the keep-alive thread: a ping at once, then one per interval.
    void handle_pings();
    /// Waits `seconds`, or less once disconnecting.
    void _sleep(double seconds);
    void _subscribe_to_internal_events();
    // Each applies its event to the state; an event that lacks what that needs is reported
    // (Diagnostic::malformed_event) and changes nothing.
    void _handle_error(TeamTalkServer& server, ParamMap& params);
    void _handle_begin(TeamTalkServer& server, ParamMap& params);
    void _handle_end(TeamTalkServer& server, ParamMap& params);
    void _handle_accepted(TeamTalkServer& server, ParamMap& params);
    void _handle_serverupdate(TeamTalkServer& server, ParamMap& params);
    void _handle_joined(TeamTalkServer& server, ParamMap& params);
    void _handle_left(TeamTalkServer& server, ParamMap& params);
    void _handle_addchannel(TeamTalkServer& server, const LineView& line);
    void _handle_updatechannel(TeamTalkServer& server, ParamMap& params);
    void _handle_removechannel(TeamTalkServer& server, ParamMap& params);
    void _handle_loggedin(TeamTalkServer& server, const LineView& line);
    void _handle_loggedout(TeamTalkServer& server, ParamMap& params);
    void _handle_adduser(TeamTalkServer& server, const LineView& line);
    void _handle_removeuser(TeamTalkServer& server, ParamMap& params);
    void _handle_updateuser(TeamTalkServer& server, ParamMap& params);
    void _handle_addfile(TeamTalkServer& server, ParamMap& params);
    void _handle_removefile(TeamTalkServer& server, ParamMap& params);

  protected:
    std::int64_t open_reply(OnReply on_reply) override;
    void cancel_reply(std::int64_t id) noexcept override;
    void expect_reply(std::int64_t id) override;

  private:
    /// The connection, or ConnectionError when there is none.
    Connection& connection() const;
    /// "host port N", for messages.
    [[nodiscard]] std::string where() const;
    /// Passes the server's `usertimeout` and the account's command limit on to the session.
    void publish_timing();
    void report(Diagnostic kind, std::string_view text) const override;
    // Reports an event that its handling cannot apply: `why` says what it lacks.
    void report_malformed(std::string_view event, std::string_view why) const;
    // The whole number under `key`, or nothing after reporting the event as malformed.
    template <class Params>
    std::optional<std::int64_t> need_id(std::string_view event, const Params& params,
                                        std::string_view key) const;
    // Every completion handler still waiting hears that the connection has ended.
    void lose_replies(std::string_view reason);
    // The event loop of both handle_messages(), with a callback for each event.
    void run_loop(std::optional<double> timeout, const std::function<void(Event&)>& callback);

    DiagnosticHandler diagnostic_ = print_diagnostic;
    std::unique_ptr<detail::Replies> replies_;
    bool stop_requested_ = false;
    // The login under way: whether the server accepted it, and its error if it refused.
    bool login_accepted_ = false;
    std::optional<ServerError> login_error_;
};

}  // namespace tt
