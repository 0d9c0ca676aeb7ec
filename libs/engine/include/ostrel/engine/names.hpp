#pragma once
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/engine/command_error.hpp"

namespace ostrel::engine {

// Track names keep their first 64 characters; bus, output and hardware
// route names that commands make keep the same limit, so no name typed or
// sent grows without bound.
inline constexpr std::size_t kNameChars = 64;
// The first kNameChars characters of `name` (whole characters, not bytes).
std::string limited_name(std::string_view name);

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
