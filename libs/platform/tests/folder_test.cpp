// Folders opened once by a command that writes several files: what it makes
// and removes is named through the handle, so a folder swapped for a link
// meanwhile is followed neither for writing nor for removing.
#include "ostrel/platform/folder.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "ostrel/test_support/test_support.hpp"

// File systems without the no-replace rename or without hard links (many
// network and FUSE mounts) are stood in for by refusing the two calls: this
// test program's definitions come before the C library's. While a refusal
// is set, the call fails with it; otherwise it is passed on. Each call is
// counted, so a table row can tell the stand-in was reached.
namespace refused_calls {
int renameat2_refusal = 0;
int linkat_refusal = 0;
int renameat2_calls = 0;
int linkat_calls = 0;
// Runs just before a plain rename (another program acting in that moment),
// then the rename fails with `renameat_refusal` when it is set.
void (*before_renameat)(int dir, const char* to) = nullptr;
int renameat_refusal = 0;

template <typename Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}
}  // namespace refused_calls

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  using Fn = int (*)(int, const char*, int, const char*, unsigned);
  ++refused_calls::renameat2_calls;
  if (refused_calls::renameat2_refusal != 0) {
    errno = refused_calls::renameat2_refusal;
    return -1;
  }
  return refused_calls::next_definition<Fn>("renameat2")(from_dir, from, to_dir, to, flags);
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  using Fn = int (*)(int, const char*, int, const char*, int);
  ++refused_calls::linkat_calls;
  if (refused_calls::linkat_refusal != 0) {
    errno = refused_calls::linkat_refusal;
    return -1;
  }
  return refused_calls::next_definition<Fn>("linkat")(from_dir, from, to_dir, to, flags);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  using Fn = int (*)(int, const char*, int, const char*);
  if (refused_calls::before_renameat != nullptr) refused_calls::before_renameat(to_dir, to);
  if (refused_calls::renameat_refusal != 0) {
    errno = refused_calls::renameat_refusal;
    return -1;
  }
  return refused_calls::next_definition<Fn>("renameat")(from_dir, from, to_dir, to);
}

namespace folder_test {

namespace fs = std::filesystem;
using namespace ostrel::platform;
using ostrel::test::read_text;
using ostrel::test::TempDir;
using ostrel::test::write_text;

namespace {

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string fmt_row(int renameat2_refusal, int linkat_refusal) {
  auto name = [](int e) { return e == 0 ? std::string("passed on") : std::string(::strerrorname_np(e)); };
  return "renameat2 " + name(renameat2_refusal) + ", linkat " + name(linkat_refusal);
}

void write_new(const Folder& folder, const std::string& name, const std::string& text) {
  auto fd = folder.create_file(name);
  ASSERT_TRUE(fd) << name;
  ASSERT_EQ(::write(*fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(*fd);
}

TEST(CreatedFiles, RemovesThroughTheOpenedFolderAndNeverThroughASwappedLink) {
  TempDir dir;
  fs::create_directories(dir / "outside");
  for (const char* name : {"a.wav", "b.wav"}) write_text(dir / "outside" / name, "the user's");

  CreatedFiles made;
  auto folder = Folder::open_or_make(dir / "R" / "Audio Files", &made);
  ASSERT_TRUE(folder);
  write_new(*folder, "a.wav", "ours");
  made.file(*folder, "a.wav");
  // The folder goes away under the command and a link to the outside takes
  // its name; what the command writes next still lands in the folder it opened.
  fs::rename(dir / "R" / "Audio Files", dir / "R" / "moved");
  fs::create_directory_symlink(dir / "outside", dir / "R" / "Audio Files");
  write_new(*folder, "b.wav", "ours");
  made.file(*folder, "b.wav");
  EXPECT_EQ(read_text(dir / "R" / "moved" / "b.wav"), "ours");

  made.remove();
  EXPECT_EQ(names_in(dir / "outside"), (std::set<std::string>{"a.wav", "b.wav"}));
  EXPECT_EQ(read_text(dir / "outside" / "a.wav"), "the user's");
  EXPECT_TRUE(names_in(dir / "R" / "moved").empty()) << "what it made went from where it made it";
  EXPECT_TRUE(fs::is_symlink(dir / "R" / "Audio Files")) << "a link in place of a made folder stays";
}

TEST(CreatedFiles, LeavesWhatNoLongerIsWhatItMadeAndKeepsEverythingWhenKept) {
  TempDir dir;
  {
    CreatedFiles made;
    auto folder = Folder::open_or_make(dir / "new" / "deeper", &made);
    ASSERT_TRUE(folder);
    write_new(*folder, "take.wav", "ours");
    made.file(*folder, "take.wav");
    write_new(*folder, "other.wav", "ours");
    made.file(*folder, "other.wav");
    // Another file took the name meanwhile: it is not ours to remove, and
    // the folders holding it stay.
    // (Ours is moved, not removed, so the new file cannot reuse its inode.)
    fs::rename(dir / "new" / "deeper" / "other.wav", dir / "ours.wav");
    write_text(dir / "new" / "deeper" / "other.wav", "someone else's");
  }
  EXPECT_EQ(names_in(dir / "new" / "deeper"), (std::set<std::string>{"other.wav"}));
  EXPECT_EQ(read_text(dir / "new" / "deeper" / "other.wav"), "someone else's");

  {
    CreatedFiles made;
    auto folder = Folder::open_or_make(dir / "kept" / "x", &made);
    ASSERT_TRUE(folder);
    EXPECT_FALSE(made.empty());
    made.keep();
  }
  EXPECT_TRUE(fs::is_directory(dir / "kept" / "x"));

  {
    CreatedFiles made;
    ASSERT_TRUE(Folder::open_or_make(dir / "gone" / "y", &made));
  }
  EXPECT_FALSE(fs::exists(dir / "gone")) << "empty folders it made go, deepest first";
}

// One made file kept past the command that made it (an autosave's media, a
// take): it is opened and removed through the folder it was made in, and
// only while its name still holds that file.
TEST(MadeEntry, OpensAndRemovesOnlyWhatIsStillTheFileMadeThroughItsFolder) {
  enum class Meanwhile { Nothing, FolderSwappedForALink, NameTakenByAnother, Removed };
  struct Row {
    Meanwhile meanwhile;
    int opened;   // 0 or the errno of open()
    int removed;  // 0 or the errno of remove()
  };
  const Row rows[] = {
      {Meanwhile::Nothing, 0, 0},
      {Meanwhile::FolderSwappedForALink, 0, 0},
      {Meanwhile::NameTakenByAnother, ESTALE, ESTALE},
      {Meanwhile::Removed, ENOENT, ESTALE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.meanwhile));
    TempDir dir;
    fs::create_directories(dir / "outside");
    write_text(dir / "outside" / "take.wav", "the user's");
    auto folder = Folder::open_or_make(dir / "Takes", nullptr);
    ASSERT_TRUE(folder);
    write_new(*folder, "take.wav", "ours");
    auto made = MadeEntry::note(*folder, "take.wav");
    ASSERT_TRUE(made);
    EXPECT_FALSE(MadeEntry::note(*folder, "missing.wav"));
    switch (row.meanwhile) {
      case Meanwhile::Nothing: break;
      case Meanwhile::FolderSwappedForALink:
        fs::rename(dir / "Takes", dir / "moved");
        fs::create_directory_symlink(dir / "outside", dir / "Takes");
        break;
      case Meanwhile::NameTakenByAnother:
        fs::rename(dir / "Takes" / "take.wav", dir / "ours.wav");
        write_text(dir / "Takes" / "take.wav", "someone else's");
        break;
      case Meanwhile::Removed: fs::remove(dir / "Takes" / "take.wav"); break;
    }
    auto fd = made->open(O_RDONLY);
    EXPECT_EQ(fd ? 0 : fd.error(), row.opened);
    if (fd) {
      char text[8] = {};
      EXPECT_EQ(::read(*fd, text, sizeof text), 4);
      EXPECT_EQ(std::string(text), "ours");
      ::close(*fd);
    }
    EXPECT_EQ(made->remove(), row.removed);
    EXPECT_EQ(read_text(dir / "outside" / "take.wav"), "the user's");
    if (row.meanwhile == Meanwhile::NameTakenByAnother) {
      EXPECT_EQ(read_text(dir / "Takes" / "take.wav"), "someone else's");
    }
    if (row.meanwhile == Meanwhile::FolderSwappedForALink) {
      EXPECT_TRUE(names_in(dir / "moved").empty());
    }
  }
}

TEST(Folder, NamesAreOneComponentAndLinksAreNeverOpenedOrCreatedThrough) {
  TempDir dir;
  fs::create_directories(dir / "in");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere" / "x.wav", dir / "in" / "dangling.wav");
  fs::create_directory_symlink(dir / "elsewhere", dir / "in" / "sub");
  auto folder = Folder::open(dir / "in");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->create_file("dangling.wav").error(), EEXIST);
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "x.wav"));
  EXPECT_FALSE(folder->open_child("sub"));
  // A link that was there before is the user's own: followed once.
  auto kept = folder->open_or_make_child("sub", nullptr);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->identity(), Folder::open(dir / "elsewhere")->identity());
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(folder->create_file(bad).error(), EINVAL) << bad;
    EXPECT_EQ(folder->remove_file(bad), EINVAL) << bad;
  }
  EXPECT_EQ(folder->rename_no_replace("dangling.wav", "sub"), EEXIST);
}

// A new name is taken without replacing anything, whichever of the two
// calls the file system refuses; a taken name is left alone (and replaced
// only by a plain rename); no second name of the file stays behind.
TEST(Folder, RenamesToANewNameWithoutTheNoReplaceRenameOrHardLinks) {
  struct Refusals {
    int renameat2, linkat;
  };
  std::vector<Refusals> rows{{0, 0}};
  for (int r : {EINVAL, ENOSYS, EPERM, EOPNOTSUPP}) {
    rows.push_back({r, 0});
    for (int l : {EINVAL, ENOSYS, EPERM, EOPNOTSUPP}) rows.push_back({r, l});
  }
  for (const auto& row : rows) {
    const std::string label = fmt_row(row.renameat2, row.linkat);
    TempDir dir;
    auto folder = Folder::open(dir.path());
    ASSERT_TRUE(folder);
    write_new(*folder, "taken", "the user's");
    write_new(*folder, "a.tmp", "new");
    write_new(*folder, "b.tmp", "newer");

    refused_calls::renameat2_refusal = row.renameat2;
    refused_calls::linkat_refusal = row.linkat;
    refused_calls::renameat2_calls = refused_calls::linkat_calls = 0;
    const int to_free = folder->rename_no_replace("a.tmp", "free");
    const int to_taken = folder->rename_no_replace("b.tmp", "taken");
    const int renameat2_calls = refused_calls::renameat2_calls, linkat_calls = refused_calls::linkat_calls;
    refused_calls::renameat2_refusal = refused_calls::linkat_refusal = 0;

    EXPECT_EQ(renameat2_calls, 2) << label;
    EXPECT_EQ(linkat_calls, row.renameat2 != 0 ? 2 : 0) << label;
    EXPECT_EQ(to_free, 0) << label;
    EXPECT_EQ(to_taken, EEXIST) << label;
    EXPECT_EQ(read_text(dir / "free"), "new") << label;
    EXPECT_EQ(read_text(dir / "taken"), "the user's") << label;
    // The caller that means to replace does so with a plain rename.
    EXPECT_EQ(folder->rename("b.tmp", "taken"), 0) << label;
    EXPECT_EQ(read_text(dir / "taken"), "newer") << label;
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"free", "taken"})) << label;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "free").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << label;
  }
}

// Mended: the name was looked at and then renamed to, so a file made there
// in between was replaced.
// Without the no-replace rename and hard links, the name is taken by a
// placeholder before the plain rename: another program creating a file or a
// folder there in that moment fails instead of having it replaced, and a
// rename that fails takes the placeholder away again.
// Mended: the placeholder was always a file, over which no folder can be
// renamed, so every folder's rename failed with ENOTDIR.
TEST(Folder, APlainRenameTakesTheNameFirstSoAFileMadeMeanwhileIsNeverReplaced) {
  static int others_file = 0, others_folder = 0;
  struct Row {
    bool folder;
    int rename_refusal;
  };
  for (const Row row : {Row{false, 0}, Row{false, EACCES}, Row{true, 0}, Row{true, EACCES}}) {
    SCOPED_TRACE(std::string(row.folder ? "folder" : "file") + ", rename " +
                 (row.rename_refusal == 0 ? "passed on" : ::strerrorname_np(row.rename_refusal)));
    TempDir dir;
    auto folder = Folder::open(dir.path());
    ASSERT_TRUE(folder);
    if (row.folder) {
      auto moved = folder->open_or_make_child("a.tmp", nullptr);
      ASSERT_TRUE(moved);
      write_new(*moved, "inside", "new");
    } else {
      write_new(*folder, "a.tmp", "new");
    }
    others_file = others_folder = 0;
    refused_calls::renameat2_refusal = ENOSYS;
    refused_calls::linkat_refusal = EPERM;
    refused_calls::renameat_refusal = row.rename_refusal;
    refused_calls::before_renameat = [](int dir_fd, const char* to) {
      const int fd = ::openat(dir_fd, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      others_file = fd >= 0 ? 0 : errno;
      if (fd >= 0) ::close(fd);
      others_folder = ::mkdirat(dir_fd, to, 0755) == 0 ? 0 : errno;
    };
    const int got = folder->rename_no_replace("a.tmp", "free");
    refused_calls::before_renameat = nullptr;
    refused_calls::renameat2_refusal = refused_calls::linkat_refusal = refused_calls::renameat_refusal = 0;
    EXPECT_EQ(others_file, EEXIST);
    EXPECT_EQ(others_folder, EEXIST);
    EXPECT_EQ(got, row.rename_refusal);
    const std::string now_at = row.rename_refusal == 0 ? "free" : "a.tmp";
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{now_at}));
    EXPECT_EQ(fs::is_directory(dir / now_at), row.folder);
    EXPECT_EQ(read_text(row.folder ? dir / now_at / "inside" : dir / now_at), "new");
  }
}

// A file made and noted in one step: the entry is what the descriptor
// writes to, and a taken name gives EEXIST with nothing noted, so a later
// clean-up never removes the file that was there.
TEST(MadeEntry, CreatedFilesAreNotedFromTheirDescriptor) {
  TempDir dir;
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder);
  write_new(*folder, "taken.wav", "the user's");
  {
    CreatedFiles made;
    auto created = made.create_file(*folder, "new.wav", 0644);
    ASSERT_TRUE(created);
    ASSERT_EQ(::write(created->fd, "ours", 4), 4);
    ::close(created->fd);
    EXPECT_EQ(made.create_file(*folder, "taken.wav").error(), EEXIST);
    EXPECT_EQ(read_text(dir / "new.wav"), "ours");
  }
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"taken.wav"}));
  auto created = MadeEntry::create(*folder, "kept.wav");
  ASSERT_TRUE(created);
  ::close(created->fd);
  EXPECT_TRUE(created->entry.unchanged());
  EXPECT_EQ(created->entry.remove(), 0);
  EXPECT_EQ(MadeEntry::create(*folder, "taken.wav").error(), EEXIST);
}

// A refusal that is no missing feature is the answer, and nothing moves.
TEST(Folder, RenameRefusalsOtherThanMissingFeaturesAreReported) {
  const std::vector<std::pair<int, int>> rows{{EACCES, 0}, {ENOSYS, EACCES}};
  for (const auto& [renameat2_refusal, linkat_refusal] : rows) {
    TempDir dir;
    auto folder = Folder::open(dir.path());
    ASSERT_TRUE(folder);
    write_new(*folder, "a.tmp", "new");
    refused_calls::renameat2_refusal = renameat2_refusal;
    refused_calls::linkat_refusal = linkat_refusal;
    const int got = folder->rename_no_replace("a.tmp", "free");
    refused_calls::renameat2_refusal = refused_calls::linkat_refusal = 0;
    EXPECT_EQ(got, EACCES) << fmt_row(renameat2_refusal, linkat_refusal);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.tmp"}));
  }
}

}  // namespace
}  // namespace folder_test
