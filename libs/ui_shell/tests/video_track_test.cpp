// Video track lanes and the movie position: which clip and movie time a
// timeline position shows, and the lane's strip, thumbnail size, tile
// width and tiles.
#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/video_track.hpp"

namespace ostrel::ui_shell {
namespace video_track_test {
namespace {

struct VideoSession {
  model::Session s = model::default_session();
  std::uint64_t track = 0, source = 0;

  VideoSession() {
    s.sample_rate = 48000;
    model::VideoSource v;
    v.id = *s.new_id();
    v.path = "/movies/a.mp4";
    v.width = 1920;
    v.height = 1080;
    v.frame_rate = 25.0;
    s.videos.push_back(v);
    source = v.id;
    track = *s.add_track(model::TrackKind::Video, model::ChannelFormat{});
    add_clip(48000, 96000, 24000);  // 1 s … 3 s, starting 0.5 s into the movie
  }
  model::Clip& add_clip(std::int64_t start, std::int64_t length, std::int64_t offset) {
    model::Clip c;
    c.id = *s.new_id();
    c.start = start;
    c.length = length;
    c.content = model::VideoContent{source, offset};
    auto& clips = s.track_by_id(track)->playlists[0].clips;
    clips.push_back(c);
    return clips.back();
  }
};

TEST(VideoAtPosition, FindsTheClipAndItsMovieTime) {
  struct Case {
    const char* what;
    std::int64_t p;
    std::optional<double> time;
  };
  VideoSession v;
  for (const Case& c : {Case{"before the clip", 47999, std::nullopt}, Case{"its first sample", 48000, 0.5},
                        Case{"inside", 72000, 1.0}, Case{"its last sample", 143999, 2.5 - 1.0 / 48000},
                        Case{"its end", 144000, std::nullopt}}) {
    const auto at = video_at_position(v.s, c.p);
    ASSERT_EQ(at.has_value(), c.time.has_value()) << c.what;
    if (!at) continue;
    EXPECT_NEAR(at->time, *c.time, 1e-9) << c.what;
    EXPECT_EQ(at->state, VideoAt::State::Online);
    EXPECT_EQ(at->text, "/movies/a.mp4");
    EXPECT_EQ(at->key, MovieKey::make(v.source, "/movies/a.mp4"));
    EXPECT_EQ(at->frame_rate, 25.0);
  }
  // The sync offset is taken off and the time is not clamped: the worker
  // answers a negative time with no picture.
  v.s.edit.values["video.sync_offset"] = 48000;
  EXPECT_NEAR(video_at_position(v.s, 48000)->time, -0.5, 1e-12);
  v.s.edit.values["video.sync_offset"] = NAN;
  EXPECT_NEAR(video_at_position(v.s, 48000)->time, 0.5, 1e-12) << "a non-finite offset counts as 0";
}

TEST(VideoAtPosition, SkipsMutedClipsInactiveTracksAndMissingSources) {
  VideoSession v;
  v.s.videos.front().offline = "not found";
  auto at = video_at_position(v.s, 50000);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->state, VideoAt::State::Offline);
  EXPECT_EQ(at->text, "not found");
  EXPECT_EQ(at->path, "/movies/a.mp4") << "the key is built from the stored path in both states";

  VideoSession muted;
  muted.s.track_by_id(muted.track)->playlists[0].clips[0].muted = true;
  EXPECT_FALSE(video_at_position(muted.s, 50000));
  VideoSession inactive;
  inactive.s.track_by_id(inactive.track)->inactive = true;
  EXPECT_FALSE(video_at_position(inactive.s, 50000));
  VideoSession gone;
  gone.s.videos.clear();
  EXPECT_FALSE(video_at_position(gone.s, 50000));
  VideoSession bad_playlist;
  bad_playlist.s.track_by_id(bad_playlist.track)->active_playlist = 5;
  EXPECT_FALSE(video_at_position(bad_playlist.s, 50000));
  // A later clip under the same position loses to the first.
  VideoSession overlap;
  overlap.add_clip(40000, 48000, 0);
  EXPECT_NEAR(video_at_position(overlap.s, 50000)->time, (2000.0 + 24000.0) / 48000, 1e-12);
}

TEST(VideoLaneGeometry, StripThumbnailSizeAndTileWidth) {
  struct StripCase {
    float top, bottom;
    bool names;
    std::optional<float> strip_top;
  };
  for (const StripCase& c : {StripCase{100, 139, true, 102.0f}, StripCase{100, 140, true, 115.0f},
                             StripCase{100, 140, false, 102.0f}, StripCase{100, 110, false, 102.0f},
                             StripCase{100, 109, false, std::nullopt}, StripCase{100, 120, true, 102.0f}}) {
    const auto strip = video_lane_strip(EditRect{0, c.top, 500, c.bottom}, c.names);
    ASSERT_EQ(strip.has_value(), c.strip_top.has_value()) << c.bottom - c.top;
    if (strip) {
      EXPECT_EQ(strip->top, *c.strip_top);
      EXPECT_EQ(strip->bottom, c.bottom - 2);
    }
  }
  struct SizeCase {
    float h, ppp;
    std::uint32_t size;
  };
  for (const SizeCase& c : {SizeCase{30, 1.5f, 48}, SizeCase{5, 1, 16}, SizeCase{17, 1, 32}, SizeCase{32, 1, 32},
                            SizeCase{300, 2, 256}, SizeCase{0, 1, 16}})
    EXPECT_EQ(video_thumb_size(c.h, c.ppp), c.size) << c.h << " at " << c.ppp;

  model::VideoSource src;
  src.width = 1920;
  src.height = 1080;
  EXPECT_DOUBLE_EQ(video_tile_aspect(nullptr, src), 16.0 / 9.0);
  MovieInfo info;
  info.width = 720;
  info.height = 576;
  info.pixel_aspect = 64.0 / 45.0;
  EXPECT_NEAR(video_tile_aspect(&info, src), 16.0 / 9.0, 1e-12) << "the description wins, with its pixel aspect";
  info.height = 0;
  EXPECT_DOUBLE_EQ(video_tile_aspect(&info, src), 16.0 / 9.0);
  src.width = 1080;
  src.height = 1920;
  EXPECT_DOUBLE_EQ(video_tile_aspect(nullptr, src), 0.5625);
  EXPECT_FLOAT_EQ(video_tile_width(16.0 / 9.0, 36), 64.0f);
  EXPECT_FLOAT_EQ(video_tile_width(16.0 / 9.0, 2000), 600.0f) << "a tall lane never gives tiles wider than 600";
  EXPECT_FLOAT_EQ(video_tile_width(0.01, 36), 8.0f);
}

TEST(VideoLaneGeometry, TilesFollowTheZoomAndStartAtTheFirstVisible) {
  model::Clip clip;
  clip.start = 48000;  // 100 px at 480 samples per pixel
  clip.length = 480 * 300;
  // The lane starts at x 200; the scroll position lies at x 200.
  VideoLaneMap map{200, 480.0, 0, 200, 1000, 48000, 0.0};
  auto tiles = video_clip_tiles(map, clip, 0, 64);
  ASSERT_TRUE(tiles);
  EXPECT_FLOAT_EQ(tiles->cx0, 301);
  EXPECT_FLOAT_EQ(tiles->cx1, 599);
  ASSERT_EQ(tiles->tiles.size(), 5u);  // 301, 365, 429, 493, 557
  EXPECT_FLOAT_EQ(tiles->tiles.back().left, 557);
  EXPECT_FLOAT_EQ(tiles->tiles.back().right, 599) << "the last tile is cut at the clip's end";
  EXPECT_NEAR(tiles->tiles[1].time, 65.0 * 480 / 48000, 1e-9);

  // Scrolled so the clip begins 150 px left of the lane: the first tile is
  // the one holding the lane's left edge, timed from its own left edge.
  map.scroll = 48000 + 480 * 150;
  tiles = video_clip_tiles(map, clip, 4800, 64);
  ASSERT_TRUE(tiles);
  EXPECT_FLOAT_EQ(tiles->cx0, 51);
  ASSERT_FALSE(tiles->tiles.empty());
  EXPECT_FLOAT_EQ(tiles->tiles[0].left, 51 + 128);  // k0 = floor(149 / 64) = 2
  EXPECT_NEAR(tiles->tiles[0].time, (128.0 * 480 + 480 + 4800) / 48000, 1e-9);

  // Before the movie's start (the sync offset pushes it negative): time 0.
  map.scroll = 0;
  map.sync = 48000.0 * 10;
  tiles = video_clip_tiles(map, clip, 0, 64);
  for (const auto& t : tiles->tiles) EXPECT_EQ(t.time, 0.0);

  // Less than 2 px visible draws nothing; a huge clip stops at 401 tiles.
  map.sync = 0;
  map.right = 302;
  EXPECT_FALSE(video_clip_tiles(map, clip, 0, 64));
  clip.length = std::int64_t{1} << 40;
  map.zoom = 0.001;  // kept at 0.01 for the box
  map.right = 1e9f;
  tiles = video_clip_tiles(map, clip, 0, 8);
  ASSERT_TRUE(tiles);
  EXPECT_EQ(tiles->tiles.size(), 401u);
}

}  // namespace
}  // namespace video_track_test
}  // namespace ostrel::ui_shell
