// The "video-decode" thread: serves the newest frame request first, then
// queued thumbnails, from a cache of at most eight open movies. It touches
// only the movie files and its queues, never the engine.
#include "ostrel/ui_shell/video_worker.hpp"

#include <sys/stat.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "ostrel/media/isobmff/source.hpp"
#include "ostrel/mix/signature.hpp"
#include "ostrel/platform/thread.hpp"

namespace ostrel::ui_shell {

namespace {

// The values are matched to the fields of `MovieInfo` by position, so both orders must change
// together.
MovieInfo info_of(const video::MovieReader& r) {
  return MovieInfo{r.codec_id, r.codec_name, r.pixel_aspect, r.presented_duration, r.frame_rate, r.presented_frame_count,
                   r.width,    r.height,     r.decodable,    r.has_audio, r.quicktime};
}

// Pictures leave the worker ready to upload: RGBA with premultiplied alpha.
video::SharedFrame premultiplied(video::SharedFrame frame) {
  if (!frame || frame->opaque) return frame;
  // All alpha bytes 255: one AND over the picture, which the compiler vectorises.
  const auto& px = frame->pixels;
  unsigned all = 255;
  for (std::size_t i = 3; i < px.size(); i += 4) all &= px[i];
  if (all == 255) return frame;
  // The frame is shared and others may hold it, so the colours are changed in a copy.
  auto copy = std::make_shared<video::VideoFrame>(*frame);
  for (std::size_t i = 0; i + 3 < copy->pixels.size(); i += 4) {
    const unsigned a = copy->pixels[i + 3];
    // Adding 127 rounds to the nearest value: colour 200 at alpha 128 gives (25600 + 127) / 255 =
    // 100. Alpha itself is left alone.
    for (int c = 0; c < 3; ++c) copy->pixels[i + c] = static_cast<std::uint8_t>((copy->pixels[i + c] * a + 127) / 255);
  }
  return copy;
}

PictureResult picture_result(video::VideoResult<video::SharedFrame> r) {
  if (r) return premultiplied(std::move(*r));
  return r.error().message();
}

}  // namespace

std::uint64_t movie_path_hash(std::string_view path) {
  std::vector<std::uint8_t> bytes(path.begin(), path.end());
  bytes.push_back(0xFF);
  return mix::siphash13(bytes);
}

// Hashes device, inode, size and modification time, so a file replaced or rewritten under the same
// path normally gets another key and is opened afresh. A file that cannot be examined has stamp 0.
std::uint64_t movie_file_stamp(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return 0;
  // Five values of eight bytes each, written low byte first whatever the machine's byte order.
  std::array<std::uint8_t, 40> bytes{};
  std::size_t at = 0;
  for (const auto v : {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec)})
    for (int i = 0; i < 8; ++i) bytes[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  return mix::siphash13(bytes);
}

MovieKey MovieKey::make(std::uint64_t source, std::string_view path) {
  return MovieKey{source, movie_path_hash(path), movie_file_stamp(path)};
}

// There is one place for a frame, so a newer request replaces one not yet started. Thumbnails
// queue in order, and the oldest are discarded without a reply when there are too many.
void submit_video_request(VideoRequestQueue& queue, VideoRequest request) {
  {
    std::lock_guard lock(queue.mutex);
    if (auto* frame = std::get_if<FrameRequest>(&request)) {
      queue.frame = std::move(*frame);
    } else {
      queue.thumbnails.push_back(std::get<ThumbnailRequest>(std::move(request)));
      while (queue.thumbnails.size() > kMaxQueuedThumbnails) queue.thumbnails.pop_front();
    }
  }
  queue.wake.notify_one();
}

// A thumbnail being decoded has already left the queue and is not in this set.
std::set<ThumbKey> queued_thumb_keys(VideoRequestQueue& queue) {
  std::lock_guard lock(queue.mutex);
  std::set<ThumbKey> out;
  for (const auto& t : queue.thumbnails) out.insert(t.thumb);
  return out;
}

// Returns the open reader, or null when the movie could not be opened. Failures are cached too, so
// a bad file is not reopened for each request. A `MovieInfoReply` is added only on a cache miss.
std::shared_ptr<video::MovieReader> video_decode_request(MovieCache& cache, const MovieKey& key,
                                                         const std::string& path, std::vector<VideoReply>& replies) {
  if (auto it = cache.find(key); it != cache.end()) {
    auto* reader = std::get_if<std::shared_ptr<video::MovieReader>>(&it->second);
    return reader ? *reader : nullptr;
  }
  std::variant<std::shared_ptr<video::MovieReader>, std::string> entry;
  auto source = media::FileSource::open(std::filesystem::path(path));
  if (!source) {
    entry = fmt::format("{}: {}", path, source.error().text);
  } else {
    auto opened = video::open_movie(std::move(*source));
    if (!opened) entry = opened.error().message();
    else entry = std::make_shared<video::MovieReader>(std::move(*opened));
  }
  if (auto* reader = std::get_if<std::shared_ptr<video::MovieReader>>(&entry))
    replies.push_back(MovieInfoReply{key, info_of(**reader)});
  else replies.push_back(MovieInfoReply{key, std::get<std::string>(entry)});
  // No recency order: a ninth movie empties the cache.
  if (cache.size() >= kMaxOpenMovies) cache.clear();
  // Emplaced after the clearing, so the movie just opened survives it. `entry` is moved from here,
  // so the reader is read back from the cache.
  auto [it, added] = cache.emplace(key, std::move(entry));
  (void)added;
  auto* reader = std::get_if<std::shared_ptr<video::MovieReader>>(&it->second);
  return reader ? *reader : nullptr;
}

// Each request gets one picture reply, preceded by the movie's description if it had to be opened.
// The reason for a failed opening travels in that description; the picture reply says only "movie
// offline".
std::vector<VideoReply> serve_video_request(MovieCache& cache, const VideoRequest& request) {
  std::vector<VideoReply> replies;
  if (const auto* f = std::get_if<FrameRequest>(&request)) {
    auto reader = video_decode_request(cache, f->key, f->path, replies);
    PictureResult result = reader ? picture_result(video::frame_at_time(*reader, f->time))
                                  : PictureResult(std::string("movie offline"));
    replies.push_back(FrameReply{std::move(result), f->key, f->time});
  } else {
    const auto& t = std::get<ThumbnailRequest>(request);
    auto reader = video_decode_request(cache, t.key, t.path, replies);
    PictureResult result = reader ? picture_result(video::picture_at(*reader, t.time, t.max_size))
                                  : PictureResult(std::string("movie offline"));
    replies.push_back(ThumbnailReply{std::move(result), t.thumb});
  }
  return replies;
}

// Shared by the worker and its owner under its own mutex, apart from the queue's. `served` counts
// requests, not replies.
struct VideoWorker::Replies {
  std::mutex mutex;
  std::vector<VideoReply> list;
  std::uint64_t served = 0;
};

namespace {

void video_decode_worker(std::shared_ptr<VideoRequestQueue> queue, std::shared_ptr<VideoWorker::Replies> out,
                         std::function<void()> repaint);

}  // namespace

// Members are initialised in the order the class declares them, so `thread_` must be declared
// after `queue_` and `replies_`, which it is given at its start.
VideoWorker::VideoWorker(std::function<void()> repaint)
    : queue_(std::make_shared<VideoRequestQueue>()),
      replies_(std::make_shared<Replies>()),
      thread_(video_decode_worker, queue_, replies_, std::move(repaint)) {}

// Waits for a request in progress to finish; those still queued are dropped.
VideoWorker::~VideoWorker() {
  {
    std::lock_guard lock(queue_->mutex);
    // Set under the mutex, or the worker could test it, miss the change and then sleep through the
    // wake-up.
    queue_->stop = true;
  }
  queue_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<VideoReply> VideoWorker::take_replies() {
  std::lock_guard lock(replies_->mutex);
  return std::exchange(replies_->list, {});
}

std::uint64_t VideoWorker::served() const {
  std::lock_guard lock(replies_->mutex);
  return replies_->served;
}

namespace {

void video_decode_worker(std::shared_ptr<VideoRequestQueue> queue, std::shared_ptr<VideoWorker::Replies> out,
                         std::function<void()> repaint) {
  platform::set_current_thread_name("video-decode");
  // Local to this thread, so the open movies need no lock.
  MovieCache cache;
  for (;;) {
    VideoRequest request;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&] { return queue->stop || queue->frame || !queue->thumbnails.empty(); });
      if (queue->stop) return;
      if (queue->frame) {
        request = std::move(*queue->frame);
        queue->frame.reset();
      } else {
        request = std::move(queue->thumbnails.front());
        queue->thumbnails.pop_front();
      }
    }
    // Decoding holds neither mutex, so the GUI can submit requests and take replies meanwhile.
    auto replies = serve_video_request(cache, request);
    {
      // All replies to one request go in under one lock, so a movie's description and its first
      // picture are taken together.
      std::lock_guard lock(out->mutex);
      for (auto& r : replies) out->list.push_back(std::move(r));
      ++out->served;
    }
    // Called on this thread, after the replies are listed and the mutex is released, so the frame
    // it brings about finds them. The callback must be fit to run off the GUI thread.
    if (repaint) repaint();
  }
}

}  // namespace

}  // namespace ostrel::ui_shell
