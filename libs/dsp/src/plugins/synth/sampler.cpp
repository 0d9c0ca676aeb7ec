/*
 * Plays one shared sample on a fixed pool of voices, each with its own read position, speed and
 * envelope. Note calls go into the inherited queue; process hands run_events one callback that
 * applies events and one that renders a frame. A voice takes its speed, start point and velocity
 * gain once at note on, while envelope times, level and loop bounds are read as it runs and so can
 * change under a sounding note.
 */
#include "sampler.hpp"

#include <cmath>
#include <limits>

namespace ostrel::dsp {
namespace {

// Positions in params_, so the order has to match the sampler's parameter table.
enum Index : std::size_t {
  kRootNote = 0,
  kTranspose,
  kFineTune,
  kKeyTrack,
  kKeyLow,
  kKeyHigh,
  kVelLow,
  kVelHigh,
  kVelocity,
  kAttack,
  kDecay,
  kSustain,
  kRelease,
  kPlayMode,
  kStart,
  kLoopMode,
  kLoopStart,
  kLoopEnd,
  kLevel,
};

// Rounded and clamped to lo..hi; a non-number gives lo.
std::uint8_t whole(float v, int lo, int hi) {
  // std::clamp passes NaN through, and casting NaN to an integer is undefined.
  if (std::isnan(v)) return static_cast<std::uint8_t>(lo);
  return static_cast<std::uint8_t>(std::clamp(std::round(v), static_cast<float>(lo), static_cast<float>(hi)));
}

// Percent to 0..1, so 150 gives 1.0; NaN gives 0.
double fraction(float percent) {
  const double f = static_cast<double>(percent) / 100.0;
  return std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0);
}

// The sample at index i of a channel, 0 outside it.
float at(std::span<const float> s, std::int64_t i) {
  return (i >= 0 && static_cast<std::uint64_t>(i) < s.size()) ? s[static_cast<std::size_t>(i)] : 0.0f;
}

float catmull_rom(std::span<const float> s, std::int64_t i, float f) {
  const float x0 = at(s, i);
  if (f == 0.0f) return x0;
  // The first frame stands in for the missing one before it, so the curve does not bend towards 0
  // at the start.
  const float xm1 = i == 0 ? at(s, 0) : at(s, i - 1);
  // process passes the largest index for huge positions, where i + 1 would overflow.
  const float x1 = i < std::numeric_limits<std::int64_t>::max() ? at(s, i + 1) : 0.0f;
  const float x2 = i < std::numeric_limits<std::int64_t>::max() - 1 ? at(s, i + 2) : 0.0f;
  return x0 + f * (0.5f * (x1 - xm1) +
                   f * (xm1 - 2.5f * x0 + 2.0f * x1 - 0.5f * x2 + f * (1.5f * (x0 - x1) + 0.5f * (x2 - xm1))));
}

}  // namespace

SamplerInstrument::SamplerInstrument() : InstrumentPlugin("sampler") {
  level_.coefficient = control_smoothing(rate_);
  apply_params();
  level_.jump();
}

// The rate comes first because the smoothing and the envelope constants depend on it. The loaded
// sample stays.
void SamplerInstrument::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  rate_ = instrument_rate(sample_rate);
  channels_ = detail::capped_channels(channels);
  level_.coefficient = control_smoothing(rate_);
  apply_params();
  reset();
}

// Cuts voices at once, without a release, and drops queued events; parameters and sample are kept.
void SamplerInstrument::reset() {
  free_voices();
  queue_.clear();
  level_.jump();
}

void SamplerInstrument::free_voices() {
  for (auto& v : voices_) v = Voice{};
}

bool SamplerInstrument::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  apply_params();
  return true;
}

// Recomputes each derived setting whichever parameter changed. Only the target of the level is
// set, so process glides to it.
void SamplerInstrument::apply_params() {
  const auto p = [this](std::size_t i) { return params_.value(i); };
  root_ = whole(p(kRootNote), 0, 127);
  // In semitones: transpose 12 and fine tune 50 give 12.5.
  tuning_ = static_cast<double>(p(kTranspose)) + static_cast<double>(p(kFineTune)) / 100.0;
  key_track_ = p(kKeyTrack) >= 0.5f;
  key_low_ = whole(p(kKeyLow), 0, 127);
  key_high_ = whole(p(kKeyHigh), 0, 127);
  // Reversed limits are swapped, so 72..48 selects keys 48..72.
  if (key_low_ > key_high_) std::swap(key_low_, key_high_);
  // Starts at 1 because a note on with velocity 0 is handled as a note off.
  vel_low_ = whole(p(kVelLow), 1, 127);
  vel_high_ = whole(p(kVelHigh), 1, 127);
  if (vel_low_ > vel_high_) std::swap(vel_low_, vel_high_);
  velocity_sens_ = static_cast<float>(fraction(p(kVelocity)));
  one_shot_ = std::round(p(kPlayMode)) == 1.0f;
  start_ = fraction(p(kStart));
  const float mode = std::round(p(kLoopMode));
  loop_mode_ = mode == 1.0f ? LoopMode::Forward : mode == 2.0f ? LoopMode::PingPong : LoopMode::Off;
  const double a = fraction(p(kLoopStart));
  const double b = fraction(p(kLoopEnd));
  // Ordering the two points keeps the loop length from going negative; equal points give an empty
  // loop, which is not played.
  loop_start_ = std::min(a, b);
  loop_end_ = std::max(a, b);
  envelope_ = AdsrConstants::from_params(p(kAttack), p(kDecay), p(kSustain), p(kRelease), rate_);
  level_.target = detail::db_to_gain(p(kLevel), -144.0f);
}

// Voices go first, since their positions refer to the old sample. With no sample, or one without
// channels, frames_ is 0 and start_note refuses notes.
void SamplerInstrument::set_sample(std::shared_ptr<const SampleData> sample) {
  free_voices();
  if (sample) {
    frames_ = sample->channel_count() >= 1 ? sample->frames() : 0;
    const float r = sample->sample_rate();
    // An unusable rate falls back to the output rate, which makes the speed ratio 1.
    sample_rate_ = (std::isfinite(r) && r > 0.0f) ? static_cast<double>(std::min(r, 1536000.0f))
                                                  : static_cast<double>(rate_);
  } else {
    frames_ = 0;
    sample_rate_ = static_cast<double>(rate_);
  }
  // Moved last, because the pointer is still read above.
  sample_ = std::move(sample);
}

// Release time in output samples, plus the sample's length at its own pitch for one-shots. A 500
// ms release at 48000 Hz is 24000; a one-shot of 44100 frames at 44100 Hz adds 48000.
std::uint64_t SamplerInstrument::tail() const {
  double samples = static_cast<double>(params_.value(kRelease)) * 0.001 * static_cast<double>(rate_);
  if (!std::isfinite(samples) || samples < 0.0) samples = 0.0;
  if (one_shot_ && sample_rate_ > 0.0)
    samples += static_cast<double>(frames_) * static_cast<double>(rate_) / sample_rate_;
  if (!std::isfinite(samples)) return 0;
  return static_cast<std::uint64_t>(std::min(samples, 1e9));
}

void SamplerInstrument::apply(const InstrumentEvent& e) {
  switch (e.kind) {
    case EventKind::NoteOn:
      if (e.velocity == 0)
        stop_note(e.key);
      else
        start_note(e.key, e.velocity);
      break;
    case EventKind::NoteOff:
      stop_note(e.key);
      break;
    case EventKind::AllNotesOff:
      // Releases one-shot voices too, which stop_note passes over.
      for (auto& v : voices_) {
        v.held = false;
        v.envelope.release();
      }
      break;
    default:
      break;
  }
}

// Touches held voices only, so a repeated note off does not restart a release and one-shots play
// on. The key is limited as in start_note so that the two compare equal.
void SamplerInstrument::stop_note(std::uint8_t key) {
  const std::uint8_t k = std::min<std::uint8_t>(key, 127);
  for (auto& v : voices_) {
    if (!v.held || v.key != k) continue;
    v.held = false;
    v.envelope.release();
  }
}

// Checks range and speed before it touches a voice, so a refused note changes nothing.
void SamplerInstrument::start_note(std::uint8_t key, std::uint8_t velocity) {
  const std::uint8_t vel = std::min<std::uint8_t>(velocity, 127);
  if (vel < vel_low_ || vel > vel_high_) return;
  const std::uint8_t k = std::min<std::uint8_t>(key, 127);
  if (k < key_low_ || k > key_high_ || frames_ == 0) return;
  const double t = key_track_ ? static_cast<double>(k) - root_ : 0.0;
  // Frames per output sample. Key 72 with root 60, no tuning and a 44100 Hz sample at 48000 Hz
  // gives 2 * 0.91875 = 1.8375. Without key tracking only the tuning shifts the pitch.
  double step = std::exp2((t + tuning_) / 12.0) * (sample_rate_ / static_cast<double>(rate_));
  if (!std::isfinite(step) || !(step > 0.0)) return;
  step = std::min(step, 256.0);

  // An earlier note on the same key fades out on its own voice while the new one starts on
  // another.
  if (!one_shot_) stop_note(key);

  Voice* chosen = nullptr;
  for (auto& v : voices_)
    if (!v.sounding()) {
      chosen = &v;
      break;
    }
  if (chosen == nullptr) {
    // Released voices go before held ones, then the quietest; ties keep the lower index.
    chosen = &voices_[0];
    // false sorts before true, so a released voice at level 0.9 is taken ahead of a held one at
    // 0.1.
    for (auto& v : voices_)
      if (v.held < chosen->held || (v.held == chosen->held && v.envelope.level < chosen->envelope.level)) chosen = &v;
  }

  const double n = static_cast<double>(frames_);
  Voice& v = *chosen;
  // n - 1 makes a start of 100% land on the last frame; n is at least 1 here.
  v.position = start_ * (n - 1.0);
  v.step = step;
  // A stolen voice still has its old level, so it is set to 0 before the attack.
  v.envelope.level = 0.0f;
  v.envelope.attack();
  v.velocity_gain = velocity_gain(velocity, velocity_sens_);
  v.key = k;
  // One-shots are never held, so note offs miss them and they are among the first to be stolen.
  v.held = !one_shot_;
  v.forward = true;
  // Decided once per note. With 1000 frames and a loop of 20..80%, a start at 90% is position
  // 899.1, past the loop end at 800, so the voice plays straight to the end.
  v.loops = loop_mode_ != LoopMode::Off && n * loop_end_ - n * loop_start_ >= 1.0 && v.position < n * loop_end_;
}

void SamplerInstrument::process(ChannelBuffers channels, std::size_t frames) {
  const auto e = detail::extent(channels, channels_, frames);
  // Voices add into the output, so it has to start at 0.
  for (std::size_t c = 0; c < e.channels; ++c) std::fill_n(channels[c].begin(), e.frames, 0.0f);

  // The sample's channel that feeds each output: a mono sample feeds all.
  std::array<std::span<const float>, kMaxChannels> source{};
  // Marks outputs that have a source channel; the others stay silent.
  std::array<bool, kMaxChannels> present{};
  const double n = static_cast<double>(frames_);
  double loop_s = 0.0;
  double loop_e = 0.0;
  double loop_len = 0.0;
  bool usable = false;
  if (sample_) {
    const std::size_t count = sample_->channel_count();
    for (std::size_t j = 0; j < e.channels; ++j) {
      if (auto s = sample_->channel(count == 1 ? 0 : j)) {
        source[j] = *s;
        present[j] = true;
      }
    }
    loop_e = loop_end_ * n;
    loop_s = loop_start_ * n;
    loop_len = loop_e - loop_s;
    usable = loop_mode_ != LoopMode::Off && loop_len >= 1.0;
  }

  run_events(
      queue_, e.frames, [this](const InstrumentEvent& ev) { apply(ev); },
      [&](std::size_t frame) {
        // Steps even without a sample, so the level keeps gliding.
        level_.step();
        if (!sample_) return;
        for (auto& v : voices_) {
          if (!v.sounding()) continue;
          const float gain = v.envelope.step(envelope_) * v.velocity_gain * level_.current;
          const double whole_part = std::trunc(v.position);
          // Converting a double beyond the int64 range is undefined, so huge positions are capped
          // just below it.
          const std::int64_t i = whole_part >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                                                      : static_cast<std::int64_t>(whole_part);
          const float f = static_cast<float>(v.position - whole_part);
          for (std::size_t j = 0; j < e.channels; ++j) {
            if (!present[j]) continue;
            const float y = catmull_rom(source[j], i, f);
            if (std::isfinite(y)) channels[j][frame] += gain * y;
          }

          v.position += v.forward ? v.step : -v.step;
          if (v.loops && usable && loop_mode_ == LoopMode::PingPong) {
            // Distance from the loop edge behind the voice. It is negative before the loop is
            // reached, which lets the lead-in play.
            const double d = v.forward ? v.position - loop_s : loop_e - v.position;
            if (std::isfinite(d) && d >= loop_len) {
              // A fast voice can cross a short loop several times in one step. For a loop of
              // 200..800, position 850 gives d = 650, one turn and r = 50, so the voice goes to
              // 750 and turns backward.
              const double turns = std::floor(d / loop_len);
              const double r = d - turns * loop_len;
              const bool odd = std::fmod(turns, 2.0) != 0.0;
              // An even number of passes keeps the direction, an odd one turns it.
              if (v.forward) {
                v.position = odd ? loop_e - r : loop_s + r;
              } else {
                v.position = odd ? loop_s + r : loop_e - r;
              }
              if (odd) v.forward = !v.forward;
            }
          } else if (v.loops && usable && loop_mode_ == LoopMode::Forward) {
            // fmod handles several passes at once: with a loop of 200..800, position 1450 becomes
            // 250.
            if (v.position >= loop_e) v.position = loop_s + std::fmod(v.position - loop_s, loop_len);
          } else if (!std::isfinite(v.position) || v.position >= n) {
            v = Voice{};
            continue;
          }
          // Ends a voice that was moving backward when its loop stopped applying and has run past
          // the first frame, or one whose envelope has finished.
          if (!std::isfinite(v.position) || v.position < 0.0) v = Voice{};
          else if (!v.sounding()) v = Voice{};
        }
      });
}

}  // namespace ostrel::dsp
