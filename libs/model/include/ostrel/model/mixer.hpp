// The mixer strip of a track: fader, pan, switches, routes, ten insert and
// ten send slots, automation mode, trim, VCA and surround position.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/model/automation.hpp"
#include "ostrel/model/channel_format.hpp"
#include "ostrel/model/route.hpp"

namespace ostrel::model {

// Insert and send slots per strip, named "a".."j".
inline constexpr std::size_t kSlotCount = 10;

// A position in the surround field.
struct SurroundPan {
  float x = 0.0f;            // left -1 .. right 1
  float y = 1.0f;            // back -1 .. front 1
  float z = 0.0f;            // floor 0 .. top 1
  float divergence = 0.0f;   // 0 .. 1, 0 is a point source
  float center = 100.0f;     // 0 .. 100
  float lfe_db = -144.0f;    // -144 .. 12

  // Replaces non-finite values by their defaults (lfe_db -144) and clamps.
  void sanitize();

  friend bool operator==(const SurroundPan&, const SurroundPan&) = default;
};

// One plug-in in an insert slot, or a track's instrument.
struct Insert {
  // A built-in id, or one with the prefix "clap:", "vst3:" or "au:".
  std::string plugin{};
  // Parameter id -> value, ordered by the key's bytes.
  std::map<std::string, float> params{};
  bool bypass = false;
  bool active = true;
  // The preset last applied; "<default settings>" for the plug-in's own.
  std::string preset{};
  // The plug-in's saved state as standard base64 text.
  std::optional<std::string> state{};
  // Session source loaded into a sampler instrument.
  std::optional<std::uint64_t> sample{};

  // Empty bytes remove the state; any others replace it with their base64.
  void set_state_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const Insert&, const Insert&) = default;
};

struct SendSlot {
  Route target{};
  float level_db = 0.0f;
  float pan = 0.0f;
  bool mute = false;
  bool pre_fader = false;
  bool follow_main_pan = true;
  std::optional<SurroundPan> surround{};

  friend bool operator==(const SendSlot&, const SendSlot&) = default;
};

// Fields in the order of the session file.
struct Mixer {
  float volume_db = 0.0f;
  // One pan position per input channel of a mono or stereo strip; empty for
  // wider formats.
  std::vector<float> pan{};
  bool mute = false;
  bool solo = false;
  bool solo_safe = false;
  bool record_arm = false;
  bool input_monitor = false;
  bool phase_invert = false;
  Route input{};
  Route output = Route::main();
  // Slots 0..9 once built or sanitised; an empty slot holds nothing.
  std::vector<std::optional<Insert>> inserts{};
  std::vector<std::optional<SendSlot>> sends{};
  AutomationMode automation_mode = AutomationMode::Read;
  float trim_db = 0.0f;
  // Id of the VCA master track that controls this strip.
  std::optional<std::uint64_t> vca{};
  std::optional<SurroundPan> surround{};

  // The default strip of a format: pan [0] mono, [-1, 1] stereo, else empty.
  static Mixer default_for_format(ChannelFormat format);
  // Ten slots each, finite levels and pans clamped into their ranges.
  void sanitize();
  // The first float field that is NaN or infinite, named as in the session
  // file ("volume_db", "sends[2].level_db", "inserts[0].params.gain"), or
  // none. Such a value would be saved as null and refused on reading.
  std::optional<std::string> first_non_finite() const;

  friend bool operator==(const Mixer&, const Mixer&) = default;
};

}  // namespace ostrel::model
