// The surround group (track and send positions, the main output format) and
// the video group (online switch, picture start, movie list).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "cmd/groups.hpp"
#include "media_oracle.hpp"
#include "mix_session.hpp"
#include "ostrel/engine/availability.hpp"
#include "ostrel/engine/movie_import.hpp"
#include "registry_rows.hpp"

namespace surround_video_commands_test {

using namespace ostrel;
using namespace ostrel::engine;
using namespace ostrel::engine::testing;
namespace fs = std::filesystem;
using L = model::ChannelFormat::Layout;

namespace {

Engine fresh() { return Engine(mix_session()); }

// The arguments are floats so that expected values have the same rounding as positions held in
// single precision; the JSON comparisons are exact.
Json position(float x, float y, float z, float divergence, float center, float lfe) {
  return Json{{"x", x}, {"y", y}, {"z", z}, {"divergence", divergence}, {"center", center}, {"lfe_db", lfe}};
}

}  // namespace

TEST(SurroundTable, RowsAndPlace) {
  const auto rows = cmd::surround_commands();
  ASSERT_EQ(rows.size(), 3u);
  const char* ids[] = {"mix.surround_pan", "mix.send_surround_pan", "setup.main_format"};
  const char* labels[] = {"Set Surround Pan", "Set Send Surround Pan", "Main Output Format"};
  // The availability checks are compared as function pointers, so a different function with equal
  // behaviour would fail.
  const AvailableFn checks[] = {&require_selection, &require_selection, &always_available};
  const auto first = index_of("mix.surround_pan");
  EXPECT_EQ(index_of("engine.vst3_plugins") + 1, first);
  // The group fills three consecutive rows, `first` to `first + 2`, so the next group's first
  // command has to sit at `first + 3`.
  EXPECT_EQ(index_of("mix.insert_state"), first + 3);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].id, ids[i]);
    EXPECT_EQ(rows[i].label, labels[i]);
    EXPECT_EQ(rows[i].available, checks[i]);
    EXPECT_TRUE(rows[i].journaled && rows[i].undoable && !rows[i].viewport && !rows[i].shortcut &&
                rows[i].menu.empty());
  }
  // The format list in the parameter text is cut short: it ends in an ellipsis character before
  // the closing brace.
  EXPECT_TRUE(rows[2].params.ends_with("1st Order Ambisonics\u2026}"));

  const auto video = cmd::video_commands();
  ASSERT_EQ(video.size(), 3u);
  // The video group is pinned at both ends: its first row follows the sampler commands and its
  // last row precedes the view commands.
  EXPECT_EQ(index_of("mix.sampler_clear") + 1, index_of("video.online"));
  EXPECT_EQ(index_of("video.list") + 1, index_of("view.zoom_toggle"));
  EXPECT_EQ(video[0].label, "Video Track Online");
  EXPECT_EQ(video[0].menu, std::vector<std::string_view>{"Options"});
  // The online switch is journaled but leaves no undo step, while moving the picture does both and
  // listing movies does neither.
  EXPECT_TRUE(video[0].journaled && !video[0].undoable);
  EXPECT_EQ(video[1].label, "Set Video Start");
  EXPECT_TRUE(video[1].journaled && video[1].undoable);
  EXPECT_EQ(video[2].label, "Movies");
  EXPECT_FALSE(video[2].journaled || video[2].undoable);
}

TEST(SurroundPan, FreshPositionsAndClamping) {
  Engine e = fresh();
  ok(e, "mix.pan", {{"track", "A"}, {"pan", 0.5}});
  const auto a = id_of(e, "A"), b = id_of(e, "B");
  // A track without a position gets a fresh one before the given keys apply: x comes from its pan,
  // 0.5 for A and 0 for B, the center is 100 and the LFE level -144.
  EXPECT_EQ(ok(e, "mix.surround_pan", {{"tracks", {"A", "B"}}, {"y", 0}}),
            Json({{"tracks",
                   {{{"track", a}, {"surround", position(0.5f, 0, 0, 0, 100, -144)}},
                    {{"track", b}, {"surround", position(0, 0, 0, 0, 100, -144)}}}}}));

  // The cases run in order on one track and build on each other, so reordering them changes the
  // expected values. The first clamps 40 to 12 dB, and that 12 is still there in the next two; z,
  // clamped from 2 to 1 in the third, is still 1 in the fourth. The text "0.3" does not set x,
  // which stays 0. For -1e300 the lower limit and the fresh value agree at -144.
  struct Case {
    Json params;
    Json expect;
  } cases[] = {
      {{{"x", 5}, {"center", -3}, {"lfe_db", 40}}, position(1, 0, 0, 0, 0, 12)},
      {{{"x", 1e39}}, position(0, 0, 0, 0, 0, 12)},  // beyond a float: the fresh value
      {{{"x", "0.3"}, {"z", 2}, {"divergence", -1}}, position(0, 0, 1, 0, 0, 12)},
      {{{"y", -7}, {"lfe_db", -1e300}}, position(0, -1, 1, 0, 0, -144)},
  };
  for (const auto& c : cases) {
    Json p = c.params;
    p["track"] = "B";
    EXPECT_EQ(ok(e, "mix.surround_pan", p)["tracks"][0]["surround"], c.expect) << p.dump();
  }
  // `clear` wins over a coordinate in the same call: x is ignored and the position is removed.
  EXPECT_EQ(ok(e, "mix.surround_pan", {{"track", "B"}, {"clear", true}, {"x", 0.2}}),
            Json({{"tracks", {{{"track", b}, {"surround", nullptr}}}}}));
  EXPECT_FALSE(track_of(e, "B").mixer.surround);

  (void)e.session_mut().add_track(model::TrackKind::Vca, model::ChannelFormat(L::Mono), "V");
  // The master and a VCA track take no position. They are left out of the answer without an error,
  // so the list is empty.
  EXPECT_EQ(ok(e, "mix.surround_pan", {{"tracks", {"Main Out", "V"}}, {"x", 1}}), Json({{"tracks", Json::array()}}));
  EXPECT_FALSE(track_of(e, "Main Out").mixer.surround);
}

TEST(SurroundPan, SendPositions) {
  Engine e = fresh();
  ok(e, "mix.send", {{"track", "A"}, {"bus", "Verb"}, {"slot", 2}});
  ok(e, "mix.surround_pan", {{"track", "A"}, {"x", -0.5}, {"y", 0.25}});
  // A send that follows the main pan starts from the track's position.
  for (Json slot : {Json("C"), Json(" c "), Json("2"), Json("+2"), Json(2)}) {
    // Clearing first makes each spelling start from the track's position again; otherwise the
    // second round would find the position left by the first. Letters count from a = 0, so c is
    // slot 2, and spaces around it or a plus sign are accepted.
    EXPECT_EQ(ok(e, "mix.send_surround_pan", {{"track", "A"}, {"slot", slot}, {"clear", true}})["surround"], nullptr);
    EXPECT_EQ(ok(e, "mix.send_surround_pan", {{"track", "A"}, {"slot", slot}, {"z", 0.5}}),
              Json({{"track", id_of(e, "A")}, {"slot", 2}, {"surround", position(-0.5f, 0.25f, 0.5f, 0, 100, -144)}}))
        << slot.dump();
  }
  // k is one letter past j, and 10 is one past 9. A JSON number has to be an integer: 2.0 is
  // refused although its value is 2.
  for (Json slot : {Json("k"), Json("10"), Json(-1), Json(2.0), Json(2.5)}) {
    EXPECT_EQ(error_of(e, "mix.send_surround_pan", {{"track", "A"}, {"slot", slot}}),
              "bad parameters for `mix.send_surround_pan`: `slot` must be 0..9 or a..j")
        << slot.dump();
  }
  EXPECT_EQ(error_of(e, "mix.send_surround_pan", {{"track", "A"}}),
            "bad parameters for `mix.send_surround_pan`: `slot` must be 0..9 or a..j");
  // Slot 3 is a valid number but holds no send, which gives a different message from a bad slot.
  EXPECT_EQ(error_of(e, "mix.send_surround_pan", {{"track", "A"}, {"slot", 3}}),
            "bad parameters for `mix.send_surround_pan`: empty send slot");

  // One that does not follow starts from its own pan, in front.
  model::SendSlot& send = *e.session_mut().track_by_name("A")->mixer.sends[2];
  send.follow_main_pan = false;
  send.pan = 0.75f;
  // The loop above left a position in this slot; without the reset the command would continue from
  // it and the fresh start would not be tested.
  send.surround.reset();
  // No coordinate is given, yet a position is still created: x from the send's pan and y = 1, not
  // the track's -0.5 and 0.25.
  EXPECT_EQ(ok(e, "mix.send_surround_pan", {{"track", "A"}, {"slot", 2}})["surround"],
            position(0.75f, 1, 0, 0, 100, -144));

  // Only the first target is changed.
  ok(e, "mix.send", {{"track", "B"}, {"bus", "Verb"}, {"slot", 0}});
  ok(e, "mix.send", {{"track", "A"}, {"bus", "Verb"}, {"slot", 0}});
  // Both tracks have a send in slot 0, so B stays unchanged because it is second in the list, not
  // because it lacks a send.
  ok(e, "mix.send_surround_pan", {{"tracks", {"A", "B"}}, {"slot", 0}, {"x", 0.1}});
  EXPECT_TRUE(track_of(e, "A").mixer.sends[0]->surround);
  EXPECT_FALSE(track_of(e, "B").mixer.sends[0]->surround);
}

TEST(MainFormat, RenamesTheGeneratedPathAndRetunesTheMaster) {
  Engine e = fresh();
  // A pan that differs from the default makes the reset below visible.
  ok(e, "mix.pan", {{"track", "Main Out"}, {"pan", 0.2}});
  // B names the output path in its route while A follows the main output, so just B's route has to
  // be rewritten when the path is renamed.
  e.session_mut().track_by_name("B")->mixer.output = model::Route::to_hardware("Out 1-2");
  // 5.1 counts as 5 + 1 = 6 channels, and the generated name spans them: `Out 1-6`.
  EXPECT_EQ(ok(e, "setup.main_format", {{"format", "5.1"}}),
            Json({{"format", "5.1"}, {"channels", 6}, {"output", "Out 1-6"}}));
  const model::OutputPath& main = e.session().outputs.front();
  EXPECT_EQ(main.name, "Out 1-6");
  EXPECT_EQ(main.format, model::ChannelFormat(L::Surround51));
  EXPECT_EQ(track_of(e, "Main Out").format, model::ChannelFormat(L::Surround51));
  // The surround master holds no pan values; going back to stereo below restores one per channel,
  // -1 and 1.
  EXPECT_TRUE(track_of(e, "Main Out").mixer.pan.empty());
  EXPECT_EQ(track_of(e, "B").mixer.output, model::Route::to_hardware("Out 1-6"));
  EXPECT_EQ(track_of(e, "A").mixer.output, model::Route::main());

  EXPECT_EQ(ok(e, "setup.main_format", {{"format", " 7.1 "}})["output"], "Out 1-8");
  EXPECT_EQ(track_of(e, "B").mixer.output, model::Route::to_hardware("Out 1-8"));
  // Setting the format it already has, now without the spaces, succeeds and keeps the name.
  EXPECT_EQ(ok(e, "setup.main_format", {{"format", "7.1"}})["output"], "Out 1-8");
  // Names match without regard to case, and the answer gives the proper spelling. Order n needs (n
  // + 1)^2 channels, so the third has 16, the most allowed, and the fourth, refused below, has 25.
  EXPECT_EQ(ok(e, "setup.main_format", {{"format", "3rd order ambisonics"}}),
            Json({{"format", "3rd Order Ambisonics"}, {"channels", 16}, {"output", "Out 1-16"}}));
  EXPECT_EQ(ok(e, "setup.main_format", {{"format", "STEREO"}})["output"], "Out 1-2");
  EXPECT_EQ(track_of(e, "Main Out").mixer.pan, (std::vector<float>{-1.0f, 1.0f}));

  // A name the user chose stays, and so do the routes to it.
  e.session_mut().outputs.front().name = "Main";
  e.session_mut().track_by_name("B")->mixer.output = model::Route::to_hardware("Main");
  // 7.1.4 counts as 7 + 1 + 4 = 12 channels.
  EXPECT_EQ(ok(e, "setup.main_format", {{"format", "7.1.4"}}),
            Json({{"format", "7.1.4"}, {"channels", 12}, {"output", "Main"}}));
  EXPECT_EQ(track_of(e, "B").mixer.output, model::Route::to_hardware("Main"));

  // A format of the wrong JSON type is reported like a missing one, while an unknown name and a
  // known format with a bad channel count each have their own message.
  const std::pair<Json, std::string> refused[] = {
      {Json::object(), "`format` required"},
      {{{"format", 51}}, "`format` required"},
      {{{"format", "5.1.x"}}, "unknown format `5.1.x`"},
      {{{"format", "mono"}}, "the main output must have 2 to 16 channels (`Mono` has 1)"},
      {{{"format", "4th Order Ambisonics"}},
       "the main output must have 2 to 16 channels (`4th Order Ambisonics` has 25)"},
  };
  for (const auto& [params, message] : refused) {
    EXPECT_EQ(error_of(e, "setup.main_format", params), "bad parameters for `setup.main_format`: " + message);
  }
  // The last accepted format is still in place after all the refusals.
  EXPECT_EQ(e.session().outputs.front().format, model::ChannelFormat(L::Atmos714));

  // With no output path at all the command makes one, starting at the first hardware channel.
  Engine bare(model::default_session());
  bare.session_mut().outputs.clear();
  EXPECT_EQ(ok(bare, "setup.main_format", {{"format", "Quad"}})["output"], "Out 1-4");
  ASSERT_EQ(bare.session().outputs.size(), 1u);
  EXPECT_EQ(bare.session().outputs[0].first_channel, 0);
}

namespace {

// A session with a Video track whose active playlist holds a video clip at
// 12000 and an audio clip at 30000, and a second Video track.
model::Session video_session() {
  model::Session s = mix_session();
  model::VideoSource v;
  v.id = *s.new_id();
  v.name = "Reel";
  // The path does not exist, so the movie list reports the file as not found.
  v.path = "/nonexistent/reel.mov";
  s.videos.push_back(v);
  auto add = [&](std::string_view name, std::vector<std::pair<std::int64_t, bool>> clips) {
    const auto id = *s.add_track(model::TrackKind::Video, model::ChannelFormat(L::Mono), name);
    for (auto [start, video] : clips) {
      model::Clip c;
      c.id = *s.new_id();
      c.start = start;
      c.length = 1000;
      // Without this the clip keeps its default content, which serves as the audio clip.
      if (video) c.content = model::VideoContent{v.id, 0};
      s.track_by_id(id)->active()->clips.push_back(c);
    }
    // The clips for `Pic` are given out of order; the offset test reads them by position, as
    // 12000, 15000, 30000.
    model::sort_clips(s.track_by_id(id)->active()->clips);
  };
  add("Pic", {{12000, true}, {30000, false}, {15000, true}});
  add("Pic 2", {{5000, true}});
  return s;
}

}  // namespace

TEST(VideoCommands, OnlineToggles) {
  Engine e = fresh();
  // Without `value` the command flips the state. A fresh session is online, so the first call
  // switches it off.
  EXPECT_EQ(ok(e, "video.online", Json::object()), Json({{"value", false}}));
  // The stored flag has the opposite sense of the command: its absence means online.
  EXPECT_TRUE(e.session().edit.has_flag("video.offline"));
  EXPECT_EQ(ok(e, "video.online", {{"value", "yes"}}), Json({{"value", true}}));
  EXPECT_EQ(ok(e, "video.online", {{"value", true}}), Json({{"value", true}}));
  EXPECT_EQ(ok(e, "video.online", {{"value", false}}), Json({{"value", false}}));
  EXPECT_TRUE(e.undo_stack().empty());
  EXPECT_EQ(ok(e, "video.list", Json::object()), Json({{"videos", Json::array()}, {"online", false}}));
}

TEST(VideoCommands, OffsetMovesTheFirstVideoTrack) {
  Engine e(video_session());
  const auto pic = id_of(e, "Pic");
  // The first clip's start decides the shift: 48000 - 12000 = 36000.
  EXPECT_EQ(ok(e, "video.offset", {{"at", 48000}}), Json({{"track", pic}, {"start", 48000}, {"moved_by", 36000}}));
  std::vector<std::int64_t> starts;
  for (const auto& c : track_of(e, "Pic").active()->clips) starts.push_back(c.start);
  // The shift applies to each clip on the playlist, the audio one included: 15000 becomes 51000
  // and 30000 becomes 66000.
  EXPECT_EQ(starts, (std::vector<std::int64_t>{48000, 51000, 66000}));
  EXPECT_EQ(track_of(e, "Pic 2").active()->clips[0].start, 5000);
  ASSERT_EQ(e.undo_stack().size(), 1u);
  EXPECT_EQ(e.undo_stack().back().label, "Set Video Start");

  // Clips that would go below 0 stop there and are sorted again.
  Engine neg(video_session());
  // The target is raised to 0 before the shift is worked out, so `moved_by` is 0 - 12000 and not
  // -12500. `pic` comes from the other engine; it fits because both sessions are built by the same
  // steps.
  EXPECT_EQ(ok(neg, "video.offset", {{"track", "Pic"}, {"at", -500}}),
            Json({{"track", pic}, {"start", 0}, {"moved_by", -12000}}));
  // Positions may also be given in seconds; one second is 48000 samples in this session.
  EXPECT_EQ(ok(neg, "video.offset", {{"track", "Pic 2"}, {"at", {{"seconds", 1}}}})["start"], 48000);

  const std::pair<Json, std::string> refused[] = {
      {{{"track", "Pic"}}, "`at` required"},
      {{{"at", 0}, {"track", "A"}}, "`A` is not a Video track"},
      {{{"at", 0}, {"track", "Nope"}}, "no track named `Nope`"},
      {{{"at", "soon"}}, "cannot parse position `soon`"},
  };
  for (const auto& [params, message] : refused) {
    EXPECT_EQ(error_of(e, "video.offset", params), "bad parameters for `video.offset`: " + message);
  }
  // The track still holds a clip, but it is now audio, and just video clips count for finding the
  // picture start.
  e.session_mut().track_by_name("Pic 2")->active()->clips[0].content = model::AudioContent{};
  EXPECT_EQ(error_of(e, "video.offset", {{"track", "Pic 2"}, {"at", 0}}),
            "bad parameters for `video.offset`: the Video track has no clips");
  // Index 4 is past the track's playlists, so there is no active one.
  e.session_mut().track_by_name("Pic 2")->active_playlist = 4;
  EXPECT_EQ(error_of(e, "video.offset", {{"track", "Pic 2"}, {"at", 0}}),
            "bad parameters for `video.offset`: the track has no playlist");
  Engine none = fresh();
  EXPECT_EQ(error_of(none, "video.offset", {{"at", 0}}),
            "bad parameters for `video.offset`: the session has no Video track");
}

TEST(VideoCommands, ListCountsClipsOnActivePlaylists) {
  model::Session s = video_session();
  // A clip on an inactive playlist does not count.
  model::Playlist spare;
  // A copy of the clip refers to the same movie, so counting inactive playlists would give 4
  // instead of 3.
  spare.clips.push_back(s.track_by_name("Pic 2")->active()->clips[0]);
  s.track_by_name("Pic 2")->playlists.push_back(spare);
  s.videos[0].offline = "the file is missing";
  Engine e(s);
  const Json list = ok(e, "video.list", Json::object());
  ASSERT_EQ(list["videos"].size(), 1u);
  // Two video clips on `Pic` and one on `Pic 2`; the audio clip does not refer to the movie.
  EXPECT_EQ(list["videos"][0]["clips"], 3);
  EXPECT_EQ(list["videos"][0]["offline"], "the file is missing");
  EXPECT_EQ(list["videos"][0]["file_found"], false);
  // This is the session's switch, which stays on although the movie itself is marked offline.
  EXPECT_EQ(list["online"], true);
}

TEST(VideoCommands, ListDescribesMoviesAsFfprobeDoes) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  OSTREL_REQUIRE_TOOL("ffprobe");
  ostrel::test::TempDir dir;
  const std::string picture = "-f lavfi -i testsrc=size=320x240:rate=25:duration=1 ";
  // The sizes and rates differ, so a mixed-up entry shows; 30000/1001 tests a rate that is not a
  // whole number.
  const std::pair<const char*, std::string> movies[] = {
      {"h264.mp4", picture + "-c:v libx264 -pix_fmt yuv420p"},
      {"prores.mov", "-f lavfi -i testsrc=size=256x144:rate=24:duration=1 -c:v prores_ks -profile:v 2"},
      {"mjpeg.mov", "-f lavfi -i testsrc=size=176x144:rate=30000/1001:duration=1 -c:v mjpeg -q:v 5"},
  };
  Engine e(model::default_session());
  for (const auto& [name, args] : movies) {
    ASSERT_TRUE(ffmpeg(args + " " + q(dir / name)));
    auto imported = import_movie(e, dir / name, 0);
    ASSERT_TRUE(imported) << imported.error().text();
  }
  // A link to a movie and a folder are not files.
  fs::create_symlink(dir / "h264.mp4", dir / "link.mp4");
  fs::create_directory(dir / "folder.mov");
  for (const char* extra : {"link.mp4", "folder.mov"}) {
    // The copy keeps the first movie's details and changes just the id and path. Being appended,
    // the two land at indices 3 and 4.
    model::VideoSource v = e.session().videos.front();
    v.id = *e.session_mut().new_id();
    v.path = (dir / extra).string();
    e.session_mut().videos.push_back(v);
  }

  const Json list = ok(e, "video.list", Json::object());
  ASSERT_EQ(list["videos"].size(), 5u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& entry = list["videos"][i];
    auto v = probe_stream(dir / movies[i].first, "v:0");
    ASSERT_TRUE(v);
    EXPECT_EQ(entry["width"], (*v)["width"]) << movies[i].first;
    EXPECT_EQ(entry["height"], (*v)["height"]) << movies[i].first;
    const std::string rate = (*v)["avg_frame_rate"];
    // ffprobe writes the rate as a fraction in text, so the two parts are divided: 30000/1001 is
    // about 29.97.
    const double fps = std::stod(rate.substr(0, rate.find('/'))) / std::stod(rate.substr(rate.find('/') + 1));
    EXPECT_NEAR(entry["frame_rate"].get<double>(), fps, 1e-6) << movies[i].first;
    EXPECT_NEAR(entry["duration"].get<double>(), std::stod((*v)["duration"].get<std::string>()), 1e-3)
        << movies[i].first;
    EXPECT_EQ(entry["file_found"], true) << movies[i].first;
    EXPECT_EQ(entry["offline"], nullptr);
    // The import placed one clip for each movie.
    EXPECT_EQ(entry["clips"], 1);
  }
  // The link is reported as not found even though its target exists.
  EXPECT_EQ(list["videos"][3]["file_found"], false);
  EXPECT_EQ(list["videos"][4]["file_found"], false);
}
}  // namespace surround_video_commands_test
