/*
 * Turns pan positions into per-speaker gains. Format numbers select label lists, labels give
 * azimuths, and the resulting positions feed the panners. The speaker panners add energies into an
 * accumulator indexed like the layout and take square roots only at the end, so several virtual
 * sources sum by power. Azimuth is in degrees, 0 at the front and positive to the right. The
 * stereo pan law stands apart and computes amplitudes directly.
 */
#include "ostrel/dsp/pan_law.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::dsp {

namespace {

using SL = SpeakerLabel;

constexpr float kDegrees = 57.29578f;
constexpr float kRadians = 0.017453292f;
constexpr float kHalfPi = 1.5707964f;

struct LabelInfo {
  std::string_view text;
  float azimuth;
};

// Indexed by the numeric value of SpeakerLabel, so the rows must follow the enumerator order.
// Negative azimuths are on the left.
constexpr LabelInfo kLabels[kSpeakerLabelCount] = {
    {"L", -30},    {"R", 30},    {"C", 0},      {"LFE", 0},   {"Ls", -110}, {"Rs", 110},   {"Lc", -15},
    {"Rc", 15},    {"Cs", 180},  {"Lss", -90},  {"Rss", 90},  {"Lrs", -150}, {"Rrs", 150}, {"Lw", -60},
    {"Rw", 60},    {"Ltf", -45}, {"Rtf", 45},   {"Ltm", -90}, {"Rtm", 90},  {"Ltr", -135}, {"Rtr", 135},
};

// The order inside each list becomes the speaker order of the layout, and so the order of the
// gains: in k51 the LFE is at index 3.
constexpr SL kMono[] = {SL::C};
constexpr SL kStereo[] = {SL::L, SL::R};
constexpr SL kLcr[] = {SL::L, SL::R, SL::C};
constexpr SL kQuad[] = {SL::L, SL::R, SL::Ls, SL::Rs};
constexpr SL kLcrs[] = {SL::L, SL::R, SL::C, SL::Cs};
constexpr SL k50[] = {SL::L, SL::R, SL::C, SL::Ls, SL::Rs};
constexpr SL k51[] = {SL::L, SL::R, SL::C, SL::LFE, SL::Ls, SL::Rs};
constexpr SL k60[] = {SL::L, SL::R, SL::C, SL::Ls, SL::Rs, SL::Cs};
constexpr SL k61[] = {SL::L, SL::R, SL::C, SL::LFE, SL::Ls, SL::Rs, SL::Cs};
constexpr SL kSdds70[] = {SL::L, SL::R, SL::C, SL::Ls, SL::Rs, SL::Lc, SL::Rc};
constexpr SL kSdds71[] = {SL::L, SL::R, SL::C, SL::LFE, SL::Ls, SL::Rs, SL::Lc, SL::Rc};
constexpr SL k70[] = {SL::L, SL::R, SL::C, SL::Lrs, SL::Rrs, SL::Lss, SL::Rss};
constexpr SL k71[] = {SL::L, SL::R, SL::C, SL::LFE, SL::Lrs, SL::Rrs, SL::Lss, SL::Rss};
constexpr SL k702[] = {SL::L, SL::R, SL::C, SL::Lrs, SL::Rrs, SL::Lss, SL::Rss, SL::Ltm, SL::Rtm};
constexpr SL k712[] = {SL::L, SL::R, SL::C, SL::LFE, SL::Lrs, SL::Rrs, SL::Lss, SL::Rss, SL::Ltm, SL::Rtm};
constexpr SL k502[] = {SL::L, SL::R, SL::C, SL::Ls, SL::Rs, SL::Ltm, SL::Rtm};
constexpr SL k512[] = {SL::L, SL::R, SL::C, SL::LFE, SL::Ls, SL::Rs, SL::Ltm, SL::Rtm};
constexpr SL k504[] = {SL::L, SL::R, SL::C, SL::Ls, SL::Rs, SL::Ltf, SL::Rtf, SL::Ltr, SL::Rtr};
constexpr SL k514[] = {SL::L, SL::R, SL::C, SL::LFE, SL::Ls, SL::Rs, SL::Ltf, SL::Rtf, SL::Ltr, SL::Rtr};
constexpr SL k704[] = {SL::L, SL::R, SL::C, SL::Lrs, SL::Rrs, SL::Lss, SL::Rss, SL::Ltf, SL::Rtf, SL::Ltr, SL::Rtr};
constexpr SL k714[] = {SL::L,   SL::R,   SL::C,   SL::LFE, SL::Lrs, SL::Rrs,
                       SL::Lss, SL::Rss, SL::Ltf, SL::Rtf, SL::Ltr, SL::Rtr};
constexpr SL k706[] = {SL::L,   SL::R,   SL::C,   SL::Lrs, SL::Rrs, SL::Lss, SL::Rss,
                       SL::Ltf, SL::Rtf, SL::Ltr, SL::Rtr, SL::Ltm, SL::Rtm};
constexpr SL k716[] = {SL::L,   SL::R,   SL::C,   SL::LFE, SL::Lrs, SL::Rrs, SL::Lss,
                       SL::Rss, SL::Ltf, SL::Rtf, SL::Ltr, SL::Rtr, SL::Ltm, SL::Rtm};
constexpr SL k904[] = {SL::L,   SL::R,   SL::C,   SL::Lrs, SL::Rrs, SL::Lw, SL::Rw,
                       SL::Lss, SL::Rss, SL::Ltf, SL::Rtf, SL::Ltr, SL::Rtr};
constexpr SL k914[] = {SL::L,  SL::R,   SL::C,   SL::LFE, SL::Lrs, SL::Rrs, SL::Lw,
                       SL::Rw, SL::Lss, SL::Rss, SL::Ltf, SL::Rtf, SL::Ltr, SL::Rtr};
constexpr SL k906[] = {SL::L,   SL::R,   SL::C,   SL::Lrs, SL::Rrs, SL::Lw,  SL::Rw,  SL::Lss,
                       SL::Rss, SL::Ltf, SL::Rtf, SL::Ltr, SL::Rtr, SL::Ltm, SL::Rtm};
constexpr SL k916[] = {SL::L,   SL::R,   SL::C,   SL::LFE, SL::Lrs, SL::Rrs, SL::Lw,  SL::Rw,
                       SL::Lss, SL::Rss, SL::Ltf, SL::Rtf, SL::Ltr, SL::Rtr, SL::Ltm, SL::Rtm};

// The position in this table is the format number; moving an entry changes what existing numbers
// select.
constexpr std::span<const SL> kLayouts[kSpeakerLayoutFormats] = {
    kMono, kStereo, kLcr, kQuad, kLcrs, k50,  k51,  k60,  k61,  kSdds70, kSdds71, k70,  k71,  k702,
    k712,  k502,    k512, k504,  k514,  k704, k714, k706, k716, k904,    k914,    k906, k916,
};

float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// Into (-180, 180].
float reduce_angle(float a) {
  if (!std::isfinite(a)) return 0.0f;
  // fmod leaves a value strictly between -360 and 360, so one correction is enough: 270 becomes
  // -90 and -180 becomes 180.
  a = std::fmod(a, 360.0f);
  if (a > 180.0f)
    a -= 360.0f;
  else if (a <= -180.0f)
    a += 360.0f;
  return a;
}

std::span<const SpeakerPosition> first16(std::span<const SpeakerPosition> layout) {
  return layout.first(std::min(layout.size(), kMaxPanSpeakers));
}

bool is_height(const SpeakerPosition& s) { return s.elevation > 1.0f; }

// The first ear-level, non-LFE speaker within half a degree of `azimuth`.
int find_ear_speaker(std::span<const SpeakerPosition> layout, float azimuth) {
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const auto& s = layout[i];
    if (!s.lfe && std::fabs(s.elevation) < 1.0f && std::fabs(s.azimuth - azimuth) < 0.5f) return static_cast<int>(i);
  }
  return -1;
}

// Turns energies into amplitudes: 0.5 becomes about 0.707. The clamp keeps a slightly negative
// rounding result from becoming NaN. The return value counts entries written, which can exceed the
// number of speakers.
std::size_t write_gains(const EnergyAccumulator& acc, std::span<float> gains) {
  const std::size_t n = std::min(gains.size(), kMaxPanSpeakers);
  for (std::size_t i = 0; i < n; ++i) gains[i] = std::sqrt(std::max(acc[i], 0.0f));
  return n;
}

}  // namespace

SpeakerPosition speaker_position(SpeakerLabel label) {
  const auto i = static_cast<std::size_t>(label);
  if (i >= kSpeakerLabelCount) return {};
  return SpeakerPosition{kLabels[i].azimuth, is_height_label(label) ? 45.0f : 0.0f,
                         static_cast<std::uint8_t>(label == SL::LFE ? 1 : 0)};
}

std::string_view speaker_label_text(SpeakerLabel label) {
  const auto i = static_cast<std::size_t>(label);
  return i < kSpeakerLabelCount ? kLabels[i].text : std::string_view("?");
}

std::span<const SpeakerLabel> format_speaker_labels(std::uint8_t format) {
  if (format >= kSpeakerLayoutFormats) return {};
  return kLayouts[format];
}

SpeakerLayout format_speaker_layout(std::uint8_t format) {
  SpeakerLayout layout;
  for (const SpeakerLabel label : format_speaker_labels(format)) {
    if (layout.count == kMaxPanSpeakers) break;
    layout.speakers[layout.count++] = speaker_position(label);
  }
  return layout;
}

// Converts a point in the square, x to the right and y to the front, into an azimuth. The plain
// angle is bent piecewise so that corners meet real speakers: in 5.1, (1, 1) gives 30 and (1, -1)
// gives 110 instead of 45 and 135. Without matching speakers the defaults leave the angle
// unchanged.
float pan_xy_to_azimuth(std::span<const SpeakerPosition> layout, float x, float y) {
  x = std::clamp(finite_or(x, 0.0f), -1.0f, 1.0f);
  y = std::clamp(finite_or(y, 1.0f), -1.0f, 1.0f);
  if (std::fabs(x) < 1e-9f && std::fabs(y) < 1e-9f) return 0.0f;
  float front = 45.0f;
  float surround = 135.0f;
  bool found_surround = false;
  bool has_30 = false;
  for (const auto& s : first16(layout)) {
    if (s.lfe || !(std::fabs(s.elevation) < 1.0f)) continue;
    const float a = std::fabs(s.azimuth);
    // Picks the rearmost surround, leaving out side speakers at 90 and a rear centre at 180. The
    // flag is needed because the default of 135 would otherwise beat a speaker at 110.
    if (a > 90.5f && a < 179.5f && (!found_surround || a > surround)) {
      surround = a;
      found_surround = true;
    }
    if (std::fabs(a - 30.0f) < 0.5f) has_30 = true;
  }
  if (has_30) front = 30.0f;
  const float theta = std::atan2(x, y) * kDegrees;
  const float a = std::fabs(theta);
  float warped;
  if (a <= 45.0f)
    warped = front * a / 45.0f;
  else if (a <= 90.0f)
    warped = front + (90.0f - front) * (a - 45.0f) / 45.0f;
  else if (a <= 135.0f)
    warped = 90.0f + (surround - 90.0f) * (a - 90.0f) / 45.0f;
  else
    warped = surround + (180.0f - surround) * (a - 135.0f) / 45.0f;
  return std::copysign(warped, theta);
}

// Inverts the warp by bisection, which works because the warp rises steadily from 0 to 180.
// Distance from the centre is not part of an azimuth, so the result lies on the edge of the
// square: with front speakers at 30, azimuth 30 gives about (1, 1).
std::pair<float, float> azimuth_to_pan_xy(std::span<const SpeakerPosition> layout, float azimuth) {
  const float b = reduce_angle(azimuth);
  const float target = std::fabs(b);
  float lo = 0.0f, hi = 180.0f;
  for (int i = 0; i < 40; ++i) {
    const float mid = (lo + hi) * 0.5f;
    const float w = pan_xy_to_azimuth(layout, std::sin(mid * kRadians), std::cos(mid * kRadians));
    if (w < target)
      lo = mid;
    else
      hi = mid;
  }
  float phi = (lo + hi) * 0.5f * kRadians;
  if (b < 0.0f) phi = -phi;
  const float s = std::sin(phi), c = std::cos(phi);
  const float m = std::max({std::fabs(s), std::fabs(c), 1e-6f});
  return {s / m, c / m};
}

// Shares energy between the nearest speakers of one layer on either side of the azimuth. It adds
// to what the accumulator holds, so calls can be stacked, and returns false with nothing added
// when the layer has no usable speaker.
bool add_point_source_energy(std::span<const SpeakerPosition> layout, bool height_layer, float azimuth, float energy,
                             EnergyAccumulator& accumulator) {
  std::array<std::size_t, kMaxPanSpeakers> candidates{};
  std::size_t count = 0;
  const auto speakers = first16(layout);
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    const auto& s = speakers[i];
    if (s.lfe || is_height(s) != height_layer) continue;
    candidates[count++] = i;
  }
  if (count == 0) return false;
  if (count == 1) {
    accumulator[candidates[0]] += energy;
    return true;
  }
  const float a = reduce_angle(azimuth);
  std::size_t upper = candidates[0], lower = candidates[0];
  float up_best = 3.4028235e38f, down_best = 3.4028235e38f;
  for (std::size_t c = 0; c < count; ++c) {
    const float s = reduce_angle(speakers[candidates[c]].azimuth);
    // Each distance runs one way round the circle, so a pair is also found across the rear: in
    // stereo a source at 180 is 150 degrees from both speakers.
    float up = std::fmod(s - a, 360.0f);
    float down = std::fmod(a - s, 360.0f);
    if (up < 0.0f) up += 360.0f;
    if (down < 0.0f) down += 360.0f;
    if (up < up_best) up_best = up, upper = candidates[c];
    if (down < down_best) down_best = down, lower = candidates[c];
  }
  // A source exactly on a speaker finds it in both directions, so that speaker takes everything.
  if (upper == lower || up_best < 1e-4f) {
    accumulator[upper] += energy;
    return true;
  }
  // With speakers at -30 and 30 and a source at 15, t is 45/60 = 0.75, giving shares of about
  // 0.146 and 0.854. Squared cosine and sine add to 1, so the total is kept.
  const float t = std::clamp(down_best / std::max(down_best + up_best, 1e-6f), 0.0f, 1.0f);
  const float phi = t * kHalfPi;
  const float cs = std::cos(phi), sn = std::sin(phi);
  accumulator[lower] += energy * cs * cs;
  accumulator[upper] += energy * sn * sn;
  return true;
}

std::size_t point_source_gains(std::span<const SpeakerPosition> layout, float azimuth, float elevation,
                               std::span<float> gains) {
  EnergyAccumulator acc{};
  // Elevation only selects a layer; there is no blend between the two.
  if (std::isfinite(elevation) && elevation > 1.0f) {
    // Without height speakers the source drops to the ear layer at -3 dB.
    if (!add_point_source_energy(layout, true, azimuth, 1.0f, acc))
      add_point_source_energy(layout, false, azimuth, 0.5f, acc);
  } else {
    add_point_source_energy(layout, false, azimuth, 1.0f, acc);
  }
  return write_gains(acc, gains);
}

std::size_t surround_speaker_gains(std::span<const SpeakerPosition> layout, const SurroundPanPosition& pan,
                                   std::span<float> gains) {
  std::fill(gains.begin(), gains.end(), 0.0f);
  const auto speakers = first16(layout);
  if (speakers.empty()) return 0;
  const float theta = pan_xy_to_azimuth(speakers, pan.x, pan.y);
  const float x = finite_or(pan.x, 0.0f), y = finite_or(pan.y, 1.0f);
  const float radius = std::min(1.0f, std::max(std::fabs(x), std::fabs(y)));
  const float divergence = std::clamp(finite_or(pan.divergence, 0.0f), 0.0f, 1.0f);
  // At the edge with no divergence this is 0 and one source remains; at the centre, or with full
  // divergence, it is 1 and 25 sources cover the circle. Radius 0.5 without divergence gives 13
  // sources over 90 degrees on each side.
  const float spread = 1.0f - radius * (1.0f - divergence);
  const int k = static_cast<int>(std::round(24.0f * spread));
  const int sources = k + 1;
  const float half_width = 180.0f * spread;

  bool has_height = false;
  for (const auto& s : speakers) has_height = has_height || (!s.lfe && is_height(s));
  // Without height speakers z is ignored and the ear layer keeps all the energy. Otherwise a z of
  // 0.5 gives each layer half.
  const float phi = has_height ? std::clamp(finite_or(pan.z, 0.0f), 0.0f, 1.0f) * kHalfPi : 0.0f;
  const float ear_share = std::cos(phi) * std::cos(phi);
  const float height_share = std::sin(phi) * std::sin(phi);

  EnergyAccumulator acc{};
  const float n = static_cast<float>(sources);
  for (int j = 0; j < sources; ++j) {
    // Sources sit in the middle of equal slices, so on a full circle the first and last do not
    // fall on the same spot.
    const float a =
        k == 0 ? theta : theta - half_width + (static_cast<float>(j) + 0.5f) * 2.0f * half_width / n;
    // If the layout has no ear-level speakers, their share goes to the height layer instead of
    // being lost.
    if (ear_share > 1e-9f && !add_point_source_energy(speakers, false, a, ear_share / n, acc))
      add_point_source_energy(speakers, true, a, ear_share / n, acc);
    if (height_share > 1e-9f) add_point_source_energy(speakers, true, a, height_share / n, acc);
  }

  // Centre fold: part of the centre's energy moves to the front pair.
  const float center = std::clamp(finite_or(pan.center, 1.0f), 0.0f, 1.0f);
  const int c = find_ear_speaker(speakers, 0.0f);
  const int left = find_ear_speaker(speakers, -30.0f);
  const int right = find_ear_speaker(speakers, 30.0f);
  if (c >= 0 && left >= 0 && right >= 0 && center < 1.0f) {
    // With center at 0.25 and a centre energy of 1, 0.75 moves and each side gains 0.375, so the
    // total is unchanged.
    const float moved = (1.0f - center) * acc[static_cast<std::size_t>(c)];
    acc[static_cast<std::size_t>(c)] -= moved;
    acc[static_cast<std::size_t>(left)] += moved * 0.5f;
    acc[static_cast<std::size_t>(right)] += moved * 0.5f;
  }
  return write_gains(acc, gains);
}

std::pair<float, float> stereo_pan_gains(float pan, PanLaw law) {
  const float p = std::clamp(std::isnan(pan) ? 0.0f : pan, -1.0f, 1.0f);
  // Balance only turns down the side panned away from: pan 0.5 gives 0.5 on the left and 1 on the
  // right.
  if (law == PanLaw::Balance) return {std::min(1.0f, 1.0f - p), std::min(1.0f, 1.0f + p)};
  float centre_db = -3.0f;
  if (law == PanLaw::Minus4_5Db) centre_db = -4.5f;
  if (law == PanLaw::Minus6Db) centre_db = -6.0f;
  // At the centre, cosine and sine are both 0.7071, or -3.0103 dB, so raising them to q lands on
  // centre_db: for -6 dB, q is about 1.993 and the gain 0.501.
  const float q = centre_db / -3.0103f;
  const float alpha = (p + 1.0f) * 0.7853982f;
  // The float quarter pi is slightly high, so the cosine at hard right falls just below zero;
  // without the clamp pow would return NaN.
  const float left = p <= -1.0f ? 1.0f : std::pow(std::max(std::cos(alpha), 0.0f), q);
  const float right = p >= 1.0f ? 1.0f : std::pow(std::max(std::sin(alpha), 0.0f), q);
  return {left, right};
}

}  // namespace ostrel::dsp
