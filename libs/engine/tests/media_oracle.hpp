#pragma once
// Outside tools as oracles for the media tests: ffmpeg and sox make input
// files, ffprobe and ffmpeg read what we wrote, /usr/bin/python3 runs mido
// and zipfile scripts.
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/test_support/test_support.hpp"

namespace ostrel::engine::testing {

using ostrel::test::run;
using ostrel::test::shell_quote;

inline std::string q(const std::filesystem::path& p) { return shell_quote(p.string()); }

// Runs a generator command; the output (with errors) for failure messages.
inline ::testing::AssertionResult make_file(const std::string& cmd) {
  auto r = run(cmd, true);
  if (r.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << cmd << "\n" << r.out;
}

// `ffmpeg -y -v error <args>`.
inline ::testing::AssertionResult ffmpeg(const std::string& args) {
  return make_file("ffmpeg -nostdin -y -v error " + args);
}

// ffprobe's description of the first audio (or given) stream.
inline std::optional<nlohmann::json> probe_stream(const std::filesystem::path& file, const std::string& select = "a:0") {
  auto r = run("ffprobe -v error -print_format json -count_packets -show_streams -show_format -select_streams " +
               select + " " + q(file));
  if (!r.ok()) return std::nullopt;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return std::nullopt;
  return j["streams"][0];
}

// The file decoded by ffmpeg to interleaved 32-bit floats, optionally at
// another rate.
inline std::vector<float> ffmpeg_f32(const std::filesystem::path& file, std::optional<unsigned> rate = std::nullopt) {
  std::string cmd = "ffmpeg -nostdin -v error -i " + q(file) + " -map 0:a:0";
  if (rate) cmd += " -ar " + std::to_string(*rate);
  cmd += " -f f32le -";
  auto r = run(cmd);
  std::vector<float> out(r.out.size() / sizeof(float));
  std::memcpy(out.data(), r.out.data(), out.size() * sizeof(float));
  return out;
}

// Runs a Python script with Debian's interpreter.
inline ::testing::AssertionResult python(const std::string& script) {
  return make_file(std::string(ostrel::test::kSystemPython) + " -c " + shell_quote(script));
}

inline std::string python_output(const std::string& script) {
  return run(std::string(ostrel::test::kSystemPython) + " -c " + shell_quote(script), true).out;
}

}  // namespace ostrel::engine::testing
