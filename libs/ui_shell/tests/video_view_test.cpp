// The GUI's picture caches: key rounding and texture names, one frame
// request per quarter frame and movie, replies becoming textures (the frame
// texture updated in place, a size mismatch shown as one black pixel),
// failed thumbnails not asked for again, pending ones forgotten after 2 s
// unless still queued, and the 600-entry purge keeping pending entries and
// freeing textures only after the frame that may draw them.
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/ui_shell/edit/video_bodies.hpp"
#include "ostrel/ui_shell/textures.hpp"
#include "ostrel/ui_shell/video_track.hpp"
#include "ostrel/ui_shell/video_view.hpp"

namespace ostrel::ui_shell {
namespace video_view_test {
namespace {

using namespace std::chrono_literals;
using Kind = ThumbState::Kind;

// Stands in for the renderer. Pixels from create and replace go into one list in call order, so a
// test can tell from a position and an id which texture was written. Destroyed ids are only noted
// down, and earlier uploads stay readable.
class RecordingTextures final : public TextureHost {
 public:
  struct Upload {
    TextureId id;
    std::string name;  // empty for an in-place replacement
    std::uint32_t w, h;
    std::vector<std::uint8_t> rgba;
  };
  TextureId create(std::string_view name, std::uint32_t w, std::uint32_t h, const std::uint8_t* rgba) override {
    // `last` is raised before it is used, so the first texture is 1 and the next 2. The width is
    // widened before multiplying, and exactly w * h * 4 bytes are copied, so the caller's buffer
    // must hold that many.
    uploads.push_back({++last, std::string(name), w, h, {rgba, rgba + std::size_t{w} * h * 4}});
    return last;
  }
  void replace(TextureId id, std::uint32_t w, std::uint32_t h, const std::uint8_t* rgba) override {
    // Keeps the caller's id and leaves `last` alone. The empty name is what tells a replacement
    // from a creation.
    uploads.push_back({id, "", w, h, {rgba, rgba + std::size_t{w} * h * 4}});
  }
  void destroy(TextureId id) override { destroyed.push_back(id); }
  TextureId last = 0;
  std::vector<Upload> uploads;
  std::vector<TextureId> destroyed;
};

struct VideoViewCaches : ::testing::Test {
  VideoViewCaches() { install_texture_host(&host); }
  // The destructor body runs before `host` is destroyed, so the installed pointer does not outlive
  // the object it points to.
  ~VideoViewCaches() override { install_texture_host(nullptr); }
  RecordingTextures host;
};

// The byte count is separate from the size so that a test can make a picture whose pixels do not
// fit it: 2x2 needs 16 bytes, and 15 is one short.
video::SharedFrame picture(std::uint32_t w, std::uint32_t h, std::uint64_t index, std::size_t bytes) {
  auto f = std::make_shared<video::VideoFrame>();
  f->width = w;
  f->height = h;
  f->index = index;
  f->pixels.assign(bytes, 200);
  return f;
}

// Built by hand from a source id and a path hash, so no file is looked at and the key's text is
// the same on each run.
const MovieKey kMovie{1, 77};

TEST(VideoViewRules, KeysRoundAndNameTheirTextures) {
  struct Case {
    double t;
    std::int64_t ms;
  };
  // Times go to the nearest millisecond, halves away from zero: 1499.9 gives 1500 and -0.5 gives
  // -1. NaN becomes 0, and values too large for 64 bits stop at the limits, where a plain cast
  // would be undefined.
  for (const Case& c : {Case{1.4999, 1500}, Case{1.5, 1500}, Case{-0.0005, -1}, Case{0.0004, 0},
                        Case{std::numeric_limits<double>::quiet_NaN(), 0},
                        Case{1e300, std::numeric_limits<std::int64_t>::max()},
                        Case{-1e300, std::numeric_limits<std::int64_t>::min()}})
    EXPECT_EQ(thumb_millis(c.t), c.ms) << c.t;
  // Two times that round to the same millisecond share one cache entry, while another height, 64
  // for 48, gets its own.
  EXPECT_EQ(make_thumb_key(kMovie, 1.4999, 48), make_thumb_key(kMovie, 1.5, 48));
  EXPECT_NE(make_thumb_key(kMovie, 1.5, 48), make_thumb_key(kMovie, 1.5, 64));
  EXPECT_EQ(thumb_key_text(make_thumb_key(kMovie, 1.5, 48)), "(MovieKey(SourceId(1), 77), 1500, 48)");

  // Quarter frames: 25 fps gives 100 quarters a second; rates under 1 count as 1.
  EXPECT_EQ(frame_quarter(1.0, 25.0), 100);
  // At 100 quarters a second, 1.009 s is 100.9 and stays in quarter 100, while 1.011 s is 101.1
  // and is in quarter 101.
  EXPECT_EQ(frame_quarter(1.0 + 0.009, 25.0), 100);
  EXPECT_EQ(frame_quarter(1.0 + 0.011, 25.0), 101);
  // A rate of 0 is taken as 1 fps, so there are 4 quarters a second and 2 s is quarter 8.
  EXPECT_EQ(frame_quarter(2.0, 0.0), 8);
  EXPECT_EQ(frame_quarter(-0.1, 25.0), -10);
  EXPECT_EQ(frame_quarter(std::numeric_limits<double>::quiet_NaN(), 25.0), 0);
  EXPECT_EQ(MovieKey::make(3, "/a.mp4"), MovieKey::make(3, "/a.mp4"));
  EXPECT_NE(MovieKey::make(3, "/a.mp4"), MovieKey::make(3, "/b.mp4")) << "a relinked source gets another key";
  // The path hash is the standard string hash, SipHash-1-3 with zero keys over
  // the UTF-8 bytes and 0xFF; the values are Python's hash() of those bytes
  // under PYTHONHASHSEED=0.
  EXPECT_EQ(MovieKey::make(3, "/a.mp4").path_hash, 0x468ce4179e59fe13ull);
  EXPECT_EQ(MovieKey::make(3, "/movies/caf\u00e9.mp4").path_hash, 0x9c31d4d463409bc8ull);
}

TEST_F(VideoViewCaches, OneFrameRequestPerQuarterFrameAndMovie) {
  VideoView view;
  // No file is there, so the worker answers with error texts and the test needs no movie and no
  // decoding.
  const std::string gone = "/nonexistent/ostrel-video-view.mp4";
  const MovieKey a = MovieKey::make(1, gone), b = MovieKey::make(2, gone);
  request_video_frame(view, a, gone, 1.0, 25.0);
  // 1.005 s is 100.5 quarters, which is still quarter 100, so nothing new may be sent.
  request_video_frame(view, a, gone, 1.005, 25.0);  // the same quarter frame
  ASSERT_NE(view.worker, nullptr);
  std::vector<VideoReply> got;
  // `n` is the total wanted in `got`, not the number still to come. The loop gives up after 500
  // waits of 5 ms, so a lost reply fails the checks below and does not hang the test.
  auto collect = [&](std::size_t n) {
    for (int i = 0; i < 500 && got.size() < n; ++i) {
      for (auto& r : view.worker->take_replies()) got.push_back(std::move(r));
      std::this_thread::sleep_for(5ms);
    }
  };
  // The first request for a movie brings two replies, its description and the frame. Both are
  // awaited before asking for `b`, because a newer frame request would replace one still queued.
  collect(2);
  request_video_frame(view, b, gone, 1.0, 25.0);  // another movie at the same time
  collect(4);
  // Gives a wrongly sent third frame request time to be answered; without the wait its reply could
  // arrive after the count.
  std::this_thread::sleep_for(50ms);
  for (auto& r : view.worker->take_replies()) got.push_back(std::move(r));
  int frames = 0;
  for (const auto& r : got) frames += std::holds_alternative<FrameReply>(r) ? 1 : 0;
  EXPECT_EQ(frames, 2) << "the second request of the same quarter frame was not sent";
  apply_video_replies(view, std::move(got), {}, 0.0);
  ASSERT_TRUE(view.frame_error);
  EXPECT_EQ(*view.frame_error, "movie offline");
  // The replies are applied in order and those of `b` came last, so the error kept is the one for
  // `b`.
  EXPECT_EQ(view.frame_error_key, b);
  ASSERT_TRUE(view.movie_infos.contains(a));
  EXPECT_TRUE(std::get<std::string>(view.movie_infos.at(a)).starts_with(gone + ": "));
  EXPECT_FALSE(view.awaiting_replies());
}

TEST_F(VideoViewCaches, RepliesBecomeTexturesAndTheFrameTextureIsUpdatedInPlace) {
  VideoView view;
  view.spawn_failed = true;  // no thread: replies are handed in
  const ThumbKey good = make_thumb_key(kMovie, 0.5, 32), odd = make_thumb_key(kMovie, 1.0, 32),
                 bad = make_thumb_key(kMovie, 1.5, 32);
  // Dividing the key's milliseconds by 1000 gives back the same key, as 500 gives 0.5 s. A first
  // ask returns no texture but leaves an entry behind.
  for (const ThumbKey& k : {good, odd, bad})
    EXPECT_FALSE(video_thumbnail(view, 0.0, kMovie, "/m.mp4", k.ms / 1000.0, 32));
  EXPECT_EQ(view.thumbnails.size(), 3u);

  std::vector<VideoReply> replies;
  replies.push_back(FrameReply{picture(4, 2, 7, 32), kMovie, 0.3});
  replies.push_back(ThumbnailReply{picture(2, 2, 0, 16), good});
  replies.push_back(ThumbnailReply{picture(2, 2, 0, 15), odd});  // one byte short
  replies.push_back(ThumbnailReply{std::string("could not decode the picture: x"), bad});
  apply_video_replies(view, std::move(replies), {}, 0.1);
  // Four replies make three uploads, since the failed thumbnail has no picture. The ids follow the
  // order of the replies: frame 1, good thumbnail 2, mismatched one 3.
  ASSERT_EQ(host.uploads.size(), 3u);
  EXPECT_EQ(host.uploads[0].name, "video-frame");
  EXPECT_EQ(host.uploads[1].name, "video-thumb-(MovieKey(SourceId(1), 77), 500, 32)");
  EXPECT_EQ(host.uploads[2].w, 1u);
  EXPECT_EQ(host.uploads[2].rgba, (std::vector<std::uint8_t>{0, 0, 0, 255})) << "a size mismatch is one black pixel";
  EXPECT_EQ(view.shown_frame_index, 7u);
  EXPECT_EQ(view.frames_received, 1u);

  // The frame took id 1, so the good thumbnail holds 2.
  EXPECT_EQ(video_thumbnail(view, 0.2, kMovie, "/m.mp4", 0.5, 32), TextureId{2});
  EXPECT_FALSE(video_thumbnail(view, 0.2, kMovie, "/m.mp4", 1.5, 32));
  EXPECT_EQ(view.thumbnails.at(bad).kind, Kind::Failed) << "a failed thumbnail is not asked for again";

  std::vector<VideoReply> more;
  // The error comes before the picture in one batch, so the picture must clear what the error has
  // just set.
  more.push_back(FrameReply{std::string("no picture at that time"), kMovie, 9.0});
  more.push_back(FrameReply{picture(8, 4, 9, 128), kMovie, 0.4});
  apply_video_replies(view, std::move(more), {}, 0.3);
  ASSERT_EQ(host.uploads.size(), 4u);
  // The picture grew from 4x2 to 8x4, yet the id stays, so whoever holds the frame texture's id
  // need not change it.
  EXPECT_EQ(host.uploads[3].id, view.frame_texture);
  EXPECT_EQ(host.uploads[3].name, "") << "replaced in place, not created again";
  EXPECT_EQ(host.uploads[3].w, 8u);
  EXPECT_FALSE(view.frame_error) << "the next frame clears the error";
  // Only pictures count: two arrived, and the error between them adds nothing.
  EXPECT_EQ(view.frames_received, 2u);
}

TEST_F(VideoViewCaches, PendingThumbnailsAreForgottenAfterTwoSecondsUnlessQueued) {
  VideoView view;
  view.spawn_failed = true;
  const ThumbKey dropped = make_thumb_key(kMovie, 1.0, 48), queued = make_thumb_key(kMovie, 2.0, 48);
  (void)video_thumbnail(view, 10.0, kMovie, "/m.mp4", 1.0, 48);
  (void)video_thumbnail(view, 10.0, kMovie, "/m.mp4", 2.0, 48);
  // Both were asked for at 10.0, so at 12.0 their age is exactly 2 s, and these values have no
  // rounding error. The queued key is passed in by hand, in place of a worker's queue.
  apply_video_replies(view, {}, {queued}, 12.0);
  EXPECT_EQ(view.thumbnails.size(), 2u) << "2 s is no more than 2 s";
  apply_video_replies(view, {}, {queued}, 12.01);
  EXPECT_FALSE(view.thumbnails.contains(dropped));
  EXPECT_TRUE(view.thumbnails.contains(queued));
  (void)video_thumbnail(view, 12.02, kMovie, "/m.mp4", 1.0, 48);
  ASSERT_TRUE(view.thumbnails.contains(dropped)) << "the next paint asks again";
  // The entry is new, with the time of the second ask, so its 2 s start over.
  EXPECT_EQ(view.thumbnails.at(dropped).requested_at, 12.02);
}

TEST_F(VideoViewCaches, PurgeKeepsPendingEntriesAndFreesTexturesAfterTheFrame) {
  VideoView view;
  view.spawn_failed = true;
  // Fills the cache directly with ready entries, textures 1000 to 1598. The pending one added
  // below brings it to the 600 at which a miss purges.
  for (int i = 0; i < 599; ++i)
    view.thumbnails[ThumbKey{kMovie, i, 48}] = ThumbState{Kind::Ready, static_cast<TextureId>(1000 + i), 0.0};
  view.thumbnails[ThumbKey{kMovie, 5000, 48}] = ThumbState{Kind::Pending, 0, 0.0};
  // A hit does not purge, and its texture may now be in the draw lists.
  EXPECT_EQ(video_thumbnail(view, 1.0, kMovie, "/m.mp4", 0.0, 48), TextureId{1000});
  EXPECT_FALSE(video_thumbnail(view, 1.0, kMovie, "/m.mp4", 9.0, 48));  // a miss at 600 entries
  // All 599 ready entries went; what is left is the old pending entry and the one this miss has
  // just made.
  EXPECT_EQ(view.thumbnails.size(), 2u);
  EXPECT_EQ(view.thumbnails.at(ThumbKey{kMovie, 5000, 48}).kind, Kind::Pending);
  EXPECT_EQ(view.thumbnails.at(ThumbKey{kMovie, 9000, 48}).kind, Kind::Pending);
  EXPECT_TRUE(host.destroyed.empty()) << "the frame being built may still draw the purged textures";
  // The purged textures wait in a list outside the view until the renderer calls
  // free_retired_textures.
  EXPECT_EQ(retired_texture_count(), 599u);
  free_retired_textures();  // the renderer, after the frame
  EXPECT_EQ(host.destroyed.size(), 599u);
  // Texture 1000 is the one the hit above handed out for drawing, so destroying it during the
  // purge would have broken that frame.
  EXPECT_EQ(host.destroyed.front(), TextureId{1000});
}

// What the Video window shows: the offline switch first, then the source's
// own reason, the picture once this movie's frame is in the texture, the
// last frame error or the open error of this movie, else nothing yet.
TEST_F(VideoViewCaches, VideoWindowShowsThePictureOrTheNotice) {
  VideoView view;
  view.spawn_failed = true;
  VideoAt at;
  at.key = kMovie;
  at.text = at.path = "/m.mp4";
  VideoAt offline = at;
  offline.state = VideoAt::State::Offline;
  offline.text = "not found";
  // Turns the state into one string to compare: a picture gives a fixed mark, a notice its own
  // text, and nothing to show an empty string.
  auto notice = [&](const std::optional<VideoAt>& a, bool online) {
    const auto s = video_picture_state(a, online, view);
    if (std::holds_alternative<VideoPictureState::Picture>(s.shown)) return std::string("<picture>");
    if (const auto* t = std::get_if<std::string>(&s.shown)) return *t;
    return std::string();
  };
  EXPECT_EQ(notice(at, false), "Video Track Offline");
  EXPECT_EQ(notice(offline, true), "not found");
  EXPECT_EQ(notice(std::nullopt, true), "");
  EXPECT_EQ(notice(at, true), "") << "still decoding";
  EXPECT_EQ(video_info_text(at, view), "opening\xe2\x80\xa6");
  EXPECT_EQ(video_info_text(offline, view), "not found");

  std::vector<VideoReply> replies;
  replies.push_back(MovieInfoReply{kMovie, MovieInfo{"avc1", "H.264 High", 1.0, 4.0, 25.0, 100, 320, 240}});
  // The movie opened well and only the frame failed, so the notice can come only from the frame
  // error.
  replies.push_back(FrameReply{std::string("no picture at that time"), kMovie, 9.0});
  apply_video_replies(view, std::move(replies), {}, 0.0);
  EXPECT_EQ(notice(at, true), "no picture at that time");
  EXPECT_EQ(video_info_text(at, view), "320x240  25.000 fps  H.264 High");
  std::vector<VideoReply> frame;
  frame.push_back(FrameReply{picture(2, 2, 0, 16), kMovie, 1.0});
  apply_video_replies(view, std::move(frame), {}, 0.0);
  EXPECT_EQ(notice(at, true), "<picture>");
  // The texture now holds kMovie's picture. A different key must not show it, even though a valid
  // texture exists.
  VideoAt other = at;
  other.key = MovieKey{2, 5};
  EXPECT_EQ(notice(other, true), "") << "another movie's frame is not shown";
  std::vector<VideoReply> failed;
  // Only the description of `other` failed, and no frame reply came for it, so its notice has to
  // come from the stored open error.
  failed.push_back(MovieInfoReply{other.key, std::string("/x.mp4: No such file or directory")});
  apply_video_replies(view, std::move(failed), {}, 0.0);
  EXPECT_EQ(notice(other, true), "/x.mp4: No such file or directory");
}

// Premultiplied pictures must not be scaled by their alpha a second time: the
// host's blend goes on just before the picture and the toolkit's comes back
// right after it, so nothing else drawn in the list blends differently.
void premultiplied_marker(const ImDrawList*, const ImDrawCmd*) {}

struct BlendingTextures final : TextureHost {
  TextureId create(std::string_view, std::uint32_t, std::uint32_t, const std::uint8_t*) override { return 1; }
  void replace(TextureId, std::uint32_t, std::uint32_t, const std::uint8_t*) override {}
  void destroy(TextureId) override {}
  DrawCallback premultiplied_blend() const override { return blend; }
  // Can be set to null, which makes the host one that offers no blend of its own.
  DrawCallback blend = &premultiplied_marker;
};

TEST(VideoPictures, BlendSwitchesAroundEachPictureOnly) {
  ImDrawListSharedData shared;
  // PushClipRectFullScreen reads this rectangle. The shared data is filled in by hand, so no
  // toolkit context is needed.
  shared.ClipRectFullscreen = ImVec4(0, 0, 640, 480);
  auto draw = [&](TextureHost* host) {
    install_texture_host(host);
    auto list = std::make_unique<ImDrawList>(&shared);
    // Adds the first draw command; a list that was only constructed has none for the shapes to go
    // into.
    list->_ResetForNewFrame();
    list->PushClipRectFullScreen();
    // Shapes use a null texture, so the picture's id 7 starts a command of its own and can be told
    // apart.
    list->PushTextureID(ImTextureID{});
    list->AddRectFilled(ImVec2(0, 0), ImVec2(10, 10), IM_COL32_WHITE);
    add_picture(list.get(), 7, 10, 10, 330, 190, 0.5f);
    list->AddRectFilled(ImVec2(0, 200), ImVec2(10, 210), IM_COL32_WHITE);
    install_texture_host(nullptr);
    std::vector<std::string> steps;
    for (const ImDrawCmd& c : list->CmdBuffer) {
      if (c.UserCallback == &premultiplied_marker) steps.push_back("blend");
      else if (c.UserCallback == ImDrawCallback_ResetRenderState) steps.push_back("reset");
      else if (c.ElemCount > 0) steps.push_back(c.TextureId == reinterpret_cast<ImTextureID>(TextureId{7}) ? "picture" : "shapes");
    }
    return steps;
  };
  BlendingTextures gl;
  EXPECT_EQ(draw(&gl), (std::vector<std::string>{"shapes", "blend", "picture", "reset", "shapes"}));
  gl.blend = nullptr;
  EXPECT_EQ(draw(&gl), (std::vector<std::string>{"shapes", "picture", "shapes"})) << "a host without its own blend";
  // With no host installed the picture is still added, and no callback surrounds it.
  EXPECT_EQ(draw(nullptr), (std::vector<std::string>{"shapes", "picture", "shapes"}));
}

}  // namespace
}  // namespace video_view_test
}  // namespace ostrel::ui_shell
