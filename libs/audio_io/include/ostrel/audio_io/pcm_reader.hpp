// WAV (RIFF/RF64/BW64) and AIFF PCM files read a block at a time: copying,
// converting or encoding a long file holds one block, not the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/audio_io/audio_error.hpp"
#include "ostrel/audio_io/decode.hpp"
#include "ostrel/audio_io/records.hpp"
#include "ostrel/audio_io/wav.hpp"

namespace ostrel::audio_io {

class PcmBlockReader;

// What the header of a file with the WAV or AIFF magic at its start says:
// its samples are PCM for the block reader, or in a coding left to the
// decoding library.
using PcmHeader = std::variant<PcmBlockReader, NotHandled>;

class PcmBlockReader {
 public:
  // None when the file does not begin with the WAV (RIFF, RF64, BW64 with
  // WAVE) or AIFF magic; otherwise the header's verdict, a refusal carrying
  // the header reader's own words.
  static std::optional<tl::expected<PcmHeader, AudioError>> open_header(PositionalReader file);

  // Reads the header. Files whose samples need the decoding library
  // (compressed WAV or AIFF-C codings, every other format) are refused as
  // Unsupported; callers decode those whole.
  static tl::expected<PcmBlockReader, AudioError> open(PositionalReader file);
  static tl::expected<PcmBlockReader, AudioError> open_file(const std::filesystem::path& path);

  // What decode_audio_file reports for the same file.
  const SourceInfo& info() const { return info_; }
  const std::optional<BroadcastInfo>& broadcast() const { return broadcast_; }
  std::uint64_t frames_left() const { return info_.frames - next_; }

  // The next min(count, frames_left()) frames into out[c][0, n) for each of
  // info().channels channels (each span at least `count` long); returns n,
  // 0 at the end. The values equal decode_audio_file's, sample for sample.
  tl::expected<std::uint64_t, AudioError> read(std::span<const std::span<float>> out, std::uint64_t count);

 private:
  PcmBlockReader() = default;

  PositionalReader file_;
  SourceInfo info_;
  std::optional<BroadcastInfo> broadcast_;
  PcmLayout layout_;
  std::uint64_t data_offset_ = 0;
  std::uint64_t frame_size_ = 0;
  std::uint64_t next_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::vector<float*> dst_;
};

}  // namespace ostrel::audio_io
