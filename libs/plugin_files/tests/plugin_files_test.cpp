/*
 * Checks path rules, the bounded search and the choice of a bundle's library against real folder
 * trees. The name and environment tests need no files; the others build a tree under a temporary
 * folder, run one search or lookup and compare whole paths or paths relative to that folder.
 * Expected orders follow byte order, with upper case before lower case. The limits are tested by
 * building trees that go past them or use them up exactly.
 */
#include "ostrel/plugin_files/plugin_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ostrel/test_support/test_support.hpp"

namespace plugin_files_test {

namespace pf = ostrel::plugin_files;
namespace fs = std::filesystem;
using ostrel::test::TempDir;

namespace {

// Creates the parent folders first, so a test can name a deeply nested file in one call.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  ostrel::test::write_text(p, "x");
}

// Removes the varying temporary prefix so results can be compared with fixed strings. The order is
// kept, which lets the callers check sorting too.
std::vector<std::string> names_under(const fs::path& base, const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::path(p).lexically_relative(base).string());
  return out;
}

// Sets an environment variable for one scope (unset when value is null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because setenv and unsetenv may invalidate the pointer
    // getenv returned. An unset variable leaves old_ empty, and the destructor then unsets it
    // again.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Held as a plain pointer and read again in the destructor, so the name must outlive the object;
  // the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(PluginPathTest, ExtensionRule) {
  const struct {
    const char* path;
    bool clap;
  } cases[] = {
      {"a/Gain.clap", true},  {"a/Gain.CLaP", true},     {"Gain.clap/", true},  {"a..clap", true},
      {".clap", false},       {"a/.clap", false},        {"Gain.clapx", false}, {"Gain.cla", false},
      {"Gain", false},        {"Gain.clap.so", false},   {"Gain.vst3", false},  {"", false},
  };
  // The rows cover letter case, a trailing separator, a double dot, names that begin with their
  // only dot, extensions one letter too long or too short, and an empty path.
  for (const auto& c : cases) EXPECT_EQ(pf::is_plugin_path(c.path, "clap"), c.clap) << c.path;
  EXPECT_TRUE(pf::is_plugin_path("x/Synth.VST3", "vst3"));
}

TEST(PluginPathTest, SearchFolders) {
  {
    ScopedEnv home("HOME", "/home/u");
    // Leading, doubled and trailing colons each make an empty part, which must not become a search
    // folder. The relative "rel/b" is kept as written.
    ScopedEnv list("CLAP_PATH", ":/opt/a::rel/b:");
    const std::vector<fs::path> want = {"/home/u/.clap", "/usr/lib/clap", "/usr/local/lib/clap", "/opt/a", "rel/b"};
    EXPECT_EQ(pf::clap_search_paths(), want);
  }
  {
    // No HOME (or an empty one) and no CLAP_PATH: the system folders only.
    ScopedEnv home("HOME", "");
    // A null value unsets the variable, while the empty HOME above stays set; the two cases take
    // different branches in clap_search_paths.
    ScopedEnv list("CLAP_PATH", nullptr);
    const std::vector<fs::path> want = {"/usr/lib/clap", "/usr/local/lib/clap"};
    EXPECT_EQ(pf::clap_search_paths(), want);
  }
  EXPECT_TRUE(pf::split_path_list("").empty());
  EXPECT_TRUE(pf::split_path_list(":::").empty());
}

TEST(FindPluginFilesTest, SortsRemovesDuplicatesAndStopsAtPluginPaths) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  touch(root / "b.clap");
  // Differs from its neighbour in letter case alone, so this needs a file system that tells the
  // two apart; both must survive the removal of duplicates.
  touch(root / "B.clap");
  touch(root / "sub" / "a.clap");
  touch(root / "sub" / "notes.txt");
  // A folder named like a plug-in is one path; what it holds is not searched.
  touch(root / "Bundle.clap" / "inner.clap");
  touch(dir.path() / "single.clap");
  const std::vector<fs::path> roots = {
      root, fs::path(root.string() + "//"), fs::path(root.string() + "/./"),  // the same folder three ways
      dir.path() / "single.clap",                                             // a root that is a plug-in
      dir.path() / "missing.clap",                                            // one that does not exist
      dir.path() / "no-such-folder",
  };
  // The folder is walked three times with four hits each, and the single file adds one: 13 paths,
  // of which 5 remain.
  const auto found = pf::find_plugin_files(roots, "clap");
  // "B.clap" precedes "Bundle.clap" because '.' is less than 'u', and both precede "b.clap"
  // because 'B' is less than 'b'.
  const std::vector<std::string> want = {"root/B.clap", "root/Bundle.clap", "root/b.clap", "root/sub/a.clap",
                                         "single.clap"};
  EXPECT_EQ(names_under(dir.path(), found), want);
  EXPECT_TRUE(pf::find_plugin_files({}, "clap").empty());
}

TEST(FindPluginFilesTest, DepthLimitAndLinkLoops) {
  TempDir dir;
  fs::path eight = dir.path();
  for (int i = 1; i <= 8; ++i) eight /= "d" + std::to_string(i);
  // Folder d8 has depth 8, the last one that is listed, so its file is found. Folder d9 would be
  // depth 9 and is not opened.
  touch(eight / "deep8.clap");
  touch(eight / "d9" / "deep9.clap");
  // A link back up the tree is followed, but only as deep as the limit allows.
  fs::create_directory_symlink(dir.path(), dir.path() / "d1" / "loop");
  // Through the link the temporary folder appears again at depth 2, so d6 below it sits at depth 8
  // and d7 is not opened. The loop therefore ends without reaching deep8.clap a second time.
  const auto found = pf::find_plugin_files({dir.path()}, "clap");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front(), eight / "deep8.clap");
  for (const auto& p : found) EXPECT_EQ(p.filename(), "deep8.clap") << p;
}

TEST(FindPluginFilesTest, TheEntryBudgetIsSharedByAllRoots) {
  TempDir dir;
  const fs::path big = dir.path() / "big";
  fs::create_directories(big);
  // As many entries as the whole budget, none with a plug-in name, so walking this root leaves a
  // budget of 0 for the roots after it.
  for (std::size_t i = 0; i < pf::kEntryBudget; ++i) {
    const int fd = ::open((big / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  touch(dir.path() / "later" / "found-by-walk.clap");
  touch(dir.path() / "root-itself.clap");
  const auto found =
      pf::find_plugin_files({big, dir.path() / "later", dir.path() / "root-itself.clap"}, "clap");
  // The file in "later" is missing because its walk returns at the first entry. The last root is
  // itself a plug-in path and is taken without a walk.
  const std::vector<std::string> want = {"root-itself.clap"};
  EXPECT_EQ(names_under(dir.path(), found), want);
}

TEST(ClapLibraryFileTest, FilesAndBundles) {
  TempDir dir;
  const fs::path code = pf::clap_bundle_code_folder();
  touch(dir.path() / "plain.clap");
  touch(dir.path() / "Named.clap" / code / "Named");
  // Sorts before "Named", so the test fails if the first file by order is preferred to the one
  // with the bundle's stem.
  touch(dir.path() / "Named.clap" / code / "Another");
  touch(dir.path() / "Listed.clap" / code / "zeta.so");
  touch(dir.path() / "Listed.clap" / code / "Beta.so");
  touch(dir.path() / "Listed.clap" / code / "alpha.so");
  // Would sort before "Beta.so", but a folder is not a candidate.
  fs::create_directories(dir.path() / "Listed.clap" / code / "Aaa-folder");
  // Here the code folder exists and holds no regular file, while NoCode.clap has no code folder to
  // open; both must give no library.
  fs::create_directories(dir.path() / "Empty.clap" / code / "folder-only");
  fs::create_directories(dir.path() / "NoCode.clap");

  const struct {
    const char* path;
    std::optional<fs::path> library;
  } cases[] = {
      {"plain.clap", dir.path() / "plain.clap"},
      {"Named.clap", dir.path() / "Named.clap" / code / "Named"},
      {"Named.clap/", dir.path() / "Named.clap/" / code / "Named"},
      {"Listed.clap", dir.path() / "Listed.clap" / code / "Beta.so"},  // upper case sorts first
      {"Empty.clap", std::nullopt},
      {"NoCode.clap", std::nullopt},
      {"missing.clap", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::clap_library_file(dir.path() / c.path), c.library) << c.path;
}

TEST(ClapLibraryFileTest, AtMost64FilesOfTheCodeFolderAreConsidered) {
  TempDir dir;
  const fs::path folder = dir.path() / "Many.clap" / pf::clap_bundle_code_folder();
  // No file is called "Many", so the lookup by stem fails and the listing decides. Names run from
  // lib1000 to lib1199, all of one length, so byte order equals number order.
  for (int i = 0; i < 200; ++i) touch(folder / ("lib" + std::to_string(1000 + i)));
  // Listing order is the file system's: the answer is the least of the
  // first 64 listed, which is one of the files, and usually not lib1000.
  std::vector<fs::path> listed;
  // Relies on two listings of an unchanged folder giving the same order. Every entry is a regular
  // file, so the first 64 entries listed are also the first 64 files the lookup considers.
  for (const auto& e : fs::directory_iterator(folder)) listed.push_back(e.path());
  listed.resize(pf::kMaxBundleFiles);
  const fs::path want = *std::min_element(listed.begin(), listed.end(), pf::path_less);
  EXPECT_EQ(pf::clap_library_file(dir.path() / "Many.clap"), want);
}
}  // namespace plugin_files_test
