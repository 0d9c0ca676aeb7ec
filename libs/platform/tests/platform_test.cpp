/*
 * Checks the platform helpers for error text, thread names, the executable's path, atomic file
 * replacement and UTF-8 handling against a real Linux system. The tests share no state: the file
 * tests each work in a TempDir of their own, and the thread test names a thread it starts itself.
 * The UTF-8 tests run tables of inputs, so a new case is a new row.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <pthread.h>

#include "ostrel/platform/atomic_file.hpp"
#include "ostrel/platform/os_error.hpp"
#include "ostrel/platform/paths.hpp"
#include "ostrel/platform/thread.hpp"
#include "ostrel/platform/utf8.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace platform_test {

namespace fs = std::filesystem;
using namespace ostrel::platform;

namespace {

using ostrel::test::read_text;
using ostrel::test::TempDir;

}  // namespace

TEST(OsError, TextCarriesDescriptionAndCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

// Decision (thread names): Linux keeps 15 characters; the full name stays for the logger.
TEST(ThreadName, LongNamesAreCutForTheKernelButKeptWhole) {
  std::string full, os;
  // The name is set on a fresh thread so that the test's own thread stays unnamed for the last
  // check.
  std::thread t([&] {
    set_current_thread_name("ostrel-control-conn");
    full = current_thread_name();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os = buf;
  });
  // The join must come before the checks: it ends the thread's writes to full and os, which have
  // no other synchronization.
  t.join();
  EXPECT_EQ(full, "ostrel-control-conn");
  // The 19-character name is cut after its 15th character, the second hyphen.
  EXPECT_EQ(os, "ostrel-control-");
  EXPECT_EQ(current_thread_name(), "");  // other threads are unaffected
}

TEST(Paths, ExecutablePathIsThisTestBinary) {
  auto p = executable_path();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->is_absolute());
  EXPECT_NE(p->filename().string().find("ostrel_platform_tests"), std::string::npos);
}

TEST(AtomicReplace, CreatesReplacesAndLeavesNoTemporaries) {
  TempDir dir;
  auto target = dir.path() / "session.ostp";
  ASSERT_TRUE(atomic_replace(target, "first").has_value());
  EXPECT_EQ(read_text(target), "first");
  ASSERT_TRUE(atomic_replace(target, std::string(100000, 'x')).has_value());
  EXPECT_EQ(read_text(target).size(), 100000u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  // A temporary left beside the target would make this 2.
  EXPECT_EQ(entries, 1);
}

TEST(AtomicReplace, FailureLeavesTargetUntouchedAndSaysWhy) {
  TempDir dir;
  auto missing = dir.path() / "no-such-folder" / "file.txt";
  auto r = atomic_replace(missing, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");

  // Renaming onto a folder fails after the temporary was written: the
  // folder survives and the temporary is cleaned up.
  auto target = dir.path() / "busy";
  fs::create_directories(target / "inner");
  auto r2 = atomic_replace(target, "x");
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(fs::is_directory(target / "inner"));
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  // The iterator does not descend, so the one entry is "busy" itself and "inner" is not counted.
  EXPECT_EQ(entries, 1);
}

// An input that ends inside a sequence is "incomplete"; a wrong byte makes it "invalid". E2 82
// before "x" is a good start cut short, so its two bytes give one replacement character. ED may
// not be followed by A0, so ED A0 80 gives three.
TEST(Utf8, ErrorsAndLossyReplacement) {
  struct {
    std::string in;
    const char* error;  // null: valid
    std::string lossy;
  } rows[] = {
      {"abc \xC3\xA9", nullptr, "abc \xC3\xA9"},
      {"ok\xC3(", "invalid utf-8 sequence of 1 bytes from index 2", "ok\xEF\xBF\xBD("},
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2", "ok\xEF\xBF\xBD"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0", "\xEF\xBF\xBDx"},
      {"a\xFF" "b", "invalid utf-8 sequence of 1 bytes from index 1", "a\xEF\xBF\xBD" "b"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x8E\xB8", nullptr, "\xF0\x9F\x8E\xB8"},
  };
  for (const auto& r : rows) {
    auto e = utf8_error(r.in);
    if (r.error) {
      EXPECT_EQ(e.value_or("valid"), r.error);
    } else {
      // The streamed text is evaluated only on failure, when e does hold a value.
      EXPECT_FALSE(e.has_value()) << *e;
    }
    EXPECT_EQ(is_valid_utf8(r.in), r.error == nullptr);
    EXPECT_EQ(lossy_utf8(r.in), r.lossy);
  }
}

// A refusal quotes a text whole up to 200 characters, else its first 200 and
// an ellipsis; characters, not bytes, are counted and never split.
TEST(Utf8, QuotedTextKeepsTheFirst200Characters) {
  const std::string e = "\xC3\xA9";  // two bytes, one character
  struct {
    std::string in, out;
  } rows[] = {
      {"", ""},
      {"mode", "mode"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x') + "\u2026"},
      {std::string(20000, 'x'), std::string(200, 'x') + "\u2026"},
      {[&] { std::string t; for (int i = 0; i < 200; ++i) t += e; return t; }(),
       [&] { std::string t; for (int i = 0; i < 200; ++i) t += e; return t; }()},
      {std::string(199, 'x') + e + e, std::string(199, 'x') + e + "\u2026"},
  };
  // In the last row 199 x's and two é's make 201 characters in 203 bytes; the first é is the 200th
  // character and stays whole, the second gives way to the ellipsis.
  for (const auto& r : rows) EXPECT_EQ(quoted_text(r.in), r.out) << r.in.size() << " bytes";
}
}  // namespace platform_test
