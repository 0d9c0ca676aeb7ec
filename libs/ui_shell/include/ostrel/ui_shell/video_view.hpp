#pragma once
// The GUI-thread side of movie pictures: frame and thumbnail requests turn
// into requests to the "video-decode" worker, its replies into textures that
// the Video windows and the video track lanes draw. Never waits for the
// worker.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/ui_shell/textures.hpp"
#include "ostrel/ui_shell/video_worker.hpp"

namespace ostrel::ui_shell {

struct ThumbState {
  enum class Kind : std::uint8_t { Ready, Pending, Failed };
  Kind kind = Kind::Pending;
  TextureId texture = 0;      // Ready (0 without a texture host)
  double requested_at = 0.0;  // Pending: the GUI time of the request, seconds
};

inline constexpr std::size_t kThumbnailPurgeAt = 600;
inline constexpr double kPendingThumbnailSeconds = 2.0;

class VideoView {
 public:
  VideoView() = default;
  // Retires every texture (freed after the frame being built) and stops and
  // joins the worker.
  ~VideoView();
  VideoView(const VideoView&) = delete;
  VideoView& operator=(const VideoView&) = delete;

  // The last frame request sent: movie and quarter-frame number.
  std::optional<std::pair<MovieKey, std::int64_t>> frame_memo;
  // The frame in the "video-frame" texture.
  MovieKey shown_frame_key;
  std::uint64_t shown_frame_index = 0;
  std::uint32_t shown_frame_width = 0, shown_frame_height = 0;
  TextureId frame_texture = 0;
  std::unique_ptr<VideoWorker> worker;
  // The last failed frame request; cleared by the next frame that arrives.
  MovieKey frame_error_key;
  std::optional<std::string> frame_error;
  std::uint64_t frames_received = 0;
  // What the worker said of each movie it opened; never emptied.
  std::map<MovieKey, std::variant<MovieInfo, std::string>> movie_infos;
  std::map<ThumbKey, ThumbState> thumbnails;
  bool spawn_failed = false;
  // A thread-safe wake of the GUI, handed to the worker; without one the
  // pump asks for frames while pictures are outstanding.
  std::function<void()> repaint;
  // A frame request was sent and its reply has not arrived.
  bool frame_outstanding = false;
  // Each movie file's path hash and stamp as looked up in the frame drawn
  // at `file_looks_at` (see `frame_movie_key`).
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> file_looks;
  double file_looks_at = -1.0;
  // Whether a reply is still expected (a frame or a pending thumbnail).
  bool awaiting_replies() const;
};

// round(t × 1000) with halves away from zero; NaN gives 0; saturating.
std::int64_t thumb_millis(double t);
ThumbKey make_thumb_key(const MovieKey& movie, double t, std::uint32_t size);
// "MovieKey(SourceId(1), 123)" and "(MovieKey(...), 1500, 48)": the latter
// names a thumbnail's texture after "video-thumb-".
std::string movie_key_text(const MovieKey& key);
std::string thumb_key_text(const ThumbKey& key);
// floor(max(rate, 1) × t × 4) as a signed 64-bit number (NaN 0, saturating).
std::int64_t frame_quarter(double t, double rate);

// `MovieKey::make` for the frame drawn at `now`: each movie file is looked
// at once a frame however many clips show it.
MovieKey frame_movie_key(VideoView& view, double now, std::uint64_t source, const std::string& path);
// The worker of the view, started on first use; none once a start failed.
VideoWorker* spawn_video_decode_worker(VideoView& view);
// Asks for the frame at t unless the same quarter frame of the same movie
// was the last request.
void request_video_frame(VideoView& view, const MovieKey& key, const std::string& path, double t, double rate);
// The thumbnail's texture once decoded; none while pending, failed or with
// no texture host. `now` is the GUI time in seconds.
std::optional<TextureId> video_thumbnail(VideoView& view, double now, const MovieKey& key, const std::string& path,
                                         double t, std::uint32_t size);
// Once per frame before drawing: collects the worker's replies.
void pump_video_replies(VideoView& view, double now);
// The reply handling of the pump, over given replies and queued keys.
void apply_video_replies(VideoView& view, std::vector<VideoReply> replies, const std::set<ThumbKey>& queued,
                         double now);
// Forgets pending thumbnails asked for more than 2 s ago that are no longer
// queued, so the next paint asks again.
void retain_pending_thumbnails(std::map<ThumbKey, ThumbState>& thumbnails, double now,
                               const std::set<ThumbKey>& queued);
// RGBA bytes ready to upload: the picture's own when they fill its size,
// else one opaque black pixel (width and height set to match).
const std::uint8_t* upload_pixels(const video::VideoFrame& frame, std::uint32_t& width, std::uint32_t& height);

}  // namespace ostrel::ui_shell
