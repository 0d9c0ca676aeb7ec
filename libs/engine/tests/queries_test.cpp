/*
 * Checks the read-only helpers that compute answers from a session: record inputs and take files,
 * clip moves and bounds, used file numbers, automation curves and time conversions. Most tests
 * build tracks, clips or lanes by hand, or take the shared inspected session, and compare the
 * plain values returned. The cases lean on edges: half-open ranges, values near the integer
 * limits, missing media and absent lanes. Where files matter, a temporary directory stands in for
 * the session folder.
 */
#include "ostrel/engine/queries.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "inspect_fixture.hpp"
#include "ostrel/engine/curves.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace queries_test {

using namespace ostrel;
using namespace ostrel::engine;
using model::ChannelFormat;
using model::TrackKind;

namespace {

// An empty input gives a bus route, other text a hardware route. Every track is called Vox, so the
// take files of all of them share one name stem.
model::Track armed(std::uint64_t id, ChannelFormat format, std::string input, TrackKind kind = TrackKind::Audio) {
  model::Track t = model::Track::make(id, "Vox", kind, format, {});
  t.mixer.record_arm = true;
  t.mixer.input = input.empty() ? model::Route::to_bus(1) : model::Route::to_hardware(std::move(input));
  return t;
}

}  // namespace

// Route names count from 1 and the result from 0, so "In 3-4" gives 3 - 1 = 2. The prefix may be
// missing or repeated, and a plus sign is accepted. Zero, a negative number, no number, or one too
// large for 32 bits gives channel 0.
TEST(SessionQueries, FirstInputChannelFromRouteNames) {
  struct {
    const char* name;
    std::uint32_t first;
  } rows[] = {{"In 3-4", 2}, {"In 1", 0},  {"In +2", 1},          {"In ", 0},   {"In -1", 0}, {"In In 5", 4},
              {"In 0", 0},   {"In x2", 0}, {"In 99999999999", 0}, {"7 Main", 6}};
  for (const auto& row : rows) {
    EXPECT_EQ(first_input_channel(model::Route::to_hardware(row.name)), row.first) << row.name;
  }
  // A bus route names no hardware input, so its number 3 has no effect and the result is 0.
  EXPECT_EQ(first_input_channel(model::Route::to_bus(3)), 0u);
}

TEST(SessionQueries, ArmedTrackTakes) {
  ostrel::test::TempDir dir;
  const ChannelFormat stereo(ChannelFormat::Layout::Stereo);
  std::vector<model::Track> tracks{armed(1, stereo, "In 5-6"), armed(2, ChannelFormat::ambisonics(2), "In 1-2"),
                                   armed(3, ChannelFormat::ambisonics(0), ""), armed(4, stereo, "In +2"),
                                   armed(5, stereo, "In 1", TrackKind::Midi)};
  model::Track inactive = armed(6, stereo, "In 1");
  inactive.inactive = true;
  tracks.push_back(inactive);

  // The device has 4 inputs and numbering starts at 3. Six tracks go in and four takes come out,
  // because the MIDI track and the inactive one get none. "In 5-6" starts at index 4, and 4 and 5
  // modulo 4 give 0 and 1.
  auto takes = plan_record_takes(tracks, 4, dir.path(), 3);
  ASSERT_EQ(takes.size(), 4u);
  EXPECT_EQ(takes[0].inputs, (std::vector<std::uint32_t>{0, 1}));  // inputs 4 and 5 wrap around
  // Ambisonics of order n has (n + 1) squared channels: 9 for order 2, and 4 for order 1, which
  // the next line relies on.
  EXPECT_EQ(takes[1].inputs.size(), 9u);
  EXPECT_EQ(takes[2].inputs, (std::vector<std::uint32_t>{0, 1, 2, 3}));  // order 0 counts as 1
  EXPECT_EQ(takes[3].inputs, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(takes[0].path, dir.path() / "Audio Files" / "Vox_03.wav");

  // With no device inputs there is nothing to wrap by, so both channels fall back to input 0.
  auto no_device = plan_record_takes(std::span(tracks).first(1), 0, dir.path(), 1);
  EXPECT_EQ(no_device[0].inputs, (std::vector<std::uint32_t>{0, 0}));

  // Existing takes are skipped; when every tried number exists the first is reused.
  std::filesystem::create_directories(dir.path() / "Audio Files");
  std::ofstream(dir.path() / "Audio Files" / "Vox_03.wav") << "x";
  EXPECT_EQ(plan_record_takes(std::span(tracks).first(1), 2, dir.path(), 3)[0].path,
            dir.path() / "Audio Files" / "Vox_04.wav");
  // Together with the file made above, the numbers 3 to 1002 are now taken, a thousand in a row.
  // The search from 3 stops by then and returns its first number, so it can't run on without end.
  for (int n = 4; n <= 1002; ++n) std::ofstream(take_file_path(dir.path(), tracks[0], n)) << "x";
  EXPECT_EQ(plan_record_takes(std::span(tracks).first(1), 2, dir.path(), 3)[0].path,
            dir.path() / "Audio Files" / "Vox_03.wav");
  // A start close to the largest 64-bit number must not overflow while the search counts up. No
  // such file exists, so the first number is returned.
  EXPECT_EQ(plan_record_takes(std::span(tracks).first(1), 2, dir.path(), UINT64_MAX - 5)[0].path,
            take_file_path(dir.path(), tracks[0], UINT64_MAX - 5));
}

TEST(SessionQueries, MidiOffsetsGroupsAndClipEffects) {
  model::Session s = engine::testing::inspected_session();
  (void)s.add_track(TrackKind::Instrument, ChannelFormat(ChannelFormat::Layout::Stereo), "Synth");
  const auto keys = s.tracks[1].id;
  // Offsets are stored under a key that ends in the track id. Synth has no such key and therefore
  // shows 0.0 below.
  s.edit.values[fmt::format("midi.offset.{}", keys)] = 120.0;
  Json rows = collect_track_offsets(s.tracks, s.edit.values);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["offset"], 120.0);
  EXPECT_EQ(rows[1]["name"], "Synth");
  EXPECT_EQ(rows[1]["offset"], 0.0);
  // The first track is an audio track and gets no row, which leaves an empty array rather than
  // null.
  EXPECT_EQ(collect_track_offsets(std::span(s.tracks).first(1), s.edit.values), Json::array());

  model::Group a{1, "A", U'A', {10, 11}, true, false, true, {}, {}};
  model::Group b{2, "B", U'B', {11, 12}, true, false, true, {}, {}};
  model::Group off{3, "C", U'C', {11}, false, false, true, {}, {}};
  model::Group idle{4, "D", U'D', {11}, true, false, false, {}, {}};
  std::vector<model::Group> groups{a, b, off, idle};
  std::vector<std::uint64_t> ids{11};
  // Track 11 is in all four groups, but `off` has its first flag false and `idle` its third, and
  // either is enough to leave a group out. The members of A and B are joined in group order
  // without removing duplicates, so 11 appears twice.
  EXPECT_EQ(group_members_next(groups, ids), (std::vector<std::uint64_t>{10, 11, 11, 12}));
  std::vector<std::uint64_t> outside{99};
  EXPECT_TRUE(group_members_next(groups, outside).empty());

  std::map<std::string, double> values{{"clip_fx.12.gain", 1.0}, {"clip_fx.123.gain", 2.0}, {"clip_fx.12.a", 3.0}};
  model::Clip c;
  c.id = 12;
  std::vector<model::Clip> clips{c};
  // Clip 12 must not pick up the key of clip 123, so the match has to include the dot after the
  // id. The entries keep the sorted order of the map, with "a" before "gain".
  auto fx = clip_fx_entries_next(clips, values);
  EXPECT_EQ(fx, (std::vector<std::pair<std::string, double>>{{"clip_fx.12.a", 3.0}, {"clip_fx.12.gain", 1.0}}));
}

TEST(SessionQueries, ClipMovesAcrossShownTracks) {
  const ChannelFormat mono(ChannelFormat::Layout::Mono);
  auto track = [&](std::uint64_t id, TrackKind kind, std::uint64_t clip) {
    model::Track t = model::Track::make(id, "T", kind, mono, {});
    // Clip id 0 means an empty track. Each clip holds audio content, even the one on the MIDI
    // track, so the results below follow from the kinds of the tracks and not from the clip's
    // content.
    if (clip) t.playlists[0].clips.push_back(engine::testing::make_clip(clip, "c", 0, 10, model::AudioContent{}));
    return t;
  };
  std::vector<model::Track> tracks{track(1, TrackKind::Audio, 100), track(2, TrackKind::Audio, 0),
                                   track(3, TrackKind::Midi, 300), track(4, TrackKind::Instrument, 0)};
  std::vector<std::uint64_t> shown{1, 2, 3, 4};
  using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Each pair holds the source track and the target track. The last argument is a shift counted in
  // positions of the shown list, so clip 100 on track 1 moves by 1 to track 2.
  EXPECT_EQ(selected_clips_by_track_next(tracks, {100}, shown, 1), (Pairs{{1, 2}}));
  EXPECT_EQ(selected_clips_by_track_next(tracks, {300}, shown, 1), (Pairs{{3, 4}}));  // MIDI onto instrument
  EXPECT_FALSE(selected_clips_by_track_next(tracks, {300}, shown, 2));                // past the last shown track
  EXPECT_FALSE(selected_clips_by_track_next(tracks, {100}, shown, 2));                // audio onto MIDI
  // A shift above the first shown track is refused, just like one below the last.
  EXPECT_FALSE(selected_clips_by_track_next(tracks, {100}, shown, -1));
  std::vector<std::uint64_t> hidden_source{2, 3, 4};
  // The source track must itself be shown: with track 1 hidden, even a shift of 0 is refused.
  EXPECT_FALSE(selected_clips_by_track_next(tracks, {100}, hidden_source, 0));
  // With no clips selected there is nothing to refuse, so a shift of 5 gives an empty list and not
  // a failure.
  EXPECT_EQ(selected_clips_by_track_next(tracks, {}, shown, 5), Pairs{});
}

TEST(SessionQueries, ClipBoundsAndMediaRoom) {
  model::Session s = engine::testing::inspected_session();
  const auto& vox = s.tracks[0].playlists[0].clips;  // Verse 48000+96000, Chorus 192000 (time-locked)
  std::vector<std::uint64_t> ids{vox[1].id, vox[0].id};
  // The last argument seeds the search with a position and a clip, and an earlier clip replaces
  // both. The ids come in reverse order, so the result must depend on the start and not on the
  // order of the ids.
  auto first = earliest_clip_start(ids, s, {INT64_MAX, nullptr});
  EXPECT_EQ(first.position, 48000);
  EXPECT_EQ(first.clip->id, vox[0].id);
  std::vector<std::uint64_t> locked{vox[1].id, 4242};
  // Neither id replaces the seed, so 7 comes back unchanged.
  EXPECT_EQ(earliest_clip_start(locked, s, {7, nullptr}).position, 7);

  std::vector<model::Clip> lane{
      engine::testing::make_clip(1, "a", 0, 100, {}), engine::testing::make_clip(2, "b", 50, 100, {}),
      engine::testing::make_clip(3, "c", 500, 10, {}), engine::testing::make_clip(4, "d", 900, 10, {})};
  // Clips a and b end at 100 and 150 before c starts at 500, so the later end, 150, wins. The id
  // names the clip being examined, and the last argument is returned when no clip qualifies, as
  // the next line shows with -5.
  EXPECT_EQ(latest_end_before(lane, lane[2], 3, 0), 150);
  EXPECT_EQ(latest_end_before(lane, lane[0], 1, -5), -5);
  // The mirror of the search above: behind b the next start is c at 500, and behind d there is
  // none, so the fallback 1234 is returned.
  EXPECT_EQ(earliest_start_after(lane, lane[1], 2, INT64_MAX), 500);
  EXPECT_EQ(earliest_start_after(lane, lane[3], 4, 1234), 1234);

  // 10 s of audio used from 1 s by a 4 s clip leaves 5 s.
  model::Clip room = engine::testing::make_clip(50, "r", 0, 192000, model::AudioContent{s.sources[0].id, 48000});
  model::Clip movie = engine::testing::make_clip(51, "m", 0, 48000, model::VideoContent{s.videos[0].id, 0});
  model::Clip missing = engine::testing::make_clip(52, "x", 0, 10, model::AudioContent{9999, 0});
  model::Clip midi = engine::testing::make_clip(53, "n", 0, 10, model::MidiContent{});
  std::vector<model::Clip> clips{room, movie, missing, midi};
  using Room = std::vector<std::pair<std::uint64_t, std::int64_t>>;
  // The movie has 480000 samples and its clip uses 48000 from the beginning, which leaves 432000.
  // A clip whose source can't be found and a MIDI clip both get 0, so each clip still has its row.
  EXPECT_EQ(media_room_after_clips(clips, s), (Room{{50, 240000}, {51, 432000}, {52, 0}, {53, 0}}));
  // The frame count doesn't fit a signed 64-bit value. It is capped at INT64_MAX before the offset
  // of 48000 and the length of 1 are taken off; a plain conversion would turn it negative.
  s.sources[0].frames = UINT64_MAX;
  room.length = 1;
  std::vector<model::Clip> huge{room};
  EXPECT_EQ(media_room_after_clips(huge, s), (Room{{50, INT64_MAX - 48000 - 1}}));
}

TEST(SessionQueries, RangeBoundariesFileNumbersAndSharedPaths) {
  // Six boundaries go in. Besides 20, the 10 also drops out, as it lies between 5 and 22.
  std::vector<std::pair<std::int64_t, std::int64_t>> spans{{0, 10}, {20, 30}, {40, 50}};
  std::vector<std::int64_t> starts{5, 25};
  std::vector<std::int64_t> ends{22, 26};
  // 20 lies in [5, 22); 25 is a start, not before itself; 30 is past 26.
  EXPECT_EQ(next_range_boundary(spans, starts, ends), (std::vector<std::int64_t>{0, 30, 40, 50}));
  // A single range from -100 to 100 covers all boundaries, so none is left.
  std::vector<std::int64_t> all_s{-100};
  std::vector<std::int64_t> all_e{100};
  EXPECT_TRUE(next_range_boundary(spans, all_s, all_e).empty());

  auto source = [](std::string path) {
    model::Source s;
    s.path = std::move(path);
    return s;
  };
  std::vector<model::Source> sources{source("Audio Files/Vox.wav"),    source("Audio Files/Vox-2.wav"),
                                     source("Audio Files/Vox-02.wav"), source("Audio Files/Vox-+3.wav"),
                                     source("Audio Files/Vox-1.wav"),  source("Audio Files/Vox-x.wav"),
                                     source("Audio Files/Vox-17.wav"), source("Audio Files/Vox-.wav")};
  // Vox-2 and Vox-02 both mean 2, and the set keeps it once. A tail of "+3", "x" or nothing is not
  // a number here, although the input names above do accept a plus sign.
  EXPECT_EQ(used_file_numbers(sources, "Audio Files/Vox.wav", "Audio Files/Vox-"), (std::set<std::uint64_t>{1, 2, 17}));

  std::map<std::string, std::uint64_t, std::less<>> counts{{"Audio Files/Vox.wav", 2}, {"Audio Files/Vox-2.wav", 1}};
  // A path is shared from a count of 2 upwards. A count of 1, or a path missing from the map,
  // gives false.
  EXPECT_EQ(shared_source_paths(std::span(sources).first(3), counts), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(shared_source_paths(std::span(sources).first(2), {}), (std::vector<bool>{false, false}));
}

TEST(SessionQueries, VideoEntries) {
  ostrel::test::TempDir dir;
  model::Session s = engine::testing::inspected_session();
  s.videos[0].path = (dir.path() / "cut.mov").string();
  s.videos[0].frame_rate = std::nan("");
  Json rows = video_entry_to_json(s);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["clips"], 1);
  EXPECT_EQ(rows[0]["file_found"], false);
  // A Json number that holds NaN still reports itself as a number and turns into null only when
  // dumped, so the query has to store null itself.
  EXPECT_TRUE(rows[0]["frame_rate"].is_null());
  EXPECT_EQ(rows[0]["duration"], 10.0);
  // Indexing a mutable Json object adds a null for a key that isn't there, so this holds for an
  // absent key as well as for a stored null.
  EXPECT_TRUE(rows[0]["offline"].is_null());
  std::ofstream(dir.path() / "cut.mov") << "x";
  // The file is looked up on each call: creating it between two calls changes the answer with no
  // change to the session.
  EXPECT_EQ(video_entry_to_json(s)[0]["file_found"], true);
}

TEST(CurveSampling, LaneAndEnvelopeValues) {
  // Volume is interpolated in a straight line, so halfway from -6 to 0 it is -3, and outside its
  // points it holds the nearest end value. Mute is a step: it stays 0 up to 999 and switches at
  // 1000. The last argument counts only when there is no lane.
  model::AutomationLane volume{model::AutoParam::volume(), {{0, -6.0f}, {1000, 0.0f}}, true};
  model::AutomationLane mute{model::AutoParam::mute(), {{0, 0.0f}, {1000, 1.0f}}, true};
  EXPECT_FLOAT_EQ(lane_value_at(&volume, 500, 9.0f), -3.0f);
  EXPECT_FLOAT_EQ(lane_value_at(&volume, -100, 9.0f), -6.0f);
  EXPECT_FLOAT_EQ(lane_value_at(&volume, 2000, 9.0f), 0.0f);
  EXPECT_FLOAT_EQ(lane_value_at(&mute, 999, 9.0f), 0.0f);
  EXPECT_FLOAT_EQ(lane_value_at(&mute, 1000, 9.0f), 1.0f);
  EXPECT_FLOAT_EQ(lane_value_at(nullptr, 5, -2.5f), -2.5f);

  // Shared positions: the lane takes the last point at or before t, the
  // envelope the first point reaching t.
  model::AutomationLane twin{model::AutoParam::volume(), {{0, 0.0f}, {500, 1.0f}, {500, 2.0f}}, true};
  EXPECT_FLOAT_EQ(lane_value_at(&twin, 500, 0.0f), 2.0f);
  model::Clip clip;
  clip.gain_env = {{0, 0.0f}, {500, 1.0f}, {500, 2.0f}};
  // Only the position of this point is used; its 99 is replaced by the gain found there.
  std::vector<model::GainPoint> at{{500, 99.0f}};
  EXPECT_FLOAT_EQ(clip_gain_at_points(at, clip)[0].value, 1.0f);
  // Without envelope points the clip's fixed gain applies at every position.
  clip.gain_env.clear();
  clip.gain_db = 1.5f;
  EXPECT_FLOAT_EQ(clip_gain_at_points(at, clip)[0].value, 1.5f);

  std::vector<std::int64_t> positions{500};
  // The first lane gives -3 at 500, the missing second one gives its fallback of -2.5, and the sum
  // is -5.5.
  auto sum = sum_lane_curves_at(positions, &volume, 0.0f, nullptr, -2.5f);
  EXPECT_FLOAT_EQ(sum[0].value, -5.5f);
}

TEST(CurveSampling, VolumeAndClipGainCombined) {
  model::Clip a = engine::testing::make_clip(1, "a", 100, 100, {});
  a.gain_db = -3.0f;
  model::Clip b = engine::testing::make_clip(2, "b", 300, 100, {});
  b.gain_db = 2.0f;
  std::vector<model::Clip> clips{a, b};
  std::vector<std::int64_t> positions{250, 199, 200, 300};
  // Clip a covers 100 up to but not including 200, and b starts at 300. So 199 gives -1 - 3 = -4,
  // 200 and 250 give the bare volume of -1, and 300 gives -1 + 2 = 1. Results keep the order of
  // the positions, which need not be sorted.
  auto v = volume_with_clip_gain_at(positions, nullptr, -1.0f, clips);
  std::vector<float> values;
  for (const auto& p : v) values.push_back(p.value);
  EXPECT_EQ(values, (std::vector<float>{-1.0f, -4.0f, -1.0f, 1.0f}));

  model::AutomationLane volume{model::AutoParam::volume(), {{0, -6.0f}, {1000, 0.0f}}, true};
  std::vector<std::int64_t> rel{400};
  // Positions are relative to the clip, which starts at 100: 400 is read from the lane at 500, yet
  // the result keeps 400. The sum is -3 for the clip plus -3 for the volume.
  auto g = clip_gain_with_volume_at(rel, a, &volume, 0.0f);  // volume at 500 is -3
  EXPECT_FLOAT_EQ(g[0].value, -6.0f);
  EXPECT_EQ(g[0].at, 400);

  std::vector<model::AutomationPoint> pts{{3, 1.0f}, {-3, 2.0f}};
  // 3 times 1.5 is 4.5 and becomes 5, and -4.5 becomes -5: halves round away from zero on both
  // sides.
  auto scaled = scale_point_positions<model::AutomationPoint>(pts, 1.5);
  EXPECT_EQ(scaled[0].at, 5);
  EXPECT_EQ(scaled[1].at, -5);
}

TEST(CurveSampling, LaneCopiesAndParams) {
  std::vector<model::AutomationLane> lanes{
      {model::AutoParam::volume(), {{0, 1.0f}, {100, 2.0f}, {200, 3.0f}}, true},
      {model::AutoParam::send_level(2), {{150, 4.0f}}, false},
  };
  // The range takes in 100 and leaves out 200, and its start becomes the new zero, so 100 turns
  // into 0 and 150 into 50. A disabled lane is copied too and stays disabled.
  auto cut = lanes_in_range_rebased(lanes, 100, 200);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].points, (std::vector<model::AutomationPoint>{{0, 2.0f}}));
  EXPECT_EQ(cut[1].points, (std::vector<model::AutomationPoint>{{50, 4.0f}}));
  EXPECT_FALSE(cut[1].enabled);
  auto params = lanes_to_params_in_place(lanes);
  EXPECT_EQ(params[1], model::AutoParam::send_level(2));
}

TEST(TimeConversions, TicksSamplesMarkersAndWindows) {
  model::Session s = model::default_session();
  model::Clip clip = engine::testing::make_clip(1, "c", 24000, 24000, {});
  std::vector<std::pair<std::int64_t, std::int64_t>> spans{{0, 960}, {960, 480}};
  // Here 960 ticks are 24000 samples, or 25 samples a tick, so the span edges lie at 0, 24000,
  // 24000 and 36000. The clip begins at 24000, and the edge at 0 is not among the values handed
  // out.
  EXPECT_EQ(ticks_to_samples_fold(spans, 0, s, clip), 24000);
  NoteEdgeCursor cursor(spans, 0, s, clip);
  EXPECT_EQ(cursor.next(), 24000);
  EXPECT_EQ(cursor.next(), 24000);  // the second span's start
  EXPECT_EQ(cursor.next(), 36000);
  // An empty optional marks the end, since any number could be a position.
  EXPECT_EQ(cursor.next(), std::nullopt);
  std::vector<std::pair<std::int64_t, std::int64_t>> far{{INT64_MAX - 5, 100}};
  // Adding the 10 or the span's own 100 would go past INT64_MAX. The result is then empty and not
  // a wrapped position.
  EXPECT_EQ(ticks_to_samples_fold(far, 10, s, clip), std::nullopt);

  (void)s.add_memory_location("a", model::MarkerKind::Marker, 24012, 24012);
  (void)s.add_memory_location("b", model::MarkerKind::Marker, 24013, 24013);
  // 24012 / 25 is 960.48 and 24013 / 25 is 960.52, so ticks are rounded to the nearest and not cut
  // off.
  auto ticks = markers_to_ticks(s.markers, s);
  EXPECT_EQ(ticks, (std::vector<std::pair<std::int64_t, std::string>>{{960, "a"}, {961, "b"}}));
  // From tick 960 on, half the tempo makes a tick 50 samples long. Sample 72000 lies 48000 past
  // the change, which is 960 more ticks, hence 1920.
  ASSERT_TRUE(s.tempo.set_tempo(960, 60.0));
  s.markers = {s.markers[0]};
  s.markers[0].start = 72000;
  EXPECT_EQ(markers_to_ticks(s.markers, s)[0].first, 1920);

  std::vector<std::vector<float>> channels{std::vector<float>(12), {1.0f}};
  channels[0][10] = 10.0f;
  channels[0][11] = 11.0f;
  // A window starts at 10 and is 5 long. The first channel has two samples left and is filled up
  // with zeros; the second ends before the window and gives only zeros.
  auto w = channel_windows(channels, 10, 5);
  EXPECT_EQ(w[0], (std::vector<float>{10.0f, 11.0f, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(w[1], (std::vector<float>(5, 0.0f)));
}
}  // namespace queries_test
