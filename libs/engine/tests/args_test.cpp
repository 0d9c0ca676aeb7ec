/*
 * Checks how JSON command parameters become tracks, clips, positions, ranges and scalars, partly
 * by calling the resolvers directly and partly by running commands on an engine. Three outcomes
 * are kept apart: a value, a missing key that falls back to a default or to the selection, and an
 * error whose text is compared word for word. The fixture holds a session and an engine built from
 * it; a test edits the session, then calls reload() before it resolves again. The tests that run
 * commands also compare snapshots, so a refusal has to leave the session as it was.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/demo_session.hpp"

namespace args_test {

using namespace ostrel::engine;
namespace model = ostrel::model;

namespace {

// Tracks "Drums" (id a), "Bass" (id b), "3" (id c) in that order.
struct ArgsFixture : ::testing::Test {
  model::Session s = model::default_session();
  std::uint64_t drums = 0, bass = 0, three = 0;
  // Empty until SetUp has added the tracks, so the engine is built from a session that already has
  // them.
  std::optional<Engine> engine;

  void SetUp() override {
    auto stereo = model::ChannelFormat(model::ChannelFormat::Layout::Stereo);
    drums = *s.add_track(model::TrackKind::Audio, stereo, "Drums");
    bass = *s.add_track(model::TrackKind::Audio, stereo, "Bass");
    three = *s.add_track(model::TrackKind::Audio, stereo, "3");
    engine.emplace(s, ostrel::engine::testing::test_commands());
  }
  // Replaces the engine with one built from `s` as it is now. Tests call it after changing `s` and
  // before the next resolve.
  void reload() { engine.emplace(s, ostrel::engine::testing::test_commands()); }

  // Success gives "ok", so a parameter accepted by mistake shows up as a text mismatch and not as
  // a read of an error that is not there.
  std::string track_error(const Json& p) {
    auto r = resolve_track_arg(*engine, "x.y", p, "track");
    return r ? "ok" : r.error().text();
  }
};

// Sets just the id and the place on the timeline; the clip covers `start` up to, but not
// including, `start + length`.
model::Clip clip(std::uint64_t id, std::int64_t start, std::int64_t length) {
  model::Clip c;
  c.id = id;
  c.start = start;
  c.length = length;
  return c;
}

}  // namespace

TEST_F(ArgsFixture, SingleTrack) {
  // An absent key is a success that holds no track, which leaves the choice of a fallback to the
  // caller.
  EXPECT_EQ(resolve_track_arg(*engine, "x.y", Json::object(), "track").value(), std::nullopt);
  EXPECT_EQ(resolve_track_arg(*engine, "x.y", Json{{"track", bass}}, "track").value(), bass);
  // Names match without regard to case: "bass" finds "Bass".
  EXPECT_EQ(resolve_track_arg(*engine, "x.y", Json{{"track", "bass"}}, "track").value(), bass);
  EXPECT_EQ(resolve_track_arg(*engine, "x.y", Json{{"track", "3"}}, "track").value(), three);  // a name, not an id
  // A well-formed id or name that finds nothing gets its own message, different from the one for a
  // value of the wrong type below.
  EXPECT_EQ(track_error(Json{{"track", 999}}), "bad parameters for `x.y`: no track with id 999");
  EXPECT_EQ(track_error(Json{{"track", "Keys"}}), "bad parameters for `x.y`: no track named `Keys`");
  // 3.0 is refused although its value is whole, because JSON stores it as a float. The array is
  // refused even though it holds a valid id.
  for (const Json& v : {Json(3.0), Json(-1), Json(true), Json::array({bass}), Json::object()}) {
    EXPECT_EQ(track_error(Json{{"track", v}}), "bad parameters for `x.y`: `track` must be a track id or name");
  }
  // A null names no track, like an absent key.
  EXPECT_EQ(resolve_track_arg(*engine, "x.y", Json{{"track", nullptr}}, "track").value(), std::nullopt);
}

TEST_F(ArgsFixture, TrackListsAndSelection) {
  auto list = [&](const Json& p) { return resolve_tracks_or_selection(*engine, "x.y", p); };
  // Ids and names may be mixed, and the three entries name one track, so it comes back once.
  EXPECT_EQ(list(Json{{"tracks", {bass, "Bass", bass}}}).value(), std::vector<std::uint64_t>{bass});
  // The caller's order is kept; `three` was added to the session last but stays first here.
  EXPECT_EQ(list(Json{{"tracks", {three, drums}}}).value(), (std::vector<std::uint64_t>{three, drums}));
  // An empty list is an answer, not an omission: it succeeds with no tracks.
  EXPECT_TRUE(list(Json{{"tracks", Json::array()}}).value().empty());
  // The message shows the element as JSON, which is why the name `Keys` below keeps its double
  // quotes.
  EXPECT_EQ(list(Json{{"tracks", {7}}}).error().text(), "bad parameters for `x.y`: unknown track 7");
  EXPECT_EQ(list(Json{{"tracks", {true}}}).error().text(), "bad parameters for `x.y`: unknown track true");
  EXPECT_EQ(list(Json{{"tracks", {"Keys"}}}).error().text(), "bad parameters for `x.y`: unknown track \"Keys\"");
  // A `tracks` that is no list fails instead of being passed over for `track`
  // (mended: it used to act on tracks the caller never named).
  EXPECT_EQ(list(Json{{"tracks", 5}, {"track", drums}}).error().text(),
            "bad parameters for `x.y`: `tracks` must be an array of track ids or names");
  // Null counts as absent, so `track` is used, while the 5 above stops the call before `track`
  // matters.
  EXPECT_EQ(list(Json{{"tracks", nullptr}, {"track", drums}}).value(), std::vector<std::uint64_t>{drums});
  // This stricter resolver turns the empty list, which resolve_tracks_or_selection accepts, into
  // an error.
  EXPECT_EQ(resolve_tracks_arg(*engine, "x.y", Json{{"tracks", Json::array()}}).error().text(),
            "bad parameters for `x.y`: no tracks: pass `track`/`tracks` or select tracks");

  // Id 12345 names no track and is dropped from the fallback. The rest come back in the order the
  // tracks were added, not in the order of the selection.
  s.edit.selected_tracks = {three, 12345, drums};
  reload();
  EXPECT_EQ(list(Json::object()).value(), (std::vector<std::uint64_t>{drums, three}));
}

TEST_F(ArgsFixture, ClipsFallBackToSelectionThenEditRange) {
  auto targets = [&](const Json& p) { return resolve_clips_arg(*engine, "x.y", p).value(); };
  auto error = [&](const Json& p) { return resolve_clips_arg(*engine, "x.y", p).error().text(); };
  // Mended: an element that is no id fails rather than being skipped.
  EXPECT_EQ(error(Json{{"clips", {"a", 12, -3}}}), "bad parameters for `x.y`: `clips` must be an array of clip ids");
  // An empty list succeeds with no targets, and so does an id that names no clip on the next line.
  EXPECT_TRUE(targets(Json{{"clips", Json::array()}, {"clip", 5}}).empty());
  EXPECT_TRUE(targets(Json{{"clip", 5}}).empty());

  auto& clips = s.track_by_id(drums)->playlists[0].clips;
  // Placed around the edges of the range 1000 to 2000 set below. Clip 1 starts at 2000, the
  // excluded end. Clip 2 covers 500 to 1001 and overlaps by one sample. Clip 3 ends at 1000 and
  // only touches the start. Clip 4 begins exactly on the start. So the range takes clips 2 and 4.
  clips = {clip(1, 2000, 10), clip(2, 500, 501), clip(3, 500, 500), clip(4, 1000, 5)};
  s.edit.selected_tracks = {drums};
  s.edit.selection = {1000, 2000};
  reload();
  EXPECT_EQ(targets(Json{{"clip", 4}}), std::vector<std::uint64_t>{4});
  // Explicit ids win over the edit range, which holds neither of these clips, and they keep the
  // caller's order.
  EXPECT_EQ(targets(Json{{"clips", {3, 1}}}), (std::vector<std::uint64_t>{3, 1}));
  // Shared decision: an id that names no clip is skipped without error.
  EXPECT_EQ(targets(Json{{"clips", {3, 12, 3}}}), (std::vector<std::uint64_t>{3, 3}));
  // With Keep the unknown id 12 stays in the result, for callers that deal with such ids
  // themselves.
  EXPECT_EQ(resolve_clips_arg(*engine, "x.y", Json{{"clips", {3, 12}}}, UnknownClipIds::Keep).value(),
            (std::vector<std::uint64_t>{3, 12}));
  EXPECT_EQ(targets(Json::object()), (std::vector<std::uint64_t>{2, 4}));
  // An empty range acts as a point. Position 1000 lies inside clip 2 (500 to 1001) and on the
  // start of clip 4, but clip 3 has already ended there.
  s.edit.selection = {1000, 1000};
  reload();
  EXPECT_EQ(targets(Json::object()), (std::vector<std::uint64_t>{2, 4}));
  // Selected clips come before the edit range: clip 3 is returned although it does not reach into
  // the range, and the unknown id 9 is dropped.
  s.edit.selected_clips = {9, 3};
  reload();
  EXPECT_EQ(targets(Json::object()), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(targets(Json{{"clips", nullptr}, {"clip", nullptr}}), (std::vector<std::uint64_t>{3}));
}

// Target keys of a type that names nothing fail as argument errors do,
// through the real commands: nothing changes, the selection included
// (mended: they used to fall back on the selection and answer ok). Absent
// keys and null keep the selection fallback.
TEST_F(ArgsFixture, TargetKeysOfTheWrongTypeFailAndNullKeepsTheSelection) {
  // The id is drawn from the session itself, so it cannot clash with the ids of the tracks.
  model::Clip c = clip(*s.new_id(), 0, 100);
  const std::uint64_t clip_id = c.id;
  s.track_by_id(drums)->playlists[0].clips.push_back(c);
  // Both selections are filled so that a wrong fallback would have a track or clip to act on and
  // the snapshot check could notice it.
  s.edit.selected_tracks = {drums};
  s.edit.selected_clips = {clip_id};
  Engine real(s);
  const std::string tracks_text = "`tracks` must be an array of track ids or names";
  const std::string clips_text = "`clips` must be an array of clip ids";
  const std::string clip_text = "`clip` must be a clip id";
  const std::string track_text = "`track` must be a track id or name";
  // `message` is the part after the common prefix; the loop puts the command name in front of it.
  struct Row {
    const char* command;
    Json params;
    std::string message;
  };
  // The `mix.mute` row that also passes a valid `track` shows that a bad `tracks` is not skipped
  // in favour of another key. The string "7" fails for `clip` because clips, unlike tracks, cannot
  // be given by name.
  const Row rows[] = {
      {"mix.mute", {{"tracks", "../../etc/passwd"}, {"value", true}}, tracks_text},
      {"mix.mute", {{"tracks", 5}, {"value", true}}, tracks_text},
      {"mix.mute", {{"tracks", true}, {"track", drums}, {"value", true}}, tracks_text},
      {"mix.volume", {{"tracks", "NaN"}, {"db", -6}}, tracks_text},
      {"track.pin", {{"tracks", Json::object()}}, tracks_text},
      {"mix.mute", {{"track", Json::object()}, {"value", true}}, track_text},
      {"mix.mute", {{"track", -1}, {"value", true}}, track_text},
      {"clip.edit_lock", {{"clips", "Infinity"}}, clips_text},
      {"clip.edit_lock", {{"clips", 7}}, clips_text},
      {"clip.gain", {{"clips", Json::object()}, {"db", -6}}, clips_text},
      {"edit.select", {{"clips", "all"}}, clips_text},
      {"clip.edit_lock", {{"clip", "7"}}, clip_text},
      {"clip.edit_lock", {{"clip", -1}}, clip_text},
      {"clip.edit_lock", {{"clip", 2.5}}, clip_text},
      {"clip.edit_lock", {{"clip", Json::array({clip_id})}}, clip_text},
  };
  for (const Row& r : rows) {
    const auto before = real.snapshot();
    auto result = real.execute(r.command, r.params);
    // Has to be an ASSERT: the next line reads the error, which exists only if the command failed.
    ASSERT_FALSE(result) << r.command << " " << r.params.dump();
    EXPECT_EQ(result.error().text(), fmt::format("bad parameters for `{}`: {}", r.command, r.message)) << r.params.dump();
    EXPECT_EQ(real.snapshot(), before) << r.command << " " << r.params.dump();
  }

  // Asks the engine for its session at each use, so no check reads a reference taken before a
  // command ran.
  const auto& now = [&]() -> const model::Session& { return real.session(); };
  ASSERT_TRUE(real.execute("mix.mute", {{"tracks", nullptr}, {"value", true}}));
  EXPECT_TRUE(now().track_by_id(drums)->mixer.mute);
  // Drums is the only selected track, so an unmuted Bass shows that null meant the selection and
  // not every track.
  EXPECT_FALSE(now().track_by_id(bass)->mixer.mute);
  // Sets the mute back as well as testing the absent key; otherwise the next check for a muted
  // track would pass on the old state.
  ASSERT_TRUE(real.execute("mix.mute", {{"value", false}}));
  EXPECT_FALSE(now().track_by_id(drums)->mixer.mute);
  // A null `track` too: it used to fail where a null `tracks` or `clip` acts on the selection.
  ASSERT_TRUE(real.execute("mix.mute", {{"track", nullptr}, {"value", true}}));
  EXPECT_TRUE(now().track_by_id(drums)->mixer.mute);
  EXPECT_FALSE(now().track_by_id(bass)->mixer.mute);
  ASSERT_TRUE(real.execute("mix.mute", {{"track", nullptr}, {"tracks", nullptr}, {"value", false}}));
  EXPECT_FALSE(now().track_by_id(drums)->mixer.mute);
  ASSERT_TRUE(real.execute("clip.edit_lock", {{"clips", nullptr}, {"clip", nullptr}, {"value", true}}));
  EXPECT_TRUE(now().find_clip(clip_id)->edit_locked);
  ASSERT_TRUE(real.execute("clip.edit_lock", {{"value", false}}));
  EXPECT_FALSE(now().find_clip(clip_id)->edit_locked);
}

// Every element of `clips` must be a clip id, through the real commands with
// clips selected. Mended: elements that were no ids used to be skipped, so a
// command answered ok, acted on the rest or on nothing and still added its
// undo step. Shared decision: an id that names no clip is skipped without
// error, so naming it beside known clips, or alone, does what leaving it out
// does and counts nothing.
TEST(ClipIdArguments, ElementsThatAreNoIdsFailAndUnknownIdsAreSkipped) {
  model::Session demo = build_demo_session();
  std::vector<std::uint64_t> audio;
  std::uint64_t midi_clip = 0;
  for (const auto& t : demo.tracks) {
    // front() below needs a clip to exist, so tracks without a playlist or with an empty first
    // playlist are passed over.
    if (t.playlists.empty() || t.playlists[0].clips.empty()) continue;
    const model::Clip& c = t.playlists[0].clips.front();
    if (std::holds_alternative<model::AudioContent>(c.content)) audio.push_back(c.id);
    if (!midi_clip && std::holds_alternative<model::MidiContent>(c.content)) midi_clip = c.id;
  }
  // The grouping and spacing rows need two audio clips and the `event` rows a MIDI clip; 0 means
  // none was found.
  ASSERT_TRUE(audio.size() >= 2 && midi_clip);
  const std::uint64_t audio_clip = audio[0];
  demo.edit.selected_clips = {audio_clip, midi_clip};
  Engine e(demo);

  struct Row {
    const char* command;
    Json params;
    Json valid;  // clips the command takes
  };
  // Each row ends by running its command on the shared engine `e`, so the next row starts from the
  // session this one left. Moving a row, such as `clip.ungroup` ahead of `clip.group`, changes
  // what it is tested on.
  const Row rows[] = {
      {"edit.mute_clips", Json::object(), audio_clip},
      {"clip.color", {{"color", {200, 10, 10}}}, audio_clip},
      {"clip.edit_lock", Json::object(), audio_clip},
      {"clip.time_lock", Json::object(), audio_clip},
      {"clip.rating", {{"rating", 3}}, audio_clip},
      {"clip.rename", {{"name", "Renamed"}}, audio_clip},
      {"clip.gain", {{"db", -6}}, audio_clip},
      {"clip.gain_bypass", Json::object(), audio_clip},
      {"clip.gain_nudge_up", Json::object(), audio_clip},
      {"clip.gain_nudge_down", Json::object(), audio_clip},
      {"clip.bring_to_front", Json::object(), audio_clip},
      {"clip.send_to_back", Json::object(), audio_clip},
      {"clip.group", Json::object(), {audio[0], audio[1]}},
      {"clip.ungroup", Json::object(), audio_clip},
      {"clip.regroup", Json::object(), {audio[0], audio[1]}},
      {"clip.loop", Json::object(), audio_clip},
      {"clip.unloop", Json::object(), audio_clip},
      {"clip.capture", Json::object(), audio_clip},
      {"clip.identify_sync_point", Json::object(), audio_clip},
      {"clip.remove_sync_point", Json::object(), audio_clip},
      {"clip.quantize_to_grid", Json::object(), audio_clip},
      {"clip.remove_warp", Json::object(), audio_clip},
      {"clip.remove_pitch_shift", Json::object(), audio_clip},
      {"clip.elastic_properties", Json::object(), audio_clip},
      {"clip.effects_bypass", Json::object(), audio_clip},
      {"edit.nudge", {{"by", 480}}, audio_clip},
      {"edit.space_clips", Json::object(), {audio[0], audio[1]}},
      {"edit.trim_to_file_boundaries", Json::object(), audio_clip},
      {"event.quantize", Json::object(), midi_clip},
      {"event.transpose", {{"semitones", 2}}, midi_clip},
      {"event.remove_duplicate_notes", Json::object(), midi_clip},
      {"edit.select", Json::object(), audio_clip},
  };
  const std::string not_ids = "`clips` must be an array of clip ids";
  // Null is refused as an element, although null as the whole value of `clips` counts as absent.
  const Json bad_kinds[] = {2.5, -1, Json::array({1}), "4", 1e30, nullptr, true, Json::object()};
  for (const Row& row : rows) {
    auto expect_refused = [&](const Json& params, const std::string& message) {
      const auto before = e.snapshot();
      // The undo depth is compared besides the snapshot, so a refused command that still added an
      // undo step is caught.
      const std::size_t undo = e.undo_stack().size();
      auto r = e.execute(row.command, params);
      ASSERT_FALSE(r) << row.command << " " << params.dump() << " answered " << r->dump();
      EXPECT_EQ(r.error().text(), fmt::format("bad parameters for `{}`: {}", row.command, message)) << params.dump();
      EXPECT_EQ(e.snapshot(), before) << row.command << " " << params.dump();
      EXPECT_EQ(e.undo_stack().size(), undo) << row.command << " " << params.dump();
    };
    for (const Json& kind : bad_kinds) {
      Json p = row.params;
      p["clips"] = Json::array({kind});
      expect_refused(p, not_ids);
      // The bad element now follows a valid id: the whole list must fail, not just the part that
      // is wrong.
      p["clips"] = Json::array({row.valid.is_array() ? row.valid[0] : row.valid, kind});
      expect_refused(p, not_ids);
    }
    // The same command with and without the unknown id, each on its own
    // engine from the same session: the same answer and the same session.
    auto same_as = [&](Json with, Json without) {
      Engine a(e.session()), b(e.session());
      auto got = a.execute(row.command, with);
      auto want = b.execute(row.command, without);
      // Both may fail, as long as they fail alike. The check comes before the branch because
      // `*want` and `want.error()` are valid only when both results are of the same kind.
      ASSERT_EQ(got.has_value(), want.has_value()) << row.command << " " << with.dump();
      if (got) {
        EXPECT_EQ(*got, *want) << row.command << " " << with.dump();
      } else {
        EXPECT_EQ(got.error().text(), want.error().text()) << row.command << " " << with.dump();
      }
      EXPECT_TRUE(a.session() == b.session()) << row.command << " " << with.dump();
      EXPECT_EQ(a.undo_stack().size(), b.undo_stack().size()) << row.command << " " << with.dump();
    };
    const Json valid = row.valid.is_array() ? row.valid : Json::array({row.valid});
    // The selection stores its clip list as given; every other command acts
    // as if an unknown id were not there.
    if (std::string_view(row.command) != "edit.select") {
      Json with = row.params, without = row.params;
      with["clips"] = valid;
      with["clips"].push_back(99999);
      without["clips"] = valid;
      same_as(with, without);
      with["clips"] = Json::array({99999});
      without["clips"] = Json::array();
      same_as(with, without);
      // `clips` is removed so that the single `clip` key is what names the unknown id; `without`
      // keeps its empty list for comparison.
      with.erase("clips");
      with["clip"] = 99999;
      same_as(with, without);
    }
    // The clip it names is taken.
    Json p = row.params;
    p["clips"] = valid;
    // Runs on `e` itself, not on a throwaway engine, so its change carries over to the rows that
    // follow.
    auto taken = e.execute(row.command, p);
    EXPECT_TRUE(taken) << row.command << ": " << taken.error().text();
  }
}

TEST_F(ArgsFixture, Positions) {
  // Folds the three outcomes into one string: the error text, "none" for no position, or the
  // sample number.
  auto pos = [&](const Json& v) -> std::string {
    auto r = parse_position_arg(*engine, "x.y", Json{{"at", v}}, "at");
    if (!r) return r.error().text();
    return r->has_value() ? std::to_string(**r) : "none";
  };
  // Halves round away from zero, in both directions.
  EXPECT_EQ(pos(2.5), "3");
  EXPECT_EQ(pos(-2.5), "-3");
  // 1.5 seconds at 48000 samples per second is 72000.
  EXPECT_EQ(pos(Json{{"seconds", 1.5}}), "72000");
  // Large positions are held at 2^40 = 1099511627776. The next value is beyond the signed 64-bit
  // range and has to reach the same ceiling, not wrap to -1.
  EXPECT_EQ(pos(99999999999999ll), "1099511627776");
  EXPECT_EQ(pos(18446744073709551615ull), "1099511627776");
  EXPECT_EQ(pos(std::nan("")), "0");
  EXPECT_EQ(pos("samples:480"), "480");
  // A string that cannot be parsed is quoted in the error, while a value of the wrong type gets
  // the list of accepted forms.
  EXPECT_EQ(pos("foo:1"), "bad parameters for `x.y`: cannot parse position `foo:1`");
  EXPECT_EQ(pos(true), "bad parameters for `x.y`: `at` must be samples, {seconds}, or a time string");
  EXPECT_EQ(pos(Json{{"secs", 1}}), "bad parameters for `x.y`: `at` must be samples, {seconds}, or a time string");
  EXPECT_EQ(parse_position_arg(*engine, "x.y", Json::object(), "at").value(), std::nullopt);
}

TEST_F(ArgsFixture, Ranges) {
  auto range = [&](const Json& p) -> std::string {
    auto r = parse_range_args(*engine, "x.y", p);
    if (!r) return r.error().text();
    return std::to_string(r->first) + "," + std::to_string(r->second);
  };
  // 100 + (-40) = 60, and the two ends are then put in order, giving 60,100.
  EXPECT_EQ(range(Json{{"start", 100}, {"length", -40}}), "60,100");
  // `end` wins over `length`, which would have given 100,105; an end before the start is swapped.
  EXPECT_EQ(range(Json{{"start", 100}, {"end", 40}, {"length", 5}}), "40,100");
  EXPECT_EQ(range(Json{{"start", 100}}), "100,100");
  // A bad `end` fails even though no `start` is given to use it with.
  EXPECT_EQ(range(Json{{"end", true}}), "bad parameters for `x.y`: `end` must be samples, {seconds}, or a time string");
  s.edit.selection = {7, 9};
  reload();
  // Without `start` the range comes from the edit selection, and a valid `end` on its own is
  // ignored.
  EXPECT_EQ(range(Json{{"end", 100}}), "7,9");
}

TEST(Args, ScalarsAndNoteLengths) {
  Json p{{"b", true}, {"n", "x"}, {"big", 18446744073709551615ull}, {"f", -2.5}, {"s", "hi"}};
  EXPECT_TRUE(param_bool_or(p, "b", false));
  // The fallback is the opposite of what a plain false would give, so this shows that a
  // non-boolean yields the default.
  EXPECT_TRUE(param_bool_or(p, "n", true));
  // An unsigned value too large for a signed 64-bit integer is held at the maximum instead of
  // turning negative.
  EXPECT_EQ(param_i64_or(p, "big", 0), 9223372036854775807);
  EXPECT_EQ(param_i64_or(p, "f", 0), -3);
  EXPECT_EQ(param_i64_or(p, "s", 11), 11);
  EXPECT_EQ(param_str(p, "s"), "hi");
  EXPECT_EQ(param_str(Json::array(), "s"), std::nullopt);

  // A whole note is 3840 ticks, so 1/8 is 480 and its triplet 480 * 2 / 3 = 320. Numbers are held
  // between 1 and 61440, which is 16 whole notes. "1/3", 2.5, true and "1/4T" return the default
  // 480: the capital T is not read as a triplet, which would be 640.
  struct {
    Json v;
    std::int64_t ticks;
  } rows[] = {{" 1/8t ", 320}, {"1/3", 480}, {0, 1}, {-5, 1}, {100000, 61440}, {2.5, 480}, {true, 480},
              {"bar", 3840}, {"1/16", 240}, {"1/4T", 480}};
  for (const auto& r : rows) EXPECT_EQ(note_length_param(&r.v, 480), r.ticks) << r.v.dump();
  // A null pointer stands for an absent parameter; the default here differs from the 480 above to
  // show that the argument is what comes back.
  EXPECT_EQ(note_length_param(nullptr, 240), 240);
}
}  // namespace args_test
