// The clip form of clip-group files, group audio registration, audio health
// issues, the instrument parameter errors and the list steps of clip moves.

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "ostrel/engine/record_helpers.hpp"
#include "ostrel/json/writer.hpp"

namespace record_helpers_test {

using namespace ostrel::engine;
namespace model = ostrel::model;
namespace json = ostrel::json;

namespace {

// Builds a clip whose name follows from its id, so id 7 is "c7", with a fixed length of 100.
// Fields not set here keep the model's defaults, which the JSON test below spells out, so a
// changed default shows up there.
model::Clip clip_at(std::uint64_t id, std::int64_t start) {
  model::Clip c;
  c.id = id;
  c.name = "c" + std::to_string(id);
  c.start = start;
  c.length = 100;
  return c;
}

// Reduces a list to its ids in list order, so one comparison checks both which clips are present
// and how they are ordered.
std::vector<std::uint64_t> ids_of(const std::vector<model::Clip>& clips) {
  std::vector<std::uint64_t> ids;
  for (const auto& c : clips) ids.push_back(c.id);
  return ids;
}

}  // namespace

// The first clip is compared as a whole text, which pins key order, the null of unset fields and
// the ".0" on whole floats. The later clips are searched for fragments, so a failure there prints
// the full text.
TEST(RecordHelpers, ClipFormWritesAllEighteenKeys) {
  model::Clip c = clip_at(7, 480);
  c.content = model::AudioContent{3, -10};
  json::TextWriter w;
  write_clip_json(w, c);
  EXPECT_EQ(w.text(),
            R"({"id":7,"name":"c7","start":480,"length":100,"content":{"Audio":{"source":3,"offset":-10}},)"
            R"("gain_db":0.0,"gain_env":[],"fade_in":{"len":0,"shape":"EqualPower","curvature":0.0},)"
            R"("fade_out":{"len":0,"shape":"EqualPower","curvature":0.0},"muted":false,"edit_locked":false,)"
            R"("time_locked":false,"rating":0,"sync_point":0,"color":null,"stretch":1.0,"group":null,"loop_id":null})");

  // The braces fill the note as pitch, velocity, release velocity, channel, start and length, and
  // the controller event as tick, channel, kind and value. The expected text names each number, so
  // swapped fields would show.
  c.content = model::MidiContent{{{{60, 100, 64, 1, 0, 960}}, {{5, 1, model::CtrlKind::poly_pressure(60), 30}}}};
  c.color = model::Rgb{1, 2, 3};
  c.group = 4;
  // An envelope point is written as a bare pair, [10,-1.5], not as an object with keys.
  c.gain_env = {{10, -1.5f}};
  // 0.1f has to come out as 0.1. Widened to double before printing, it would show the extra digits
  // of the nearest float.
  c.fade_out = {48, model::FadeShape::SCurve, 0.1f};
  json::TextWriter m;
  write_clip_json(m, c);
  const std::string text = m.text();
  EXPECT_NE(text.find(R"("content":{"Midi":{"sequence":{"notes":[{"pitch":60,"velocity":100,"release_velocity":64,)"
                      R"("channel":1,"start":0,"length":960}],"ctrls":[{"tick":5,"channel":1,"kind":{"PolyPressure":60},)"
                      R"("value":30}]}}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("gain_env":[[10,-1.5]])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("fade_out":{"len":48,"shape":"SCurve","curvature":0.1})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("color":[1,2,3],"stretch":1.0,"group":4,"loop_id":null})"), std::string::npos) << text;

  // The content writer also works by itself, giving the tagged object without the clip around it.
  json::TextWriter v;
  write_clip_content_json(v, model::VideoContent{9, 5});
  EXPECT_EQ(v.text(), R"({"Video":{"source":9,"offset":5}})");
}

// A group's audio file becomes a source named by its file stem, as every
// imported file is: the registration hands the whole file name to the store,
// which keeps the stem alone, so Kick_12.wav gives Kick_12 and a name with
// more dots loses only its last extension.
TEST(RecordHelpers, GroupAudioBecomesSourcesInOrder) {
  // Trailing slashes and "." parts are skipped, so "a/./" gives "a". A path that ends in "..", has
  // no name part or has a name that is not valid UTF-8 falls back to "clip group".
  const std::pair<std::string, std::string> names[] = {
      {"Drums Audio/Kick_12.wav", "Kick_12.wav"},
      {"Kick.wav", "Kick.wav"},
      {"Drums Audio/", "Drums Audio"},
      {"a/./", "a"},
      {"a/..", "clip group"},
      {"..", "clip group"},
      {"/", "clip group"},
      {"", "clip group"},
      {"dir/\xFF.wav", "clip group"},
  };
  for (const auto& [path, name] : names) EXPECT_EQ(group_audio_name(path), name) << path;

  model::Session session = model::new_session("S", 48000);
  // Source ids are drawn from next_id, so starting at 10 makes the three ids 10, 11 and 12 in file
  // order.
  session.next_id = 10;
  std::vector<std::pair<std::filesystem::path, ostrel::audio_io::DecodedAudio>> files;
  files.push_back({"G Audio/Kick_12.wav", {{{0.5f, -0.5f, 0.25f}}, 48000}});
  // This path has no usable file name, so the source takes the fallback name, yet its audio is
  // still registered with both channels.
  files.push_back({"G Audio/..", {{{0.1f}, {0.2f}}, 48000}});
  files.push_back({"G Audio/Snare.take2.wav", {{{0.5f}}, 48000}});
  auto ids = register_group_audio(session, std::move(files));
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (std::vector<std::uint64_t>{10, 11, 12}));
  ASSERT_EQ(session.sources.size(), 3u);
  EXPECT_EQ(session.sources[0].name, "Kick_12");
  EXPECT_EQ(session.sources[1].name, "clip group");
  EXPECT_EQ(session.sources[2].name, "Snare.take2");
  EXPECT_EQ(session.sources[1].channels, 2u);
  EXPECT_TRUE(session.sources[0].unsaved);
  // Decoded audio is kept in a map keyed by source id, apart from the source's own record.
  EXPECT_EQ(session.source_audio.count(10), 1u);
  EXPECT_EQ(session.source_audio.at(10)->audio.channels[0].size(), 3u);
}

// One issue has a known source and the other has none. The id is passed separately from the source
// pointer, so an issue can still name the id it looked for when no source exists.
TEST(RecordHelpers, HealthIssues) {
  model::Track track;
  track.id = 4;
  track.name = "Vox";
  model::Playlist playlist{"Vox.02", {}};
  model::Clip c = clip_at(9, 0);
  model::Source source;
  source.id = 3;
  source.path = "Audio Files/vox.wav";

  Json issues = Json::array();
  push_health_issue(issues, "missing_source", "relink it", track, playlist, false, c, 3, &source);
  push_health_issue(issues, "missing_source", "relink it", track, playlist, true, c, 77, nullptr);
  ASSERT_EQ(issues.size(), 2u);
  // The dumped keys stand in alphabetical order, not in the order of the arguments.
  EXPECT_EQ(issues[0].dump(),
            R"({"active":false,"clip":"c9","clip_id":9,"code":"missing_source","message":"relink it",)"
            R"("path":"Audio Files/vox.wav","playlist":"Vox.02","source_id":3,"track":"Vox","track_id":4})");
  // With a null source the path key stays present and holds null, while the id 77 is still
  // reported.
  EXPECT_TRUE(issues[1]["path"].is_null());
  EXPECT_EQ(issues[1]["source_id"], 77u);
  EXPECT_EQ(issues[1]["active"], true);
}

// Each row pairs a helper's error with its exact text. The command name is part of the message,
// and the sampler's own helper says "the sampler" where the general one quotes the instrument's
// name.
TEST(RecordHelpers, InstrumentParameterErrors) {
  const std::pair<CommandError, std::string> rows[] = {
      {instrument_has_no_param("mix.instrument", "synth_basic", "cutof"),
       "bad parameters for `mix.instrument`: `synth_basic` has no parameter `cutof`"},
      {param_must_be_number("mix.instrument", "gain"), "bad parameters for `mix.instrument`: `gain` must be a number"},
      {not_builtin_instrument("mix.instrument_param", "clap:org.x"),
       "bad parameters for `mix.instrument_param`: `clap:org.x` is not a built-in instrument"},
      {instrument_has_no_param("mix.instrument_param", "sampler", "q"),
       "bad parameters for `mix.instrument_param`: `sampler` has no parameter `q`"},
      {sampler_has_no_param("mix.sampler_load", "pitch"),
       "bad parameters for `mix.sampler_load`: the sampler has no parameter `pitch`"},
  };
  for (const auto& [error, text] : rows) {
    EXPECT_EQ(error.kind(), CommandError::Kind::BadParams);
    EXPECT_EQ(error.text(), text);
  }
}

TEST(RecordHelpers, ClipMoveListSteps) {
  std::vector<model::Clip> clips{clip_at(1, 0), clip_at(2, 10), clip_at(3, 20), clip_at(4, 30)};
  // Picked clips keep the order of the list, not of the ids: asking for 4, 2, 99 gives 2, 4, and
  // the unknown 99 is ignored. A copy goes in, so the list is still whole for the second split.
  auto [picked, rest] = split_clips_by_ids(std::vector<model::Clip>(clips), {4, 2, 99});
  EXPECT_EQ(ids_of(picked), (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(ids_of(rest), (std::vector<std::uint64_t>{1, 3}));
  auto [none, all] = split_clips_by_ids(std::vector<model::Clip>(clips), {});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ids_of(all), (std::vector<std::uint64_t>{1, 2, 3, 4}));

  // The earlier of two pairs for the same track wins.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> table{{5, 6}, {5, 7}, {8, 9}};
  // The output starts with one entry to show that the helper appends behind what is there, so the
  // checks below begin at index 1.
  std::vector<std::tuple<model::Clip, std::uint64_t, int>> out{{clip_at(0, 0), 1, -1}};
  tag_clips_with_track<int>({{clip_at(1, 0), 11}, {clip_at(2, 0), 22}}, 5, table, out);
  // Track 42 is not in the table, so its clip keeps 42 as the target track.
  tag_clips_with_track<int>({{clip_at(3, 0), 33}}, 42, table, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(std::get<0>(out[1]).id, 1u);
  EXPECT_EQ(std::get<1>(out[1]), 6u);
  EXPECT_EQ(std::get<2>(out[1]), 11);
  EXPECT_EQ(std::get<1>(out[2]), 6u);
  EXPECT_EQ(std::get<2>(out[2]), 22);
  EXPECT_EQ(std::get<1>(out[3]), 42u);
}

TEST(RecordHelpers, ShiftClipsSaturatesAndMovesTracks) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> table{{1, 2}, {1, 3}};
  // 1000 - 48000 would be negative, so that start is held at 0, while 96000 - 48000 gives 48000.
  // Track 1 maps to 2 by the first matching pair, and track 5, which has no pair, stays 5.
  auto back = shift_clips_with_tracks({{1, clip_at(10, 1000)}, {5, clip_at(11, 96000)}}, -48000, table);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].first, 2u);
  EXPECT_EQ(back[0].second.start, 0);
  EXPECT_EQ(back[1].first, 5u);
  EXPECT_EQ(back[1].second.start, 48000);
  EXPECT_EQ(back[1].second.id, 11u);
  EXPECT_EQ(back[1].second.length, 100);

  // Adding 10 to the largest start would overflow a signed integer, so the result stays at the
  // maximum.
  auto far = shift_clips_with_tracks({{1, clip_at(12, kMax)}}, 10, {});
  EXPECT_EQ(far[0].second.start, kMax);
  EXPECT_EQ(far[0].first, 1u);
  // The most negative shift is the other extreme, and the start again ends at 0.
  auto low = shift_clips_with_tracks({{1, clip_at(13, 5)}}, std::numeric_limits<std::int64_t>::min(), {});
  EXPECT_EQ(low[0].second.start, 0);
}
}  // namespace record_helpers_test
