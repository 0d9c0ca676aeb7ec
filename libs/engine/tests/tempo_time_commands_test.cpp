// Tempo, meter and key changes, and time inserted into or cut from the
// whole session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "edit_session.hpp"
#include "ostrel/engine/engine.hpp"

namespace ostrel::engine {
namespace tempo_time_commands_test {
namespace {

using nlohmann::json;
using testing::EditSession;
using testing::run;
using testing::Spans;
using testing::spans_of;

using Tempos = std::vector<std::pair<std::int64_t, double>>;

Tempos tempos(const Engine& e) {
  Tempos out;
  for (const auto& t : e.session().tempo.tempos) out.emplace_back(t.tick, t.bpm);
  return out;
}

TEST(TempoCommands, SetReplaceAndRefuse) {
  Engine e(model::default_session());  // 48 kHz, 120 bpm: 25 samples a tick
  // 48000 / 25 = 1920. The next call names the place `start` in place of `at` and hits the same
  // tick, so it replaces the event there and does not add a second.
  EXPECT_EQ(run(e, "event.tempo", {{"bpm", 90}, {"at", 48000}}), (json{{"tick", 1920}, {"bpm", 90.0}}));
  EXPECT_EQ(run(e, "event.tempo", {{"bpm", 100}, {"start", 48000}}), (json{{"tick", 1920}, {"bpm", 100.0}}));
  EXPECT_EQ(tempos(e), (Tempos{{0, 120}, {1920, 100}}));
  // Without a place the tempo goes to tick 0. 1000 is accepted, and 1000.5 below is not, so the
  // upper limit is included.
  EXPECT_EQ(run(e, "event.tempo", {{"bpm", 1000}})["tick"], 0);
  // A missing or non-numeric bpm reads as NaN, which the tempo check refuses.
  const struct {
    json bpm;
    const char* error;
  } refused[] = {{1000.5, "invalid tempo 1000.5"}, {4, "invalid tempo 4"}, {nullptr, "invalid tempo NaN"},
                 {"90", "invalid tempo NaN"}};
  for (const auto& r : refused) {
    json p = {{"at", 96000}};
    // A null row leaves `bpm` out altogether; the row with "90" passes it as text. Both end up as
    // NaN.
    if (!r.bpm.is_null()) p["bpm"] = r.bpm;
    EXPECT_EQ(run(e, "event.tempo", p), std::string("!bad parameters for `event.tempo`: ") + r.error);
  }
  EXPECT_EQ(tempos(e), (Tempos{{0, 1000}, {1920, 100}}));
  // Three accepted calls make three undo steps; the four refused ones add none.
  EXPECT_EQ(e.undo_stack().size(), 3u);
}

TEST(TempoCommands, RemoveKeepsTheFirstTempo) {
  Engine e(model::default_session());
  run(e, "event.tempo", {{"bpm", 90}, {"at", 48000}});
  // Without a place the command looks at tick 0, whose event cannot go, since the map needs a
  // tempo to start from.
  EXPECT_EQ(run(e, "event.tempo_remove"), (json{{"removed", false}}));
  EXPECT_EQ(e.undo_stack().size(), 2u);  // a step even when nothing went
  // After tick 1920 a tick lasts 33.3 samples, before it 25.
  EXPECT_EQ(run(e, "event.tempo_remove", {{"at", 48020}}), (json{{"removed", false}}));
  // 47990 / 25 = 1919.6 rounds up to 1920. A place slightly before the event thus finds it, while
  // one slightly after may miss it.
  EXPECT_EQ(run(e, "event.tempo_remove", {{"at", 47990}}), (json{{"removed", true}}));
  EXPECT_EQ(tempos(e), (Tempos{{0, 120}}));
}

TEST(TempoCommands, ScaleIsAllOrNothing) {
  Engine e(model::default_session());
  run(e, "event.tempo", {{"bpm", 600}, {"at", 48000}});
  // 120 doubled would be a valid 240, but 600 doubled is 1200. The whole command is refused, and
  // the first tempo must not be left scaled.
  EXPECT_EQ(run(e, "event.tempo_scale", {{"factor", 2}}),
            "!bad parameters for `event.tempo_scale`: invalid tempo 1200");
  EXPECT_EQ(tempos(e), (Tempos{{0, 120}, {1920, 600}}));
  // A factor given as text is not an error: the command succeeds with an empty result and changes
  // nothing.
  EXPECT_EQ(run(e, "event.tempo_scale", {{"factor", "2"}}), json::object());
  EXPECT_EQ(tempos(e), (Tempos{{0, 120}, {1920, 600}}));
  run(e, "event.tempo_scale", {{"factor", 0.5}});
  EXPECT_EQ(tempos(e), (Tempos{{0, 60}, {1920, 300}}));
}

TEST(TempoCommands, ConstantOverARange) {
  model::Session s = model::default_session();
  // Ticks last 25, 20, 40 and 50 samples: tick 960 is sample 24000, 1920 is
  // 43200, 2880 is 81600.
  for (auto [tick, bpm] : {std::pair{960, 150.0}, {1920, 75.0}, {2880, 60.0}}) (void)s.tempo.set_tempo(tick, bpm);
  Engine e(s);
  // 63200 samples is tick 1920 + 20000 / 40 = 2420, under 75 bpm.
  EXPECT_EQ(run(e, "event.tempo_constant", {{"bpm", 140}, {"start", 24000}, {"end", 63200}}),
            (json{{"tick", 960}, {"end_tick", 2420}, {"bpm", 140.0}}));
  // The change at 1920 lay inside the range and is gone, but its 75 bpm was in force at the end
  // and so returns at tick 2420. The event at 2880 lies outside and stays.
  EXPECT_EQ(tempos(e), (Tempos{{0, 120}, {960, 140}, {2420, 75}, {2880, 60}}));
  // An end on an event keeps that event as it is.
  Engine f(model::default_session());
  run(f, "event.tempo", {{"bpm", 90}, {"at", 48000}});
  // 48000 is tick 1920, where 90 bpm already begins, so nothing has to be restored there.
  run(f, "event.tempo_constant", {{"bpm", 70}, {"start", 0}, {"end", 48000}});
  EXPECT_EQ(tempos(f), (Tempos{{0, 70}, {1920, 90}}));
  // An insertion point acts as `event.tempo` at 0, errors named after it.
  f.session_mut().edit.selection = {96000, 96000};
  // The selection is set to a point at 96000, yet the answer names tick 0 and has no `end_tick`:
  // without a range, the place of the insertion point is not used.
  EXPECT_EQ(run(f, "event.tempo_constant", {{"bpm", 80}}), (json{{"tick", 0}, {"bpm", 80.0}}));
  EXPECT_EQ(run(f, "event.tempo_constant", {{"bpm", 2}}), "!bad parameters for `event.tempo`: invalid tempo 2");
  EXPECT_EQ(run(f, "event.tempo_constant", {{"bpm", 2}, {"start", 0}, {"end", 100}}),
            "!bad parameters for `event.tempo_constant`: invalid tempo 2");
  // As the Event menu runs it, with no input.
  EXPECT_EQ(run(f, "event.tempo_constant"), "!bad parameters for `event.tempo`: invalid tempo NaN");
  // With a range the same NaN is refused under the command's own name, so the name in the message
  // tells which of the two paths was taken.
  EXPECT_EQ(run(f, "event.tempo_constant", {{"start", 0}, {"end", 100}}),
            "!bad parameters for `event.tempo_constant`: invalid tempo NaN");
}

TEST(MeterAndKeyCommands, MeterKeyAndRenumber) {
  Engine e(model::default_session());
  EXPECT_EQ(run(e, "event.meter", {{"numerator", 7}, {"denominator", 8}, {"at", 100000}}), (json{{"meter", "7/8"}}));
  // 100000 samples is tick 4000, inside bar 2 (from tick 3840).
  EXPECT_EQ(e.session().tempo.meters.back(), (timebase::MeterEvent{3840, 7, 8}));
  // Both numbers are limited, 0 up to 1 and 128 down to 64.
  EXPECT_EQ(run(e, "event.meter", {{"numerator", 0}, {"denominator", 128}}), (json{{"meter", "1/64"}}));
  // A numerator left out reads as 4. The 6 is within the limits but is no power of two, and it is
  // refused instead of being moved to a neighbour.
  EXPECT_EQ(run(e, "event.meter", {{"denominator", 6}}), "!bad parameters for `event.meter`: invalid meter 4/6");

  run(e, "event.add_key_change", {{"at", 0}});
  run(e, "event.add_key_change", {{"key", "A minor"}, {"at", 96000}});
  run(e, "event.add_key_change", {{"key", "E minor"}, {"at", 0}});
  run(e, "event.add_key_change", {{"key", ""}, {"at", 48000}});
  // The changes were added out of order, and the list comes out sorted by position. The second one
  // at 0 replaced the first.
  const std::vector<model::KeySignature> want{{0, "E minor"}, {48000, ""}, {96000, "A minor"}};
  EXPECT_EQ(e.session().key_signatures, want);

  const std::size_t undo = e.undo_stack().size();
  EXPECT_EQ(run(e, "event.renumber_bars"), (json{{"note", "bars start at 1"}}));
  // Nothing in the session changes, so there is no undo step, but the call is still journaled.
  EXPECT_EQ(e.undo_stack().size(), undo);
  EXPECT_EQ(e.journal().back().id, "event.renumber_bars");
}

// One audio track with a clip over 0..96000, automation and markers.
struct TimeSession {
  // `es` must be declared before `track`: members are initialized in this order, and the
  // initializer of `track` creates the track inside `es`.
  EditSession es;
  std::uint64_t track = es.track();
  TimeSession() {
    es.add(track, 0, 96000);
    auto& lane = es.s.track_by_id(track)->automation_lane_mut(model::AutoParam::volume());
    lane.points = {{10000, -3.0f}, {60000, -6.0f}, {80000, -9.0f}};
    (void)es.s.add_memory_location("a", model::MarkerKind::Marker, 50000, 50000);
    (void)es.s.add_memory_location("b", model::MarkerKind::Selection, 40000, 60000);
    (void)es.s.add_memory_location("c", model::MarkerKind::Marker, 80000, 80000);
    (void)es.s.tempo.set_tempo(1920, 90.0);
  }
  static std::vector<std::int64_t> points(const Engine& e, std::uint64_t track) {
    std::vector<std::int64_t> out;
    // Reads the first automation lane, which is the volume lane in these sessions as no other lane
    // is filled in.
    for (const auto& p : e.session().track_by_id(track)->automation.front().points) out.push_back(p.at);
    return out;
  }
  // Markers come in the session's own order, by start and not by when they were added: "b" at
  // 40000 is listed before "a" at 50000.
  static Spans markers(const Engine& e) {
    Spans out;
    for (const auto& m : e.session().markers) out.emplace_back(m.start, m.end);
    return out;
  }
};

TEST(TimeCommands, InsertTimeSplitsAndMovesEverythingAfter) {
  TimeSession t;
  Engine e(t.es.s);
  // The insertion point at 48000 is inside the clip, so the clip is split there and its second
  // half starts at 72000. The point at 10000 stays; those at 60000 and 80000 move by 24000.
  EXPECT_EQ(run(e, "event.insert_time", {{"start", 48000}, {"length", 24000}}), (json{{"inserted", 24000}}));
  EXPECT_EQ(spans_of(e.session(), t.track), (Spans{{0, 48000}, {72000, 120000}}));
  EXPECT_EQ(TimeSession::points(e, t.track), (std::vector<std::int64_t>{10000, 84000, 104000}));
  // Marker "b" begins before the insertion point and keeps both ends, so it is not stretched
  // although its end lies after that point.
  EXPECT_EQ(TimeSession::markers(e), (Spans{{40000, 60000}, {74000, 74000}, {104000, 104000}}));
  // The tempo change sits at sample 48000, right at the insertion, and still does not move:
  // inserting time leaves the tempo map as it was.
  EXPECT_EQ(e.session().tempo, t.es.s.tempo);
  EXPECT_EQ(e.undo_stack().size(), 1u);
  EXPECT_TRUE(e.undo());
  // The fixture's session still has its original state, so comparing against it shows that the
  // single undo step brings back clips, automation and markers together.
  EXPECT_TRUE(e.session() == t.es.s);
}

TEST(TimeCommands, InsertTimeRanges) {
  TimeSession t;
  Engine e(t.es.s);
  const char* refusal = "!bad parameters for `event.insert_time`: give `start` and `length` or `end`";
  EXPECT_EQ(run(e, "event.insert_time", {{"start", 1000}}), refusal);
  e.session_mut().edit.selection = {5000, 5000};
  EXPECT_EQ(run(e, "event.insert_time"), refusal);
  // A range given backwards is put in order: 500 samples are inserted at 500, not at 1000. The
  // clip's spans also show that the two refusals before it changed nothing.
  EXPECT_EQ(run(e, "event.insert_time", {{"start", 1000}, {"end", 500}}), (json{{"inserted", 500}}));
  EXPECT_EQ(spans_of(e.session(), t.track), (Spans{{0, 500}, {1000, 96500}}));
}

TEST(TimeCommands, CutTimeRemovesAndCloses) {
  TimeSession t;
  Engine e(t.es.s);
  EXPECT_EQ(run(e, "event.cut_time", {{"start", 48000}, {"end", 72000}}), (json{{"removed", 24000}}));
  // What was at 72000 to 96000 closes up to 48000. The two pieces now touch but stay separate
  // clips.
  EXPECT_EQ(spans_of(e.session(), t.track), (Spans{{0, 48000}, {48000, 72000}}));
  // The point at 60000 lies in the cut and is dropped; the one at 80000 moves back by 24000.
  EXPECT_EQ(TimeSession::points(e, t.track), (std::vector<std::int64_t>{10000, 56000}));
  // "a" at 50000 is gone, "b" begins before the range and stays, "c" moves.
  EXPECT_EQ(TimeSession::markers(e), (Spans{{40000, 60000}, {56000, 56000}}));
  EXPECT_EQ(e.session().tempo, t.es.s.tempo);

  e.session_mut().edit.selection = {3000, 3000};
  EXPECT_EQ(run(e, "event.cut_time"), "!bad parameters for `event.cut_time`: selection is empty");
}

TEST(TimeCommands, WorkWithoutTracksWhenGivenARange) {
  Engine e(model::default_session());
  run(e, "markers.add", {{"at", 100}});
  run(e, "markers.add", {{"at", 1000}});
  // The availability check refuses the bare command in a session without tracks, while an explicit
  // range gets past it, as the next call shows.
  EXPECT_EQ(run(e, "event.cut_time"), "!`event.cut_time` is not available: the session has no tracks");
  EXPECT_EQ(run(e, "event.cut_time", {{"start", 50}, {"end", 150}}), (json{{"removed", 100}}));
  ASSERT_EQ(e.session().markers.size(), 1u);
  // The marker at 100 was inside the cut. The one at 1000 moves back by the 100 samples removed.
  EXPECT_EQ(e.session().markers[0].start, 900);
}

// Points pushed onto one another keep the first; none goes below 0.
TEST(TimeCommands, AutomationPointsMergeAtZero) {
  EditSession es;
  auto track = es.track();
  auto& lane = es.s.track_by_id(track)->automation_lane_mut(model::AutoParam::volume());
  lane.points = {{0, -1.0f}, {50, -2.0f}, {400, -3.0f}};
  Engine e(es.s);
  // A range that starts before 0 still counts in full, so everything moves back by 200. The points
  // at 0 and 50 would reach -200 and -150, both stop at 0, and the one that came first keeps its
  // -1.0. The one at 400 arrives at 200.
  EXPECT_EQ(run(e, "event.cut_time", {{"start", -200}, {"end", 0}}), (json{{"removed", 200}}));
  const auto& pts = e.session().track_by_id(track)->automation.front().points;
  const std::vector<model::AutomationPoint> want{{0, -1.0f}, {200, -3.0f}};
  EXPECT_EQ(pts, want);
}

}  // namespace
}  // namespace tempo_time_commands_test
}  // namespace ostrel::engine
