// AIFF and AIFF-C files: the header builder and the chunk reader.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/audio_io/pcm.hpp"
#include "ostrel/audio_io/wav.hpp"

namespace ostrel::audio_io {

// The 80-bit extended float of an integer rate (exact); 0 gives ten zeros.
std::array<std::uint8_t, 10> aiff_rate_bytes(std::uint32_t rate);
// The value of an 80-bit extended float (NaN for exponent 0x7FFF).
double aiff_rate_value(std::span<const std::uint8_t, 10> bytes);

// Integer encodings give plain AIFF (54 bytes), Float32 gives AIFF-C `fl32`
// (84 bytes); the length does not depend on `frames`.
tl::expected<std::vector<std::uint8_t>, AudioError> build_aiff_header(std::uint64_t channels,
                                                                      std::uint32_t sample_rate,
                                                                      SampleEncoding encoding,
                                                                      std::uint64_t frames);

tl::expected<PcmReadResult, AudioError> read_aiff(std::span<const std::uint8_t> file);

}  // namespace ostrel::audio_io
