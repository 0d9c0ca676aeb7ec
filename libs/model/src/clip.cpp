/*
 * Implements edits and gain evaluation for a clip on a timeline. Start and end are timeline
 * positions, while gain points, the sync point and fades are measured relative to the clip. Moving
 * the start must therefore shift those values and the media offset along with it. Edits fix the
 * length first and then fit the fades to it, and position arithmetic saturates instead of
 * wrapping.
 */
#include "ostrel/model/clip.hpp"

#include <algorithm>
#include <cmath>

#include "ostrel/model/limits.hpp"
#include "ostrel/model/text.hpp"
#include "ostrel/timebase/tempo_map.hpp"
#include "saturating.hpp"

namespace ostrel::model {

using detail::clamp_i64;
using detail::sat_add;
using detail::sat_sub;

namespace {

constexpr std::int64_t L = kPositionLimit;
constexpr float kSilenceFloorDb = -144.0f;
constexpr float kGainCeilingDb = 48.0f;
constexpr double kStretchTolerance = 1e-9;

// Exact difference of two positions as a float.
float diff_as_float(std::int64_t a, std::int64_t b) {
  // The difference of two 64-bit positions may not fit in 64 bits, so it is taken in 128.
  return static_cast<float>(static_cast<__int128>(a) - static_cast<__int128>(b));
}

double effective_stretch(double stretch) { return std::isfinite(stretch) && stretch > 0.0 ? stretch : 1.0; }

void clamp_fades(Clip& clip) {
  clip.fade_in.len = clamp_i64(clip.fade_in.len, 0, clip.length);
  clip.fade_out.len = clamp_i64(clip.fade_out.len, 0, clip.length);
}

}  // namespace

std::string_view clip_content_name(const ClipContent& content) {
  // The cases follow the order of alternatives in ClipContent and must change with it.
  switch (content.index()) {
    case 0: return "Audio";
    case 1: return "Midi";
    default: return "Video";
  }
}

std::int64_t Clip::end() const { return sat_add(start, length); }

float Clip::envelope_at(std::int64_t pos) const {
  if (gain_env.empty()) return 0.0f;
  if (gain_env.front().at >= pos || gain_env.size() == 1) return gain_env.front().value;
  // Needs points in ascending order. The front lies before `pos` here, so the match is never the
  // first element and `it - 1` is valid.
  auto it = std::find_if(gain_env.begin(), gain_env.end(), [pos](const GainPoint& p) { return p.at >= pos; });
  if (it == gain_env.end()) return gain_env.back().value;
  const GainPoint& before = *(it - 1);
  const GainPoint& after = *it;
  if (before.at < after.at) {
    // With 0 dB at 0 and -10 dB at 100, position 25 has ratio 0.25 and gives -2.5 dB.
    float ratio = diff_as_float(pos, before.at) / diff_as_float(after.at, before.at);
    return before.value + ratio * (after.value - before.value);
  }
  return after.value;
}

float Clip::gain_at(std::int64_t pos, const Fade& in, const Fade& out) const {
  float db = gain_db;
  if (!gain_env.empty()) db = db + envelope_at(pos);
  float gain = 0.0f;
  // Decibels become a linear factor, so -20 gives 0.1. NaN and values at or below the floor leave
  // the gain at exact zero.
  if (!std::isnan(db) && db > kSilenceFloorDb) gain = std::pow(10.0f, std::min(db, kGainCeilingDb) / 20.0f);
  if (in.len > 0 && pos < in.len) gain *= in.curve_at(pos);
  std::int64_t remaining = sat_sub(length, pos);
  // The fade-out curve is fed the distance to the end, so it runs as a mirrored fade-in. The
  // length test also keeps curve_at from dividing by zero.
  if (out.len > 0 && remaining <= out.len) gain *= out.curve_at(remaining);
  return gain;
}

void Clip::trim_start(std::int64_t new_start) {
  const std::int64_t old_end = end();
  std::int64_t s = new_start;
  // These bounds keep the new length between 1 and L with the old end held. For start 100 and
  // length 50, a request for 200 gives s = 149, d = 49 and length 1.
  s = std::max(s, sat_sub(old_end, L));
  s = std::max(s, -L);
  s = std::min(s, sat_sub(old_end, 1));
  s = std::min(s, L);
  const std::int64_t d = sat_sub(s, start);

  if (auto* audio = std::get_if<AudioContent>(&content)) {
    double k = effective_stretch(stretch);
    if (std::fabs(k - 1.0) < kStretchTolerance) {
      // Near stretch 1 the shift stays in integers, since a double cannot hold every 64-bit value
      // exactly.
      audio->offset = sat_add(audio->offset, d);
    } else {
      // The offset counts unstretched source, so at stretch 2 a trim of 100 skips 50.
      audio->offset = sat_add(audio->offset, timebase::round_to_i64(static_cast<double>(d) / k));
    }
  } else if (auto* video = std::get_if<VideoContent>(&content)) {
    video->offset = sat_add(video->offset, d);
  }

  const std::int64_t new_length = d < length ? std::min(sat_sub(length, d), L) : 1;
  start = s;
  length = new_length;

  // Zero stands for no sync point and must not be shifted; one that falls outside the clip returns
  // to zero.
  if (sync_point != 0) {
    sync_point = sat_sub(sync_point, d);
    if (sync_point < 0 || sync_point >= length) sync_point = 0;
  }
  clamp_fades(*this);

  bool any_before = false;
  bool one_at = false;
  for (const GainPoint& p : gain_env) {
    any_before = any_before || p.at < d;
    one_at = one_at || p.at == d;
  }
  // The envelope is sampled at the cut while the earlier points still exist, so the curve after it
  // keeps its shape. The new front point is briefly out of order until the erase below.
  if (any_before && !one_at) gain_env.insert(gain_env.begin(), GainPoint{d, envelope_at(d)});
  std::erase_if(gain_env, [d](const GainPoint& p) { return p.at < d; });
  for (GainPoint& p : gain_env) p.at = sat_sub(p.at, d);
}

void Clip::set_end(std::int64_t new_end) {
  std::int64_t e = clamp_i64(new_end, -L, L);
  // The end stays at least one past the start: start 100 with a requested end of 40 gives 101.
  e = std::max(e, sat_add(start, 1));
  length = start < e ? std::min(sat_sub(e, start), L) : 1;
  if (sync_point < 0 || sync_point >= length) sync_point = 0;
  clamp_fades(*this);
}

void Clip::sanitize() {
  start = clamp_i64(start, -L, L);
  // Must precede clamp_fades, which uses the length as its upper bound.
  length = clamp_i64(length, kMinLength, kMaxLength);
  sync_point = clamp_i64(sync_point, -L, L);
  for (GainPoint& p : gain_env) p.at = clamp_i64(p.at, -L, L);
  if (auto* audio = std::get_if<AudioContent>(&content)) {
    audio->offset = clamp_i64(audio->offset, -L, L);
  } else if (auto* video = std::get_if<VideoContent>(&content)) {
    video->offset = clamp_i64(video->offset, -L, L);
  } else if (auto* midi = std::get_if<MidiContent>(&content)) {
    clamp_sequence_ranges(midi->sequence);
  }
  clamp_fades(*this);
  for (Fade* f : {&fade_in, &fade_out})
    f->curvature = std::isfinite(f->curvature) ? std::clamp(f->curvature, -1.0f, 1.0f) : 0.0f;
  truncate_chars(name, kNameLimit);
  if (!std::isfinite(gain_db)) gain_db = 0.0f;
  if (!(std::isfinite(stretch) && stretch > 0.0)) stretch = 1.0;
}

}  // namespace ostrel::model
