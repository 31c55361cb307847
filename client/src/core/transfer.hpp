// Transfer: one channel file moving over a data connection, without I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/clock.hpp"
#include "tt/files.hpp"
#include "tt/reply.hpp"

namespace tt::detail {

/// The steps of one upload or download on its own connection to the server, fed that
/// connection's bytes and asked what to write, as a Session is. The server greets the
/// connection; the transfer names its registration (`sendfile` or `recvfile` with the transfer
/// id and key) and waits for the answer, framed by `begin` and `end`. An upload then writes
/// exactly the announced number of bytes, taken from its source a fixed-size chunk at a time,
/// and waits for `filecompleted`; a download sends `filedeliver` and hands exactly the
/// announced number of bytes to its sink. No byte of the file goes before the answer has
/// ended, and none beyond the size. It ends once, with its outcome: done, refused with the
/// server's error, or lost with the reason (the connection ended, fewer bytes than announced,
/// no progress within the time limit).
class Transfer {
  public:
    /// The size of the chunks in which an upload reads its source.
    static constexpr std::size_t CHUNK_BYTES = std::size_t{64} * 1024;
    /// The longest line that the server's answers may take.
    static constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{64} * 1024;

    /// An upload of `source` under registration `transferid`.
    Transfer(std::int64_t transferid, std::string key, Source source, OnProgress progress,
             double stall_seconds);
    /// A download into `sink` under registration `transferid`.
    Transfer(std::int64_t transferid, std::string key, Sink sink, OnProgress progress,
             double stall_seconds);

    /// The connection is open at `now`: the time limit starts.
    void handle_open(Clock::time_point now);
    /// Bytes read from the connection.
    void handle_input(std::string_view bytes, Clock::time_point now);
    /// The server closed the connection.
    void handle_input_end(Clock::time_point now);
    /// The connection failed.
    void handle_failure(std::string reason);
    /// What to write now; empty when nothing waits. An upload's file bytes are read from the
    /// source here, a chunk at a time.
    [[nodiscard]] std::string_view poll_output();
    /// Whether poll_output() would have something.
    [[nodiscard]] bool wants_output() const noexcept;
    /// `n` bytes of poll_output() were written.
    void handle_written(std::size_t n, Clock::time_point now);
    /// Whether it reads from the connection now.
    [[nodiscard]] bool wants_input() const noexcept { return !finished_; }
    /// When handle_timeout() is due.
    [[nodiscard]] std::optional<Clock::time_point> poll_timeout() const noexcept;
    /// The time is `now`: a transfer without progress for its time limit has stalled.
    void handle_timeout(Clock::time_point now);

    /// True once it has ended; outcome() says how.
    [[nodiscard]] bool finished() const noexcept { return finished_; }
    /// How it ended.
    [[nodiscard]] const Reply& outcome() const noexcept { return outcome_; }
    /// The file's bytes moved so far, and how many there are (0 until known).
    ///@{
    [[nodiscard]] std::int64_t done() const noexcept { return done_; }
    [[nodiscard]] std::int64_t total() const noexcept { return total_; }
    ///@}

  private:
    enum class Step {
        welcome,    // waiting for the server's greeting
        answer,     // sendfile or recvfile sent: waiting for its end
        streaming,  // the file's bytes flow
        confirm,    // an upload's bytes went: waiting for filecompleted
    };

    Transfer(bool upload, std::int64_t transferid, std::string key, OnProgress progress,
             double stall_seconds);
    void take_line(std::string_view line, Clock::time_point now);
    void take_data(std::string_view bytes);
    void answer_ended();
    void fill_chunk();
    void progressed(Clock::time_point now);
    void succeed();
    void fail(std::string reason);
    void refuse(std::int64_t number, std::string message);
    // Runs a step of the program's source or sink; its failure fails the transfer.
    template <class F>
    void guarded(F&& step);

    bool upload_;
    std::int64_t transferid_;
    std::string key_;
    std::optional<Source> source_;
    std::optional<Sink> sink_;
    OnProgress progress_;
    Clock::duration stall_;
    Step step_ = Step::welcome;
    bool finished_ = false;
    Reply outcome_;
    std::string lines_;  // received bytes not yet a whole line
    std::string out_;    // lines to write
    std::vector<char> chunk_;
    std::size_t chunk_at_ = 0;
    std::size_t chunk_end_ = 0;
    std::int64_t read_ = 0;  // bytes taken from the source
    std::int64_t done_ = 0;
    std::int64_t total_ = 0;
    std::optional<Clock::time_point> last_progress_;
    std::optional<std::int64_t> announced_;  // the size that the answer gave
};

/// A transfer key: 32 hexadecimal digits from the system's random source.
std::string random_transfer_key();

}  // namespace tt::detail
