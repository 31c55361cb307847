// The console dialogue: prompts, answers, the password without echo, the port.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace common {

/// Standard input ended before a prompt was answered.
class EndOfInput : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// A request to stop arrived while the console waited for an answer.
class Interrupted : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Asks questions on a terminal or on piped input. Each prompt is written and flushed without
/// a line break before the answer is read; an answer is its line without the line end
/// (LF or CR LF), nothing else trimmed.
class Console {
  public:
    /// Reads answers from file descriptor `in` and writes prompts to `out`. While it waits, a
    /// descriptor `stop` that becomes readable ends the wait with Interrupted.
    Console(int in, std::ostream& out, int stop = -1) : in_(in), stop_(stop), out_(out) {}
    ~Console() { wipe(buffer_); }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    /// Writes `prompt` and reads the answer. Throws EndOfInput when input ends first.
    std::string ask(std::string_view prompt);

    /// Like ask(), but a terminal does not echo the answer; piped input is read as it is.
    /// The bytes of the answer are wiped from the console's own buffer.
    std::string ask_secret(std::string_view prompt);

    /// Overwrites the characters of `text` and empties it, so that a secret does not linger
    /// in memory that is later freed.
    static void wipe(std::string& text) noexcept;

  private:
    std::string read_answer(std::string_view prompt);
    // Returns once input can be read; throws Interrupted once `stop_` is readable.
    void wait_for_input() const;

    int in_;
    int stop_;
    std::ostream& out_;
    std::string buffer_;  // read ahead of the current answer
    bool ended_ = false;
};

/// The port in an answer: decimal digits with blanks (spaces, tabs) around them, from 1 to
/// 65535. Nothing when the answer is anything else.
std::optional<std::uint16_t> parse_port(std::string_view answer) noexcept;

/// The wire form of a secret, built in storage that never grows, so that no partial copy is
/// left behind in freed memory.
std::string secret_to_wire(std::string_view plain);

}  // namespace common
