// ScriptedPeer: a TeamTalk 5 server stand-in for tests, on 127.0.0.1 and a port of its own.
// It speaks like the real server (parameter order, escapes, ok lines, framed replies), records
// every line it receives, and misbehaves on request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tt::test {

using namespace std::chrono_literals;

struct PeerChannel {
    std::int64_t chanid;
    std::string path;  ///< as on the wire, "/" for the root
    std::int64_t parentid = 0;
};

struct PeerUser {
    std::int64_t userid;
    std::string nickname;  ///< wire form, without the quotes around it
    std::string username;
    std::int64_t chanid = 0;  ///< 0: in no channel
    std::int64_t usertype = 1;
    std::string clientname = "probe";
};

// Lines as the real server writes them, without CR LF.
std::string welcome_line(std::int64_t userid, std::string_view usertimeout);
std::string accepted_line(const PeerUser& user, std::string_view password);
std::string serverupdate_line(std::string_view usertimeout);
std::string addchannel_line(const PeerChannel& channel);
/// `own`: the line that the user gets about itself, which carries its address.
std::string loggedin_line(const PeerUser& user, bool own);
std::string adduser_line(const PeerUser& user, bool own);

/// The socket buffer size in bytes that TT_PEER_SOCKET_BUFFER asks for; 0, where it is unset or
/// 0, stands for the system's sizes. Throws std::invalid_argument for any other value.
int socket_buffer_from_environment();

/// The server side of one client connection at a time. Everything it sends, scripted lines
/// and its own answers alike, goes out in order from its own thread, through a queue that is
/// written whenever the socket takes more: a client that does not read never keeps the peer
/// from reading what it sends.
class ScriptedPeer {
  public:
    struct Options {
        std::string usertimeout = "60";  ///< written bare, as the real server does
        bool welcome = true;             ///< false: say nothing after accepting
        std::string welcome_end = "\r\n";
        PeerUser own{2, "probe", "bot"};   ///< nickname, username, clientname: set at login
        std::string password = "botpass";  ///< any other is refused with error 2002
        std::vector<PeerChannel> channels = {{1, "/"}};
        std::vector<PeerUser> users;  ///< the other users, logged in before the client
        bool answer_pings = true;
        /// Close a client that has sent nothing for `usertimeout` seconds, as the server does.
        bool drop_silent = true;
        /// Above zero: every byte goes out in a write of its own, this long after the last.
        std::chrono::microseconds byte_delay{0};
        /// Above zero: SO_RCVBUF and SO_SNDBUF of the peer's sockets, so that a test can show
        /// that it does not depend on how much the system buffers. Running the tests with
        /// TT_PEER_SOCKET_BUFFER=4096 in the environment sets it for every peer.
        int socket_buffer = socket_buffer_from_environment();
    };

    ScriptedPeer();
    explicit ScriptedPeer(Options options);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

    /// Sends `bytes` as they are, after everything queued before; before a client connects,
    /// they wait for one. What is still queued when the connection ends is dropped.
    void send(std::string bytes);
    void send_line(std::string_view line) { send(std::string(line) + "\r\n"); }
    /// Closes the connection once what was queued before has been written (FIN).
    void close_client();
    /// Resets the connection once what was queued before has been written (RST).
    void reset_client();
    void answer_pings(bool on) noexcept { answer_pings_ = on; }
    /// Stops reading from the client, so that its writes fill the socket buffers and block.
    /// Writing goes on.
    void stop_reading();
    /// Runs first for every received line, on the peer's thread; true skips the usual answer.
    void on_line(std::function<bool(ScriptedPeer&, std::string_view)> script);

    /// Every line received so far, without its line end (LF or CR LF).
    [[nodiscard]] std::vector<std::string> lines() const;
    /// Every byte received so far.
    [[nodiscard]] std::string received() const;
    /// Waits until some received line satisfies `match`.
    bool wait_for_line(const std::function<bool(std::string_view)>& match,
                       std::chrono::milliseconds timeout = 5s);
    bool wait_for_line(std::string_view exact, std::chrono::milliseconds timeout = 5s);
    /// Waits until `count` received lines equal `exact`.
    bool wait_for_count(std::string_view exact, std::size_t count,
                        std::chrono::milliseconds timeout = 5s);
    [[nodiscard]] std::size_t count(std::string_view exact) const;
    /// Waits until `n` connections have ended, by either side.
    bool wait_for_closed(std::size_t n = 1, std::chrono::milliseconds timeout = 5s);
    [[nodiscard]] std::size_t accepted() const;

  private:
    using Clock = std::chrono::steady_clock;
    enum class Action { bytes, close, reset };
    struct Command {
        Action action;
        std::string bytes;
    };

    void run();
    void queue(Command command);    // from the peer's thread
    void enqueue(Command command);  // from any thread: wakes the peer's thread
    void accept_client();
    void read_client(std::vector<char>& chunk);
    [[nodiscard]] bool has_output() const;
    // Writes from the queue until the socket takes no more, a trickled byte is not yet due,
    // or the queue is empty.
    void write_some();
    void end_client(bool reset);
    void handle(std::string_view line);
    void answer(std::string_view line);

    Options options_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> answer_pings_;
    std::atomic<bool> reading_{true};
    std::atomic<bool> stop_{false};

    // Peer thread only.
    int client_ = -1;
    std::string inbox_;
    std::optional<Command> current_;  // taken from the queue, being written
    std::size_t written_ = 0;         // of current_
    Clock::time_point next_byte_;     // when trickling: when the next byte may go
    Clock::time_point last_heard_;
    bool logged_in_ = false;
    std::int64_t own_chanid_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Command> outbox_;
    std::vector<std::string> lines_;
    std::string received_;
    std::size_t accepted_ = 0;
    std::size_t closed_ = 0;
    std::function<bool(ScriptedPeer&, std::string_view)> script_;

    std::thread thread_;
};

}  // namespace tt::test
