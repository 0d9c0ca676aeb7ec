#pragma once
// The one error type of the JSON core: a message, with the place in the text
// when it comes from reading text. Errors found in an already parsed value
// carry no place.

#include <cstddef>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace ostrel::json {

struct Error {
  std::string message;
  // 1-based line; 0 means the error has no place in a text.
  std::size_t line = 0;
  // Bytes from the start of the line (0 when the text is empty).
  std::size_t column = 0;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::size_t l, std::size_t c) : message(std::move(msg)), line(l), column(c) {}

  bool has_position() const { return line != 0; }
  // "{} at line {} column {}" when placed, else the message alone.
  std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = tl::expected<T, Error>;
// Success or an error, for readers that fill a target in place.
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace ostrel::json
