#pragma once
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/engine/command_error.hpp"
#include "ostrel/model/limits.hpp"

namespace ostrel::engine {

// Track names keep their first 64 characters; bus, output and hardware
// route names that commands make keep the same limit, so no name typed or
// sent grows without bound.
inline constexpr std::size_t kNameChars = model::kTrackNameChars;
// The first kNameChars characters of `name` (whole characters, not bytes).
std::string limited_name(std::string_view name);

// Names and texts that a request sets where nothing else bounds them (memory
// locations, clips, playlists, sessions, key signatures, score titles...)
// keep their first kTextChars characters, so no answer, journal entry or
// drawn frame grows with what a client sends.
inline constexpr std::size_t kTextChars = 1024;
// Comments are typed at length, a paragraph or more: they keep more.
inline constexpr std::size_t kCommentChars = 16384;

// The first `limit` characters of `text`, reading and copying no more of it
// than those characters take.
std::string first_chars_of(std::string_view text, std::size_t limit);

// The texts one command kept cut, so that its answer can say so.
class TextCuts {
 public:
  // `text` cut to `limit` characters; `key` is remembered when it was cut.
  std::string keep(std::string_view key, std::string_view text, std::size_t limit = kTextChars);
  bool any() const { return !cut_.empty(); }
  // Adds to an object answer, for each text that was cut, the text kept
  // under its key (unless the answer already has that key), and "cut": the
  // list of those keys.
  void tell(nlohmann::json& answer) const;

 private:
  std::vector<std::pair<std::string, std::string>> cut_;  // key, text kept
};

// Two names are the same when their bytes are equal after folding ASCII A-Z
// to a-z; nothing else is folded, trimmed or normalised.
bool same_name(std::string_view a, std::string_view b);

// The first entry (bus, output path, ...) whose `name` is the same name.
template <class Entry>
Entry* find_by_name(std::vector<Entry>& entries, std::string_view name) {
  for (auto& e : entries) {
    if (same_name(e.name, name)) return &e;
  }
  return nullptr;
}

template <class Bus>
Bus* find_bus_by_name(std::vector<Bus>& busses, std::string_view name) {
  return find_by_name(busses, name);
}

template <class OutputPath>
OutputPath* find_output_by_name(std::vector<OutputPath>& outputs, std::string_view name) {
  return find_by_name(outputs, name);
}

CommandError no_bus_error(std::string_view command_id, std::string_view name);
CommandError no_output_error(std::string_view command_id, std::string_view name);

}  // namespace ostrel::engine
