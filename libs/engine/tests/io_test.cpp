/*
 * Checks how files are replaced and backed up on disk. Small text files are written in a temporary
 * folder, put through the atomic write or the backup code, and the folder's listing is then
 * compared with what should be left, so a stray temporary file fails a test as surely as wrong
 * contents do. The write tests cover success, a full disk, a failed rename and a refusal by the
 * thread's file policy. The backup tests cover numbering, pruning and a child process killed
 * during the copy, whose leftovers the next session open has to clear.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/io.hpp"
#include "ostrel/engine/session_open.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/platform/atomic_file.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace io_test {

namespace fs = std::filesystem;
using namespace ostrel::engine;
namespace model = ostrel::model;
using ostrel::test::read_text;
using ostrel::test::TempDir;
using ostrel::test::write_text;

namespace {

// The span points into the caller's text without copying it, so that text must outlive the call it
// is passed to.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Directory order is unspecified, so the names are sorted before they are compared. A folder that
// cannot be read gives an empty list, because the error goes to `ec` instead of being thrown.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(AtomicWrite, ReplacesTargetAndLeavesNoTemporary) {
  TempDir t;
  auto target = t.path() / "Song.ostp";
  write_text(target, "old");
  ASSERT_TRUE(write_file_atomically(t.path() / "Song.ostp.tmp", target, bytes("new")).has_value());
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(listing(t.path()), std::vector<std::string>{"Song.ostp"});
}

TEST(AtomicWrite, InterruptedWriteKeepsTheOldFile) {
  TempDir t;
  auto target = t.path() / "Song.ostp";
  write_text(target, "old");
  // A temporary file written half-way when the disk filled up.
  auto temp = t.path() / "Song.ostp.tmp";
  write_text(temp, "ne");
  // The third argument is the outcome of the write. Given a failure, the function must not rename:
  // it removes the temporary file and passes the error on under the target's name, as the user
  // knows nothing of the temporary one.
  auto r = commit_temp_file(temp, target, tl::unexpected(ENOSPC));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), target.string() + ": No space left on device (os error 28)");
  EXPECT_EQ(read_text(target), "old");
  EXPECT_FALSE(fs::exists(temp));
}

TEST(AtomicWrite, FailedRenameNamesTheTargetAndCleansUp) {
  TempDir t;
  auto target = t.path() / "Song.ostp";
  fs::create_directories(target / "occupied");  // a folder cannot be replaced by a file
  auto r = write_file_atomically(t.path() / "Song.ostp.tmp", target, bytes("new"));
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's own wording open.
  EXPECT_EQ(r.error().text().rfind(target.string() + ": ", 0), 0u) << r.error().text();
  EXPECT_EQ(listing(t.path()), std::vector<std::string>{"Song.ostp"});
}

TEST(AtomicWrite, RefusedByPolicyTouchesNothing) {
  TempDir t;
  fs::create_directories(t.path() / "root");
  auto p = std::make_shared<FileAccessPolicy>();
  p->write_roots.push_back(make_access_root(t.path() / "root").value());
  ScopedThreadPolicy guard(ThreadPolicy::with(p));
  // Both the temporary file and the target lie outside the only write root. The listing below
  // shows the refusal comes before even the temporary file is made.
  auto r = write_file_atomically(t.path() / "x.tmp", t.path() / "x.ostp", bytes("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("outside the write root"), std::string::npos);
  EXPECT_EQ(listing(t.path()), std::vector<std::string>{"root"});
}

// The next number is one above the highest present, and the ten newest backups are kept: after 13
// is written, 4 to 13 remain.
TEST(Backups, NumberingAndPruning) {
  TempDir t;
  auto target = t.path() / "Song.ostp";
  write_text(target, "v1");
  backup_before_overwrite(target);
  EXPECT_EQ(listing(t.path() / "Backups"), std::vector<std::string>{"Song backup 1.ostp"});
  EXPECT_EQ(read_text(t.path() / "Backups" / "Song backup 1.ostp"), "v1");

  // With 2..12 present the next is 13 and 1..3 go.
  for (int n = 2; n <= 12; ++n) write_text(t.path() / "Backups" / ("Song backup " + std::to_string(n) + ".ostp"), "x");
  // These three look like backups of Song but are not: another extension, another stem and a
  // negative number. They must neither count towards the numbering nor be pruned.
  write_text(t.path() / "Backups" / "Song backup 3.bak", "other extension");
  write_text(t.path() / "Backups" / "Other backup 3.ostp", "other stem");
  write_text(t.path() / "Backups" / "Song backup -1.ostp", "ignored");
  backup_before_overwrite(target);
  auto names = listing(t.path() / "Backups");
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(std::count(names.begin(), names.end(), "Song backup " + std::to_string(n) + ".ostp"), 0) << n;
  }
  for (int n = 4; n <= 13; ++n) {
    EXPECT_EQ(std::count(names.begin(), names.end(), "Song backup " + std::to_string(n) + ".ostp"), 1) << n;
  }
  for (const char* kept : {"Song backup 3.bak", "Other backup 3.ostp", "Song backup -1.ostp"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), kept), 1) << kept;
  }
}

// A process killed while it copies the old session into Backups: the kernel
// ends it with SIGXFSZ once the copy passes the file-size limit it runs
// under, half-way through the file.
TEST(Backups, AKillDuringTheCopyLeavesNoPartialBackupAndTheNextOpenClearsIt) {
  TempDir t;
  const fs::path target = t.path() / "Song.ostp";
  model::Session session = model::default_session();
  const auto track = session.add_track(model::TrackKind::Audio, model::ChannelFormat(model::ChannelFormat::Layout::Mono)).value();
  // Six MiB of comments make the session file large, so that a limit of half its size falls well
  // inside the copy.
  session.track_by_id(track)->comments = std::string(6u << 20, 'c');
  const std::string text = model::session_to_json(session).value();
  write_text(target, text);
  fs::create_directories(t.path() / "Backups");
  write_text(t.path() / "Backups" / "Song backup 1.ostp", text);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The file-size limit stops the child half-way through the text. The core limit of 0 keeps the
    // kill from leaving a core file.
    const rlimit size{text.size() / 2, text.size() / 2}, core{0, 0};
    ::setrlimit(RLIMIT_CORE, &core);
    ::setrlimit(RLIMIT_FSIZE, &size);
    ::signal(SIGXFSZ, SIG_DFL);
    // If the backup does return, _exit ends the child at once. A normal return would run the rest
    // of the test a second time and the destructor of the TempDir that the parent still uses.
    backup_before_overwrite(target);
    ::_exit(0);
  }
  int status = 0;
  // Waiting also reaps the child, so from here its process id no longer belongs to a running
  // process.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the copy was not cut short: " << status;

  // Only whole backups carry a backup's name; the torn copy is a temporary
  // file of the dead process.
  std::vector<std::string> temps;
  for (const auto& name : listing(t.path() / "Backups")) {
    if (name == "Song backup 1.ostp") continue;
    // The temporary name carries the id of the process that wrote it, which is what ties the torn
    // copy to the dead child.
    EXPECT_EQ(ostrel::platform::temp_name_writer(name), child) << name;
    temps.push_back(name);
  }
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_LT(fs::file_size(t.path() / "Backups" / temps.front()), text.size());
  EXPECT_EQ(read_text(t.path() / "Backups" / "Song backup 1.ostp"), text);

  Engine engine(model::default_session());
  // Opening the session is what clears the leftover, and the whole backup beside it must survive.
  ASSERT_TRUE(open_session_file(engine, target, target).has_value());
  EXPECT_EQ(listing(t.path() / "Backups"), std::vector<std::string>{"Song backup 1.ostp"});

  // The next backup is whole and takes the next number.
  backup_before_overwrite(target);
  // The torn copy used up no number, so the next backup is 2 and not 3.
  EXPECT_EQ(listing(t.path() / "Backups"), (std::vector<std::string>{"Song backup 1.ostp", "Song backup 2.ostp"}));
  EXPECT_EQ(read_text(t.path() / "Backups" / "Song backup 2.ostp"), text);
}

TEST(Backups, ExhaustedNumbersAndNamesWithoutExtension) {
  TempDir t;
  auto target = t.path() / "Song.ostp";
  write_text(target, "v");
  fs::create_directories(t.path() / "Backups");
  // This is the largest 32-bit unsigned number, so there is no next one. No backup is made, rather
  // than wrapping round to 0.
  write_text(t.path() / "Backups" / "Song backup 4294967295.ostp", "last");
  backup_before_overwrite(target);
  EXPECT_EQ(listing(t.path() / "Backups"), std::vector<std::string>{"Song backup 4294967295.ostp"});

  write_text(t.path() / "Song", "v");
  write_text(t.path() / ".ostp", "v");
  TempDir u;
  write_text(u.path() / "Song", "v");
  // std::filesystem takes `.ostp` as a stem without an extension, so it is in the same position as
  // plain `Song`: no backup, and not even a Backups folder.
  write_text(u.path() / ".ostp", "v");
  backup_before_overwrite(u.path() / "Song");
  backup_before_overwrite(u.path() / ".ostp");
  EXPECT_FALSE(fs::exists(u.path() / "Backups"));
}

// Leading zeros and a plus sign are accepted, while a minus sign, no digits, trailing letters and
// 4294967296, one past the 32-bit range, give no number.
TEST(Backups, AffixNumbers) {
  struct {
    const char* name;
    std::optional<uint32_t> number;
  } cases[] = {
      {"Song backup 7.ostp", 7u},       {"Song backup 007.ostp", 7u},   {"Song backup +7.ostp", 7u},
      {"Song backup -1.ostp", {}},      {"Song backup .ostp", {}},      {"Song backup +.ostp", {}},
      {"Song backup 4294967295.ostp", 4294967295u},                     {"Song backup 4294967296.ostp", {}},
      {"Song backup 1x.ostp", {}},      {"Song backup 3.bak", {}},      {"Other backup 3.ostp", {}},
      {"Song backup \xFF.ostp", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dir_entry_has_affixes(c.name, "Song backup ", ".ostp"), c.number) << c.name;
  }
}
}  // namespace io_test
