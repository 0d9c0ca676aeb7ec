// Tempo and time operations (curves, stretch, identify beat, song start),
// the operations-window queries, input quantize, MIDI real-time properties
// and MIDI track offsets. After each tempo operation the map is written as a
// MIDI file and python3-mido's event times must meet tick_to_sample.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "event_fixture.hpp"
#include "ostrel/engine/midi_file.hpp"

namespace ostrel::engine {
namespace tempo_ops_commands_test {
namespace {

using nlohmann::json;
using namespace testing;
namespace fs = std::filesystem;

// At 120 bpm and 48000 Hz one tick is exactly 25 samples.
constexpr std::int64_t kSamplesPerTick = 25;

// Flattens the tempo map to (tick, bpm) pairs in stored order, so one comparison with a literal
// list catches a wrong tempo, a wrong place, a leftover event and a duplicate alike.
std::vector<std::pair<std::int64_t, double>> tempos(const Engine& e) {
  std::vector<std::pair<std::int64_t, double>> out;
  for (const auto& t : e.session().tempo.tempos) out.emplace_back(t.tick, t.bpm);
  return out;
}

// Every tempo event's time as mido reads it from the exported file lies
// within one sample of the session's own conversion.
void expect_map_agrees_with_mido(const Engine& e, const std::string& what) {
  ostrel::test::TempDir dir("ostrel-tempo-mido");
  auto bytes = export_midi_file(e, std::nullopt);
  // A failed ASSERT in this helper returns from the helper alone; the calling test carries on.
  // That is why the messages carry `what`, which tells which operation wrote the map.
  ASSERT_TRUE(bytes.has_value()) << what;
  const fs::path file = dir / "map.mid";
  ostrel::test::write_bytes(file, *bytes);
  const json read = mido_read(file);
  ASSERT_TRUE(read.contains("tempos")) << what << ": " << read.dump();
  const model::Session& s = e.session();
  // The loop below walks mido's list and takes its ticks from there, so an event lost on export
  // would go unnoticed without this count.
  ASSERT_EQ(read["tempos"].size(), s.tempo.tempos.size()) << what;
  for (const auto& entry : read["tempos"]) {
    const std::int64_t tick = entry[0].get<std::int64_t>();
    // mido gives seconds, and the session converts to whole samples. A MIDI file also holds a
    // tempo as whole microseconds per quarter note, so 140 bpm (428571.43) is stored rounded. The
    // tolerance of one sample covers both roundings.
    const double mido_samples = entry[1].get<double>() * s.sample_rate;
    EXPECT_NEAR(mido_samples, double(timebase::tick_to_sample(s.tempo, tick, s.sample_rate)), 1.0)
        << what << " at tick " << tick;
  }
}

TEST(TempoCurves, LinearCurveOverFourBeats) {
  model::Session s = model::default_session();
  (void)s.tempo.set_tempo(5000, 90.0);  // inside the range: replaced by the curve
  // The end is converted with the map as it stands before the curve: 5000 ticks at 25 samples,
  // then 2680 ticks at 90 bpm with 33.3 samples each, about 214333. Converting with a flat 25
  // samples a tick would give 192000 and select a shorter range.
  const std::int64_t end = timebase::tick_to_sample(s.tempo, 7680, s.sample_rate);
  Engine e(s);
  const json out = run_cmd(e, "event.tempo_linear",
                           {{"start", 3840 * kSamplesPerTick}, {"end", end}, {"start_bpm", 100}, {"end_bpm", 140}});
  // No resolution is given, so the default step of 480 ticks applies: 3840 / 480 = 8 events. The
  // event that restores the old tempo at the end is not counted.
  EXPECT_EQ(out, (json{{"events", 8}, {"start_tick", 3840}, {"end_tick", 7680}}));
  std::vector<std::pair<std::int64_t, double>> want{{0, 120.0}};
  // Each step holds the curve's value at its own beginning, so the tempos run 100, 105, up to 135.
  // The end tempo of 140 is approached but no event carries it.
  for (int i = 0; i < 8; ++i) want.emplace_back(3840 + 480 * i, 100.0 + 40.0 * i / 8.0);
  want.emplace_back(7680, 90.0);  // the tempo in force at the end goes on after the range
  EXPECT_EQ(tempos(e), want);
  expect_map_agrees_with_mido(e, "linear");
}

// Runs the curve commands through their limits and refusals first, then compares one sampled value
// per shape. The rows without `start_bpm` that succeed show that this parameter may be left out,
// while `end_bpm` may not.
TEST(TempoCurves, ShapesLimitsAndRefusals) {
  struct Case {
    const char* command;
    json params;
    std::string expect;  // result dump or "!" error
  };
  const std::int64_t t = kSamplesPerTick;
  // In the second row 20001 ticks hold 10000 whole steps of 2 with one tick over, and that
  // remainder gets an event too, hence 10001. In the `tempo_parabolic` row the range of 10 samples
  // is shorter than one tick of 25, so it is refused though it is not empty.
  const Case cases[] = {
      // 10000 steps of one tick are accepted, 10001 refused; 20001 ticks at 2 give 10001 events.
      {"event.tempo_linear", {{"start", 0}, {"end", 10000 * t}, {"end_bpm", 130}, {"resolution", 1}},
       R"({"end_tick":10000,"events":10000,"start_tick":0})"},
      {"event.tempo_linear", {{"start", 0}, {"end", 20001 * t}, {"end_bpm", 130}, {"resolution", 2}},
       R"({"end_tick":20001,"events":10001,"start_tick":0})"},
      {"event.tempo_linear", {{"start", 0}, {"end", 10001 * t}, {"end_bpm", 130}, {"resolution", 1}},
       "!bad parameters for `event.tempo_linear`: too many tempo events: use a coarser resolution"},
      {"event.tempo_s_curve", {{"start", 0}, {"end", 3840 * t}, {"end_bpm", "140"}, {"start_bpm", "x"}},
       "!bad parameters for `event.tempo_s_curve`: `end_bpm` required"},
      {"event.tempo_linear", {{"start", 0}, {"end", 0}, {"end_bpm", 130}},
       "!bad parameters for `event.tempo_linear`: select a range on the timeline"},
      {"event.tempo_parabolic", {{"start", 0}, {"end", 10}, {"end_bpm", 130}},
       "!bad parameters for `event.tempo_parabolic`: the selection is too short"},
      {"event.tempo_linear", {{"start", 0}, {"end", 3840 * t}, {"start_bpm", 120}, {"end_bpm", 2000}},
       "!bad parameters for `event.tempo_linear`: invalid tempo 1060"},
  };
  for (const auto& c : cases) {
    // A new engine for each row keeps the rows independent; a curve accepted in one row would
    // otherwise change the sample to tick conversion of the next.
    Engine e(model::default_session());
    const json out = run_cmd(e, c.command, c.params);
    // `run_cmd` hands back a refusal as a JSON string starting with "!" and a success as an
    // object. The object's dump has its keys in alphabetical order, which is why the expected
    // texts start with `end_tick`.
    EXPECT_EQ(out.is_string() ? out.get<std::string>() : out.dump(), c.expect) << c.params;
    // A refusal must leave the session untouched even when it comes late. The row from 120 to 2000
    // bpm steps by 235: 120, 355, 590 and 825 are valid, and the fifth value, 1060, is the one
    // refused. None of the four before it may remain.
    if (c.expect[0] == '!') {
      EXPECT_EQ(e.session(), model::default_session()) << c.params;
    }
  }

  // Curve values at a quarter of the way: parabolic with curvature 0 is
  // linear, -5 counts as -1 (x^0.25), the S-curve follows half a cosine.
  struct Shape {
    const char* command;
    // Null stands for leaving the parameter out, which differs from passing 0: left out, the
    // parabola follows x squared, while 0 gives a straight line.
    json curvature;
    double at_quarter;
  };
  // The expected tempos for 100 to 140 bpm at x = 0.25 are 110 for the straight line, about 128.28
  // for x^0.25, 100 + 40 / 16 = 102.5 for x squared, and about 105.86 for the S-curve.
  const Shape shapes[] = {{"event.tempo_parabolic", 0, 110.0},
                          {"event.tempo_parabolic", -5, 100.0 + 40.0 * std::pow(0.25, 0.25)},
                          {"event.tempo_parabolic", nullptr, 100.0 + 40.0 / 16.0},
                          {"event.tempo_s_curve", nullptr, 100.0 + 40.0 * (0.5 - std::cos(M_PI / 4) / 2)}};
  for (const auto& sh : shapes) {
    Engine e(model::default_session());
    json p{{"start", 0}, {"end", 3840 * t}, {"start_bpm", 100}, {"end_bpm", 140}};
    if (!sh.curvature.is_null()) p["curvature"] = sh.curvature;
    // Index 2 below is a quarter of the way only if there are exactly 8 events, so the count has
    // to hold before the value is looked at.
    ASSERT_EQ(run_cmd(e, sh.command, p)["events"], 8) << sh.command;
    EXPECT_NEAR(tempos(e).at(2).second, sh.at_quarter, 1e-9) << sh.command << " " << sh.curvature;
    expect_map_agrees_with_mido(e, sh.command);
  }
}

// The range ends at sample 96000, which is tick 3840, exactly where a 90 bpm event already sits.
// That event already says what holds after the range, so no restoring event is added. Eight curve
// events, the first replacing the one at tick 0, and the kept one make nine.
TEST(TempoCurves, AnEventAtTheEndKeepsItsTempo) {
  model::Session s = model::default_session();
  (void)s.tempo.set_tempo(3840, 90.0);
  Engine e(s);
  ASSERT_EQ(run_cmd(e, "event.tempo_linear", {{"start", 0}, {"end", 96000}, {"end_bpm", 60}})["events"], 8);
  EXPECT_EQ(tempos(e).back(), (std::pair<std::int64_t, double>{3840, 90.0}));
  EXPECT_EQ(tempos(e).size(), 9u);
}

TEST(TempoStretch, ScalesTheTemposInsideTheRange) {
  model::Session s = model::default_session();
  (void)s.tempo.set_tempo(960, 100.0);
  // 960 ticks of 25 samples and 2880 ticks of 30 samples (100 bpm) put tick 3840 at sample 110400.
  // Asking for twice that length gives the factor 2.
  const std::int64_t end = timebase::tick_to_sample(s.tempo, 3840, s.sample_rate);
  Engine e(s);
  const json out = run_cmd(e, "event.tempo_stretch", {{"start", 0}, {"end", end}, {"length", 2 * end}});
  EXPECT_EQ(out, (json{{"factor", 2.0}, {"events", 2}}));
  // A range that lasts twice as long needs half the tempo: 120 becomes 60 and 100 becomes 50. The
  // old 100 returns at tick 3840 so that the music after the range keeps its speed; like the
  // curves, the command leaves this event out of `events`.
  EXPECT_EQ(tempos(e), (std::vector<std::pair<std::int64_t, double>>{{0, 60.0}, {960, 50.0}, {3840, 100.0}}));
  expect_map_agrees_with_mido(e, "stretch");

  // A length of 0 counts as not given, so `factor` decides. 20 is the largest factor allowed and
  // is itself accepted: 120 / 20 = 6 bpm.
  Engine twenty(model::default_session());
  EXPECT_EQ(run_cmd(twenty, "event.tempo_stretch", {{"start", 0}, {"end", 96000}, {"length", 0}, {"factor", 20}}),
            (json{{"factor", 20.0}, {"events", 1}}));
  EXPECT_EQ(tempos(twenty).front().second, 6.0);
  // `bad` is a copy, which lets the loop add the range to each set. A factor above the limit, a
  // number written as text and no factor at all get the same refusal.
  for (json bad : {json{{"factor", 30}}, json{{"factor", "2"}}, json::object()}) {
    bad["start"] = 0;
    bad["end"] = 96000;
    EXPECT_EQ(run_cmd(twenty, "event.tempo_stretch", bad),
              "!bad parameters for `event.tempo_stretch`: give `factor` (0.05..20) or a new `length`");
  }
}

// The range of 48000 samples lasts one second, so the bpm is 60 times the quarter notes it is said
// to hold. With nothing given it counts as one bar: 4 quarters make 240 bpm. A bar of 6/8 is 3
// quarters, giving 180.
TEST(IdentifyBeat, SetsTheTempoForBarsAndBeats) {
  struct Case {
    std::uint32_t numerator, denominator;
    json extra;
    std::string expect;
  };
  // In the second row a negative bar count adds nothing instead of taking beats away: -1 bars and
  // 2 beats are 2 quarters in a second, 120 bpm. Zero bars with zero beats leave no length to
  // divide by and are refused.
  const Case cases[] = {
      {4, 4, json::object(), R"({"bpm":240.0,"tick":0})"},
      {4, 4, {{"bars", -1}, {"beats", 2}}, R"({"bpm":120.0,"tick":0})"},
      {6, 8, {{"bars", 1}}, R"({"bpm":180.0,"tick":0})"},
      {4, 4, {{"bars", 0}, {"beats", 0}}, "!bad parameters for `event.identify_beat`: `bars`/`beats` must describe a "
                                          "positive length"},
  };
  for (const auto& c : cases) {
    model::Session s = model::default_session();
    s.tempo.meters = {{0, c.numerator, c.denominator}};
    Engine e(s);
    json p = c.extra;
    p["start"] = 0;
    p["end"] = 48000;
    const json out = run_cmd(e, "event.identify_beat", p);
    EXPECT_EQ(out.is_string() ? out.get<std::string>() : out.dump(), c.expect) << p;
  }
  Engine e(model::default_session());
  // Two bars in the second from 96000 to 144000 are 8 quarters, so 480 bpm. Here the change lies
  // at tick 3840 and not at 0, which gives the comparison with mido a tempo change in the middle
  // of the map.
  ASSERT_TRUE(e.execute("event.identify_beat", {{"start", 96000}, {"end", 144000}, {"bars", 2}}).has_value());
  expect_map_agrees_with_mido(e, "identify beat");
}

// The move to sample 48000 is 1920 ticks. The tempo change goes from tick 3840 to 5760, while the
// first tempo stays at 0 because the map must begin there. Clips move only on a track whose
// `ticks_timebase` is set.
TEST(SongStart, MovesLaterTempoAndMeterEventsAndTickClips) {
  model::Session s = model::default_session();
  (void)s.tempo.set_tempo(3840, 90.0);
  (void)s.tempo.set_meter(7680, 3, 4);
  const auto ticks = add_track(s, model::TrackKind::Midi);
  s.track_by_id(ticks)->ticks_timebase = true;
  const auto samples = add_track(s, model::TrackKind::Audio);
  put_clip(s, ticks, 1000, 10, model::MidiContent{});
  put_clip(s, ticks, 20000, 10, model::MidiContent{});
  put_clip(s, samples, 1000, 10);
  Engine e(s);

  // `moved` counts clips: the two on the tick track. The clip on the audio track and the shifted
  // tempo and meter events are not part of it.
  EXPECT_EQ(run_cmd(e, "event.move_song_start", {{"to", 48000}}), (json{{"song_start", 48000}, {"moved", 2}}));
  EXPECT_EQ(tempos(e), (std::vector<std::pair<std::int64_t, double>>{{0, 120.0}, {5760, 90.0}}));
  // A meter change lands on the start of the bar that holds its moved tick.
  EXPECT_EQ(e.session().tempo.meters.back().tick, 7680);
  // Both clips lie before the tempo change, where a tick is 25 samples before and after the move,
  // so each shifts by exactly 48000 samples. Their lengths stay 10.
  EXPECT_EQ(clip_spans(e.session(), ticks), (std::vector<std::pair<std::int64_t, std::int64_t>>{{49000, 49010},
                                                                                                 {68000, 68010}}));
  EXPECT_EQ(clip_spans(e.session(), samples).front().first, 1000);
  expect_map_agrees_with_mido(e, "song start");
  // The distance is measured from the stored song start, not from 0. Asking for the same place
  // again is therefore a move of nothing, and `moved` is 0.
  EXPECT_EQ(run_cmd(e, "event.move_song_start", {{"to", 48000}}), (json{{"song_start", 48000}, {"moved", 0}}));

  EXPECT_EQ(run_cmd(e, "event.move_song_start", json::object()),
            "!bad parameters for `event.move_song_start`: `to` required");
  ASSERT_TRUE(e.undo());
}

// Moving the start back past a clip and a tempo change: the clip stops at 0
// and the change at tick 1.
TEST(SongStart, MovingBackStopsAtTheStart) {
  model::Session s = model::default_session();
  // The song start is kept in samples under this key. Writing it directly sets up a session that
  // was moved before, so going back means a shift of 48000 samples, far more than the clip at 1000
  // or the tempo change at tick 100 can give.
  s.edit.values["song.start"] = 48000;
  (void)s.tempo.set_tempo(100, 90.0);
  const auto ticks = add_track(s, model::TrackKind::Audio);
  s.track_by_id(ticks)->ticks_timebase = true;
  put_clip(s, ticks, 1000, 10);
  Engine e(s);
  // A target below 0 is taken as 0. The track is an audio track with `ticks_timebase` set, so it
  // is that flag and not the kind of track that makes its clip move.
  EXPECT_EQ(run_cmd(e, "event.move_song_start", {{"to", -5}}), (json{{"song_start", 0}, {"moved", 1}}));
  // The change stops at tick 1 because tick 0 holds the first tempo; landing there would overwrite
  // 120 with 90.
  EXPECT_EQ(tempos(e), (std::vector<std::pair<std::int64_t, double>>{{0, 120.0}, {1, 90.0}}));
  EXPECT_EQ(clip_spans(e.session(), ticks).front(), (std::pair<std::int64_t, std::int64_t>{0, 10}));
  EXPECT_EQ(e.session().edit.values.at("song.start"), 0.0);
}

TEST(OpsWindows, AnswerTheStoredStateWhateverTheParameters) {
  model::Session s = model::default_session();
  Engine fresh(s);
  // An object, a number and a text must all give the same answer. Commands that read fields from
  // their parameters would have to cope with the last two.
  for (const json& p : {json::object(), json(7), json("x")}) {
    EXPECT_EQ(run_cmd(fresh, "event.time_ops_window", p),
              (json{{"tempos", {{{"tick", 0}, {"bpm", 120}}}},
                    {"meters", {{{"tick", 0}, {"numerator", 4}, {"denominator", 4}}}},
                    {"song_start", 0.0},
                    {"selection", {{"start", 0}, {"end", 0}}},
                    {"sample_rate", 48000}}));
    EXPECT_EQ(run_cmd(fresh, "event.tempo_ops_window", p), run_cmd(fresh, "event.time_ops_window", p));
  }
  // With nothing stored the answer is made of defaults. A grid of 240 ticks is a sixteenth note,
  // as a quarter has 960 ticks.
  EXPECT_EQ(run_cmd(fresh, "event.midi_ops_window", 3),
            (json{{"input_quantize", {{"enabled", false}, {"grid_ticks", 240}, {"strength", 100}, {"swing", 0}}},
                  {"performances", 0},
                  {"rtp", json::object()}}));
  // The window reports the stored 150 as it is; limiting the strength to 100 happens when
  // `event.input_quantize` stores it. `performances` is the number of entries in `midi_originals`,
  // and the "rtp." prefix is taken off the keys.
  s.edit.values["midi.input_quantize.strength"] = 150;
  s.edit.values["rtp.3.delay"] = 10;
  s.midi_originals[77] = {};
  s.midi_originals[78] = {};
  Engine stored(s);
  const json out = run_cmd(stored, "event.midi_ops_window");
  EXPECT_EQ(out["input_quantize"]["strength"], 150.0);
  EXPECT_EQ(out["performances"], 2);
  EXPECT_EQ(out["rtp"], (json{{"3.delay", 10.0}}));
  // A query must leave no trace: neither an undo step nor a journal entry.
  EXPECT_EQ(stored.undo_stack().size(), 0u);
  EXPECT_TRUE(stored.journal().empty());
}

TEST(InputQuantize, StoresClampedSettingsWithoutAnUndoStep) {
  Engine e(model::default_session());
  // The answer shows what was stored, not what was asked: 1/8 is half of 960 ticks, 150 is cut to
  // 100 and -4 raised to 0.
  EXPECT_EQ(run_cmd(e, "event.input_quantize", {{"enabled", true}, {"grid", "1/8"}, {"strength", 150}, {"swing", -4}}),
            (json{{"enabled", true}, {"grid_ticks", 480}, {"strength", 100}, {"swing", 0}}));
  // A value of the wrong type does not fail the command. `enabled` stays true as set before, but
  // an unknown grid falls back to 240 and does not keep the earlier 480.
  EXPECT_EQ(run_cmd(e, "event.input_quantize", {{"enabled", "no"}, {"grid", "1/5"}, {"strength", "10"}}),
            (json{{"enabled", true}, {"grid_ticks", 240}, {"strength", 100}, {"swing", 0}}));
  EXPECT_EQ(run_cmd(e, "event.input_quantize", {{"enabled", false}})["enabled"], false);
  EXPECT_TRUE(e.undo_stack().empty());
  // All three calls are journaled though none can be undone.
  EXPECT_EQ(e.journal().size(), 3u);
}

TEST(MidiRtp, SetsClampsClearsAndListsEveryTrack) {
  model::Session s = model::default_session();
  const auto a = add_track(s, model::TrackKind::Midi);
  const auto b = add_track(s, model::TrackKind::Instrument);
  s.edit.values[fmt::format("rtp.{}.delay", b)] = 12;
  Engine e(s);
  // Velocity is limited to 127 and duration raised to 1. The transpose given as text is skipped,
  // so no key appears for it. The answer covers the whole session, hence the delay of the other
  // track.
  EXPECT_EQ(run_cmd(e, "event.midi_rtp", {{"track", a}, {"velocity", 200}, {"duration", 0}, {"transpose", "3"}}),
            (json{{"rtp",
                   {{fmt::format("{}.duration", a), 1.0},
                    {fmt::format("{}.velocity", a), 127.0},
                    {fmt::format("{}.delay", b), 12.0}}}}));
  // `clear` wins over values in the same call: the velocity of 10 is not stored, and the other
  // track keeps its delay.
  EXPECT_EQ(run_cmd(e, "event.midi_rtp", {{"track", a}, {"clear", true}, {"velocity", 10}}),
            (json{{"rtp", {{fmt::format("{}.delay", b), 12.0}}}}));
  // Without a track the command changes nothing and serves as a plain listing.
  EXPECT_EQ(run_cmd(e, "event.midi_rtp", json::object()), (json{{"rtp", {{fmt::format("{}.delay", b), 12.0}}}}));
  EXPECT_EQ(run_cmd(e, "event.midi_rtp", {{"tracks", {99999}}}), "!bad parameters for `event.midi_rtp`: unknown track 99999");
  EXPECT_TRUE(e.undo_stack().empty());
}

TEST(MidiTrackOffsets, StoresWithinTenSecondsAndListsMidiTracks) {
  model::Session s = model::default_session();
  const auto midi = add_track(s, model::TrackKind::Midi, model::ChannelFormat::Layout::Mono, "Keys");
  const auto audio = add_track(s, model::TrackKind::Audio);
  const auto inst = add_track(s, model::TrackKind::Instrument, model::ChannelFormat::Layout::Stereo, "Synth");
  Engine e(s);
  // An offset may be an object with a unit or a bare number of samples. 20 seconds are cut to 10,
  // which is 480000 samples at 48 kHz. The audio track created between the other two is left out
  // of the list.
  const json keys_only = run_cmd(e, "event.midi_track_offsets", {{"track", midi}, {"offset", {{"seconds", 20}}}});
  EXPECT_EQ(keys_only, (json{{"offsets",
                              {{{"track", midi}, {"name", "Keys"}, {"offset", 480000.0}},
                               {{"track", inst}, {"name", "Synth"}, {"offset", 0.0}}}}}));
  ASSERT_TRUE(e.execute("event.midi_track_offsets", {{"track", midi}, {"offset", -1000000}}).has_value());
  // An offset for an audio track is accepted and stored, even though the listing passes over such
  // tracks.
  ASSERT_TRUE(e.execute("event.midi_track_offsets", {{"track", audio}, {"offset", 5}}).has_value());
  EXPECT_EQ(e.session().edit.values.at(fmt::format("midi.offset.{}", midi)), -480000.0);
  EXPECT_EQ(e.session().edit.values.at(fmt::format("midi.offset.{}", audio)), 5.0);
  EXPECT_EQ(run_cmd(e, "event.midi_track_offsets", {{"track", 99999}}),
            "!bad parameters for `event.midi_track_offsets`: no track with id 99999");
}

}  // namespace
}  // namespace tempo_ops_commands_test
}  // namespace ostrel::engine
