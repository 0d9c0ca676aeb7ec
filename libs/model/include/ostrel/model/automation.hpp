// Automation: which mixer parameter a lane drives, its breakpoints, and the
// lane operations used by the automation and edit commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::model {

// The parameter a lane drives. `slot` is the payload of Pan (which pan
// control, 0 = first), SendLevel/SendPan/SendMute (send slot, 0 = slot a) and
// Plugin (insert slot); `param` is the plug-in parameter id of Plugin. Fields
// a variant does not carry are ignored by equality.
struct AutoParam {
  enum class Tag : std::uint8_t { Volume = 0, Pan = 1, Mute = 2, SendLevel = 3, SendPan = 4, SendMute = 5, Plugin = 6 };

  Tag tag = Tag::Volume;
  std::uint8_t slot = 0;
  std::string param;

  static AutoParam volume() { return {Tag::Volume, 0, {}}; }
  static AutoParam pan(std::uint8_t index) { return {Tag::Pan, index, {}}; }
  static AutoParam mute() { return {Tag::Mute, 0, {}}; }
  static AutoParam send_level(std::uint8_t slot) { return {Tag::SendLevel, slot, {}}; }
  static AutoParam send_pan(std::uint8_t slot) { return {Tag::SendPan, slot, {}}; }
  static AutoParam send_mute(std::uint8_t slot) { return {Tag::SendMute, slot, {}}; }
  static AutoParam plugin(std::uint8_t slot, std::string param) { return {Tag::Plugin, slot, std::move(param)}; }
  // The trim lane of a track: Plugin slot 255, param "trim".
  static AutoParam trim() { return plugin(255, "trim"); }

  // Variant index, 0 to 6.
  std::uint8_t index() const { return static_cast<std::uint8_t>(tag); }
  bool has_slot() const { return tag != Tag::Volume && tag != Tag::Mute; }
  // Mute-like parameters hold their value between points (no interpolation).
  bool is_stepped() const { return tag == Tag::Mute || tag == Tag::SendMute; }

  // Value range of the parameter's unit.
  float min_value() const;
  float max_value() const;

  // "volume", "pan 2", "send A level", "insert A gain", ...
  std::string label() const;
  // The text form of command parameters ("vol", "pan2", "send_b_level", "plugin:a:gain").
  static std::optional<AutoParam> parse(std::string_view text);

  friend bool operator==(const AutoParam& a, const AutoParam& b);
};

// Variant name as written in files ("Volume", "Pan", ...).
std::string_view auto_param_tag_name(AutoParam::Tag tag);
std::optional<AutoParam::Tag> auto_param_tag_from_name(std::string_view name);

// Reads a slot text: one letter (a = 0), one digit, or a decimal 0..255 with
// an optional "+".
std::optional<std::uint8_t> parse_slot_index(std::string_view text);

struct AutomationPoint {
  std::int64_t at = 0;
  float value = 0.0f;

  friend bool operator==(const AutomationPoint&, const AutomationPoint&) = default;
};

struct AutomationLane {
  AutoParam param;
  std::vector<AutomationPoint> points;  // ascending by `at`, no shared positions
  bool enabled = false;                 // a lane read without `enabled` is disabled

  // Sets one point (clamped into the parameter's range, NaN as 0).
  void set_point(std::int64_t at, float value);
  // Writes `value` over start..end (both included), keeping the old curve
  // outside; `fallback` stands for the curve of an empty lane.
  void write_range(std::int64_t start, std::int64_t end, float value, float fallback);
  // Removes the points with start <= at < end; returns how many.
  std::size_t remove_range(std::int64_t start, std::int64_t end);
  // Removes points within `tolerance` of a straight line through their
  // neighbours; returns how many.
  std::size_t thin(float tolerance);
  float value_at(std::int64_t at, float fallback) const;

  friend bool operator==(const AutomationLane&, const AutomationLane&) = default;
};

enum class AutomationMode : std::uint8_t { Off = 0, Read = 1, Touch = 2, Latch = 3, TouchLatch = 4, Write = 5, Trim = 6 };

inline constexpr std::size_t kAutomationModeCount = 7;

// JSON name ("Off", "TouchLatch", ...).
std::string_view automation_mode_name(AutomationMode mode);
std::optional<AutomationMode> automation_mode_from_name(std::string_view name);
// Text label ("off", "touch/latch", ...).
std::string_view automation_mode_label(AutomationMode mode);
// Accepts the label, the label with "_" for "/", or the JSON name, in any ASCII case.
std::optional<AutomationMode> parse_automation_mode(std::string_view text);

}  // namespace ostrel::model
