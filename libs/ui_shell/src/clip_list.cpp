/*
 * Searches a session's sources and clips and turns the matches into displayable rows. The search
 * yields only index references, and each is resolved against the session when its row is wanted,
 * so name, colour and selection are current. References are positions, not ids: after an edit one
 * may resolve to nothing or to a different item.
 */
#include "ostrel/ui_shell/clip_list.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/list_orders.hpp"

namespace ostrel::ui_shell {

// A source named "Kick" with 2 channels gives "Kick (2ch)".
std::string source_list_label(const model::Source& source) {
  return fmt::format("{} ({}ch)", source.name, source.channels);
}

std::optional<ClipListRow> clip_list_row(const model::Session& session, const ClipListRef& ref) {
  auto has = [](const std::vector<std::uint64_t>& ids, std::uint64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  if (ref.kind == ClipListRef::Kind::Source) {
    if (ref.index >= session.sources.size()) return std::nullopt;
    const model::Source& s = session.sources[ref.index];
    return ClipListRow{source_list_label(s), s.id, ClipListRef::Kind::Source, model::Rgb{150, 150, 150},
                       has(session.edit.selected_sources, s.id)};
  }
  if (ref.index >= session.tracks.size()) return std::nullopt;
  const model::Track& t = session.tracks[ref.index];
  const model::Playlist* p = t.active();
  // The clip index counts within the active playlist, so switching playlists changes what a
  // reference means.
  if (p == nullptr || ref.clip >= p->clips.size()) return std::nullopt;
  const model::Clip& c = p->clips[ref.clip];
  // A clip without a colour of its own takes its track's.
  return ClipListRow{c.name, c.id, ClipListRef::Kind::Clip, c.color.value_or(t.color),
                     has(session.edit.selected_clips, c.id)};
}

bool clip_list_clip_matches(std::string_view lowered_search, const model::Clip& clip) {
  return contains_ignore_case(lowered_search, clip.name);
}

// Sources come first, then clips track by track, each in session order. Only active playlists are
// searched.
std::vector<ClipListRef> clip_list_matches(const model::Session& session, std::string_view lowered_search) {
  std::vector<ClipListRef> out;
  for (std::size_t i = 0; i < session.sources.size(); ++i)
    if (audio_file_matches(lowered_search, session.sources[i])) out.push_back(ClipListRef::source(i));
  for (std::size_t t = 0; t < session.tracks.size(); ++t) {
    const model::Playlist* p = session.tracks[t].active();
    if (p == nullptr) continue;
    for (std::size_t c = 0; c < p->clips.size(); ++c)
      if (clip_list_clip_matches(lowered_search, p->clips[c])) out.push_back(ClipListRef::clip_at(t, c));
  }
  return out;
}

}  // namespace ostrel::ui_shell
