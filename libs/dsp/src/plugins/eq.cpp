/*
 * Turns equaliser parameters into biquad coefficients, filters audio with them and computes the
 * matching response curve. A parameter change passes through set_param to update, which moves
 * smoother targets; process then advances the smoothers chunk by chunk, and apply_current
 * redesigns the sections and copies them to each channel. The curve functions use the same
 * designers on the unsmoothed settings, so they describe the filter once its glides have ended.
 * The constructor leaves channels_ empty, and prepare fills it.
 */
#include <cmath>
#include <numbers>

#include "biquad_cascade.hpp"
#include "common.hpp"
#include "eq_engine.hpp"

namespace ostrel::dsp {
namespace {

constexpr float kGainEpsilonDb = 0.0001f;

// Choices are stored as floats, so 2.6 selects 3. NaN and infinity select 0, because converting
// them to int is undefined.
int choice_index(float v) { return std::isfinite(v) ? static_cast<int>(std::round(v)) : 0; }

constexpr std::size_t kEq1GainParams[] = {4};
// Indices of the parameters whose dB values add up to the output gain: +3 dB in one and -1 dB in
// the other give +2 dB. The engine and the response curve take the same list.
constexpr std::size_t kEq7GainParams[] = {0, 22};

// Maps -144 dB and below, and NaN, to exact silence. Above that, 20 dB gives 10, and the cap at
// 200 dB limits the factor to 1e10.
float gain_target_from_db(float db, float previous) {
  if (std::isnan(db) || db <= -144.0f) return 0.0f;
  const float g = std::pow(10.0f, std::min(db, 200.0f) / 20.0f);
  return std::isfinite(g) ? g : previous;
}

}  // namespace

// Reads v as type, frequency, gain and Q, in that order. The order of kKinds is the meaning of the
// type parameter, so moving an entry changes what stored settings select.
void eq_1band_design(std::span<const float> v, float rate, std::span<BiquadCoeffs> out) {
  static constexpr BiquadKind kKinds[] = {BiquadKind::Peak,     BiquadKind::LowShelf, BiquadKind::HighShelf,
                                          BiquadKind::HighPass, BiquadKind::LowPass,  BiquadKind::Notch,
                                          BiquadKind::BandPass};
  const int type = std::clamp(choice_index(v[0]), 0, 6);
  const BiquadKind kind = kKinds[type];
  // The negated comparison also sends a NaN gain to the flat section. Only Peak is tested: a
  // high-pass, for one, must still filter when its gain is 0 dB.
  if (kind == BiquadKind::Peak && !(std::fabs(v[2]) >= kGainEpsilonDb)) {
    out[0] = BiquadCoeffs{};
    return;
  }
  out[0] = design_biquad(kind, v[1], v[3], v[2], rate);
}

// Section slots are fixed: 0 and 1 high-pass, 2 to 6 the gain bands, 7 and 8 low-pass. Filter
// state is kept by slot, so switching one filter off does not hand its state to another band.
void eq_7band_design(std::span<const float> v, float rate, std::span<BiquadCoeffs> out) {
  auto on = [](float x) { return x >= 0.5f; };
  auto band = [&](BiquadKind kind, std::size_t freq, std::size_t gain, std::size_t q) {
    // A NaN gain fails the comparison and leaves the band flat.
    return std::fabs(v[gain]) > kGainEpsilonDb ? design_biquad(kind, v[freq], v[q], v[gain], rate) : BiquadCoeffs{};
  };
  if (on(v[1])) {
    const auto hp = filter_slope_sections(choice_index(v[3]), true, v[2], rate);
    out[0] = hp[0], out[1] = hp[1];
  } else {
    out[0] = out[1] = BiquadCoeffs{};
  }
  out[2] = band(BiquadKind::LowShelf, 4, 5, 6);
  out[3] = band(BiquadKind::Peak, 7, 8, 9);
  out[4] = band(BiquadKind::Peak, 10, 11, 12);
  out[5] = band(BiquadKind::Peak, 13, 14, 15);
  out[6] = band(BiquadKind::HighShelf, 16, 17, 18);
  if (on(v[19])) {
    const auto lp = filter_slope_sections(choice_index(v[21]), false, v[20], rate);
    out[7] = lp[0], out[8] = lp[1];
  } else {
    out[7] = out[8] = BiquadCoeffs{};
  }
}

EqEngine::EqEngine(const PluginDescriptor& descriptor, EqDesigner design, std::size_t section_count,
                   std::span<const std::size_t> gain_params)
    : BuiltinPlugin(descriptor), design_(design), section_count_(std::min(section_count, kMaxSections)) {
  gain_param_count_ = std::min(gain_params.size(), gain_params_.size());
  for (std::size_t i = 0; i < gain_param_count_; ++i) gain_params_[i] = gain_params[i];
  const auto values = params_.values();
  for (std::size_t i = 0; i < values.size(); ++i) smoothers_[i] = SmoothedValue{values[i], values[i], 0.0f};
  // This sets the gain target, which the jumps below make current. apply_current must still run at
  // the end, since update redesigns only when a stepped parameter differs from applied_.
  update();
  for (auto& s : smoothers_) s.jump();
  gain_.jump();
  apply_current();
}

EqEngine EqEngine::one_band() {
  return EqEngine(detail::builtin("eq_1band"), eq_1band_design, kEq1BandSections, kEq1GainParams);
}

// The designer writes out[0] to out[8], so the section count passed with it must cover nine slots.
EqEngine EqEngine::seven_band() {
  return EqEngine(detail::builtin("eq_7band"), eq_7band_design, kEq7BandSections, kEq7GainParams);
}

// Designs from the smoothed values, not the targets, and records them in applied_ for update to
// compare against. Only coefficients are copied into the channels; z1 and z2 stay, so a filter
// carries on through a redesign.
void EqEngine::apply_current() {
  const std::size_t n = params_.values().size();
  for (std::size_t i = 0; i < n; ++i) current_values_[i] = smoothers_[i].current;
  applied_ = current_values_;
  design_(std::span<const float>(current_values_.data(), n), sample_rate_,
          std::span<BiquadCoeffs>(sections_.data(), section_count_));
  for (auto& channel : channels_)
    for (std::size_t s = 0; s < section_count_; ++s) channel[s].coeffs = sections_[s];
}

void EqEngine::update() {
  const auto values = params_.values();
  const auto params = params_.params();
  bool stepped_changed = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A non-finite value leaves the previous target in place, so it never reaches the smoother.
    if (std::isfinite(values[i])) smoothers_[i].target = values[i];
    if (is_stepped(params[i].unit)) {
      // Choices must not glide: going from type 1 to type 3 would pass through type 2 on the way.
      smoothers_[i].jump();
      if (!(smoothers_[i].current == applied_[i])) stepped_changed = true;
    }
  }
  // Continuous parameters enter this redesign at their present mid-glide values and go on gliding
  // in process.
  if (stepped_changed) apply_current();
  float db = 0.0f;
  // Adding decibels multiplies the linear gains, so +6 dB and -6 dB cancel.
  for (std::size_t i = 0; i < gain_param_count_; ++i) db += params_.value(gain_params_[i]);
  gain_.target = gain_target_from_db(db, gain_.target);
}

bool EqEngine::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update();
  return true;
}

// Settles everything at its target, so playback starts without a glide. The smoothing time is 20
// ms, or 960 samples at 48 kHz. Channels must be rebuilt before apply_current, which is what gives
// them coefficients, and that call is unconditional because a new sample rate alters the design
// even when no parameter moved.
void EqEngine::prepare(float sample_rate, std::uint32_t /*max_block*/, std::uint32_t channels) {
  sample_rate_ = effective_sample_rate(sample_rate);
  const float coefficient = one_pole_coefficient(0.02f * sample_rate_);
  for (auto& s : smoothers_) s.coefficient = coefficient;
  gain_.coefficient = coefficient;
  channels_.assign(detail::capped_channels(channels), {});
  update();
  for (auto& s : smoothers_) s.jump();
  gain_.jump();
  apply_current();
}

// Clears the filter memory and ends unfinished glides at their targets; the channel count and
// sample rate stay.
void EqEngine::reset() {
  for (auto& channel : channels_)
    for (auto& section : channel) section.clear();
  for (auto& s : smoothers_) s.jump();
  gain_.jump();
  apply_current();
}

// Finds sections that have turned flat but still hold old signal in z1 or z2. They must run until
// that has drained, so process keeps to short chunks and decides again at each one. A NaN state
// counts as held signal.
bool EqEngine::identity_with_state() const {
  for (const auto& channel : channels_)
    for (std::size_t s = 0; s < section_count_; ++s)
      if (channel[s].coeffs.is_identity() && !(channel[s].z1 == 0.0f && channel[s].z2 == 0.0f)) return true;
  return false;
}

void EqEngine::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, channels_.size(), frames);
  const std::size_t nparams = params_.values().size();
  std::array<float, kRun> gains{};
  for (std::size_t start = 0; start < ext.frames;) {
    const std::size_t len = std::min(kChunk, ext.frames - start);
    bool moving = false;
    for (std::size_t i = 0; i < nparams; ++i) moving = moving || smoothers_[i].moving();
    if (moving) {
      // The smoothers advance by the chunk's real length, so a short last chunk does not speed up
      // a glide.
      for (std::size_t i = 0; i < nparams; ++i) smoothers_[i].step_many(static_cast<std::uint32_t>(len));
      apply_current();
    }
    // While no coefficient can change at the next chunks and no section can
    // leave the cascade there, they run together with this one.
    bool settled = true;
    for (std::size_t i = 0; i < nparams && settled; ++i) settled = !smoothers_[i].moving();
    // For 100 frames with a glide ending at the second step, the first run is 32 frames and the
    // second takes the remaining 68 at once.
    const std::size_t run = settled && !identity_with_state() ? std::min(kRun, ext.frames - start) : len;
    // The gain moves per sample, unlike the coefficients. It is worked out once, before the
    // channel loop, so the channels share one curve and the smoother does not advance once per
    // channel.
    if (gain_.moving()) {
      for (std::size_t i = 0; i < run; ++i) {
        gain_.step();
        gains[i] = gain_.current;
      }
    } else {
      std::fill_n(gains.begin(), run, gain_.current);  // a settled smoother does not move
    }
    // A settled identity section only passes finite samples on; leave it
    // out. The others run as a wavefront, two channels at a time.
    auto active_sections = [&](std::size_t c, std::array<Biquad*, kMaxSections>& active) {
      std::size_t count = 0;
      for (std::size_t s = 0; s < section_count_; ++s) {
        Biquad& bq = channels_[c][s];
        if (!(bq.coeffs.is_identity() && bq.z1 == 0.0f && bq.z2 == 0.0f)) active[count++] = &bq;
      }
      return count;
    };
    for (std::size_t c = 0; c < ext.channels;) {
      float* x = buffers[c].data() + start;
      std::array<Biquad*, kMaxSections> active{};
      const std::size_t count = active_sections(c, active);
      if (count == 0) {
        // Even with no filter to run, non-finite samples become 0 and adding 0.0f turns -0.0 into
        // +0.0.
        for (std::size_t i = 0; i < run; ++i) x[i] = (std::isfinite(x[i]) ? x[i] + 0.0f : 0.0f) * gains[i];
        ++c;
        continue;
      }
      std::array<Biquad*, kMaxSections> other{};
      // Only the counts must match: each channel brings its own list of sections, so the two may
      // use different slots. On a mismatch this channel runs alone and the next one is tried with
      // its successor.
      const bool paired = c + 1 < ext.channels && active_sections(c + 1, other) == count;
      CascadeChannel pair[2] = {{active.data(), count, x}, {}};
      if (paired) {
        pair[1] = CascadeChannel{other.data(), count, buffers[c + 1].data() + start};
        run_biquad_cascades(pair, 2, run, gains.data());
        c += 2;
        continue;
      }
      run_biquad_cascades(pair, 1, run, gains.data());
      ++c;
    }
    start += run;
  }
}

std::vector<float> eq_response_curve(std::span<const ParamInfo> params, EqDesigner design, std::size_t section_count,
                                     std::span<const std::size_t> gain_params, std::span<const ParamSetting> settings,
                                     std::span<const float> frequencies, float sample_rate) {
  ParamBlock block(params);
  // The result of set is ignored, so a refused setting leaves the block's existing value in the
  // curve.
  for (const auto& [id, value] : settings) block.set(id, value);
  std::array<BiquadCoeffs, EqEngine::kMaxSections> sections{};
  section_count = std::min(section_count, sections.size());
  const float rate = effective_sample_rate(sample_rate);
  design(block.values(), rate, std::span<BiquadCoeffs>(sections.data(), section_count));
  float gain_db = 0.0f;
  for (const std::size_t i : gain_params) gain_db += block.value(i);

  std::vector<float> out;
  out.reserve(frequencies.size());
  const double r = static_cast<double>(rate);
  for (const float f_in : frequencies) {
    // Frequencies are held between 0 and half the sample rate, and non-finite ones count as 0 Hz,
    // so the output has one entry per input.
    const double f = std::isfinite(f_in) ? std::clamp(static_cast<double>(f_in), 0.0, r / 2) : 0.0;
    const double w = 2.0 * std::numbers::pi * f / r;
    const double c1 = std::cos(w), s1 = std::sin(w), c2 = std::cos(2 * w), s2 = std::sin(2 * w);
    double total = 0.0;
    for (std::size_t s = 0; s < section_count; ++s) {
      const auto& k = sections[s];
      const double b0 = k.b0, b1 = k.b1, b2 = k.b2, a1 = k.a1, a2 = k.a2;
      // Real and imaginary parts of the numerator at this frequency. The sign of the imaginary
      // part does not matter, as only squares are used.
      const double nr = b0 + b1 * c1 + b2 * c2, ni = b1 * s1 + b2 * s2;
      const double dr = 1 + a1 * c1 + a2 * c2, di = a1 * s1 + a2 * s2;
      // The floors prevent a division by zero and a logarithm of zero. h2 is a power ratio, hence
      // 10 * log10: 4 gives 6.02 dB, and a perfect null gives -300 dB.
      const double h2 = (nr * nr + ni * ni) / std::max(dr * dr + di * di, 1e-30);
      total += std::max(10.0 * std::log10(std::max(h2, 1e-30)), -300.0);
    }
    out.push_back(static_cast<float>(static_cast<double>(gain_db) + total));
  }
  return out;
}

std::optional<std::vector<float>> eq_response_curve(std::string_view plugin_id, std::span<const ParamSetting> settings,
                                                    std::span<const float> frequencies, float sample_rate) {
  if (plugin_id == "eq_1band")
    return eq_response_curve(detail::builtin("eq_1band").params, eq_1band_design, kEq1BandSections, kEq1GainParams,
                             settings, frequencies, sample_rate);
  if (plugin_id == "eq_7band")
    return eq_response_curve(detail::builtin("eq_7band").params, eq_7band_design, kEq7BandSections, kEq7GainParams,
                             settings, frequencies, sample_rate);
  // An unknown id yields nullopt, distinct from the empty vector that an empty frequency list
  // gives.
  return std::nullopt;
}

}  // namespace ostrel::dsp
