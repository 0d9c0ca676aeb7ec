/*
 * Makes audio errors out of system error codes and turns an error into one line of text, with a
 * prefix chosen by its kind.
 */
#include "ostrel/audio_io/audio_error.hpp"

#include <fmt/format.h>

#include "ostrel/platform/os_error.hpp"

namespace ostrel::audio_io {

// The number is kept beside the text, so callers can still test the code.
AudioError AudioError::from_errno(int code) { return io(platform::os_error_text(code), code); }

std::string AudioError::message() const {
  switch (kind) {
    case AudioErrorKind::Unsupported: return fmt::format("unsupported audio: {}", detail);
    case AudioErrorKind::Malformed: return fmt::format("malformed audio: {}", detail);
    case AudioErrorKind::TooLarge: return fmt::format("audio too large: {}", detail);
    case AudioErrorKind::Encode: return fmt::format("audio encode failed: {}", detail);
    case AudioErrorKind::Io: return fmt::format("audio write failed: {}", detail);
  }
  // Reached only when `kind` holds none of the values above.
  return detail;
}

}  // namespace ostrel::audio_io
