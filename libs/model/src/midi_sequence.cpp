/*
 * Names controller kinds through a table in tag order and forces note and controller times into a
 * fixed symmetric range.
 */
#include "ostrel/model/midi_sequence.hpp"

#include <algorithm>

namespace ostrel::model {

namespace {
constexpr std::int64_t kTimeLimit = std::int64_t{1} << 40;
constexpr std::string_view kCtrlKindNames[] = {"Cc", "PitchBend", "ChannelPressure", "PolyPressure", "Program"};
}  // namespace

std::string_view ctrl_kind_name(CtrlKind::Tag tag) {
  auto i = static_cast<std::size_t>(tag);
  // A tag beyond the table gives an empty view instead of reading past its end.
  return i < std::size(kCtrlKindNames) ? kCtrlKindNames[i] : std::string_view{};
}

std::optional<CtrlKind::Tag> ctrl_kind_tag_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kCtrlKindNames); ++i) {
    if (kCtrlKindNames[i] == name) return static_cast<CtrlKind::Tag>(i);
  }
  return std::nullopt;
}

void clamp_sequence_ranges(Sequence& sequence) {
  for (Note& n : sequence.notes) {
    n.start = std::clamp(n.start, -kTimeLimit, kTimeLimit);
    // The lower bound is 1, so a zero or negative length becomes one tick.
    n.length = std::clamp(n.length, std::int64_t{1}, kTimeLimit);
  }
  for (CtrlEvent& e : sequence.ctrls) e.tick = std::clamp(e.tick, -kTimeLimit, kTimeLimit);
}

}  // namespace ostrel::model
