// Offline renders of a track's clips through the mix library's renderer:
// consolidation against sox's concatenation, clip gain rendered into audio,
// silence stripped around sox bursts and transients of sox clicks.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "edit_session.hpp"
#include "media_oracle.hpp"
#include "ostrel/audio_io/decode.hpp"
#include "ostrel/engine/demo_session.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/offline_edits.hpp"
#include "ostrel/engine/rendered_audio.hpp"

namespace offline_renders_test {

using namespace ostrel::engine;
using namespace ostrel::engine::testing;
namespace fs = std::filesystem;
namespace model = ostrel::model;
namespace test = ostrel::test;
namespace audio_io = ostrel::audio_io;

namespace {

// Frame positions in these tests assume this rate: 0.2 s is 9600 frames and 0.4 s is 19200.
constexpr std::uint32_t kRate = 48000;

// A failed decode is recorded as a non-fatal failure naming the file, and empty audio comes back.
// ASSERT macros can't be used here, because they return without a value and this function has one
// to return.
audio_io::DecodedAudio decoded(const fs::path& file) {
  auto bytes = test::read_bytes(file);
  auto d = audio_io::decode_audio_file(bytes, "wav");
  EXPECT_TRUE(d.has_value()) << file;
  return d ? d->audio : audio_io::DecodedAudio{};
}

// A source of the session holding `audio`; its clip placed at `start`.
model::Clip& place(EditSession& es, std::uint64_t track, std::int64_t start, audio_io::DecodedAudio audio,
                   std::int64_t offset = 0) {
  // The frame count has to be read before the next line moves the audio away. The clip runs from
  // `offset` to the end of the source, so 1000 frames with an offset of 200 would give a clip 800
  // long.
  const auto frames = static_cast<std::int64_t>(audio.frames());
  auto src = store_rendered_audio(es.s, "src", std::move(audio), std::nullopt, model::FileFormat::Wav);
  return es.add(track, start, frames - offset, *src, offset);
}

// One channel of equal samples, so a rendered result can be checked against a single number. The
// value may also be NAN, which the strip-silence test uses.
audio_io::DecodedAudio constant(float value, std::size_t frames) {
  audio_io::DecodedAudio a;
  a.sample_rate = kRate;
  a.channels.assign(1, std::vector<float>(frames, value));
  return a;
}

// An ASSERT needs a void function, and a failure returns from this helper only; the calling test
// goes on.
void sox(const std::string& args) { ASSERT_TRUE(make_file("sox " + args)); }

// Follows the clip to its source and gives the first channel of the whole source, without regard
// to the clip's offset or length. It throws for a clip whose content is not audio and for a source
// with no loaded audio.
const std::vector<float>& source_samples(const model::Session& s, const model::Clip& c) {
  return s.source_audio.at(std::get<model::AudioContent>(c.content).source)->audio.channels.at(0);
}

}  // namespace

TEST(Consolidate, EqualsSoxConcatenationOfTheClipsSampleForSample) {
  OSTREL_REQUIRE_TOOL("sox");
  test::TempDir dir;
  // The inputs are 32-bit float at the session's rate, so the comparison at the end can ask for
  // equal samples instead of a tolerance.
  const std::string f32 = " -r 48000 -c 1 -b 32 -e floating-point ";
  sox("-n" + f32 + q(dir / "a.wav") + " synth 0.5 sine 330 vol 0.6");
  sox("-n" + f32 + q(dir / "b.wav") + " synth 0.3 pinknoise vol 0.4");
  sox(q(dir / "a.wav") + " " + q(dir / "b.wav") + " " + q(dir / "cat.wav"));
  EditSession es;
  const auto t = es.track(model::TrackKind::Audio, "Gtr");
  const auto a = decoded(dir / "a.wav");
  const auto la = static_cast<std::int64_t>(a.frames());
  // `a` is copied into place(). Starting at 1000 instead of 0 shows that the new clip keeps its
  // place on the timeline while its source begins at the first rendered sample.
  place(es, t, 1000, a);
  // The second clip begins exactly where the first ends. With 0.5 s and 0.3 s that is 24000 and
  // 14400 frames: clips at 1000 and 25000, and a range that ends at 39400 with no gap to fill.
  const auto lb = static_cast<std::int64_t>(place(es, t, 1000 + la, decoded(dir / "b.wav")).length);
  Engine engine(es.s);
  auto made = consolidate_clips(engine, "edit.consolidate", t, 1000, 1000 + la + lb);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  // The count is of clips made, not of the two clips they replace.
  EXPECT_EQ(*made, 1u);
  const auto& clips = engine.session().track_by_id(t)->playlists[0].clips;
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].name, "Gtr_consolidated");
  EXPECT_EQ(clips[0].start, 1000);
  EXPECT_EQ(clips[0].length, la + lb);
  EXPECT_EQ(source_samples(engine.session(), clips[0]), decoded(dir / "cat.wav").channels[0]);
}

TEST(Consolidate, RangesKindsAndTheRenderLimit) {
  EditSession es;
  const auto t = es.track(model::TrackKind::Audio, "Vox");
  // Two seconds of audio, so a range that ends at 48000 cuts through the middle of the clip.
  place(es, t, 0, constant(0.25f, 96000));
  const auto video = es.track(model::TrackKind::Video, "Picture");
  es.add(video, 0, 48000).content = model::VideoContent{1, 0};
  const auto midi = es.track(model::TrackKind::Midi, "Keys");
  Engine engine(es.s);

  // Before 0 is cut off.
  ASSERT_EQ(*consolidate_clips(engine, "edit.consolidate", t, -500, 48000), 1u);
  // The rendered first second and the untouched rest of the old clip make two clips.
  const auto& clips = engine.session().track_by_id(t)->playlists[0].clips;
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0].start, 0);
  EXPECT_EQ(clips[0].length, 48000);
  // The source is exactly 48000 frames long: the 500 frames asked for before 0 were not rendered
  // as leading silence.
  EXPECT_EQ(source_samples(engine.session(), clips[0]), std::vector<float>(48000, 0.25f));
  // Video keeps its pictures, MIDI has nothing to render, empty ranges do nothing.
  const auto before = engine.session();
  EXPECT_EQ(*consolidate_clips(engine, "edit.consolidate", video, 0, 48000), 0u);
  EXPECT_EQ(*consolidate_clips(engine, "edit.consolidate", midi, 0, 48000), 0u);
  EXPECT_EQ(*consolidate_clips(engine, "edit.consolidate", t, 500, 500), 0u);
  // An unknown track id counts as nothing to do, not as an error.
  EXPECT_EQ(*consolidate_clips(engine, "edit.consolidate", 999999, 0, 10), 0u);
  // Comparing whole sessions shows that none of the four calls left a trace, such as an unused
  // source.
  EXPECT_TRUE(engine.session() == before);

  // The length is judged by the range asked for, since the track holds only 96000 frames of audio.
  // The range is 2^29 + 1 frames; 2^29 frames at 48 kHz last 11184.8 s, which agrees with the
  // 11185 s in the message.
  auto long_one = consolidate_clips(engine, "edit.consolidate", t, 0, 536870913);
  ASSERT_FALSE(long_one.has_value());
  EXPECT_EQ(long_one.error().text(),
            "bad parameters for `edit.consolidate`: selection is too long to consolidate on `Vox` (at most 11185 s)");
}

TEST(RenderClipGain, PutsGainAndEnvelopeIntoTheAudioAndKeepsTheFades) {
  EditSession es;
  const auto t = es.track(model::TrackKind::Audio, "Vox");
  model::Clip& c = place(es, t, 100, constant(0.5f, 1000));
  c.name = "Line";
  // -6 dB is a factor of about 0.501, so samples of 0.5 should come out near 0.2506.
  c.gain_db = -6.0f;
  // A flat envelope of 0 changes no level, yet it must be gone from the clip afterwards like the
  // gain.
  c.gain_env = {{0, 0.0f}, {999, 0.0f}};
  // The fade stays a property of the clip. If it were rendered into the audio as well, the first
  // 200 frames would be faded twice on playback.
  c.fade_in = model::Fade{200, model::FadeShape::Linear, 0.0f};
  // The id is kept because the next add may grow the clip list and leave `c` dangling.
  const auto id = c.id;
  es.add(t, 5000, 10).content = model::MidiContent{};
  const auto midi_id = es.clips(t).back().id;
  Engine engine(es.s);
  ClipRenderRun run(engine);

  auto r = render_clip_gain(engine, "clip.gain_render", id, run);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(*r);
  const model::Clip& after = *engine.session().find_clip(id);
  EXPECT_EQ(after.gain_db, 0.0f);
  EXPECT_TRUE(after.gain_env.empty());
  EXPECT_EQ(after.fade_in.len, 200);
  EXPECT_EQ(after.start, 100);
  EXPECT_EQ(after.length, 1000);
  // The new source holds just the clip's own stretch of audio, so the clip reads it from the
  // start.
  EXPECT_EQ(std::get<model::AudioContent>(after.content).offset, 0);
  const auto& rendered = source_samples(engine.session(), after);
  ASSERT_EQ(rendered.size(), 1000u);
  // No fade in the audio: the first sample has the full gain.
  for (float v : rendered) EXPECT_NEAR(v, 0.5f * std::pow(10.0f, -6.0f / 20.0f), 1e-6f);
  EXPECT_EQ(engine.session().sources.back().name, "Line_gain");

  // False without an error means there was nothing to render: here a MIDI clip, then an id that no
  // clip has.
  EXPECT_FALSE(*render_clip_gain(engine, "clip.gain_render", midi_id, run));
  EXPECT_FALSE(*render_clip_gain(engine, "clip.gain_render", 424242, run));
}

TEST(RenderClipGain, AMutedClipKeepsItsSoundForWhenItIsUnmuted) {
  // Mended: rendered through the track, a muted clip came back silent and
  // unmuting it later played silence.
  EditSession es;
  const auto t = es.track(model::TrackKind::Audio, "Vox");
  model::Clip& c = place(es, t, 0, constant(0.5f, 100));
  c.muted = true;
  c.gain_db = -6.0f;
  const auto id = c.id;
  Engine engine(es.s);
  ClipRenderRun run(engine);
  ASSERT_TRUE(*render_clip_gain(engine, "clip.gain_render", id, run));
  const model::Clip& after = *engine.session().find_clip(id);
  // The clip stays muted while its new source carries the sound at about 0.2506, so the mute is
  // not baked into the samples.
  EXPECT_TRUE(after.muted);
  for (float v : source_samples(engine.session(), after)) EXPECT_NEAR(v, 0.5f * std::pow(10.0f, -6.0f / 20.0f), 1e-6f);
}

// Renders ahead stand in for the command's own render only where nothing
// they were made from changed: the command's result is the same either way.
TEST(RenderClipGain, RendersAheadAreTakenOverOnlyForUnchangedClips) {
  EditSession es;
  const auto t = es.track(model::TrackKind::Audio, "Vox");
  std::vector<std::uint64_t> ids;
  // The levels 0.25, 0.5, 0.75 and 1.0 differ, so a render handed to the wrong clip would show.
  // The clips share one name, so their new files compete for the same numbered paths.
  for (int i = 0; i < 4; ++i) {
    model::Clip& c = place(es, t, i * 1000, constant(0.25f * static_cast<float>(i + 1), 500));
    c.name = "Hit";
    c.gain_db = -3.0f;
    ids.push_back(c.id);
  }
  const nlohmann::json params{{"clips", ids}};
  Engine engine(es.s);
  // The renders are made from a snapshot taken here; the edits to the engine below come later and
  // make two of them stale.
  ClipRendersAhead ahead(engine.snapshot(), ids, /*with_effects=*/false);
  while (ahead.step()) {
  }
  EXPECT_EQ(ahead.done(), ahead.total());
  // Changed meanwhile: the gain of one clip, the audio of another.
  ASSERT_TRUE(engine.execute("clip.gain", {{"clips", {ids[1]}}, {"db", -12.0}}));
  {
    model::Session& w = engine.session_mut();
    const auto src = store_rendered_audio(w, "other", constant(0.9f, 500), std::nullopt, model::FileFormat::Wav);
    w.find_clip(ids[2])->content = model::AudioContent{*src, 0};
  }
  // The copy has to come after both changes and before the command runs on `engine`, so that both
  // engines start from equal sessions.
  Engine again(engine.session());  // the same session, rendered without help
  ASSERT_TRUE(again.execute("clip.gain_render", params));
  {
    // The renders are on offer only while `use` lives, so the braces end that before the check
    // that none is in force.
    UseRendersAhead use(ahead);
    ASSERT_TRUE(engine.execute("clip.gain_render", params));
  }
  EXPECT_EQ(UseRendersAhead::in_force(), nullptr);
  for (std::uint64_t id : ids) {
    const model::Clip& ours = *engine.session().find_clip(id);
    const model::Clip& theirs = *again.session().find_clip(id);
    EXPECT_EQ(source_samples(engine.session(), ours), source_samples(again.session(), theirs)) << id;
  }
  // The names of the new files are numbered in the order of the clips.
  std::vector<std::string> paths, want;
  // Comparing the path lists in order also catches files that have the right audio but were
  // numbered in the order their renders finished.
  for (const auto& src : engine.session().sources) paths.push_back(src.path);
  for (const auto& src : again.session().sources) want.push_back(src.path);
  EXPECT_EQ(paths, want);
}

TEST(AudioPathNumbers, NumbersAsTheSessionsPathsLeaveThemFree) {
  model::Session s;
  for (const char* p : {"Audio Files/Hit_gain.wav", "Audio Files/Hit_gain-2.wav", "Audio Files/Hit_gain-4.wav",
                        "Audio Files/Pad-3.wav", "Audio Files/Pad-03.wav", "Audio Files/Bass-1.wav", "elsewhere/Kick.wav"}) {
    model::Source src;
    src.path = p;
    s.sources.push_back(src);
  }
  // Of the Hit_gain paths the plain one, -2 and -4 are in use, so the takes fill the hole at -3
  // and go on with -5 and -6. Kick is free because the existing file lies in another folder, and
  // Bass-1 is a taken name of its own that gets a second number, -2.
  AudioPathNumbers numbers(s);
  const struct {
    const char* name;
    const char* path;
  } takes[] = {
      {"Hit_gain", "Audio Files/Hit_gain-3.wav"}, {"Hit_gain", "Audio Files/Hit_gain-5.wav"},
      {"Hit_gain", "Audio Files/Hit_gain-6.wav"}, {"Pad", "Audio Files/Pad.wav"},
      {"Pad", "Audio Files/Pad-2.wav"},           {"Pad", "Audio Files/Pad-4.wav"},  // -3 is taken, -03 is not a number
      {"Bass", "Audio Files/Bass.wav"},           {"Bass-1", "Audio Files/Bass-1-2.wav"},
      {"Kick", "Audio Files/Kick.wav"},           {"a/b", "Audio Files/b.wav"},
  };
  for (const auto& t : takes) {
    // The one-off rule over the sources taken so far says the same.
    EXPECT_EQ(numbers.take(source_name_from(t.name)), t.path) << t.name;
    // The session grows with each path taken. That is why the store after the loop lands on -7:
    // the plain name and -2 to -6 are all in use by then.
    model::Source src;
    src.path = t.path;
    s.sources.push_back(src);
  }
  // Sources added without a path follow the same rule.
  ASSERT_TRUE(store_rendered_audio(s, "Hit_gain", constant(0.0f, 1), std::nullopt, model::FileFormat::Wav));
  EXPECT_EQ(s.sources.back().path, "Audio Files/Hit_gain-7.wav");
}

TEST(StripSilenceRender, KeepsTheSoxBurstsWithinThePadsAndDropsMutedAndGarbledAudio) {
  OSTREL_REQUIRE_TOOL("sox");
  test::TempDir dir;
  // Each pass lasts 1 s: 0.2 s quiet, 0.3 s of sine, 0.5 s quiet. Three passes put the bursts at
  // frames 9600, 57600 and 105600, each 14400 long, and the file ends at 144000, before the clips
  // added below.
  sox("-n -r 48000 -c 1 -b 32 -e floating-point " + q(dir / "bursts.wav") +
      " synth 0.3 sine 440 pad 0.2 0.5 repeat 2");
  EditSession es;
  const auto t = es.track(model::TrackKind::Audio, "Drums");
  place(es, t, 0, decoded(dir / "bursts.wav"));
  // A muted loud clip and a clip of NaN and infinity after the bursts.
  auto& muted = place(es, t, 150000, constant(0.9f, 2000));
  // At 0.9 this clip is far above the threshold, so hearing it in spite of the mute would give a
  // fourth region.
  muted.muted = true;
  auto garbled = constant(NAN, 2000);
  garbled.channels[0][1000] = INFINITY;
  place(es, t, 160000, garbled);
  const std::int64_t pad_before = 240, pad_after = 960;
  // The range reaches past the material on both sides. The quiet stretches between bursts are
  // 33600 frames, well over the 2400 needed for a cut.
  auto n = strip_silence(es.s, t, -100, 10'000'000, -48.0f, 2400, pad_before, pad_after);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 3u);
  const auto spans = es.spans(t);
  ASSERT_EQ(spans.size(), 3u);
  for (std::size_t k = 0; k < spans.size(); ++k) {
    // For the first burst this is 9600, so the span expected is 9360 to 24960 with the pads. The
    // tolerance of 2 is there because a sine starts at 0 and needs a sample or so to pass -48 dB.
    const std::int64_t burst = 48000 * static_cast<std::int64_t>(k) + 9600;
    EXPECT_NEAR(spans[k].first, burst - pad_before, 2) << k;
    EXPECT_NEAR(spans[k].second, burst + 14400 + pad_after, 2) << k;
  }
}

// Mended: the scan hears only audio, and a gap without audio used to take
// every clip inside it, MIDI included. Over the demo's audio and instrument
// tracks, the instrument tracks keep every clip as it was.
TEST(StripSilenceRender, ActsOnAudioClipsOnlyAndKeepsEveryMidiClip) {
  Engine e(build_demo_session());
  const model::Session& s = e.session();
  std::vector<std::uint64_t> tracks;
  std::vector<std::pair<std::uint64_t, std::vector<model::Clip>>> midi_before;
  std::vector<std::pair<std::uint64_t, std::vector<model::Clip>>> audio_before;
  for (const auto& t : s.tracks) {
    const model::Playlist* p = t.active();
    // Tracks with nothing to compare are left out of both the command and the lists.
    if (!p || p->clips.empty()) continue;
    tracks.push_back(t.id);
    if (t.kind == model::TrackKind::Instrument) midi_before.emplace_back(t.id, p->clips);
    if (t.kind == model::TrackKind::Audio) audio_before.emplace_back(t.id, p->clips);
  }
  // Without clips of both kinds in the demo, the comparisons below would prove nothing.
  ASSERT_FALSE(midi_before.empty());
  ASSERT_FALSE(audio_before.empty());
  // A high threshold, so that the audio has silent stretches to lose.
  auto r = e.execute("edit.strip_silence",
                     {{"tracks", tracks}, {"start", 0}, {"end", s.content_end()}, {"threshold_db", -6}});
  ASSERT_TRUE(r) << r.error().text();
  for (const auto& [id, clips] : midi_before) EXPECT_EQ(e.session().track_by_id(id)->active()->clips, clips) << id;
  // One changed audio track is enough, since a track without quiet stretches may rightly stay as
  // it was.
  const bool audio_cut = std::any_of(audio_before.begin(), audio_before.end(), [&](const auto& entry) {
    return e.session().track_by_id(entry.first)->active()->clips != entry.second;
  });
  EXPECT_TRUE(audio_cut) << "the audio was stripped";
}

TEST(StripSilenceRender, ShortDipsStayAndPadsWiden) {
  // Builds audio at 0.5 and zeroes the half-open ranges given in `quiet`.
  auto loud = [](std::size_t frames, std::vector<std::pair<std::size_t, std::size_t>> quiet) {
    auto a = constant(0.5f, frames);
    for (auto [lo, hi] : quiet)
      for (std::size_t i = lo; i < hi; ++i) a.channels[0][i] = 0.0f;
    return a;
  };
  struct Case {
    std::size_t dip;
    std::size_t regions;
  };
  // The dips lie on either side of the minimum silence of 50 frames passed below: 30 is bridged,
  // 60 splits the sound.
  for (Case c : {Case{30, 1}, Case{60, 2}}) {
    EditSession es;
    const auto t = es.track();
    // Loud [1000, 2000) and [2000 + dip, 3000 + dip), quiet elsewhere.
    place(es, t, 0, loud(5000, {{0, 1000}, {2000, 2000 + c.dip}, {3000 + c.dip, 5000}}));
    auto n = strip_silence(es.s, t, 0, 5000, -48.0f, 50, 5, 20);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.regions) << c.dip;
    if (c.regions == 1) {
      // The sound from 1000 to 3030 counts as one region, widened by 5 before and 20 after.
      EXPECT_EQ(es.spans(t), (Spans{{995, 3020 + 30}}));
    }
    if (c.regions == 2) {
      // Sound at [1000, 2000) and [2060, 3060) is padded to two regions that still leave 35 frames
      // between them.
      EXPECT_EQ(es.spans(t), (Spans{{995, 2020}, {2055, 3080}}));
    }
  }
}

TEST(Transients, FindsSoxClicksWithinFiveMilliseconds) {
  OSTREL_REQUIRE_TOOL("sox");
  test::TempDir dir;
  // A short burst struck 0.4 s into each second, over quiet noise.
  sox("-n -r 48000 -c 1 -b 32 -e floating-point " + q(dir / "clicks.wav") +
      " synth 0.004 square 2000 pad 0.4 0.596 repeat 3");
  EditSession es;
  const auto t = es.track();
  place(es, t, 0, decoded(dir / "clicks.wav"));
  // The empty range {7, 7} must find the same four clicks as the full one: it stands for all of
  // the track's material.
  for (auto [start, end] : {std::pair<std::int64_t, std::int64_t>{0, 4 * 48000}, {7, 7}}) {
    auto found = find_track_transients(es.s, t, start, end, 0.5f);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    ASSERT_EQ(found->size(), 4u) << start;
    for (std::size_t k = 0; k < found->size(); ++k)
      EXPECT_NEAR((*found)[k], 48000 * static_cast<std::int64_t>(k) + 19200, 240) << k;
  }
  // An unknown track gives an empty list, not an error.
  EXPECT_TRUE(find_track_transients(es.s, 999999, 0, 48000, 0.5f)->empty());
}

TEST(Transients, RangesAreClampedToTheTracksMaterial) {
  EditSession es;
  const auto t = es.track();
  // The clip ends at 1500, and a range may reach one second (48000 frames) beyond that, to 49500.
  es.add(t, 1000, 500);
  using R = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(clamp_range_to_track(es.s, t, -10, 100), R(0, 100));
  EXPECT_EQ(clamp_range_to_track(es.s, t, 0, INT64_MAX), R(0, 1500 + 48000));
  // A range wholly beyond the limit shrinks to an empty one at the limit.
  EXPECT_EQ(clamp_range_to_track(es.s, t, 60000, 70000), R(49500, 49500));
  // A reversed range, like one on an unknown track below, becomes empty at its own start.
  EXPECT_EQ(clamp_range_to_track(es.s, t, 300, 200), R(300, 300));
  EXPECT_EQ(clamp_range_to_track(es.s, 424242, 5, 50), R(5, 5));
  const auto empty = es.track();
  // Without clips the material ends at 0, which leaves just the extra second.
  EXPECT_EQ(clamp_range_to_track(es.s, empty, 0, 100000), R(0, 48000));
}
}  // namespace offline_renders_test
