// TeamTalkServer: one client connection to one TeamTalk 5 server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tt/param.hpp"
#include "tt/record_list.hpp"
#include "tt/subscriber.hpp"

namespace tt {

class Connection;

/// Names a channel, user or file for a lookup or command: nothing, a record or event
/// (matched by its id key), a whole number (an id) or a text (a name, compared exactly).
/// A list names nothing. It refers to its argument and lives only for the call.
class Lookup {
  public:
    /// Nothing.
    Lookup() noexcept = default;
    Lookup(std::nullopt_t) noexcept {}
    Lookup(const ParamMap& record) noexcept : kind_(Kind::record), record_(&record) {}
    Lookup(const ParamValue& value) noexcept;
    template <std::integral I>
    requires(!std::same_as<I, bool>) Lookup(I id)
    noexcept : kind_(Kind::id), id_(static_cast<std::int64_t>(id)) {}
    Lookup(std::string_view name) noexcept : kind_(Kind::name), name_(name) {}
    Lookup(const std::string& name) noexcept : kind_(Kind::name), name_(name) {}
    Lookup(const char* name) noexcept : kind_(Kind::name), name_(name) {}

    enum class Kind { nothing, record, id, name, list };
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const ParamMap& record() const noexcept { return *record_; }
    [[nodiscard]] std::int64_t id() const noexcept { return id_; }
    [[nodiscard]] std::string_view name() const noexcept { return name_; }
    [[nodiscard]] const List& list() const noexcept { return *list_; }

    /// Empty: nothing, zero, the empty text, an empty list or an empty record.
    [[nodiscard]] bool empty() const noexcept;

  private:
    Kind kind_ = Kind::nothing;
    const ParamMap* record_ = nullptr;
    const List* list_ = nullptr;
    std::int64_t id_ = 0;
    std::string_view name_;
};

/// Tag that asks a record lookup for the record's position instead of the record.
struct AsIndex {};
inline constexpr AsIndex as_index{};

/// One client connection to one TeamTalk server: connection, login, keep-alive, event loop,
/// a cache of the server's state kept current from its events, and the client commands.
///
/// Use it in this order: construct, connect(), login(), then commands and subscribe() as
/// needed, then handle_messages(). Everything runs on the caller's thread except the
/// keep-alive thread that login() starts, which only sends pings. The object serves one
/// connection; once given up it stays given up.
class TeamTalkServer {
  public:
    /// Callback of the event loop: the server, the lower-cased event name and the parameters.
    using Callback = std::function<void(TeamTalkServer&, std::string_view, ParamMap&)>;

    /// Opens no connection; registers the internal event handlers.
    explicit TeamTalkServer(std::string host, std::uint16_t tcpport = 10333);
    /// Gives the connection up and waits for the keep-alive thread, which ends at once.
    ~TeamTalkServer();
    TeamTalkServer(const TeamTalkServer&) = delete;
    TeamTalkServer& operator=(const TeamTalkServer&) = delete;

    // ---- connection and event loop ----

    /// Opens the connection and reads the welcome line within 3 seconds. A welcome whose
    /// event is "teamtalk" replaces server_params. Throws ConnectionError, TimeoutError,
    /// EndOfStreamError or DecodeError.
    void connect();

    /// Sends the login line with id 1, starts the keep-alive thread and runs the event loop
    /// until the login reply has ended (or the loop ends otherwise).
    void login(std::string_view nickname, std::string_view username, std::string_view password,
               std::string_view client, std::string_view protocol = "5.6",
               std::string_view version = "1.0");

    /// Starts the keep-alive thread; login() calls it.
    void start_threads();

    /// Reads up to and including the next CR LF, waiting at most `timeout` seconds (no limit
    /// when absent). When the time runs out, gives back what has arrived, possibly an
    /// incomplete line or nothing; so it does once 1 MiB has arrived without CR LF. At the end
    /// of the stream gives back what is left; throws EndOfStreamError when nothing is,
    /// ConnectionError on a failed read or without a connection. Empty once disconnecting.
    std::string read_line(std::optional<double> timeout = std::nullopt);

    /// Writes `line` whole with CR LF appended, each LF in it turned into CR. Writes nothing
    /// once disconnecting. Throws ConnectionError on a failed write or without a connection.
    void send(std::string_view line);

    /// Gives the connection up: sets `disconnecting` and closes the connection.
    void disconnect();

    /// The event loop: reads lines and hands each to the subscribers of its lower-cased event
    /// name, then to `callback`. Returns when `disconnecting` is set or a login sequence has
    /// completed. A line is dispatched only once whole; a line longer than 1 MiB is reported on
    /// standard output and dropped, and a line that the peer's close cut short is never
    /// dispatched (EndOfStreamError). `callback` also runs once per idle time-out, for a "pong" and
    /// for an undecodable line, with the empty event name and an empty ParamMap. Failures of
    /// reading, of subscribers and of the callback end the loop and reach the caller.
    void handle_messages(std::optional<double> timeout = 1.0, const Callback& callback = {});

    // ---- subscriptions ----

    /// Registers `func` for `event` (case-insensitive in ASCII) and gives it back.
    Subscriber subscribe(std::string_view event, Subscriber func);

    /// Registers what it is given for `event` at that moment, and gives it back.
    class Registrar {
      public:
        Subscriber operator()(Subscriber func) const {
            return server_->subscribe(event_, std::move(func));
        }

      private:
        friend class TeamTalkServer;
        Registrar(TeamTalkServer& server, std::string event)
            : server_(&server), event_(std::move(event)) {}
        TeamTalkServer* server_;
        std::string event_;
    };
    /// Gives back a registrar for `event`.
    Registrar subscribe(std::string_view event);

    /// Removes the first registration of `func` for `event`. Throws MissingKeyError when
    /// `event` has no list, NotFoundError when the list holds no equal subscriber.
    void unsubscribe(std::string_view event, const Subscriber& func);

    // ---- lookups (the records stay valid until the next event changes the cache) ----

    /// The first channel that `id` names (by `chanid` or `channel`), or nullptr.
    [[nodiscard]] const ParamMap* get_channel(Lookup id) const;
    /// Its position in `channels`.
    [[nodiscard]] std::optional<std::size_t> get_channel(Lookup id, AsIndex) const;
    /// The first user that `id` names (by `userid` or `nickname`), or nullptr.
    [[nodiscard]] const ParamMap* get_user(Lookup id) const;
    /// Its position in `users`.
    [[nodiscard]] std::optional<std::size_t> get_user(Lookup id, AsIndex) const;
    /// The first file that `id` names (by `fileid` or `filename`) in the channel that
    /// `channel` names, or nullptr; nullptr too when `channel` names no cached channel.
    [[nodiscard]] const ParamMap* get_file(Lookup id, Lookup channel = {}) const;
    /// Its position in `files`.
    [[nodiscard]] std::optional<std::size_t> get_file(Lookup id, Lookup channel, AsIndex) const;
    /// The users in the channel that `id` names; with nothing, the users in no channel. Empty
    /// when `id` names no cached channel.
    [[nodiscard]] std::vector<const ParamMap*> get_users_in_channel(Lookup id = {}) const;
    /// "default", "admin" or "none" for the user that `user` names, or for the own account.
    [[nodiscard]] std::string_view get_role(Lookup user = {}) const;

    // ---- commands: each sends one line; true when it was handed to send(), false when a
    // ---- channel or user argument named nothing in the cache

    bool join(Lookup channel, std::string_view password = "", const ParamValue& id = {});
    bool leave(const ParamValue& id = {});
    bool kick(Lookup target, Lookup channel = {}, const ParamValue& id = {});
    bool move(Lookup user, Lookup destination, const ParamValue& id = {});
    bool change_nickname(std::string_view nickname, const ParamValue& id = {});
    bool user_message(Lookup to, std::string_view content, const ParamValue& id = {});
    /// To the channel that `to` names, or to the own channel when `to` is empty.
    bool channel_message(std::string_view content, Lookup to = {}, const ParamValue& id = {});
    bool broadcast_message(std::string_view content, const ParamValue& id = {});

    // ---- fields: callers may read all of them ----

    std::string host;
    std::uint16_t tcpport;
    /// The connection and its receive buffer; empty until connect().
    std::unique_ptr<Connection> con;
    /// The keep-alive thread, joined by the destructor.
    std::thread pinger_thread;
    /// Set by disconnect() and never cleared.
    std::atomic<bool> disconnecting{false};
    /// True while the login reply is being received.
    bool logging_in = false;
    /// True once the server has logged this client out.
    bool logged_out = false;
    /// The `id` of the last `begin`; 0 after an `end`.
    ParamValue current_id = 0;
    /// Subscribers per lower-cased event name, internal handlers first.
    std::unordered_map<std::string, std::vector<Subscriber>> subscriptions;
    RecordList channels{"chanid", "channel"};
    RecordList users{"userid", "nickname"};
    /// The own account and current channel.
    ParamMap me;
    /// The server's properties. Read it on the caller's thread; the keep-alive thread reads
    /// `usertimeout` under an internal lock.
    ParamMap server_params;
    RecordList files{"fileid", "filename"};
    /// 0: no login pending; 1: login line sent; 2: login reply complete.
    int _login_sequence = 0;

    // ---- library internals, public so that they can be unsubscribed like any subscriber ----

    void handle_pings();
    void _sleep(double seconds);
    void _subscribe_to_internal_events();
    void _handle_error(TeamTalkServer& server, ParamMap& params);
    void _handle_begin(TeamTalkServer& server, ParamMap& params);
    void _handle_end(TeamTalkServer& server, ParamMap& params);
    void _handle_accepted(TeamTalkServer& server, ParamMap& params);
    void _handle_serverupdate(TeamTalkServer& server, ParamMap& params);
    void _handle_joined(TeamTalkServer& server, ParamMap& params);
    void _handle_left(TeamTalkServer& server, ParamMap& params);
    void _handle_addchannel(TeamTalkServer& server, ParamMap& params);
    void _handle_updatechannel(TeamTalkServer& server, ParamMap& params);
    void _handle_removechannel(TeamTalkServer& server, ParamMap& params);
    void _handle_loggedin(TeamTalkServer& server, ParamMap& params);
    void _handle_loggedout(TeamTalkServer& server, ParamMap& params);
    void _handle_adduser(TeamTalkServer& server, ParamMap& params);
    void _handle_removeuser(TeamTalkServer& server, ParamMap& params);
    void _handle_updateuser(TeamTalkServer& server, ParamMap& params);
    void _handle_addfile(TeamTalkServer& server, ParamMap& params);
    void _handle_removefile(TeamTalkServer& server, ParamMap& params);

  private:
    /// The connection, or ConnectionError when there is none.
    Connection& connection() const;
    /// The next whole line, waiting up to `timeout`; nothing when the time runs out first.
    std::optional<std::string_view> next_whole_line(std::optional<double> timeout);

    std::mutex send_lock_;
    std::mutex server_params_lock_;
    std::mutex sleep_lock_;
    std::condition_variable sleep_wake_;
};

}  // namespace tt
