// The metronome click: a decaying sine burst on every beat, the first beat
// of a bar accented by its own pitch and velocity, from the tempo and meter
// map. Reads its settings every block; keeps no state.
#include <algorithm>
#include <cmath>
#include <string>

#include "ostrel/mix/mix_engine.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/timebase/tempo_map.hpp"

namespace ostrel::mix {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// Keys made once at start, so that looking them up never allocates.
const std::string kVolume = "click.volume_db";
const std::string kAccentNote = "click.accent_note";
const std::string kAccentVelocity = "click.accent_velocity";
const std::string kNormalNote = "click.normal_note";
const std::string kNormalVelocity = "click.normal_velocity";

// A missing or non-finite value gives the fallback, and the result is clamped either way: a stored
// volume of 40 comes out as 12, a stored NaN as -6.
double setting(const model::EditState& edit, const std::string& key, double fallback, double lo, double hi) {
  const auto it = edit.values.find(key);
  const double v = it != edit.values.end() && std::isfinite(it->second) ? it->second : fallback;
  return std::clamp(v, lo, hi);
}

}  // namespace

// Adds to what the buffers already hold. It finds a beat early enough that its burst could still
// reach the block, then walks beat by beat until one starts at or after the block's end.
void render_click(const model::Session& session, std::int64_t a, std::size_t frames,
                  std::span<const std::span<float>> buffers) {
  if (buffers.empty() || frames == 0) return;
  const auto& edit = session.edit;
  const double volume = setting(edit, kVolume, -6.0, -60.0, 12.0);
  const double accent_note = setting(edit, kAccentNote, 84.0, 0.0, 127.0);
  const double accent_velocity = setting(edit, kAccentVelocity, 127.0, 1.0, 127.0);
  const double normal_note = setting(edit, kNormalNote, 72.0, 0.0, 127.0);
  const double normal_velocity = setting(edit, kNormalVelocity, 100.0, 1.0, 127.0);

  const double rate = static_cast<double>(session.sample_rate);
  const auto length = static_cast<std::int64_t>(0.03 * rate);
  // At 48000 Hz a burst lasts 1440 samples. A rate too low to give one sample ends here, which
  // keeps the divisions by rate and length below away from zero.
  if (length <= 0) return;
  const double level = std::pow(10.0, volume / 20.0);
  const auto pitch = [](double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); };

  const auto& map = session.tempo;
  const std::uint32_t sr = session.sample_rate;
  const auto n = static_cast<std::int64_t>(frames);
  const std::int64_t block_end = platform::sat_add(a, n);
  // Looks back one burst length, since a burst begun before this block may still sound in it.
  const std::int64_t t = timebase::sample_to_tick(map, platform::sat_sub(a, length), sr);
  const std::int64_t j = t < 1 ? -1 : t - 1;
  std::int64_t beat = j - map.tick_to_bar_beat(j).tick;

  // The count bounds the work of one block even if the beats stop advancing.
  for (int count = 0; count < 4096; ++count) {
    const std::int64_t q = timebase::tick_to_sample(map, beat, sr);
    if (q >= block_end) break;
    if (platform::sat_add(q, length) > a) {
      const bool accent = map.tick_to_bar_beat(beat).beat == 1;
      const double hz = pitch(accent ? accent_note : normal_note);
      const auto amplitude = static_cast<float>((accent ? accent_velocity : normal_velocity) / 127.0 * level);
      // k counts from the burst's own start, so a burst that crosses blocks resumes at the right
      // phase and level: with q = 1000 and a = 1200 it starts at k = 200, written to index 0.
      for (std::int64_t k = std::max<std::int64_t>(platform::sat_sub(a, q), 0); k < length; ++k) {
        const std::int64_t at = q + k - a;
        if (at >= n) break;
        const auto sine = static_cast<float>(std::sin(kTwoPi * hz * static_cast<double>(k) / rate));
        const auto envelope =
            static_cast<float>(std::exp(-6.0 * static_cast<double>(k) / static_cast<double>(length)));
        const float sample = sine * envelope * amplitude;
        for (auto buffer : buffers)
          if (static_cast<std::size_t>(at) < buffer.size()) buffer[static_cast<std::size_t>(at)] += sample;
      }
    }
    // The step comes from the meter at this beat, so a meter change inside the block alters the
    // spacing from there on.
    beat = platform::sat_add(beat, timebase::ticks_per_beat(timebase::meter_at_tick(map, beat)));
  }
}

}  // namespace ostrel::mix
