// WAVE files: the header builder of every WAV writer, and the chunk reader
// for RIFF, RF64 and BW64 files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/audio_io/audio_error.hpp"
#include "ostrel/audio_io/records.hpp"

namespace ostrel::audio_io {

// Where a file's samples lie and how they are coded (WAV and AIFF readers).
struct PcmFile {
  std::optional<BroadcastInfo> broadcast;
  SourceInfo info;
  PcmLayout layout;
  std::uint64_t data_offset = 0;
  std::uint64_t data_len = 0;
};

// A valid container whose sample coding is left to the decoding library.
struct NotHandled {
  std::optional<BroadcastInfo> broadcast;
};

using PcmReadResult = std::variant<PcmFile, NotHandled>;

// The WAVE_FORMAT_EXTENSIBLE speaker mask used when a writer is given none.
std::uint32_t default_channel_mask(std::uint64_t channels);

// The header in front of the first sample byte. Its length does not depend
// on `frames`, so writers rewrite it in place (and a file that grows past
// 4 GiB becomes RF64 that way).
tl::expected<std::vector<std::uint8_t>, AudioError> build_wav_header(
    std::uint64_t channels, std::uint32_t sample_rate, std::uint16_t bits_per_sample, bool is_float,
    const std::optional<BroadcastInfo>& bext, std::optional<std::uint32_t> channel_mask, std::uint64_t frames,
    bool force_rf64);

tl::expected<PcmReadResult, AudioError> read_wav(std::span<const std::uint8_t> file);

}  // namespace ostrel::audio_io
