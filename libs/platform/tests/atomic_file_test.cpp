#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/platform/atomic_file.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace atomic_file_test {

namespace fs = std::filesystem;
using namespace ostrel::platform;
using ostrel::test::read_text;
using ostrel::test::TempDir;
using ostrel::test::write_text;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(AtomicReplace, KeepsTheModeOfAReplacedFileAndUsesTheUmaskForANewOne) {
  TempDir dir;
  const mode_t old_mask = ::umask(027);
  auto fresh = dir / "fresh.json";
  ASSERT_TRUE(atomic_replace(fresh, "a").has_value());
  EXPECT_EQ(mode_of(fresh), 0640u);
  ::umask(old_mask);

  for (mode_t mode : {mode_t(0600), mode_t(0664), mode_t(0444)}) {
    auto target = dir / "ui.json";
    write_text(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(atomic_replace(target, "new").has_value()) << std::oct << mode;
    EXPECT_EQ(mode_of(target), mode);
    EXPECT_EQ(read_text(target), "new");
    fs::remove(target);
  }
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"fresh.json"}));
}

TEST(TempNames, CarryTheWritersProcessId) {
  const std::string name = temp_name_for("ui.json");
  EXPECT_EQ(temp_name_writer(name, "ui.json"), ::getpid());
  EXPECT_EQ(temp_name_writer(name), ::getpid());
  EXPECT_EQ(temp_name_writer(name, "Song.ostp"), std::nullopt);
  EXPECT_NE(temp_name_for("ui.json"), name);  // never the same name twice
  for (const char* other : {"ui.json", ".ui.json.12.tmp", ".ui.json.12.0123456789abcdeg.tmp",
                            ".ui.json.0123456789abcdef.tmp" /* an earlier version's, no writer */})
    EXPECT_EQ(temp_name_writer(other), std::nullopt) << other;
}

TEST(TempNames, ABouncesPartFileHasItsOwnShape) {
  const std::string name = temp_name_for("mix.wav", kBouncePart);
  EXPECT_TRUE(name.starts_with("mix.wav." + std::to_string(::getpid()) + ".")) << name;
  EXPECT_TRUE(name.ends_with(".part")) << name;
  EXPECT_EQ(name.size(), std::string("mix.wav.").size() + std::to_string(::getpid()).size() + 1 + 12 + 5);
  EXPECT_EQ(temp_name_writer(name, "mix.wav", kBouncePart), ::getpid());
  EXPECT_EQ(temp_name_writer(name, "mix.wav"), std::nullopt);  // not a save's temporary
  EXPECT_EQ(temp_name_writer(temp_name_for("mix.wav"), {}, kBouncePart), std::nullopt);
  for (const char* other : {"mix.wav.part", "mix.wav.12.0123456789ab.tmp", "mix.wav.12.0123456789abc.part",
                            "mix.wav.0123456789ab.part" /* an earlier version's, no writer */})
    EXPECT_EQ(temp_name_writer(other, {}, kBouncePart), std::nullopt) << other;

  TempDir dir;
  const std::string gone = "mix.wav." + std::to_string(dead_pid()) + ".0123456789ab.part";
  const std::string live = "take.wav." + std::to_string(::getppid()) + ".0123456789ab.part";
  const std::string save = ".mix.wav." + std::to_string(dead_pid()) + ".0123456789abcdef.tmp";
  for (const auto& n : {gone, live, save}) write_text(dir / n, "x");
  StaleTemps swept = remove_stale_temp_files(dir.path(), {}, kBouncePart);
  ASSERT_EQ(swept.removed.size(), 1u);
  EXPECT_EQ(swept.removed[0].filename(), gone);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{live, save}));
}

TEST(StaleTemps, AKilledWriterNobodyReapedYetCountsAsGone) {
  TempDir dir;
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  // Not reaped: the process stays as a zombie until waited for.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  const std::string name = ".ui.json." + std::to_string(zombie) + ".0123456789abcdef.tmp";
  write_text(dir / name, "cut short");
  EXPECT_EQ(remove_stale_temp_files(dir.path(), "ui.json").removed.size(), 1u);
  ::waitpid(zombie, nullptr, 0);
}

TEST(StaleTemps, OnlyLeftoversOfEndedWritersAreRemoved) {
  TempDir dir;
  const pid_t gone = dead_pid();
  const std::string hex = "0123456789abcdef";
  const auto name = [&](std::string target, pid_t pid) {
    return "." + target + "." + std::to_string(pid) + "." + hex + ".tmp";
  };
  write_text(dir / "ui.json", "{}");
  write_text(dir / name("ui.json", gone), "crashed");
  write_text(dir / name("ui.json", ::getppid()), "a live writer's save in progress");
  write_text(dir / name("Song.ostp", gone), "another target's");
  write_text(dir / (".ui.json." + hex + ".tmp"), "earlier version, fresh");
  auto old_legacy = dir / (".ui.json.fedcba9876543210.tmp");
  write_text(old_legacy, "earlier version, old");
  struct utimbuf old_times {
    ::time(nullptr) - 120, ::time(nullptr) - 120
  };
  ASSERT_EQ(::utime(old_legacy.c_str(), &old_times), 0);
  fs::create_symlink(dir / "ui.json", dir / name("ui.json", dead_pid()));
  fs::create_directory(dir / name("ui.json", dead_pid()));

  const auto before = names_in(dir.path());
  StaleTemps swept = remove_stale_temp_files(dir.path(), "ui.json");
  EXPECT_TRUE(swept.errors.empty());
  std::set<std::string> removed;
  for (const auto& p : swept.removed) removed.insert(p.filename().string());
  EXPECT_EQ(removed, (std::set<std::string>{name("ui.json", gone), ".ui.json.fedcba9876543210.tmp"}));
  auto after = names_in(dir.path());
  for (const auto& r : removed) EXPECT_FALSE(after.count(r)) << r;
  EXPECT_EQ(after.size(), before.size() - 2);

  // Without a target name every target's leftovers go.
  swept = remove_stale_temp_files(dir.path());
  ASSERT_EQ(swept.removed.size(), 1u);
  EXPECT_EQ(swept.removed[0].filename(), name("Song.ostp", gone));
  EXPECT_TRUE(remove_stale_temp_files(dir / "missing").removed.empty());
}

// Process ids come round again: a live process that started after a
// leftover was last written to is not its writer, so the leftover goes; a
// file written after its process started stays.
TEST(StaleTemps, AProcessThatStartedAfterTheLastWriteIsNotTheWriter) {
  TempDir dir;
  const pid_t child = ::fork();
  if (child == 0) {
    ::sleep(30);
    ::_exit(0);
  }
  const auto name = [&](const std::string& target) {
    return "." + target + "." + std::to_string(child) + ".0123456789abcdef.tmp";
  };
  write_text(dir / name("old.ostp"), "written an hour before the process began");
  struct utimbuf an_hour_ago {
    ::time(nullptr) - 3600, ::time(nullptr) - 3600
  };
  ASSERT_EQ(::utime((dir / name("old.ostp")).c_str(), &an_hour_ago), 0);
  write_text(dir / name("new.ostp"), "written while the process runs");
  StaleTemps swept = remove_stale_temp_files(dir.path());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(swept.removed.size(), 1u);
  EXPECT_EQ(swept.removed[0].filename(), name("old.ostp"));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{name("new.ostp")}));
}

// A bounce this process is writing (the GUI's, while a control request
// bounces into the same folder) once lost its file to that bounce's sweep;
// a file named with this process's id goes only when nothing here holds it.
TEST(StaleTemps, ThisProcesssOwnFilesStayWhileItHoldsThemOpen) {
  TempDir dir;
  const std::string writing = temp_name_for("mix.wav", kBouncePart);
  const std::string left = temp_name_for("take.wav", kBouncePart);
  const std::string saving = temp_name_for("ui.json");
  for (const auto& n : {writing, left, saving}) write_text(dir / n, "x");
  const int bounce_fd = ::open((dir / writing).c_str(), O_WRONLY | O_CLOEXEC);
  const int save_fd = ::open((dir / saving).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(bounce_fd, 0);
  ASSERT_GE(save_fd, 0);
  StaleTemps swept = remove_stale_temp_files(dir.path(), {}, kBouncePart);
  ASSERT_EQ(swept.removed.size(), 1u);
  EXPECT_EQ(swept.removed[0].filename(), left);
  EXPECT_TRUE(remove_stale_temp_files(dir.path(), "ui.json").removed.empty());
  ::close(bounce_fd);
  ::close(save_fd);
  EXPECT_EQ(remove_stale_temp_files(dir.path(), {}, kBouncePart).removed.size(), 1u);
  EXPECT_EQ(remove_stale_temp_files(dir.path(), "ui.json").removed.size(), 1u);
  EXPECT_TRUE(names_in(dir.path()).empty());
}


// The start clears the home folder of killed bounces' files: there nothing
// but a name of exactly our shape, carrying the id of an ended process, may
// ever go; other programs' ".part" files, names near ours, links (and what
// they point to), folders and another user's files stay.
TEST(StaleTemps, BounceSweepTouchesOnlyOurExactNamesOfEndedWriters) {
  TempDir dir;
  const std::string gone = std::to_string(dead_pid());
  const std::string live = std::to_string(::getppid());
  const std::vector<std::string> ours = {"mix.wav." + gone + ".0123456789ab.part",
                                         "Untitled Bounce.wav." + gone + ".ba9876543210.part"};
  const std::vector<std::string> others = {
      "notes.part",
      "film.mp4.part",                                 // a browser's download
      "backup.0123456789ab.part",                      // no writer's id: not ours to judge
      "mix.wav." + live + ".0123456789ab.part",        // a bounce still running elsewhere
      "mix.wav." + gone + ".0123456789AB.part",        // not our digits
      "mix.wav." + gone + ".0123456789a.part",         // 11 digits
      "mix.wav." + gone + ".0123456789abc.part",       // 13 digits
      "mix.wav." + gone + ".0123456789ab.part.txt",
      "mix.wav." + gone + ".0123456789ab.parts",
      gone + ".0123456789ab.part",                     // no target name
      "mix.wav.-" + gone + ".0123456789ab.part",
      "mix.wav.0.0123456789ab.part",
  };
  for (const auto& n : ours) write_text(dir / n, "cut short");
  for (const auto& n : others) write_text(dir / n, "someone else's");
  struct utimbuf old_times {
    ::time(nullptr) - 3600, ::time(nullptr) - 3600
  };
  // Old enough to go by age, but for the running bounce's file, which its
  // writer is writing now (a process that began after a file's last write is
  // not its writer).
  for (const auto& n : others) {
    if (n.find("." + live + ".") == std::string::npos) {
      ASSERT_EQ(::utime((dir / n).c_str(), &old_times), 0) << n;
    }
  }
  // A link with our shape stays, and so does the file it points to.
  fs::create_directory(dir / "elsewhere");
  write_text(dir / "elsewhere" / "keep.wav", "the user's");
  const std::string link = "link.wav." + gone + ".0123456789ab.part";
  fs::create_symlink(dir / "elsewhere" / "keep.wav", dir / link);
  const std::string folder = "folder.wav." + gone + ".0123456789ab.part";
  fs::create_directory(dir / folder);
  // Nothing below the folder is looked at.
  write_text(dir / "elsewhere" / ours[0], "cut short, in another folder");
  std::vector<std::string> kept = others;
  kept.insert(kept.end(), {link, folder, "elsewhere"});
  if (::geteuid() == 0) {  // only root can hand a file to another user
    const std::string foreign = "theirs.wav." + gone + ".0123456789ab.part";
    write_text(dir / foreign, "another user's");
    ASSERT_EQ(::chown((dir / foreign).c_str(), 65534, 65534), 0);
    kept.push_back(foreign);
  }

  const StaleTemps swept = remove_stale_temp_files(dir.path(), {}, kBouncePart);
  EXPECT_TRUE(swept.errors.empty());
  std::set<std::string> removed;
  for (const auto& p : swept.removed) removed.insert(p.filename().string());
  EXPECT_EQ(removed, std::set<std::string>(ours.begin(), ours.end()));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>(kept.begin(), kept.end()));
  EXPECT_EQ(read_text(dir / "elsewhere" / "keep.wav"), "the user's");
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / ours[0]));
}

}  // namespace
}  // namespace atomic_file_test
