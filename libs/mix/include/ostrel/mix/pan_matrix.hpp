#pragma once
// Every path of the mixer that pans or changes format goes through one
// 16 x 16 matrix of gains from source to destination channels: stereo
// panning, surround panning, layout conversion, fold-downs and first-order
// ambisonics. Pure functions over fixed arrays: safe on the audio thread.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "ostrel/dsp/pan_law.hpp"
#include "ostrel/model/channel_format.hpp"
#include "ostrel/model/mixer.hpp"

namespace ostrel::mix {

// Channels past this many are never read or written by a matrix.
inline constexpr std::size_t kMatrixChannels = 16;

// Row = source channel, column = destination channel.
struct ChannelGainMatrix {
  std::array<std::array<float, kMatrixChannels>, kMatrixChannels> gains{};

  float& at(std::size_t row, std::size_t column) { return gains[row][column]; }
  float at(std::size_t row, std::size_t column) const { return gains[row][column]; }
  friend bool operator==(const ChannelGainMatrix&, const ChannelGainMatrix&) = default;
};

// What a path adds to its two formats: pan[0] pans a mono source or the first
// channel of a stereo one, pan[1] the second (-1 left .. 1 right).
struct PanInput {
  std::array<float, 2> pan{0.0f, 0.0f};
  std::optional<model::SurroundPan> surround{};
};

using dsp::PanLaw;

// The matrix from `source` with `source_channels` buffers to `destination`
// with `destination_channels` buffers. Never fails.
ChannelGainMatrix surround_pan(model::ChannelFormat source, std::size_t source_channels,
                               model::ChannelFormat destination, std::size_t destination_channels,
                               const PanInput& input, PanLaw law);

// Adds the first-order encoding of one direction (degrees) to `row`.
void encode_ambisonic(ChannelGainMatrix& matrix, std::size_t destination_channels, std::size_t row, float azimuth,
                      float elevation, float divergence);

// 1 on the first n diagonal entries.
ChannelGainMatrix identity_gain_matrix(std::size_t n);

// For each output channel o and frame t in [start, end) within output o:
// output[o][t] += gain * sum over i of matrix[i][o] * input[i][t]; inputs
// shorter than t count as silence.
void apply_gain_matrix(std::span<const std::span<const float>> inputs, std::size_t start, std::size_t end,
                       std::span<const std::span<float>> outputs, const ChannelGainMatrix& matrix, float gain);

// (left, right) gain of a speaker folded into stereo.
std::pair<float, float> stereo_fold_down_gains(dsp::SpeakerLabel label);

// The layout value the pan law library numbers formats by.
inline std::uint8_t layout_index(model::ChannelFormat format) { return static_cast<std::uint8_t>(format.layout); }

}  // namespace ostrel::mix
