#pragma once
// What the edit handlers share: their error form, the mode tests and the
// limit on clips one command may make.
#include <cstdint>
#include <string>
#include <string_view>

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

inline Json range_json(std::int64_t start, std::int64_t end) {
  Json r = Json::object();
  r["start"] = start;
  r["end"] = end;
  return r;
}

}  // namespace ostrel::engine::cmd
