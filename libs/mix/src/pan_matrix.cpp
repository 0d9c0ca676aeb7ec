/*
 * Builds the gain matrix that places one channel format in another, and mixes audio through it.
 * Rows are source channels and columns are destination channels; the builders write only the
 * entries they need and count on a fresh matrix being zero. surround_pan picks the builder by
 * destination: mono is derived from stereo, then come stereo, matching formats, ambisonics and
 * speaker layouts. apply_gain_matrix then adds the weighted inputs to the outputs. Nothing is kept
 * between calls, so a matrix depends only on the arguments.
 */
#include "ostrel/mix/pan_matrix.hpp"

#include "kernels.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::mix {
namespace {

using Layout = model::ChannelFormat::Layout;
using dsp::SpeakerLabel;

// The square root of one half, about -3 dB, so a signal sent to two sides at this gain keeps its
// total power.
constexpr float kRootHalf = 0.70710677f;
// Degrees to radians; azimuth and elevation are in degrees until a sine or cosine is taken.
constexpr float kRadians = 0.017453292f;

// NaN needs its own test because std::clamp would pass it through and it would reach the gains. It
// becomes centre, while infinities clamp to the ends.
float clamp_pan(float p) { return std::isnan(p) ? 0.0f : std::clamp(p, -1.0f, 1.0f); }

// Lowers the far side and never boosts the near one: 0 gives {1, 1}, 0.5 gives {0.5, 1} and 1
// gives {0, 1}.
std::pair<float, float> balance_gains(float p) {
  const float c = clamp_pan(p);
  return {std::min(1.0f, 1.0f - c), std::min(1.0f, 1.0f + c)};
}

// Ambisonic channels are not speakers, so they have no labels. Callers compare the label count
// with the channel count and fall back to a plain mapping when the two differ.
std::span<const SpeakerLabel> labels_of(model::ChannelFormat f) {
  if (f.is_ambisonics()) return {};
  return dsp::format_speaker_labels(layout_index(f));
}

// The order counts only for ambisonics; for other layouts a differing order field is ignored.
bool same_format(model::ChannelFormat a, model::ChannelFormat b) {
  if (a.layout != b.layout) return false;
  return !a.is_ambisonics() || a.order == b.order;
}

void set_row(ChannelGainMatrix& m, std::size_t row, std::pair<float, float> lr) {
  m.at(row, 0) = lr.first;
  m.at(row, 1) = lr.second;
}

// Mono goes through the pan law and stereo through one balance per channel. Wider sources are
// folded down and ignore the pan, and the surround position is not used for any of them.
ChannelGainMatrix into_stereo(model::ChannelFormat source, std::size_t s, const PanInput& input, PanLaw law) {
  ChannelGainMatrix m;
  if (s == 1) {
    set_row(m, 0, dsp::stereo_pan_gains(input.pan[0], law));
    return m;
  }
  if (s == 2) {
    set_row(m, 0, balance_gains(input.pan[0]));
    set_row(m, 1, balance_gains(input.pan[1]));
    return m;
  }
  const std::size_t rows = std::min(s, kMatrixChannels);
  if (source.is_ambisonics() && s >= 4) {
    // The same decode as in into_speakers, worked out for two speakers at -30 and 30 degrees: 1/2
    // = 0.5, 3/2 * sin 30 = 0.75 and 3/2 * cos 30 = 1.299. Row 2, the height channel, stays zero
    // because both speakers are level.
    set_row(m, 0, {0.5f, 0.5f});
    set_row(m, 1, {0.75f, -0.75f});
    set_row(m, 3, {1.2990381f, 1.2990381f});
    return m;
  }
  const auto labels = labels_of(source);
  // Without a label for each channel, the first two are taken as left and right and the rest go to
  // the middle at -3 dB.
  if (labels.size() != s) {
    set_row(m, 0, {1.0f, 0.0f});
    set_row(m, 1, {0.0f, 1.0f});
    for (std::size_t r = 2; r < rows; ++r) set_row(m, r, {kRootHalf, kRootHalf});
    return m;
  }
  for (std::size_t r = 0; r < rows; ++r) set_row(m, r, stereo_fold_down_gains(labels[r]));
  return m;
}

// x of source channel c of a mono or stereo source placed by a surround pan.
float channel_x(const model::SurroundPan& pan, std::size_t s, std::size_t c) {
  float offset = 0.0f;
  // A stereo pair sits one unit either side of x before clamping. With x at 0.5, left lands at
  // -0.5 and right at 1.5, cut to 1, so the pair narrows towards an edge.
  if (s == 2) offset = c == 0 ? -1.0f : 1.0f;
  return clamp_pan(pan.x + offset);
}

// Speaker sources are encoded by direction into the first four channels at most, so higher-order
// channels of the destination stay silent for them.
ChannelGainMatrix into_ambisonics(model::ChannelFormat source, std::size_t s, std::size_t d, const PanInput& input) {
  ChannelGainMatrix m;
  // Between ambisonic formats the shared leading channels pass straight through, and those beyond
  // the smaller count are dropped.
  if (source.is_ambisonics() && s >= 3) return identity_gain_matrix(std::min({s, d, kMatrixChannels}));
  if (s >= 3) {
    const auto labels = labels_of(source);
    const std::size_t n = std::min({labels.size(), s, kMatrixChannels});
    for (std::size_t c = 0; c < n; ++c) {
      const auto pos = dsp::speaker_position(labels[c]);
      // A low-frequency channel has no direction to encode, so it is left out.
      if (pos.lfe) continue;
      encode_ambisonic(m, d, c, pos.azimuth, pos.elevation, 0.0f);
    }
    return m;
  }
  if (input.surround) {
    const auto& sp = *input.surround;
    for (std::size_t c = 0; c < s; ++c) {
      const float az = dsp::pan_xy_to_azimuth({}, channel_x(sp, s, c), sp.y);
      // z from 0 to 1 maps to an elevation of 0 to 90 degrees, so 0.5 gives 45.
      encode_ambisonic(m, d, c, az, sp.z * 90.0f, sp.divergence);
    }
    return m;
  }
  if (s == 1) {
    // Full pan reaches the usual stereo speaker angle: 1 gives 30 degrees and 0.5 gives 15. A
    // stereo source below is fixed at both angles and its pan is not read.
    encode_ambisonic(m, d, 0, clamp_pan(input.pan[0]) * 30.0f, 0.0f, 0.0f);
  } else {
    encode_ambisonic(m, d, 0, -30.0f, 0.0f, 0.0f);
    encode_ambisonic(m, d, 1, 30.0f, 0.0f, 0.0f);
  }
  return m;
}

// Sources of three or more channels are decoded or matched by label. Mono and stereo are placed by
// the surround position if there is one, else by pan between the L and R speakers.
ChannelGainMatrix into_speakers(model::ChannelFormat source, std::size_t s, model::ChannelFormat destination,
                                std::size_t d, const PanInput& input, PanLaw law) {
  ChannelGainMatrix m;
  const auto dst_labels = labels_of(destination);
  // The destination's speakers cannot be told apart without one label per channel, so channels are
  // passed straight across by index.
  if (dst_labels.size() != d) return identity_gain_matrix(std::min({s, d, kMatrixChannels}));
  const dsp::SpeakerLayout layout = dsp::format_speaker_layout(layout_index(destination));
  const std::size_t columns = std::min(d, kMatrixChannels);
  // -1 marks a speaker the destination lacks. Only columns that fit in the matrix are searched.
  int left = -1, right = -1, lfe = -1;
  for (std::size_t j = 0; j < columns; ++j) {
    if (dst_labels[j] == SpeakerLabel::L && left < 0) left = static_cast<int>(j);
    if (dst_labels[j] == SpeakerLabel::R && right < 0) right = static_cast<int>(j);
    if (dst_labels[j] == SpeakerLabel::LFE && lfe < 0) lfe = static_cast<int>(j);
  }

  if (s >= 3) {
    if (source.is_ambisonics() && s >= 4) {
      // The decode is shared among the full-range speakers, so LFE is not counted. The minimum of
      // 1 below avoids a division by zero.
      std::size_t speakers = 0;
      for (std::size_t j = 0; j < columns; ++j) speakers += layout.speakers[j].lfe ? 0 : 1;
      const float n = static_cast<float>(std::max<std::size_t>(speakers, 1));
      for (std::size_t j = 0; j < columns; ++j) {
        const auto& sp = layout.speakers[j];
        if (sp.lfe) continue;
        const float phi = sp.azimuth * kRadians;
        const float theta = sp.elevation * kRadians;
        m.at(0, j) = 1.0f / n;
        // The minus matches the one in encode_ambisonic, so a source at a negative azimuth is
        // loudest in speakers on that side. With five full-range speakers, the factors are 1/5 =
        // 0.2 and 3/5 = 0.6. Source channels past the fourth are not used.
        m.at(1, j) = -(3.0f / n) * std::sin(phi) * std::cos(theta);
        m.at(2, j) = (3.0f / n) * std::sin(theta);
        m.at(3, j) = (3.0f / n) * std::cos(phi) * std::cos(theta);
      }
      return m;
    }
    const auto src_labels = labels_of(source);
    if (src_labels.size() != s) return identity_gain_matrix(std::min({s, d, kMatrixChannels}));
    const std::size_t rows = std::min(s, kMatrixChannels);
    for (std::size_t i = 0; i < rows; ++i) {
      const SpeakerLabel label = src_labels[i];
      // A speaker present on both sides is copied at full gain. Panning it by angle could spread
      // it over its neighbours.
      const auto hit = std::find(dst_labels.begin(), dst_labels.begin() + static_cast<std::ptrdiff_t>(columns), label);
      if (hit != dst_labels.begin() + static_cast<std::ptrdiff_t>(columns)) {
        m.at(i, static_cast<std::size_t>(hit - dst_labels.begin())) = 1.0f;
        continue;
      }
      // This must come before the directional panning, or low-frequency content would be sent to
      // the full-range speakers.
      if (label == SpeakerLabel::LFE) continue;
      const auto pos = dsp::speaker_position(label);
      std::array<float, kMatrixChannels> gains{};
      // A speaker the destination lacks is rendered as a point source at its own angle, shared
      // among the speakers that exist.
      dsp::point_source_gains(layout.view(), pos.azimuth, pos.elevation, gains);
      for (std::size_t j = 0; j < kMatrixChannels; ++j) m.at(i, j) = gains[j];
    }
    return m;
  }

  if (input.surround) {
    const auto& sp = *input.surround;
    for (std::size_t c = 0; c < s; ++c) {
      std::array<float, kMatrixChannels> gains{};
      // center is a percentage, so 50 is passed on as 0.5.
      dsp::surround_speaker_gains(layout.view(), {channel_x(sp, s, c), sp.y, sp.z, sp.divergence, sp.center / 100.0f},
                                  gains);
      for (std::size_t j = 0; j < kMatrixChannels; ++j) m.at(c, j) = gains[j];
      // Levels at or below -143.9 dB count as off and add nothing, and the boost is capped at 12
      // dB. Dividing by s keeps a stereo pair from doubling the level: at 0 dB each channel adds
      // 0.5.
      if (lfe >= 0 && sp.lfe_db > -143.9f) {
        m.at(c, static_cast<std::size_t>(lfe)) +=
            std::pow(10.0f, std::min(sp.lfe_db, 12.0f) / 20.0f) / static_cast<float>(s);
      }
    }
    return m;
  }
  // Plain pan needs both L and R. If either is missing the matrix stays zero and the source is
  // silent here.
  if (left < 0 || right < 0) return m;
  const auto l = static_cast<std::size_t>(left);
  const auto r = static_cast<std::size_t>(right);
  if (s == 1) {
    const auto g = dsp::stereo_pan_gains(input.pan[0], law);
    m.at(0, l) += g.first;
    m.at(0, r) += g.second;
  } else {
    for (std::size_t c = 0; c < 2; ++c) {
      const auto g = balance_gains(input.pan[c]);
      m.at(c, l) = g.first;
      m.at(c, r) = g.second;
    }
  }
  return m;
}

}  // namespace

// Left-side and right-side front speakers keep full gain, the other side speakers drop by 3 dB,
// and centre ones feed both sides. LFE is dropped from the fold-down.
std::pair<float, float> stereo_fold_down_gains(SpeakerLabel label) {
  switch (label) {
    case SpeakerLabel::L:
    case SpeakerLabel::Lc:
    case SpeakerLabel::Lw: return {1.0f, 0.0f};
    case SpeakerLabel::R:
    case SpeakerLabel::Rc:
    case SpeakerLabel::Rw: return {0.0f, 1.0f};
    case SpeakerLabel::C: return {kRootHalf, kRootHalf};
    case SpeakerLabel::LFE: return {0.0f, 0.0f};
    case SpeakerLabel::Ls:
    case SpeakerLabel::Lss:
    case SpeakerLabel::Lrs:
    case SpeakerLabel::Ltf:
    case SpeakerLabel::Ltm:
    case SpeakerLabel::Ltr: return {kRootHalf, 0.0f};
    case SpeakerLabel::Rs:
    case SpeakerLabel::Rss:
    case SpeakerLabel::Rrs:
    case SpeakerLabel::Rtf:
    case SpeakerLabel::Rtm:
    case SpeakerLabel::Rtr: return {0.0f, kRootHalf};
    case SpeakerLabel::Cs: return {0.5f, 0.5f};
  }
  // Reached only by a value outside the listed labels, which then folds to silence.
  return {0.0f, 0.0f};
}

// Channels from n upwards stay silent, and n is cut to the size of the matrix.
ChannelGainMatrix identity_gain_matrix(std::size_t n) {
  ChannelGainMatrix m;
  for (std::size_t i = 0; i < std::min(n, kMatrixChannels); ++i) m.at(i, i) = 1.0f;
  return m;
}

// Adds a source direction to one row. Azimuth 30 at elevation 0 without divergence gives {1, -0.5,
// 0, 0.866}. Divergence scales only the three directional gains, so at 1 just the first remains
// and the source has no direction. Angles that are not finite count as 0.
void encode_ambisonic(ChannelGainMatrix& m, std::size_t d, std::size_t row, float azimuth, float elevation,
                      float divergence) {
  if (d == 0 || row >= kMatrixChannels) return;
  const float a = std::isfinite(azimuth) ? azimuth * kRadians : 0.0f;
  const float e = std::isfinite(elevation) ? elevation * kRadians : 0.0f;
  const float div = std::isfinite(divergence) ? std::clamp(divergence, 0.0f, 1.0f) : 0.0f;
  const float g = 1.0f - div;
  const float gains[4] = {1.0f, -std::sin(a) * std::cos(e) * g, std::sin(e) * g, std::cos(a) * std::cos(e) * g};
  const std::size_t columns = std::min<std::size_t>(std::min(d, kMatrixChannels), 4);
  // Accumulates, so the row must start at zero when only one direction is wanted.
  for (std::size_t j = 0; j < columns; ++j) m.at(row, j) += gains[j];
}

// The order of the tests matters: mono and stereo destinations are settled first, so the later
// builders see only wider or ambisonic ones.
ChannelGainMatrix surround_pan(model::ChannelFormat source, std::size_t s, model::ChannelFormat destination,
                               std::size_t d, const PanInput& input, PanLaw law) {
  if (s == 0 || d == 0) return ChannelGainMatrix{};
  if (d == 1) {
    // One level of recursion, as the inner call asks for two channels. Averaging the sides turns a
    // straight stereo pair into 0.5 of each channel.
    const ChannelGainMatrix stereo = surround_pan(source, s, model::ChannelFormat::Layout::Stereo, 2, input, law);
    ChannelGainMatrix m;
    for (std::size_t r = 0; r < std::min(s, kMatrixChannels); ++r)
      m.at(r, 0) = (stereo.at(r, 0) + stereo.at(r, 1)) * 0.5f;
    return m;
  }
  // A two-channel ambisonic destination is excluded because its channels are not left and right.
  if (d == 2 && !destination.is_ambisonics()) return into_stereo(source, s, input, law);
  // Mono and stereo sources are kept out of this shortcut because they still have to be panned.
  // Comparing capped counts lets formats wider than the matrix match as well.
  if (same_format(source, destination) && s >= 3 && std::min(s, kMatrixChannels) == std::min(d, kMatrixChannels))
    return identity_gain_matrix(std::min(s, kMatrixChannels));
  if (destination.is_ambisonics()) return into_ambisonics(source, s, d, input);
  return into_speakers(source, s, destination, d, input, law);
}

// Mixes frames from start up to end, adding to the outputs. Inputs may be shorter than the range,
// and each output is written only up to its own size.
void apply_gain_matrix(std::span<const std::span<const float>> inputs, std::size_t start, std::size_t end,
                       std::span<const std::span<float>> outputs, const ChannelGainMatrix& matrix, float gain) {
  if (start >= end) return;
  const std::size_t ins = std::min(inputs.size(), kMatrixChannels);
  const std::size_t outs = std::min(outputs.size(), kMatrixChannels);
  for (std::size_t o = 0; o < outs; ++o) {
    // The non-zero entries of this column, gathered once.
    std::array<std::size_t, kMatrixChannels> from{};
    std::array<float, kMatrixChannels> weight{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < ins; ++i) {
      const float g = matrix.at(i, o);
      if (g != 0.0f) {
        from[count] = i;
        weight[count] = g;
        ++count;
      }
    }
    // An output that nothing feeds keeps its samples untouched.
    if (count == 0) continue;
    float* out = outputs[o].data();
    const std::size_t stop = std::min(end, outputs[o].size());
    // Up to `full` every input holds the frame, so the common case runs
    // without per-sample length checks.
    std::size_t full = stop;
    for (std::size_t k = 0; k < count; ++k) full = std::min(full, inputs[from[k]].size());
    std::size_t t = start;
    // Testing t against full also protects the unsigned full - t, which would wrap to a huge
    // length if an input ended before start.
    if (count == 1 && t < full) {
      detail::add_scaled(out + t, inputs[from[0]].data() + t, weight[0], gain, full - t);
      t = full;
    } else if (count == 2 && t < full) {
      detail::add_scaled2(out + t, inputs[from[0]].data() + t, weight[0], inputs[from[1]].data() + t, weight[1], gain,
                          full - t);
      t = full;
    }
    // Takes all the work for three or more inputs, and the tail after the fast paths. With two
    // inputs of 512 and 480 frames and a stop of 512, the fast path covers 480 and this loop the
    // last 32.
    for (; t < stop; ++t) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < count; ++k) {
        const auto& in = inputs[from[k]];
        // An input that has ended counts as silence while the longer ones go on.
        if (t < in.size()) sum += weight[k] * in.data()[t];
      }
      out[t] += gain * sum;
    }
  }
}

}  // namespace ostrel::mix
