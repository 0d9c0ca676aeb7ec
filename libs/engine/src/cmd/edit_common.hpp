#pragma once
// What the edit handlers share: their error form, the mode tests, the
// tracks and range most commands read, and the limit on clips one command
// may make.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/engine.hpp"

namespace ostrel::engine::cmd {

// A paste, fill or repeat that would make more clips than this is refused
// before it makes any.
inline constexpr std::uint64_t kMaxClipsPerCommand = 10000;

inline tl::unexpected<CommandError> bad(std::string_view id, std::string text) {
  return tl::unexpected(CommandError::bad_params(std::string(id), std::move(text)));
}

inline bool shuffle(const model::Session& s) { return s.edit.edit_mode == model::EditMode::Shuffle; }

// The tracks a command works on and the range within them.
struct Targets {
  std::vector<std::uint64_t> tracks;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// "tracks" (or the selected ones), then "start" and "end" (or the
// selection); the first refusal wins.
inline tl::expected<Targets, CommandError> tracks_then_range(Engine& e, const Json& p, std::string_view id) {
  auto tracks = resolve_tracks_arg(e, id, p);
  if (!tracks) return tl::unexpected(tracks.error());
  auto range = parse_range_args(e, id, p);
  if (!range) return tl::unexpected(range.error());
  return Targets{std::move(*tracks), range->first, range->second};
}

inline Json range_json(std::int64_t start, std::int64_t end) {
  Json r = Json::object();
  r["start"] = start;
  r["end"] = end;
  return r;
}

}  // namespace ostrel::engine::cmd
