// The picture caches of the GUI: one in-place "video-frame" texture, the
// thumbnail textures by key, and the movie descriptions the worker sent.
#include "ostrel/ui_shell/video_view.hpp"

#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace ostrel::ui_shell {

namespace {

// Converting a double outside the integer's range is undefined in C++, so NaN becomes 0 and values
// past either end stop at that end.
std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  // As a double this literal rounds up to 2^63, the first value that does not fit, hence >= and
  // not >.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

const std::uint8_t kBlack[4] = {0, 0, 0, 255};

// Only a Ready entry owns a texture. Zeroing the handle keeps the entry from naming a texture that
// has been given up.
void forget_texture(ThumbState& s) {
  if (s.kind == ThumbState::Kind::Ready) retire_texture(s.texture);
  s.texture = 0;
}

}  // namespace

VideoView::~VideoView() {
  // The frame being built may still draw these; the renderer frees them
  // after it. The worker joins with `worker`.
  retire_texture(frame_texture);
  for (auto& [key, state] : thumbnails) forget_texture(state);
}

// Hashing and the stat call run once per path for one value of `now`. A new `now` empties the
// table, so a file changed on disk gets a new key then. The exact comparison works as long as
// callers pass the same `now` throughout a frame.
MovieKey frame_movie_key(VideoView& view, double now, std::uint64_t source, const std::string& path) {
  if (view.file_looks_at != now) {
    view.file_looks.clear();
    view.file_looks_at = now;
  }
  auto it = view.file_looks.find(path);
  if (it == view.file_looks.end())
    it = view.file_looks.emplace(path, std::pair{movie_path_hash(path), movie_file_stamp(path)}).first;
  return MovieKey{source, it->second.first, it->second.second};
}

bool VideoView::awaiting_replies() const {
  if (!worker) return false;
  if (frame_outstanding) return true;
  // A thumbnail can be Pending with no worker to answer it; the first test keeps such entries from
  // counting.
  for (const auto& [key, state] : thumbnails)
    if (state.kind == ThumbState::Kind::Pending) return true;
  return false;
}

std::int64_t thumb_millis(double t) { return saturating_i64(std::round(t * 1000.0)); }

ThumbKey make_thumb_key(const MovieKey& movie, double t, std::uint32_t size) {
  return ThumbKey{movie, thumb_millis(t), size};
}

std::string movie_key_text(const MovieKey& key) {
  return fmt::format("MovieKey(SourceId({}), {})", key.source, key.path_hash);
}

std::string thumb_key_text(const ThumbKey& key) {
  return fmt::format("({}, {}, {})", movie_key_text(key.movie), key.ms, key.size);
}

// Counts quarters of a frame, so times within one quarter compare equal. At 25 frames a second,
// 1.005 s gives floor(100.5) = 100 and 1.01 s gives 101. Rates below 1 count as 1.
std::int64_t frame_quarter(double t, double rate) {
  return saturating_i64(std::floor(std::max(rate, 1.0) * t * 4.0));
}

// Starts the worker on first need. A thread that could not be started is remembered in
// `spawn_failed`, so later calls return null without trying again.
VideoWorker* spawn_video_decode_worker(VideoView& view) {
  if (view.worker) return view.worker.get();
  if (view.spawn_failed) return nullptr;
  try {
    view.worker = std::make_unique<VideoWorker>(view.repaint);
  } catch (const std::system_error&) {
    view.spawn_failed = true;
    return nullptr;
  }
  return view.worker.get();
}

// Asks only when the movie or the quarter differs from the last request. The memo is set whatever
// comes of the request, so a picture that failed is not asked for again on each call with the same
// position.
void request_video_frame(VideoView& view, const MovieKey& key, const std::string& path, double t, double rate) {
  const std::int64_t quarter = frame_quarter(t, rate);
  if (view.frame_memo && view.frame_memo->first == key && view.frame_memo->second == quarter) return;
  view.frame_memo = std::make_pair(key, quarter);
  if (VideoWorker* w = spawn_video_decode_worker(view)) {
    w->submit(FrameRequest{path, key, t});
    view.frame_outstanding = true;
  }
}

// Returns a texture only for a Ready entry that has one. A Failed entry also ends here with
// nothing and is not requested again while it stays in the map.
std::optional<TextureId> video_thumbnail(VideoView& view, double now, const MovieKey& key, const std::string& path,
                                         double t, std::uint32_t size) {
  const ThumbKey tk = make_thumb_key(key, t, size);
  if (auto it = view.thumbnails.find(tk); it != view.thumbnails.end()) {
    if (it->second.kind == ThumbState::Kind::Ready && it->second.texture != 0) return it->second.texture;
    return std::nullopt;
  }
  // Runs before the new entry goes in. With many entries Pending the map can still grow past this
  // limit.
  if (view.thumbnails.size() >= kThumbnailPurgeAt) {
    // Pending entries stay so their replies still land; the textures of the
    // others may be in this frame's draw lists, so they are freed after it.
    for (auto it = view.thumbnails.begin(); it != view.thumbnails.end();) {
      if (it->second.kind == ThumbState::Kind::Pending) {
        ++it;
      } else {
        forget_texture(it->second);
        it = view.thumbnails.erase(it);
      }
    }
  }
  // The entry must exist before the next call for this key, or each call would queue the same
  // picture again. Its time is what `retain_pending_thumbnails` measures the wait from.
  view.thumbnails[tk] = ThumbState{ThumbState::Kind::Pending, 0, now};
  if (VideoWorker* w = spawn_video_decode_worker(view)) w->submit(ThumbnailRequest{path, key, t, tk, size});
  return std::nullopt;
}

// The pixels are used only when their size matches exactly, 16 bytes for a 2 by 2 picture, so an
// upload cannot read past the end. The pointer belongs to `frame` and is good only while that
// lives.
const std::uint8_t* upload_pixels(const video::VideoFrame& frame, std::uint32_t& width, std::uint32_t& height) {
  if (frame.width != 0 && frame.height != 0 &&
      frame.pixels.size() == std::size_t{frame.width} * std::size_t{frame.height} * 4) {
    width = frame.width;
    height = frame.height;
    return frame.pixels.data();
  }
  width = height = 1;
  return kBlack;
}

void apply_video_replies(VideoView& view, std::vector<VideoReply> replies, const std::set<ThumbKey>& queued,
                         double now) {
  TextureHost* host = texture_host();
  for (auto& reply : replies) {
    if (auto* f = std::get_if<FrameReply>(&reply)) {
      view.frame_outstanding = false;
      if (const auto* frame = std::get_if<video::SharedFrame>(&f->result); frame && *frame) {
        std::uint32_t w = 0, h = 0;
        const std::uint8_t* px = upload_pixels(**frame, w, h);
        if (host != nullptr) {
          // Updated in place: the frame being built may draw the texture.
          if (view.frame_texture == 0) view.frame_texture = host->create("video-frame", w, h, px);
          else host->replace(view.frame_texture, w, h, px);
        }
        view.shown_frame_key = f->key;
        view.shown_frame_index = (*frame)->index;
        view.shown_frame_width = (*frame)->width;
        view.shown_frame_height = (*frame)->height;
        view.frame_error.reset();
        ++view.frames_received;
      } else if (const auto* text = std::get_if<std::string>(&f->result)) {
        // The last good texture and the shown_frame fields stay as they were; only the error is
        // recorded beside them.
        view.frame_error_key = f->key;
        view.frame_error = *text;
      }
    } else if (auto* t = std::get_if<ThumbnailReply>(&reply)) {
      ThumbState next{ThumbState::Kind::Failed, 0, 0.0};
      if (const auto* pic = std::get_if<video::SharedFrame>(&t->result); pic && *pic) {
        next.kind = ThumbState::Kind::Ready;
        std::uint32_t w = 0, h = 0;
        const std::uint8_t* px = upload_pixels(**pic, w, h);
        if (host != nullptr) next.texture = host->create("video-thumb-" + thumb_key_text(t->thumb), w, h, px);
      }
      // The entry may have been dropped while the worker was busy, in which case this makes it
      // anew. An older texture is retired before the slot is overwritten, as its handle would
      // otherwise be lost.
      ThumbState& slot = view.thumbnails[t->thumb];
      forget_texture(slot);
      slot = next;
    } else if (auto* m = std::get_if<MovieInfoReply>(&reply)) {
      view.movie_infos[m->key] = std::move(m->info);
    }
  }
  retain_pending_thumbnails(view.thumbnails, now, queued);
}

void pump_video_replies(VideoView& view, double now) {
  if (!view.worker) return;
  // Taken before the replies. In the other order, a thumbnail finished between the two calls would
  // be in neither, and its entry could be dropped as lost.
  const auto queued = view.worker->queued_thumbs();
  apply_video_replies(view, view.worker->take_replies(), queued, now);
}

void retain_pending_thumbnails(std::map<ThumbKey, ThumbState>& thumbnails, double now,
                               const std::set<ThumbKey>& queued) {
  // Drops entries that have waited too long and are no longer queued, such as those pushed out of
  // the full queue. The next `video_thumbnail` call then asks for them again.
  std::erase_if(thumbnails, [&](const auto& entry) {
    const auto& [key, state] = entry;
    return state.kind == ThumbState::Kind::Pending && now - state.requested_at > kPendingThumbnailSeconds &&
           !queued.contains(key);
  });
}

}  // namespace ostrel::ui_shell
