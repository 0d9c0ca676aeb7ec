// What the checked writes do to file names and modes beyond the policy.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "ostrel/engine/file_access.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::engine {
namespace checked_write_mode_test {
namespace {

namespace fs = std::filesystem;
using ostrel::test::read_text;
using ostrel::test::TempDir;
using ostrel::test::write_text;

// Masks off the file type and keeps the permission, setuid, setgid and sticky bits. A failed stat
// marks the test failed but does not stop it.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The span borrows the characters, so the text must outlive it; string literals do.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(CheckedWrite, NewFilesTakeTheUmaskAndExistingFilesKeepTheirMode) {
  TempDir t;
  const mode_t old_mask = ::umask(027);
  ASSERT_TRUE(write_file_checked(t / "new.png", bytes("png")).has_value());
  ::umask(old_mask);
  // 0666 with the bits of 027 cleared is 0640.
  EXPECT_EQ(mode_of(t / "new.png"), 0640u);

  write_text(t / "kept.png", "old contents");
  // 0600 differs from the 0644 a new file gets under the common umask 022, so a lost mode would
  // show.
  ASSERT_EQ(::chmod((t / "kept.png").c_str(), 0600), 0);
  ASSERT_TRUE(write_file_checked(t / "kept.png", bytes("new")).has_value());
  EXPECT_EQ(mode_of(t / "kept.png"), 0600u);
  EXPECT_EQ(read_text(t / "kept.png"), "new");
}

TEST(CheckedWrite, APathWithANulIsRefusedWithOrWithoutAPolicy) {
  TempDir t;
  // The explicit length 5 keeps the leading NUL; without it the string would end there and add
  // nothing.
  const std::string with_nul = (t / "shot.png").string() + std::string("\0.txt", 5);
  const std::string refusal =
      "automation path rejected: the path contains a NUL character: " + (t / "shot.png").string() + "\\0.txt";
  for (bool policy : {false, true}) {
    // Declared outside the if so that the policy lasts until the end of this pass.
    std::optional<ScopedThreadPolicy> scope;
    if (policy) scope.emplace(ThreadPolicy::with(remote_request_policy({t.path()}, {t.path()}).policy));
    auto w = write_file_checked(with_nul, bytes("x"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text(), refusal);
    EXPECT_EQ(read_file_checked(with_nul).error().text(), refusal);
    EXPECT_EQ(check_write_access(with_nul).error(), refusal);
    EXPECT_FALSE(fs::exists(t / "shot.png")) << "nothing written under the shortened name";
  }
}

}  // namespace
}  // namespace checked_write_mode_test
}  // namespace ostrel::engine
