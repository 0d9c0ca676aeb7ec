// Runs a Python script with Debian's interpreter (which has python3-mido) and
// returns its standard output, or nothing when the tool is missing or fails.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace ostrel::timebase::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

inline std::filesystem::path make_temp_dir(const std::string& stem) {
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

// True when /usr/bin/python3 exists and can import the named module.
inline bool python_has_module(const std::string& module) {
  if (!std::filesystem::exists(kPython)) return false;
  const std::string cmd = std::string(kPython) + " -c 'import " + module + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

inline std::optional<std::string> run_python(const std::string& script, const std::filesystem::path& dir) {
  const auto path = dir / "oracle.py";
  {
    std::ofstream out(path);
    out << script;
  }
  const std::string cmd = std::string(kPython) + " '" + path.string() + "' '" + dir.string() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return output;
}

}  // namespace ostrel::timebase::testing
