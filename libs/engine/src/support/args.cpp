/*
 * Turns the JSON parameters of a command into typed values: track and clip ids, sample positions,
 * ranges and note lengths. The plain readers, note_length_param among them, answer a missing or
 * mistyped value with a fallback or an empty result. The resolving and parsing functions instead
 * return a bad-parameters error that carries the command name. Those functions look at the
 * explicit parameters first and turn to the session's selection only when none was given, so a
 * wrong value is reported and never quietly replaced by the selection. The session is read here,
 * not changed.
 */
#include "ostrel/engine/args.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// The pointer leads into params, so it is good only while params lives unchanged. A key whose
// value is JSON null still gives a pointer; callers for whom null means absent test is_null
// themselves.
const Json* find(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

CommandError bad(std::string_view command, std::string message) {
  return CommandError::bad_params(std::string(command), std::move(message));
}

// Applied to each position that parse_position_arg returns, so a number that saturated at the
// 64-bit limit comes out as kPositionLimit with its sign kept.
std::int64_t clamp_position(std::int64_t v) { return std::clamp(v, -kPositionLimit, kPositionLimit); }

bool has_track(const model::Session& s, std::uint64_t id) { return s.track_by_id(id) != nullptr; }

}  // namespace

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. NaN gives 0, and infinities land
// on the nearest 64-bit limit.
std::int64_t saturating_round(double v) {
  if (std::isnan(v)) return 0;
  // The bound is 2^63, which a double holds exactly, while the largest int64 has no exact double.
  // Casting a double outside the int64 range is undefined, so both limits must be tested before
  // the cast.
  if (v >= 9223372036854775808.0) return kI64Max;
  if (v <= -9223372036854775808.0) return kI64Min;
  return static_cast<std::int64_t>(std::round(v));
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) { return platform::sat_add(a, b); }

bool param_bool_or(const Json& params, std::string_view key, bool fallback) {
  const Json* v = find(params, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::int64_t param_i64_or(const Json& params, std::string_view key, std::int64_t fallback) {
  const Json* v = find(params, key);
  if (!v) return fallback;
  // Must come before the is_number_integer test, which is also true for unsigned numbers: a value
  // above the int64 maximum would otherwise wrap to a negative one.
  if (v->is_number_unsigned()) {
    std::uint64_t u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Infinity and NaN take the fallback here, not the limit or zero that saturating_round would
    // give.
    return std::isfinite(d) ? saturating_round(d) : fallback;
  }
  return fallback;
}

// The view borrows the string stored in params, so params must outlive it.
std::optional<std::string_view> param_str(const Json& params, std::string_view key) {
  const Json* v = find(params, key);
  if (v && v->is_string()) return std::string_view(v->get_ref<const std::string&>());
  return std::nullopt;
}

// There are three outcomes: an error for a value that names no track, an empty optional when
// nothing was given, and otherwise the id of a track that exists in the session.
tl::expected<std::optional<std::uint64_t>, CommandError> resolve_track_arg(const Engine& engine,
                                                                           std::string_view command,
                                                                           const Json& params, std::string_view key) {
  const Json* v = find(params, key);
  // A null names no track, as an absent key does: the caller's fallback (the
  // selected tracks, for one) applies, as it does for a null `tracks` or `clip`.
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  const model::Session& s = engine.session();
  if (auto uid = json_u64(*v)) {
    std::uint64_t id = *uid;
    if (has_track(s, id)) return std::optional<std::uint64_t>{id};
    return tl::unexpected(bad(command, fmt::format("no track with id {}", id)));
  }
  if (v->is_string()) {
    const auto& name = v->get_ref<const std::string&>();
    if (const model::Track* t = s.track_by_name(name)) return std::optional<std::uint64_t>{t->id};
    return tl::unexpected(bad(command, fmt::format("no track named `{}`", platform::quoted_text(name))));
  }
  return tl::unexpected(bad(command, fmt::format("`{}` must be a track id or name", key)));
}

// `tracks` wins over `track`, and the selection comes last. A given list keeps the caller's order
// and drops repeats: if Bass has id 3, [7, "Bass", 7] gives 7, 3. An empty array gives an empty
// result and does not fall through to the selection.
tl::expected<std::vector<std::uint64_t>, CommandError> resolve_tracks_or_selection(const Engine& engine,
                                                                                   std::string_view command,
                                                                                   const Json& params) {
  const model::Session& s = engine.session();
  const Json* list = find(params, "tracks");
  // A list of another type names nothing: acting on the selection instead
  // would change tracks the caller never named.
  if (list && !list->is_null() && !list->is_array()) {
    return tl::unexpected(bad(command, "`tracks` must be an array of track ids or names"));
  }
  if (list && list->is_array()) {
    std::vector<std::uint64_t> out;
    for (const Json& el : *list) {
      std::optional<std::uint64_t> id;
      if (auto uid = json_u64(el)) {
        if (has_track(s, *uid)) id = *uid;
      } else if (el.is_string()) {
        if (const model::Track* t = s.track_by_name(el.get_ref<const std::string&>())) id = t->id;
      }
      // An unknown id, an unknown name and an element of the wrong type all leave id empty and end
      // here, so one bad element rejects the whole list.
      if (!id) return tl::unexpected(bad(command, fmt::format("unknown track {}", el.dump())));
      if (std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
    }
    return out;
  }
  auto one = resolve_track_arg(engine, command, params, "track");
  if (!one) return tl::unexpected(one.error());
  if (*one) return std::vector<std::uint64_t>{**one};
  return selected_track_ids_in_order(s.tracks, s.edit.selected_tracks);
}

tl::expected<std::vector<std::uint64_t>, CommandError> resolve_tracks_arg(const Engine& engine,
                                                                          std::string_view command,
                                                                          const Json& params) {
  auto r = resolve_tracks_or_selection(engine, command, params);
  // Catches both an empty `tracks` array and an empty selection. Errors from the resolver pass
  // through unchanged.
  if (r && r->empty()) return tl::unexpected(bad(command, "no tracks: pass `track`/`tracks` or select tracks"));
  return r;
}

namespace {

// Drops the ids that name no clip on any playlist of the session, keeping
// the order and repeats of the rest.
void drop_unknown_clips(const model::Session& s, std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return;
  std::unordered_set<std::uint64_t> known;
  // Looks at every playlist of a track, not just the active one, so a clip on an inactive playlist
  // still counts as known.
  for (const auto& t : s.tracks)
    for (const auto& p : t.playlists)
      for (const auto& c : p.clips) known.insert(c.id);
  std::erase_if(ids, [&](std::uint64_t id) { return !known.contains(id); });
}

}  // namespace

// An empty optional means that `clips` was not given, while an empty vector means that it was
// given or filtered down to nothing. Callers need the difference to decide whether to look
// elsewhere.
tl::expected<std::optional<std::vector<std::uint64_t>>, CommandError> clip_list_param(std::string_view command,
                                                                                        const model::Session& session,
                                                                                        const Json& params,
                                                                                        UnknownClipIds unknown) {
  const Json* list = find(params, "clips");
  if (!list || list->is_null()) return std::nullopt;
  // An element that is no id would otherwise be skipped and the command act
  // on the rest, or on nothing, as if it had succeeded.
  auto must_be = [&] { return tl::unexpected(bad(command, "`clips` must be an array of clip ids")); };
  if (!list->is_array()) return must_be();
  std::vector<std::uint64_t> ids;
  ids.reserve(list->size());
  for (const Json& el : *list) {
    auto id = json_u64(el);
    if (!id) return must_be();
    ids.push_back(*id);
  }
  if (unknown == UnknownClipIds::Skip) drop_unknown_clips(session, ids);
  return ids;
}

tl::expected<std::vector<std::uint64_t>, CommandError> resolve_clips_arg(const Engine& engine,
                                                                         std::string_view command,
                                                                         const Json& params,
                                                                         UnknownClipIds unknown) {
  const model::Session& s = engine.session();
  auto list = clip_list_param(command, s, params, unknown);
  if (!list) return tl::unexpected(list.error());
  // This tests the optional, not the vector, so `clips: []` acts on no clips and does not reach
  // `clip` or the selection.
  if (*list) return std::move(**list);
  std::vector<std::uint64_t> ids;
  if (const Json* one = find(params, "clip"); one && !one->is_null()) {
    auto id = json_u64(*one);
    if (!id) return tl::unexpected(bad(command, "`clip` must be a clip id"));
    ids.push_back(*id);
  } else {
    ids = selected_clip_ids(s);
  }
  // Filters the ids taken from `clip` or the selection; those from `clips` were already filtered
  // in clip_list_param.
  if (unknown == UnknownClipIds::Skip) drop_unknown_clips(s, ids);
  return ids;
}

std::vector<std::uint64_t> selected_clip_ids(const model::Session& s) {
  if (!s.edit.selected_clips.empty()) return s.edit.selected_clips;
  return clips_under_selection(s);
}

// A missing key gives an empty optional, but an explicit null is an error, unlike in
// resolve_track_arg. Every position found is clamped before it is returned.
tl::expected<std::optional<std::int64_t>, CommandError> parse_position_arg(const Engine& engine,
                                                                           std::string_view command,
                                                                           const Json& params, std::string_view key) {
  const Json* v = find(params, key);
  if (!v) return std::optional<std::int64_t>{};
  const model::Session& s = engine.session();
  auto must_be = [&] {
    return tl::unexpected(bad(command, fmt::format("`{}` must be samples, {{seconds}}, or a time string", key)));
  };
  std::int64_t pos = 0;
  if (v->is_number_unsigned()) {
    std::uint64_t u = v->get<std::uint64_t>();
    pos = u > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(u);
  } else if (v->is_number_integer()) {
    pos = v->get<std::int64_t>();
  } else if (v->is_number_float()) {
    pos = saturating_round(v->get<double>());
  } else if (v->is_object()) {
    auto it = v->find("seconds");
    if (it == v->end() || !it->is_number()) return must_be();
    // At a sample rate of 48000, 1.5 seconds becomes 72000 samples.
    pos = saturating_round(it->get<double>() * static_cast<double>(s.sample_rate));
  } else if (v->is_string()) {
    const std::string& text = v->get_ref<const std::string&>();
    std::optional<std::int64_t> found;
    std::size_t colon = text.find(':');
    std::optional<timebase::TimeFormat> prefixed;
    // Text before the first colon picks a format only if it is a known format name. Otherwise the
    // colon belongs to the time itself and the whole text is tried below.
    if (colon != std::string::npos) prefixed = timebase::parse_time_format(std::string_view(text).substr(0, colon));
    if (prefixed) {
      // With a format named, no other is tried, so text that does not fit that format is an error.
      if (auto p = s.parse_position(std::string_view(text).substr(colon + 1), *prefixed)) found = *p;
    } else {
      using TF = timebase::TimeFormat;
      // The first format that accepts the text wins. The main counter leads, so text that fits
      // several formats is read the way the session's main counter shows time.
      for (TF f : {s.edit.main_counter, TF::BarsBeats, TF::MinSecs, TF::Timecode, TF::FeetFrames, TF::Samples}) {
        if (auto p = s.parse_position(text, f)) {
          found = *p;
          break;
        }
      }
    }
    if (!found) return tl::unexpected(bad(command, fmt::format("cannot parse position `{}`", platform::quoted_text(text))));
    pos = *found;
  } else {
    return must_be();
  }
  return std::optional<std::int64_t>{clamp_position(pos)};
}

// All three positions are parsed before any is used, so a malformed `end` or `length` is reported
// even when the selection ends up supplying the range.
tl::expected<std::pair<std::int64_t, std::int64_t>, CommandError> parse_range_args(const Engine& engine,
                                                                                   std::string_view command,
                                                                                   const Json& params) {
  auto start = parse_position_arg(engine, command, params, "start");
  if (!start) return tl::unexpected(start.error());
  auto end = parse_position_arg(engine, command, params, "end");
  if (!end) return tl::unexpected(end.error());
  auto length = parse_position_arg(engine, command, params, "length");
  if (!length) return tl::unexpected(length.error());
  // Without `start` the stored selection is returned as it is, and `end` and `length` have no
  // effect.
  if (!*start) {
    const auto& sel = engine.session().edit.selection;
    return std::pair{sel.start, sel.end};
  }
  std::int64_t a = **start;
  // `end` takes precedence over `length`. The ends are put in order: start 500 with end 200 gives
  // 200 to 500.
  if (*end) return std::pair{std::min(a, **end), std::max(a, **end)};
  if (*length) {
    // A negative length reaches backwards: start 1000 with length -300 gives 700 to 1000. The sum
    // is not clamped again, so it can pass kPositionLimit.
    std::int64_t b = saturating_add(a, **length);
    return std::pair{std::min(a, b), std::max(a, b)};
  }
  return std::pair{a, a};
}

// Returns a length in ticks, where a quarter note is 960 and a "t" entry is two thirds of its
// plain value, as 320 is of 480. Names must match the table exactly after trimming. Unknown names,
// floats and other types give the fallback.
std::int64_t note_length_param(const Json* value, std::int64_t fallback) {
  if (!value) return fallback;
  if (value->is_string()) {
    std::string_view t = value->get_ref<const std::string&>();
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!t.empty() && ws(t.front())) t.remove_prefix(1);
    while (!t.empty() && ws(t.back())) t.remove_suffix(1);
    static constexpr std::pair<std::string_view, std::int64_t> table[] = {
        {"1", 3840},    {"1/1", 3840},  {"bar", 3840},  {"1/2", 1920},   {"1/4", 960},   {"1/4t", 640},
        {"1/8", 480},   {"1/8t", 320},  {"1/16", 240},  {"1/16t", 160},  {"1/32", 120},  {"1/64", 60},
    };
    for (const auto& [text, ticks] : table) {
      if (t == text) return ticks;
    }
    return fallback;
  }
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    // Integers are taken as ticks and held to 1 through 61440, which is sixteen bars of 3840. Zero
    // and negative values become 1.
    return std::clamp<std::int64_t>(value->get<std::int64_t>(), 1, 61440);
  }
  if (value->is_number_unsigned()) {
    std::uint64_t u = value->get<std::uint64_t>();
    // A number too large for int64 gives the fallback, while one that fits is clamped: 100000
    // becomes 61440.
    if (u > static_cast<std::uint64_t>(kI64Max)) return fallback;
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(u), 1, 61440);
  }
  return fallback;
}

}  // namespace ostrel::engine
