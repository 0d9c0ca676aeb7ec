#pragma once
// Section designers of the equalisers and their magnitude response, for
// editors and thumbnails that draw a curve without an instance.
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/dsp/biquad.hpp"
#include "ostrel/dsp/plugin.hpp"

namespace ostrel::dsp {

// (parameter values in descriptor order, sample rate) -> sections.
using EqDesigner = void (*)(std::span<const float> values, float sample_rate, std::span<BiquadCoeffs> out);

inline constexpr std::size_t kEq1BandSections = 1;
inline constexpr std::size_t kEq7BandSections = 9;

void eq_1band_design(std::span<const float> values, float sample_rate, std::span<BiquadCoeffs> out);
void eq_7band_design(std::span<const float> values, float sample_rate, std::span<BiquadCoeffs> out);

using ParamSetting = std::pair<std::string_view, float>;

// Response in dB at each frequency of an equaliser whose parameters start at
// their defaults and then take `settings` (unknown ids are ignored).
std::vector<float> eq_response_curve(std::span<const ParamInfo> params, EqDesigner design,
                                     std::size_t section_count, std::span<const std::size_t> gain_params,
                                     std::span<const ParamSetting> settings, std::span<const float> frequencies,
                                     float sample_rate);

// The same for `eq_1band` or `eq_7band` by id; none for other ids.
std::optional<std::vector<float>> eq_response_curve(std::string_view plugin_id,
                                                    std::span<const ParamSetting> settings,
                                                    std::span<const float> frequencies, float sample_rate);

}  // namespace ostrel::dsp
