// The plain rules behind the dock panels.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ostrel/timebase/tempo_index.hpp"
#include "ostrel/ui_shell/panels.hpp"

namespace ostrel::ui_shell {

// The list is shared between the caller and the cache entry, so a list already handed out outlives
// the entry that a later call replaces. A hit needs the same revision and filter. The session
// itself is not compared, so a change to its clips under an unchanged revision keeps returning the
// old list.
std::shared_ptr<const std::vector<ClipListRef>> cached_clip_list(WidgetMemory& memory, WidgetMemory::Id key,
                                                                 const model::Session& session,
                                                                 std::uint64_t revision, const std::string& filter) {
  auto cached = memory.get<ClipListCache>(key);
  if (cached && cached->items && cached->revision == revision && cached->filter == filter) return cached->items;
  auto items = std::make_shared<const std::vector<ClipListRef>>(clip_list_matches(session, filter));
  memory.insert(key, ClipListCache{revision, filter, items});
  return items;
}

// Returns a half-open range, first row included and last excluded. With pitch 20, top 30, bottom
// 70 and 10 rows, floor(1.5) and ceil(3.5) give {1, 4}, so partly visible rows count.
std::pair<std::size_t, std::size_t> visible_row_range(std::size_t count, float pitch, float top, float bottom) {
  // The negated test also rejects a NaN pitch, which pitch <= 0 would let through.
  if (!(pitch > 0) || count == 0 || !std::isfinite(top) || !std::isfinite(bottom)) return {0, 0};
  const double first = std::floor(std::max(top, 0.0f) / pitch);
  const double last = std::ceil(std::max(bottom, 0.0f) / pitch);
  // The limit is applied while the value is still a double, because casting one too large for
  // size_t is undefined.
  const auto clamp = [&](double v) { return static_cast<std::size_t>(std::min<double>(v, static_cast<double>(count))); };
  const std::size_t a = clamp(first), b = clamp(last);
  // A bottom above the top yields an empty range at a rather than a reversed one.
  return {a, std::max(a, b)};
}

// Gap g lies before row g, and gap n after the last row. With i = 2, n = 5 and pitch 20, an offset
// of 25 gives floor 1 and gap 4, while -5 gives floor -1 and gap 2. An unusable pitch or offset
// returns i, which track_drop_index reads as no move.
std::size_t track_drop_gap(std::size_t i, std::size_t n, float offset, float pitch) {
  if (!(pitch > 0) || !std::isfinite(offset)) return i;
  const double k = std::floor(offset / pitch);
  const double t = std::clamp(k + static_cast<double>(i) + 1.0, 0.0, static_cast<double>(n));
  return static_cast<std::size_t>(t);
}

std::optional<std::size_t> track_drop_index(std::size_t i, std::size_t n, float offset, float pitch) {
  const std::size_t t = track_drop_gap(i, n, offset, pitch);
  // Removing the track shifts every later gap up by one. For i = 2, gap 4 becomes index 3, while
  // gaps 2 and 3 both become 2, which is no move.
  const std::size_t to = t > i ? t - 1 : t;
  if (to == i) return std::nullopt;
  return to;
}

std::vector<MemoryLocationRow> memory_location_rows(const model::Session& session,
                                                    std::span<const model::MemoryLocation> markers) {
  std::vector<MemoryLocationRow> rows;
  if (markers.empty()) return rows;
  rows.reserve(markers.size());
  // One tempo index serves the text of all rows, and the early return above spares building it
  // when there are no markers.
  const timebase::TempoIndex tempo(session.tempo, session.sample_rate);
  auto text = [&](std::int64_t pos) {
    return timebase::format_position(pos, session.edit.main_counter, tempo, session.frame_rate,
                                     session.timecode_start, session.feet_frames_start());
  };
  for (const auto& m : markers) {
    MemoryLocationRow r;
    r.number = m.number;
    r.name = m.name;
    r.location = text(m.start);
    if (m.kind == model::MarkerKind::Selection) r.length = text(m.end - m.start);
    r.type = m.kind == model::MarkerKind::Marker      ? "marker"
             : m.kind == model::MarkerKind::Selection ? "selection"
                                                      : "none";
    rows.push_back(std::move(r));
  }
  return rows;
}

// The pointer leads into texts, so it must not be used after a set or erase. Null means no entry,
// which differs from an entry holding an empty text.
const std::string* MemoryRenameTexts::find(std::uint32_t number) const {
  for (const auto& [n, t] : texts)
    if (n == number) return &t;
  return nullptr;
}

// Replacing in place keeps one entry per number, which find relies on since it stops at the first
// match.
void MemoryRenameTexts::set(std::uint32_t number, std::string text) {
  for (auto& [n, t] : texts)
    if (n == number) {
      t = std::move(text);
      return;
    }
  texts.emplace_back(number, std::move(text));
}

void MemoryRenameTexts::erase(std::uint32_t number) {
  std::erase_if(texts, [&](const auto& e) { return e.first == number; });
}

// The result refers to the entry kept in memory, so changes made through it are there on the next
// call with the same session_loads.
MemoryRenameTexts& memory_rename_texts(WidgetMemory& memory, std::uint64_t session_loads) {
  constexpr WidgetMemory::Id kKey = 0x6d656d2d72656eull;  // the panel's fixed key
  auto& texts = memory.get_or_insert_with<MemoryRenameTexts>(
      kKey, [&] { return MemoryRenameTexts{session_loads, {}, std::nullopt}; });
  // Another session: its locations reuse the numbers, so old texts would
  // rename them.
  if (texts.session_loads != session_loads) texts = MemoryRenameTexts{session_loads, {}, std::nullopt};
  return texts;
}

// Ends the edit and hands back the name to apply. Nothing is returned both when no text was kept
// for the number and when it equals the session's name.
std::optional<std::string> finish_memory_rename(MemoryRenameTexts& texts, std::uint32_t number,
                                                std::string_view session_name) {
  const std::string* text = texts.find(number);
  if (text == nullptr) return std::nullopt;
  std::optional<std::string> rename;
  // The text is copied here because text points into the entry erased below.
  if (*text != session_name) rename = *text;
  // Equal text is dropped too: kept, a later undo would show it stale and the
  // next focus change would write it back.
  texts.erase(number);
  return rename;
}

std::vector<std::string> undo_history_lines(const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) out.push_back(fmt::format("{}  {}", i + 1, labels[i]));
  return out;
}

// Tries three sources in turn and returns the first hit: a selected MIDI clip, a clip touching the
// edit selection on a selected MIDI or instrument track, then the first stored clip of such a
// track.
std::optional<std::uint64_t> midi_edit_target(const model::Session& session) {
  const auto& edit = session.edit;
  auto is_midi = [](const model::Clip& c) { return std::holds_alternative<model::MidiContent>(c.content); };
  for (std::uint64_t id : edit.selected_clips) {
    for (const auto& t : session.tracks) {
      const model::Playlist* p = t.active();
      if (p == nullptr) continue;
      auto it = std::find_if(p->clips.begin(), p->clips.end(), [&](const model::Clip& c) { return c.id == id; });
      if (it == p->clips.end()) continue;
      if (is_midi(*it)) return it->id;
      break;  // found but not MIDI: the next selected clip
    }
  }
  // Walking the session's tracks gives session order, whatever order they were selected in.
  auto selected_midi_tracks = [&] {
    std::vector<const model::Track*> out;
    for (const auto& t : session.tracks) {
      if (t.kind != model::TrackKind::Midi && t.kind != model::TrackKind::Instrument) continue;
      if (std::find(edit.selected_tracks.begin(), edit.selected_tracks.end(), t.id) != edit.selected_tracks.end())
        out.push_back(&t);
    }
    return out;
  }();
  const std::int64_t s = edit.selection.start, e = edit.selection.end;
  for (const model::Track* t : selected_midi_tracks) {
    const model::Playlist* p = t->active();
    if (p == nullptr) continue;
    for (const auto& c : p->clips) {
      // The start <= s test lets an empty selection hit the clip under it. With s = e = 100, a
      // clip from 100 to 200 matches, but one ending at 100 does not.
      if (c.end() > s && (c.start <= s || c.start < e)) return c.id;
    }
  }
  for (const model::Track* t : selected_midi_tracks) {
    const model::Playlist* p = t->active();
    if (p != nullptr && !p->clips.empty()) return p->clips.front().id;
  }
  return std::nullopt;
}

}  // namespace ostrel::ui_shell
