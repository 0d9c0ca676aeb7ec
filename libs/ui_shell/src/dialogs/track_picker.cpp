// The Scroll to Track dialog's list: which tracks it shows and which one a
// key picks.
#include "ostrel/ui_shell/track_picker.hpp"

#include <algorithm>

#include "ostrel/ui_shell/list_builders.hpp"

namespace ostrel::ui_shell {

namespace {

std::string_view trimmed(std::string_view text) {
  // Just spaces and tabs count as blank. Text made of nothing else comes back empty.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::ptrdiff_t index_of(std::span<const TrackPickerRow> rows, std::optional<std::uint64_t> id) {
  // Both a missing id and an id the filter has hidden give -1, so callers treat the two alike.
  if (!id) return -1;
  const auto it = std::find_if(rows.begin(), rows.end(), [&](const TrackPickerRow& r) { return r.id == *id; });
  return it == rows.end() ? -1 : it - rows.begin();
}

}  // namespace

std::vector<TrackPickerRow> track_picker_rows(std::span<const model::Track> tracks, std::string_view filter) {
  const std::string lowered = lowercase_text(trimmed(filter));
  std::vector<TrackPickerRow> out;
  // A row stores the track's index in the unfiltered list. If the filter keeps tracks 0 and 3,
  // rows 0 and 1 hold indices 0 and 3.
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (contains_ignore_case(lowered, tracks[i].name)) out.push_back({tracks[i].id, i});
  return out;
}

bool refresh_track_picker_list(TrackPickerList& list, std::span<const model::Track> tracks, std::string_view filter,
                               std::uint64_t revision, float font_size, const TextWidth& width) {
  // The count guards the kept indices should the revision ever repeat.
  const bool session_changed = !list.filled || list.revision != revision || list.track_count != tracks.size();
  // A new filter alone rebuilds the rows and a new font size alone measures again. The width
  // covers the unfiltered tracks, so typing a filter does not change it.
  const bool rows_stale = session_changed || list.filter != filter;
  const bool widest_stale = session_changed || list.font_size != font_size;
  if (rows_stale) {
    list.rows = track_picker_rows(tracks, filter);
    list.filter.assign(filter);
  }
  if (widest_stale) {
    list.widest = 0.0f;
    for (const model::Track& t : tracks) list.widest = std::max(list.widest, width(t.name));
    list.font_size = font_size;
  }
  list.filled = true;
  list.revision = revision;
  list.track_count = tracks.size();
  return rows_stale || widest_stale;
}

std::optional<std::uint64_t> track_picker_choice(std::span<const TrackPickerRow> rows,
                                                 std::optional<std::uint64_t> highlighted) {
  if (rows.empty()) return std::nullopt;
  const std::ptrdiff_t at = index_of(rows, highlighted);
  return rows[at < 0 ? 0 : static_cast<std::size_t>(at)].id;
}

std::optional<std::uint64_t> track_picker_step(std::span<const TrackPickerRow> rows,
                                               std::optional<std::uint64_t> highlighted, int down, int up) {
  // With nothing listed the highlight is handed back as it was, so a filter without matches does
  // not lose it.
  if (rows.empty()) return highlighted;
  if (down == up) return highlighted;
  std::ptrdiff_t at = index_of(rows, highlighted);
  // Without a listed highlight the first row counts as chosen (Enter picks it).
  if (at < 0) at = 0;
  const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(rows.size()) - 1;
  // Opposite steps cancel and the result stops at the ends: in three rows, row 2 with down 2 gives
  // 4, clamped to 2. An unlisted highlight with down 1 lands on row 1.
  at = std::clamp<std::ptrdiff_t>(at + down - up, 0, last);
  return rows[static_cast<std::size_t>(at)].id;
}

}  // namespace ostrel::ui_shell
