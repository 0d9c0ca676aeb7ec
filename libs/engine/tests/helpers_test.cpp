/*
 * Checks the engine's small helpers for clips, names, paths, markers, notes and automation against
 * hand-computed results. Many of the helpers edit a vector in place or append to an output vector,
 * so the tests look at both what was taken and what was left. Much of the data sits exactly on a
 * range limit, because the helpers differ in whether an end counts as inside.
 */
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/helpers.hpp"

namespace helpers_test {

using namespace ostrel::engine;
namespace model = ostrel::model;

namespace {

model::Clip clip(std::uint64_t id, std::int64_t start, std::int64_t length) {
  model::Clip c;
  c.id = id;
  c.start = start;
  c.length = length;
  return c;
}

// Reduces a lane to its ids in order, so one comparison shows which clips survived and that their
// order did not change.
std::vector<std::uint64_t> ids(const std::vector<model::Clip>& clips) {
  std::vector<std::uint64_t> out;
  for (const auto& c : clips) out.push_back(c.id);
  return out;
}

}  // namespace

TEST(Helpers, ClipListEdits) {
  std::vector<model::Clip> clips{clip(1, 100, 100), clip(2, 100, 101), clip(3, 99, 100)};
  std::vector<Range64> ranges{{100, 200}};
  // A clip goes only if it lies wholly inside, and touching both limits still counts. Clip 1 fills
  // 100 to 200 exactly; clip 2 ends one sample late and clip 3 starts one early, so both stay.
  remove_clips_within_ranges(clips, ranges);
  EXPECT_EQ(ids(clips), (std::vector<std::uint64_t>{2, 3}));

  std::vector<model::Clip> lane{clip(1, 2000, 100), clip(2, 500, 100), clip(3, 4000, 2000)};
  std::vector<model::Clip> taken;
  // The taken clip is rebased to the range start, 2000 - 1000 = 1000. Clip 3 starts inside but
  // ends at 6000, so it is left whole rather than split.
  take_clips_within_range(lane, {1000, 5000}, taken);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].start, 1000);
  EXPECT_EQ(ids(lane), (std::vector<std::uint64_t>{2, 3}));

  std::vector<model::Clip> locks{clip(1, 0, 10), clip(2, 0, 10)};
  locks[0].time_locked = true;
  std::vector<std::pair<std::uint64_t, model::Clip>> moved;
  // Clip 1 is in the set but time-locked, so it stays behind. The 7 passed in is paired with each
  // clip taken, which records where it came from.
  take_unlocked_clips_in_set(locks, 7, {1, 2}, moved);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].first, 7u);
  EXPECT_EQ(moved[0].second.id, 2u);

  // A clip whose end saturates counts as ending at the largest position.
  auto max = std::numeric_limits<std::int64_t>::max();
  std::vector<model::Clip> far{clip(9, max - 5, 1000)};
  std::vector<Range64> to_end{{max - 10, max}};
  remove_clips_within_ranges(far, to_end);
  EXPECT_TRUE(far.empty());

  std::vector<model::Clip> spans{clip(1, 900, 300), clip(2, 1000, 100)};
  // Spans are trimmed to the range: 900 to 1200 becomes 900 to 1000. The clip starting at 1000 is
  // outside and leaves no empty span.
  auto got = unmuted_audio_spans(spans, {0, 1000});
  EXPECT_EQ(got, (std::vector<Range64>{{900, 1000}}));
}

TEST(Helpers, JsonArraysStringsAndLines) {
  // The parser stores 3.0 and 5e0 as floating-point numbers, so both are skipped even though they
  // are whole; negative numbers and numeric strings are skipped as well.
  EXPECT_EQ(json_u64_array(Json::parse(R"([1, -2, 3.0, "4", null, 5, 5e0])")), (std::vector<std::uint64_t>{1, 5}));
  EXPECT_EQ(json_string_array(Json::parse(R"(["a", 1, "b"])")), (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(sanitize_file_name("Mix/Bus: 1"), "Mix_Bus_ 1");
  EXPECT_EQ(sanitize_file_name("a\tb"), "a_b");
  EXPECT_EQ(sanitize_file_name("Caf\xC3\xA9 \xE6\xBC\xA2\xC2\xB2\xC2\xBD"), "Caf\xC3\xA9 \xE6\xBC\xA2\xC2\xB2\xC2\xBD");
  // The four bytes form one character and give one underscore, not four.
  EXPECT_EQ(sanitize_file_name("\xF0\x9F\x8E\xB8 riff"), "_ riff");
  // Outer spaces are trimmed first and leading dots after that. The order shows in the next check,
  // where the space uncovered by removing the dots remains.
  EXPECT_EQ(sanitize_file_name("  ..hidden  "), "hidden");
  EXPECT_EQ(sanitize_file_name(".. x"), " x");
  EXPECT_EQ(sanitize_file_name("..."), "untitled");
  EXPECT_EQ(sanitize_file_name(std::string(150, 'a')).size(), 100u);
  // Mended: 100 letters of three bytes each made names no file system here
  // accepts; the stem keeps whole letters up to 200 bytes.
  std::string han;
  for (int i = 0; i < 100; ++i) han += "\xE6\xBC\xA2";
  // 66 letters of three bytes make 198; a 67th would reach 201 and pass the limit of 200.
  EXPECT_EQ(sanitize_file_name(han), han.substr(0, 198));
  // Devanagari vowel signs are alphabetic: they stay.
  EXPECT_EQ(sanitize_file_name("\xE0\xA4\x97\xE0\xA5\x80\xE0\xA4\xA4"), "\xE0\xA4\x97\xE0\xA5\x80\xE0\xA4\xA4");

  // The result holds views into the text, so the text must outlive it, as a literal does. The
  // carriage return goes with the trimming.
  auto lines = nonempty_trimmed_lines("a\r\n\n  b  \n");
  EXPECT_EQ(lines, (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(nonempty_trimmed_lines("\n\n").empty());

  // Each pair is a group and its count. On a tie the later, larger group wins: 5 over 2, and 9
  // over 4.
  EXPECT_EQ(most_common_group({{3, 5}}), 3u);
  EXPECT_EQ(most_common_group({{2, 1}, {5, 1}}), 5u);
  EXPECT_EQ(most_common_group({{4, 2}, {7, 1}, {9, 2}}), 9u);
}

TEST(Helpers, SmallListEdits) {
  std::vector<model::OutputPath> outs{{"Out 1-2", 0, {}}, {"Out 3-4", 2, {}}};
  // The name matches without regard to case.
  remove_outputs_named(outs, "out 1-2");
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].name, "Out 3-4");

  std::vector<model::MemoryLocation> marks(2);
  marks[0].start = 1000;
  marks[1].start = 2000;
  remove_markers_in_range(marks, {1000, 2000});
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].start, 2000);

  std::vector<model::Note> notes(3);
  for (int i = 0; i < 3; ++i) notes[i].pitch = static_cast<std::uint8_t>(60 + i);
  // The repeated 0 removes one note, not two, and 9 is past the end and ignored. Pitch 61
  // therefore moves to the front.
  std::vector<std::uint64_t> idx{0, 0, 9};
  remove_notes_at_indices(notes, idx);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].pitch, 61);

  // Paths are compared as text after evening out slashes, doubled separators and "." parts. A
  // leading slash still matters.
  EXPECT_TRUE(same_file_path("C:/media/a.wav", "C:\\media\\a.wav"));
  EXPECT_TRUE(same_file_path("/m//a/./b.wav", "/m/a/b.wav"));
  EXPECT_FALSE(same_file_path("/m/a.wav", "m/a.wav"));

  model::Track t;
  t.name = "Lead Vox";
  // Take numbers are padded to at least two digits; longer ones are not cut.
  EXPECT_EQ(take_file_path("/s", t, 7).string(), "/s/Audio Files/Lead Vox_07.wav");
  EXPECT_EQ(take_file_path("/s", t, 123).string(), "/s/Audio Files/Lead Vox_123.wav");

  // The second number of each pair is an index into the new ids. Index 5 is past the end, so group
  // 11 is dropped.
  EXPECT_EQ(remap_group_sources({{10, 0}, {11, 5}, {12, 1}}, std::vector<std::uint64_t>{100, 101}),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10, 100}, {12, 101}}));
}

TEST(Helpers, ClipClearChecks) {
  model::Session s = model::default_session();
  auto id = *s.add_track(model::TrackKind::Audio, model::ChannelFormat());
  model::Track& t = *s.track_by_id(id);
  t.playlists.push_back(model::Playlist{"alt", {}});
  model::Clip a = clip(5, 0, 10);
  a.content = model::AudioContent{7, 0};
  model::Clip m = clip(6, 0, 10);
  m.content = model::MidiContent{};
  // The clips go into the second playlist, so a search that looked at just the first would find
  // nothing.
  t.playlists[1].clips = {a, m};
  model::Source src;
  src.id = 7;
  s.sources.push_back(src);

  EXPECT_EQ(clip_ids_using_source(s.tracks, 7), std::vector<std::uint64_t>{5});
  EXPECT_EQ(all_clip_ids(s.tracks), (std::vector<std::uint64_t>{5, 6}));
  // One unknown id fails the whole lookup, even though 7 exists, and the error names that id.
  EXPECT_EQ(lookup_named_sources({3, 7}, s.sources).error().text(),
            "bad parameters for `clip.clear`: no audio file with id 3");
  EXPECT_EQ(lookup_named_sources({7}, s.sources).value().size(), 1u);
  // Clips named by id come first, followed by those using a named source, here clip 5 through
  // source 7.
  EXPECT_EQ(clear_clip_id_list({6}, {7}, s.tracks), (std::vector<std::uint64_t>{6, 5}));
}

TEST(Helpers, AutomationLanesAndPoints) {
  using model::AutoParam;
  std::vector<model::AutomationLane> lanes{
      {AutoParam::trim(), {}, true},
      {AutoParam::plugin(255, "Trim"), {}, true},
      {AutoParam::plugin(0, "trim"), {}, true},
      {AutoParam::volume(), {}, true},
  };
  // One lane goes. A plugin parameter that merely bears the same name is not enough to be removed.
  remove_trim_lanes(lanes);
  EXPECT_EQ(lanes.size(), 3u);
  remove_volume_lanes(lanes);
  EXPECT_EQ(lanes.size(), 2u);

  std::vector<model::AutomationPoint> pts{{1000, 1.0f}, {1500, 2.0f}, {2000, 3.0f}};
  // The point at 2000 is outside this half-open range, yet `envelope_points_outside` below counts
  // it as inside, so the two calls are not exact complements.
  EXPECT_EQ(automation_points_in_range(pts, {1000, 2000}).size(), 2u);
  auto rebased = automation_points_in_range_rebased(pts, {1000, 2000}, 1000);
  EXPECT_EQ(rebased[1].at, 500);
  std::vector<model::AutomationPoint> outside;
  envelope_points_outside(std::vector<model::AutomationPoint>(pts), {1000, 2000}, outside);
  EXPECT_TRUE(outside.empty());

  std::vector<LanePointMove> moves;
  auto max = std::numeric_limits<std::int64_t>::max();
  std::vector<model::AutomationPoint> far{{max - 1, 1.0f}};
  // The origin is subtracted from the position. Taking the smallest integer from max - 1 would
  // overflow, so the result is held at the largest position.
  collect_lane_points_for_move(far, AutoParam::volume(), {0, max}, std::numeric_limits<std::int64_t>::min(), moves);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].at, max);

  std::vector<model::AutomationLane> all{{AutoParam::volume(), {}, true},
                                         {AutoParam::pan(0), {}, true},
                                         {AutoParam::mute(), {}, true},
                                         {AutoParam::send_mute(1), {}, true},
                                         {AutoParam::pan(1), {}, false}};
  EXPECT_EQ(automation_params_for_all(all, false).size(), 2u);
  EXPECT_EQ(automation_params_for_all(all, true).size(), 1u);
}
}  // namespace helpers_test
