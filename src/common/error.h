// How the format code tells its caller what went wrong: a kind to act on and
// the text to show. The format code never prints; the programs decide where
// a message goes and what status it gives.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zum {

enum class ErrorKind {
  kNone,
  kNotFound,    // a file that is not there
  kCannotOpen,  // a file that is there but cannot be opened (a directory, no permission)
  kCannotRead,  // an I/O failure or a short read
  kDamaged,     // a field whose value cannot be right
  kTooLarge,    // a length above the caller's limit
};

struct Error {
  ErrorKind kind = ErrorKind::kNone;
  std::string message;  // one line, without its newline
  std::string file;     // the file concerned, when there is one
  std::string reason;   // what the system said about it, when it said something

  explicit operator bool() const { return kind != ErrorKind::kNone; }
  // The message, followed by ": reason" when there is a reason.
  std::string text() const { return reason.empty() ? message : message + ": " + reason; }
};

// A value, or the error that stopped it.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace zum
