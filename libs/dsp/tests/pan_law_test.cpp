#include <array>
#include <sstream>

#include "dsp_test_util.hpp"
#include "ostrel/dsp/pan_law.hpp"

namespace ostrel::dsp {
namespace pan_law_test {
namespace {

// Layout values as the session model numbers its channel formats.
enum Format : std::uint8_t {
  kMono = 0, kStereo = 1, kSurround50 = 5, kSurround51 = 6, kSurround70 = 11, kSurround71 = 12, kAtmos514 = 18,
  kAtmos916 = 26, kAmbisonics = 27,
};

float energy(std::span<const float> g) {
  float e = 0.0f;
  for (float v : g) e += v * v;
  return e;
}

bool has_height(const SpeakerLayout& l) {
  for (const auto& s : l.view())
    if (!s.lfe && s.elevation > 1.0f) return true;
  return false;
}

TEST(PanLaw, LayoutsOfTheChannelFormats) {
  const std::size_t counts[kSpeakerLayoutFormats] = {1, 2, 3, 4, 4, 5, 6, 6, 7, 7, 8, 7, 8, 9,
                                                     10, 7, 8, 9, 10, 11, 12, 13, 14, 13, 14, 15, 16};
  for (std::uint8_t f = 0; f < kSpeakerLayoutFormats; ++f) EXPECT_EQ(format_speaker_layout(f).count, counts[f]) << int(f);
  EXPECT_TRUE(format_speaker_labels(kAmbisonics).empty());
  EXPECT_EQ(format_speaker_layout(200).count, 0u);
  const auto l916 = format_speaker_labels(kAtmos916);
  EXPECT_EQ(speaker_label_text(l916[3]), "LFE");
  EXPECT_EQ(speaker_label_text(l916[15]), "Rtm");
  const auto rtr = speaker_position(SpeakerLabel::Rtr);
  EXPECT_EQ(rtr.azimuth, 135.0f);
  EXPECT_EQ(rtr.elevation, 45.0f);
  EXPECT_TRUE(speaker_position(SpeakerLabel::LFE).lfe);
  EXPECT_FALSE(speaker_position(SpeakerLabel::C).lfe);
}

TEST(PanLaw, EnergySumsToOneOnEveryLayoutAndNeverReachesTheLfe) {
  std::uint32_t seed = 2024;
  auto unit = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return static_cast<float>(seed >> 8) * 0x1p-24f;
  };
  for (std::uint8_t f = 0; f < kSpeakerLayoutFormats; ++f) {
    const auto layout = format_speaker_layout(f);
    const auto labels = format_speaker_labels(f);
    for (int round = 0; round < 300; ++round) {
      SurroundPanPosition pan{unit() * 2 - 1, unit() * 2 - 1, unit(), unit(), unit()};
      if (round % 3 == 0) pan.divergence = 0.0f;
      if (round % 5 == 0) pan.x = 1.0f;  // on the edge
      std::array<float, 16> g{};
      ASSERT_EQ(surround_speaker_gains(layout.view(), pan, g), 16u);
      EXPECT_NEAR(energy(g), 1.0f, 1e-5f) << "format " << int(f) << " round " << round;

      const float azimuth = unit() * 720.0f - 360.0f;
      const float elevation = round % 2 ? 45.0f : 0.0f;
      std::array<float, 16> p{};
      point_source_gains(layout.view(), azimuth, elevation, p);
      const float want = elevation > 1.0f && !has_height(layout) ? 0.5f : 1.0f;
      EXPECT_NEAR(energy(p), want, 1e-5f) << "format " << int(f) << " azimuth " << azimuth;
      for (std::size_t i = 0; i < labels.size(); ++i)
        if (labels[i] == SpeakerLabel::LFE) {
          ASSERT_EQ(g[i], 0.0f);
          ASSERT_EQ(p[i], 0.0f);
        }
    }
  }
}

TEST(PanLaw, WorkedPositions) {
  struct Case {
    const char* what;
    std::uint8_t format;
    SurroundPanPosition pan;
    std::vector<float> gains;  // the layout's channels; the rest must be 0
  };
  const float h = std::sqrt(0.5f);
  const Case cases[] = {
      {"front on stereo", kStereo, {0, 1, 0, 0, 1}, {h, h}},
      {"front on 5.0, centre 1", kSurround50, {0, 1, 0, 0, 1}, {0, 0, 1, 0, 0}},
      {"front on 5.0, centre 0", kSurround50, {0, 1, 0, 0, 0}, {h, h, 0, 0, 0}},
      {"front right corner on 5.1", kSurround51, {1, 1, 0, 0, 1}, {0, 1, 0, 0, 0, 0}},
      {"back right corner on 5.0", kSurround50, {1, -1, 0, 0, 1}, {0, 0, 0, 0, 1}},
      {"back right corner on 7.0", kSurround70, {1, -1, 0, 0, 1}, {0, 0, 0, 0, 1, 0, 0}},
      {"single speaker", kMono, {-1, -1, 0, 0, 1}, {1}},
  };
  for (const auto& c : cases) {
    std::array<float, 16> g;
    g.fill(9.0f);
    surround_speaker_gains(format_speaker_layout(c.format).view(), c.pan, g);
    for (std::size_t i = 0; i < 16; ++i)
      EXPECT_NEAR(g[i], i < c.gains.size() ? c.gains[i] : 0.0f, 1e-5f) << c.what << ", speaker " << i;
  }
  // The centre of the pad spreads all round even at divergence 0.
  std::array<float, 16> g{};
  surround_speaker_gains(format_speaker_layout(kSurround50).view(), {0, 0, 0, 0, 1}, g);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_GT(g[i], 0.05f) << i;
  // Height: z = 1 goes to the height layer where there is one, else is ignored.
  std::array<float, 16> top{};
  surround_speaker_gains(format_speaker_layout(kAtmos514).view(), {0.3f, 0.2f, 1, 0, 1}, top);
  EXPECT_NEAR(energy(std::span<const float>(top).subspan(6, 4)), 1.0f, 1e-5f);
  std::array<float, 16> flat{}, flat_z{};
  surround_speaker_gains(format_speaker_layout(kSurround51).view(), {0.3f, 0.2f, 0, 0.2f, 1}, flat);
  surround_speaker_gains(format_speaker_layout(kSurround51).view(), {0.3f, 0.2f, 1, 0.2f, 1}, flat_z);
  EXPECT_EQ(flat, flat_z);
  // An empty layout writes nothing but zeroes the output.
  std::array<float, 4> none{1, 1, 1, 1};
  EXPECT_EQ(surround_speaker_gains({}, {}, none), 0u);
  EXPECT_EQ(none, (std::array<float, 4>{}));
  // A height source without height speakers: -3 dB on the ear layer.
  std::array<float, 16> raised{};
  point_source_gains(format_speaker_layout(kSurround51).view(), 0.0f, 45.0f, raised);
  EXPECT_NEAR(raised[2], h, 1e-6f);
  // Non-finite inputs fall back to the front centre.
  std::array<float, 16> bad{};
  surround_speaker_gains(format_speaker_layout(kSurround50).view(), {NAN, NAN, NAN, NAN, NAN}, bad);
  EXPECT_NEAR(bad[2], 1.0f, 1e-6f);
}

TEST(PanLaw, AzimuthWarpAndItsInverse) {
  const auto s51 = format_speaker_layout(kSurround51);
  EXPECT_FLOAT_EQ(pan_xy_to_azimuth({}, 1, 1), 45.0f);
  EXPECT_FLOAT_EQ(pan_xy_to_azimuth({}, 1, -1), 135.0f);
  EXPECT_FLOAT_EQ(pan_xy_to_azimuth({}, 0, -1), 180.0f);
  EXPECT_FLOAT_EQ(pan_xy_to_azimuth({}, -1, 0), -90.0f);
  EXPECT_EQ(pan_xy_to_azimuth(s51.view(), 0, 0), 0.0f);
  EXPECT_NEAR(pan_xy_to_azimuth(s51.view(), 1, 1), 30.0f, 1e-4f);
  EXPECT_NEAR(pan_xy_to_azimuth(s51.view(), -1, -1), -110.0f, 1e-4f);
  EXPECT_NEAR(pan_xy_to_azimuth(format_speaker_layout(kSurround71).view(), 1, -1), 150.0f, 1e-4f);
  // A layout without surrounds keeps the back corners at 135.
  EXPECT_NEAR(pan_xy_to_azimuth(format_speaker_layout(kStereo).view(), 1, -1), 135.0f, 1e-4f);

  auto [x, y] = azimuth_to_pan_xy(s51.view(), 30.0f);
  EXPECT_NEAR(x, 1.0f, 1e-4f);
  EXPECT_NEAR(y, 1.0f, 1e-4f);
  std::tie(x, y) = azimuth_to_pan_xy(s51.view(), -90.0f);
  EXPECT_NEAR(x, -1.0f, 1e-4f);
  EXPECT_NEAR(y, 0.0f, 1e-4f);
  std::tie(x, y) = azimuth_to_pan_xy(s51.view(), 470.0f);  // 110 after reduction
  EXPECT_NEAR(x, 1.0f, 1e-4f);
  EXPECT_NEAR(y, -1.0f, 1e-4f);
}

TEST(PanLaw, StereoPanLaws) {
  struct Case {
    PanLaw law;
    float centre;
  };
  for (const Case c : {Case{PanLaw::Minus3Db, -3.0f}, Case{PanLaw::Minus4_5Db, -4.5f}, Case{PanLaw::Minus6Db, -6.0f}}) {
    const auto [l, r] = stereo_pan_gains(0.0f, c.law);
    EXPECT_NEAR(20.0f * std::log10(l), c.centre, 1e-3f);
    EXPECT_EQ(l, r);
    EXPECT_EQ(stereo_pan_gains(-1.0f, c.law), (std::pair{1.0f, 0.0f}));
    EXPECT_EQ(stereo_pan_gains(5.0f, c.law), (std::pair{0.0f, 1.0f}));
  }
  EXPECT_NEAR(stereo_pan_gains(0.0f, PanLaw::Minus3Db).first, 0.7079f, 1e-4f);
  EXPECT_EQ(stereo_pan_gains(0.0f, PanLaw::Balance), (std::pair{1.0f, 1.0f}));
  EXPECT_EQ(stereo_pan_gains(0.5f, PanLaw::Balance), (std::pair{0.5f, 1.0f}));
  EXPECT_EQ(stereo_pan_gains(-1.0f, PanLaw::Balance), (std::pair{1.0f, 0.0f}));
  EXPECT_EQ(stereo_pan_gains(NAN, PanLaw::Balance), (std::pair{1.0f, 1.0f}));
}

// A format conversion built the way the mixer builds it (labels the target
// has map straight across, the LFE is dropped when the target has none, other
// labels become point sources), applied to a multichannel signal and checked
// against ffmpeg's pan filter given the same gains.
TEST(PanLaw, DownmixMatchesFfmpegPanWithTheSameGains) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  struct Case {
    std::uint8_t from, to;
    const char* from_layout;
    const char* to_layout;
  };
  for (const Case c : {Case{kSurround51, kStereo, "5.1", "stereo"}, Case{kSurround71, kSurround51, "7.1", "5.1"}}) {
    SCOPED_TRACE(c.from_layout);
    const auto from = format_speaker_labels(c.from);
    const auto to = format_speaker_labels(c.to);
    const auto to_layout = format_speaker_layout(c.to);
    std::vector<std::array<float, 16>> matrix(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
      matrix[i].fill(0.0f);
      const auto same = std::find(to.begin(), to.end(), from[i]);
      if (same != to.end()) {
        matrix[i][static_cast<std::size_t>(same - to.begin())] = 1.0f;
      } else if (from[i] != SpeakerLabel::LFE) {
        const auto pos = speaker_position(from[i]);
        point_source_gains(to_layout.view(), pos.azimuth, pos.elevation, matrix[i]);
      }
    }
    const std::size_t frames = 4800;
    std::vector<std::vector<float>> in;
    for (std::size_t i = 0; i < from.size(); ++i) in.push_back(test::noise(frames, 0.3f, 1000 + 17 * i));
    std::vector<float> ours(frames * to.size(), 0.0f);
    for (std::size_t t = 0; t < frames; ++t)
      for (std::size_t o = 0; o < to.size(); ++o)
        for (std::size_t i = 0; i < from.size(); ++i) ours[t * to.size() + o] += matrix[i][o] * in[i][t];

    std::ostringstream pan;
    pan.precision(9);
    pan << "pan=" << c.to_layout;
    for (std::size_t o = 0; o < to.size(); ++o) {
      pan << "|c" << o << "=";
      bool first = true;
      for (std::size_t i = 0; i < from.size(); ++i) {
        if (matrix[i][o] == 0.0f) continue;
        pan << (first ? "" : "+") << matrix[i][o] << "*c" << i;
        first = false;
      }
      if (first) pan << "0*c0";
    }
    test::TempDir dir;
    {
      std::vector<float> interleaved(frames * from.size());
      for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t i = 0; i < from.size(); ++i) interleaved[t * from.size() + i] = in[i][t];
      std::ofstream f(dir.path() / "in.f32", std::ios::binary);
      f.write(reinterpret_cast<const char*>(interleaved.data()),
              static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
    }
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f f32le -ar 48000 -ch_layout " +
                            std::string(c.from_layout) + " -i '" + (dir.path() / "in.f32").string() + "' -af '" +
                            pan.str() + "' -f f32le -c:a pcm_f32le '" + (dir.path() / "out.f32").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<float> theirs(ours.size());
    std::ifstream f(dir.path() / "out.f32", std::ios::binary);
    f.read(reinterpret_cast<char*>(theirs.data()), static_cast<std::streamsize>(theirs.size() * sizeof(float)));
    ASSERT_EQ(static_cast<std::size_t>(f.gcount()), theirs.size() * sizeof(float));
    for (std::size_t k = 0; k < ours.size(); ++k) ASSERT_NEAR(ours[k], theirs[k], 2e-6f) << "sample " << k;
    // Each source's energy is kept: every row of squared gains sums to 1 (0 for a dropped LFE).
    for (std::size_t i = 0; i < from.size(); ++i)
      EXPECT_NEAR(energy(matrix[i]), from[i] == SpeakerLabel::LFE && std::find(to.begin(), to.end(), from[i]) == to.end()
                                         ? 0.0f : 1.0f, 1e-5f);
  }
}

}  // namespace
}  // namespace pan_law_test
}  // namespace ostrel::dsp
