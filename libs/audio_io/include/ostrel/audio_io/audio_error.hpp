// The one error of every audio file reader and writer.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::audio_io {

enum class AudioErrorKind : std::uint8_t { Unsupported, Malformed, TooLarge, Encode, Io };

struct AudioError {
  AudioErrorKind kind = AudioErrorKind::Malformed;
  // The finding; for `Io` the operating system's error text.
  std::string detail;
  // `Io` only: the errno value when one is known, else 0.
  int os_code = 0;

  static AudioError unsupported(std::string d) { return {AudioErrorKind::Unsupported, std::move(d), 0}; }
  static AudioError malformed(std::string d) { return {AudioErrorKind::Malformed, std::move(d), 0}; }
  static AudioError too_large(std::string d) { return {AudioErrorKind::TooLarge, std::move(d), 0}; }
  static AudioError encode(std::string d) { return {AudioErrorKind::Encode, std::move(d), 0}; }
  static AudioError io(std::string d, int code = 0) { return {AudioErrorKind::Io, std::move(d), code}; }
  // An `Io` error from an errno value, with the system's text.
  static AudioError from_errno(int code);

  // The user's message: "unsupported audio: {}", "malformed audio: {}",
  // "audio too large: {}", "audio encode failed: {}", "audio write failed: {}".
  std::string message() const;

  friend bool operator==(const AudioError&, const AudioError&) = default;
};

}  // namespace ostrel::audio_io
