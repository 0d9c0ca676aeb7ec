/*
 * Exercises what Track::make sets for a track kind, how kind names are parsed, how automation
 * lanes are found or created, and how a pan value is chosen. The Track tests start from
 * Track::make and then change fields directly to reach the state they need. The pan test joins
 * several parts: pan_at draws on the mixer's stored pan, the automation mode and the lane that
 * automation_lane_mut created.
 */
#include "ostrel/model/track.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ostrel::model {
namespace track_test {
namespace {

using Layout = ChannelFormat::Layout;
using H = TrackHeight::Kind;

TEST(Track, MakeSetsValuesByKind) {
  struct Case {
    TrackKind kind;
    ChannelFormat format;
    ChannelFormat expected_format;
    const char* view;
    bool ticks;
  };
  // Midi is the one row whose format changes: Stereo is asked for and Mono results. Midi and
  // Instrument are also the two that start in ticks with the notes view.
  const Case cases[] = {
      {TrackKind::Audio, Layout::Stereo, Layout::Stereo, "waveform", false},
      {TrackKind::Aux, Layout::Stereo, Layout::Stereo, "volume", false},
      {TrackKind::Master, Layout::Surround51, Layout::Surround51, "volume", false},
      {TrackKind::Midi, Layout::Stereo, Layout::Mono, "notes", true},
      {TrackKind::Instrument, Layout::Stereo, Layout::Stereo, "notes", true},
      {TrackKind::Vca, Layout::Mono, Layout::Mono, "volume", false},
      {TrackKind::Folder, Layout::Stereo, Layout::Stereo, "volume", false},
      {TrackKind::Video, Layout::Stereo, Layout::Stereo, "waveform", false},
  };
  for (const Case& c : cases) {
    Track t = Track::make(7, "Lead", c.kind, c.format, Rgb{1, 2, 3});
    SCOPED_TRACE(std::string(track_kind_name(c.kind)));
    EXPECT_EQ(t.id, 7u);
    EXPECT_EQ(t.name, "Lead");
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.format, c.expected_format);
    // The mixer must suit the format the track ended up with, so a Midi track asked for as Stereo
    // gets the Mono mixer.
    EXPECT_EQ(t.mixer, Mixer::default_for_format(c.expected_format));
    EXPECT_EQ(t.view, c.view);
    EXPECT_EQ(t.ticks_timebase, c.ticks);
    EXPECT_EQ(t.color, (Rgb{1, 2, 3}));
    EXPECT_EQ(t.height, TrackHeight(H::Medium));
    ASSERT_EQ(t.playlists.size(), 1u);
    EXPECT_EQ(t.playlists[0].name, "Lead");
    EXPECT_TRUE(t.playlists[0].clips.empty());
    EXPECT_EQ(t.active_playlist, 0u);
    EXPECT_TRUE(t.automation.empty());
    EXPECT_TRUE(t.comments.empty());
    // This holds for Folder and Instrument tracks too: make leaves these members unset whatever
    // the kind.
    EXPECT_FALSE(t.folder || t.instrument || t.elastic);
    EXPECT_FALSE(t.hidden || t.inactive || t.frozen || t.pinned);
    EXPECT_TRUE(t.folder_open);
  }
}

TEST(TrackKind, Parse) {
  // Case is ignored, but spaces count and only certain full names are known: "folder" and "Routing
  // Folder Track" parse, while "Folder Track" does not.
  const std::pair<const char*, std::optional<TrackKind>> cases[] = {
      {"midi", TrackKind::Midi},
      {"MIDI", TrackKind::Midi},
      {"mIdI tRaCk", TrackKind::Midi},
      {"Routing Folder Track", TrackKind::Folder},
      {"folder", TrackKind::Folder},
      {"Instrument", TrackKind::Instrument},
      {"VCA Master", TrackKind::Vca},
      {"aux input", TrackKind::Aux},
      {" audio", std::nullopt},
      {"", std::nullopt},
      {"Folder Track", std::nullopt},
      {"Audio ", std::nullopt},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(parse_track_kind(text), kind) << '"' << text << '"';
  for (std::size_t i = 0; i < kTrackKindCount; ++i) {
    auto kind = static_cast<TrackKind>(i);
    EXPECT_EQ(track_kind_from_name(track_kind_name(kind)), kind);
  }
}

TEST(Track, AutomationLaneLookupAndCreation) {
  Track t = Track::make(1, "A", TrackKind::Audio, Layout::Stereo, Rgb{});
  // The plain lookup reports a missing lane as null and does not add one; the count of two further
  // down relies on that.
  EXPECT_EQ(t.automation_lane(AutoParam::volume()), nullptr);

  // This reference is last used before the next lane is created, so the test does not depend on it
  // staying valid while the automation list grows.
  AutomationLane& pan = t.automation_lane_mut(AutoParam::pan(1));
  EXPECT_TRUE(pan.enabled);
  EXPECT_TRUE(pan.points.empty());
  pan.points.push_back({10, 0.5f});
  t.automation_lane_mut(AutoParam::plugin(0, "gain"));
  ASSERT_EQ(t.automation.size(), 2u);

  // An existing lane is returned, not duplicated.
  EXPECT_EQ(t.automation_lane_mut(AutoParam::pan(1)).points.size(), 1u);
  EXPECT_EQ(t.automation.size(), 2u);
  EXPECT_EQ(t.automation_lane(AutoParam::pan(0)), nullptr);
  // Plugin parameter names are matched with exact case, unlike track kind names.
  EXPECT_EQ(t.automation_lane(AutoParam::plugin(0, "Gain")), nullptr);
  ASSERT_NE(t.automation_lane(AutoParam::plugin(0, "gain")), nullptr);
  EXPECT_EQ(t.automation_lane(AutoParam::plugin(0, "gain")), &t.automation[1]);
}

TEST(Track, PanAtReadsStoredPanAndAutomation) {
  struct Case {
    const char* what;
    std::vector<float> pan;
    AutomationMode mode;
    bool lane_points;
    std::size_t index;
    float expected;
  };
  // A missing stored entry falls back by index: 0.0 for the first and 1.0 for the second. A lane
  // with points overrides the stored pan unless the mode is Off, and only for its own index.
  const Case cases[] = {
      {"missing first entry", {}, AutomationMode::Read, false, 0, 0.0f},
      {"missing second entry", {-0.5f}, AutomationMode::Read, false, 1, 1.0f},
      {"stored entry", {-0.5f, 0.25f}, AutomationMode::Read, false, 1, 0.25f},
      {"lane of the other index", {-0.5f}, AutomationMode::Read, true, 0, -0.5f},
      {"lane read", {-0.5f, 0.25f}, AutomationMode::Read, true, 1, 0.7f},
      {"lane read while writing", {-0.5f, 0.25f}, AutomationMode::Write, true, 1, 0.7f},
      {"automation off", {-0.5f, 0.25f}, AutomationMode::Off, true, 1, 0.25f},
  };
  for (const auto& c : cases) {
    Track t = Track::make(1, "A", TrackKind::Audio, Layout::Stereo, Rgb{});
    t.mixer.pan = c.pan;
    t.mixer.automation_mode = c.mode;
    // The lane for index 1 exists in every case, so the rows without points also show that an
    // empty lane leaves the stored value in force.
    AutomationLane& lane = t.automation_lane_mut(AutoParam::pan(1));
    // Both points hold 0.7, so the value at position 50 is the same however the lane moves between
    // them.
    if (c.lane_points) lane.points = {{0, 0.7f}, {100, 0.7f}};
    EXPECT_FLOAT_EQ(t.pan_at(c.index, 50), c.expected) << c.what;
  }
}

TEST(Track, ActivePlaylistOutOfRangeIsNone) {
  Track t = Track::make(1, "A", TrackKind::Audio, Layout::Stereo, Rgb{});
  EXPECT_EQ(t.active(), &t.playlists[0]);
  // With a single playlist, index 1 is just past the end; active() must answer null instead of
  // reading there.
  t.active_playlist = 1;
  EXPECT_EQ(t.active(), nullptr);
}

}  // namespace
}  // namespace track_test
}  // namespace ostrel::model
