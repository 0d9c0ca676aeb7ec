// Helpers shared by the test suites of every library: temporary folders,
// whole-file reads and writes, running outside tools, and skipping a test
// whose oracle tool is missing (a failure when OSTREL_REQUIRE_ORACLES=1).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::test {

// Debian's interpreter, which has the packaged modules (python3-mido); the
// first python3 on PATH may be another one.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Environment variables set for a scope (a child process started meanwhile
// inherits them): each one's earlier value, or its absence, comes back when
// the scope ends.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh folder under the system temporary folder, removed with everything
// in it afterwards (also when a test made parts of it read-only).
class TempDir {
 public:
  explicit TempDir(const std::string& stem = "ostrel-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed for " << tmpl;
      return;
    }
    path_ = std::filesystem::canonical(tmpl);
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_bytes(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Quotes one argument for /bin/sh.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

struct RunResult {
  int status = -1;  // the exit status, or -1 when the command could not run
  std::string out;  // standard output (and standard error when asked)
  bool ok() const { return status == 0; }
};

// Runs a shell command and collects its standard output.
inline RunResult run(const std::string& cmd, bool with_stderr = false) {
  RunResult r;
  FILE* p = ::popen(("{ " + cmd + "; } " + (with_stderr ? "2>&1" : "2>/dev/null")).c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return r;
}

inline bool have_tool(const std::string& name) {
  return run("command -v " + shell_quote(name) + " >/dev/null").ok();
}

// True when /usr/bin/python3 can import every module named (space-separated).
inline bool have_python_modules(const std::string& modules) {
  if (::access(kSystemPython, X_OK) != 0) return false;
  std::string imports;
  std::istringstream names(modules);
  for (std::string m; names >> m;) imports += "import " + m + ";";
  return run(std::string(kSystemPython) + " -c " + shell_quote(imports.empty() ? "pass" : imports)).ok();
}

// CI sets OSTREL_REQUIRE_ORACLES=1: there a missing oracle fails the test
// instead of skipping it, so a broken setup cannot pass as green.
inline bool oracles_required() {
  const char* v = std::getenv("OSTREL_REQUIRE_ORACLES");
  return v != nullptr && std::string(v) == "1";
}

// For an oracle check inside a larger test: true when the tool is on PATH;
// otherwise false, and a failure of the test when oracles are required.
inline bool have_oracle_tool(const std::string& name) {
  if (have_tool(name)) return true;
  if (oracles_required()) ADD_FAILURE() << "required oracle missing: " << name << " is not installed";
  return false;
}

// A folder of fixtures made by outside tools, shared by every process of one
// test program: ctest runs each test in a process of its own, and remaking the
// same encoded movies for each of them costs far more than the tests do. The
// folder sits beside the test program; the first process makes it under a
// lock, the others wait and reuse it. `recipe` names everything the fixtures
// are made from (tool arguments), so a changed recipe makes a fresh folder.
inline std::optional<std::filesystem::path> shared_fixture_dir(
    const std::string& name, const std::string& recipe,
    const std::function<bool(const std::filesystem::path&)>& make) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = fs::read_symlink("/proc/self/exe", ec).parent_path() / "test-cache";
  if (ec) return std::nullopt;
  fs::create_directories(base, ec);
  if (ec) return std::nullopt;
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : recipe) h = (h ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  const fs::path dir = base / (name + "-" + hex);
  const fs::path made = dir / ".made";
  if (fs::exists(made, ec)) return dir;
  const int fd = ::open((base / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  int locked;
  while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    ::close(fd);
    return std::nullopt;
  }
  bool ok = fs::exists(made, ec);
  if (!ok) {
    fs::remove_all(dir, ec);
    ok = fs::create_directories(dir, ec) && make(dir);
    if (ok) std::ofstream(made) << recipe;
  }
  ::close(fd);  // releases the lock
  if (!ok) return std::nullopt;
  return dir;
}

// While it lives, this process's writes past `bytes` in any file fail (with
// EFBIG, SIGXFSZ ignored), as on a full disk.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ok_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0;
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_;
    small.rlim_cur = bytes;
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, previous_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  struct rlimit old_ {};
  void (*previous_)(int) = SIG_DFL;
  bool ok_ = false;
};

}  // namespace ostrel::test

// Skips the current test because an oracle is missing, or fails it when
// oracles are required. Use only for missing outside tools or modules.
#define OSTREL_SKIP_WITHOUT_ORACLE(why)                                   \
  do {                                                                    \
    if (::ostrel::test::oracles_required()) {                             \
      FAIL() << "required oracle missing: " << (why);                     \
    } else {                                                              \
      GTEST_SKIP() << (why);                                              \
    }                                                                     \
  } while (0)

// Skips (or fails, see above) unless the named tool is on PATH.
#define OSTREL_REQUIRE_TOOL(name)                                                    \
  do {                                                                               \
    if (!::ostrel::test::have_tool(name)) OSTREL_SKIP_WITHOUT_ORACLE(std::string(name) + " is not installed"); \
  } while (0)
