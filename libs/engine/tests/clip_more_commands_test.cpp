// The second clip group: regroup, unloop, clip effects (stored, bypassed,
// rendered and checked against sox), clip gain envelopes, tempo conform and
// pitch-shift removal (checked with ffprobe and sox), and the stretch and
// replace services.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "event_fixture.hpp"
#include "ostrel/engine/clip_effects.hpp"
#include "ostrel/engine/clip_stretch.hpp"

namespace ostrel::engine {
namespace clip_more_commands_test {
namespace {

using nlohmann::json;
using namespace testing;
namespace fs = std::filesystem;

// ---- clip effects ----

// Mend (issue 34): settings are stored only for clips that exist.
TEST(ClipEffects, SetStoresNumbersOnExistingClipsOnly) {
  ClipSession f;
  const auto a = put_clip(f.s, f.track, 0, 100).id;
  const auto b = put_clip(f.s, f.track, 200, 100).id;
  Engine e(f.s);
  // Six characters over the 64 that a parameter name keeps in its stored key; the name is cut, not
  // refused.
  const std::string long_name(70, 'x');
  // Shared decision: an id that names no clip is skipped without error.
  EXPECT_EQ(run_cmd(e, "clip.effects_set", {{"clips", {a, 999}}, {"params", {{"gain", 3}}}}),
            (json{{"clips", 1}, {"params", 1}}));
  EXPECT_FALSE(e.session().edit.values.contains("clip_fx.999.gain"));
  // The text value for eq.hi is skipped, so 2 of the 3 parameters count. The count is per command,
  // not multiplied by the number of clips.
  EXPECT_EQ(run_cmd(e, "clip.effects_set",
                    {{"clips", {a, b}}, {"params", {{"gain", 3}, {"eq.hi", "loud"}, {long_name, 1.5}}}}),
            (json{{"clips", 2}, {"params", 2}}));
  const auto& v = e.session().edit.values;
  EXPECT_EQ(v.at(fmt::format("clip_fx.{}.gain", a)), 3.0);
  EXPECT_EQ(v.at(fmt::format("clip_fx.{}.gain", b)), 3.0);
  EXPECT_EQ(v.at(fmt::format("clip_fx.{}.{}", a, std::string(64, 'x'))), 1.5);
  EXPECT_FALSE(v.count(fmt::format("clip_fx.{}.eq.hi", a)));
  // An id that names no clip stores nothing a later clip could inherit.
  for (const auto& [k, _] : v) EXPECT_FALSE(k.starts_with("clip_fx.999.")) << k;

  // An empty object is valid and stores nothing, whereas a params value that is not an object is
  // an error.
  EXPECT_EQ(run_cmd(e, "clip.effects_set", {{"clips", {a}}, {"params", json::object()}}),
            (json{{"clips", 1}, {"params", 0}}));
  EXPECT_EQ(run_cmd(e, "clip.effects_set", {{"clips", {a}}, {"params", 3}}),
            "!bad parameters for `clip.effects_set`: `params` must be an object of numbers");
}

TEST(ClipEffects, BypassTogglesTheTargetsTogether) {
  ClipSession f;
  const auto a = put_clip(f.s, f.track, 0, 100).id;
  const auto b = put_clip(f.s, f.track, 200, 100).id;
  // Starts the pair in a mixed state: a bypassed, b not.
  f.s.edit.flags.insert(fmt::format("clip_fx.bypass.{}", a));
  Engine e(f.s);
  auto bypassed = [&](std::uint64_t c) { return e.session().edit.has_flag(fmt::format("clip_fx.bypass.{}", c)); };
  // Without a value, a mixed selection switches to bypassed as a whole. Only when all targets are
  // bypassed does the next call turn it off, so the clips do not swap states.
  EXPECT_EQ(run_cmd(e, "clip.effects_bypass", {{"clips", {a, b}}}), (json{{"bypass", true}, {"clips", 2}}));
  EXPECT_TRUE(bypassed(a) && bypassed(b));
  EXPECT_EQ(run_cmd(e, "clip.effects_bypass", {{"clips", {a, b}}}), (json{{"bypass", false}, {"clips", 2}}));
  EXPECT_FALSE(bypassed(a) || bypassed(b));
  // An explicit value sets the state instead of toggling; the bypass was already off, and a toggle
  // would have reported true.
  EXPECT_EQ(run_cmd(e, "clip.effects_bypass", {{"clips", {a}}, {"value", false}}),
            (json{{"bypass", false}, {"clips", 1}}));
  // An empty clip list with nothing selected is an error, not a successful change of 0 clips.
  EXPECT_EQ(run_cmd(e, "clip.effects_bypass", {{"clips", json::array()}}),
            "!bad parameters for `clip.effects_bypass`: select a clip");
}

TEST(ClipEffects, RenderOfMinusSixDbMatchesSoxVol) {
  OSTREL_REQUIRE_TOOL("sox");
  ostrel::test::TempDir dir("ostrel-clipfx");
  const fs::path in = dir / "tone.wav";
  // 32-bit float is used for input and reference, so rounding to integer samples does not disturb
  // the tight comparison at the end.
  ASSERT_TRUE(make_file("sox -n -r 48000 -c 1 -b 32 -e floating-point " + q(in) + " synth 0.5 sine 440 vol 0.8"));
  const fs::path want = dir / "want.wav";
  ASSERT_TRUE(make_file("sox " + q(in) + " -b 32 -e floating-point " + q(want) + " vol -6dB"));

  ClipSession f;
  auto tone = decode_file(in);
  // The length must be read before the channels are moved out of tone in the next statement.
  const std::int64_t frames = static_cast<std::int64_t>(tone.frames());
  const auto src = add_source(f.s, std::move(tone.channels), "tone");
  model::Clip& c = put_clip(f.s, f.track, 1000, frames, model::AudioContent{src, 0});
  // If the render baked this fade in, the first ten samples would differ from the reference, which
  // has no fade.
  c.fade_in.len = 10;
  const auto clip = c.id;
  const auto midi_track = add_track(f.s, model::TrackKind::Midi);
  const auto midi_clip = put_clip(f.s, midi_track, 0, 100, model::MidiContent{}).id;
  Engine e(f.s);
  ASSERT_EQ(run_cmd(e, "clip.effects_set", {{"clips", {clip, midi_clip}}, {"params", {{"gain", -6}}}}),
            (json{{"clips", 2}, {"params", 1}}));
  // Gives the MIDI clip both a stored gain and a bypass flag, so the render can be seen to clear
  // both.
  ASSERT_EQ(run_cmd(e, "clip.effects_bypass", {{"clips", {midi_clip}}, {"value", true}}),
            (json{{"bypass", true}, {"clips", 1}}));

  // Only the audio clip counts as rendered. The MIDI clip has no audio to process, but its effect
  // settings and flag are removed all the same.
  ASSERT_EQ(run_cmd(e, "clip.effects_render", {{"clips", {clip, midi_clip}}}), (json{{"rendered", 1}}));
  const model::Session& s = e.session();
  const model::Clip* done = s.find_clip(clip);
  ASSERT_NE(done, nullptr);
  const auto& content = std::get<model::AudioContent>(done->content);
  // The render goes into a new source, and the clip is pointed at its start, whatever its place on
  // the timeline.
  EXPECT_NE(content.source, src);
  EXPECT_EQ(content.offset, 0);
  EXPECT_EQ(done->gain_db, 0.0f);
  EXPECT_EQ(done->fade_in.len, 10);  // the fade stays on the clip, outside the render
  for (const auto& [k, _] : s.edit.values) EXPECT_FALSE(k.starts_with("clip_fx.")) << k;
  EXPECT_FALSE(s.edit.has_flag(fmt::format("clip_fx.bypass.{}", midi_clip)));

  const auto& rendered = s.source_audio.at(content.source)->audio.channels.at(0);
  const auto expected = decode_file(want).channels.at(0);
  // Must hold before the loop, which indexes both buffers by the length of the rendered one.
  ASSERT_EQ(rendered.size(), expected.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < rendered.size(); ++i) worst = std::max(worst, double(std::fabs(rendered[i] - expected[i])));
  // The largest single-sample difference counts, so one bad sample fails the test where an average
  // could hide it.
  EXPECT_LT(worst, 1e-5);
}

TEST(ClipGainEnvelope, KeepsSortedPointsAndCollapsesFlatOnes) {
  // points is the input; gain_db and env are what the clip must hold afterwards.
  struct Case {
    std::vector<model::GainPoint> points;
    float gain_db;
    std::vector<model::GainPoint> env;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // In the first row the points sort to 0 and 100, and the second point at 100 is discarded. Both
  // remaining values are -3, so the envelope becomes a plain clip gain of -3 dB. Position 100
  // equals the clip length and is still inside. Levels are limited to -144 to 36 dB.
  const Case cases[] = {
      {{{100, -3}, {0, -3}, {100, 5}}, -3.0f, {}},                      // first of a position kept; flat collapses
      {{{0, 0}, {50, -6}, {150, 1}, {-1, 2}, {20, inf}}, 0.0f, {{0, 0}, {50, -6}}},  // outside or infinite dropped
      {{{10, -200}, {20, 50}}, 0.0f, {{10, -144}, {20, 36}}},          // clamped
      {{{40, -9}}, -9.0f, {}},                                         // one point
      {{}, 0.0f, {}},
  };
  for (const auto& c : cases) {
    model::Clip clip;
    clip.length = 100;
    // The clip starts with a gain and an envelope of its own, so a row that expects 0 and no
    // points proves that the old values were replaced, not added to.
    clip.gain_db = 7.0f;
    clip.gain_env = {{1, 1}};
    set_clip_gain_envelope(clip, c.points);
    EXPECT_EQ(clip.gain_db, c.gain_db);
    EXPECT_EQ(clip.gain_env, c.env);
  }
  model::Clip clip;
  clip.length = 200;
  clip.gain_db = -1.0f;
  clip.gain_env = {{0, 0}, {100, -10}};
  // The clip gain is added to the interpolated envelope: a quarter of the way to -10 is -2.5, plus
  // -1 gives -3.5. Past the last point its level holds, so 150 reads -10 - 1 = -11.
  EXPECT_FLOAT_EQ(clip.gain_curve_at(25), -3.5f);
  EXPECT_FLOAT_EQ(clip.gain_curve_at(150), -11.0f);
}

// ---- unloop and regroup ----

struct LoopSession : ClipSession {
  std::uint64_t src = 0;
  std::vector<std::uint64_t> ids;
  // A clip and `copies` copies end to end, sharing a loop id.
  explicit LoopSession(int copies, std::int64_t length = 100) {
    // The clips made below read the same 1000 samples from offset 0 at the same length, so they
    // match in material as well as in loop id.
    src = add_source(s, {std::vector<float>(1000)});
    // Runs to copies inclusive: LoopSession(3) makes four clips, at 500, 600, 700 and 800, with
    // ids[0] the original.
    for (int i = 0; i <= copies; ++i) {
      model::Clip& c = put_clip(s, track, 500 + i * length, length, model::AudioContent{src, 0});
      c.loop_id = 77;
      c.group = 5;
      ids.push_back(c.id);
    }
  }
};

TEST(ClipUnloop, RemoveWalksBackToTheFirstClipAndDropsTheCopies) {
  LoopSession f(3);
  // Selects two copies, out of order and without the original. The command has to find the loop's
  // first clip at 500 by itself, and count the three copies once although two selected clips lead
  // to the same loop.
  f.s.edit.selected_clips = {f.ids[3], f.ids[1]};
  Engine e(f.s);
  EXPECT_EQ(run_cmd(e, "clip.unloop", json::object()), (json{{"copies", 3}, {"removed", true}}));
  EXPECT_EQ(clip_spans(e.session(), f.track), (std::vector<std::pair<std::int64_t, std::int64_t>>{{500, 600}}));
  // Both selected clips were among the removed copies, so no stale ids may stay in the selection.
  EXPECT_TRUE(e.session().edit.selected_clips.empty());
}

TEST(ClipUnloop, FlattenKeepsEveryClipAsAnOrdinaryOne) {
  LoopSession f(3);
  Engine e(f.s);
  // Three of the four clips are named, but the whole loop is flattened, including the last clip.
  EXPECT_EQ(run_cmd(e, "clip.unloop", {{"clips", {f.ids[0], f.ids[1], f.ids[2]}}, {"mode", "flatten"}}),
            (json{{"copies", 3}, {"removed", false}}));
  const auto& clips = e.session().track_by_id(f.track)->active()->clips;
  ASSERT_EQ(clips.size(), 4u);
  // Flattening clears the group along with the loop id, which leaves the clips independent of each
  // other.
  for (const auto& c : clips) EXPECT_TRUE(!c.loop_id && !c.group);
}

TEST(ClipUnloop, MaterialDecidesWhatALoopIs) {
  {  // Same source, offset and length without a loop id: one copy.
    ClipSession f;
    const auto src = add_source(f.s, {std::vector<float>(1000)});
    const auto a = put_clip(f.s, f.track, 0, 100, model::AudioContent{src, 10}).id;
    put_clip(f.s, f.track, 100, 100, model::AudioContent{src, 10});
    Engine e(f.s);
    // The mode may also be given as a number; 1 removes the copies just as the default does.
    EXPECT_EQ(run_cmd(e, "clip.unloop", {{"clips", {a}}, {"mode", 1}}), (json{{"copies", 1}, {"removed", true}}));
  }
  {  // One loop id but different lengths: no loop, and nothing changes.
    ClipSession f;
    model::Clip& a = put_clip(f.s, f.track, 0, 100);
    a.loop_id = 3;
    // Taken before the next put_clip, since adding a clip to the same list can move the one that a
    // refers to.
    const auto id = a.id;
    put_clip(f.s, f.track, 100, 50).loop_id = 3;
    Engine e(f.s);
    EXPECT_EQ(run_cmd(e, "clip.unloop", {{"clips", {id}}}),
              "!bad parameters for `clip.unloop`: the selection is not a looped clip");
    EXPECT_EQ(e.session(), f.s);
  }
  LoopSession f(1);
  Engine e(f.s);
  // Mode names are matched by exact case, so "Remove" is unknown.
  EXPECT_EQ(run_cmd(e, "clip.unloop", {{"clips", {f.ids[0]}}, {"mode", "Remove"}}),
            "!bad parameters for `clip.unloop`: unknown mode `Remove`");
}

TEST(ClipRegroup, ReusesTheMostCommonGroup) {
  struct Case {
    std::vector<std::optional<std::uint64_t>> groups;
    std::optional<std::uint64_t> want;  // none: a new id
  };
  // In the first row 7 occurs twice and wins over 9. In the second both occur once, and the tie
  // goes to 9. Clips without a group do not vote, so with no group at all a new id is drawn.
  const Case cases[] = {{{7, 7, 9, std::nullopt}, 7}, {{7, 9}, 9}, {{std::nullopt, std::nullopt}, std::nullopt}};
  for (const auto& c : cases) {
    ClipSession f;
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < c.groups.size(); ++i) {
      model::Clip& clip = put_clip(f.s, f.track, std::int64_t(i) * 100, 50);
      clip.group = c.groups[i];
      ids.push_back(clip.id);
    }
    // Read before the command runs, as this is the id that a newly drawn group will receive.
    const std::uint64_t fresh = f.s.next_id;
    Engine e(f.s);
    const json out = run_cmd(e, "clip.regroup", {{"clips", ids}});
    const std::uint64_t group = c.want.value_or(fresh);
    EXPECT_EQ(out, (json{{"clips", ids.size()}, {"group", group}}));
    // Clips that had another group or none are moved into the chosen one as well.
    for (auto id : ids) EXPECT_EQ(e.session().find_clip(id)->group, group);
  }
  ClipSession f;
  const auto one = put_clip(f.s, f.track, 0, 50).id;
  Engine e(f.s);
  EXPECT_EQ(run_cmd(e, "clip.regroup", {{"clips", {one}}}),
            "!bad parameters for `clip.regroup`: select two or more clips");
}

// ---- conform and pitch-shift removal ----

TEST(ClipConform, RecordsTheTempoAndRescalesFromIt) {
  ClipSession f;
  model::Clip& c = put_clip(f.s, f.track, 0, 96000);
  // Longer than the conformed clip will be, to show what happens to a fade that no longer fits.
  c.fade_out.len = 90000;
  const auto clip = c.id;
  const auto locked = put_clip(f.s, f.track, 200000, 100).id;
  f.s.find_clip(locked)->edit_locked = true;
  const auto midi_track = add_track(f.s, model::TrackKind::Midi);
  const auto midi = put_clip(f.s, midi_track, 0, 100, model::MidiContent{}).id;
  Engine e(f.s);

  // Three clips are named, but the edit-locked one and the MIDI one are passed over without an
  // error, which leaves one result.
  json out = run_cmd(e, "clip.conform_to_tempo", {{"clips", {clip, locked, midi}}, {"source_bpm", 100}});
  ASSERT_EQ(out["clips"].size(), 1u) << out;
  EXPECT_EQ(out["clips"][0]["clip"], clip);
  EXPECT_EQ(out["clips"][0]["source_bpm"], 100.0);
  EXPECT_EQ(out["clips"][0]["bpm"], 120.0);
  // The session runs at 120 bpm, so material at 100 bpm must shrink by 100/120, and 96000 samples
  // become 80000.
  EXPECT_NEAR(out["clips"][0]["stretch"].get<double>(), 100.0 / 120.0, 1e-12);
  const model::Clip* now = e.session().find_clip(clip);
  EXPECT_EQ(now->length, 80000);
  // The fade is cut to the new clip length; scaling it would have given 75000.
  EXPECT_EQ(now->fade_out.len, 80000);
  EXPECT_EQ(e.session().edit.values.at(fmt::format("clip.bpm.{}", clip)), 100.0);
  // The original length is kept beside the source tempo, so a later conform can work from it
  // rather than from the already changed length.
  EXPECT_EQ(e.session().edit.values.at(fmt::format("clip.len0.{}", clip)), 96000.0);

  ASSERT_TRUE(e.execute("event.tempo", {{"bpm", 100}}).has_value());
  // At a session tempo of 100 the ratio is 1, and the clip returns to exactly 96000, computed from
  // the stored length and not from 80000. The tempo may also be given as a numeric string.
  out = run_cmd(e, "clip.conform_to_tempo", {{"clips", {clip}}, {"source_bpm", "100"}});
  EXPECT_EQ(out["clips"][0]["stretch"], 1.0);
  EXPECT_EQ(e.session().find_clip(clip)->length, 96000);

  out = run_cmd(e, "clip.conform_to_tempo", {{"clips", {clip}}, {"source_bpm", 5}});
  EXPECT_EQ(out["clips"][0]["stretch"], 0.05);  // 5/100 stays; 5/120 would be clamped
  // Values just outside either end of the range; the accepted 5 above shows that the lower limit
  // itself is allowed.
  for (double bad : {4.9, 1000.5})
    EXPECT_EQ(run_cmd(e, "clip.conform_to_tempo", {{"clips", {clip}}, {"source_bpm", bad}}),
              "!bad parameters for `clip.conform_to_tempo`: source_bpm must be 5..1000");
}

TEST(ClipStretch, RefusesLengthsAndRatiosOutsideTheLimits) {
  struct Case {
    std::uint32_t rate;
    std::int64_t clip_length, target;
    const char* error;
  };
  // The first three rows also break or could break other limits, but the length is checked first:
  // 0 and 172800001 samples have impossible ratios for a 1000-sample clip and still report the
  // length. At 96000 Hz a cap of 268435456 samples is reached before 3600 s, hence 2796 s. In the
  // last two rows the ratio is target over clip length, 20 and 0.099.
  const Case cases[] = {
      {48000, 1000, 0, "the target length must be between 1 sample and 3600 s"},
      {48000, 1000, 3600LL * 48000 + 1, "the target length must be between 1 sample and 3600 s"},
      {96000, 100000000, 268435457, "the target length must be between 1 sample and 2796 s"},
      {48000, 1000, 20000, "stretch ratio 20.000 is outside 0.1..10"},
      {48000, 1000, 99, "stretch ratio 0.099 is outside 0.1..10"},
  };
  for (const auto& c : cases) {
    model::Session s = model::new_session("t", c.rate);
    const auto t = add_track(s, model::TrackKind::Audio);
    const auto src = add_source(s, {std::vector<float>(10)});
    model::Clip clip = put_clip(s, t, 0, c.clip_length, model::AudioContent{src, 0});
    auto r = stretch_clip_to_length(s, "x.cmd", clip, c.target);
    ASSERT_FALSE(r.has_value()) << c.target;
    EXPECT_EQ(r.error().text(), std::string("bad parameters for `x.cmd`: ") + c.error);
  }
  model::Session s = model::default_session();
  const auto t = add_track(s, model::TrackKind::Audio);
  // No source with this id was added, so there is no audio to stretch.
  model::Clip unloaded = put_clip(s, t, 0, 100, model::AudioContent{12345, 0});
  model::Clip midi = put_clip(s, t, 200, 100, model::MidiContent{});
  // A clip that cannot be stretched is a success with an empty result, which lets a caller skip it
  // and still tell it apart from a refused length or ratio.
  EXPECT_EQ(stretch_clip_to_length(s, "x", unloaded, 100).value(), std::nullopt);
  EXPECT_EQ(stretch_clip_to_length(s, "x", midi, 100).value(), std::nullopt);
}

TEST(ClipStretch, ReplaceClipPlacesTheNewClipEvenWithoutAMatch) {
  ClipSession f;
  const auto a = put_clip(f.s, f.track, 0, 100).id;
  model::Clip fresh;
  fresh.id = 4242;
  fresh.start = 50;
  fresh.length = 100;
  // No clip has id 999, so nothing is removed, but the new clip is still placed. It covers 50 to
  // 150 and trims the old clip to 0 to 50.
  replace_clip(f.s, f.track, 999, fresh);
  EXPECT_EQ(clip_spans(f.s, f.track), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 50}, {50, 150}}));
  // Now the id matches and the old clip goes. The new clip is placed over its earlier self, which
  // covers the same range, so just one clip is left.
  replace_clip(f.s, f.track, a, fresh);
  EXPECT_EQ(f.s.track_by_id(f.track)->active()->clips.size(), 1u);
}

// Conform makes a 440 Hz clip play vari-speed (faster and higher); removing
// the pitch shift renders audio of exactly the clip's length back at 440 Hz.
TEST(ClipPitchShift, ConformThenRemovalAgreesWithFfprobeAndSox) {
  OSTREL_REQUIRE_TOOL("sox");
  OSTREL_REQUIRE_TOOL("ffprobe");
  ostrel::test::TempDir dir("ostrel-pitch");
  ClipSession f;
  const auto src = add_source(f.s, {sine(440.0, 48000, 96000)}, "sine");
  const auto clip = put_clip(f.s, f.track, 0, 96000, model::AudioContent{src, 0}).id;
  // A stored pitch value on a clip that is not stretched. The command then has nothing to render
  // and reports 0 clips, but it still deletes the value.
  f.s.edit.values[fmt::format("clip.pitch.{}", clip)] = 3.0;
  Engine e(f.s);
  ASSERT_EQ(run_cmd(e, "clip.remove_pitch_shift", {{"clips", {clip}}}), (json{{"clips", 0}}));
  EXPECT_FALSE(e.session().edit.values.count(fmt::format("clip.pitch.{}", clip)));

  ASSERT_EQ(run_cmd(e, "clip.conform_to_tempo", {{"clips", {clip}}, {"source_bpm", 100}})["clips"].size(), 1u);
  const std::int64_t length = e.session().find_clip(clip)->length;
  ASSERT_EQ(length, 80000);

  // The vari-speed clip rendered as it plays: 440 x 1.2 Hz.
  Engine varispeed(e.session());
  // Rendering happens in a second engine, because the first one must keep the vari-speed clip for
  // the pitch-shift removal below.
  ASSERT_EQ(run_cmd(varispeed, "clip.effects_render", {{"clips", {clip}}}), (json{{"rendered", 1}}));
  const auto& vs = std::get<model::AudioContent>(varispeed.session().find_clip(clip)->content);
  write_wav(dir / "varispeed.wav", varispeed.session().source_audio.at(vs.source)->audio);
  // The 96000 source samples play in 80000, so the tone rises by 1.2 to 528 Hz. One percent allows
  // for sox's rough estimate and is still far from 440.
  EXPECT_NEAR(sox_rough_frequency(dir / "varispeed.wav"), 528.0, 528.0 * 0.01);

  ASSERT_EQ(run_cmd(e, "clip.remove_pitch_shift", {{"clips", {clip}}}), (json{{"clips", 1}}));
  const model::Clip* done = e.session().find_clip(clip);
  // The new audio already has the right duration, so the clip plays it at normal speed; a leftover
  // ratio would shift the pitch again.
  EXPECT_EQ(done->stretch, 1.0);
  EXPECT_EQ(done->length, length);
  const auto& content = std::get<model::AudioContent>(done->content);
  EXPECT_EQ(e.session().source_by_id(content.source)->name, fmt::format("{}-TCE", done->name));
  write_wav(dir / "kept.wav", e.session().source_audio.at(content.source)->audio);
  // The rendered file must have exactly as many frames as the clip, with no rounding slack, or the
  // clip would run past its audio or leave some unused.
  EXPECT_EQ(ffprobe_frames(dir / "kept.wav"), length);
  EXPECT_NEAR(sox_rough_frequency(dir / "kept.wav"), 440.0, 440.0 * 0.01);

  // One undo takes back the removal alone: the clip is vari-speed again with the exact earlier
  // ratio, and the conform before it stays in place.
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.session().find_clip(clip)->stretch, 100.0 / 120.0);
}

}  // namespace
}  // namespace clip_more_commands_test
}  // namespace ostrel::engine
