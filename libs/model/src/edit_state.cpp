/*
 * Converts editing tools and modes to and from text, and guards the numbers kept in the edit
 * state. Two kinds of text are handled: exact names, which the name functions also produce, and
 * typed words, which are lowered before the search. Tables indexed by enum value must keep the
 * enum's order. Non-finite numbers are refused when a named value is set, and a separate scan
 * reports the first one already stored.
 */
#include "ostrel/model/edit_state.hpp"

#include <cmath>

#include <fmt/format.h>

#include "ostrel/model/text.hpp"

namespace ostrel::model {

namespace {

constexpr std::array<std::string_view, 7> kToolNames{"Zoom", "Trim", "Selector", "Grabber", "Scrubber", "Pencil", "Smart"};
constexpr std::array<std::string_view, 7> kToolWords{"zoom", "trim", "selector", "grabber", "scrubber", "pencil", "smart"};
constexpr std::array<std::string_view, 5> kModeNames{"Shuffle", "Slip", "Spot", "Grid", "GridRelative"};

struct ModeWord {
  std::string_view word;
  EditMode mode;
};
// Several words may lead to one mode, so each row names its mode instead of relying on position:
// "grid" and "absolute_grid" both give Grid.
constexpr std::array<ModeWord, 8> kModeWords{{
    {"shuffle", EditMode::Shuffle},
    {"slip", EditMode::Slip},
    {"spot", EditMode::Spot},
    {"grid", EditMode::Grid},
    {"absolute_grid", EditMode::Grid},
    {"rel_grid", EditMode::GridRelative},
    {"relative_grid", EditMode::GridRelative},
    {"grid_relative", EditMode::GridRelative},
}};

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

}  // namespace

std::string_view tool_name(Tool tool) { return kToolNames[static_cast<std::size_t>(tool)]; }

std::optional<Tool> tool_from_name(std::string_view name) {
  if (auto i = index_of(kToolNames, name)) return static_cast<Tool>(*i);
  return std::nullopt;
}

std::optional<Tool> parse_tool(std::string_view text) {
  // Position in the word table equals the Tool value, as it does in the name table.
  if (auto i = index_of(kToolWords, ascii_lower(text))) return static_cast<Tool>(*i);
  return std::nullopt;
}

std::string_view edit_mode_name(EditMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

std::optional<EditMode> edit_mode_from_name(std::string_view name) {
  if (auto i = index_of(kModeNames, name)) return static_cast<EditMode>(*i);
  return std::nullopt;
}

std::optional<EditMode> parse_edit_mode(std::string_view text) {
  std::string lowered = ascii_lower(text);
  for (const ModeWord& w : kModeWords)
    if (w.word == lowered) return w.mode;
  return std::nullopt;
}

bool EditState::has_flag(std::string_view flag) const { return flags.find(std::string(flag)) != flags.end(); }

bool EditState::remove_flag(std::string_view flag) { return flags.erase(std::string(flag)) > 0; }

tl::expected<void, ModelError> EditState::set_value(std::string key, double value) {
  // On refusal the map stays untouched and the key moves into the error as the field name.
  if (!std::isfinite(value)) return tl::unexpected(ModelError{ModelError::Kind::NotFinite, std::move(key)});
  // An existing key has its value replaced.
  values.insert_or_assign(std::move(key), value);
  return {};
}

std::optional<std::string> EditState::first_non_finite() const {
  auto grid_seconds = [](const timebase::GridValue& g) {
    // Seconds are checked only when the tag selects them; under another tag the field is not
    // looked at.
    return g.tag == timebase::GridValue::Tag::Seconds && !std::isfinite(g.seconds);
  };
  if (grid_seconds(grid)) return "grid";
  if (grid_seconds(nudge)) return "nudge";
  if (!std::isfinite(zoom.samples_per_px)) return "zoom.samples_per_px";
  if (!std::isfinite(zoom.waveform_zoom)) return "zoom.waveform_zoom";
  // The index is part of the path, so a bad third preset is reported as "zoom.presets[2]".
  for (std::size_t i = 0; i < zoom.presets.size(); ++i)
    if (!std::isfinite(zoom.presets[i])) return fmt::format("zoom.presets[{}]", i);
  if (zoom_toggle && !std::isfinite(zoom_toggle->samples_per_px)) return "zoom_toggle.samples_per_px";
  for (const auto& [key, value] : values)
    if (!std::isfinite(value)) return fmt::format("values.{}", key);
  return std::nullopt;
}

}  // namespace ostrel::model
