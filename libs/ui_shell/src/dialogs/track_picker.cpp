// The Scroll to Track dialog's list: which tracks it shows and which one a
// key picks.
#include "ostrel/ui_shell/track_picker.hpp"

#include <algorithm>

#include "ostrel/ui_shell/list_builders.hpp"

namespace ostrel::ui_shell {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::ptrdiff_t index_of(std::span<const TrackPickerRow> rows, std::optional<std::uint64_t> id) {
  if (!id) return -1;
  const auto it = std::find_if(rows.begin(), rows.end(), [&](const TrackPickerRow& r) { return r.id == *id; });
  return it == rows.end() ? -1 : it - rows.begin();
}

}  // namespace

std::vector<TrackPickerRow> track_picker_rows(std::span<const model::Track> tracks, std::string_view filter) {
  const std::string lowered = lowercase_text(trimmed(filter));
  std::vector<TrackPickerRow> out;
  for (const model::Track& t : tracks)
    if (contains_ignore_case(lowered, t.name)) out.push_back({t.id, t.name});
  return out;
}

std::optional<std::uint64_t> track_picker_choice(std::span<const TrackPickerRow> rows,
                                                 std::optional<std::uint64_t> highlighted) {
  if (rows.empty()) return std::nullopt;
  const std::ptrdiff_t at = index_of(rows, highlighted);
  return rows[at < 0 ? 0 : static_cast<std::size_t>(at)].id;
}

std::optional<std::uint64_t> track_picker_step(std::span<const TrackPickerRow> rows,
                                               std::optional<std::uint64_t> highlighted, int down, int up) {
  if (rows.empty()) return highlighted;
  if (down == up) return highlighted;
  std::ptrdiff_t at = index_of(rows, highlighted);
  // Without a listed highlight the first row counts as chosen (Enter picks it).
  if (at < 0) at = 0;
  const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(rows.size()) - 1;
  at = std::clamp<std::ptrdiff_t>(at + down - up, 0, last);
  return rows[static_cast<std::size_t>(at)].id;
}

}  // namespace ostrel::ui_shell
