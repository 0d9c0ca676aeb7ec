// Track commands that make audio: splitting a multichannel track into mono
// tracks and committing a track through its inserts, checked against sox
// and ffprobe and against the mix itself.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "media_oracle.hpp"
#include "ostrel/engine/audio_import.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/mix/offline_render.hpp"
#include "ostrel/test_support/child_watch.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "track_fixture.hpp"

namespace track_audio_test {

namespace fs = std::filesystem;
using namespace ostrel;
using namespace ostrel::engine;
using namespace ostrel::engine::testing;
using Json = nlohmann::json;

namespace {

// Imports a file as a clip at 0 on a new track; returns the track id.
std::uint64_t import(Engine& engine, const fs::path& file) {
  // The media is decoded at the session's own sample rate before it is placed. Both checks are
  // EXPECT because gtest's ASSERT macros return without a value, which a function returning an id
  // cannot do.
  auto decoded = decode_file_for_import(file, engine.session().sample_rate);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().text());
  auto placed = import_media_file(engine, file.filename().string(), decoded->imported, std::nullopt, std::nullopt, 0);
  EXPECT_TRUE(placed) << (placed ? "" : placed.error().text());
  return (*placed)["track"].get<std::uint64_t>();
}

// Looks only at the first clip of the track's first playlist, which must be an audio clip: `at(0)`
// throws on an empty playlist and `std::get` throws on MIDI content. The tests join the result to
// the session folder, so they call this after `save_to_path` has written the files there.
std::string source_path(const model::Session& s, std::uint64_t track) {
  const auto& clip = s.track_by_id(track)->playlists[0].clips.at(0);
  return s.source_by_id(std::get<model::AudioContent>(clip.content).source)->path;
}

// The main mix over [0, frames), interleaved, with the inserts settled on
// their settings first (a fresh mixer glides into them over its first block).
std::vector<float> main_mix(const model::Session& s, std::int64_t frames) {
  mix::OfflineRender job(s, 0, 0, 0, frames, 1024);
  // One sample per output buffer is enough, as the settling run below processes a single frame.
  // The spans only view `scratch`, so it has to outlive the call.
  std::vector<std::vector<float>> scratch(job.buffers.size(), std::vector<float>(1, 0.0f));
  std::vector<std::span<float>> outputs(scratch.begin(), scratch.end());
  // The output of this run is dropped: it goes to `scratch`, while `out` is filled from
  // `next_block` alone. The order matters, since the blocks that count must come after the
  // settling.
  job.engine.process(s, 0, 1, outputs);
  job.engine.reset_plugins();
  std::vector<float> out;
  // Runs until the job has no block left. The frame loop is outside the channel loop, so a stereo
  // mix comes out as L0 R0 L1 R1, and only `block->frames` samples are read from each buffer.
  while (auto block = job.next_block(s)) {
    for (std::size_t k = 0; k < block->frames; ++k) {
      for (const auto& channel : block->buffers) out.push_back(channel[k]);
    }
  }
  return out;
}

float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  // Different lengths give infinity, so a missing or extra tail fails any tolerance the callers
  // use. Two empty vectors count as equal and give 0.
  float worst = a.size() == b.size() ? 0.0f : INFINITY;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

}  // namespace

TEST(TrackAudio, SplitFiveOneIntoMonoEqualsSoxRemix) {
  OSTREL_REQUIRE_TOOL("sox");
  OSTREL_REQUIRE_TOOL("ffprobe");
  OSTREL_REQUIRE_TOOL("ffmpeg");
  test::TempDir dir;
  const fs::path in = dir.path() / "surround.wav";
  // The six channels carry six different signals, four sines and two noises, so a split that
  // swapped or repeated a channel could not match the sox files.
  ASSERT_TRUE(make_file("sox -n -r 48000 -b 24 -c 6 " + q(in) +
                        " synth 1.5 sine 110 sine 220 sine 330 sine 440 pinknoise whitenoise gain -8"));
  Engine engine(model::default_session());
  const std::uint64_t track = import(engine, in);
  ASSERT_EQ(engine.session().track_by_id(track)->format.layout, model::ChannelFormat::Layout::Surround51);
  auto split = engine.execute("track.split_into_mono", {{"track", track}});
  ASSERT_TRUE(split) << split.error().text();
  ASSERT_EQ((*split)["tracks"].size(), 6u);
  ASSERT_TRUE(engine.save_to_path(dir.path() / "session" / "Split.ostp"));

  const model::Session& s = engine.session();
  for (std::size_t c = 0; c < 6; ++c) {
    SCOPED_TRACE(c);
    const auto id = (*split)["tracks"][c].get<std::uint64_t>();
    const fs::path saved = dir.path() / "session" / source_path(s, id);
    auto probed = probe_stream(saved);
    ASSERT_TRUE(probed);
    EXPECT_EQ((*probed)["channels"], 1);
    const fs::path want = dir.path() / ("remix" + std::to_string(c + 1) + ".wav");
    ASSERT_TRUE(make_file("sox " + q(in) + " " + q(want) + " remix " + std::to_string(c + 1)));
    // Exact equality is fair here: a 24-bit sample fits a 32-bit float without rounding, and a
    // split only copies samples. Both files go through the same decoder, so its conversion cannot
    // make a difference.
    const auto ours = ffmpeg_f32(saved), theirs = ffmpeg_f32(want);
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_EQ(ours, theirs);
  }
}

// Checks a commit from two sides: the session's mix must sound the same before and after, and the
// written file must hold the source through its insert and nothing more.
TEST(TrackAudio, CommitEqualsSoxAndPlaysLikeTheSource) {
  OSTREL_REQUIRE_TOOL("sox");
  OSTREL_REQUIRE_TOOL("ffprobe");
  OSTREL_REQUIRE_TOOL("ffmpeg");
  test::TempDir dir;
  struct Case {
    const char* name;
    const char* synth;
    // One pan value for each channel of the track, so the stereo case has two and the mono case
    // one.
    std::vector<float> pan;
    int channels;
  } cases[] = {
      {"stereo.wav", "synth 1 sine 300 sine 500 gain -4", {-0.4f, 0.7f}, 2},
      {"mono.wav", "synth 1 sine 250 gain -3", {0.35f}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = dir.path() / c.name;
    ASSERT_TRUE(make_file("sox -n -r 48000 -b 24 -c " + std::to_string(c.channels) + " " + q(src) + " " + c.synth));
    Engine engine(model::default_session());
    const std::uint64_t track = import(engine, src);
    {
      // Each setting here is audible in the mix, but only the gain insert may end up in the
      // committed file. Pan, volume and the volume automation have to carry over to the new track
      // instead; if they were rendered in as well, they would apply twice and the mix comparison
      // would fail.
      model::Track& t = *engine.session_mut().track_by_id(track);
      t.mixer.pan = c.pan;
      t.mixer.volume_db = -2.0f;
      t.mixer.inserts[0] = new_insert("gain");
      t.mixer.inserts[0]->params["gain"] = -6.0f;
      t.automation.push_back(model::AutomationLane{model::AutoParam::volume(), {{0, -2.0f}, {40000, -9.0f}}, true});
    }
    // Three seconds cover the one second of source and the two seconds of tail that the commit
    // adds, 144000 frames in all. The mix is taken now because the commit leaves the source track
    // inactive.
    const std::int64_t frames = 48000 * 3;
    const auto before = main_mix(engine.session(), frames);

    auto committed = engine.execute("track.commit", {{"track", track}});
    ASSERT_TRUE(committed) << committed.error().text();
    ASSERT_EQ((*committed)["tracks"].size(), 1u);
    const auto made = (*committed)["tracks"][0].get<std::uint64_t>();
    const model::Session& s = engine.session();
    EXPECT_TRUE(s.track_by_id(track)->hidden && s.track_by_id(track)->inactive);
    EXPECT_EQ(s.track_by_id(made)->name, s.track_by_id(track)->name + ".cm");
    EXPECT_EQ(s.tracks[1].id, made) << "directly behind the committed track";
    const auto& clip = s.track_by_id(made)->playlists[0].clips.at(0);
    EXPECT_EQ(clip.start, 0);
    EXPECT_EQ(clip.length, 48000 * 3);

    EXPECT_LT(max_difference(main_mix(s, frames), before), 1e-4f) << "the new track plays like the old one";

    ASSERT_TRUE(engine.save_to_path(dir.path() / (std::string(c.name) + "-session") / "Commit.ostp"));
    const fs::path saved = dir.path() / (std::string(c.name) + "-session") / source_path(engine.session(), made);
    auto probed = probe_stream(saved);
    ASSERT_TRUE(probed);
    EXPECT_EQ((*probed)["channels"], c.channels);
    const fs::path want = dir.path() / (std::string("want-") + c.name);
    // The expected file is the source at -6 dB with two seconds of silence behind it: 1 s + 2 s
    // matches the clip length of 144000 checked above. The small tolerance allows for rounding
    // between two separate gain calculations.
    ASSERT_TRUE(make_file("sox " + q(src) + " -e floating-point -b 32 " + q(want) + " vol -6dB pad 0 2"));
    EXPECT_LT(max_difference(ffmpeg_f32(saved), ffmpeg_f32(want)), 1e-5f);
  }
}

class TrackCommit : public TrackFixture {};

TEST_F(TrackCommit, PassesOverWhatCannotCommitAndRefusesWhatIsTooBig) {
  std::uint64_t midi = add(Kind::Midi, "Notes");
  clip(midi, 0, 100);
  std::uint64_t empty = add(Kind::Audio, "Empty");
  std::uint64_t far = add(Kind::Audio, "Far");
  // Ten frames long, yet refused below as too long: what counts is how far from the session's
  // start the clip ends, not its own length.
  clip(far, 300000000, 10);
  std::uint64_t wide = add(Kind::Audio, "Wide");
  // Fourth order ambisonics has (4 + 1) squared = 25 channels, over the limit of 16.
  base.track_by_id(wide)->format = model::ChannelFormat::ambisonics(4);
  clip(wide, 0, 10);
  std::uint64_t audio = add(Kind::Audio, "Audio");
  clip(audio, 0, 480);
  start();
  // Tracks with nothing to commit are no error: the command succeeds with an empty list, and in a
  // mixed request the remaining tracks still commit.
  EXPECT_EQ(ok("track.bounce", {{"tracks", {midi, empty}}})["tracks"], Json::array());
  auto r = ok("track.bounce", {{"tracks", {midi, audio}}});
  EXPECT_EQ(r["tracks"].size(), 1u);
  EXPECT_EQ(t(audio).inactive, true);
  const std::string m = "bad parameters for `track.commit`: ";
  EXPECT_EQ(err("track.commit", {{"tracks", {far}}}), m + "`Far` is too long to commit within the offline render limit");
  EXPECT_EQ(err("track.commit", {{"tracks", {wide}}}),
            m + "track commit supports at most 16 channels; cannot render 4th Order Ambisonics");
}

// Sixteen stereo tracks, each with a short clip at nine minutes: each alone
// is far within the budget, together they would hold 3.3 GB of renders. The
// request is refused before anything renders, so memory hardly moves; within
// the budget the same tracks commit.
TEST_F(TrackCommit, RefusesARequestOverTheBudgetBeforeRendering) {
  std::vector<std::uint64_t> far;
  for (int i = 0; i < 16; ++i) {
    far.push_back(add(Kind::Audio, "Far " + std::to_string(i), Layout::Stereo));
    // Rendered from 0 to the clip's end, one track is about 25.9 million frames of two 4-byte
    // samples, some 207 MB; sixteen of them make the 3.3 GB.
    clip(far.back(), 48000 * 540, 4800);
  }
  const std::uint64_t gtr = add(Kind::Audio, "Gtr");
  clip(gtr, 0, 480);
  const std::uint64_t long_one = add(Kind::Audio, "Long", Layout::Stereo);
  clip(long_one, 300000000, 10);
  start();
  // Runs in a child so that the peak memory measured belongs to this request. The outcome comes
  // back as one string, and a changed session adds a suffix to it, so the single comparison below
  // checks both the message and that nothing was edited.
  const auto report = test::run_in_child([&] {
    const auto before = engine->snapshot();
    auto r = engine->execute("track.bounce", {{"tracks", far}});
    const bool kept = engine->snapshot() == before;
    return (r ? std::string("bounced") : r.error().text()) + (kept ? "" : " (tracks changed)");
  });
  ASSERT_TRUE(report.finished);
  EXPECT_EQ(report.result,
            "bad parameters for `track.commit`: 16 tracks together are too long to commit within the offline render "
            "limit; commit fewer at a time");
  EXPECT_LT(report.peak_growth_kib, 200u * 1024) << "peak resident growth in KiB";

  // A track too long on its own is named before anything renders; what
  // fits commits.
  // Both rows share the commit's handler and name `track.commit` in their errors.
  for (const char* id : {"track.commit", "track.bounce"}) {
    EXPECT_EQ(err(id, {{"tracks", {gtr, long_one}}}),
              "bad parameters for `track.commit`: `Long` is too long to commit within the offline render limit");
    EXPECT_EQ(err(id, {{"tracks", {424242}}}), "bad parameters for `track.commit`: unknown track 424242");
  }
  // Gtr would have fitted and stood first in the refused requests. That it is still active shows
  // that one track over the limit refuses the whole request, not just itself.
  EXPECT_FALSE(t(gtr).inactive);
  EXPECT_EQ(ok("track.bounce", {{"tracks", {gtr}}})["tracks"].size(), 1u);
}

TEST_F(TrackCommit, SplitsCopyTheSourcesOnce) {
  // Gtr: one stereo clip "Take" of the stereo source "Take".
  auto stereo = model::make_source_audio(audio_io::DecodedAudio{{{0.1f, 0.2f, 0.3f}, {-0.1f, -0.2f, -0.3f}}, 48000});
  auto mono = model::make_source_audio(audio_io::DecodedAudio{{{0.5f, 0.5f, 0.5f}}, 48000});
  // Registers a source and its decoded audio under the same id, since a clip needs both to be
  // split. `frames` is 3 to match the three samples in each channel above.
  auto source = [&](const char* name, const model::SharedSourceAudio& audio, std::int64_t reference) {
    model::Source src;
    src.id = *base.new_id();
    src.name = name;
    src.path = std::string("Audio Files/") + name + ".wav";
    src.channels = static_cast<std::uint16_t>(audio->audio.channels.size());
    src.frames = 3;
    src.time_reference = reference;
    base.sources.push_back(src);
    base.source_audio[src.id] = audio;
    return src.id;
  };
  const std::uint64_t take = source("Take", stereo, 777);
  const std::uint64_t one = source("One", mono, 0);
  std::uint64_t gtr = add(Kind::Audio, "Gtr", Layout::Stereo);
  auto& c1 = clip(gtr, 0, 3, take);
  c1.name = "Take";
  // The id is copied out before the next clip is added to the same track, after which the
  // reference `c1` is no longer used.
  const std::uint64_t c1_id = c1.id;
  clip(gtr, 10, 3, take).name = "Again";
  // Clip effects are kept in the session's edit values under the clip's id, not in the clip. Split
  // clips get ids of their own, so the split has to write the value again under the new key.
  base.edit.values["clip_fx." + std::to_string(c1_id) + ".gain"] = -6.0;
  // A 5.1 track playing a two-channel source: its six mono tracks have only two channels to draw
  // from.
  std::uint64_t wide = add(Kind::Audio, "Wide", Layout::Surround51);
  clip(wide, 0, 3, take);
  std::uint64_t mixed = add(Kind::Audio, "Mixed", Layout::Stereo);
  clip(mixed, 0, 3, one);
  auto& notes = clip(mixed, 5, 3);
  notes.content = model::MidiContent{};
  notes.name = "Notes";
  add(Kind::Audio, "Plain");
  std::uint64_t aux = add(Kind::Aux, "Bus In", Layout::Stereo);
  std::uint64_t lost = add(Kind::Audio, "Lost", Layout::Stereo);
  // No source has this id, so the clip has no audio to split.
  clip(lost, 0, 3, 424242).name = "Gone";
  start();
  const std::size_t sources_before = s().sources.size();
  // A copy, not a reference, so that it still holds the old state when compared after the split.
  const model::Track gtr_before = t(gtr);

  Json r = ok("track.split_into_mono", {{"tracks", {gtr, wide}}});
  ASSERT_EQ(r["tracks"].size(), 8u);
  // Three clips play Take, two on Gtr and one on Wide, and eight tracks come out, but Take has two
  // channels, so just two sources are added.
  EXPECT_EQ(s().sources.size(), sources_before + 2) << "each channel of a source is copied once";
  const std::uint64_t left_id = r["tracks"][0].get<std::uint64_t>();
  const model::Track& left = t(left_id);
  const model::Track& right = t(r["tracks"][1].get<std::uint64_t>());
  EXPECT_EQ(left.name, "Gtr.L");
  EXPECT_EQ(right.name, "Gtr.R");
  EXPECT_EQ(left.mixer.pan, std::vector<float>{-1.0f});
  EXPECT_EQ(right.mixer.pan, std::vector<float>{1.0f});
  EXPECT_EQ(left.format.layout, Layout::Mono);
  const auto& lc = left.playlists[0].clips.at(0);
  EXPECT_EQ(lc.name, "Take.L");
  const auto left_source = std::get<model::AudioContent>(lc.content).source;
  EXPECT_EQ(s().source_by_id(left_source)->name, "Take.L");
  EXPECT_EQ(s().source_by_id(left_source)->time_reference, 777);
  EXPECT_EQ(s().source_audio.at(left_source)->audio.channels, (std::vector<std::vector<float>>{{0.1f, 0.2f, 0.3f}}));
  // The peaks must be built from the mono audio; those of the stereo source would describe two
  // channels.
  EXPECT_EQ(s().source_audio.at(left_source)->peaks, model::build_waveform_peaks(s().source_audio.at(left_source)->audio));
  EXPECT_EQ(std::get<model::AudioContent>(left.playlists[0].clips.at(1).content).source, left_source);
  EXPECT_EQ(s().edit.values.at("clip_fx." + std::to_string(lc.id) + ".gain"), -6.0) << "clip effects follow";
  EXPECT_EQ(t(gtr), gtr_before) << "the source track stays";
  std::vector<std::uint64_t> wide_sources;
  // Gtr's two tracks come first in the result, so Wide's are 2 to 7 while their names count from
  // 1: index 2 is `Wide.1`. The first is panned hard left and the others hard right.
  for (std::size_t c = 2; c < 8; ++c) {
    const model::Track& w = t(r["tracks"][c].get<std::uint64_t>());
    EXPECT_EQ(w.name, "Wide." + std::to_string(c - 1));
    EXPECT_EQ(w.mixer.pan, std::vector<float>{c == 2 ? -1.0f : 1.0f});
    wide_sources.push_back(std::get<model::AudioContent>(w.playlists[0].clips.at(0).content).source);
  }
  // The source's channels repeat across the wider track: outputs 0 and 2 both use the left copy,
  // outputs 1 and 5 the right one, as the output's index modulo 2 gives.
  EXPECT_EQ(wide_sources[0], wide_sources[2]);
  EXPECT_EQ(wide_sources[1], wide_sources[5]);
  EXPECT_NE(wide_sources[0], wide_sources[1]);

  Json m = ok("track.split_into_mono", {{"track", mixed}});
  const model::Track& ml = t(m["tracks"][0].get<std::uint64_t>());
  EXPECT_EQ(std::get<model::AudioContent>(ml.playlists[0].clips.at(0).content).source, one) << "mono keeps its source";
  // MIDI clips on a split track are kept as they are and get the same name suffix as audio clips.
  EXPECT_EQ(ml.playlists[0].clips.at(1).name, "Notes.L");
  EXPECT_TRUE(std::holds_alternative<model::MidiContent>(ml.playlists[0].clips.at(1).content));

  // An aux track, a track that is already mono and one given by name are passed over without an
  // error. `left_id` is used rather than `left`, because the split of Mixed has added tracks since
  // that reference was taken.
  EXPECT_EQ(ok("track.split_into_mono", {{"tracks", {aux, left_id, "Plain"}}})["tracks"], Json::array());
  EXPECT_EQ(err("track.split_into_mono", {{"track", lost}}),
            "bad parameters for `track.split_into_mono`: audio unavailable for clip `Gone`");
}
}  // namespace track_audio_test
