/*
 * Turns a filter description into the five coefficients a biquad section runs on. design_biquad
 * bounds its inputs, works in double, picks formulas by kind, then divides by a0 and narrows to
 * float. filter_slope_sections builds on it, pairing first- and second-order sections into a
 * steeper cut. Neither function keeps state between calls.
 */
#include "ostrel/dsp/biquad.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common.hpp"

namespace ostrel::dsp {

BiquadCoeffs design_biquad(BiquadKind kind, float frequency, float q, float gain_db, float sample_rate) {
  const double rate = static_cast<double>(effective_sample_rate(sample_rate));
  // The upper bound keeps w below pi, so sn stays above zero and tan(w / 2) stays finite. At 48000
  // the limit is 23520 Hz, where w is 0.98 pi.
  double f = std::isfinite(frequency) ? std::clamp(static_cast<double>(frequency), 1.0, 0.49 * rate) : 1000.0;
  const double w = 2.0 * std::numbers::pi * f / rate;
  const double cs = std::cos(w);
  const double sn = std::sin(w);
  const double g = std::isfinite(gain_db) ? std::clamp(static_cast<double>(gain_db), -48.0, 48.0) : 0.0;
  // Dividing by 40 makes A the square root of the linear gain, because peak and shelf formulas
  // apply it twice. 12 dB gives A = 1.995, and A * A = 3.98 is the full boost.
  const double A = std::pow(10.0, g / 40.0);
  const double alpha = std::isfinite(q) ? sn / (2.0 * std::clamp(static_cast<double>(q), 0.025, 100.0))
                                        : sn / std::numbers::sqrt2;

  double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
  switch (kind) {
    case BiquadKind::LowPass:
      b0 = (1 - cs) / 2, b1 = 1 - cs, b2 = (1 - cs) / 2, a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha;
      break;
    case BiquadKind::HighPass:
      b0 = (1 + cs) / 2, b1 = -(1 + cs), b2 = (1 + cs) / 2, a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha;
      break;
    case BiquadKind::BandPass:
      b0 = alpha, b1 = 0, b2 = -alpha, a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha;
      break;
    case BiquadKind::Notch:
      b0 = 1, b1 = -2 * cs, b2 = 1, a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha;
      break;
    case BiquadKind::Peak:
      b0 = 1 + alpha * A, b1 = -2 * cs, b2 = 1 - alpha * A, a0 = 1 + alpha / A, a1 = -2 * cs, a2 = 1 - alpha / A;
      break;
    // Gain is A * A towards 0 Hz and 1 at half the sample rate; HighShelf mirrors this.
    case BiquadKind::LowShelf: {
      const double sqA = 2 * std::sqrt(A) * alpha;
      b0 = A * ((A + 1) - (A - 1) * cs + sqA);
      b1 = 2 * A * ((A - 1) - (A + 1) * cs);
      b2 = A * ((A + 1) - (A - 1) * cs - sqA);
      a0 = (A + 1) + (A - 1) * cs + sqA;
      a1 = -2 * ((A - 1) + (A + 1) * cs);
      a2 = (A + 1) + (A - 1) * cs - sqA;
      break;
    }
    case BiquadKind::HighShelf: {
      const double sqA = 2 * std::sqrt(A) * alpha;
      b0 = A * ((A + 1) + (A - 1) * cs + sqA);
      b1 = -2 * A * ((A - 1) + (A + 1) * cs);
      b2 = A * ((A + 1) + (A - 1) * cs - sqA);
      a0 = (A + 1) - (A - 1) * cs + sqA;
      a1 = 2 * ((A - 1) - (A + 1) * cs);
      a2 = (A + 1) - (A - 1) * cs - sqA;
      break;
    }
    // The numerator is the denominator reversed (b0 = a2, b2 = a0), so magnitude stays 1 and phase
    // alone changes.
    case BiquadKind::AllPass:
      b0 = 1 - alpha, b1 = -2 * cs, b2 = 1 + alpha, a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha;
      break;
    case BiquadKind::FirstOrderLowPass:
    case BiquadKind::FirstOrderHighPass: {
      // At a quarter of the sample rate K is 1 and G 0.5, so the low pass gets b0 = b1 = 0.5 and
      // a1 = 0.
      const double K = std::tan(w / 2);
      const double G = 1 / (K + 1);
      if (kind == BiquadKind::FirstOrderLowPass) {
        b0 = K * G, b1 = K * G;
      } else {
        b0 = G, b1 = -G;
      }
      b2 = 0, a0 = 1, a1 = (K - 1) * G, a2 = 0;
      break;
    }
  }
  const BiquadCoeffs c{static_cast<float>(b0 / a0), static_cast<float>(b1 / a0), static_cast<float>(b2 / a0),
                       static_cast<float>(a1 / a0), static_cast<float>(a2 / a0)};
  if (!std::isfinite(c.b0) || !std::isfinite(c.b1) || !std::isfinite(c.b2) || !std::isfinite(c.a1) ||
      !std::isfinite(c.a2))
    return BiquadCoeffs{};
  return c;
}

// An index outside 0, 2 and 3 gives a single second-order section. At the cutoff the Q factors
// multiply to about 0.7071, or -3 dB: 0.5412 * 1.3066 for index 3.
std::array<BiquadCoeffs, 2> filter_slope_sections(int slope_index, bool high_pass, float frequency,
                                                  float sample_rate) {
  const BiquadKind second = high_pass ? BiquadKind::HighPass : BiquadKind::LowPass;
  const BiquadKind first = high_pass ? BiquadKind::FirstOrderHighPass : BiquadKind::FirstOrderLowPass;
  switch (slope_index) {
    case 0: return {design_biquad(first, frequency, 0.70710677f, 0.0f, sample_rate), BiquadCoeffs{}};
    case 2:
      return {design_biquad(first, frequency, 0.70710677f, 0.0f, sample_rate),
              design_biquad(second, frequency, 1.0f, 0.0f, sample_rate)};
    case 3:
      return {design_biquad(second, frequency, 0.5411961f, 0.0f, sample_rate),
              design_biquad(second, frequency, 1.306563f, 0.0f, sample_rate)};
    default: return {design_biquad(second, frequency, 0.70710677f, 0.0f, sample_rate), BiquadCoeffs{}};
  }
}

}  // namespace ostrel::dsp
