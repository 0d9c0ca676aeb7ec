// Hosted CLAP plug-ins in offline renders of the mixer: the gain test
// plug-in (64 samples of latency) against the sox-made input scaled by
// -6 dB, and the instrument test plug-in sounding notes at their samples.
#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "clap_fixture.hpp"
#include "ostrel/audio_io/decode.hpp"
#include "ostrel/mix/offline_render.hpp"
#include "ostrel/mix/plugin_factory.hpp"
#include "ostrel/model/session.hpp"

namespace ostrel::clap_host::test {
namespace offline_test {
namespace {

using Layout = model::ChannelFormat::Layout;

// Instances of the test plug-ins for ids "clap:<factory id>", each from a
// library copy of its own.
class TestPluginHost final : public mix::PluginHost {
 public:
  // Gives null for an id not in the table. Otherwise the five characters of "clap:" are cut off,
  // so "clap:ostrel.test.gain" asks the library for "ostrel.test.gain".
  std::unique_ptr<dsp::Plugin> create_plugin(std::string_view id) override {
    // The transparent comparison lets find take a string_view without building a string.
    static const std::map<std::string, std::string, std::less<>> kLibraries{
        {"clap:ostrel.test.gain", "gain"}, {"clap:ostrel.test.synth", "instrument"}};
    const auto it = kLibraries.find(id);
    if (it == kLibraries.end()) return nullptr;
    Hosted h = host_plugin(it->second, std::string(id.substr(5)));
    // The rest of h ends here, so the plug-in itself has to keep its library loaded.
    return std::move(h.plugin);
  }
};

// Renders the session block by block and joins the blocks into two channels, taking block->frames
// samples from each buffer rather than the buffer's own size.
std::vector<std::vector<float>> render(const model::Session& s, std::int64_t frames) {
  mix::OfflineRender job(s, 0, 0, 0, frames, 1024);
  std::vector<std::vector<float>> out(2);
  while (auto block = job.next_block(s))
    for (std::size_t c = 0; c < 2; ++c)
      out[c].insert(out[c].end(), block->buffers[c].begin(), block->buffers[c].begin() + block->frames);
  return out;
}

// Installs the host for one scope. The hosts are a global setting holding a pointer to this
// member, so the destructor clears it, also when an ASSERT leaves the test early.
struct HostInstalled {
  TestPluginHost host;
  HostInstalled() { mix::set_plugin_hosts({&host, nullptr, nullptr}); }
  ~HostInstalled() { mix::set_plugin_hosts({}); }
};

// The returned reference points into the session, so the session has to outlive it.
model::Track& add_track(model::Session& s, model::TrackKind kind) {
  const auto id = s.add_track(kind, Layout::Stereo, std::nullopt);
  model::Track* t = s.track_by_id(*id);
  t->mixer.sanitize();
  return *t;
}

TEST(ClapOffline, GainPluginMatchesSoxInputAtMinus6dBUnderCompensation) {
  OSTREL_REQUIRE_TOOL("sox");
  HostInstalled installed;
  const ostrel::test::TempDir dir("ostrel-clap-render");
  const auto wav = dir / "in.wav";
  ASSERT_TRUE(ostrel::test::run("sox -R -n -r 48000 -c 2 -b 32 -e floating-point " + ostrel::test::shell_quote(wav.string()) +
                                " synth 2 sine 440 pinknoise gain -8")
                  .ok());
  auto decoded = audio_io::decode_audio_file(ostrel::test::read_bytes(wav), "wav");
  ASSERT_TRUE(decoded.has_value());
  // Copied, as the decoded audio is moved into the session below and is still needed for the
  // comparison.
  const auto input = decoded->audio.channels;
  const auto frames = static_cast<std::int64_t>(decoded->audio.frames());

  model::Session s = model::default_session();
  s.source_audio[1] = model::make_source_audio(std::move(decoded->audio));
  auto& t = add_track(s, model::TrackKind::Audio);
  model::Clip c;
  c.id = 10;
  c.length = frames;
  c.content = model::AudioContent{1, 0};
  // A fade would change the samples at the clip's edges, and the comparison expects plain scaling
  // throughout.
  c.fade_in.len = 0;
  c.fade_out.len = 0;
  t.active()->clips.push_back(c);
  t.mixer.inserts[0] = model::Insert{"clap:ostrel.test.gain"};
  t.mixer.inserts[0]->params["1"] = -6.0f;

  const auto out = render(s, frames);
  ASSERT_EQ(out[0].size(), static_cast<std::size_t>(frames));
  // -6 dB is a factor of about 0.5012.
  const double g = std::pow(10.0, -6.0 / 20.0);
  double worst = 0.0;
  // Sample k is compared with input sample k. If the plug-in's 64 samples of latency were not made
  // up for, the output would be shifted and the noise would not match.
  for (std::size_t ch = 0; ch < 2; ++ch)
    for (std::size_t k = 0; k < out[ch].size(); ++k)
      worst = std::max(worst, std::fabs(static_cast<double>(out[ch][k]) - input[ch][k] * g));
  RecordProperty("worst", ::testing::PrintToString(worst));
  EXPECT_LT(worst, 1e-6);
}

TEST(ClapOffline, InstrumentSoundsNotesAtTheirSamples) {
  HostInstalled installed;
  model::Session s = model::default_session();  // 120 bpm: 25 samples per tick
  auto& t = add_track(s, model::TrackKind::Instrument);
  t.instrument = model::Insert{"clap:ostrel.test.synth"};
  model::Clip c;
  c.id = 5;
  c.length = 96000;
  c.content = model::MidiContent{};
  auto& notes = std::get<model::MidiContent>(c.content).sequence.notes;
  notes.push_back(model::Note{60, 127, 0, 0, 960, 480});   // samples 24000 .. 36000
  // The start, 1501 times 25, is 37525, which is no multiple of the 1024-frame block, so the note
  // has to begin inside a block.
  notes.push_back(model::Note{64, 127, 0, 0, 1501, 100});  // 37525 .. 40025
  t.active()->clips.push_back(c);

  const auto out = render(s, 48000);
  ASSERT_EQ(out[0].size(), 48000u);
  // Silence is tested as exactly zero, since nothing but the synth sounds on this track.
  auto sounding = [&](std::size_t k) { return out[0][k] != 0.0f; };
  // The end is exclusive: the sample before it still sounds and the one at it is silent.
  for (auto [from, to] : {std::pair<std::size_t, std::size_t>{24000, 36000}, {37525, 40025}}) {
    EXPECT_FALSE(sounding(from - 1)) << from;
    EXPECT_TRUE(sounding(from)) << from;
    EXPECT_TRUE(sounding(to - 1)) << to;
    EXPECT_FALSE(sounding(to)) << to;
  }
}

}  // namespace
}  // namespace offline_test
}  // namespace ostrel::clap_host::test
