// The entry of every test program. Tests see only the plug-ins they lay out
// themselves: whatever the machine has installed in the plug-in search
// folders is covered by empty folders, and the search-path variables of the
// caller's shell are dropped. Then GoogleTest runs, or the child role a
// test started this program for.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/test_support/child_role.hpp"

namespace {

namespace fs = std::filesystem;

// The folders the CLAP and VST3 hosts search besides CLAP_PATH and VST3_PATH.
std::vector<fs::path> plugin_folders() {
  std::vector<fs::path> out;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    out.push_back(fs::path(home) / ".clap");
    out.push_back(fs::path(home) / ".vst3");
  }
  for (const char* f : {"/usr/lib/clap", "/usr/local/lib/clap", "/usr/lib/vst3", "/usr/local/lib/vst3"})
    out.emplace_back(f);
  return out;
}

bool holds_something(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  return fs::directory_iterator(folder, ec) != fs::directory_iterator();
}

// Empty, read-only folders over the installed ones, in a mount namespace of
// this process (and of the programs it starts). "" when done or not needed.
std::string hide_installed_plugins() {
  std::vector<fs::path> present;
  for (const auto& f : plugin_folders())
    if (holds_something(f)) present.push_back(f);
  if (present.empty()) return {};
  auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
  if (::unshare(CLONE_NEWNS) != 0) return failed("cannot hide the installed plug-ins (a mount namespace needs root)");
  // Nothing mounted here may reach the rest of the system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("cannot make / private");
  for (const auto& f : present) {
    if (::mount("none", f.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0)
      return failed("cannot cover " + f.string());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  ::unsetenv("CLAP_PATH");
  ::unsetenv("VST3_PATH");
  if (const std::string problem = hide_installed_plugins(); !problem.empty())
    std::fprintf(stderr, "test setup: %s; tests may see installed plug-ins\n", problem.c_str());
  if (const char* role = std::getenv(ostrel::test::kChildRoleEnv)) {
    const auto found = ostrel::test::child_roles().find(role);
    if (found == ostrel::test::child_roles().end()) {
      std::fprintf(stderr, "no child role `%s` in this test program\n", role);
      return 2;
    }
    const char* arg = std::getenv(ostrel::test::kChildArgEnv);
    return found->second(arg != nullptr ? arg : "");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
