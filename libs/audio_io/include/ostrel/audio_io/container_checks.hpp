// The program's own size checks on containers before the decoding library
// sees them: a file whose declared sizes point past its end is refused here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "ostrel/audio_io/audio_error.hpp"
#include "ostrel/audio_io/records.hpp"

namespace ostrel::audio_io {

// `pos` is the offset of the container's magic in `file`.
tl::expected<void, AudioError> check_wav_info_sizes(std::span<const std::uint8_t> file, std::uint64_t pos);
tl::expected<void, AudioError> check_flac_metadata_sizes(std::span<const std::uint8_t> file, std::uint64_t pos);
// What is wrong with a FLAC file's metadata blocks in the decoding library's
// eyes (a block past the end, a missing or bad STREAMINFO, no last block
// before the audio), worded for users; none when they look sound. Asked only
// once the library has failed, so that its own words ("Input/output error")
// need not be shown.
std::optional<std::string> flac_metadata_problem(std::span<const std::uint8_t> file, std::uint64_t pos);
// A FLAC file holding metadata only and declaring 0 samples.
std::optional<SourceInfo> empty_flac_info(std::span<const std::uint8_t> file, std::uint64_t pos);
// "wave", "caf", "flac" or "isomp4" for the four magic bytes; none otherwise.
std::optional<std::string_view> container_name_for(std::span<const std::uint8_t> magic);

tl::expected<void, AudioError> check_caf_sizes(std::span<const std::uint8_t> file, std::uint64_t pos);
// CAF variable-length integer: value and length in bytes.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_caf_varint(std::span<const std::uint8_t> file,
                                                                       std::uint64_t pos);
// Success carries whether the walk reached the end of [start, end).
tl::expected<bool, AudioError> check_mp4_sizes(std::span<const std::uint8_t> file, std::uint64_t start,
                                               std::uint64_t end, unsigned level);
tl::expected<bool, AudioError> check_mp4_stsz(std::span<const std::uint8_t> file, std::uint64_t table,
                                              std::uint64_t atom_end);
tl::expected<bool, AudioError> check_mp4_stsc(std::span<const std::uint8_t> file, std::uint64_t table,
                                              std::uint64_t atom_end);

}  // namespace ostrel::audio_io
