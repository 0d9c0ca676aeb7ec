// The decoding entry: every audio file that enters the system comes here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ostrel/audio_io/audio_error.hpp"
#include "ostrel/audio_io/records.hpp"
#include "ostrel/platform/audio_memory.hpp"

namespace ostrel::audio_io {

// A ceiling on one decode, counted as the samples of all channels once
// converted to `target_rate`: a file that declares more frames is refused
// before its audio is read, and decoding stops as soon as it yields more.
// Either way the error is TooLarge and `exceeded` is set.
//
// With `memory`, the decode also holds its share of the program's memory
// for audio, grown before the samples it counts exist: what they take at
// the target rate with their overview and, while the file's rate differs,
// their decoded form too. When the share cannot grow the decode ends the
// same way, with `refused` set to say why.
struct DecodeBudget {
  std::uint64_t max_samples = 0;
  std::uint32_t target_rate = 0;
  bool exceeded = false;
  platform::AudioMemoryHold* memory = nullptr;
  std::optional<platform::MemoryRefusal> refused{};

  // target_rate x channels x frames / rate (a rate of 0 counts as 1), in
  // doubles, above max_samples, or more than the memory share may grow to.
  bool over(std::uint64_t frames, std::uint64_t channels, std::uint32_t rate);
};

// The whole file in memory; `extension` with or without leading dots.
// WAV (RIFF/RF64/BW64) and AIFF PCM are read here, everything else goes
// through the decoding library.
tl::expected<DecodedFile, AudioError> decode_audio_file(std::span<const std::uint8_t> file,
                                                        std::optional<std::string_view> extension = std::nullopt,
                                                        DecodeBudget* budget = nullptr);

// A file read by position: its length and a read that fills the whole
// buffer from an offset, or fails with the system's error text.
struct PositionalReader {
  std::uint64_t size = 0;
  std::function<tl::expected<void, std::string>(std::uint64_t offset, std::span<std::uint8_t> out)> read_at;
};

// The same decoding for a file too large to hold in memory (or a movie whose
// pictures need not be read): the WAV and AIFF readers, the container checks
// and the decoding library read through `file`, and only the audio is kept.
tl::expected<DecodedFile, AudioError> decode_audio_reader(const PositionalReader& file,
                                                          std::optional<std::string_view> extension = std::nullopt,
                                                          DecodeBudget* budget = nullptr);

// The length a FLAC (STREAMINFO), WAV, RF64 or BW64 (data and fact chunks),
// AIFF (COMM) or MP4 file (its first sound track's sample table) declares,
// read from the headers alone: more samples than one decode may hold, or
// than `budget` allows, is refused as the decode would refuse it, before
// the rest of the file is read. A file that declares nothing passes.
tl::expected<void, AudioError> check_declared_length(const PositionalReader& file, DecodeBudget* budget = nullptr);

// Content first, then the extension, else Other.
FileFormat detect_audio_format(std::span<const std::uint8_t> file, std::optional<std::string_view> extension);
std::optional<FileFormat> sniff_audio_format(std::span<const std::uint8_t> bytes, bool nested = false);

// Decoding through FFmpeg, behind the program's own container checks.
tl::expected<DecodedFile, AudioError> decode_with_library(std::span<const std::uint8_t> file, FileFormat hint,
                                                          DecodeBudget* budget = nullptr);

// Silences the decoding library's own console messages (tests, fuzzing).
void quiet_decoder_library_logs();

}  // namespace ostrel::audio_io
