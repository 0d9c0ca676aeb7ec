/*
 * Checks the session model through its public functions: the defaults of a fresh session, ids
 * handed out from one counter, track naming and colouring, lookups by id and by name, position
 * text, the test for being saveable, equality, and the size estimate. Nearly every case builds its
 * own session, mostly with default_session(), then changes it through calls such as add_track or
 * by writing straight into its lists, and reads the result back. Writing to the lists directly
 * skips naming and id allocation, which lets a case set up states the calls would not produce. The
 * last test compares the estimate with the allocator's own count, so it depends on the platform's
 * allocator interface.
 */
#include "ostrel/model/session.hpp"

#include <malloc.h>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's runtime keeps its own count; GCC ships no header
// declaring it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::model {
namespace session_test {
namespace {

using Layout = ChannelFormat::Layout;
using timebase::TimeFormat;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Adds a track and returns its id. A refused add is recorded as a test failure and yields 0, which
// no lookup finds, since the counter starts its ids at 1. EXPECT is used because ASSERT would need
// a function returning void.
std::uint64_t add(Session& s, TrackKind kind, std::optional<std::string_view> name = std::nullopt,
                  ChannelFormat format = Layout::Stereo) {
  auto id = s.add_track(kind, format, name);
  EXPECT_TRUE(id.has_value());
  return id.value_or(0);
}

// Keeps the order of the track list, so comparing the result checks where tracks were placed as
// well as what they are called.
std::vector<std::string> names(const Session& s) {
  std::vector<std::string> out;
  for (const Track& t : s.tracks) out.push_back(t.name);
  return out;
}

// The id is the caller's choice and the session's counter does not move, so a test must pick ids
// that do not clash with one another. Fields not set here keep the defaults of Clip.
Clip clip_at(std::uint64_t id, std::int64_t start, std::int64_t length) {
  Clip c;
  c.id = id;
  c.start = start;
  c.length = length;
  return c;
}

TEST(Session, DefaultSession) {
  Session s = default_session();
  EXPECT_EQ(s.format_version, 1u);
  EXPECT_EQ(s.name, "Untitled");
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_EQ(s.bit_depth, BitDepthSetting::Int24);
  EXPECT_EQ(s.frame_rate, timebase::FrameRate::Fps30);
  EXPECT_EQ(s.timecode_start, 0);
  ASSERT_EQ(s.tempo.tempos.size(), 1u);
  // The size is asserted first because indexing an empty vector is undefined, and ASSERT leaves
  // the test at once where EXPECT would go on.
  EXPECT_EQ(s.tempo.tempos[0], (timebase::TempoEvent{0, 120.0}));
  ASSERT_EQ(s.tempo.meters.size(), 1u);
  EXPECT_EQ(s.tempo.meters[0], (timebase::MeterEvent{0, 4, 4}));
  EXPECT_TRUE(s.key_signatures.empty() && s.tracks.empty() && s.sources.empty() && s.videos.empty());
  EXPECT_TRUE(s.busses.empty() && s.markers.empty() && s.groups.empty() && s.midi_originals.empty());
  EXPECT_TRUE(s.source_audio.empty());
  ASSERT_EQ(s.outputs.size(), 1u);
  EXPECT_EQ(s.outputs[0], (OutputPath{"Out 1-2", 0, Layout::Stereo}));
  // Roll lengths are in samples: two seconds at 48000 Hz give 96000.
  EXPECT_EQ(s.edit.pre_roll, 96000);
  EXPECT_EQ(s.edit.post_roll, 96000);
  EXPECT_EQ(s.edit.flags, EditState{}.flags);
  EXPECT_EQ(s.next_id, 1u);
  EXPECT_EQ(s.comments, "");
  // Two separate calls must compare equal, so no compared field may differ from call to call, as a
  // creation time or random id would.
  EXPECT_EQ(default_session(), default_session());
  EXPECT_TRUE(s.check_saveable());
}

// Roll lengths scale with the sample rate instead of being a fixed count: 2 * 44100 = 88200. With
// the default name and rate the result must equal default_session() in each compared field.
TEST(Session, NewSessionRollsTwoSecondsAtItsRate) {
  Session s = new_session("Film", 44100);
  EXPECT_EQ(s.name, "Film");
  EXPECT_EQ(s.sample_rate, 44100u);
  EXPECT_EQ(s.edit.pre_roll, 88200);
  EXPECT_EQ(s.edit.post_roll, 88200);
  EXPECT_EQ(s.outputs.size(), 1u);
  EXPECT_EQ(new_session("Untitled", 48000), default_session());
}

TEST(SessionIds, CounterRules) {
  struct Case {
    std::uint64_t next;
    std::uint64_t id;
    std::uint64_t after;
  };
  // A counter of 0 is treated as 1, so 0 is not handed out as an id: id 1 is returned and the
  // counter becomes 2. The last row is the upper edge, where kMaxId itself is still granted and
  // leaves the counter at kMaxId + 1, the first value the next test expects to be refused.
  const Case cases[] = {{0, 1, 2}, {1, 1, 2}, {7, 7, 8}, {kMaxId, kMaxId, kMaxId + 1}};
  for (const Case& c : cases) {
    Session s;
    s.next_id = c.next;
    auto id = s.new_id();
    ASSERT_TRUE(id) << c.next;
    EXPECT_EQ(*id, c.id);
    EXPECT_EQ(s.next_id, c.after);
  }
}

TEST(SessionIds, ExhaustionIsRefusedBeforeTheCounterReachesTheTop) {
  // Handing out one more id would leave the counter at the largest uint64,
  // a session that could be saved but never read back.
  for (std::uint64_t next : {kMaxId + 1, kU64Max}) {
    Session s = default_session();
    s.next_id = next;
    auto id = s.new_id();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "the session id space is exhausted");
    // A refusal leaves the counter as it was, so asking again fails in the same way instead of
    // wrapping round to ids already in use.
    EXPECT_EQ(s.next_id, next);

    // Calls that need an id must get it before they touch their list. If they appended first, a
    // failed call would leave a track, bus or marker without a valid id.
    auto track = s.add_track(TrackKind::Audio, Layout::Stereo, std::nullopt);
    ASSERT_FALSE(track);
    EXPECT_TRUE(s.tracks.empty());
    EXPECT_FALSE(s.ensure_bus("FX", Layout::Stereo));
    EXPECT_TRUE(s.busses.empty());
    EXPECT_FALSE(s.add_memory_location("M", MarkerKind::Marker, 0, 0));
    EXPECT_TRUE(s.markers.empty());
  }
  Session s = default_session();
  s.next_id = kU64Max;
  // An exhausted counter also blocks saving, even though the session holds no other bad value.
  ASSERT_FALSE(s.check_saveable());
  EXPECT_EQ(s.check_saveable().error().kind, ModelError::Kind::IdSpaceExhausted);
}

// Tracks, busses and memory locations draw from the same counter, so an id is unique across these
// kinds: track 1, bus 2, marker 3, and 4 is next. The playlist that comes with a new track uses up
// no id.
TEST(SessionIds, ConsecutiveAcrossKinds) {
  Session s = default_session();
  EXPECT_EQ(add(s, TrackKind::Audio), 1u);
  EXPECT_EQ(s.ensure_bus("FX", Layout::Stereo).value(), 2u);
  EXPECT_EQ(s.add_memory_location("Verse", MarkerKind::Marker, 0, 0).value(), 3u);
  EXPECT_EQ(s.next_id, 4u);
}

TEST(SessionAddTrack, NamesAndColours) {
  Session s = default_session();
  EXPECT_EQ(add(s, TrackKind::Audio), 1u);
  EXPECT_EQ(add(s, TrackKind::Audio), 2u);
  EXPECT_EQ(s.tracks[0].name, "Audio 1");
  EXPECT_EQ(s.tracks[0].color, (Rgb{86, 132, 214}));
  EXPECT_EQ(s.tracks[1].name, "Audio 2");
  EXPECT_EQ(s.tracks[1].color, (Rgb{94, 170, 214}));
  // The first playlist takes the track's final name, with its number, not the bare label.
  EXPECT_EQ(s.tracks[1].playlists[0].name, "Audio 2");

  // A free name such as "Lead" stays bare the first time and gets a number only on a clash.
  // "Master" is a reserved label and is numbered at once, even on an Aux track: the rule looks at
  // the name, not the kind. "Video" is not numbered until a second one arrives.
  add(s, TrackKind::Audio, "Lead");
  add(s, TrackKind::Audio, "Lead");
  add(s, TrackKind::Aux, "Master");
  add(s, TrackKind::Video);
  add(s, TrackKind::Video);
  add(s, TrackKind::Midi);
  add(s, TrackKind::Instrument);
  add(s, TrackKind::Vca);
  add(s, TrackKind::Folder);
  EXPECT_EQ(names(s), (std::vector<std::string>{"Audio 1", "Audio 2", "Lead", "Lead 1", "Master 1", "Video", "Video 1",
                                                "MIDI 1", "Inst 1", "VCA 1", "Folder 1"}));
  EXPECT_EQ(s.tracks[7].format, Layout::Mono);  // a MIDI track is mono
}

// New tracks go in before the Master tracks, while a further Master goes behind the existing ones.
// The Aux, added third, therefore lands at index 1, and positions of Masters shift as tracks are
// added.
TEST(SessionAddTrack, MasterTracksStayLastAndGrey) {
  Session s = default_session();
  add(s, TrackKind::Audio);
  std::uint64_t master = add(s, TrackKind::Master);
  add(s, TrackKind::Aux);
  add(s, TrackKind::Master, "Master");
  EXPECT_EQ(names(s), (std::vector<std::string>{"Audio 1", "Aux 1", "Master 1", "Master 2"}));
  // Looked up by id because the later Aux moved the Master's index, and only after the last add,
  // since growing the vector can invalidate pointers into it.
  const Track* m = s.track_by_id(master);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->color, kMasterColor);
  EXPECT_EQ(m->mixer.input, Route::main());
  EXPECT_EQ(m->mixer.output, Route::main());
  // The Master does not move the palette index: the Aux is the second colour.
  EXPECT_EQ(s.tracks[1].color, TRACK_PALETTE[1]);
}

TEST(SessionAddTrack, PaletteWrapsAfterSixteen) {
  Session s = default_session();
  // The Master comes first so that a palette index that counted it would show. The 17 audio tracks
  // sit at 0 to 16, and the last one wraps: 16 mod 16 = 0.
  add(s, TrackKind::Master);
  for (int i = 0; i < 17; ++i) add(s, TrackKind::Audio);
  EXPECT_EQ(s.tracks[15].color, TRACK_PALETTE[15]);
  EXPECT_EQ(s.tracks[16].color, TRACK_PALETTE[0]);
  EXPECT_EQ(s.tracks.back().kind, TrackKind::Master);
}

TEST(SessionUniqueTrackName, Numbering) {
  struct Case {
    std::vector<std::string> existing;
    std::string wanted;
    std::string expected;
  };
  // A number is the lowest free one from 1: with 1 and 3 taken, "Audio" gets 2. Only the exact
  // text counts as taken, so "01", "+2" and "1x" block nothing, and neither does 2^64, which does
  // not fit the integer type. Matching is case-sensitive. For the limit, 61 letters plus " bc"
  // make 64 characters; " 1" needs two, the cut leaves 61 letters and a blank, the blank is
  // dropped, and the result is 63 long.
  const Case cases[] = {
      {{}, "Lead", "Lead"},
      {{"Lead"}, "Lead", "Lead 1"},
      {{"Audio 1", "Audio 3"}, "Audio", "Audio 2"},
      {{"Audio 01", "Audio +2"}, "Audio", "Audio 1"},
      {{"Audio 0", "Audio 1"}, "Audio", "Audio 2"},
      {{"Audio 1x"}, "Audio", "Audio 1"},
      {{"Audio 18446744073709551616"}, "Audio", "Audio 1"},
      {{}, "Video", "Video"},
      {{"Video"}, "Video", "Video 1"},
      {{}, "Inst", "Inst 1"},
      {{}, "master", "master"},  // reserved labels are case-sensitive
      {{}, "", " 1"},
      {{" 1"}, "", " 2"},
      {{"lead"}, "Lead", "Lead"},
      // At the 64-character limit the number takes its room from the name's
      // end, and a blank the cut leaves there goes with it.
      {{std::string(61, 'a') + " bc"}, std::string(61, 'a') + " bc", std::string(61, 'a') + " 1"},
      {{std::string(64, 'a')}, std::string(64, 'a'), std::string(62, 'a') + " 1"},
  };
  for (const Case& c : cases) {
    Session s = default_session();
    // Pushed directly because add_track would rename the entries, and names such as "Audio 01"
    // must reach the list exactly as written. The id 0 is harmless here, as only names are
    // compared.
    for (const std::string& n : c.existing) s.tracks.push_back(Track::make(0, n, TrackKind::Audio, Layout::Stereo, {}));
    EXPECT_EQ(s.unique_track_name(c.wanted), c.expected) << '"' << c.wanted << '"';
  }
}

TEST(SessionBuses, EnsureBusFindsOrCreates) {
  Session s = default_session();
  std::uint64_t fx = s.ensure_bus("fx", Layout::Stereo).value();
  std::uint64_t next = s.next_id;
  // The lookup ignores case, so "FX" finds "fx". Finding a bus spends no id, and creating one
  // spends exactly one.
  EXPECT_EQ(s.ensure_bus("FX", Layout::Surround51).value(), fx);
  EXPECT_EQ(s.next_id, next);
  EXPECT_EQ(s.busses[0].format, Layout::Stereo);  // the format of a found bus is kept

  std::uint64_t fx2 = s.ensure_bus("FX 2", Layout::Mono).value();
  EXPECT_NE(fx2, fx);
  EXPECT_EQ(s.next_id, next + 1);
  ASSERT_EQ(s.busses.size(), 2u);
  EXPECT_EQ(s.busses[1], (Bus{fx2, "FX 2", Layout::Mono}));

  EXPECT_EQ(s.bus_by_name("Fx 2"), &s.busses[1]);
  EXPECT_EQ(s.bus_by_name("FX 3"), nullptr);
  EXPECT_EQ(s.bus_by_id(fx), &s.busses[0]);
  EXPECT_EQ(s.bus_by_id(999), nullptr);

  // Busses added without the lookup may differ in case only: list order decides.
  s.busses.push_back(Bus{s.next_id, "Fx 2", Layout::Stereo});
  EXPECT_EQ(s.bus_by_name("Fx 2"), &s.busses[1]);
  EXPECT_EQ(s.ensure_bus("Fx 2", Layout::Stereo).value(), fx2);
}

// An exact match wins over one that differs in case, wherever it stands: "Drums" finds index 1
// although "drums" comes first. Without an exact match, the first in list order is taken, so
// "DRUMS" finds index 0. Bus lookup differs, as it takes the first case-insensitive match even
// when an exact one follows.
TEST(SessionLookups, TrackByName) {
  Session s = default_session();
  add(s, TrackKind::Audio, "drums");
  add(s, TrackKind::Audio, "Drums");
  add(s, TrackKind::Audio, "\u00c9cho");
  EXPECT_EQ(s.track_by_name("Drums"), &s.tracks[1]);
  EXPECT_EQ(s.track_by_name("DRUMS"), &s.tracks[0]);
  EXPECT_EQ(s.track_by_name("\u00c9cho"), &s.tracks[2]);
  EXPECT_EQ(s.track_by_name("\u00e9cho"), nullptr);  // only ASCII letters fold
  EXPECT_EQ(s.track_by_name("drum"), nullptr);
  EXPECT_EQ(s.track_by_id(s.tracks[2].id), &s.tracks[2]);
  EXPECT_EQ(s.track_by_id(0), nullptr);
}

TEST(SessionLookups, ClipsOnActivePlaylistsOnly) {
  Session s = default_session();
  std::uint64_t a = add(s, TrackKind::Audio);
  std::uint64_t b = add(s, TrackKind::Audio);
  // This reference stays valid because only the track's own playlists grow below. Adding another
  // track could move the tracks and leave it dangling.
  Track& tb = *s.track_by_id(b);
  tb.playlists[0].clips.push_back(clip_at(10, 0, 100));
  tb.playlists.push_back(Playlist{"alt", {clip_at(11, 0, 100)}});
  s.track_by_id(a)->playlists[0].clips.push_back(clip_at(12, 0, 100));

  auto found = s.clip_by_id(10);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->track_id, b);  // the track's id, not its index
  EXPECT_EQ(found->clip->id, 10u);
  EXPECT_FALSE(s.clip_by_id(11));
  // Switching the active playlist swaps which clip can be found: 11 becomes visible and 10
  // disappears, though both are still stored.
  tb.active_playlist = 1;
  EXPECT_EQ(s.find_clip(11)->id, 11u);
  EXPECT_EQ(s.find_clip(10), nullptr);
  tb.active_playlist = 5;  // out of range: the track is skipped
  EXPECT_EQ(s.find_clip(11), nullptr);
  EXPECT_EQ(s.clip_by_id(12)->track_id, a);

  // The const and non-const overloads must return the same stored clip, not a copy, so the mute
  // set through one is seen through the other.
  const Session& cs = s;
  EXPECT_EQ(cs.find_clip(12), s.find_clip(12));
  s.find_clip(12)->muted = true;
  EXPECT_TRUE(cs.find_clip(12)->muted);
}

TEST(SessionLookups, OtherRecordsById) {
  Session s = default_session();
  s.sources.push_back(Source{4, "kick", "kick.wav", 1, 100, 48000, FileFormat::Wav});
  s.videos.push_back(VideoSource{.id = 5, .name = "film", .path = "film.mov"});
  s.groups.push_back(Group{6, "Drums", U'A', {1, 2}, true, true, true, Rgb{1, 2, 3}, {}});
  // The records above were pushed with hand-picked ids and the counter stayed at 1, so this marker
  // gets id 1. Each lookup searches its own list only: 4 is a source, and asking for a video or a
  // group with that id finds nothing.
  std::uint64_t m = s.add_memory_location("Verse", MarkerKind::Marker, 0, 0).value();
  EXPECT_EQ(s.source_by_id(4)->name, "kick");
  EXPECT_EQ(s.video_by_id(5)->name, "film");
  EXPECT_EQ(s.group_by_id(6)->name, "Drums");
  EXPECT_EQ(s.marker_by_id(m)->name, "Verse");
  EXPECT_EQ(s.source_by_id(5), nullptr);
  EXPECT_EQ(s.video_by_id(4), nullptr);
  EXPECT_EQ(s.group_by_id(4), nullptr);
  EXPECT_EQ(s.marker_by_id(6), nullptr);
}

TEST(SessionContentEnd, LargestClipEnd) {
  struct Case {
    const char* what;
    std::vector<std::vector<Clip>> tracks;
    std::int64_t expected;
  };
  // A clip ends at start + length, so the second row takes the larger of 150 and 400. A sum past
  // the int64 range is clamped, not wrapped to a negative. The result has no floor at 0: ends of
  // -400 and -800 give -400. An empty track contributes 0, which then beats -400.
  const Case cases[] = {
      {"no tracks", {}, 0},
      {"one track", {{clip_at(1, 100, 50), clip_at(2, 0, 400)}}, 400},
      {"saturates", {{clip_at(1, kI64Max - 7, 100)}}, kI64Max},
      {"all before zero", {{clip_at(1, -500, 100)}, {clip_at(2, -900, 100)}}, -400},
      {"an empty track counts as 0", {{clip_at(1, -500, 100)}, {}}, 0},
  };
  for (const Case& c : cases) {
    Session s = default_session();
    for (const auto& clips : c.tracks) {
      std::uint64_t id = add(s, TrackKind::Audio);
      s.track_by_id(id)->playlists[0].clips = clips;
    }
    EXPECT_EQ(s.content_end(), c.expected) << c.what;
  }

  Session s = default_session();
  std::uint64_t id = add(s, TrackKind::Audio);
  s.track_by_id(id)->playlists[0].clips = {clip_at(1, -500, 100)};
  s.track_by_id(id)->active_playlist = 3;  // no valid active playlist: nothing counts
  EXPECT_EQ(s.content_end(), 0);
}

TEST(SessionPositions, FeetFramesStartComesFromTheOptionStore) {
  struct Case {
    std::optional<double> start;
    std::int64_t frames;
  };
  // A missing or NaN option counts as 0. Fractions are cut towards zero, so 16.9 gives 16 and
  // -16.9 gives -16. Values beyond int64 are clamped, because converting such a double directly is
  // undefined.
  const Case cases[] = {
      {std::nullopt, 0}, {std::nan(""), 0}, {16.9, 16}, {-16.9, -16}, {1e300, kI64Max}, {-1e300, INT64_MIN},
  };
  for (const Case& c : cases) {
    Session s = default_session();
    if (c.start) s.edit.values["feet_frames.start"] = *c.start;
    EXPECT_EQ(s.feet_frames_start(), c.frames);
  }

  Session s = default_session();
  // At 48000 Hz and the default 30 frames per second one frame is 1600 samples, and 16 frames make
  // a foot, so 1600 * 16 samples read as one foot.
  EXPECT_EQ(s.format_position(1600 * 16, TimeFormat::FeetFrames), "1+00");
  s.edit.values["feet_frames.start"] = 16.9;
  EXPECT_EQ(s.format_position(0, TimeFormat::FeetFrames), "1+00");
  // Parsing takes off the same start that formatting adds. With a start of 16 frames, "1+00" is
  // sample 0.
  EXPECT_EQ(s.parse_position("1+00", TimeFormat::FeetFrames).value(), 0);
  EXPECT_EQ(s.format_position(48000 * 61 + 24000, TimeFormat::MinSecs), "1:01.500");

  // A start of 3600 seconds in samples, so sample 0 shows as one hour, and one second later parses
  // back to 48000, not to a count that includes the start.
  s.timecode_start = 48000 * 3600;
  EXPECT_EQ(s.format_position(0, TimeFormat::Timecode), "01:00:00:00");
  EXPECT_EQ(s.parse_position("01:00:01:00", TimeFormat::Timecode).value(), 48000);
  auto bad = s.parse_position("1:xx", TimeFormat::MinSecs);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cannot parse `1:xx` as a Min:Secs value");
}

TEST(SessionSaveable, RefusesNonFiniteNumbersWithTheirPlace) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing. They may still name
    // kNaN, as a constexpr local whose value alone is read needs no capture.
    void (*spoil)(Session&);
    const char* message;
  };
  // Both infinities are refused as well as NaN. List entries are named by index and plugin
  // parameters by key, so the message leads straight to the bad value.
  const Case cases[] = {
      {[](Session& s) { s.tracks[1].mixer.volume_db = kNaN; }, "`tracks[1].mixer.volume_db` must be a finite number"},
      {[](Session& s) { s.tracks[0].playlists[0].clips[0].gain_db = INFINITY; },
       "`tracks[0].playlists[0].clips[0].gain_db` must be a finite number"},
      {[](Session& s) { s.tracks[0].playlists[0].clips[0].stretch = std::nan(""); },
       "`tracks[0].playlists[0].clips[0].stretch` must be a finite number"},
      {[](Session& s) { s.tracks[0].playlists[0].clips[0].gain_env.push_back({0, kNaN}); },
       "`tracks[0].playlists[0].clips[0].gain_env[0]` must be a finite number"},
      {[](Session& s) { s.tracks[0].automation_lane_mut(AutoParam::volume()).points.push_back({0, kNaN}); },
       "`tracks[0].automation[0].points[0].value` must be a finite number"},
      {[](Session& s) { s.tracks[0].instrument = Insert{.plugin = "sampler", .params = {{"pitch", -INFINITY}}}; },
       "`tracks[0].instrument.params.pitch` must be a finite number"},
      {[](Session& s) { s.tempo.tempos[0].bpm = std::nan(""); }, "`tempo.tempos[0].bpm` must be a finite number"},
      {[](Session& s) { s.videos.push_back(VideoSource{.id = 1, .name = "v", .path = "v.mov", .frame_rate = HUGE_VAL}); },
       "`videos[0].frame_rate` must be a finite number"},
      {[](Session& s) { s.edit.zoom.samples_per_px = std::nan(""); }, "`edit.zoom.samples_per_px` must be a finite number"},
  };
  for (const Case& c : cases) {
    Session s = default_session();
    add(s, TrackKind::Audio);
    // The second track lets a case spoil tracks[1] and so prove that the reported index is the
    // real one. The clip added next is what the clip cases write to.
    add(s, TrackKind::Audio);
    s.tracks[0].playlists[0].clips.push_back(clip_at(9, 0, 10));
    // Shows the session was saveable before the change, so the refusal below can only come from
    // the spoiled value.
    ASSERT_TRUE(s.check_saveable());
    c.spoil(s);
    auto result = s.check_saveable();
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(SessionEquality, ValueSemanticsAndSharedAudio) {
  Session a = default_session();
  add(a, TrackKind::Audio);
  auto audio = make_source_audio(audio_io::DecodedAudio{{{0.5f, -0.5f}}, 48000});
  a.source_audio[1] = audio;

  // Copies share the decoded audio instead of duplicating it.
  Session b = a;
  // Compares the raw pointers, since comparing contents could not tell a shared buffer from a
  // duplicate.
  EXPECT_EQ(b.source_audio.at(1).get(), audio.get());
  EXPECT_EQ(a, b);

  // Equal audio behind different handles is still equal; different audio is not.
  b.source_audio[1] = make_source_audio(audio->audio);
  EXPECT_EQ(a, b);
  b.source_audio[1] = make_source_audio(audio_io::DecodedAudio{{{0.5f}}, 48000});
  EXPECT_NE(a, b);

  Session c = a;
  c.tracks[0].mixer.volume_db = -0.0f;  // 0 equals -0
  EXPECT_EQ(a, c);
  c.tracks[0].mixer.volume_db = std::numeric_limits<float>::quiet_NaN();
  // Comparing an object with itself must still look at the values. A shortcut that returned true
  // for equal addresses would break this.
  EXPECT_NE(c, c);  // NaN equals nothing
  Session d = a;
  // The id counter takes part in equality, so two sessions with the same content but different
  // next ids are not equal.
  d.next_id += 1;
  EXPECT_NE(a, d);

  // Snapshots are shared read-only; a change goes to a private copy.
  std::shared_ptr<const Session> snapshot = std::make_shared<const Session>(a);
  Session copy = *snapshot;
  add(copy, TrackKind::Aux);
  EXPECT_EQ(snapshot->tracks.size(), 1u);
  EXPECT_EQ(copy.tracks.size(), 2u);
}


// What the allocator holds now, by its own count.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer replaces malloc with its own allocator, so the C library's statistics would not
  // see these allocations.
  return __sanitizer_get_current_allocated_bytes();
#else
  // The figure covers the whole process, so only the difference between two readings says anything
  // about one object.
  return mallinfo2().uordblks;
#endif
}

// The undo history is bounded by this estimate; a copy of a session with
// every kind of content really takes about that much.
TEST(SessionSize, EstimateFollowsWhatACopyAllocates) {
  Session s = default_session();
  for (int i = 0; i < 200; ++i) {
    // Every fourth track is MIDI, giving 50 MIDI and 150 audio tracks, so both kinds of clip
    // content weigh in the total.
    const std::uint64_t id = *s.add_track(i % 4 == 0 ? TrackKind::Midi : TrackKind::Audio,
                                          ChannelFormat(ChannelFormat::Layout::Stereo),
                                          std::string("A track with a longer name ") + std::to_string(i));
    // Valid for this pass of the loop only, because the next add_track may move the tracks.
    Track& t = *s.track_by_id(id);
    for (int c = 0; c < 20; ++c) {
      Clip clip;
      clip.id = *s.new_id();
      // Long enough to exceed the small-string buffer of the common standard libraries, so each
      // name costs a heap block that the estimate has to account for.
      clip.name = "Clip named at some length " + std::to_string(c);
      clip.start = c * 48000;
      clip.length = 48000;
      if (t.kind == TrackKind::Midi) {
        Sequence seq;
        for (int n = 0; n < 32; ++n) seq.notes.push_back(Note{60, 100, 64, 0, n * 240, 240});
        clip.content = MidiContent{std::move(seq)};
      }
      t.playlists[0].clips.push_back(std::move(clip));
    }
    AutomationLane lane{AutoParam::volume(), {}, true};
    for (int p = 0; p < 100; ++p) lane.points.push_back(AutomationPoint{p * 480, -6.0f});
    t.automation.push_back(std::move(lane));
    Insert insert;
    insert.plugin = "builtin:parametric-eq";
    for (int p = 0; p < 8; ++p) insert.params["band " + std::to_string(p) + " gain"] = 1.0f;
    insert.state = std::string(2000, 'B');
    t.mixer.inserts.at(0) = std::move(insert);
  }
  for (int m = 0; m < 50; ++m) ASSERT_TRUE(s.add_memory_location("Verse", MarkerKind::Marker, m * 1000, m * 1000));

  const std::uint64_t estimate = estimated_bytes(s);
  // Read after the estimate and right before the copy, so that little else falls between the two
  // readings. The copy is built on the heap, which makes the size of the Session object itself
  // part of the difference.
  const std::size_t before = allocated_bytes();
  auto copy = std::make_unique<Session>(s);
  const std::size_t taken = allocated_bytes() - before;
  // The estimate may miss by about a quarter either way: if a copy takes 10,000,000 bytes, it must
  // lie between 8,000,000 and 12,500,000. A new member that owns heap memory must be added to the
  // estimate, or it can drift below the lower bound.
  EXPECT_GT(static_cast<double>(estimate), 0.8 * static_cast<double>(taken)) << estimate << " of " << taken;
  EXPECT_LT(static_cast<double>(estimate), 1.25 * static_cast<double>(taken)) << estimate << " of " << taken;

  // More content, a larger estimate.
  copy->comments = std::string(1 << 20, 'c');
  // The text is 1,048,576 characters, and the estimate has to rise by more than that.
  EXPECT_GT(estimated_bytes(*copy), estimate + (1u << 20));
}

}  // namespace
}  // namespace session_test
}  // namespace ostrel::model
