/*
 * Holds the small pieces that engine commands share: filtering and moving clips, picking tracks,
 * reading lists from JSON, building file names and selecting automation points. The removers edit
 * the vector they are given, while the collectors return a new list or append to an out parameter.
 * Position tests treat a range as half-open, so a point exactly at its end is outside. Clip
 * removal by range needs the whole clip to fit, whereas the selection and audio span queries
 * accept a partial overlap. No state is kept between calls.
 */
#include "ostrel/engine/helpers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/record_helpers.hpp"
#include "ostrel/platform/saturating.hpp"

namespace fs = std::filesystem;

namespace ostrel::engine {

namespace {

bool is_audio(const model::Clip& c) { return std::holds_alternative<model::AudioContent>(c.content); }
// Call is_audio first: std::get throws when the clip holds another kind of content.
std::uint64_t audio_source(const model::Clip& c) { return std::get<model::AudioContent>(c.content).source; }
bool locked(const model::Clip& c) { return c.edit_locked || c.time_locked; }
// The whole clip must fit. For the range 100 to 200, a clip from 100 to 200 is inside and one from
// 90 to 150 is not.
bool inside(const model::Clip& c, Range64 r) { return r.first <= c.start && c.end() <= r.second; }

// Decodes one UTF-8 character at s[i]; invalid bytes come back as U+FFFD.
UChar32 next_char(std::string_view s, std::size_t& i) {
  UChar32 c;
  int32_t idx = static_cast<int32_t>(i);
  // U8_NEXT moves idx on by at least one byte even for a bad sequence, so loops built on this
  // function end. The caller must make sure that i is below s.size().
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(idx);
  return c < 0 ? 0xFFFD : c;
}

bool is_unicode_alnum(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(c);
  // Number characters outside the decimal digits count as well, so "½" passes.
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t i = start;
    if (!u_isUWhiteSpace(next_char(s, i))) break;
    start = i;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back over one character.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    // Decoding moves its index forward, so it works on a copy; k is still needed as the new end.
    std::size_t i = k;
    if (!u_isUWhiteSpace(next_char(s, i))) break;
    end = k;
  }
  // The view shares the caller's bytes and must not outlive them. Text that is all white space
  // gives an empty view.
  return s.substr(start, end - start);
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool err = false;
  // On an error n stays 0 and nothing is appended, which is why err needs no check.
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, err);
  (void)err;
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::optional<std::uint64_t> json_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Values built in code may hold a non-negative signed integer.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  // Negative numbers, floats such as 3.0 and other JSON types are refused.
  return std::nullopt;
}

void remove_clip_by_id(std::vector<model::Clip>& clips, std::uint64_t id) {
  std::erase_if(clips, [&](const model::Clip& c) { return c.id == id; });
}

// Only ids are compared, so a clip goes even if its copy in `others` has since been edited.
void remove_clips_matching(std::vector<model::Clip>& clips, std::span<const model::Clip> others) {
  std::erase_if(clips, [&](const model::Clip& c) {
    return std::any_of(others.begin(), others.end(), [&](const model::Clip& o) { return o.id == c.id; });
  });
}

void remove_clips_within_ranges(std::vector<model::Clip>& clips, std::span<const Range64> ranges) {
  std::erase_if(clips, [&](const model::Clip& c) {
    // One range has to hold the clip by itself: with 0 to 100 and 100 to 200, a clip from 50 to
    // 150 stays.
    return std::any_of(ranges.begin(), ranges.end(), [&](Range64 r) { return inside(c, r); });
  });
}

void take_clips_within_range(std::vector<model::Clip>& clips, Range64 range, std::vector<model::Clip>& out) {
  // Placing a clip clears its range first; most of those ranges hold nothing,
  // and the playlist is then left as it is rather than copied.
  if (std::none_of(clips.begin(), clips.end(), [&](const model::Clip& c) { return inside(c, range); })) return;
  std::vector<model::Clip> kept;
  kept.reserve(clips.size());
  for (auto& c : clips) {
    if (inside(c, range)) {
      // The start becomes relative to the range, so a clip at 150 in the range 100 to 200 leaves
      // with start 50. This must come after the inside test and before the move.
      c.start = platform::sat_sub(c.start, range.first);
      out.push_back(std::move(c));
    } else {
      kept.push_back(std::move(c));
    }
  }
  clips = std::move(kept);
}

void take_unlocked_clips_in_set(std::vector<model::Clip>& clips, std::uint64_t track_id,
                                const std::unordered_set<std::uint64_t>& ids,
                                std::vector<std::pair<std::uint64_t, model::Clip>>& out) {
  std::unordered_set<std::uint64_t> taken;  // locked clips stay
  for (const auto& c : clips)
    if (ids.count(c.id) && !locked(c)) taken.insert(c.id);
  // The ids are gathered first because the split consumes `clips`; the vector has to be given the
  // kept clips again before returning.
  auto [moving, kept] = split_clips_by_ids(std::move(clips), taken);
  out.reserve(out.size() + moving.size());
  // Each clip travels with its track id, so clips from several tracks can share one list.
  for (auto& c : moving) out.emplace_back(track_id, std::move(c));
  clips = std::move(kept);
}

std::vector<Range64> unmuted_audio_spans(std::span<const model::Clip> clips, Range64 range) {
  std::vector<Range64> out;
  for (const auto& c : clips) {
    if (!is_audio(c) || c.muted) continue;
    // Each clip is cut to the range: 50 to 150 within 100 to 200 gives 100 to 150. A clip that
    // only touches the range comes out empty and is dropped. Overlapping clips give overlapping
    // spans, as nothing is merged.
    std::int64_t from = std::max(c.start, range.first);
    std::int64_t to = std::min(c.end(), range.second);
    if (from < to) out.emplace_back(from, to);
  }
  return out;
}

std::span<const model::Clip> active_clips(const model::Track& track) {
  // An index past the end, as on a track without playlists, gives an empty span. Otherwise the
  // span points into the track and is invalid once that clip vector reallocates.
  if (track.active_playlist >= track.playlists.size()) return {};
  return track.playlists[track.active_playlist].clips;
}

std::vector<std::uint64_t> clips_under_selection(const model::Session& session) {
  std::vector<std::uint64_t> out;
  const auto& sel = session.edit.selection;
  const auto& wanted = session.edit.selected_tracks;
  for (const auto& t : session.tracks) {
    if (std::find(wanted.begin(), wanted.end(), t.id) == wanted.end()) continue;
    for (const auto& c : active_clips(t)) {
      // A real selection takes clips that overlap it: 100 to 200 leaves out a clip starting at
      // 200. Without length it acts as a cursor at sel.start, and a cursor at 200 does take that
      // clip, but not one ending at 200.
      bool taken = sel.start < sel.end ? (c.start < sel.end && sel.start < c.end())
                                       : (c.start <= sel.start && sel.start < c.end());
      if (taken) out.push_back(c.id);
    }
  }
  return out;
}

std::vector<std::uint64_t> tracks_holding_movable_clips(std::span<const model::Track> tracks,
                                                        const std::unordered_set<std::uint64_t>& ids) {
  std::vector<std::uint64_t> out;
  for (const auto& t : tracks) {
    auto clips = active_clips(t);
    // This is the same test as in take_unlocked_clips_in_set, applied to the active playlist. A
    // track whose wanted clips are all locked is left out.
    if (std::any_of(clips.begin(), clips.end(), [&](const model::Clip& c) { return ids.count(c.id) && !locked(c); })) {
      out.push_back(t.id);
    }
  }
  return out;
}

std::vector<std::weak_ptr<const audio_io::DecodedAudio>> loaded_audio_handles(std::span<const model::Clip> clips,
                                                                             const model::Session& session) {
  std::vector<std::weak_ptr<const audio_io::DecodedAudio>> out;
  for (const auto& c : clips) {
    if (!is_audio(c)) continue;
    auto it = session.source_audio.find(audio_source(c));
    // The aliasing constructor points at the audio member while sharing ownership of the whole
    // entry. Only a weak handle is stored, so the list does not keep the audio loaded. Two clips
    // on one source give two handles, and sources that are absent or null are skipped.
    if (it != session.source_audio.end() && it->second)
      out.emplace_back(std::shared_ptr<const audio_io::DecodedAudio>(it->second, &it->second->audio));
  }
  return out;
}

std::vector<std::uint64_t> selected_track_ids_in_order(std::span<const model::Track> tracks,
                                                       std::span<const std::uint64_t> ids) {
  std::vector<std::uint64_t> out;
  // Walking the tracks rather than the ids gives track order, and drops ids that match no track.
  for (const auto& t : tracks) {
    if (std::find(ids.begin(), ids.end(), t.id) != ids.end()) out.push_back(t.id);
  }
  return out;
}

namespace {
// The queries below share this loop, so their results come in track order.
template <class Pred>
std::vector<std::uint64_t> track_ids_where(std::span<const model::Track> tracks, Pred pred) {
  std::vector<std::uint64_t> out;
  for (const auto& t : tracks) {
    if (pred(t)) out.push_back(t.id);
  }
  return out;
}
}  // namespace

std::vector<std::uint64_t> collect_chord_source_tracks(std::span<const model::Track> tracks) {
  return track_ids_where(tracks, [](const model::Track& t) {
    return t.kind == model::TrackKind::Midi || t.kind == model::TrackKind::Instrument;
  });
}
std::vector<std::uint64_t> record_armed_track_ids(std::span<const model::Track> tracks) {
  return track_ids_where(tracks, [](const model::Track& t) { return t.mixer.record_arm; });
}
std::vector<std::uint64_t> vca_track_ids(std::span<const model::Track> tracks) {
  return track_ids_where(tracks, [](const model::Track& t) { return t.kind == model::TrackKind::Vca; });
}
std::vector<std::uint64_t> vca_member_ids(std::span<const model::Track> tracks, std::uint64_t vca) {
  return track_ids_where(tracks, [&](const model::Track& t) { return t.mixer.vca == vca; });
}

// Lenient reading: anything but an array gives an empty list, and unusable elements are skipped.
// [1, -2, "x", 4] gives 1 and 4, so positions in the result need not match those in the array.
std::vector<std::uint64_t> json_u64_array(const Json& array) {
  std::vector<std::uint64_t> out;
  if (!array.is_array()) return out;
  for (const auto& el : array) {
    if (auto v = json_u64(el)) out.push_back(*v);
  }
  return out;
}

std::vector<std::string> json_string_array(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& el : array) {
    if (el.is_string()) out.push_back(el.get<std::string>());
  }
  return out;
}

void remove_string(std::vector<std::string>& list, std::string_view text) {
  std::erase_if(list, [&](const std::string& s) { return s == text; });
}

void remove_outputs_named(std::vector<model::OutputPath>& outputs, std::string_view name) {
  std::erase_if(outputs, [&](const model::OutputPath& o) {
    // Equal lengths are required first, which keeps the indexing below in bounds. Only ASCII
    // letters ignore case: "Main" matches "MAIN", but other characters must match byte for byte.
    if (o.name.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
      if (lower(o.name[i]) != lower(name[i])) return false;
    }
    return true;
  });
}

void remove_bus_by_id(std::vector<model::Bus>& busses, std::uint64_t id) {
  std::erase_if(busses, [&](const model::Bus& b) { return b.id == id; });
}

void remove_markers_in_range(std::vector<model::MemoryLocation>& markers, Range64 range) {
  // A marker is judged by its start alone, and one exactly at the end of the range stays.
  std::erase_if(markers,
                [&](const model::MemoryLocation& m) { return range.first <= m.start && m.start < range.second; });
}

void remove_notes_at_indices(std::vector<model::Note>& notes, std::span<const std::uint64_t> indices) {
  // A mask keeps long index lists from costing notes x indices.
  std::vector<bool> gone(notes.size(), false);
  // Indices refer to positions before any removal, in any order. Repeated or too large ones do no
  // harm: 1, 1, 9 on four notes removes just the second note.
  for (std::uint64_t i : indices) {
    if (i < notes.size()) gone[static_cast<std::size_t>(i)] = true;
  }
  std::vector<model::Note> kept;
  kept.reserve(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (!gone[i]) kept.push_back(notes[i]);
  }
  notes = std::move(kept);
}

bool same_file_path(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  // Splits on both slash kinds and drops empty parts and any "." after the first component, so
  // "a//b/./c/" equals "a/b/c". A leading separator is kept as "/", which keeps "/a" apart from
  // "a". ".." is not folded, since a link can change where it leads.
  auto components = [](const std::string& s) {
    std::vector<std::string_view> out;
    std::string_view v(s);
    std::size_t start = 0;
    bool first = true;
    for (std::size_t i = 0; i <= v.size(); ++i) {
      if (i == v.size() || v[i] == '/' || v[i] == '\\') {
        std::string_view part = v.substr(start, i - start);
        if (first && part.empty() && i < v.size()) out.emplace_back("/");  // the root
        if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
        first = false;
        start = i + 1;
      }
    }
    return out;
  };
  if (components(a.native()) == components(b.native())) return true;
  // Different spellings of one file (a link, a relative path): compare where
  // they lead. An empty path stands for the current folder.
  std::error_code ec;
  // canonical needs the path to exist, and any failure counts as a different file. For a deleted
  // file, only the comparison of components above can succeed.
  fs::path ca = fs::canonical(a.empty() ? fs::path(".") : a, ec);
  if (ec) return false;
  fs::path cb = fs::canonical(b.empty() ? fs::path(".") : b, ec);
  if (ec) return false;
  return ca == cb;
}

void remove_cached_audio_for_path(std::vector<DecodedImport>& cache, const fs::path& path) {
  // Entries stored under another spelling of the same path go too.
  std::erase_if(cache, [&](const DecodedImport& d) { return same_file_path(d.path, path); });
}

fs::path take_file_path(const fs::path& folder, const model::Track& track, std::uint64_t take) {
  // Take 3 of "Lead Vox" becomes "Lead Vox_03.wav"; 100 and above simply take more digits.
  // Sanitizing turns slashes into "_", so a track name cannot add a folder level.
  return folder / "Audio Files" / fmt::format("{}_{:02}.wav", sanitize_file_name(track.name), take);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> remap_group_sources(
    const std::map<std::uint64_t, std::size_t>& positions, std::span<const std::uint64_t> new_ids) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& [id, pos] : positions) {
    // A position beyond new_ids has no counterpart and is dropped. The pairs come out in ascending
    // order of the old id.
    if (pos < new_ids.size()) out.emplace_back(id, new_ids[pos]);
  }
  return out;
}

std::uint64_t most_common_group(const std::map<std::uint64_t, std::uint64_t>& counts) {
  // `counts` must not be empty, because the first entry is read without a check.
  auto it = counts.begin();
  std::uint64_t best = it->first, best_count = it->second;
  for (++it; it != counts.end(); ++it) {
    // With >= a tie goes to the higher id, as the map is walked upwards: {3: 2, 5: 2} gives 5.
    if (it->second >= best_count) {
      best = it->first;
      best_count = it->second;
    }
  }
  return best;
}

void map_file_name_chars(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c = next_char(text, i);
    // std::isalnum is reached only for ASCII values, the range its argument allows. Everything
    // refused becomes one "_" per character, so "a/b:c" turns into "a_b_c"; an invalid byte
    // arrives as U+FFFD and is replaced likewise.
    bool keep = c == ' ' || c == '-' || c == '.' || c == '_' || (c < 0x80 && std::isalnum(c)) ||
                (c >= 0xAA && is_unicode_alnum(c));
    if (keep) {
      append_utf8(out, c);
    } else {
      out += '_';
    }
  }
}

std::string sanitize_file_name(std::string_view text) {
  std::string mapped;
  map_file_name_chars(text, mapped);
  // t points into `mapped`, which therefore has to stay alive and unchanged until the end. Leading
  // dots go as well: ".hidden" becomes "hidden", and "..." leaves nothing and becomes "untitled".
  std::string_view t = trim_unicode(mapped);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  if (t.empty()) return "untitled";
  // A file name holds 255 bytes here, not 255 characters: 100 letters of
  // most scripts take 300 bytes, and the names built on the stem add a
  // number, a time or a process id to it.
  constexpr std::size_t kMaxStemBytes = 200;
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size() && chars < 100; ++chars) {
    std::size_t start = i;
    next_char(t, i);
    // The cut falls between whole characters. With three-byte letters 66 fit in 198 bytes and the
    // next would reach 201, while plain ASCII stops at 100 characters.
    if (out.size() + (i - start) > kMaxStemBytes) break;
    out.append(t.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> nonempty_trimmed_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    // Trimming also removes the "\r" of Windows line ends: "a\r\n\n b" gives "a" and "b". The
    // views point into `text`.
    std::string_view line = trim_unicode(text.substr(start, end - start));
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::uint64_t> all_clip_ids(std::span<const model::Track> tracks) {
  std::vector<std::uint64_t> out;
  for (const auto& t : tracks) {
    // Every playlist is searched, not just the active one.
    for (const auto& p : t.playlists) {
      for (const auto& c : p.clips) out.push_back(c.id);
    }
  }
  return out;
}

tl::expected<std::vector<const model::Source*>, CommandError> lookup_named_sources(
    const std::set<std::uint64_t>& ids, std::span<const model::Source> sources) {
  std::vector<const model::Source*> out;
  // One missing id fails the whole lookup. The set makes the result unique and ascending by id.
  for (std::uint64_t id : ids) {
    auto it = std::find_if(sources.begin(), sources.end(), [&](const model::Source& s) { return s.id == id; });
    if (it == sources.end()) {
      return tl::unexpected(CommandError::bad_params("clip.clear", fmt::format("no audio file with id {}", id)));
    }
    // The pointers lead into the caller's storage and hold only while that is not resized or
    // reordered.
    out.push_back(&*it);
  }
  return out;
}

std::vector<std::uint64_t> clip_ids_using_source(std::span<const model::Track> tracks, std::uint64_t source) {
  std::vector<std::uint64_t> out;
  for (const auto& t : tracks) {
    for (const auto& p : t.playlists) {
      for (const auto& c : p.clips) {
        // The is_audio test must come first, or audio_source would throw on other clips.
        if (is_audio(c) && audio_source(c) == source) out.push_back(c.id);
      }
    }
  }
  return out;
}

std::vector<std::uint64_t> clear_clip_id_list(const std::set<std::uint64_t>& clips,
                                              const std::set<std::uint64_t>& sources,
                                              std::span<const model::Track> tracks) {
  std::vector<std::uint64_t> out(clips.begin(), clips.end());
  for (std::uint64_t s : sources) {
    auto users = clip_ids_using_source(tracks, s);
    // Ids may repeat: a clip named directly that also uses a named source appears twice.
    out.insert(out.end(), users.begin(), users.end());
  }
  return out;
}

void remove_clips_in_id_set(std::vector<model::Clip>& clips, const std::set<std::uint64_t>& ids) {
  std::erase_if(clips, [&](const model::Clip& c) { return ids.count(c.id) != 0; });
}

void remove_sources_in_id_set(std::vector<model::Source>& sources, const std::set<std::uint64_t>& ids) {
  // Clips that refer to a removed source are left as they are.
  std::erase_if(sources, [&](const model::Source& s) { return ids.count(s.id) != 0; });
}

void remove_trim_lanes(std::vector<model::AutomationLane>& lanes) {
  model::AutoParam trim = model::AutoParam::trim();
  // The whole parameter is compared here, while remove_volume_lanes looks at the tag alone.
  std::erase_if(lanes, [&](const model::AutomationLane& l) { return l.param == trim; });
}

void remove_volume_lanes(std::vector<model::AutomationLane>& lanes) {
  std::erase_if(lanes, [](const model::AutomationLane& l) { return l.param.tag == model::AutoParam::Tag::Volume; });
}

std::vector<model::AutomationPoint> automation_points_in_range(std::span<const model::AutomationPoint> points,
                                                               Range64 range) {
  std::vector<model::AutomationPoint> out;
  for (const auto& p : points) {
    // With the range 100 to 200, a point at 100 is taken and one at 200 is not.
    if (range.first <= p.at && p.at < range.second) out.push_back(p);
  }
  return out;
}

std::vector<model::AutomationPoint> automation_points_in_range_rebased(std::span<const model::AutomationPoint> points,
                                                                       Range64 range, std::int64_t base) {
  auto out = automation_points_in_range(points, range);
  // `base` is independent of the range: a point at 150 with base 100 becomes 50. The difference
  // must fit in an int64; collect_lane_points_for_move saturates instead.
  for (auto& p : out) p.at -= base;
  return out;
}

void collect_lane_points_for_move(std::span<const model::AutomationPoint> points, const model::AutoParam& param,
                                  Range64 range, std::int64_t base, std::vector<LanePointMove>& out) {
  for (const auto& p : points) {
    if (range.first <= p.at && p.at < range.second) {
      std::int64_t rel;
      if (__builtin_sub_overflow(p.at, base, &rel)) {
        // Subtraction overflows only when the signs differ, so the sign of base tells the
        // direction: a negative base runs past the maximum, a positive one past the minimum.
        rel = base < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
      }
      out.push_back(LanePointMove{param, rel, p.value});
    }
  }
}

std::vector<model::AutoParam> automation_params_for_all(std::span<const model::AutomationLane> lanes, bool pan_only) {
  using Tag = model::AutoParam::Tag;
  std::vector<model::AutoParam> out;
  for (const auto& l : lanes) {
    // Disabled lanes and both kinds of mute are left out whatever pan_only says; pan_only then
    // narrows the rest to pan.
    if (!l.enabled || l.param.tag == Tag::Mute || l.param.tag == Tag::SendMute) continue;
    if (pan_only && l.param.tag != Tag::Pan) continue;
    out.push_back(l.param);
  }
  return out;
}

}  // namespace ostrel::engine
