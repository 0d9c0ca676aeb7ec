// Strip silence and transient separation on sox-made audio, heard through a
// plain renderer of unity-gain clips (the mix library's offline render takes
// its place in the product).
#include "ostrel/engine/offline_edits.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "edit_session.hpp"
#include "ostrel/audio_io/decode.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace offline_edits_test {

using namespace ostrel::engine;
using ostrel::engine::testing::EditSession;
using ostrel::engine::testing::offset_of;
namespace model = ostrel::model;
namespace test = ostrel::test;

namespace {

// Each audio clip's source from its offset, summed, first channel only.
tl::expected<ChannelBuffers, CommandError> plain_render(const model::Session& s, std::uint64_t track,
                                                        std::int64_t start, std::int64_t end) {
  ChannelBuffers out(1, std::vector<float>(static_cast<std::size_t>(end - start), 0.0f));
  const model::Track* t = s.track_by_id(track);
  for (const auto& c : t->playlists[t->active_playlist].clips) {
    const auto& a = std::get<model::AudioContent>(c.content);
    const auto& samples = s.source_audio.at(a.source)->audio.channels[0];
    for (std::int64_t x = std::max(start, c.start); x < std::min(end, c.end()); ++x) {
      std::int64_t i = a.offset + (x - c.start);
      if (i >= 0 && i < static_cast<std::int64_t>(samples.size()))
        out[0][static_cast<std::size_t>(x - start)] += samples[static_cast<std::size_t>(i)];
    }
  }
  return out;
}

// A session with one clip playing the whole file from 0.
std::uint64_t load_clip(EditSession& es, const std::filesystem::path& path) {
  auto bytes = test::read_bytes(path);
  auto decoded = ostrel::audio_io::decode_audio_file(bytes, "wav");
  EXPECT_TRUE(decoded.has_value());
  auto frames = decoded->audio.frames();
  auto t = es.track();
  auto src = es.source(frames);
  es.s.source_audio[src] = model::make_source_audio(decoded->audio);
  es.add(t, 0, static_cast<std::int64_t>(frames), src, 0);
  return t;
}

void sox(const std::string& args) {
  auto r = test::run("sox " + args, true);
  ASSERT_TRUE(r.ok()) << r.out;
}

}  // namespace

TEST(StripSilenceOracle, KeepsOneClipPerSoxBurstWithinThePads) {
  OSTREL_REQUIRE_TOOL("sox");
  test::TempDir dir;
  auto file = dir / "bursts.wav";
  // Five periods of 0.2 s silence, 0.3 s of 440 Hz, 0.5 s silence.
  sox("-n -r 48000 -c 1 -b 32 -e floating-point " + test::shell_quote(file.string()) +
      " synth 0.3 sine 440 pad 0.2 0.5 repeat 4");
  EditSession es;
  auto t = load_clip(es, file);
  const std::int64_t end = es.clips(t)[0].end();
  auto n = strip_silence(es.s, t, 0, end, -48.0f, 2400, 240, 960, plain_render);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 5u);
  const auto& clips = es.clips(t);
  ASSERT_EQ(clips.size(), 5u);
  for (std::size_t k = 0; k < clips.size(); ++k) {
    const std::int64_t burst = 48000 * static_cast<std::int64_t>(k) + 9600, stop = burst + 14400;
    EXPECT_NEAR(clips[k].start, burst - 240, 2) << k;
    EXPECT_NEAR(clips[k].end(), stop + 960, 2) << k;
    EXPECT_EQ(offset_of(clips[k]), clips[k].start);  // the material stays where it was
  }
  // Run again, nothing more is silent.
  EXPECT_EQ(*strip_silence(es.s, t, 0, end, -48.0f, 2400, 240, 960, plain_render), 5u);
  EXPECT_EQ(es.clips(t).size(), 5u);
}

TEST(TransientOracle, SeparatesWithinTenMillisecondsOfSoxAttacksAndAgreesWithAubio) {
  OSTREL_REQUIRE_TOOL("sox");
  test::TempDir dir;
  auto file = dir / "plucks.wav";
  // Four plucked notes, struck 0.495 s into each second.
  sox("-n -r 48000 -c 1 -b 32 -e floating-point " + test::shell_quote(file.string()) +
      " synth 0.3 pluck C4 pad 0.495 0.205 repeat 3");
  EditSession es;
  auto t = load_clip(es, file);
  const std::int64_t end = es.clips(t)[0].end();
  auto found = find_track_transients(es.s, t, 0, end, 0.5f, plain_render);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_EQ(found->size(), 4u);
  for (std::size_t k = 0; k < found->size(); ++k) {
    EXPECT_NEAR((*found)[k], 48000 * static_cast<std::int64_t>(k) + 23760, 480) << k;
  }
  EXPECT_EQ(split_clips_at_positions(es.s, t, *found), 4u);
  EXPECT_EQ(es.clips(t).size(), 5u);

  if (!test::have_oracle_tool("aubioonset")) return;
  auto aubio = test::run("aubioonset -i " + test::shell_quote(file.string()));
  ASSERT_TRUE(aubio.ok());
  std::vector<double> onsets;
  std::istringstream lines(aubio.out);
  for (double sec; lines >> sec;) {
    if (sec > 0.05) onsets.push_back(sec * 48000.0);  // aubio marks the file's start too
  }
  ASSERT_EQ(onsets.size(), found->size()) << aubio.out;
  for (std::size_t k = 0; k < onsets.size(); ++k) EXPECT_NEAR(static_cast<double>((*found)[k]), onsets[k], 480.0) << k;
}
}  // namespace offline_edits_test
