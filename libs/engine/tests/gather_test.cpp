/*
 * Builds small sessions, clips, tracks and JSON values in memory and checks what the engine's
 * gathering and clip-editing functions give back for them. The gathering tests mostly pass in a
 * list and compare the returned one, which pins down filtering, order, clamping and which ends of
 * a range count. The clip-edit tests check changed or divided clips instead; in the session-based
 * one each edit works on the lane the edit before it left, so its steps cannot be reordered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/gather.hpp"

namespace gather_test {

using namespace ostrel::engine;
namespace model = ostrel::model;

namespace {

// The clip covers `start` up to but not including `start + length`. Content, fades and sync point
// keep their defaults, so a test sets just the ones it is about.
model::Clip clip(std::uint64_t id, std::int64_t start, std::int64_t length) {
  model::Clip c;
  c.id = id;
  c.start = start;
  c.length = length;
  return c;
}

// `folder` is the id of the enclosing folder track, not an index, so a track may name a folder
// that stands later in the list. Left out, the track sits at the top level.
model::Track track(std::uint64_t id, std::optional<std::uint64_t> folder = std::nullopt) {
  model::Track t;
  t.id = id;
  t.folder = folder;
  t.playlists.push_back({});
  return t;
}

}  // namespace

TEST(Gather, FolderChains) {
  model::Session s = model::default_session();
  s.tracks = {track(1), track(2, 1), track(3, 2), track(4)};
  std::vector<std::uint64_t> req{2, 3, 4};
  // Track 3 drops out because its folder, track 2, is requested too; track 2 stays because its own
  // folder, track 1, is not.
  EXPECT_EQ(tracks_not_within(req, s), (std::vector<std::uint64_t>{2, 4}));
  std::vector<std::uint64_t> twice{4, 4};
  // A repeated id does not count as being within itself, and duplicates are passed through rather
  // than merged.
  EXPECT_EQ(tracks_not_within(twice, s), (std::vector<std::uint64_t>{4, 4}));
  EXPECT_EQ(track_with_members(s.tracks, 1).size(), 3u);

  // A loop of folders ends the walk instead of hanging.
  s.tracks = {track(1, 2), track(2, 1), track(3, 1)};
  EXPECT_EQ(track_with_members(s.tracks, 1).size(), 3u);

  // Shown tracks only: not hidden and in no closed folder at any depth.
  s.tracks = {track(1), track(2, 1), track(3, 2), track(4), track(5)};
  s.tracks[0].folder_open = false;
  s.tracks[4].hidden = true;
  // Closing track 1 hides its members 2 and 3 but not the folder row itself, so 1 and 4 remain;
  // track 5 goes because of its own flag.
  auto shown = tracks_for_clip_move(s.tracks, true);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]->id, 1u);
  EXPECT_EQ(shown[1]->id, 4u);
  EXPECT_EQ(tracks_for_clip_move(s.tracks, false).size(), 5u);

  // Deeper than 64 levels: stops after 64 ancestors.
  std::vector<model::Track> deep;
  for (std::uint64_t i = 1; i <= 100; ++i) deep.push_back(track(i, i == 1 ? std::nullopt : std::optional(i - 1)));
  // deep[99] has id 100, so its 64 nearest ancestors are 99 down to 36: id 40 is found, while id
  // 1, the 99th ancestor, lies past the limit.
  EXPECT_FALSE(is_nested_in(deep, deep[99], 1));
  EXPECT_TRUE(is_nested_in(deep, deep[99], 40));
}

TEST(Gather, ClipsAndSpans) {
  std::vector<model::Clip> lane{clip(1, 0, 100), clip(2, 150, 100), clip(3, 300, 50)};
  lane[1].fade_in.len = 80;
  lane[1].sync_point = 70;
  // The pattern repeats with its gaps kept: copies fall at 1000 to 1100 and 1150 to 1250, and the
  // second is cut at 1200, leaving 50 samples. Its fade of 80 shrinks to the new length, while the
  // sync point at 70, now past the end, resets to 0 instead of being clamped.
  auto filled = repeat_fill_clips(lane, 1000, 1200);
  ASSERT_EQ(filled.size(), 2u);
  EXPECT_EQ(filled[0].length, 100);
  EXPECT_EQ(filled[1].length, 50);
  EXPECT_EQ(filled[1].fade_in.len, 50);
  EXPECT_EQ(filled[1].sync_point, 0);

  // The range fits the gap exactly: clip 1 ends at 100 and clip 2 starts at 150. Touching is not
  // overlapping.
  auto hit = clips_overlapping(lane, 100, 150);
  EXPECT_TRUE(hit.empty());

  std::vector<ClipSpan> spans{{1, 0, 100, false}, {2, 50, 80, false}};
  // The seed is the smallest position, so nothing counts as covered before the first span. The
  // second span, 50 to 80, lies inside the first, and neither of its edges is reported.
  auto m = running_max_span_ends(spans, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(uncovered_span_edges(spans, m), (std::vector<std::int64_t>{0, 100}));
  std::vector<ClipSpan> touching{{1, 0, 50, false}, {2, 50, 100, false}};
  m = running_max_span_ends(touching, std::numeric_limits<std::int64_t>::min());
  // An edge that just meets the neighbour's end is not covered, so the shared position 50 appears
  // twice, once as an end and once as a start.
  EXPECT_EQ(uncovered_span_edges(touching, m), (std::vector<std::int64_t>{0, 50, 50, 100}));
}

TEST(Gather, MarkersTempoNotesAndParams) {
  std::vector<model::MemoryLocation> marks(3);
  marks[0].start = 100;
  marks[1].start = 200;
  marks[2].start = 150;
  marks[2].kind = model::MarkerKind::Selection;
  // The marker at 200 is left out because the end is exclusive, and the one at 150 because it is a
  // selection. The survivor is rebased to the range start: 100 - 100 = 0.
  auto copied = clipboard_markers_in_range(marks, 100, 200);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].start, 0);
  // Here a range from 200 to 200 still finds the marker at 200, so the end is inclusive, unlike in
  // the clipboard call above.
  EXPECT_EQ(marker_numbers_in_lanes(marks, 1, 1, 200, 200).size(), 1u);

  std::vector<ostrel::timebase::TempoEvent> tempo{{0, 120}, {960, 100}, {1920, 90}};
  // Both limits are exclusive: the events at 0 and 1920 are not reported.
  EXPECT_EQ(tempo_ticks_between(tempo, 0, 1920), std::vector<std::int64_t>{960});
  std::vector<std::int64_t> beats{0, 100, 100, 50, 250};
  // The differences are 100, 0, -50 and 200; those that are not positive are skipped, without
  // sorting the beats first.
  EXPECT_EQ(collect_beat_intervals(beats), (std::vector<double>{100, 200}));
  // Integers are clamped to 0 to 127, while 61.0 is dropped because it parses as a floating-point
  // number, whole or not.
  EXPECT_EQ(collect_step_input_notes(Json::parse(R"([60, -5, 200, 61.0, "x"])")),
            (std::vector<std::uint8_t>{60, 0, 127}));

  model::EditState e;
  e.flags = {"midi.filter.sysex", "midi.filter.notes", "midi.input.Keys", "peripherals.x"};
  // The result order is notes before sysex although the flags were given the other way round.
  EXPECT_EQ(filtered_midi_kinds(e), (std::vector<std::string_view>{"notes", "sysex"}));
  EXPECT_EQ(midi_input_device_names(e), std::vector<std::string>{"Keys"});
  EXPECT_EQ(flags_with_prefix(e, "").size(), e.flags.size() + 0);
  EXPECT_EQ(midi_filter_kinds_from_json(Json::parse(R"(["Notes", "notes", 3])")),
            std::vector<std::string_view>{"notes"});
  EXPECT_EQ(midi_filter_kind_name("pitch_bend"), std::optional<std::string_view>("pitch_bend"));
  EXPECT_EQ(midi_filter_kind_name("Notes"), std::nullopt);
  EXPECT_EQ(midi_filter_kind_name("notes "), std::nullopt);
  EXPECT_TRUE(midi_filter_enabled(e, "sysex"));
  EXPECT_FALSE(midi_filter_enabled(e, "cc"));
  Json fx = Json::parse(R"({"gain": 3, "s": "x", "b": true})");
  fx[std::string(70, 'k')] = 1.5;
  // Strings and booleans are not taken as numbers, so two members remain. This function also cuts
  // names to 64 bytes; `json_number_params` keeps all 70.
  auto params = clip_fx_params_from_json(fx);
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].second, 3.0);
  EXPECT_EQ(params[1].first.size(), 64u);
  EXPECT_EQ(json_number_params(fx)[1].first.size(), 70u);
  const float inf = std::numeric_limits<float>::infinity();  // finite as a double, rounded
  EXPECT_EQ(json_number_params(Json{{"a", 1}, {"b", "x"}, {"c", 2.5}, {"d", nullptr}, {"e", 1e300}}),
            (std::vector<std::pair<std::string, float>>{{"a", 1.0f}, {"c", 2.5f}, {"e", inf}}));
  EXPECT_TRUE(json_number_params(Json::array({1, 2})).empty());

  std::vector<model::AutomationLane> lanes{{model::AutoParam::mute(), {{0, 0.0f}, {100, 1.0f}}, true}};
  // The window is 20 samples long and rebased to 0, so its closing point sits on the last sample
  // inside it, 60 - 40 - 1 = 19.
  auto cut = automation_window_lanes(lanes, LaneKind::All, 40, 60);
  ASSERT_EQ(cut.size(), 1u);
  ASSERT_EQ(cut[0].points.size(), 2u);
  EXPECT_EQ(cut[0].points[1].at, 19);
  EXPECT_EQ(cut[0].points[1].value, 0.0f);  // mute holds, never interpolates
}

// The filter of the command list and the shortcut list: the id as it is,
// the label with its ASCII capitals lowered; the filter itself unchanged.
TEST(Gather, CommandFilter) {
  const auto& reg = registry();
  const auto save = std::find_if(reg.begin(), reg.end(), [](const CommandSpec& c) { return c.id == "session.save"; });
  ASSERT_NE(save, reg.end());
  struct Case {
    std::optional<std::string> filter;
    bool passes;
  };
  // "session.sa" is found in the id and "save session" in the lowered label. "Save" fails because
  // its capital occurs in neither text.
  const Case cases[] = {{std::nullopt, true}, {"", true},          {"session.sa", true}, {"save session", true},
                        {"Save", false},      {"SESSION.SAVE", false}, {"export", false}};
  for (const Case& c : cases)
    EXPECT_EQ(contains_ignore_ascii_case(c.filter, *save), c.passes) << c.filter.value_or("(none)");
  Json shortcuts = shortcut_entries(reg, std::string("save session"));
  // Without this check an empty result would skip the loop below and pass. The entries carry the
  // label with its capitals, although matching used a lowered form.
  ASSERT_FALSE(shortcuts.empty());
  for (const auto& e : shortcuts) EXPECT_NE(e["label"].get<std::string>().find("Save Session"), std::string::npos);
}

TEST(ClipEdits, SplitsClearsAndPastes) {
  model::Session s = model::default_session();
  auto id = *s.add_track(model::TrackKind::Audio, model::ChannelFormat());
  auto& clips = s.track_by_id(id)->playlists[0].clips;
  model::Clip long_clip = clip(*s.new_id(), 500, 2000);
  long_clip.content = model::AudioContent{1, 0};
  clips = {long_clip};

  // The clip runs from 500 to 2500. Copying 1000 to 2000 rebases the piece to 0 and moves its
  // source offset on by the 500 samples cut from the front.
  auto copy = copy_range(s, id, 1000, 2000);
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0].start, 0);
  EXPECT_EQ(copy[0].length, 1000);
  EXPECT_EQ(std::get<model::AudioContent>(copy[0].content).offset, 500);

  EXPECT_EQ(split_clips_at(s, id, 500), 0u);  // at the exact start: nothing
  // The cleared piece is returned rebased to 0, ready for pasting. What is left is 500 to 1000 and
  // 1500 to 2500: the gap stays open and nothing slides to the left.
  auto removed = clear_range(s, id, 1000, 1500);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].start, 0);
  const auto& left = s.track_by_id(id)->playlists[0].clips;
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].end(), 1000);
  EXPECT_EQ(left[1].start, 1500);

  auto pasted = paste_clips(s, id, 10000, removed, 500, false);
  ASSERT_TRUE(pasted.has_value());
  EXPECT_EQ(pasted->size(), 1u);
  EXPECT_EQ(s.find_clip(pasted->front())->start, 10000);
  // Making room first moves everything from 0 on 500 samples later.
  auto shuffled = paste_clips(s, id, 0, removed, 500, true);
  ASSERT_TRUE(shuffled.has_value());
  // The earlier clips at 500, 1500 and 10000 now start at 1000, 2000 and 10500, behind the pasted
  // one at 0.
  const auto& after = s.track_by_id(id)->playlists[0].clips;
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0].start, 0);
  EXPECT_EQ(after[1].start, 1000);
  EXPECT_EQ(after[3].start, 10500);
}

TEST(ClipEdits, MidiSplitKeepsNotesWhole) {
  model::Session s = model::default_session();  // 120 bpm, 48 kHz
  model::Clip c = clip(1, 0, 96000);
  model::MidiContent midi;
  midi.sequence.notes = {model::Note{60, 100, 0, 0, 480, 960}, model::Note{62, 100, 0, 0, 1200, 100}};
  c.content = midi;
  // At this tempo 24000 samples are half a second, one beat or 960 ticks. The first note runs from
  // 480 to 1440 across the cut and stays whole on the left, going by where it starts. The second
  // is rebased on the right: 1200 - 960 = 240.
  auto pieces = split_clip(c, 24000, 2, s.tempo, s.sample_rate);
  ASSERT_TRUE(pieces.has_value());
  const auto& l = std::get<model::MidiContent>(pieces->first.content).sequence.notes;
  const auto& r = std::get<model::MidiContent>(pieces->second.content).sequence.notes;
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].length, 960);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].start, 240);
}
}  // namespace gather_test
