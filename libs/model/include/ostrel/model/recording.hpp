#pragma once
// A recording in progress, as the autosave folder keeps it in
// `recording.json`, so that takes cut off by a crash can still be placed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/json/error.hpp"
#include "ostrel/model/edit_state.hpp"

namespace ostrel::json {
class TextWriter;
}

namespace ostrel::model {

// One recorded file.
struct Take {
  // The track the take was recorded for.
  std::uint64_t track = 0;
  // The take's WAV file (32-bit float samples).
  std::filesystem::path path{};
  std::uint64_t channels = 0;

  friend bool operator==(const Take&, const Take&) = default;
};

// Fields in the file's key order.
struct Recording {
  // Timeline position (samples) where the recorded audio begins.
  std::int64_t start = 0;
  // Loop recording: the length of one pass; none records one pass.
  std::optional<std::int64_t> pass{};
  // Each pass is trimmed to this range when given.
  std::optional<Range> punch{};
  // Sample rate of the take files.
  std::uint32_t rate = 0;
  std::vector<Take> takes{};

  friend bool operator==(const Recording&, const Recording&) = default;
};

// The compact form of `recording.json`: keys in declared order, absent
// values as null. A take path that is not valid UTF-8 cannot be written.
json::Status json_write_take(json::TextWriter& w, const Take& take);
json::Status json_write_recording(json::TextWriter& w, const Recording& recording);
json::Result<std::string> recording_to_json(const Recording& recording);

}  // namespace ostrel::model
