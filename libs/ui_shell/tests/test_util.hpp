#pragma once
// Helpers shared by the settings tests.
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/json/reader.hpp"
#include "ostrel/ui_shell/input_events.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "test_screen.hpp"

namespace ostrel::ui_shell::test {

using ::ostrel::test::read_text;
using ::ostrel::test::TempDir;
using ::ostrel::test::write_text;

// A toolkit stand-in for logic-only frames: no input, an 800x600 screen and
// a clock that advances `step` seconds at every read (0 holds it at `now`).
class FakeGuiContext : public TestScreen<GuiContext> {
 public:
  FakeGuiContext() : TestScreen({800, 600}) {}
  double time_seconds() const override { return now += step; }
  bool pointer_down() const override { return held; }
  std::uint32_t focused_text_field() const override { return text_field; }
  mutable double now = 0.0;
  double step = 1.0 / 60.0;
  bool held = false;
  std::uint32_t text_field = 0;
};

inline std::filesystem::path data_dir() { return std::filesystem::path(OSTREL_TEST_DATA_DIR); }

inline nlohmann::json parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : nlohmann::json();
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace ostrel::ui_shell::test
