// Meter ballistics, clip indicators and the report of a plug-in that the
// audio side bypassed for putting out invalid audio.
#include "ostrel/ui_shell/meters.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/plugin_lookup.hpp"
#include "ostrel/mix/mix_engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

namespace {

constexpr float kFloor = 0.00001f;  // -100 dB: below it a falling peak is 0
constexpr float kHoldSeconds = 2.0f;

// max(reading, decayed) where a NaN reading keeps the decayed value.
float fall_or_rise(float reading, float decayed) {
  const float v = reading > decayed ? reading : decayed;
  return v < kFloor ? 0.0f : v;
}

// Both channels share one hold_time, so a new hold on either side restarts the wait for both. Once
// 2 seconds pass, the holds drop to the peaks and then follow them down, because the time runs on
// until a reading reaches a hold again. A NaN reading fails each comparison here and so changes
// neither hold nor clipped.
void peaks_and_holds(MeterState& m, float left, float right, float decay, float dt) {
  m.peak_l = fall_or_rise(left, decay * m.peak_l);
  m.peak_r = fall_or_rise(right, decay * m.peak_r);
  if (left >= m.hold_l) {
    m.hold_l = left;
    m.hold_time = 0.0f;
  }
  if (right >= m.hold_r) {
    m.hold_r = right;
    m.hold_time = 0.0f;
  }
  // 1.0 is full scale. The flag latches: later quiet readings leave it set until
  // clear_clip_indicators.
  if (left >= 1.0f || right >= 1.0f) m.clipped = true;
  m.hold_time += dt;
  if (m.hold_time > kHoldSeconds) {
    m.hold_l = m.peak_l;
    m.hold_r = m.peak_r;
  }
}

// The name the user knows a plug-in by: the catalogue's, else its id.
std::string_view plugin_display_name(const std::string& id) {
  if (const dsp::PluginDescriptor* d = engine::find_plugin(id)) return d->name;
  // This view points into the caller's string, so it must not outlive id.
  return id;
}

}  // namespace

double clamp_frame_dt(double dt) {
  // Written as a negation so that NaN gives 0 as well as zero and negative times.
  if (!(dt > 0.0)) return 0.0;
  return std::min(dt, kMaxFrameDt);
}

// Gain for a fall of 26 dB per second: a dt of 0.5 gives -13 dB, a factor of about 0.22.
float meter_decay(float dt) { return std::pow(10.0f, dt * -26.0f / 20.0f); }

// Returns true once for each change of the counter, which is then stored, so repeating the same
// reading reports nothing more.
bool apply_meter_reading(MeterState& m, float left, float right, float third, std::uint32_t counter, float dt) {
  const float decay = meter_decay(dt);
  peaks_and_holds(m, left, right, decay, dt);
  m.level3 = third > m.level3 ? third : decay * m.level3;
  if (counter == m.invalid_count) return false;
  m.invalid_count = counter;
  return true;
}

// There is no third reading for the master, so level3 can only fall here.
void apply_master_reading(MeterState& m, float left, float right, float dt) {
  const float decay = meter_decay(dt);
  peaks_and_holds(m, left, right, decay, dt);
  m.level3 = m.level3 > 0.0f ? decay * m.level3 : 0.0f;
}

void decay_meter(MeterState& m, float dt) {
  const float decay = meter_decay(dt);
  auto fall = [&](float peak) {
    // Zero, negative and NaN peaks all end as a plain 0.
    if (!(peak > 0.0f)) return 0.0f;
    const float v = decay * peak;
    return v < kFloor ? 0.0f : v;
  };
  m.peak_l = fall(m.peak_l);
  m.peak_r = fall(m.peak_r);
  if (!(m.hold_l > 0.0f) && !(m.hold_r > 0.0f)) {
    m.hold_l = 0.0f;
    m.hold_r = 0.0f;
  } else {
    m.hold_time += dt;
    if (m.hold_time > kHoldSeconds) {
      m.hold_l = m.peak_l;
      m.hold_r = m.peak_r;
    }
  }
  m.level3 *= decay;
}

void UiApp::update_meters(double now, double dt) {
  const float fdt = static_cast<float>(clamp_frame_dt(dt));
  if (playback_) {
    const double interval = mix_window_shown(*this) ? 1.0 / 60.0 : 0.05;
    if (now - last_meter_read >= interval) {
      playback_->read_meters(meter_readings);
      last_meter_read = now;
    }
    // The last readings are applied on every frame, even when none were fetched in it. This keeps
    // the fall smooth at the display's rate while the reads stay at the slower interval.
    for (const auto& [track_id, r] : meter_readings.tracks) {
      MeterState& m = meters[track_id];
      if (apply_meter_reading(m, r.peak_left, r.peak_right, r.gain_reduction, r.fault_count, fdt))
        report_invalid_audio(track_id, r.fault_slot);
    }
    apply_master_reading(master_meter, meter_readings.output.peak_left, meter_readings.output.peak_right, fdt);
  }
  if (!engine_->transport().playing && !input_monitoring_active()) {
    for (auto& [id, m] : meters) decay_meter(m, fdt);
    decay_meter(master_meter, fdt);
  }
}

void UiApp::report_invalid_audio(std::uint64_t track_id, std::uint64_t slot) {
  const model::Track* track = engine_->session().track_by_id(track_id);
  if (track == nullptr) return;
  if (slot == static_cast<std::uint64_t>(mix::CLIP_EFFECT_SLOT)) {
    ui_state.status = fmt::format(
        "Clip effects on {} put out invalid audio, so that clip is silent until playback stops or starts again.",
        track->name);
    return;
  }
  const model::Insert* insert = nullptr;
  // The special slot values are handled before slot is used as an index. An index past the end or
  // an empty insert leaves the pointer null, and then the status text stays as it was.
  if (slot == playback::kInstrumentSlot) {
    if (track->instrument) insert = &*track->instrument;
  } else if (slot < track->mixer.inserts.size() && track->mixer.inserts[slot]) {
    insert = &*track->mixer.inserts[slot];
  }
  if (insert == nullptr || insert->plugin.empty()) return;
  ui_state.status =
      fmt::format("{} on {} put out invalid audio, so it is bypassed until playback stops or starts again.",
                  plugin_display_name(insert->plugin), track->name);
}

void UiApp::clear_clip_indicators() {
  for (auto& [id, m] : meters) m.clipped = false;
  master_meter.clipped = false;
}

}  // namespace ostrel::ui_shell
