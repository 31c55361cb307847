// The failures that the library reports, one type per kind that a caller acts on differently.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace tt {

/// @addtogroup errors
/// @{

/// Base of every failure that the library raises.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The server cannot be reached, or the connection failed while reading or writing.
class ConnectionError : public Error {
  public:
    using Error::Error;
};

/// Nothing arrived within the time allowed.
class TimeoutError : public Error {
  public:
    using Error::Error;
};

/// Resolving the server's name and connecting to it took longer than TimeLimits::connect: no
/// answer at all, where a plain TimeoutError may come from a server that answered and then
/// fell silent.
class ConnectTimeoutError : public TimeoutError {
  public:
    using TimeoutError::TimeoutError;
};

/// The peer closed the connection and nothing is left to read.
class EndOfStreamError : public Error {
  public:
    using Error::Error;
};

/// Received bytes are not valid UTF-8.
class DecodeError : public Error {
  public:
    using Error::Error;
};

/// A key that must be present is missing: a parameter of an event, or an event in the
/// subscription table.
class MissingKeyError : public Error {
  public:
    using Error::Error;
};

/// An entry that must be present is not: a subscriber to remove.
class NotFoundError : public Error {
  public:
    using Error::Error;
};

/// An argument that cannot go on the wire as the one value it is: a text that is not valid
/// wire form, or a key or event name that is no single word. Nothing has been written.
class ArgumentError : public Error {
  public:
    using Error::Error;
};

/// The server refused the login: its error number and message (0 and empty when the reply
/// ended without accepting the login or saying why).
class LoginRefused : public Error {
  public:
    /// The refusal with the server's `number` and `message` (wire form).
    LoginRefused(std::int64_t number, std::string message)
        : Error("login refused: " + (message.empty() ? std::string("no reason given") : message)),
          number_(number),
          message_(std::move(message)) {}

    /// The server's error number.
    [[nodiscard]] std::int64_t number() const noexcept { return number_; }
    /// The server's message, in wire form.
    [[nodiscard]] const std::string& message() const noexcept { return message_; }

  private:
    std::int64_t number_;
    std::string message_;
};

/// @}

}  // namespace tt
