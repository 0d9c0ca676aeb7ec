#pragma once
// The two-dimensional surround panner of mono and stereo strips feeding a
// surround output: the room seen from above, speaker marks, the puck, the
// spread ring and the divergence and elevation rows.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/model/channel_format.hpp"

namespace ostrel::ui_shell::mix {

struct SpeakerMark {
  std::string_view label;
  float x = 0, y = 0;  // pan position: −1 left .. 1 right, −1 back .. 1 front
  bool height = false;
};
// The marks of a format (LFE left out), placed where the mixer's warp puts
// each speaker.
std::vector<SpeakerMark> speaker_marks(const model::ChannelFormat& format);

// One edit of the panner in a frame.
struct PanEdit {
  std::optional<std::pair<float, float>> position;
  std::optional<float> divergence;
  std::optional<float> elevation;
};

// A pointer at (px, py) over a field centred on (cx, cy) with radius r: the
// position, pinned to the square.
std::pair<float, float> panner_position(float px, float py, float cx, float cy, float r);
// Divergence after an Alt-drag of `dy` points (up widens).
float panner_divergence_drag(float divergence, float dy);
// The width of a row's value bar over a trough `trough_width` wide: the
// value's share of it, none below half a point (so 0 draws no bar).
float panner_row_fill(float value, float trough_width);

PanEdit surround_panner_ui(float size, const std::vector<SpeakerMark>& speakers, float x, float y, float divergence,
                           bool has_height, float z);

}  // namespace ostrel::ui_shell::mix
