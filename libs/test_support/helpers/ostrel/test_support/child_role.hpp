// Roles a test program plays in a process of its own: a recorder that a
// test kills, or a writer under a limit that binds a whole process. The
// program's entry sees the role named in its environment and plays only
// that, so a role is no test of its own.
#pragma once

#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace ostrel::test {

inline constexpr const char* kChildRoleEnv = "OSTREL_TEST_CHILD_ROLE";
inline constexpr const char* kChildArgEnv = "OSTREL_TEST_CHILD_ARG";

// A role's body: its argument in, the process's exit status out.
using ChildMain = int (*)(const std::string& arg);

inline std::map<std::string, ChildMain>& child_roles() {
  static std::map<std::string, ChildMain> roles;
  return roles;
}

// Registers a role (a namespace-scope object in the test file).
struct ChildRole {
  ChildRole(const char* name, ChildMain main) { child_roles()[name] = main; }
};

// Starts this program again as `role` with `arg`, its standard output
// thrown away. -1 when it cannot start.
inline pid_t spawn_child(const std::string& role, const std::string& arg) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv{self.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildRoleEnv) + "=" + role);
  env_text.push_back(std::string(kChildArgEnv) + "=" + arg);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// A user id that no process on this machine runs as, for a child that sets
// a per-user limit (RLIMIT_NPROC counts every process of the user): taken
// from a range far above the ids systems give out, and checked against the
// real ids of the processes there are.
inline uid_t unused_user_id() {
  auto in_use = [](uid_t uid) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      std::ifstream status(e.path() / "status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("Uid:", 0) == 0) {
          if (std::stoul(line.substr(4)) == uid) return true;
          break;
        }
    }
    return false;
  };
  uid_t uid = 1'500'000'000u + static_cast<uid_t>(::getpid()) % 1'000'000u * 16u;
  while (in_use(uid)) ++uid;
  return uid;
}

}  // namespace ostrel::test
