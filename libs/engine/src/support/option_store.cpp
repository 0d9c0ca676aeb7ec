/*
 * Reads and writes options held in a session's edit state, which has a sorted set of flag strings
 * and a sorted map of numbers. A flag is on simply by being in the set, while a text option is
 * stored in the same set as one `key=text` entry. The getter and setter for text options must
 * therefore build the same prefix. Numbers are checked and clamped when set through here, yet the
 * readers test them again before use.
 */
#include "ostrel/engine/option_store.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/text.hpp"
#include "ostrel/timebase/text.hpp"

namespace ostrel::engine {

namespace {


bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

Json toggle_flag_option(Engine& engine, const Json& params, std::string_view key) {
  model::Session& s = engine.session_mut();
  // Without a boolean `value` the flag flips. A `value` of another type is ignored, so it flips
  // the flag too.
  bool on = !s.edit.has_flag(key);
  if (params.is_object()) {
    auto it = params.find("value");
    if (it != params.end() && it->is_boolean()) on = it->get<bool>();
  }
  if (on) {
    s.edit.flags.insert(std::string(key));
  } else {
    s.edit.remove_flag(key);
  }
  Json out = Json::object();
  out["flag"] = std::string(key);
  out["value"] = on;
  return out;
}

Json select_flag_option(Engine& engine, std::string_view key, std::span<const std::string_view> others) {
  model::Session& s = engine.session_mut();
  // Removing the others first keeps `key` on even if it is also listed in `others`.
  for (auto other : others) s.edit.remove_flag(other);
  s.edit.flags.insert(std::string(key));
  Json out = Json::object();
  out["flag"] = std::string(key);
  out["value"] = true;
  return out;
}

Json set_flag_options(Engine& engine, std::span<const std::string_view> keys, bool on) {
  model::Session& s = engine.session_mut();
  Json list = Json::array();
  for (auto key : keys) {
    if (on) {
      s.edit.flags.insert(std::string(key));
    } else {
      s.edit.remove_flag(key);
    }
    list.push_back(std::string(key));
  }
  Json out = Json::object();
  out["flags"] = std::move(list);
  out["value"] = on;
  return out;
}

// `name` is the parameter looked up and `key` is where the number is stored. False means nothing
// was written. `min` must not exceed `max`, as `std::clamp` requires.
bool set_value_param(model::EditState& edit, const Json& params, std::string_view name, std::string_view key,
                     double min, double max) {
  if (!params.is_object()) return false;
  auto it = params.find(name);
  if (it == params.end() || !it->is_number()) return false;
  double v = it->get<double>();
  // NaN would pass through `std::clamp` unchanged, since its comparisons are all false, so it has
  // to be stopped here.
  if (!std::isfinite(v)) return false;
  edit.values[std::string(key)] = std::clamp(v, min, max);
  return true;
}

std::optional<std::string> get_flag_value(const model::EditState& edit, std::string_view key) {
  // The "=" is part of the prefix so that `mode` does not match `mode2=x`. From `mode=grid` the
  // caller gets "grid".
  std::string prefix = fmt::format("{}=", key);
  // The set is sorted, so the entries with the prefix start at its bound.
  auto it = edit.flags.lower_bound(prefix);
  if (it != edit.flags.end() && starts_with(*it, prefix)) return it->substr(prefix.size());
  return std::nullopt;
}

// Trimming comes before the cut, so leading blanks do not use up the character limit. Blank text
// gives nothing to store.
std::optional<std::string> stored_flag_text(std::string_view text) {
  std::string kept(timebase::trim_unicode_whitespace(text));
  if (kept.empty()) return std::nullopt;
  model::truncate_chars(kept, kTextOptionChars);
  return kept;
}

// Old entries with the prefix are all erased before the new one goes in, which keeps a key to one
// text. Passing no text, or blank text, therefore clears the option.
void set_flag_value(model::EditState& edit, std::string_view key, std::optional<std::string_view> text) {
  std::string prefix = fmt::format("{}=", key);
  auto it = edit.flags.lower_bound(prefix);
  while (it != edit.flags.end() && starts_with(*it, prefix)) it = edit.flags.erase(it);
  if (!text) return;
  if (auto kept = stored_flag_text(*text)) edit.flags.insert(prefix + *kept);
}

Json values_json(const model::EditState& edit, std::string_view prefix) {
  Json out = Json::object();
  for (auto it = edit.values.lower_bound(std::string(prefix)); it != edit.values.end(); ++it) {
    // Keys are sorted, so the first one without the prefix ends the run. The prefix is dropped
    // from the names: with "snap.", `snap.grid` is given as `grid`.
    if (!starts_with(it->first, prefix)) break;
    std::string rest = it->first.substr(prefix.size());
    if (std::isfinite(it->second)) {
      out[rest] = it->second;
    } else {
      // JSON has no number for NaN or infinity, so null stands in for them.
      out[rest] = nullptr;
    }
  }
  return out;
}

std::optional<std::size_t> target_playlist_index(const model::Session& session, std::uint64_t track_id) {
  auto it = session.edit.values.find(fmt::format("playlist.target.{}", track_id));
  if (it == session.edit.values.end()) return std::nullopt;
  double v = it->second;
  if (!std::isfinite(v) || v < 0.0) return std::nullopt;
  // The constant is 2^64, and converting a double that large to a 64-bit integer is undefined.
  // Such values become UINT64_MAX and then fail the size check below. Fractions are dropped, so
  // 2.7 means index 2.
  std::uint64_t index = v >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(v);
  const model::Track* t = session.track_by_id(track_id);
  if (!t || index >= t->playlists.size()) return std::nullopt;
  return static_cast<std::size_t>(index);
}

}  // namespace ostrel::engine
