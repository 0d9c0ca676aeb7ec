// Where the audio writers put their bytes: a buffered file or a byte buffer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/audio_io/audio_error.hpp"

namespace ostrel::audio_io {

class AudioSink {
 public:
  // An in-memory buffer; writes go to the cursor, overwrite, extend the
  // buffer at its end and fill any gap before the cursor with zeros.
  static AudioSink memory(std::vector<std::uint8_t> initial = {}, std::uint64_t cursor = 0);
  // A new or truncated file for writing, buffered.
  static tl::expected<AudioSink, AudioError> create_file(const std::filesystem::path& path);
  // Takes over an open file descriptor (closed with the sink); writes start
  // at the descriptor's current position.
  static AudioSink adopt_fd(int fd);

  AudioSink(AudioSink&& other) noexcept;
  AudioSink& operator=(AudioSink&& other) noexcept;
  AudioSink(const AudioSink&) = delete;
  AudioSink& operator=(const AudioSink&) = delete;
  // Flushes and closes a file; errors are lost here, so writers flush first.
  ~AudioSink();

  bool is_file() const { return fd_ >= 0; }
  // File: flushes, then asks the system; memory: the cursor.
  tl::expected<std::uint64_t, AudioError> position();
  // All bytes at the position; "failed to write whole buffer" when the file
  // takes nothing.
  tl::expected<void, AudioError> write_all(std::span<const std::uint8_t> data);
  // Absolute moves (a file is flushed first).
  tl::expected<void, AudioError> seek_to(std::uint64_t pos);
  tl::expected<void, AudioError> seek_end();
  // File: writes the buffered bytes; "failed to write the buffered data" when
  // the file takes nothing.
  tl::expected<void, AudioError> flush();
  // Flushes (errors ignored) and closes a file.
  void close();

  // Memory sink: its bytes.
  const std::vector<std::uint8_t>& bytes() const { return buf_; }
  std::vector<std::uint8_t> take_bytes();

 private:
  AudioSink() = default;
  tl::expected<void, AudioError> write_fd(const std::uint8_t* p, std::size_t n, const char* no_progress);

  int fd_ = -1;
  std::vector<std::uint8_t> buf_;  // memory: the contents; file: pending bytes
  std::uint64_t cursor_ = 0;       // memory only
};

}  // namespace ostrel::audio_io
