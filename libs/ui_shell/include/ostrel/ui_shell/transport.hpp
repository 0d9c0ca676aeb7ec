#pragma once
// The clock that stands in for the audio side when the program runs without
// an audio device ("--no-audio"): it moves the playhead by the frame time,
// loops over a range or stops at a bounded end.
#include <cstdint>
#include <optional>
#include <utility>

namespace ostrel::ui_shell {

struct VirtualTransport {
  enum class Mode : std::uint8_t { Off, FreeRunning, Bounded };
  Mode mode = Mode::Off;
  std::int64_t end = 0;  // bounded mode
  std::int64_t position = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> loop;

  bool running() const { return mode != Mode::Off; }
  // Moves on by rate × dt samples (saturating), wrapping at the loop end.
  // True when a bounded run has reached its end (the caller stops).
  bool advance(std::uint32_t sample_rate, double dt);

  friend bool operator==(const VirtualTransport&, const VirtualTransport&) = default;
};

// Request codes of the engine's transport queue that only the shell knows:
// 9 moves the playhead without any effect on the audio side.
inline constexpr std::uint64_t kSetPlayheadRequest = 9;

}  // namespace ostrel::ui_shell
