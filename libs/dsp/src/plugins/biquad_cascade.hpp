#pragma once
// A cascade of biquad sections run as a wavefront: vector lane s holds
// section s and works on the sample s steps behind lane 0, so the sections of
// one channel advance together instead of one after another. Every lane does
// what Biquad::process does, in the same order, so the output is the output
// of the sections called one by one.
#include <cstddef>

#include "ostrel/dsp/biquad.hpp"

namespace ostrel::dsp {

inline constexpr std::size_t kMaxCascadeSections = 16;

// One channel: its sections in processing order and its samples, filtered in
// place and multiplied by the frame's gain.
struct CascadeChannel {
  Biquad* const* sections = nullptr;
  std::size_t count = 0;  // 1 .. kMaxCascadeSections
  float* samples = nullptr;
};

// One or two channels over `frames` samples, each frame then multiplied by
// gains[i]. Two channels run interleaved, so their recursions overlap; single
// sections run side by side.
void run_biquad_cascades(const CascadeChannel* channels, std::size_t channel_count, std::size_t frames,
                         const float* gains);

}  // namespace ostrel::dsp
