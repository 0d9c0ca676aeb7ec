#pragma once
// Movie pictures decoded on one "video-decode" thread: the GUI posts frame
// and thumbnail requests into a small queue (the newest frame request wins,
// thumbnails wait in order, at most 96) and collects replies once per frame.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "ostrel/video/movie.hpp"

namespace ostrel::ui_shell {

struct MovieKey {
  std::uint64_t source = 0;
  std::uint64_t path_hash = 0;
  // The file found at the path when the key was made (device, inode, size,
  // modification time); 0 when nothing could be read there.
  std::uint64_t file_stamp = 0;
  // The same source relinked to another file gets another key, and so does
  // a movie replaced or rewritten on disk, so no cache shows old pictures.
  static MovieKey make(std::uint64_t source, std::string_view path);
  friend auto operator<=>(const MovieKey&, const MovieKey&) = default;
};

// SipHash-1-3 with both keys 0 of the path's bytes and a closing 0xFF byte:
// the standard hash of a string, telling two paths of one source apart.
std::uint64_t movie_path_hash(std::string_view path);
// What tells one version of the file at `path` from the next: the file's
// identity, its size and its modification time, hashed; 0 when nothing
// can be read there.
std::uint64_t movie_file_stamp(std::string_view path);

// One thumbnail picture: the movie, the time in whole milliseconds and the
// largest side in pixels. Travels with its request and reply unchanged.
struct ThumbKey {
  MovieKey movie;
  std::int64_t ms = 0;
  std::uint32_t size = 0;
  friend auto operator<=>(const ThumbKey&, const ThumbKey&) = default;
};

struct FrameRequest {
  std::string path;
  MovieKey key;
  double time = 0.0;
};
struct ThumbnailRequest {
  std::string path;
  MovieKey key;
  double time = 0.0;
  ThumbKey thumb;
  std::uint32_t max_size = 0;
};
using VideoRequest = std::variant<FrameRequest, ThumbnailRequest>;

// A copy of the opened movie's description.
struct MovieInfo {
  std::string codec_id, codec_name;
  double pixel_aspect = 1.0, duration = 0.0, frame_rate = 0.0;
  std::uint64_t frame_count = 0;
  std::uint32_t width = 0, height = 0;
  bool decodable = false, has_audio = false, quicktime = false;
};

using PictureResult = std::variant<video::SharedFrame, std::string>;
struct FrameReply {
  PictureResult result;
  MovieKey key;
  double time = 0.0;
};
struct ThumbnailReply {
  PictureResult result;
  ThumbKey thumb;
};
struct MovieInfoReply {
  MovieKey key;
  std::variant<MovieInfo, std::string> info;
};
using VideoReply = std::variant<FrameReply, ThumbnailReply, MovieInfoReply>;

inline constexpr std::size_t kMaxQueuedThumbnails = 96;
inline constexpr std::size_t kMaxOpenMovies = 8;

// Shared by the GUI thread and the worker under one mutex.
struct VideoRequestQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<FrameRequest> frame;
  std::deque<ThumbnailRequest> thumbnails;
  bool stop = false;
};

void submit_video_request(VideoRequestQueue& queue, VideoRequest request);
std::set<ThumbKey> queued_thumb_keys(VideoRequestQueue& queue);

// The worker's open movies (or the text of a failed open), emptied when a
// ninth would join.
using MovieCache = std::map<MovieKey, std::variant<std::shared_ptr<video::MovieReader>, std::string>>;
// The reader of the key, opening it (and adding one MovieInfo reply) on the
// first request; none when the movie cannot be used.
std::shared_ptr<video::MovieReader> video_decode_request(MovieCache& cache, const MovieKey& key,
                                                         const std::string& path, std::vector<VideoReply>& replies);
// Serves one request: the replies it gives, in order.
std::vector<VideoReply> serve_video_request(MovieCache& cache, const VideoRequest& request);

// The GUI side: starts the thread; dropping it stops and joins the thread
// (a decode in progress finishes first, its replies go nowhere). `repaint`,
// when given, is called on the worker thread after every served request so
// the GUI draws the reply without waiting for input.
class VideoWorker {
 public:
  explicit VideoWorker(std::function<void()> repaint = {});
  ~VideoWorker();
  VideoWorker(const VideoWorker&) = delete;
  VideoWorker& operator=(const VideoWorker&) = delete;

  void submit(VideoRequest request) { submit_video_request(*queue_, std::move(request)); }
  std::set<ThumbKey> queued_thumbs() { return queued_thumb_keys(*queue_); }
  // The replies that arrived since the last call.
  std::vector<VideoReply> take_replies();
  // Incremented after every served request (the GUI repaints while it moves).
  std::uint64_t served() const;

  struct Replies;

 private:
  std::shared_ptr<VideoRequestQueue> queue_;
  std::shared_ptr<Replies> replies_;
  std::thread thread_;
};

}  // namespace ostrel::ui_shell
