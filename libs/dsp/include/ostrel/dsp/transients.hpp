#pragma once
// Onset (transient) detection on whole buffers: spectral flux over
// quarter-tone bands with adaptive peak picking, each onset refined to the
// sample on the signal's difference energy. Offline and pure.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::dsp {

// Onset positions in samples from the start of the input, strictly
// increasing. `sensitivity` runs 0..1 (NaN counts as 0.5); higher finds more.
// At most the first 64 channels are analysed; non-finite samples count as 0.
// Empty when there are no channels or the input is shorter than one
// analysis frame. Fails only when no FFT plan can be made.
tl::expected<std::vector<std::uint64_t>, std::string> detect_transients(std::span<const std::vector<float>> channels,
                                                                        float sample_rate, float sensitivity);

}  // namespace ostrel::dsp
