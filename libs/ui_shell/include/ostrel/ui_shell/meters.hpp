#pragma once
// What the meters draw: peaks that fall at 26 dB a second, holds that stay
// for two seconds, a latched clip indicator and a held third level, worked
// out once per frame from the raw readings of the audio side.
#include <cstdint>

namespace ostrel::ui_shell {

struct MeterState {
  float peak_l = 0.0f;  // linear
  float peak_r = 0.0f;
  float hold_l = 0.0f;
  float hold_r = 0.0f;
  float hold_time = 0.0f;  // seconds since a hold was last raised
  float level3 = 0.0f;
  std::uint32_t invalid_count = 0;  // the audio side's bypass counter last seen
  bool clipped = false;
  friend bool operator==(const MeterState&, const MeterState&) = default;
};

// Frame times are clamped to [0, 0.25] s before anything moves with them.
inline constexpr double kMaxFrameDt = 0.25;
double clamp_frame_dt(double dt);

// The factor a peak falls by in `dt` seconds (26 dB per second).
float meter_decay(float dt);

// One frame with a reading of the track: left and right peaks (linear), the
// third level and the bypass counter. True when the counter changed (the
// caller then reports the bypassed plug-in).
bool apply_meter_reading(MeterState& m, float left, float right, float third, std::uint32_t counter, float dt);
// The master output: peaks, holds and the clip indicator; its third level
// only decays.
void apply_master_reading(MeterState& m, float left, float right, float dt);
// One frame without a reading (stopped, nothing monitored): everything
// falls towards zero.
void decay_meter(MeterState& m, float dt);

}  // namespace ostrel::ui_shell
