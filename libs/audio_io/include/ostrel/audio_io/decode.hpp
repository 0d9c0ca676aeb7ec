// The decoding entry: every audio file that enters the system comes here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "ostrel/audio_io/audio_error.hpp"
#include "ostrel/audio_io/records.hpp"

namespace ostrel::audio_io {

// The whole file in memory; `extension` with or without leading dots.
// WAV (RIFF/RF64/BW64) and AIFF PCM are read here, everything else goes
// through the decoding library.
tl::expected<DecodedFile, AudioError> decode_audio_file(std::span<const std::uint8_t> file,
                                                        std::optional<std::string_view> extension = std::nullopt);

// Content first, then the extension, else Other.
FileFormat detect_audio_format(std::span<const std::uint8_t> file, std::optional<std::string_view> extension);
std::optional<FileFormat> sniff_audio_format(std::span<const std::uint8_t> bytes, bool nested = false);

// Decoding through FFmpeg, behind the program's own container checks.
tl::expected<DecodedFile, AudioError> decode_with_library(std::span<const std::uint8_t> file, FileFormat hint);

// Silences the decoding library's own console messages (tests, fuzzing).
void quiet_decoder_library_logs();

}  // namespace ostrel::audio_io
