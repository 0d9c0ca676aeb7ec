/*
 * Checks the gain matrices that surround_pan builds between mono, stereo, surround and ambisonic
 * formats, and the mixing that apply_gain_matrix does with such a matrix. The table test lists
 * just the non-zero gains of a case, expands them to a full matrix and compares every cell, so a
 * stray gain fails like a missing one. Two further tests cover the LFE column and the sample
 * arithmetic. The tests share constants and small builders but no state, so they can run in any
 * order.
 */
#include "ostrel/mix/pan_matrix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ostrel::mix {
namespace pan_matrix_test {
namespace {

using Layout = model::ChannelFormat::Layout;
using model::ChannelFormat;
using model::SurroundPan;

// One gain of a matrix: row is the source channel, column the destination channel.
struct Entry {
  std::size_t row, column;
  float value;
};

// The counts s and d are given apart from the formats because they may disagree, as in the case of
// three channels declared stereo.
struct MatrixCase {
  std::string name;
  ChannelFormat source;
  std::size_t s;
  ChannelFormat destination;
  std::size_t d;
  PanInput input;
  PanLaw law;
  std::vector<Entry> expected;  // every other entry is 0
};

// Pan values for the first and second input, without a surround position. A mono source has one
// input, so its cases set only the first.
PanInput pans(float a, float b) { return PanInput{{a, b}, std::nullopt}; }
PanInput surround(SurroundPan p, float a = 0.0f) { return PanInput{{a, 0.0f}, p}; }
SurroundPan lfe(float db) {
  SurroundPan p;
  p.lfe_db = db;
  return p;
}

// The fold-down gain, 1 over the square root of 2. It is not the -3 dB law's 0.70794576: the two
// differ by about 0.0008, far more than the 2e-6 tolerance, so they cannot be swapped.
constexpr float h = 0.70710677f;

// Passes the first n channels straight through. In a larger matrix the rest stays 0, which is how
// the cases between first and third order keep four channels.
std::vector<Entry> identity(std::size_t n) {
  std::vector<Entry> e;
  for (std::size_t i = 0; i < n; ++i) e.push_back({i, i, 1.0f});
  return e;
}

// 7.1 -> 5.1: the side and rear speakers are point sources on the 5.1 ring.
std::vector<Entry> seven_one_into_five_one() {
  std::vector<Entry> e{{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {3, 3, 1}};
  const auto layout = dsp::format_speaker_layout(static_cast<std::uint8_t>(Layout::Surround51));
  const float azimuths[4] = {-150, 150, -90, 90};  // Lrs, Rrs, Lss, Rss
  // The expected gains come from the same DSP routine on the 5.1 layout, so this case checks which
  // speaker goes to which angle, not the panning formula. Negative angles are on the left.
  for (std::size_t r = 0; r < 4; ++r) {
    std::array<float, 16> g{};
    dsp::point_source_gains(layout.view(), azimuths[r], 0.0f, g);
    for (std::size_t j = 0; j < 16; ++j)
      if (g[j] != 0.0f) e.push_back({4 + r, j, g[j]});
  }
  return e;
}

TEST(SurroundPan, MatricesOfTheMixersPaths) {
  const auto ambi = [](std::uint8_t order) { return ChannelFormat::ambisonics(order); };
  // Full divergence removes all direction, so an ambisonic encode keeps the W channel alone.
  SurroundPan divergent;
  divergent.divergence = 1.0f;
  // Some derivations: stereo speakers at 30 degrees either side decode first order as half of W
  // plus 1.5 times the direction, so Y gets 1.5 * 0.5 = 0.75 with opposite signs and X gets 1.5 *
  // 0.866 = 1.299. A source 30 degrees to the right encodes as Y = -0.5 and X = 0.866. In the 5.1
  // fold, row 3 (LFE) has no entry.
  const std::vector<MatrixCase> cases = {
      {"mono to stereo, -3 dB law", Layout::Mono, 1, Layout::Stereo, 2, pans(0, 0), PanLaw::Minus3Db,
       {{0, 0, 0.70794576f}, {0, 1, 0.70794576f}}},
      {"mono to stereo, balance", Layout::Mono, 1, Layout::Stereo, 2, pans(0, 0), PanLaw::Balance,
       {{0, 0, 1}, {0, 1, 1}}},
      {"stereo apart", Layout::Stereo, 2, Layout::Stereo, 2, pans(-1, 1), PanLaw::Minus3Db, identity(2)},
      {"stereo both centred", Layout::Stereo, 2, Layout::Stereo, 2, pans(0, 0), PanLaw::Minus3Db,
       {{0, 0, 1}, {0, 1, 1}, {1, 0, 1}, {1, 1, 1}}},
      {"stereo to mono", Layout::Stereo, 2, Layout::Mono, 1, pans(-1, 1), PanLaw::Minus3Db,
       {{0, 0, 0.5f}, {1, 0, 0.5f}}},
      {"5.1 to 5.1 ignores the surround pan", Layout::Surround51, 6, Layout::Surround51, 6, surround(SurroundPan{}),
       PanLaw::Minus3Db, identity(6)},
      {"5.1 folded to stereo", Layout::Surround51, 6, Layout::Stereo, 2, pans(0, 0), PanLaw::Minus3Db,
       {{0, 0, 1}, {1, 1, 1}, {2, 0, h}, {2, 1, h}, {4, 0, h}, {5, 1, h}}},
      {"7.1 to 5.1", Layout::Surround71, 8, Layout::Surround51, 6, pans(0, 0), PanLaw::Minus3Db,
       seven_one_into_five_one()},
      {"three channels declared stereo", Layout::Stereo, 3, Layout::Stereo, 2, pans(0, 0), PanLaw::Minus3Db,
       {{0, 0, 1}, {1, 1, 1}, {2, 0, h}, {2, 1, h}}},
      {"first-order ambisonics to stereo", ambi(1), 4, Layout::Stereo, 2, pans(0, 0), PanLaw::Minus3Db,
       {{0, 0, 0.5f}, {0, 1, 0.5f}, {1, 0, 0.75f}, {1, 1, -0.75f}, {3, 0, 1.2990381f}, {3, 1, 1.2990381f}}},
      {"mono encoded at 30 degrees", Layout::Mono, 1, ambi(1), 4, pans(1, 0), PanLaw::Minus3Db,
       {{0, 0, 1}, {0, 1, -0.5f}, {0, 3, 0.8660254f}}},
      {"fully divergent source is W alone", Layout::Mono, 1, ambi(1), 4, surround(divergent), PanLaw::Minus3Db,
       {{0, 0, 1}}},
      {"first order into third keeps four", ambi(1), 4, ambi(3), 16, pans(0, 0), PanLaw::Minus3Db, identity(4)},
      {"third order into first keeps four", ambi(3), 16, ambi(1), 4, pans(0, 0), PanLaw::Minus3Db, identity(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChannelGainMatrix m = surround_pan(c.source, c.s, c.destination, c.d, c.input, c.law);
    ChannelGainMatrix want;
    for (const auto& e : c.expected) want.at(e.row, e.column) = e.value;
    for (std::size_t i = 0; i < kMatrixChannels; ++i)
      for (std::size_t j = 0; j < kMatrixChannels; ++j)
        EXPECT_NEAR(m.at(i, j), want.at(i, j), 2e-6f) << "row " << i << " column " << j;
  }
}

TEST(SurroundPan, LfeSendAndAmbisonicDecode) {
  // The LFE send: full on a mono source, shared between the inputs of a
  // stereo one, off at -144 dB.
  auto mono = surround_pan(Layout::Mono, 1, Layout::Surround51, 6, surround(lfe(0.0f)), PanLaw::Minus3Db);
  EXPECT_NEAR(mono.at(0, 3), 1.0f, 1e-6f);
  auto stereo = surround_pan(Layout::Stereo, 2, Layout::Surround51, 6, surround(lfe(0.0f)), PanLaw::Minus3Db);
  EXPECT_NEAR(stereo.at(0, 3), 0.5f, 1e-6f);
  EXPECT_NEAR(stereo.at(1, 3), 0.5f, 1e-6f);
  // The lowest level must switch the send off exactly. Converted as an ordinary gain, -144 dB
  // would leave about 6.3e-8, which the exact comparison would reject.
  auto off = surround_pan(Layout::Mono, 1, Layout::Surround51, 6, surround(lfe(-144.0f)), PanLaw::Minus3Db);
  EXPECT_EQ(off.at(0, 3), 0.0f);

  // First order decoded over five ear-level speakers: W reaches each at 1/5.
  auto decoded = surround_pan(ChannelFormat::ambisonics(1), 4, Layout::Surround50, 5, PanInput{}, PanLaw::Minus3Db);
  for (std::size_t j = 0; j < 5; ++j) EXPECT_NEAR(decoded.at(0, j), 0.2f, 1e-6f);
  // The LFE does not count as a speaker either: W still arrives at 1/5 and not 1/6 of its level.
  auto with_lfe = surround_pan(ChannelFormat::ambisonics(1), 4, Layout::Surround51, 6, PanInput{}, PanLaw::Minus3Db);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(with_lfe.at(i, 3), 0.0f) << "LFE gets nothing from a decode";
  EXPECT_NEAR(with_lfe.at(0, 0), 0.2f, 1e-6f);
}

TEST(ApplyGainMatrix, AddsThroughTheMatrixWithinEachBuffer) {
  std::vector<float> a{1, 2, 3, 4};
  std::vector<float> b{10, 20};  // shorter than the range: silence beyond
  std::vector<float> out0(4, 1.0f), out1(3, 0.0f);
  std::span<const float> in[] = {a, b};
  std::span<float> out[] = {out0, out1};
  ChannelGainMatrix m;
  m.at(0, 0) = 1.0f;
  m.at(1, 0) = 0.5f;
  m.at(1, 1) = 1.0f;
  // The range is start to end with the end exclusive, so 1 to 1 is empty and the ones already in
  // out0 must survive.
  apply_gain_matrix(in, 1, 1, out, m, 2.0f);
  EXPECT_EQ(out0, std::vector<float>(4, 1.0f)) << "an empty range changes nothing";
  apply_gain_matrix(in, 0, 4, out, m, 2.0f);
  // Results are added to what the buffer holds: frame 0 is 1 + 2 * (1 + 0.5 * 10) = 13. From frame
  // 2 on b has ended, leaving 1 + 2 * 3 = 7 and 1 + 2 * 4 = 9.
  EXPECT_EQ(out0, (std::vector<float>{1 + 2 * (1 + 5), 1 + 2 * (2 + 10), 1 + 2 * 3, 1 + 2 * 4}));
  // Only b feeds this output: 2 * 10 and 2 * 20, then silence. The buffer has three samples, so
  // the fourth frame of the range must not be written here.
  EXPECT_EQ(out1, (std::vector<float>{20, 40, 0}));
}

}  // namespace
}  // namespace pan_matrix_test
}  // namespace ostrel::mix
