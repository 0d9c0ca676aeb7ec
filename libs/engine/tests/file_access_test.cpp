/*
 * Checks the rules that decide which paths automation may read or write, and the file operations
 * that obey them, on real temporary folders with links and FIFOs. The helpers build a policy from
 * lists of folders and turn a decision into "ok" or its refusal text, so whole messages can be
 * compared. Some tests hand the policy to the check directly; others put it in force for the
 * current thread through a scoped guard and then call functions that take no policy. The guard's
 * scope decides which rules a call meets, so the order of blocks matters. The process-wide policy
 * can be installed once, so its test runs in a child process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <iterator>

#include <fmt/format.h>

#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/io.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace file_access_test {

namespace fs = std::filesystem;
using namespace ostrel::engine;
using ostrel::test::read_text;
using ostrel::test::TempDir;
using ostrel::test::write_text;

namespace {

// An error from make_access_root turns into an exception through value(), which stops the test
// during set-up instead of letting it go on with a policy that lacks a root.
AccessRoot root(const fs::path& p) { return make_access_root(p).value(); }

// Read and write roots are separate lists, and an empty list means that this kind of access is not
// granted at all, not that it is unlimited.
PolicyRef policy(std::vector<fs::path> read, std::vector<fs::path> write) {
  auto p = std::make_shared<FileAccessPolicy>();
  for (auto& r : read) p->read_roots.push_back(root(r));
  for (auto& w : write) p->write_roots.push_back(root(w));
  return p;
}

// Folds success and refusal into one string, so a table row can hold either outcome. The policy is
// an argument here, so no thread policy has to be in force.
std::string check(const PolicyRef& p, const fs::path& path, AccessKind kind) {
  auto r = check_automation_path(*p, path, kind);
  return r ? "ok" : r.error();
}

}  // namespace

// With no policy in force the checks pass even for an empty path, which a policy refuses as "path
// is empty", and for a folder that doesn't exist. This holds as long as no other test leaves a
// policy behind in the process.
TEST(FileAccess, WithoutPolicyEveryCheckPasses) {
  EXPECT_TRUE(check_read_access("").has_value());
  EXPECT_TRUE(check_write_access("/no/such/folder/x").has_value());
  EXPECT_TRUE(check_read_access("NUL").has_value());
}

TEST(FileAccess, PolicyDecisions) {
  TempDir t;
  fs::create_directories(t.path() / "session" / "Audio Files");
  fs::create_directories(t.path() / "exports");
  fs::create_directories(t.path() / "outside");
  write_text(t.path() / "session" / "a.wav", "x");
  // The three links differ in where they lead: escape goes out of the root, into comes from
  // outside into it, and dangling has no target. The decision goes by the place reached, so
  // outside/into/x.wav is accepted although it is spelled outside the root.
  fs::create_symlink(t.path() / "outside", t.path() / "session" / "escape");
  fs::create_symlink(t.path() / "session" / "Audio Files", t.path() / "outside" / "into");
  fs::create_symlink(t.path() / "nowhere", t.path() / "session" / "dangling");
  // session may be read and written, exports only written. Read refusals therefore name one "read
  // root", while write refusals list two "write roots" in the order given here.
  auto p = policy({t.path() / "session"}, {t.path() / "session", t.path() / "exports"});
  const std::string s = (t.path() / "session").string();

  // Missing folders alone are no obstacle: new/deeper/b.wav may be written. A parent step after a
  // missing folder is refused, though, so missing/../a.wav fails even if it would end at the
  // existing a.wav. A refused path with ".." is reported as it was written, session/../outside/x,
  // not in its shortened form.
  struct Case {
    fs::path path;
    AccessKind kind;
    std::string expected;
  } cases[] = {
      {t.path() / "session" / "a.wav", AccessKind::Read, "ok"},
      {t.path() / "session", AccessKind::Read, "ok"},
      {t.path() / "session" / "new" / "deeper" / "b.wav", AccessKind::Write, "ok"},
      {t.path() / "exports" / "mix.wav", AccessKind::Write, "ok"},
      {t.path() / "outside" / "into" / "x.wav", AccessKind::Read, "ok"},  // a link into a root
      // Mended: a link out of a root names where it leads.
      {t.path() / "session" / "escape" / "x.wav", AccessKind::Read,
       "automation path rejected: " + (t.path() / "session/escape/x.wav").string() + " leads outside the read root " +
           s + ": " + (t.path() / "outside/x.wav").string()},
      {t.path() / "session" / ".." / "outside" / "x", AccessKind::Read,
       "automation path rejected: outside the read root " + s + ": " + (t.path() / "session/../outside/x").string()},
      {t.path() / "outside" / "x", AccessKind::Write,
       "automation path rejected: outside the write roots " + s + ", " + (t.path() / "exports").string() + ": " +
           (t.path() / "outside/x").string()},
      {t.path() / "session" / "dangling", AccessKind::Read,
       "automation path rejected: a link that leads nowhere: " + (t.path() / "session/dangling").string()},
      {t.path() / "session" / "missing" / ".." / "a.wav", AccessKind::Read,
       "automation path rejected: parent traversal below a folder that doesn't exist: " +
           (t.path() / "session/missing/../a.wav").string()},
      {"", AccessKind::Read, "automation path rejected: path is empty"},
      // Linux file names: reserved device names are ordinary and roots compare byte for byte.
      {t.path() / "Session" / "a.wav", AccessKind::Read,
       "automation path rejected: outside the read root " + s + ": " + (t.path() / "Session/a.wav").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(check(p, c.path, c.kind), c.expected) << c.path;

  // The missing authority is reported before the path is judged: the path is empty too, yet the
  // answer isn't "path is empty". The message ends in a colon and a space because the empty path
  // follows them.
  auto write_only = policy({}, {t.path()});
  EXPECT_EQ(check(write_only, "", AccessKind::Read),
            "automation filesystem access is not granted: read authority is absent: ");
}

// Linux file names: reserved device names are ordinary and roots compare byte for byte.
TEST(FileAccess, DeviceNamesAreOrdinaryAndRootsCompareByteForByte) {
  TempDir t;
  fs::create_directories(t.path() / "Mix");
  fs::create_directories(t.path() / "mix");  // another folder on this file system
  write_text(t.path() / "Mix" / "NUL", "a file called NUL");
  auto p = policy({t.path() / "Mix"}, {t.path() / "Mix"});
  // Of these names just NUL exists so far, so the others also show that a missing file passes both
  // checks. The last two use a device name as a folder on the way to the file.
  for (const char* name : {"NUL", "aux.wav", "lpt9", "clock$", "conin$.log", "Con .txt", "COM1/take.wav",
                           "nul/a/b.wav"}) {
    const fs::path inside = t.path() / "Mix" / name;
    EXPECT_EQ(check(p, inside, AccessKind::Read), "ok") << name;
    EXPECT_EQ(check(p, inside, AccessKind::Write), "ok") << name;
  }
  // Here the names are really opened, with no policy in force: NUL is read back and aux.wav is
  // created as ordinary files.
  EXPECT_EQ(read_to_string_checked(t.path() / "Mix" / "NUL").value(), "a file called NUL");
  ASSERT_TRUE(write_text_file_checked(t.path() / "Mix" / "aux.wav", "x").has_value());
  EXPECT_EQ(read_text(t.path() / "Mix" / "aux.wav"), "x");

  const std::string mix = (t.path() / "Mix").string();
  // mix exists as a folder of its own while MIX and mIx don't, and the refusal is the same for the
  // three. A comparison that ignored case would take them for the root Mix.
  for (const char* other : {"mix", "MIX", "mIx"}) {
    const fs::path path = t.path() / other / "a.wav";
    EXPECT_EQ(check(p, path, AccessKind::Write),
              "automation path rejected: outside the write root " + mix + ": " + path.string())
        << other;
  }
}

// Paths kept for later use are checked when stored; a relative one lies in
// the session's folder, or in whichever folder the session will get.
TEST(FileAccess, StoredPathsAreCheckedWhereTheyWillBeUsed) {
  TempDir t;
  fs::create_directories(t.path() / "session");
  fs::create_directories(t.path() / "outside");
  auto p = policy({t.path() / "session"}, {t.path() / "session"});
  const fs::path session = t.path() / "session";
  const std::string s = session.string();
  // The expected text holds the path after it was joined to the session's folder: the stored
  // "../outside" is reported as session/../outside.
  const auto outside = [&](const fs::path& path) {
    return "automation path rejected: outside the write root " + s + ": " + path.string();
  };
  struct Case {
    fs::path stored;
    // Without a folder a relative path is judged by its steps alone. "a/../Takes" goes down one,
    // back up and down again, so it stays inside; "a/../../x" goes down one and up two, so it
    // leaves the folder and is refused.
    std::optional<fs::path> folder;
    std::string expected;
  } cases[] = {
      {"Takes", session, "ok"},
      {"Takes/Gtr", session, "ok"},
      {session / "Takes", std::nullopt, "ok"},
      {"../outside", session, outside(session / "../outside")},
      {"/etc", session, outside("/etc")},
      {t.path() / "outside", std::nullopt, outside(t.path() / "outside")},
      // No folder yet: inside whichever folder the session is saved to.
      {"Takes", std::nullopt, "ok"},
      {"a/../Takes", std::nullopt, "ok"},
      {"../Takes", std::nullopt, "automation path rejected: ../Takes leads out of the session's folder"},
      {"a/../../x", std::nullopt, "automation path rejected: a/../../x leads out of the session's folder"},
  };
  {
    // This guard ends with the block, so the loop after the block sees the same rows with no
    // policy in force and expects them to pass.
    ScopedThreadPolicy guard(ThreadPolicy::with(p));
    for (const auto& c : cases) {
      auto r = check_stored_path(c.stored, c.folder, AccessKind::Write);
      EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.stored;
    }
    // A policy without write authority grants no relative folder either.
    ScopedThreadPolicy read_only(ThreadPolicy::with(policy({session}, {})));
    // The second guard replaces the first until the block ends. "Takes" without a folder passed
    // above, but with an empty write list there is no authority to lean on, and the message names
    // the path as it was stored.
    EXPECT_EQ(check_stored_path("Takes", std::nullopt, AccessKind::Write).error(),
              "automation filesystem access is not granted: write authority is absent: Takes");
  }
  // Full authority: every folder.
  for (const auto& c : cases) EXPECT_TRUE(check_stored_path(c.stored, c.folder, AccessKind::Write)) << c.stored;
}

TEST(FileAccess, ThreadOverrides) {
  TempDir t;
  auto p = policy({t.path()}, {t.path()});
  {
    ScopedThreadPolicy guard(ThreadPolicy::with(p));
    EXPECT_FALSE(check_read_access("/etc/hostname").has_value());
    EXPECT_TRUE(check_read_access(t.path() / "x").has_value());
    {
      // no_policy() is an override in its own right: it lifts the outer policy for this thread.
      // When the inner guard ends, the outer policy is back in force, not the state without a
      // policy.
      ScopedThreadPolicy inner(ThreadPolicy::no_policy());
      EXPECT_TRUE(check_read_access("/etc/hostname").has_value());
    }
    EXPECT_FALSE(check_read_access("/etc/hostname").has_value());
  }
  EXPECT_TRUE(check_read_access("/etc/hostname").has_value());
}

TEST(FileAccess, ProcessPolicyIsSetOnceAndThreadsCanOptOut) {
  TempDir t;
  // EXPECT_EXIT runs the statement in a child process, so the installed policy doesn't reach the
  // other tests. The child reports through its exit code: 0 if the five findings hold, otherwise
  // 1. The second install must return false and change nothing; had the empty policy taken over,
  // reading t.path() / "x" would be refused and "inside" would be false.
  EXPECT_EXIT(
      {
        bool first = install_file_access_policy(policy({t.path()}, {t.path()}));
        bool second = install_file_access_policy(policy({}, {}));
        bool refused = !check_read_access("/etc/hostname").has_value();
        bool inside = check_read_access(t.path() / "x").has_value();
        set_thread_file_access_policy(ThreadPolicy::no_policy());
        bool opted_out = check_read_access("/etc/hostname").has_value();
        std::exit(first && !second && refused && inside && opted_out ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FileAccess, CheckedOperations) {
  TempDir t;
  auto file = t.path() / "a.txt";
  ASSERT_TRUE(write_text_file_checked(file, "hello").has_value());
  EXPECT_EQ(read_to_string_checked(file).value(), "hello");
  ASSERT_TRUE(write_text_file_checked(file, "hi").has_value());  // truncates
  EXPECT_EQ(read_text(file), "hi");
  EXPECT_TRUE(path_is_file_checked(file));
  EXPECT_FALSE(path_is_file_checked(t.path()));

  // An error's text is the path, a colon and the reason. A folder is refused for what it is, while
  // a missing file carries the system's own message and number.
  EXPECT_EQ(read_file_checked(t.path()).error().text(), t.path().string() + ": not a regular file");
  EXPECT_EQ(read_file_checked(t.path() / "missing").error().text(),
            (t.path() / "missing").string() + ": No such file or directory (os error 2)");

  // The bytes are "o", "k", C3 and "(". C3 opens a two-byte sequence, but "(" can't continue it,
  // so the bad sequence is one byte long and starts at index 2.
  write_text(t.path() / "bad.txt", std::string("ok\xC3(", 4));
  EXPECT_EQ(read_text_file_checked(t.path() / "bad.txt").error().text(),
            (t.path() / "bad.txt").string() + ": invalid utf-8 sequence of 1 bytes from index 2");
  // E2 opens a three-byte sequence and 82 is a valid second byte, but the text ends there. That is
  // reported as incomplete, from index 2, and not as invalid.
  write_text(t.path() / "cut.txt", std::string("ok\xE2\x82", 4));
  EXPECT_EQ(read_text_file_checked(t.path() / "cut.txt").error().text(),
            (t.path() / "cut.txt").string() + ": incomplete utf-8 byte sequence from index 2");

  ASSERT_TRUE(create_dir_all_checked(t.path() / "x" / "y" / "z").has_value());
  EXPECT_TRUE(fs::is_directory(t.path() / "x" / "y" / "z"));
  EXPECT_TRUE(create_dir_all_checked(t.path() / "x").has_value());  // existing is fine
  EXPECT_FALSE(create_dir_all_checked("").has_value());
}

TEST(FileAccess, SpecialFilesAreRefusedWithoutBlocking) {
  TempDir t;
  auto fifo = t.path() / "fifo";
  // Nobody opens the other end of this FIFO. A plain blocking open would wait for a partner for
  // good, so code that opened first and looked at the type later would hang the test instead of
  // failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_file_checked(fifo).error().text(), fifo.string() + ": not a regular file");
  EXPECT_EQ(write_text_file_checked(fifo, "x").error().text(), fifo.string() + ": not a regular file");
  EXPECT_FALSE(path_is_file_checked(fifo));
  // This device supplies bytes without end, so reading it to the end would not finish.
  EXPECT_EQ(read_file_checked("/dev/zero").error().text(), "/dev/zero: not a regular file");
}

// Mended: a write that renames a finished file over its target used to turn
// a FIFO there into a regular file. Such a target is refused before anything
// is written, and the FIFO stays.
TEST(FileAccess, RenamedWritesRefuseATargetThatIsNoRegularFile) {
  TempDir t;
  const fs::path fifo = t.path() / "Song.ostp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string_view text = "{}";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // The refusal must come before the temporary file is made; the count of folder entries below
  // would show a leftover Song.ostp.tmp.
  auto r = write_file_atomically(t.path() / "Song.ostp.tmp", fifo, bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fifo.string() + ": not a regular file");
  write_text(t.path() / "finished.tmp", "{}");
  // Here the temporary file was already complete. On refusal commit_temp_file removes it, so the
  // caller has nothing to clean up.
  r = commit_temp_file(t.path() / "finished.tmp", fifo, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fifo.string() + ": not a regular file");
  EXPECT_FALSE(fs::exists(t.path() / "finished.tmp"));
  EXPECT_TRUE(fs::is_fifo(fifo));
  // One entry is left, the FIFO itself: neither of the two temporary files remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);

  // Regular files, links (replaced, never followed) and new names pass.
  write_text(t.path() / "file", "x");
  // The link leads to the FIFO and still passes, because a rename replaces the link and leaves its
  // target alone. A check that followed the link would refuse it.
  fs::create_symlink(fifo, t.path() / "link");
  for (const char* name : {"file", "link", "new"}) EXPECT_TRUE(refuse_special_write_target(t.path() / name)) << name;
  EXPECT_FALSE(refuse_special_write_target(t.path()));  // a folder
}

TEST(FileAccess, WritesNeverFollowALinkAtTheEnd) {
  TempDir t;
  write_text(t.path() / "victim.txt", "keep");
  fs::create_symlink(t.path() / "victim.txt", t.path() / "link.txt");
  // No policy is in force, so the refusal comes from the write itself. Reading victim.txt back
  // shows that it wasn't truncated before the write failed.
  auto r = write_text_file_checked(t.path() / "link.txt", "overwritten");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(read_text(t.path() / "victim.txt"), "keep");
}

TEST(FileAccess, LinkSwappedAfterTheCheckIsCaughtAtOpen) {
  TempDir t;
  fs::create_directories(t.path() / "root");
  fs::create_directories(t.path() / "secret");
  write_text(t.path() / "secret" / "key.txt", "secret");
  write_text(t.path() / "root" / "ok.txt", "fine");
  auto p = policy({t.path() / "root"}, {t.path() / "root"});
  ScopedThreadPolicy guard(ThreadPolicy::with(p));
  // The folder passes the check as a real folder ...
  ASSERT_TRUE(check_read_access(t.path() / "root" / "sub" / "key.txt").has_value());
  // ... and is swapped for a link to a forbidden place before the read.
  fs::create_symlink(t.path() / "secret", t.path() / "root" / "sub");
  // The read judges the path again by where it leads now; the earlier accepted check gives it no
  // rights. The file exists and could be read by this user, so the policy is what stops it.
  auto r = read_file_checked(t.path() / "root" / "sub" / "key.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("outside the read root"), std::string::npos) << r.error().text();
  EXPECT_EQ(read_to_string_checked(t.path() / "root" / "ok.txt").value(), "fine");
}

TEST(FileAccess, RemoteRequestPolicy) {
  TempDir t;
  fs::create_directories(t.path() / "session");
  fs::create_directories(t.path() / "exports");
  // The empty entry can't become a root. It is reported in skipped, and the remaining entries
  // still form a policy, so one bad folder doesn't cost the others.
  auto remote = remote_request_policy({t.path() / "session"}, {t.path() / "session", t.path() / "exports", ""});
  ASSERT_EQ(remote.skipped, std::vector<std::string>{"automation path rejected: path is empty"});
  ScopedThreadPolicy guard(ThreadPolicy::with(remote.policy));
  EXPECT_TRUE(check_read_access(t.path() / "session" / "a.wav").has_value());
  EXPECT_FALSE(check_read_access(t.path() / "exports" / "a.wav").has_value());
  EXPECT_TRUE(check_write_access(t.path() / "exports" / "mix.wav").has_value());
  EXPECT_FALSE(check_write_access("/etc/passwd").has_value());
}

// Mended: a path written inside a root that a link leads out of was refused
// with a text that named only the root and the path as written, which looks
// inside it; the refusal names where the link leads.
TEST(FileAccess, ALinkOutOfARootIsRefusedNamingWhereItLeads) {
  TempDir t;
  fs::create_directories(t.path() / "root");
  fs::create_directories(t.path() / "away");
  write_text(t.path() / "away" / "b.wav", "x");
  fs::create_symlink(t.path() / "away", t.path() / "root" / "lnk");
  auto p = policy({t.path() / "root"}, {t.path() / "root"});
  EXPECT_EQ(check(p, t.path() / "root" / "lnk" / "b.wav", AccessKind::Read),
            fmt::format("automation path rejected: {} leads outside the read root {}: {}",
                        (t.path() / "root" / "lnk" / "b.wav").string(), (t.path() / "root").string(),
                        (t.path() / "away" / "b.wav").string()));
  // new.wav doesn't exist in either place. The link in the middle is followed and the missing last
  // name is kept, so root/lnk/new.wav is reported as away/new.wav.
  EXPECT_EQ(check(p, t.path() / "root" / "lnk" / "new.wav", AccessKind::Write),
            fmt::format("automation path rejected: {} leads outside the write root {}: {}",
                        (t.path() / "root" / "lnk" / "new.wav").string(), (t.path() / "root").string(),
                        (t.path() / "away" / "new.wav").string()));
  // A path written outside keeps the plain text.
  EXPECT_EQ(check(p, t.path() / "away" / "b.wav", AccessKind::Read),
            fmt::format("automation path rejected: outside the read root {}: {}", (t.path() / "root").string(),
                        (t.path() / "away" / "b.wav").string()));
}

// Mended: the session's folder, given again on the command line (spelled
// another way), was listed twice in every refusal.
TEST(FileAccess, AFolderGivenTwiceIsOneRoot) {
  TempDir t;
  fs::create_directories(t.path() / "session");
  fs::create_directories(t.path() / "exports");
  // Appending "." or an empty name gives another spelling of the same folder: session/. and
  // exports/ with a closing slash. Each list of three entries therefore ends up with two roots, in
  // the order of their first appearance.
  auto remote = remote_request_policy({t.path() / "session", t.path() / "session" / ".", t.path() / "exports"},
                                      {t.path() / "session", t.path() / "exports" / "", t.path() / "exports"});
  ASSERT_EQ(remote.policy->read_roots.size(), 2u);
  ASSERT_EQ(remote.policy->write_roots.size(), 2u);
  ScopedThreadPolicy guard(ThreadPolicy::with(remote.policy));
  EXPECT_EQ(check_read_access("/etc/passwd").error(),
            fmt::format("automation path rejected: outside the read roots {}, {}: /etc/passwd",
                        (t.path() / "session").string(), (t.path() / "exports").string()));
}
}  // namespace file_access_test
