/*
 * Answers read-only questions about tracks, clips, groups and media from values the caller passes
 * in. The functions keep no state between calls and return fresh results; the take planner and the
 * movie checks also look at the disk. Absent data is handled differently from function to
 * function, as a default value, a skipped entry or an empty optional, so check which one applies
 * before relying on a result. Several overflow-prone steps use checked builtins or sat_sub instead
 * of plain arithmetic.
 */
#include "ostrel/engine/queries.hpp"
#include "ostrel/platform/saturating.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <variant>

#include "ostrel/engine/checked.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/media_path.hpp"
#include "ostrel/timebase/tempo_map.hpp"

namespace ostrel::engine {

namespace fs = std::filesystem;

namespace {

using platform::sat_sub;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// A plain decimal number: digits only, no sign, no leading zero.
std::optional<std::uint64_t> plain_decimal(std::string_view s) {
  // The leading-zero rule also refuses "0" itself, so a returned value is at least 1 and has
  // exactly one spelling.
  if (s.empty() || s.front() == '0') return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

// MIDI and instrument tracks hold the same material.
int move_kind(model::TrackKind kind) {
  // Kinds with equal numbers can exchange clips. The -1 for other kinds means no exchange at all,
  // so callers must test for a negative value before comparing two results, or two unsupported
  // kinds would match.
  switch (kind) {
    case model::TrackKind::Audio:
      return 0;
    case model::TrackKind::Midi:
    case model::TrackKind::Instrument:
      return 1;
    case model::TrackKind::Video:
      return 2;
    default:
      return -1;
  }
}

// The error_code overload does not throw on a filesystem error but returns false, so a path that
// cannot be examined counts as absent.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// Turns a hardware input name into a zero-based channel: "In 3-4" loses its "In " prefix, is cut
// at the dash to "3", and gives 2. Other route kinds, empty names, non-digits, zero and numbers
// beyond 32 bits all give 0, which is also the answer for "In 1", so callers cannot tell a
// fallback from the first input.
std::uint32_t first_input_channel(const model::Route& input) {
  if (input.kind != model::Route::Kind::Hardware) return 0;
  std::string_view name = input.hardware;
  while (name.starts_with("In ")) name.remove_prefix(3);
  name = name.substr(0, name.find_first_of("- "));
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      return 0;
    }
  }
  if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(n - 1);
}

std::vector<TakeTarget> plan_record_takes(std::span<const model::Track> tracks, std::uint32_t input_channels,
                                               const fs::path& folder, std::uint64_t first_take) {
  std::vector<TakeTarget> out;
  // At least 1, so the modulo below never divides by zero when no inputs are reported.
  const std::uint64_t inputs = std::max<std::uint64_t>(input_channels, 1);
  for (const auto& t : tracks) {
    if (!t.mixer.record_arm || t.kind != model::TrackKind::Audio || t.inactive) continue;
    TakeTarget target;
    target.track = t.id;
    const std::uint64_t first = first_input_channel(t.mixer.input);
    const std::uint32_t channels = t.format.channels();
    for (std::uint32_t j = 0; j < channels; ++j) {
      // Channels past the last input wrap round to the first: with 4 inputs, a stereo track
      // starting at channel 3 records from 3 and 0.
      std::uint64_t ch = first + j;  // both well below 2^33: no overflow
      target.inputs.push_back(static_cast<std::uint32_t>(ch % inputs));
    }
    // This path stands unless the search below finds a free one.
    target.path = take_file_path(folder, t, first_take);
    std::uint64_t last = 0;
    // When the end of the try range would overflow, the search is skipped and the first take's
    // path is kept.
    if (!__builtin_add_overflow(first_take, kTakeNumberTries, &last)) {
      for (std::uint64_t n = first_take; n < last; ++n) {
        fs::path candidate = take_file_path(folder, t, n);
        if (!file_exists(candidate)) {
          target.path = std::move(candidate);
          break;
        }
      }
    }
    out.push_back(std::move(target));
  }
  return out;
}

Json collect_track_offsets(std::span<const model::Track> tracks, const std::map<std::string, double>& values) {
  Json out = Json::array();
  for (const auto& t : tracks) {
    if (t.kind != model::TrackKind::Midi && t.kind != model::TrackKind::Instrument) continue;
    double offset = 0.0;
    auto it = values.find(fmt::format("midi.offset.{}", t.id));
    // A stored NaN or infinity is reported as 0, since JSON has no number for either.
    if (it != values.end() && std::isfinite(it->second)) offset = it->second;
    Json o = Json::object();
    o["track"] = t.id;
    o["name"] = t.name;
    o["offset"] = offset;
    out.push_back(std::move(o));
  }
  return out;
}

// Does a single expansion step through active groups that have edit set. With groups {1,2} and
// {2,3} and ids {1}, the result is 1 and 2; 3 appears only if the result is fed back in. Ids
// outside such groups are not echoed, and a member of two matching groups is listed twice.
std::vector<std::uint64_t> group_members_next(std::span<const model::Group> groups,
                                              std::span<const std::uint64_t> ids) {
  std::vector<std::uint64_t> out;
  for (const auto& g : groups) {
    if (!g.active || !g.edit) continue;
    bool holds = std::any_of(g.members.begin(), g.members.end(),
                             [&](std::uint64_t m) { return std::find(ids.begin(), ids.end(), m) != ids.end(); });
    if (holds) out.insert(out.end(), g.members.begin(), g.members.end());
  }
  return out;
}

std::vector<std::pair<std::string, double>> clip_fx_entries_next(std::span<const model::Clip> clips,
                                                                 const std::map<std::string, double>& values) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& c : clips) {
    // The closing dot keeps clip 1 from also matching the keys of clip 12. Because the map is
    // sorted, the keys sharing a prefix are adjacent, and the scan can stop at the first mismatch.
    const std::string prefix = fmt::format("clip_fx.{}.", c.id);
    for (auto it = values.lower_bound(prefix); it != values.end() && it->first.starts_with(prefix); ++it) {
      out.emplace_back(it->first, it->second);
    }
  }
  return out;
}

// Pairs each track holding selected clips with the track `offset` rows away in the shown order.
// With shown tracks 5, 7, 9 and offset 1, a clip on 7 gives (7, 9), while a clip on 9 has nowhere
// to go. One impossible move makes the whole result nullopt, so a selection moves completely or
// not at all; an empty vector means nothing was selected on these tracks.
std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> selected_clips_by_track_next(
    std::span<const model::Track> tracks, const std::unordered_set<std::uint64_t>& clips,
    std::span<const std::uint64_t> shown, std::int64_t offset) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (clips.empty()) return out;
  for (const auto& t : tracks) {
    auto held = active_clips(t);
    if (std::none_of(held.begin(), held.end(), [&](const model::Clip& c) { return clips.count(c.id) > 0; })) continue;
    auto at = std::find(shown.begin(), shown.end(), t.id);
    // A selected clip on a track that is not shown has no row to count from, so the whole move is
    // refused.
    if (at == shown.end()) return std::nullopt;
    const auto i = static_cast<std::int64_t>(at - shown.begin());
    std::int64_t target = 0;
    if (__builtin_add_overflow(i, offset, &target) || target < 0 || target >= static_cast<std::int64_t>(shown.size())) {
      return std::nullopt;
    }
    const std::uint64_t dest_id = checked_at(shown, static_cast<std::size_t>(target), "the shown tracks");
    const model::Track* dest = nullptr;
    for (const auto& d : tracks) {
      if (d.id == dest_id) {
        dest = &d;
        break;
      }
    }
    if (!dest || move_kind(dest->kind) < 0 || move_kind(dest->kind) != move_kind(t.kind)) return std::nullopt;
    out.emplace_back(t.id, dest->id);
  }
  return out;
}

// Skips unknown ids and clips locked for editing or time. `initial` is also an upper limit: a clip
// starting at or after its position never replaces it, and between equal starts the earlier id in
// the list wins.
EarliestClip earliest_clip_start(std::span<const std::uint64_t> ids, const model::Session& session,
                                 EarliestClip initial) {
  EarliestClip best = initial;
  for (std::uint64_t id : ids) {
    const model::Clip* c = session.find_clip(id);
    if (!c || c->edit_locked || c->time_locked) continue;
    if (c->start < best.position) best = {c->start, c};
  }
  return best;
}

// Clips are chosen by where they start, not where they end, so an overlapping clip counts too: for
// a reference at 100, a clip from 50 to 120 gives 120. `initial` is the lowest possible result.
std::int64_t latest_end_before(std::span<const model::Clip> clips, const model::Clip& reference, std::uint64_t excluded,
                               std::int64_t initial) {
  std::int64_t out = initial;
  for (const auto& c : clips) {
    if (c.id == excluded || c.start >= reference.start) continue;
    out = std::max(out, c.end());
  }
  return out;
}

// The mirror of latest_end_before. Clips that start exactly with the reference are ignored by both
// functions.
std::int64_t earliest_start_after(std::span<const model::Clip> clips, const model::Clip& reference,
                                  std::uint64_t excluded, std::int64_t initial) {
  std::int64_t out = initial;
  for (const auto& c : clips) {
    if (c.id == excluded || c.start <= reference.start) continue;
    out = std::min(out, c.start);
  }
  return out;
}

// For each clip, in input order, gives the media left after the clip's end: 1000 frames with
// offset 200 and length 500 leave 300. A clip with other content, or whose source is not in the
// session, still gets an entry, with room 0.
std::vector<std::pair<std::uint64_t, std::int64_t>> media_room_after_clips(std::span<const model::Clip> clips,
                                                                           const model::Session& session) {
  std::vector<std::pair<std::uint64_t, std::int64_t>> out;
  out.reserve(clips.size());
  for (const auto& c : clips) {
    std::int64_t room = 0;
    if (const auto* audio = std::get_if<model::AudioContent>(&c.content)) {
      if (const model::Source* src = session.source_by_id(audio->source)) {
        auto frames =
            static_cast<std::int64_t>(std::min<std::uint64_t>(src->frames, static_cast<std::uint64_t>(kI64Max)));
        room = sat_sub(sat_sub(frames, audio->offset), c.length);
      }
    } else if (const auto* video = std::get_if<model::VideoContent>(&c.content)) {
      if (const model::VideoSource* movie = session.video_by_id(video->source)) {
        double seconds = movie->duration;
        // Negative durations become 0 and huge or infinite ones are capped before scaling. At
        // 48,000 Hz the cap gives 480,000,000,000 samples, well inside 64 bits.
        if (!std::isnan(seconds)) seconds = std::clamp(seconds, 0.0, 10'000'000.0);
        std::int64_t total = timebase::round_to_i64(seconds * static_cast<double>(session.sample_rate));
        room = sat_sub(sat_sub(total, video->offset), c.length);
      }
    }
    out.emplace_back(c.id, room);
  }
  return out;
}

// Returns the span edges that do not lie inside a cover. With a cover from 10 to 20, the span 5 to
// 15 yields only 5. Results follow the order of the spans, unsorted and with duplicates kept.
std::vector<std::int64_t> next_range_boundary(std::span<const std::pair<std::int64_t, std::int64_t>> spans,
                                              std::span<const std::int64_t> cover_starts,
                                              std::span<const std::int64_t> cover_ends) {
  // Starts and ends are paired by index, so surplus entries in the longer list are ignored.
  const std::size_t covers = std::min(cover_starts.size(), cover_ends.size());
  auto covered = [&](std::int64_t x) {
    auto first = cover_starts.begin();
    // Finds the last cover starting strictly before x and tests only that one. The starts must
    // therefore be sorted, and an earlier, longer cover that encloses it would go unnoticed. Both
    // edges are exclusive: for 10 to 20, neither 10 nor 20 is covered.
    auto it = std::lower_bound(first, first + static_cast<std::ptrdiff_t>(covers), x);
    if (it == first) return false;
    const auto k = static_cast<std::size_t>(it - first) - 1;
    return checked_at(cover_ends, k, "the cover ends") > x;
  };
  std::vector<std::int64_t> out;
  for (const auto& [start, end] : spans) {
    if (!covered(start)) out.push_back(start);
    if (!covered(end)) out.push_back(end);
  }
  return out;
}

// Collects the numbers already taken by files named prefix, number, ".wav". The exact path stands
// for number 1, so numbered names count only from 2: with prefix "Kick_", "Kick_7.wav" adds 7,
// while "Kick_1.wav" and "Kick_07.wav" add nothing.
std::set<std::uint64_t> used_file_numbers(std::span<const model::Source> sources, std::string_view exact,
                                          std::string_view prefix) {
  std::set<std::uint64_t> used;
  for (const auto& s : sources) {
    std::string_view path = s.path;
    if (path == exact) used.insert(1);
    // The 4 is the length of ".wav"; the strict comparison leaves at least one character for the
    // number and keeps the subtraction below from wrapping.
    if (path.size() > prefix.size() + 4 && path.starts_with(prefix) && path.ends_with(".wav")) {
      auto n = plain_decimal(path.substr(prefix.size(), path.size() - prefix.size() - 4));
      if (n && *n >= 2) used.insert(*n);
    }
  }
  return used;
}

// The result runs parallel to `sources`, so index i answers for source i. A path missing from
// `counts` is treated as not shared.
std::vector<bool> shared_source_paths(std::span<const model::Source> sources,
                                      const std::map<std::string, std::uint64_t, std::less<>>& counts) {
  std::vector<bool> out;
  out.reserve(sources.size());
  for (const auto& s : sources) {
    auto it = counts.find(s.path);
    out.push_back(it != counts.end() && it->second > 1);
  }
  return out;
}

// A movie's stored path (the byte form too, relative ones against the
// session's folder) names a file that is there.
bool movie_file_found(std::string_view stored, const std::optional<fs::path>& base) {
  auto path = resolve_media_path(stored, base.value_or(fs::path()));
  return path && path_is_file_checked(*path);
}

std::optional<std::string> video_offline_reason(const model::VideoSource& video) { return video.offline; }

// Makes one object per movie, including movies no clip uses. The clip count covers only what
// active_clips returns for each track, and the tracks are scanned again for each movie.
Json video_entry_to_json(const model::Session& session) {
  Json out = Json::array();
  for (const auto& v : session.videos) {
    std::uint64_t clips = 0;
    for (const auto& t : session.tracks) {
      for (const auto& c : active_clips(t)) {
        const auto* video = std::get_if<model::VideoContent>(&c.content);
        if (video && video->source == v.id) ++clips;
      }
    }
    auto offline = video_offline_reason(v);
    Json o = Json::object();
    o["id"] = v.id;
    o["name"] = v.name;
    o["path"] = v.path;
    o["width"] = v.width;
    o["height"] = v.height;
    o["codec"] = v.codec;
    o["frame_rate"] = number_or_null(v.frame_rate);
    o["duration"] = number_or_null(v.duration);
    o["clips"] = clips;
    // The disk is not consulted for a movie already marked offline, so `file_found` is false for
    // it even if the file is there.
    o["file_found"] = !offline && movie_file_found(v.path, session.base_dir);
    o["offline"] = offline ? Json(*offline) : Json(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace ostrel::engine
