// Commands that write several files clean up after a failure through the
// folders they opened: a folder swapped for a link to another folder while
// the command runs is never followed, so files of the same names out there
// survive the clean-up. And exports that replace a file write beside it and
// rename, so a write that fails part-way leaves the previous file whole.
#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "noise_audio.hpp"
#include "ostrel/engine/clip_edits.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/test_support/child_watch.hpp"
#include "score_fixture.hpp"

// The moment a command has made a file or folder of its own (exclusively)
// is seen by standing in for the system's calls that make them: this test
// program's definitions come before the C library's, and pass every call
// on. While `created_entry_seen` is set, it is told the new entry's name.
namespace created_entries {
std::function<void(std::string_view name)> created_entry_seen;

void tell_created(const char* path) {
  if (!created_entry_seen) return;
  const std::string_view p(path);
  const std::size_t slash = p.rfind('/');
  created_entry_seen(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

template <typename Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

int open_and_tell(const char* name, int dir, const char* path, int flags, va_list args) {
  using OpenAt = int (*)(int, const char*, int, ...);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
  const int fd = next_definition<OpenAt>(name)(dir, path, flags, mode);
  if (fd >= 0 && (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) tell_created(path);
  return fd;
}
}  // namespace created_entries

extern "C" int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = created_entries::open_and_tell("openat", dir, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = created_entries::open_and_tell("openat64", dir, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int mkdirat(int dir, const char* path, mode_t mode) {
  using MkdirAt = int (*)(int, const char*, mode_t);
  const int r = created_entries::next_definition<MkdirAt>("mkdirat")(dir, path, mode);
  if (r == 0) created_entries::tell_created(path);
  return r;
}

namespace ostrel::engine {
namespace cleanup_through_folders_test {
namespace {

namespace fs = std::filesystem;
using namespace ostrel::engine::testing;
using ostrel::test::read_text;
using ostrel::test::TempDir;
using ostrel::test::write_text;
using Json = nlohmann::json;

constexpr std::string_view kTheirs = "the user's own file";

// Runs `fn` in a child process (whose size limits and hooks end with it) and
// gives back the text it returned.
std::string in_child(const std::function<std::string()>& fn) {
  const auto report = ostrel::test::run_in_child(fn);
  return report.finished ? report.result : "the child did not end normally";
}

// Writes to regular files fail past `bytes` from now on, as on a full disk.
void limit_file_size(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

bool is_temp_name(std::string_view name) {
  return (name.starts_with(".") && name.ends_with(".tmp")) || name.ends_with(".part");
}

// Two audio tracks playing unsaved audio "a" and "b" (what a save writes
// into "Audio Files") and a MIDI track, for the MIDI and score exports.
model::Session session_to_write() {
  model::Session s = model::default_session();
  s.name = "Song";
  unsigned seed = 1;
  for (const char* name : {"a", "b"}) {
    const auto source =
        *store_rendered_audio(s, name, noise_audio(1, 48000, seed++), std::nullopt, model::FileFormat::Wav);
    const auto track = *s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, name);
    model::Clip clip;
    clip.id = *s.new_id();
    clip.name = name;
    clip.start = 0;
    clip.length = 48000;
    clip.content = model::AudioContent{source, 0};
    place_clip(s, track, std::move(clip));
  }
  add_midi_track(s, "Keys", {note(60, 0, 960), note(64, 960, 960)});
  return s;
}

std::uint64_t first_audio_clip(const model::Session& s) {
  for (const auto& t : s.tracks) {
    if (t.kind == model::TrackKind::Audio && !t.playlists.empty() && !t.playlists.front().clips.empty())
      return t.playlists.front().clips.front().id;
  }
  return 0;
}

struct CleanUpCase {
  std::string command;
  // The parameters, given the folder the command may write in.
  std::function<Json(const fs::path& in, const model::Session& s)> params;
  // The folder swapped for a link (relative to `in`), and the first entry
  // the command notes as made at which the swap happens.
  fs::path swapped;
  std::function<bool(std::string_view name)> at;
  // Whether the rest of the command's writes fail (a full disk); otherwise
  // the command notices the swap itself.
  bool then_disk_full = true;
};

// Mended: a failed save removed, by name, files in a folder that had been
// swapped for a link to another folder meanwhile (the user's files of the
// same names there), while its own files stayed where it had made them.
TEST(CleanUpThroughFolders, AFolderSwappedForALinkIsNeverFollowedByTheCleanUp) {
  // Media are written under a temporary name first: the swap comes as the
  // one for `want` is made.
  auto is = [](std::string_view want) {
    return [want](std::string_view name) { return is_temp_name(name) && name.starts_with("." + std::string(want) + "."); };
  };
  const CleanUpCase cases[] = {
      {"session.save_as",
       [](const fs::path& in, const model::Session&) {
         return Json{{"path", (in / "R" / "x.ostp").string()}};
       },
       "R/Audio Files", is("a.wav"), false},
      {"session.save_copy",
       [](const fs::path& in, const model::Session&) {
         return Json{{"path", (in / "R" / "x.ostp").string()}};
       },
       "R/Audio Files", is("a.wav"), false},
      {"file.export_selected_tracks_as_session",
       [](const fs::path& in, const model::Session& s) {
         Json tracks = Json::array();
         for (const auto& t : s.tracks)
           if (t.kind != model::TrackKind::Master) tracks.push_back(t.id);
         return Json{{"path", (in / "R" / "x.ostp").string()}, {"tracks", tracks}};
       },
       "R/Audio Files", is("a.wav"), false},
      {"session.save_template",
       [](const fs::path& in, const model::Session&) {
         return Json{{"path", (in / "R" / "t.ostp").string()}};
       },
       "R", is_temp_name},
      {"file.export_midi",
       [](const fs::path& in, const model::Session&) {
         return Json{{"path", (in / "R" / "song.mid").string()}};
       },
       "R", is_temp_name},
      {"file.export_session_text",
       [](const fs::path& in, const model::Session&) {
         return Json{{"path", (in / "R" / "info.txt").string()}};
       },
       "R", is_temp_name},
      {"file.print_score",
       [](const fs::path& in, const model::Session&) {
         return Json{{"path", (in / "R" / "score.svg").string()}};
       },
       "R", is_temp_name},
      {"file.export_clip_groups",
       [](const fs::path& in, const model::Session& s) {
         return Json{{"path", (in / "R" / "grp").string()}, {"clips", Json::array({first_audio_clip(s)})}};
       },
       "R/grp Audio", is_temp_name},
      {"file.export_clips",
       [](const fs::path& in, const model::Session& s) {
         return Json{{"dir", (in / "R" / "clips").string()}, {"clips", Json::array({first_audio_clip(s)})}};
       },
       "R/clips", is_temp_name},
      {"file.bounce_mix",
       [](const fs::path& in, const model::Session&) {
         return Json{{"path", (in / "R" / "mix.wav").string()}};
       },
       "R", is_temp_name},
      {"file.bounce_stems",
       [](const fs::path& in, const model::Session&) {
         return Json{{"dir", (in / "R" / "stems").string()}};
       },
       "R/stems", is_temp_name},
  };
  for (const CleanUpCase& c : cases) {
    SCOPED_TRACE(c.command);
    TempDir dir;
    const fs::path in = dir / "in", outside = dir / "outside";
    fs::create_directories(in / "R");
    fs::create_directories(outside);
    // Files of the names the saves write are there from the start.
    for (const char* name : {"a.wav", "b.wav"}) write_text(outside / name, std::string(kTheirs));
    const fs::path swapped = in / c.swapped;
    const fs::path moved = swapped.parent_path() / "moved";

    const std::string result = in_child([&] {
      // As for a request without the control token: writing only inside `in`.
      auto policy = remote_request_policy({in}, {in}).policy;
      ScopedThreadPolicy scope(ThreadPolicy::with(policy));
      bool done = false;
      std::string seen;
      ::created_entries::created_entry_seen = [&](std::string_view name) {
        if (done || !c.at(name)) return;
        done = true;
        seen = std::string(name);
        write_text(outside / name, std::string(kTheirs));
        fs::rename(swapped, moved);
        fs::create_directory_symlink(outside, swapped);
        if (c.then_disk_full) limit_file_size(1);
      };
      Engine engine(session_to_write());
      auto r = engine.execute(c.command, c.params(in, engine.session()));
      ::created_entries::created_entry_seen = nullptr;
      return fmt::format("{}\n{}\n{}", done ? "swapped" : "not swapped", seen,
                         r ? std::string("done") : r.error().text());
    });
    const std::size_t line = result.find('\n'), line2 = result.find('\n', line + 1);
    ASSERT_NE(line2, std::string::npos) << result;
    ASSERT_EQ(result.substr(0, line), "swapped") << result;
    const std::string seen = result.substr(line + 1, line2 - line - 1);
    const std::string answer = result.substr(line2 + 1);
    EXPECT_NE(answer, "done");
    if (!c.then_disk_full) {
      EXPECT_NE(answer.find("leads outside the write root"), std::string::npos) << answer;
    }
    // Every file out there is whole; nothing was added to or taken from it.
    std::set<std::string> expected{"a.wav", "b.wav", seen};
    EXPECT_EQ(names_in(outside), expected);
    for (const std::string& name : expected) EXPECT_EQ(read_text(outside / name), kTheirs) << name;
    // What the command made in the folder it opened went from there; no
    // temporary file is left.
    for (const std::string& name : names_in(moved)) {
      EXPECT_FALSE(is_temp_name(name)) << name;
      if (!c.then_disk_full) ADD_FAILURE() << "the failed save left " << name;
    }
  }
}

// What the user set up before the save is theirs: an "Audio Files" that is a
// link to a folder on another disk is written through as before.
TEST(CleanUpThroughFolders, AnAudioFolderTheUserLinkedIsStillWrittenThrough) {
  TempDir dir;
  fs::create_directories(dir / "Song");
  fs::create_directories(dir / "disk2" / "Song audio");
  fs::create_directory_symlink(dir / "disk2" / "Song audio", dir / "Song" / "Audio Files");
  Engine engine(session_to_write());
  auto written = engine.save_to_path(dir / "Song" / "Song.ostp");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(names_in(dir / "disk2" / "Song audio"), (std::set<std::string>{"a.wav", "b.wav"}));
}

// Mended: a clip export refused after it had made its folder left the empty
// folder behind. The folders an export makes go again when they hold none
// of its files.
TEST(CleanUpThroughFolders, ARefusedExportLeavesNoFolderItMade) {
  const std::pair<std::string, std::function<Json(const fs::path& in, const model::Session& s)>> cases[] = {
      {"file.export_clips",
       [](const fs::path& in, const model::Session& s) {
         return Json{{"dir", (in / "new" / "clips").string()}, {"clips", Json::array({first_audio_clip(s)})}};
       }},
      {"file.export_clip_groups",
       [](const fs::path& in, const model::Session& s) {
         return Json{{"path", (in / "new" / "grp").string()}, {"clips", Json::array({first_audio_clip(s)})}};
       }},
      {"file.bounce_stems",
       [](const fs::path& in, const model::Session&) { return Json{{"dir", (in / "new" / "stems").string()}}; }},
  };
  for (const auto& [command, params] : cases) {
    SCOPED_TRACE(command);
    TempDir dir;
    const std::string answer = in_child([&] {
      Engine engine(session_to_write());
      limit_file_size(32);
      auto r = engine.execute(command, params(dir.path(), engine.session()));
      return r ? std::string("done") : r.error().text();
    });
    EXPECT_NE(answer.find("File too large"), std::string::npos) << answer;
    EXPECT_TRUE(names_in(dir.path()).empty()) << "nothing made stays";
  }
}

struct ReplaceCase {
  std::string command;
  std::function<Json(const fs::path& target, std::uint64_t clip)> params;
};

// Mended: exports truncated an existing file and wrote it in place, so a
// write that failed part-way destroyed the previous file.
TEST(CleanUpThroughFolders, AnExportThatFailsPartWayLeavesThePreviousFileByteForByte) {
  const ReplaceCase cases[] = {
      {"file.export_midi",
       [](const fs::path& t, auto) {
         return Json{{"path", t.string()}};
       }},
      {"file.export_session_text",
       [](const fs::path& t, auto) {
         return Json{{"path", t.string()}, {"replace", true}};
       }},
      {"file.export_notation_editor",
       [](const fs::path& t, auto) {
         return Json{{"path", t.string()}};
       }},
      {"file.print_score",
       [](const fs::path& t, auto) {
         return Json{{"path", t.string()}};
       }},
      // Only MIDI clips: the group file is the one file written.
      {"file.export_clip_groups",
       [](const fs::path& t, std::uint64_t clip) {
         return Json{{"path", t.string()}, {"clips", Json::array({clip})}};
       }},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.command);
    TempDir dir;
    const fs::path target = dir / "previous.out";
    const std::string previous = "the previous file, whole: " + std::string(200, 'x');
    write_text(target, previous);
    const std::string answer = in_child([&] {
      model::Session s = session_to_write();
      std::uint64_t midi_clip = 0;
      for (const auto& t : s.tracks)
        if (t.kind == model::TrackKind::Instrument) midi_clip = t.playlists.front().clips.front().id;
      Engine engine(std::move(s));
      // Past 32 bytes every write fails: the new content is longer than that.
      limit_file_size(32);
      auto r = engine.execute(c.command, c.params(target, midi_clip));
      return r ? std::string("done") : r.error().text();
    });
    EXPECT_NE(answer.find("File too large"), std::string::npos) << answer;
    EXPECT_EQ(read_text(target), previous);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"previous.out"}) << "no temporary file stays";

    // Without the limit the same export replaces the file.
    Engine engine(session_to_write());
    std::uint64_t midi_clip = 0;
    for (const auto& t : engine.session().tracks)
      if (t.kind == model::TrackKind::Instrument) midi_clip = t.playlists.front().clips.front().id;
    auto r = engine.execute(c.command, c.params(target, midi_clip));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(read_text(target), previous);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"previous.out"});
  }
}

}  // namespace
}  // namespace cleanup_through_folders_test
}  // namespace ostrel::engine
