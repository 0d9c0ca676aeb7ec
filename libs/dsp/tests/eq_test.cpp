/*
 * Checks the biquad designs and the equaliser processors against ffmpeg where that tool is
 * present, and against exact rules elsewhere. The ffmpeg tests print our coefficients into a
 * filter chain, run the same input through both sides and compare samples or steady-state gain.
 * The remaining tests compare designed sections with direct calls to the designer, or run short
 * signals through an engine. Parameters are mostly set before prepare, which settles the
 * smoothers, so a value set afterwards glides unless it is a stepped one. Processing overwrites
 * its buffers, so a test that needs the input later keeps a copy.
 */
#include <fmt/format.h>

#include "dsp_test_util.hpp"
#include "plugins/eq_engine.hpp"
#include "ostrel/dsp/biquad.hpp"
#include "ostrel/dsp/eq.hpp"

namespace ostrel::dsp {
namespace eq_test {
namespace {

using test::Channels;

// Nine significant digits are enough to carry a single-precision value through text without loss,
// so ffmpeg filters with the very coefficients under test. a0 is written as 1 because the
// coefficients are already divided by it, and f64 keeps ffmpeg's own rounding out of the
// comparison.
std::string biquad_filter(const BiquadCoeffs& c) {
  return fmt::format("biquad=b0={:.9g}:b1={:.9g}:b2={:.9g}:a0=1:a1={:.9g}:a2={:.9g}:precision=f64", c.b0, c.b1, c.b2,
                     c.a1, c.a2);
}

// The length of a decides how far the loop goes, so b must be at least as long.
double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(static_cast<double>(a[i]) - b[i]));
  return m;
}

// Steady-state gain in dB of a sine after a filter (skipping the transient).
double sine_gain_db(const std::vector<float>& in, const std::vector<float>& out) {
  // Half the signal is dropped: for 24000 samples at 48 kHz that leaves 0.25 s for the filter to
  // settle. Both levels are measured over the same stretch, so the tone's own level cancels: twice
  // the input level gives 20 * log10(2), about 6.02 dB.
  const std::size_t skip = in.size() / 2;
  return 20.0 * std::log10(test::rms(out, skip) / test::rms(in, skip));
}

struct DesignCase {
  BiquadKind kind;
  float freq, q, gain;
};

// The gain is 0 for the kinds that take none. The two peaks cover a boost and a deep, very wide
// cut.
const DesignCase kDesignCases[] = {
    {BiquadKind::LowPass, 1200, 0.707f, 0},       {BiquadKind::HighPass, 150, 2.0f, 0},
    {BiquadKind::BandPass, 3000, 4.0f, 0},        {BiquadKind::Notch, 1000, 1.0f, 0},
    {BiquadKind::Peak, 2500, 1.5f, 9.0f},         {BiquadKind::Peak, 90, 0.3f, -12.0f},
    {BiquadKind::LowShelf, 200, 0.707f, 6.0f},    {BiquadKind::HighShelf, 6000, 0.9f, -8.0f},
    {BiquadKind::AllPass, 700, 0.5f, 0},          {BiquadKind::FirstOrderLowPass, 500, 1, 0},
    {BiquadKind::FirstOrderHighPass, 4000, 1, 0},
};

// The same coefficients in an exact (double) transposed direct form II.
std::vector<float> reference_filter(const BiquadCoeffs& c, const std::vector<float>& input) {
  std::vector<float> out(input.size());
  double z1 = 0, z2 = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const double x = input[i];
    const double y = c.b0 * x + z1;
    // z1 has to be updated before z2, because it needs the z2 of the previous sample. The feedback
    // terms are subtracted, matching the sign convention of a1 and a2 in the ffmpeg string.
    z1 = c.b1 * x - c.a1 * y + z2;
    z2 = c.b2 * x - c.a2 * y;
    // Rounding to single precision touches the output alone; y and both state values stay in
    // double.
    out[i] = static_cast<float>(y);
  }
  return out;
}

TEST(EqOracle, BiquadSectionsMatchFfmpegBiquad) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  // Peaks at -18 dBFS. The single-precision state of a low-frequency section
  // drifts from an exact filter in proportion to the level (about 4e-5 of
  // full scale for peaks at -6 dBFS); the exact filter matches ffmpeg to 1e-6.
  const auto input = test::noise(24000, 0.125f);
  // The two vectors run parallel to kDesignCases, so index i means the same design in all three
  // and in ffmpeg's results.
  std::vector<BiquadCoeffs> coeffs;
  std::vector<std::string> chains;
  for (const auto& k : kDesignCases) {
    coeffs.push_back(design_biquad(k.kind, k.freq, k.q, k.gain, 48000.0f));
    chains.push_back(biquad_filter(coeffs.back()));
  }
  const auto theirs = test::ffmpeg_filters(input, chains);
  // A fatal check, because the loop below dereferences the result.
  ASSERT_TRUE(theirs.has_value());
  for (std::size_t i = 0; i < coeffs.size(); ++i) {
    // A new section for each design starts with zero state, as ffmpeg's filter does.
    Biquad bq{coeffs[i]};
    std::vector<float> ours = input;
    for (auto& s : ours) s = bq.process(s);
    const int kind = static_cast<int>(kDesignCases[i].kind);
    // The two bounds separate the causes of a failure. If this line fails alone, the
    // single-precision processing has drifted; if the tighter check below fails too, the
    // coefficients or the filter formula disagree with ffmpeg.
    EXPECT_LT(max_abs_diff(ours, (*theirs)[i]), 1e-5) << "kind " << kind;
    EXPECT_LT(max_abs_diff(reference_filter(coeffs[i], input), (*theirs)[i]), 1e-6) << "kind " << kind;
  }
}

TEST(EqOracle, SevenBandEngineMatchesChainOfFfmpegBiquads) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  auto eq = test::make("eq_7band");
  const std::pair<const char*, float> settings[] = {
      {"hpf_on", 1},          {"hpf_slope", 1},       {"hpf_freq", 80},      {"low_shelf_gain", 4},
      {"low_mid_gain", -3},   {"mid_gain", 5},        {"mid_q", 2},          {"high_mid_gain", -6},
      {"high_shelf_gain", 3}, {"lpf_on", 1},          {"lpf_slope", 2},      {"lpf_freq", 15000},
      {"output_gain", -2},
  };
  for (auto [id, v] : settings) ASSERT_TRUE(eq->set_param(id, v)) << id;
  // The parameters must be set before this call. Set later, the gains and frequencies would glide
  // during the first blocks, while the ffmpeg chain has fixed coefficients.
  eq->prepare(48000.0f, 512, 1);  // no glide: prepare settles every smoother
  // The reference cast throws if the factory returns another type. The reference stays tied to eq,
  // which must outlive it.
  const auto& engine = dynamic_cast<const EqEngine&>(*eq);
  std::string chain;
  for (const auto& c : engine.sections()) {
    // An identity section passes samples through unchanged, so leaving it out shortens the chain
    // without altering the result.
    if (c.is_identity()) continue;
    chain += (chain.empty() ? "" : ",") + biquad_filter(c);
  }
  // The output gain is no biquad, so it is added as a volume stage. The leading comma relies on
  // the chain holding a section already, which the high-pass setting guarantees.
  chain += ",volume=volume=-2dB:precision=double";
  Channels data{test::noise(24000, 0.125f)};
  // A copy, because run overwrites data in place and ffmpeg needs the unprocessed noise.
  const auto input = data[0];
  // Blocks of 300 frames are no multiple of the engine's 32-frame chunk, so the result must not
  // depend on how blocks divide.
  test::run(*eq, data, 300);
  const auto theirs = test::ffmpeg_filter(input, chain);
  ASSERT_TRUE(theirs.has_value());
  EXPECT_LT(max_abs_diff(data[0], *theirs), 1e-5);
}

struct PeakCase {
  float freq, q, gain;
};

TEST(EqOracle, PeakResponseMatchesFfmpegEqualizerAtCentre) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  // The cases mix boosts and cuts with wide and narrow bands; the last is a narrow, deep cut at a
  // low frequency.
  const PeakCase cases[] = {{1000, 1, 6}, {250, 0.5f, -9}, {4000, 3, 12}, {120, 8, -18}};
  const std::size_t n = std::size(cases);
  // One segment per case; each chain's gain is measured in its own segment.
  const std::size_t segment = 24000;
  // All tones are joined into one input so that a single ffmpeg call serves the four cases. Chain
  // i also filters the other tones, but its output is read in segment i alone, and the settling
  // half of that segment absorbs the change of tone.
  std::vector<float> input;
  std::vector<std::string> chains;
  for (const auto& c : cases) {
    const auto tone = test::sine(c.freq, 0.25f, segment);
    input.insert(input.end(), tone.begin(), tone.end());
    chains.push_back(fmt::format("equalizer=f={}:t=q:w={}:g={}:precision=f64", c.freq, c.q, c.gain));
  }
  const auto theirs = test::ffmpeg_filters(input, chains);
  ASSERT_TRUE(theirs.has_value());
  auto slice = [&](const std::vector<float>& v, std::size_t i) {
    return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(i * segment),
                              v.begin() + static_cast<std::ptrdiff_t>((i + 1) * segment));
  };
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = cases[i];
    const auto in = slice(input, i);
    const double ffmpeg_db = sine_gain_db(in, slice((*theirs)[i], i));

    // A fresh processor per case carries over neither filter state nor settings.
    auto eq = test::make("eq_1band");
    eq->set_param("freq", c.freq);
    eq->set_param("q", c.q);
    eq->set_param("gain", c.gain);
    eq->prepare(48000.0f, 512, 1);
    Channels data{in};
    test::run(*eq, data);
    EXPECT_NEAR(sine_gain_db(in, data[0]), ffmpeg_db, 0.01) << c.freq;

    // The same settings go through the calculated curve as well, so rendered audio, calculated
    // response and ffmpeg must agree within 0.01 dB at the centre frequency.
    const ParamSetting settings[] = {{"freq", c.freq}, {"q", c.q}, {"gain", c.gain}};
    const float freqs[] = {c.freq};
    const auto curve = eq_response_curve("eq_1band", settings, freqs, 48000.0f);
    ASSERT_TRUE(curve.has_value());
    EXPECT_NEAR((*curve)[0], ffmpeg_db, 0.01) << c.freq;
  }
}

TEST(EqOracle, SevenBandMidBandMatchesFfmpegEqualizer) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  const auto input = test::sine(250, 0.25f, 24000);
  const auto theirs = test::ffmpeg_filter(input, "equalizer=f=250:t=q:w=1:g=6:precision=f64");
  ASSERT_TRUE(theirs.has_value());
  auto eq = test::make("eq_7band");
  // Just the gain is set, so the test also pins the band's defaults: 250 Hz and Q 1, as in the
  // ffmpeg filter.
  eq->set_param("low_mid_gain", 6);
  eq->prepare(48000.0f, 512, 1);
  Channels data{input};
  test::run(*eq, data);
  EXPECT_NEAR(sine_gain_db(input, data[0]), sine_gain_db(input, *theirs), 0.01);
}

TEST(BiquadDesign, EdgeRules) {
  // Frequency limited to 0.49 x rate: 2000 Hz at 4000 Hz designs as 1960 Hz.
  EXPECT_EQ(design_biquad(BiquadKind::HighPass, 2000, 0.7f, 0, 4000),
            design_biquad(BiquadKind::HighPass, 1960, 0.7f, 0, 4000));
  // Bad rates design at 48000 Hz; a non-finite frequency is 1000 Hz.
  EXPECT_EQ(design_biquad(BiquadKind::Peak, 1000, 1, 6, NAN), design_biquad(BiquadKind::Peak, 1000, 1, 6, 48000));
  EXPECT_EQ(design_biquad(BiquadKind::Peak, NAN, 1, 6, 48000), design_biquad(BiquadKind::Peak, 1000, 1, 6, 48000));
  // A non-finite Q means 1/sqrt 2.
  EXPECT_EQ(design_biquad(BiquadKind::LowPass, 500, NAN, 0, 48000),
            design_biquad(BiquadKind::LowPass, 500, 0.70710678f, 0, 48000));
  // A Peak at 0 dB is unity gain everywhere: b == a.
  const auto flat = design_biquad(BiquadKind::Peak, 1000, 1, 0, 48000);
  // After division by a0 a flat peak has b0 = 1 and b1 = a1, so numerator and denominator cancel.
  EXPECT_FLOAT_EQ(flat.b0, 1.0f);
  EXPECT_FLOAT_EQ(flat.b1, flat.a1);
}

TEST(BiquadDesign, SlopeSections) {
  // Slope index 0 is 6 dB/oct: one first-order section does the work and the second must be an
  // identity.
  const auto s6 = filter_slope_sections(0, true, 100, 48000);
  EXPECT_EQ(s6[0], design_biquad(BiquadKind::FirstOrderHighPass, 100, 1, 0, 48000));
  EXPECT_TRUE(s6[1].is_identity());
  const auto s24 = filter_slope_sections(3, false, 100, 48000);
  // Index 3 is 24 dB/oct, made of two second-order sections. 1.306563 is the higher Q of the pair
  // that forms a fourth-order Butterworth response.
  EXPECT_EQ(s24[1], design_biquad(BiquadKind::LowPass, 100, 1.306563f, 0, 48000));
  // Unknown indices fall back to 12 dB/oct.
  EXPECT_EQ(filter_slope_sections(7, true, 100, 48000)[0], design_biquad(BiquadKind::HighPass, 100, 0.70710677f, 0, 48000));
}

TEST(BiquadDesign, NonFiniteOutputClearsState) {
  Biquad bq{design_biquad(BiquadKind::LowPass, 1000, 0.7f, 0, 48000)};
  // Puts something into the state first, so that the zeros checked below prove a clear and not an
  // untouched filter.
  bq.process(0.5f);
  EXPECT_EQ(bq.process(NAN), 0.0f);
  EXPECT_EQ(bq.z1, 0.0f);
  EXPECT_EQ(bq.z2, 0.0f);
  EXPECT_NE(bq.process(0.5f), 0.0f);
}

TEST(Equaliser, PeakAtZeroGainPassesAudioUnchanged) {
  auto eq = test::make("eq_1band");
  eq->prepare(48000.0f, 512, 2);
  // The channels carry different signals, so swapped or mixed channels would fail the comparison
  // too.
  Channels data{test::noise(2000), test::noise(2000, 0.3f, 99)};
  const Channels input = data;
  test::run(*eq, data, 100);
  // Exact equality, not a tolerance: at the default gain of 0 dB the processor must return the
  // input sample for sample.
  EXPECT_EQ(data, input);
}

TEST(Equaliser, GainDoesNotChangeNotchPassOrBandShapes) {
  for (float type : {3.0f, 4.0f, 5.0f, 6.0f}) {
    auto eq = test::make("eq_1band");
    eq->set_param("type", type);
    eq->prepare(48000.0f, 512, 1);
    // A copy taken before the gain moves; a reference into the engine would change along with the
    // redesigns and the comparison would prove nothing.
    const auto before = dynamic_cast<const EqEngine&>(*eq).sections()[0];
    eq->set_param("gain", 12);
    // Silence is enough because the coefficients are compared, not the audio. 4800 frames are five
    // smoothing time constants of 960 frames, so the gain gets within 1% of its target.
    test::Channels data{std::vector<float>(4800, 0.0f)};
    test::run(*eq, data, 64);  // the gain glides and every chunk redesigns
    EXPECT_EQ(dynamic_cast<const EqEngine&>(*eq).sections()[0], before) << type;
  }
}

TEST(Equaliser, NotchRemovesItsFrequency) {
  auto eq = test::make("eq_1band");
  eq->set_param("type", 5);
  eq->prepare(48000.0f, 512, 1);
  Channels data{test::sine(1000, 0.5f, 48000)};
  test::run(*eq, data);
  // The first half second is skipped as transient. The input has an RMS of about 0.354, so the
  // bound asks for more than 70 dB of rejection.
  EXPECT_LT(test::rms(data[0], 24000), 1e-4);
}

TEST(Equaliser, SteppedParametersJumpContinuousOnesGlide) {
  auto eq = test::make("eq_7band");
  eq->set_param("hpf_on", 1);
  eq->prepare(48000.0f, 512, 1);
  const auto& engine = dynamic_cast<const EqEngine&>(*eq);
  eq->set_param("hpf_slope", 3);
  // No audio has run since the slope was set, so set_param itself must have redesigned the
  // sections. The second one is checked because the default slope does not use this Q.
  EXPECT_EQ(engine.sections()[1], design_biquad(BiquadKind::HighPass, 80, 1.306563f, 0, 48000));

  eq->set_param("mid_freq", 2000);
  // Setting a continuous parameter moves the target alone; the current value waits for process.
  EXPECT_EQ(engine.smoother(10).current, 1000.0f);
  std::vector<float> buf(480, 0.0f);  // 10 ms, 15 chunks of 32
  std::span<float> span(buf);
  eq->process(std::span<const std::span<float>>(&span, 1), buf.size());
  // What remains of the distance after 480 frames is exp(-480 / 960) = 0.607, so the frequency
  // should be near 2000 - 607 = 1393 Hz. The time constant is 960 frames, or 20 ms.
  const float expected = 2000.0f + (1000.0f - 2000.0f) * std::exp(-480.0f / 960.0f);
  EXPECT_NEAR(engine.smoother(10).current, expected, 0.5f);
}

TEST(Equaliser, GainsAndRateLimits) {
  auto eq = test::make("eq_7band");
  eq->set_param("input_gain", -24);
  eq->set_param("output_gain", -24);
  const auto& engine = dynamic_cast<const EqEngine&>(*eq);
  // Input and output gain share one multiplier, so -24 dB and -24 dB make -48 dB, a factor of
  // about 0.004. The target is read because no audio has moved the current value.
  EXPECT_FLOAT_EQ(engine.gain().target, std::pow(10.0f, -48.0f / 20.0f));
  eq->set_param("hpf_on", 1);
  eq->set_param("hpf_freq", 2000);
  eq->prepare(4000.0f, 512, 1);
  // The 2000 Hz setting lies above 0.49 * 4000 = 1960 Hz, so the engine must apply the designer's
  // limit.
  EXPECT_EQ(engine.sections()[0], design_biquad(BiquadKind::HighPass, 1960, 0.70710677f, 0, 4000));
}

TEST(Equaliser, NanSampleGivesSilenceAndProcessingRecovers) {
  auto eq = test::make("eq_7band");
  eq->set_param("mid_gain", 6);
  eq->prepare(48000.0f, 512, 1);
  Channels data{test::noise(256)};
  data[0][10] = NAN;
  test::run(*eq, data);
  EXPECT_EQ(data[0][10], 0.0f);
  // A NaN left in the filter state would spread to the samples that follow, so finite values from
  // frame 11 on show that the state was cleared.
  for (std::size_t i = 11; i < 256; ++i) ASSERT_TRUE(std::isfinite(data[0][i]));
  // Rules out a recovery that merely outputs zeros: the second half must still carry signal.
  EXPECT_GT(test::rms(data[0], 128), 0.01);
}

TEST(Equaliser, ResponseCurve) {
  const float freqs[] = {20, 250, 1000, 10000, 24000};
  const auto flat = eq_response_curve("eq_7band", {}, freqs, 48000.0f);
  ASSERT_TRUE(flat);
  for (float db : *flat) EXPECT_NEAR(db, 0.0f, 1e-6f);
  // The unknown id must be skipped without spoiling the setting beside it.
  const ParamSetting lmf[] = {{"low_mid_gain", 6}, {"unknown", 3}};
  // Index 1 is 250 Hz, the default centre of the low-mid band, where the full 6 dB is reached.
  EXPECT_NEAR((*eq_response_curve("eq_7band", lmf, freqs, 48000.0f))[1], 6.0f, 1e-4f);
  const ParamSetting gains[] = {{"input_gain", -3}, {"output_gain", -4}};
  // The curve includes the plain gains: -3 dB and -4 dB add up to -7 dB at 1000 Hz.
  EXPECT_NEAR((*eq_response_curve("eq_7band", gains, freqs, 48000.0f))[2], -7.0f, 1e-5f);
  // A processor without an equaliser curve gives an empty result, not a flat line.
  EXPECT_FALSE(eq_response_curve("compressor", {}, freqs, 48000.0f));
}

TEST(Equaliser, StripResponseEqualsSevenBand) {
  auto strip = test::make("channel_strip");
  auto eq = test::make("eq_7band");
  strip->set_param("low_gain", 6);
  eq->set_param("low_shelf_gain", 6);
  strip->prepare(48000, 512, 1);
  eq->prepare(48000, 512, 1);
  Channels a{test::noise(4096)};
  Channels b = a;
  test::run(*strip, a);
  test::run(*eq, b);
  // Exact equality requires the strip's other stages to leave audio untouched at their defaults,
  // and its equaliser to run the same arithmetic under different parameter names.
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace eq_test
}  // namespace ostrel::dsp
