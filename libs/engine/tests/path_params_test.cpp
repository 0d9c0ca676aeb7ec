// Paths in command parameters and answers, over every command whose
// parameters name a file or folder: the stored form of a name that is not
// UTF-8 acts on its bytes, answers give paths that read back, and an empty
// path is refused before anything else looks at it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "media_oracle.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/path_param.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "score_fixture.hpp"

namespace ostrel::engine {
namespace path_params_test {
namespace {

namespace fs = std::filesystem;
using namespace ostrel::engine::testing;
using Json = nlohmann::json;

// The parameter object a hint begins with ("{path, at?} — ..." gives
// "{path, at?}"); what follows it describes the answer.
std::string parameter_part(std::string_view hint) {
  int depth = 0;
  for (std::size_t i = 0; i < hint.size(); ++i) {
    if (hint[i] == '{') ++depth;
    if (hint[i] == '}' && --depth == 0) return std::string(hint.substr(0, i + 1));
  }
  return {};
}

// Every command whose parameters name a `path`, `paths` or `dir`.
std::set<std::string> commands_taking_paths() {
  static const std::regex key(R"(([{,|]) *(path|paths|dir)\??( *[,:}|]))");
  std::set<std::string> out;
  for (const CommandSpec& c : registry()) {
    if (std::regex_search(parameter_part(c.params), key)) out.emplace(c.id);
  }
  return out;
}

// The key that names the path of each such command.
const std::map<std::string, std::string>& path_key_of() {
  static const std::map<std::string, std::string> keys = [] {
    std::map<std::string, std::string> m;
    for (const auto& id : commands_taking_paths()) m[id] = "path";
    m["file.bounce_stems"] = "dir";
    m["file.export_clips"] = "dir";
    return m;
  }();
  return keys;
}

void write_tone(const fs::path& p) {
  audio_io::DecodedAudio a;
  a.sample_rate = 48000;
  a.channels.assign(2, std::vector<float>(4800));
  for (auto& ch : a.channels)
    for (std::size_t i = 0; i < ch.size(); ++i) ch[i] = float(i % 97) / 97.0f - 0.5f;
  audio_io::EncodeOptions o;
  o.encoding = audio_io::SampleEncoding::Int16;
  test::write_bytes(p, *audio_io::encode_audio_file(a, o));
}

// Runs in a working folder of its own, so that anything a path taken
// literally would make there is seen.
class InWorkingFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::create_directory(root_.path() / "work");
    fs::current_path(root_.path() / "work");
  }
  void TearDown() override { fs::current_path(previous_); }

  fs::path working() const { return root_.path() / "work"; }
  test::TempDir root_;

 private:
  fs::path previous_;
};

struct Row {
  const char* id;
  std::function<Json()> params;
  std::vector<const char*> made;  // what the command leaves in the folder
};

TEST_F(InWorkingFolder, TheByteFormOfAPathActsOnItsBytesInEveryCommand) {
  const fs::path folder = root_.path() / "caf\xe9 Mix";
  fs::create_directory(folder);
  const std::string form = platform::stored_path_text(folder);
  ASSERT_EQ(form.rfind("path-bytes:", 0), 0u);
  auto in = [&](const char* name) { return form + "/" + name; };
  write_tone(folder / "tone.wav");
  const bool movie = test::have_tool("ffmpeg");
  if (movie) {
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -f lavfi -i "
                       "sine=frequency=440:sample_rate=48000:duration=1 -c:v mjpeg -c:a pcm_s16le -shortest " +
                       q(folder / "movie.mov")));
  }

  model::Session s = model::new_session("S", 48000);
  const std::uint64_t keys = add_midi_track(s, "Keys", {note(60, 0, 960), note(64, 960, 960)}, 3840);
  Engine e(std::move(s));
  // Files may be read and written in that folder only: every check is made
  // on the bytes a path names, not on its text.
  const RemotePolicy policy = remote_request_policy({folder}, {folder});
  ASSERT_TRUE(policy.skipped.empty());
  ScopedThreadPolicy scope(ThreadPolicy::with(policy.policy));
  std::uint64_t audio_track = 0, audio_clip = 0;

  const std::vector<Row> rows = {
      {"file.import_audio", [&] { return Json{{"paths", {in("tone.wav")}}}; }, {}},
      {"mix.sampler_load", [&] { return Json{{"track", keys}, {"path", in("tone.wav")}}; }, {}},
      {"file.export_midi", [&] { return Json{{"path", in("out.mid")}}; }, {"out.mid"}},
      {"file.import_midi", [&] { return Json{{"path", in("out.mid")}}; }, {}},
      {"file.bounce_mix", [&] { return Json{{"path", in("mix.wav")}}; }, {"mix.wav"}},
      {"file.bounce_stems", [&] { return Json{{"dir", in("stems")}}; }, {"stems"}},
      {"file.export_session_text", [&] { return Json{{"path", in("report.txt")}}; }, {"report.txt"}},
      {"file.export_clips", [&] { return Json{{"dir", in("clips")}, {"clips", {audio_clip}}}; }, {"clips"}},
      {"file.export_selected_tracks_as_session",
       [&] { return Json{{"path", in("Subset.ostp")}, {"tracks", {audio_track}}}; },
       {"Subset.ostp"}},
      {"file.export_notation_editor", [&] { return Json{{"path", in("score.musicxml")}}; }, {"score.musicxml"}},
      {"file.send_to_notation_editor", [&] { return Json{{"path", in("sent.musicxml")}}; }, {"sent.musicxml"}},
      {"file.print_score", [&] { return Json{{"path", in("score.svg")}}; }, {"score.svg"}},
      {"file.export_clip_groups", [&] { return Json{{"path", in("g.osgrp")}, {"clips", {audio_clip}}}; },
       {"g.osgrp"}},
      {"file.import_clip_groups", [&] { return Json{{"path", in("g.osgrp")}, {"track", audio_track}}; }, {}},
      {"track.save_preset", [&] { return Json{{"path", in("preset.json")}, {"track", audio_track}}; },
       {"preset.json"}},
      {"track.load_preset", [&] { return Json{{"path", in("preset.json")}, {"tracks", {audio_track}}}; }, {}},
      {"setup.disk_allocation", [&] { return Json{{"path", in("Rec")}}; }, {}},
      {"file.import_video", [&] { return Json{{"path", in("movie.mov")}}; }, {}},
      {"session.save_as", [&] { return Json{{"path", in("Song")}}; }, {"Song.ostp", "Audio Files"}},
      {"session.save", [&] { return Json{{"path", in("Song.ostp")}}; }, {"Song.ostp"}},
      {"session.save_copy", [&] { return Json{{"path", in("Copy.ostp")}}; }, {"Copy.ostp"}},
      {"session.save_template", [&] { return Json{{"path", in("Template.ostp")}}; }, {"Template.ostp"}},
      {"file.import_session_data", [&] { return Json{{"path", in("Copy.ostp")}}; }, {}},
      {"session.open", [&] { return Json{{"path", in("Song.ostp")}}; }, {}},
  };
  std::set<std::string> covered;
  for (const Row& row : rows) covered.insert(row.id);
  EXPECT_EQ(covered, commands_taking_paths()) << "every command that takes a path has its row";

  for (const Row& row : rows) {
    if (std::string_view(row.id) == "file.import_video" && !movie) continue;
    const Json params = row.params();
    auto r = e.execute(row.id, params);
    ASSERT_TRUE(r) << row.id << " " << params.dump() << ": " << r.error().text();
    for (const char* name : row.made) EXPECT_TRUE(fs::exists(folder / name)) << row.id << ": " << name;
    // Every path the answer gives reads back into the folder.
    std::vector<std::string> given;
    for (const char* key : {"path", "dir"})
      if (r->is_object() && r->contains(key) && (*r)[key].is_string()) given.push_back((*r)[key]);
    if (r->is_object() && r->contains("files"))
      for (const Json& f : (*r)["files"]) given.push_back(f);
    for (const std::string& text : given) {
      const fs::path back = platform::path_from_stored_text(text);
      EXPECT_EQ(back.parent_path().native().rfind(folder.native(), 0), 0u) << row.id << " answered " << text;
      EXPECT_TRUE(fs::exists(back)) << row.id << " answered " << text;
    }
    if (std::string_view(row.id) == "file.import_audio") {
      for (const model::Track& t : e.session().tracks) {
        if (t.kind != model::TrackKind::Audio) continue;
        audio_track = t.id;
        audio_clip = t.playlists.at(t.active_playlist).clips.at(0).id;
      }
      ASSERT_NE(audio_clip, 0u);
    }
  }
  EXPECT_TRUE(fs::is_empty(working())) << "nothing is made under the working folder";

  // The session file the answers name, its movie found again.
  const Json info = *e.execute("file.get_info", Json::object());
  EXPECT_EQ(info["path"], in("Song.ostp"));
  if (movie) {
    const Json videos = (*e.execute("video.list", Json::object()))["videos"];
    ASSERT_EQ(videos.size(), 1u) << videos.dump();
    EXPECT_EQ(videos[0]["path"], in("movie.mov"));
    EXPECT_EQ(videos[0]["file_found"], true) << videos.dump();
  } else {
    OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg is not installed: the movie import was left out");
  }
}

TEST_F(InWorkingFolder, AnEmptyPathIsRefusedFirstByEveryCommand) {
  // A selected instrument track, so that no availability check speaks first.
  model::Session s = model::new_session("S", 48000);
  const std::uint64_t keys = add_midi_track(s, "Keys", {note(60, 0, 960)}, 3840);
  s.edit.selected_tracks = {keys};
  Engine e(std::move(s));
  for (const auto& [id, key] : path_key_of()) {
    // An empty record folder clears the one stored: it names no file.
    if (id == "setup.disk_allocation") continue;
    auto r = e.execute(id, Json{{key, ""}});
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text(), "automation path rejected: path is empty") << id;
  }
  auto listed = e.execute("file.import_audio", Json{{"paths", {""}}});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "automation path rejected: path is empty");
  EXPECT_TRUE(fs::is_empty(working()));
}

}  // namespace
}  // namespace path_params_test
}  // namespace ostrel::engine
