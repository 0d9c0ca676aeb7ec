// The video decode worker: the newest frame request wins, the thumbnail
// queue drops its oldest past 96, a ninth movie empties the movie cache, a
// missing movie is described once and then "movie offline", a time at the
// end gives "no picture at that time", and dropping the worker joins it.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/video_view.hpp"
#include "ostrel/ui_shell/video_worker.hpp"

namespace ostrel::ui_shell {
namespace video_worker_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

FrameRequest frame(std::string path, double t) { return FrameRequest{path, MovieKey::make(1, path), t}; }
ThumbnailRequest thumb(std::int64_t slot) {
  return ThumbnailRequest{"/nowhere.mp4", MovieKey::make(1, "/nowhere.mp4"), 0.0, ThumbKey{{1, 0}, slot, 40}, 40};
}

const std::string* error_of(const PictureResult& r) { return std::get_if<std::string>(&r); }

TEST(VideoWorker, QueueKeepsTheNewestFrameAndTheNewest96Thumbnails) {
  VideoRequestQueue q;
  submit_video_request(q, frame("/a.mp4", 1.0));
  submit_video_request(q, frame("/a.mp4", 2.0));
  ASSERT_TRUE(q.frame);
  EXPECT_EQ(q.frame->time, 2.0);
  for (int i = 0; i < 97; ++i) submit_video_request(q, thumb(i));
  const auto keys = queued_thumb_keys(q);
  EXPECT_EQ(keys.size(), 96u);
  EXPECT_FALSE(keys.contains(ThumbKey{{1, 0}, 0, 40})) << "the oldest went";
  EXPECT_TRUE(keys.contains(ThumbKey{{1, 0}, 96, 40}));
}

TEST(VideoWorker, MissingMovieIsDescribedOnceThenOfflineAndANinthEmptiesTheCache) {
  ostrel::test::TempDir dir;
  MovieCache cache;
  const std::string missing = (dir / "gone.mp4").string();
  auto first = serve_video_request(cache, frame(missing, 0.0));
  ASSERT_EQ(first.size(), 2u);
  const auto& info = std::get<MovieInfoReply>(first[0]);
  ASSERT_TRUE(std::holds_alternative<std::string>(info.info));
  EXPECT_TRUE(std::get<std::string>(info.info).starts_with(missing + ": ")) << std::get<std::string>(info.info);
  EXPECT_EQ(*error_of(std::get<FrameReply>(first[1]).result), "movie offline");
  ThumbnailRequest t = thumb(3);
  t.path = missing;
  t.key = MovieKey::make(1, missing);
  auto again = serve_video_request(cache, t);
  ASSERT_EQ(again.size(), 1u) << "no second description";
  EXPECT_EQ(*error_of(std::get<ThumbnailReply>(again[0]).result), "movie offline");

  for (int i = 0; i < 7; ++i) (void)serve_video_request(cache, frame((dir / ("m" + std::to_string(i) + ".mp4")).string(), 0.0));
  EXPECT_EQ(cache.size(), 8u);
  (void)serve_video_request(cache, frame((dir / "ninth.mp4").string(), 0.0));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(serve_video_request(cache, frame(missing, 0.0)).size(), 2u) << "described again after the purge";
}

TEST(VideoWorker, ThreadServesPicturesAndEndOfMovieHasNone) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  ostrel::test::TempDir dir;
  const fs::path clip = dir / "clip.mp4";
  const auto made = ostrel::test::run("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=64x48:rate=10 -t 1 "
                                      "-c:v libx264 -pix_fmt yuv420p " + ostrel::test::shell_quote(clip.string()));
  if (!made.ok()) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg has no libx264");
  auto worker = std::make_unique<VideoWorker>();
  worker->submit(frame(clip.string(), 0.55));
  ThumbnailRequest t{clip.string(), MovieKey::make(1, clip.string()), 0.2, ThumbKey{{1, 0}, 200, 24}, 24};
  worker->submit(t);
  worker->submit(frame(clip.string(), 1.0));  // replaces 0.55 unless already taken
  std::vector<VideoReply> got;
  for (int i = 0; i < 400 && got.size() < 3; ++i) {
    for (auto& r : worker->take_replies()) got.push_back(std::move(r));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(got.size(), 3u);
  const auto& info = std::get<MovieInfoReply>(got[0]);
  ASSERT_TRUE(std::holds_alternative<MovieInfo>(info.info));
  EXPECT_EQ(std::get<MovieInfo>(info.info).width, 64u);
  bool saw_end = false, saw_thumb = false;
  for (const auto& r : got) {
    if (const auto* f = std::get_if<FrameReply>(&r); f && f->time == 1.0) {
      saw_end = true;
      ASSERT_NE(error_of(f->result), nullptr);
      EXPECT_EQ(*error_of(f->result), "no picture at that time");
    }
    if (const auto* th = std::get_if<ThumbnailReply>(&r)) {
      saw_thumb = true;
      const auto& pic = std::get<video::SharedFrame>(th->result);
      EXPECT_LE(pic->height, 24u);
      EXPECT_EQ(pic->pixels.size(), std::size_t{pic->width} * pic->height * 4);
    }
  }
  EXPECT_TRUE(saw_end);
  EXPECT_TRUE(saw_thumb);
  // Dropping the worker stops and joins its thread, even with work queued.
  for (int i = 0; i < 20; ++i) worker->submit(ThumbnailRequest{clip.string(), MovieKey::make(1, clip.string()), 0.1 * i,
                                                              ThumbKey{{1, 0}, i, 24}, 24});
  const auto start = std::chrono::steady_clock::now();
  worker.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A movie replaced on disk under the same path (a session opened again
// after the file was swapped), or put back after it was missing, must not
// be served from what the caches hold for the old state of the path: its
// key changes, and the worker opens the file afresh.
TEST(VideoWorker, AMovieReplacedOnDiskGetsAnotherKeyAndIsDecodedAfresh) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  ostrel::test::TempDir dir;
  const fs::path clip = dir / "clip.mp4", red = dir / "red.mp4", blue = dir / "blue.mp4";
  auto make = [&](const char* colour, const fs::path& to) {
    return ostrel::test::run(std::string("ffmpeg -hide_banner -loglevel error -f lavfi -i color=c=") + colour +
                             ":s=64x48:r=10:d=1 -c:v libx264 -pix_fmt yuv420p " + ostrel::test::shell_quote(to.string()));
  };
  if (!make("0xD02020", red).ok() || !make("0x2040D0", blue).ok())
    OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg has no libx264");
  auto red_of_frame = [](const std::vector<VideoReply>& replies) {
    const auto& pic = std::get<video::SharedFrame>(std::get<FrameReply>(replies.back()).result);
    return static_cast<int>(pic->pixels.at(0)) - static_cast<int>(pic->pixels.at(2));
  };
  MovieCache cache;

  // Missing first: the failed open is remembered only for that state of
  // the path, so the file put back is opened.
  const MovieKey missing = MovieKey::make(1, clip.string());
  EXPECT_EQ(*error_of(std::get<FrameReply>(serve_video_request(cache, frame(clip.string(), 0.5)).back()).result),
            "movie offline");
  fs::copy_file(red, clip);
  const MovieKey before = MovieKey::make(1, clip.string());
  EXPECT_NE(before, missing);
  EXPECT_GT(red_of_frame(serve_video_request(cache, frame(clip.string(), 0.5))), 100);
  EXPECT_EQ(before, MovieKey::make(1, clip.string())) << "an unchanged file keeps its key";

  // Swapped for another file (a new inode), and rewritten in place.
  fs::rename(blue, clip);
  const MovieKey swapped = MovieKey::make(1, clip.string());
  EXPECT_NE(swapped, before);
  EXPECT_LT(red_of_frame(serve_video_request(cache, frame(clip.string(), 0.5))), -100);

  fs::copy_file(red, clip, fs::copy_options::overwrite_existing);
  EXPECT_NE(MovieKey::make(1, clip.string()), swapped);
  EXPECT_GT(red_of_frame(serve_video_request(cache, frame(clip.string(), 0.5))), 100);
}

// Lanes key every clip they draw: one frame looks at each movie file once,
// and the next frame sees a file rewritten in between.
TEST(VideoWorker, AFrameLooksAtEachMovieFileOnceAndTheNextSeesItChanged) {
  ostrel::test::TempDir dir;
  const std::string movie = (dir / "m.mp4").string();
  ostrel::test::write_text(movie, "one");
  VideoView view;
  const MovieKey first = frame_movie_key(view, 1.0, 7, movie);
  EXPECT_EQ(first, MovieKey::make(7, movie));
  EXPECT_EQ(frame_movie_key(view, 1.0, 8, movie), (MovieKey{8, first.path_hash, first.file_stamp}));
  ostrel::test::write_text(movie, "longer");
  EXPECT_EQ(frame_movie_key(view, 1.0, 7, movie), first) << "looked at once in the frame";
  EXPECT_EQ(frame_movie_key(view, 1.1, 7, movie), MovieKey::make(7, movie));
  EXPECT_NE(frame_movie_key(view, 1.1, 7, movie), first);
  EXPECT_EQ(view.file_looks.size(), 1u);
}

}  // namespace
}  // namespace video_worker_test
}  // namespace ostrel::ui_shell
