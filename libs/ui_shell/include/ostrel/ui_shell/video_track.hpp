#pragma once
// The session's video tracks meet the picture caches here: which movie and
// which moment of it a timeline position shows, and the thumbnail strips of
// the video track lanes. Both read the session only and run no command.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/ui_shell/edit_view.hpp"
#include "ostrel/ui_shell/video_worker.hpp"

struct ImDrawList;

namespace ostrel::model {
struct Session;
struct Track;
struct Clip;
struct VideoSource;
}  // namespace ostrel::model

namespace ostrel::ui_shell {

class UiApp;
class VideoView;

struct VideoAt {
  enum class State : std::uint8_t { Online, Offline };
  State state = State::Online;
  std::string text;  // Online: the movie's path; Offline: why it cannot be used
  std::string path;  // the stored path in both states
  MovieKey key;
  std::uint64_t source = 0;
  double time = 0.0;  // seconds; may be negative (the worker has no picture there)
  double frame_rate = 0.0;
};

// The `video.sync_offset` option in samples (0 when absent or not finite).
double video_sync_offset(const model::Session& session);
// The first unmuted video clip covering p on an active video track; none
// when no clip does.
std::optional<VideoAt> video_at_position(const model::Session& session, std::int64_t p);

// ---- lane geometry ----

// The thumbnail strip of a lane: 2 px in from the top (13 more with clip
// names in a lane at least 40 high) and the bottom; none under 6 px high.
struct VideoStrip {
  float top = 0, bottom = 0;
};
std::optional<VideoStrip> video_lane_strip(const EditRect& lane, bool clip_names);
// The thumbnail request size: the strip's height in pixels rounded up to a
// multiple of 16, within 16 … 256.
std::uint32_t video_thumb_size(float strip_height, float pixels_per_point);
// Picture width / height from the movie's description, else the source's
// size; 16/9 when either gives a zero.
double video_tile_aspect(const MovieInfo* info, const model::VideoSource& source);
// aspect × strip height within 8 … 600.
float video_tile_width(double aspect, float strip_height);

// The timeline as the lane maps it.
struct VideoLaneMap {
  float x0 = 0;          // x of the scroll position
  double zoom = 1.0;     // samples per pixel as stored
  std::int64_t scroll = 0;
  float left = 0, right = 0;  // the lane's visible x range
  std::uint32_t sample_rate = 48000;
  double sync = 0.0;     // samples
};
struct VideoTile {
  float left = 0, right = 0;  // right is cut at the clip's end
  double time = 0.0;          // movie seconds at the tile's left edge, at least 0
};
struct VideoClipTiles {
  float cx0 = 0, cx1 = 0;  // the clip box, 1 px in on each side
  float vx0 = 0, vx1 = 0;  // its visible part
  std::vector<VideoTile> tiles;
};
// The tiles of one video clip (at most 401 from the first visible one; only
// the box for a tile width of 0); none when less than 2 px of the clip is
// visible.
std::optional<VideoClipTiles> video_clip_tiles(const VideoLaneMap& map, const model::Clip& clip,
                                               std::int64_t clip_offset, float tile_width);

// Paints the thumbnails of a video track's clips into its lane (x0 is the
// x of the scroll position); does nothing for a playlist without video.
void video_track_lane_ui(UiApp& app, ImDrawList* dl, const model::Session& session, const model::Track& track,
                         float x0, const EditRect& lane);

// The application's video view, made on first use.
VideoView& app_video_view(UiApp& app);

}  // namespace ostrel::ui_shell
