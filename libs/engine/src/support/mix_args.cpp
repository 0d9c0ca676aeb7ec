/*
 * Turns command parameters into mixer targets: a slot index, a track with its slot, or an
 * automation parameter. It also works out which tracks follow a change through their groups, and
 * reads the present value of an automation parameter from a track's mixer. The parsers report bad
 * input by an empty optional or a command error, whereas the value reader falls back to a fixed
 * number when a slot is empty.
 */
#include "ostrel/engine/mix_args.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/args.hpp"
#include "ostrel/model/mixer.hpp"
#include "ostrel/timebase/text.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine {

namespace {

// A decimal below `limit`, with an optional leading "+".
std::optional<std::size_t> small_decimal(std::string_view text, std::size_t limit) {
  // A lone "+" is refused as well, because nothing is left once the sign is gone.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
    // Checking after each digit stops a long string before `value` can grow far. With a limit of
    // 10, "12" reaches 1, then 12, and is refused; "007" stays in range and gives 7.
    if (value >= limit) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::size_t> slot_index_arg(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  // `is_number_integer` is also true for unsigned numbers, so the unsigned test has to come first
  // for values above the int64 range to be compared as they are.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v < model::kSlotCount) return static_cast<std::size_t>(v);
    return std::nullopt;
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0 && v < static_cast<std::int64_t>(model::kSlotCount)) return static_cast<std::size_t>(v);
    return std::nullopt;
  }
  // Floating-point numbers end here too, so 3.0 is refused even though 3 is accepted.
  if (!it->is_string()) return std::nullopt;
  std::string text(timebase::trim_unicode_whitespace(it->get_ref<const std::string&>()));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Letters count from zero, so "C" is lowered to "c" and gives 2. A single digit falls outside
  // this range and goes on to the decimal reader.
  if (text.size() == 1 && text[0] >= 'a' && text[0] <= 'j') return static_cast<std::size_t>(text[0] - 'a');
  return small_decimal(text, model::kSlotCount);
}

// Tracks are resolved before the slot is read, so when both are bad the track error is the one
// reported. Only the first resolved track is paired with the slot.
tl::expected<std::pair<std::uint64_t, std::size_t>, CommandError> parse_slot_arg(const Engine& engine,
                                                                                 const Json& params,
                                                                                 std::string_view command) {
  auto targets = resolve_tracks_arg(engine, command, params);
  if (!targets) return tl::unexpected(targets.error());
  auto slot = slot_index_arg(params, "slot");
  if (!slot) {
    return tl::unexpected(
        CommandError::bad_params(std::string(command), fmt::format("`slot` must be 0..{} or a..{}", 9, "j")));
  }
  return std::pair{targets->front(), *slot};
}

// A missing or non-string `param` means volume; only a string that does not parse is an error.
tl::expected<model::AutoParam, CommandError> parse_automation_param(const Json& params, std::string_view command) {
  if (!params.is_object()) return model::AutoParam::volume();
  auto it = params.find("param");
  if (it == params.end() || !it->is_string()) return model::AutoParam::volume();
  const auto& text = it->get_ref<const std::string&>();
  if (auto p = model::AutoParam::parse(text)) return *p;
  return tl::unexpected(
      CommandError::bad_params(std::string(command), fmt::format("unknown automation param `{}`", platform::quoted_text(text))));
}

// The result starts with `track` itself, then adds members in group order without repeats. Links
// do not chain, because membership is tested for `track` alone: with groups {1, 2} and {2, 3},
// track 1 gives {1, 2}.
std::vector<std::uint64_t> group_linked_tracks(std::span<const model::Group> groups, std::uint64_t track,
                                               std::string_view attribute) {
  std::vector<std::uint64_t> out{track};
  for (const auto& g : groups) {
    if (!g.active || !g.mix) continue;
    if (std::find(g.members.begin(), g.members.end(), track) == g.members.end()) continue;
    if (std::find(g.attributes.begin(), g.attributes.end(), attribute) == g.attributes.end()) continue;
    for (std::uint64_t m : g.members) {
      if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
    }
  }
  return out;
}

float track_current_value(const model::Track& track, const model::AutoParam& param) {
  using Tag = model::AutoParam::Tag;
  const model::Mixer& m = track.mixer;
  // Null covers both an index past the end and an unfilled slot, so the send cases below need one
  // test. The size check must stay first, as it guards the indexing.
  auto send = [&]() -> const model::SendSlot* {
    return param.slot < m.sends.size() && m.sends[param.slot] ? &*m.sends[param.slot] : nullptr;
  };
  switch (param.tag) {
    case Tag::Volume:
      return m.volume_db;
    case Tag::Pan:
      return param.slot < m.pan.size() ? m.pan[param.slot] : 0.0f;
    case Tag::Mute:
      return m.mute ? 1.0f : 0.0f;
    case Tag::SendLevel:
      // A send that is not there reads as -144 dB rather than 0 dB, which would mean unity gain.
      return send() ? send()->level_db : -144.0f;
    case Tag::SendPan:
      return send() ? send()->pan : 0.0f;
    case Tag::SendMute:
      return send() && send()->mute ? 1.0f : 0.0f;
    case Tag::Plugin: {
      if (param.slot >= m.inserts.size() || !m.inserts[param.slot]) return 0.0f;
      const auto& values = m.inserts[param.slot]->params;
      auto it = values.find(param.param);
      return it == values.end() ? 0.0f : it->second;
    }
  }
  return 0.0f;
}

}  // namespace ostrel::engine
