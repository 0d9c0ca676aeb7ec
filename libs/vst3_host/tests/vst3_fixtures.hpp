#pragma once
// Bundles of the test plug-ins laid out in temporary folders, the main
// thread's name, and a logger that keeps what the host writes.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/platform/log.hpp"
#include "ostrel/platform/thread.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::vst3_test {

namespace fs = std::filesystem;

// A bundle folder <dir>/<name>.vst3 holding a copy of `library` as
// Contents/x86_64-linux/<file>. Each copy is a distinct library to the loader.
inline fs::path make_bundle(const fs::path& dir, const std::string& name, const char* library,
                            const std::string& file = "") {
  const fs::path bundle = dir / (name + ".vst3");
  const fs::path code = bundle / "Contents" / "x86_64-linux";
  fs::create_directories(code);
  fs::copy_file(library, code / (file.empty() ? name + ".so" : file), fs::copy_options::overwrite_existing);
  return bundle;
}

// One folder of bundles per test process, the only search folder the
// registry sees (it scans once per run): every test of the program shares it.
struct Installed {
  test::TempDir dir{"ostrel-vst3"};
  fs::path first, second;
  Installed() {
    first = make_bundle(dir.path(), "A_Test", OSTREL_VST3_TEST_PLUGIN_FULL);
    second = make_bundle(dir.path(), "B_Test", OSTREL_VST3_TEST_PLUGIN_FULL);
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("VST3_PATH", dir.path().c_str(), 1);
  }
};
inline Installed& installed() {
  static Installed i;
  return i;
}

// The module list and the shut-down flag last as long as the process, and
// the host shuts down once: a test of the shutdown runs in a fresh process.
// `body` returns what went wrong, nothing when all is well.
inline void in_fresh_process(const std::function<std::string()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string wrong = body();
        std::fprintf(stderr, "%s", wrong.empty() ? "as expected" : wrong.c_str());
        std::exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "as expected");
}

// The calling thread becomes the one the host treats as the main thread.
inline void name_main_thread() { platform::set_current_thread_name("main"); }

// A hook the test libraries export, found in the library the host loaded.
template <class F>
F hook(void* library, const char* name) {
  return reinterpret_cast<F>(::dlsym(library, name));
}

class CaptureLogger final : public platform::Logger {
 public:
  bool enabled(platform::LogLevel, std::string_view) const override { return true; }
  void log(const platform::LogRecord& r) override {
    std::lock_guard lk(lock_);
    lines_.push_back(std::string(r.target) + "|" + std::string(r.message));
  }
  std::vector<std::string> take() {
    std::lock_guard lk(lock_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// The process-wide capture (installed once per test process).
inline CaptureLogger& capture_logger() {
  static CaptureLogger* logger = [] {
    auto* l = new CaptureLogger;
    platform::set_logger(l);
    return l;
  }();
  return *logger;
}

}  // namespace ostrel::vst3_test
