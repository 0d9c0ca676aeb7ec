// Fades of every shape, made by the fade primitive and rendered offline,
// against sox's fade shapes and ffmpeg's cubic afade on float files.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "offline_fixture.hpp"
#include "ostrel/engine/clip_fades.hpp"
#include "ostrel/mix/offline_render.hpp"

namespace fade_render_test {

using namespace ostrel;
using namespace ostrel::engine;
using namespace ostrel::engine::testing;
using test::shell_quote;

namespace {

constexpr std::int64_t kRate = 48000;

// How each shape is made by a peer: a sox fade type, or ffmpeg's cubic curve
// (Logarithmic is the input minus the opposite cubic fade).
struct ShapeCase {
  model::FadeShape shape;
  const char* sox_type;  // null: ffmpeg
  bool inverted_cubic;
};

const ShapeCase kShapes[] = {
    {model::FadeShape::Linear, "t", false},
    {model::FadeShape::EqualPower, "q", false},
    {model::FadeShape::SCurve, "h", false},
    {model::FadeShape::Exponential, nullptr, false},
    {model::FadeShape::Logarithmic, nullptr, true},
};

class FadeRender : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_TOOL("sox");
    OSTREL_REQUIRE_TOOL("ffmpeg");
  }

  fs::path make(const std::string& name, const std::string& args) {
    const fs::path out = dir_ / name;
    auto r = test::run(args + " 2>&1");
    EXPECT_TRUE(r.ok()) << args << "\n" << r.out;
    return out;
  }

  fs::path tone(const std::string& name, int hz, double seconds) {
    return make(name, "sox -n -r 48000 -c 1 -e floating-point -b 32 " + shell_quote((dir_ / name).string()) +
                          " synth " + std::to_string(seconds) + " sine " + std::to_string(hz) + " vol 0.5");
  }

  // The peer's fade of `in` over [from, from + len) seconds of a file of
  // `total` seconds, as in (true) or out.
  fs::path peer_fade(const fs::path& in, const ShapeCase& c, bool fade_in, double len, double total,
                     const std::string& name) {
    const std::string src = shell_quote(in.string());
    const fs::path out = dir_ / name;
    const std::string dst = shell_quote(out.string());
    if (c.sox_type) {
      const std::string spec = fade_in ? fmt_len(len) : "0 " + fmt_len(total) + " " + fmt_len(len);
      make(name, "sox " + src + " -e floating-point -b 32 " + dst + " fade " + c.sox_type + " " + spec);
      return out;
    }
    const double start = fade_in ? 0.0 : total - len;
    auto afade = [&](bool in_dir) {
      return "afade=t=" + std::string(in_dir ? "in" : "out") + ":st=" + std::to_string(start) +
             ":d=" + fmt_len(len) + ":curve=cub";
    };
    if (!c.inverted_cubic) {
      make(name, "ffmpeg -nostdin -v error -y -i " + src + " -af " + afade(fade_in) + " -c:a pcm_f32le " + dst);
      return out;
    }
    // Logarithmic: x - cubic fade of the other direction (which starts or ends at the same place).
    const std::string filter = "[0:a]asplit[a][b];[b]" + afade(!fade_in) +
                               ",volume=-1[c];[a][c]amix=inputs=2:normalize=0";
    make(name, "ffmpeg -nostdin -v error -y -i " + src + " -filter_complex " + shell_quote(filter) +
                   " -c:a pcm_f32le " + dst);
    return out;
  }

  static std::string fmt_len(double s) { return std::to_string(s); }

  static float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
  }

  test::TempDir dir_{"ostrel-fades"};
};

TEST_F(FadeRender, SingleFadesEqualTheToolsFades) {
  const fs::path src = tone("tone.wav", 440, 1.0);
  const auto audio = load_wav(src);
  for (const auto& c : kShapes) {
    for (bool fade_in : {true, false}) {
      SCOPED_TRACE(std::string(model::fade_shape_label(c.shape)) + (fade_in ? " in" : " out"));
      AudioSession a(audio);
      const std::int64_t len = kRate / 2;
      if (fade_in) {
        ASSERT_EQ(create_fades(a.s, a.track, 0, len, c.shape), 1u);
      } else {
        ASSERT_EQ(create_fades(a.s, a.track, kRate - len, kRate, c.shape), 1u);
      }
      const auto rendered = mix::render_track_offline(a.s, a.track, 0, kRate);
      ASSERT_EQ(rendered.size(), 1u);
      const auto want = load_wav(peer_fade(src, c, fade_in, 0.5, 1.0, "want.wav"));
      ASSERT_EQ(want.channels.size(), 1u);
      EXPECT_LT(max_diff(rendered[0], want.channels[0]), 1e-5f);
    }
  }
}

// Two clips meeting at one second, each with half a second of material
// beyond the meeting point: the crossfade over [0.75, 1.25) s plays the
// first file fading out and the second fading in, both extended into their
// handles, as sox mixes the two peer fades.
TEST_F(FadeRender, CrossfadesEqualTheMixOfTheToolsFades) {
  const fs::path a_src = tone("a.wav", 440, 1.5);
  const fs::path b_src = tone("b.wav", 660, 1.5);
  const auto a_audio = load_wav(a_src);
  const auto b_audio = load_wav(b_src);
  for (const auto& c : kShapes) {
    SCOPED_TRACE(model::fade_shape_label(c.shape));
    AudioSession s(a_audio);
    // The first clip ends at one second; the second plays b from 0.5 s on.
    s.s.track_by_id(s.track)->playlists[0].clips[0].length = kRate;
    model::Source b_source = s.s.sources[0];
    b_source.id = *s.s.new_id();
    b_source.path = "Audio Files/b.wav";
    s.s.sources.push_back(b_source);
    s.s.source_audio[b_source.id] = model::make_source_audio(b_audio);
    model::Clip second = s.s.track_by_id(s.track)->playlists[0].clips[0];
    second.id = *s.s.new_id();
    second.start = kRate;
    second.length = kRate;
    second.content = model::AudioContent{b_source.id, kRate / 2};
    s.s.track_by_id(s.track)->playlists[0].clips.push_back(second);
    ASSERT_EQ(create_fades(s.s, s.track, kRate * 3 / 4, kRate * 5 / 4, c.shape), 1u);

    const auto rendered = mix::render_track_offline(s.s, s.track, kRate * 3 / 4, kRate * 5 / 4);
    ASSERT_EQ(rendered.size(), 1u);
    // The peers' halves: a over [0.75, 1.25) s fading out, b over
    // [0.25, 0.75) s fading in, then mixed.
    const std::string a_part = shell_quote((dir_ / "a_part.wav").string());
    const std::string b_part = shell_quote((dir_ / "b_part.wav").string());
    make("a_part.wav", "sox " + shell_quote(a_src.string()) + " " + a_part + " trim 0.75 0.5");
    make("b_part.wav", "sox " + shell_quote(b_src.string()) + " " + b_part + " trim 0.25 0.5");
    const fs::path a_fade = peer_fade(dir_ / "a_part.wav", c, false, 0.5, 0.5, "a_fade.wav");
    const fs::path b_fade = peer_fade(dir_ / "b_part.wav", c, true, 0.5, 0.5, "b_fade.wav");
    const fs::path mixed = make("mixed.wav", "sox -m -v 1 " + shell_quote(a_fade.string()) + " -v 1 " +
                                                 shell_quote(b_fade.string()) + " -e floating-point -b 32 " +
                                                 shell_quote((dir_ / "mixed.wav").string()));
    const auto want = load_wav(mixed);
    ASSERT_EQ(want.channels.size(), 1u);
    EXPECT_LT(max_diff(rendered[0], want.channels[0]), 1e-5f);
  }
}

}  // namespace
}  // namespace fade_render_test
