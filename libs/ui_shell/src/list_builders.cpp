/*
 * Turns session, plug-in and preset data into the flat lists that the window shows or acts on:
 * ids, names, rows and pointers. The functions keep no state between calls; each builds a new
 * vector or map, or filters or sorts the one it is given. Text filters share one rule: the query
 * must already have gone through lowercase_text, because only the candidate is lowered while
 * matching. Lists of pointers or string views refer to the source data, so they last no longer
 * than that data stays in place.
 */
#include "ostrel/ui_shell/list_builders.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "ostrel/dsp/catalog.hpp"

namespace ostrel::ui_shell {

namespace {

// A linear scan, so a caller that tests every track against a list pays for both lengths
// multiplied.
bool contains_id(std::span<const std::uint64_t> ids, std::uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The ids come out in track order, whatever order the lists consulted by the predicate have.
std::vector<std::uint64_t> track_ids_where(std::span<const model::Track> tracks, auto pred) {
  std::vector<std::uint64_t> out;
  out.reserve(4);
  for (const auto& t : tracks)
    if (pred(t)) out.push_back(t.id);
  return out;
}

// Returns null for an id that no track has, which callers must expect of a folder reference.
const model::Track* find_track(std::span<const model::Track> tracks, std::uint64_t id) {
  for (const auto& t : tracks)
    if (t.id == id) return &t;
  return nullptr;
}

// A track without an active playlist gives an empty span, so callers can loop without a check.
std::span<const model::Clip> active_clips(const model::Track& t) {
  const model::Playlist* p = t.active();
  return p ? std::span<const model::Clip>(p->clips) : std::span<const model::Clip>();
}

// A stable sort by a key computed once per element.
template <class T, class KeyFn>
void sort_by_key(std::vector<T>& items, KeyFn key_of) {
  using Key = decltype(key_of(items.front()));
  // Returns before any element is read. The front() in the alias above is never evaluated, so an
  // empty vector is fine there too.
  if (items.size() < 2) return;
  // Pairs each key with its old position, so that the sort moves these small pairs and the
  // comparisons never build a key again.
  std::vector<std::pair<Key, std::size_t>> keyed;
  keyed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keyed.emplace_back(key_of(items[i]), i);
  std::sort(keyed.begin(), keyed.end());  // the position breaks ties
  std::vector<T> out;
  out.reserve(items.size());
  // Each position occurs once in keyed, so no item is moved from twice.
  for (auto& k : keyed) out.push_back(std::move(items[k.second]));
  items = std::move(out);
}

}  // namespace

// ---- Text search ----

std::string lowercase_text(std::string_view text) {
  // Any byte from 0x80 up belongs to a multi-byte UTF-8 character, which needs the Unicode path
  // below.
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  std::string out;
  if (ascii) {
    out.assign(text);
    // Pure ASCII skips ICU: 'Q' is 16 past 'A' and becomes 'q', 16 past 'a'. Digits and
    // punctuation stay as they are.
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

// An empty query matches everything. The query is not lowered here, so "EQ" would never match,
// while "eq" finds "Channel EQ".
bool contains_ignore_case(std::string_view lowered_query, std::string_view candidate) {
  if (lowered_query.empty()) return true;
  return lowercase_text(candidate).find(lowered_query) != std::string::npos;
}

// ---- Track id lists ----

std::vector<std::uint64_t> all_track_ids(std::span<const model::Track> tracks) {
  return track_ids_where(tracks, [](const model::Track&) { return true; });
}

// Leaves out hidden and video tracks only. Folder state is not looked at, so a track inside a
// closed folder stays in the list.
std::vector<std::uint64_t> shown_track_ids_without_video(std::span<const model::Track> tracks) {
  return track_ids_where(tracks, [](const model::Track& t) { return !t.hidden && t.kind != model::TrackKind::Video; });
}

std::vector<std::uint64_t> mix_window_track_ids(std::span<const model::Track> tracks) {
  return shown_track_ids_without_video(tracks);
}

std::vector<std::uint64_t> mix_tracks(const model::Session& session) {
  return shown_track_ids_without_video(session.tracks);
}

// A track shows when it is not hidden itself and every folder found above it is open. For a track
// in open folder A inside closed folder B, the first step passes A and the second returns false at
// B. Only the open state of the parents counts here, not their hidden flag.
bool folder_visible(std::span<const model::Track> tracks, const model::Track& track) {
  if (track.hidden) return false;
  const model::Track* current = &track;
  // The limit ends the walk if folders refer to each other in a circle; the track then counts as
  // visible.
  for (int level = 0; level < kFolderWalkLimit && current->folder && !tracks.empty(); ++level) {
    const model::Track* parent = find_track(tracks, *current->folder);
    // A reference to a folder that is not in the list does not hide the track.
    if (parent == nullptr) return true;
    if (!parent->folder_open) return false;
    current = parent;
  }
  return true;
}

std::vector<std::uint64_t> folder_visible_track_ids(std::span<const model::Track> tracks) {
  return track_ids_where(tracks, [&](const model::Track& t) { return folder_visible(tracks, t); });
}

// ---- Plug-in browser ----

void filter_plugin_rows(std::vector<PluginBrowserRow>& rows, std::string_view lowered_query) {
  // A row stays when either its name or its vendor matches, so a row is erased only if both fail.
  std::erase_if(rows, [&](const PluginBrowserRow& r) {
    return !contains_ignore_case(lowered_query, r.name) && !contains_ignore_case(lowered_query, r.vendor);
  });
}

void sort_browser_rows(std::vector<PluginBrowserRow>& rows) {
  // The format breaks ties between equal names, so one plug-in offered in several formats keeps a
  // fixed order.
  sort_by_key(rows, [](const PluginBrowserRow& r) { return std::make_pair(lowercase_text(r.name), std::string(r.format)); });
}

void sort_catalogue_by_vendor(std::vector<PluginCatalogueEntry>& entries) {
  // The vendor comes first, so entries of one vendor end up together, sorted by name within it.
  sort_by_key(entries, [](const PluginCatalogueEntry& e) {
    return std::make_pair(lowercase_text(e.vendor), lowercase_text(e.name));
  });
}

// Compares each vendor only with the last one taken, so the entries must arrive grouped by vendor,
// as sort_catalogue_by_vendor leaves them.
std::vector<std::string> distinct_vendors(std::span<const PluginCatalogueEntry> sorted_entries) {
  std::vector<std::string> out;
  for (const auto& e : sorted_entries)
    if (out.empty() || out.back() != e.vendor) out.push_back(e.vendor);
  return out;
}

// The pointers refer to the entries of BUILTIN_PLUGINS itself; sorting moves the pointers, not the
// descriptors.
std::vector<const dsp::PluginDescriptor*> builtin_plugins_matching(bool instrument, std::string_view lowered_search) {
  std::vector<const dsp::PluginDescriptor*> out;
  for (const auto& d : dsp::BUILTIN_PLUGINS)
    if (d.is_instrument == instrument && contains_ignore_case(lowered_search, d.name)) out.push_back(&d);
  sort_by_lowercase_name(out);
  return out;
}

void sort_by_lowercase_name(std::vector<const dsp::PluginDescriptor*>& descriptors) {
  sort_by_key(descriptors, [](const dsp::PluginDescriptor* d) { return lowercase_text(d->name); });
}

// ---- Busses and names ----

std::vector<std::string> bus_name_copies(std::span<const model::Bus> busses) {
  std::vector<std::string> out;
  out.reserve(busses.size());
  for (const auto& b : busses) out.push_back(b.name);
  return out;
}

// The views point into the caller's strings, so the names must outlive the result and stay
// unchanged.
std::vector<std::string_view> names_matching(std::span<const std::string> names, std::string_view lowered_search) {
  std::vector<std::string_view> out;
  for (const auto& n : names)
    if (contains_ignore_case(lowered_search, n)) out.push_back(n);
  return out;
}

// Keeps the order of the busses. The pointers become invalid if the bus storage is reallocated.
std::vector<const model::Bus*> busses_matching(std::span<const model::Bus> busses, std::string_view lowered_search) {
  std::vector<const model::Bus*> out;
  for (const auto& b : busses)
    if (contains_ignore_case(lowered_search, b.name)) out.push_back(&b);
  return out;
}

// ---- Presets ----

std::map<std::string, double> preset_params_for_plugin(const nlohmann::json& params,
                                                       std::span<const dsp::ParamInfo> descriptions) {
  std::map<std::string, double> out;
  if (!params.is_object()) return out;
  for (auto it = params.begin(); it != params.end(); ++it) {
    const std::string& key = it.key();
    const bool known = std::any_of(descriptions.begin(), descriptions.end(),
                                   [&](const dsp::ParamInfo& p) { return p.id == key; });
    // Skips keys that the plug-in does not describe and values that are not numbers. One bad entry
    // does not reject the rest of the preset, and integers are accepted as doubles.
    if (!known || !it.value().is_number()) continue;
    const double v = it.value().get<double>();
    // Infinities and NaN are dropped, so callers receive finite values only.
    if (!std::isfinite(v)) continue;
    out[key] = v;
  }
  return out;
}

std::optional<std::string> preset_name(const std::filesystem::path& entry) {
  const std::string file = entry.filename().string();
  std::string stem = file;
  const auto dot = file.rfind('.');
  // Cuts at the last dot only: "Warm.Pad.json" gives "Warm.Pad". A dot in first place is kept,
  // since cutting there would leave an empty name.
  if (dot != std::string::npos && dot != 0) stem = file.substr(0, dot);
  // Only valid UTF-8 names are shown.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(stem.data());
  const auto n = static_cast<std::int32_t>(stem.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    // Moves i past the sequence it reads, so the loop always ends, and makes c negative when the
    // bytes are not valid UTF-8.
    U8_NEXT(bytes, i, n, c);
    if (c < 0) return std::nullopt;
  }
  return stem;
}

// A folder that is missing or cannot be read gives an empty list, because the error_code overloads
// report failure without throwing. Names come in directory order, which is unspecified, so a
// caller that needs an order must sort them.
std::vector<std::string> preset_names_in_folder(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (auto name = preset_name(it->path())) out.push_back(std::move(*name));
  return out;
}

// ---- Sampler markers ----

std::vector<SamplerMarker> sampler_markers(bool loop, std::uint32_t start_color, std::uint32_t loop_color,
                                           const std::function<float(std::string_view)>& value_of) {
  struct Row {
    std::string_view name;
    bool loop_marker;
  };
  static constexpr Row kTable[] = {{"start", false}, {"loop_start", true}, {"loop_end", true}};
  std::vector<SamplerMarker> out;
  for (const auto& row : kTable) {
    // Without looping only the start marker is left; with it there are three, in table order.
    if (row.loop_marker && !loop) continue;
    SamplerMarker m;
    m.name = row.name;
    // The last case covers loop_end, so a new table row would also get 'E' unless it is handled
    // here.
    m.label = row.name == "loop_start" ? 'L' : row.name == "start" ? 'S' : 'E';
    m.color = row.name == "start" ? start_color : loop_color;
    // Calling an empty std::function would throw, so a missing callback gives 0 instead.
    m.value = value_of ? value_of(row.name) : 0.0f;
    out.push_back(m);
  }
  return out;
}

// ---- Tracks, clips and selections ----

std::vector<std::uint64_t> collect_selected_ids(std::span<const std::uint64_t> display, std::size_t anchor,
                                                std::size_t target, std::span<const std::uint64_t> selection) {
  // Returns the ids between the two rows that are not selected yet, not the whole range. With rows
  // 10, 20, 30, 40, anchor 3, target 1 and 30 already selected, the result is 20 and 40.
  std::vector<std::uint64_t> out;
  if (display.empty()) return out;
  std::size_t lo = std::min(anchor, target), hi = std::max(anchor, target);
  // Only the upper end is clamped. If both positions lie past the last row, lo stays above hi and
  // the loop does not run.
  hi = std::min(hi, display.size() - 1);
  for (std::size_t i = lo; i <= hi; ++i) {
    const std::uint64_t id = display[i];
    if (!contains_id(selection, id) && !contains_id(out, id)) out.push_back(id);
  }
  return out;
}

std::optional<std::size_t> nearest_selected_position(std::span<const std::uint64_t> display, std::size_t target,
                                                     std::span<const std::uint64_t> selection) {
  std::optional<std::size_t> best;
  std::size_t best_distance = 0;
  for (std::size_t i = 0; i < display.size(); ++i) {
    if (!contains_id(selection, display[i])) continue;
    // Subtracts the smaller from the larger, because these are unsigned and a negative difference
    // would wrap to a huge distance.
    const std::size_t d = i > target ? i - target : target - i;
    // The strict comparison keeps the earlier row on a tie: for target 5 with rows 3 and 7
    // selected, both are 2 away and row 3 wins.
    if (!best || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

std::vector<std::uint64_t> target_track_ids(std::span<const std::uint64_t> explicit_ids, bool extend,
                                            bool use_selection, const model::Session& session) {
  const auto& selected = session.edit.selected_tracks;
  // Explicit ids always count. With extend they are joined by the selected tracks or, when
  // use_selection is off, by every track visible through its folders. The result follows session
  // order, and explicit ids that the session does not have drop out.
  return track_ids_where(session.tracks, [&](const model::Track& t) {
    if (contains_id(explicit_ids, t.id)) return true;
    if (!extend) return false;
    if (use_selection) return contains_id(selected, t.id);
    return folder_visible(session.tracks, t);
  });
}

std::vector<const model::Track*> unhidden_tracks(std::span<const model::Track> tracks) {
  std::vector<const model::Track*> out;
  for (const auto& t : tracks)
    if (!t.hidden) out.push_back(&t);
  return out;
}

std::vector<const model::Clip*> movable_selected_clips_on_track(const model::Track& track,
                                                                const std::unordered_set<std::uint64_t>& selected) {
  // Looks only at the active playlist, and either lock is enough to leave a clip out. The pointers
  // go into the playlist's own clips, so they must be used before that list changes.
  std::vector<const model::Clip*> out;
  for (const auto& c : active_clips(track))
    if (selected.count(c.id) && !c.edit_locked && !c.time_locked) out.push_back(&c);
  return out;
}

std::vector<ClipSpanRow> movable_selected_clip_spans(std::span<const model::Track> tracks,
                                                     const std::unordered_set<std::uint64_t>& selected) {
  // Uses the same test as movable_selected_clips_on_track but copies track id, start and length,
  // so the rows stay usable after the clips change.
  std::vector<ClipSpanRow> out;
  for (const auto& t : tracks)
    for (const auto& c : active_clips(t))
      if (selected.count(c.id) && !c.edit_locked && !c.time_locked) out.push_back({t.id, c.start, c.length});
  return out;
}

std::vector<std::int64_t> clip_boundaries_of_tracks(const model::Session& session) {
  // Neither sorted nor freed of repeats: clips over 0 to 100 and 100 to 200 give 0, 100, 100, 200.
  std::vector<std::int64_t> out;
  for (const auto& t : session.tracks) {
    if (!contains_id(session.edit.selected_tracks, t.id)) continue;
    for (const auto& c : active_clips(t)) {
      out.push_back(c.start);
      out.push_back(c.end());
    }
  }
  return out;
}

std::vector<std::size_t> notes_in_rect(const NoteRectQuery& q, std::span<const model::Note> notes) {
  // Note ends saturate, so a note at the far end of the tick range still
  // ends after it starts.
  const auto end_of = [](const model::Note& n) {
    // Compares by subtraction, because adding start and length first could overflow before the
    // check.
    return n.length > std::numeric_limits<std::int64_t>::max() - n.start ? std::numeric_limits<std::int64_t>::max()
                                                                          : n.start + n.length;
  };
  const auto x_of = [&](std::int64_t tick) {
    // Works in double and narrows at the end, since a float cannot hold large tick numbers
    // exactly.
    return static_cast<float>(static_cast<double>(q.origin_x) + static_cast<double>(tick) * q.pixels_per_tick);
  };
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const auto& n = notes[i];
    // Rows are 9 pixels high with pitch 127 at the top, so pitch 60 starts 67 rows, or 603 pixels,
    // below the origin before scrolling.
    const float top = q.origin_y + static_cast<float>(127 - static_cast<int>(n.pitch)) * 9.0f - q.scroll_y;
    const float x0 = x_of(n.start);
    const float x1 = x_of(end_of(n));
    // Edges that merely touch count as a hit, so a note of zero length can still be caught. The
    // test expects left not above right and top not above bottom.
    if (q.bottom >= top && q.right >= x0 && x1 >= q.left && top + 9.0f >= q.top) out.push_back(i);
  }
  return out;
}

std::vector<std::string_view> clip_names_by_ids(const model::Session& session,
                                                const std::unordered_set<std::uint64_t>& ids) {
  // Every playlist, not only the active one: removing clips by id takes
  // them from whichever playlist holds them, and the prompt names them all.
  std::vector<std::string_view> out;
  // Names follow track, playlist and clip order, not the order of the ids, and are views into the
  // session.
  for (const auto& t : session.tracks)
    for (const auto& p : t.playlists)
      for (const auto& c : p.clips)
        if (ids.count(c.id)) out.push_back(c.name);
  return out;
}

std::vector<const model::Source*> sources_by_ids(const model::Session& session, std::span<const std::uint64_t> ids) {
  std::vector<const model::Source*> out;
  // Follows the order of the ids, repeats included, and skips those without a source.
  for (std::uint64_t id : ids)
    if (const model::Source* s = session.source_by_id(id)) out.push_back(s);
  return out;
}

std::vector<std::pair<std::uint64_t, std::string>> folder_targets(std::span<const model::Track> tracks,
                                                                  std::span<const std::uint64_t> acting) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  // Folders among the acting tracks are left out, so a folder is not offered as a target for
  // itself.
  for (const auto& t : tracks)
    if (t.kind == model::TrackKind::Folder && !contains_id(acting, t.id)) out.emplace_back(t.id, t.name);
  return out;
}

std::vector<TrackChecklistRow> track_checklist_rows(std::span<const model::Track> tracks,
                                                    std::span<const std::uint64_t> checked) {
  std::vector<TrackChecklistRow> out;
  out.reserve(tracks.size());
  for (const auto& t : tracks) out.push_back({t.name, t.id, contains_id(checked, t.id)});
  return out;
}

std::vector<std::uint64_t> checked_ids(std::span<const TrackChecklistRow> rows) {
  std::vector<std::uint64_t> out;
  for (const auto& r : rows)
    if (r.checked) out.push_back(r.id);
  return out;
}

std::vector<GroupRow> group_rows(std::span<const model::Group> groups) {
  std::vector<GroupRow> out;
  out.reserve(groups.size());
  for (const auto& g : groups) out.push_back({g.name, g.id, g.letter, g.active, g.color});
  return out;
}

std::vector<std::uint64_t> ids_with_extra(std::span<const std::uint64_t> selected, std::uint64_t extra) {
  std::vector<std::uint64_t> out(selected.begin(), selected.end());
  // Appended without looking for it in selected, so an id already there appears twice.
  out.push_back(extra);
  return out;
}

std::vector<std::uint64_t> row_ids_in_range(std::span<const std::uint64_t> row_ids, std::size_t a, std::size_t b) {
  std::vector<std::uint64_t> out;
  if (row_ids.empty()) return out;
  // Takes the rows in either order and clamps the upper one: 5 and 1 on a list of four give rows 1
  // to 3. Unlike collect_selected_ids, it keeps ids that are already selected.
  const std::size_t lo = std::min(a, b), hi = std::min(std::max(a, b), row_ids.size() - 1);
  for (std::size_t i = lo; i <= hi; ++i) out.push_back(row_ids[i]);
  return out;
}

// The mark is a session flag named after the track id, such as "object.12" for track 12. A master
// track never counts, even with the flag set.
bool is_object_track(const model::Track& track, const model::Session& session) {
  return track.kind != model::TrackKind::Master && session.edit.has_flag("object." + std::to_string(track.id));
}

std::vector<ObjectTrackRow> object_track_rows(const model::Session& session) {
  std::vector<ObjectTrackRow> out;
  for (const auto& t : session.tracks) {
    if (!is_object_track(t, session)) continue;
    // A track without surround settings still gets a row, and its position keeps the defaults of
    // ObjectTrackRow.
    ObjectTrackRow r{t.name};
    if (t.mixer.surround) {
      r.x = t.mixer.surround->x;
      r.y = t.mixer.surround->y;
      r.z = t.mixer.surround->z;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<EditViewColumn> collect_edit_view_columns(const model::EditState& edit) {
  // This table fixes the order of the columns; the flags only decide which of them appear.
  static constexpr EditViewColumn kColumns[] = {
      {"instruments", "Instruments", "INSTRUMENT", 75}, {"inserts_ae", "Inserts A-E", "INSERTS A-E", 75},
      {"inserts_fj", "Inserts F-J", "INSERTS F-J", 75}, {"sends_ae", "Sends A-E", "SENDS A-E", 75},
      {"sends_fj", "Sends F-J", "SENDS F-J", 75},       {"io", "I/O", "I/O", 94},
      {"comments", "Comments", "COMMENTS", 112},
  };
  // This flag shows every column whatever the single flags say; otherwise each needs its own, such
  // as "edit_view.io".
  const bool all = edit.has_flag("edit_view.all");
  std::vector<EditViewColumn> out;
  for (const auto& c : kColumns)
    if (all || edit.has_flag("edit_view." + std::string(c.key))) out.push_back(c);
  return out;
}

}  // namespace ostrel::ui_shell
