#pragma once
// The session's open option store: flag options (keys present in the edit
// state's `flags`), text options ("key=text" entries of the same set) and
// value options (entries of `values`). Handlers read and write options only
// through these, so every caller follows the same key rules.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/model/session.hpp"

namespace ostrel::engine {

class Engine;
using Json = nlohmann::json;

// Sets the flag to a boolean `value` of the parameters, else toggles it.
// Marks the engine changed. Result {"flag": key, "value": bool}.
Json toggle_flag_option(Engine& engine, const Json& params, std::string_view key);

// Removes every key of `others`, then sets `key`. Result {"flag": key,
// "value": true}.
Json select_flag_option(Engine& engine, std::string_view key, std::span<const std::string_view> others);

// Sets (or clears) every key of the list. Result {"flags": [...], "value": on}.
Json set_flag_options(Engine& engine, std::span<const std::string_view> keys, bool on);

// Stores the finite number `params[name]` clamped to min..max under `key`;
// false (nothing stored) for anything else.
bool set_value_param(model::EditState& edit, const Json& params, std::string_view name, std::string_view key,
                     double min, double max);

// The text of the first "key=..." entry, or none.
std::optional<std::string> get_flag_value(const model::EditState& edit, std::string_view key);

// Text options keep at most this many characters.
inline constexpr std::size_t kTextOptionChars = 200;

// The text `set_flag_value` keeps of `text`: trimmed, at most 200
// characters; none for a blank text, which clears the option.
std::optional<std::string> stored_flag_text(std::string_view text);

// Replaces the text option `key` with the trimmed text (at most 200
// characters); a missing or blank text clears it.
void set_flag_value(model::EditState& edit, std::string_view key, std::optional<std::string_view> text);

// {rest of key: number or null} for every value whose key starts with `prefix`.
Json values_json(const model::EditState& edit, std::string_view prefix);

// The playlist index kept under "playlist.target.{track}", when it names one
// of the track's playlists.
std::optional<std::size_t> target_playlist_index(const model::Session& session, std::uint64_t track_id);

}  // namespace ostrel::engine
