#pragma once
// Second-order filter sections and their designer.
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace ostrel::dsp {

// Normalised so that a0 is 1.
struct BiquadCoeffs {
  float b0 = 1.0f;
  float b1 = 0.0f;
  float b2 = 0.0f;
  float a1 = 0.0f;
  float a2 = 0.0f;

  bool is_identity() const { return b0 == 1.0f && b1 == 0.0f && b2 == 0.0f && a1 == 0.0f && a2 == 0.0f; }
  friend bool operator==(const BiquadCoeffs&, const BiquadCoeffs&) = default;
};

enum class BiquadKind : std::uint8_t {
  LowPass = 0,
  HighPass = 1,
  BandPass = 2,
  Notch = 3,
  Peak = 4,
  LowShelf = 5,
  HighShelf = 6,
  AllPass = 7,
  FirstOrderLowPass = 8,
  FirstOrderHighPass = 9,
};

// Transposed direct form II. A non-finite output is replaced by 0 and clears
// the memory, so one bad sample cannot latch the filter; tiny states are
// flushed to 0.
struct Biquad {
  BiquadCoeffs coeffs;
  float z1 = 0.0f;
  float z2 = 0.0f;

  // Inline: the effects call it per sample.
  float process(float x) {
    const float y = coeffs.b0 * x + z1;
    if (!(std::fabs(y) <= FLT_MAX)) {
      z1 = z2 = 0.0f;
      return 0.0f;
    }
    z1 = flush_state(coeffs.b1 * x - coeffs.a1 * y + z2);
    z2 = flush_state(coeffs.b2 * x - coeffs.a2 * y);
    return y;
  }
  void clear() { z1 = z2 = 0.0f; }

 private:
  static float flush_state(float v) {
    const float a = std::fabs(v);
    return (a > 1e-25f && a <= FLT_MAX) ? v : 0.0f;
  }
};

// Audio-EQ-cookbook designs computed in double precision.
BiquadCoeffs design_biquad(BiquadKind kind, float frequency, float q, float gain_db, float sample_rate);

// High- or low-pass of slope 6, 12, 18 or 24 dB/oct (index 0..3) as two sections.
std::array<BiquadCoeffs, 2> filter_slope_sections(int slope_index, bool high_pass, float frequency,
                                                  float sample_rate);

}  // namespace ostrel::dsp
