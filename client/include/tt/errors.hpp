// The failures that the library reports, one type per kind that a caller acts on differently.
#pragma once

#include <stdexcept>
#include <string>

namespace tt {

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

}  // namespace tt
