// The insert rows of the mix group: plug-ins into the ten insert slots,
// their parameters checked against the plug-in's descriptor, bypass, moves,
// and the stored state blobs of hosted plug-ins.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "groups.hpp"
#include "mix_handlers.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/mix_args.hpp"
#include "ostrel/engine/names.hpp"
#include "ostrel/engine/plugin_lookup.hpp"
#include "ostrel/model/base64.hpp"
#include "ostrel/timebase/text.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine::cmd {

namespace {

// A parameter the plug-in does not have, refused for `command`.
tl::unexpected<CommandError> err_no_such_param(std::string_view plugin, std::string_view param,
                                               std::string_view command = "mix.insert_param") {
  return refuse(command, fmt::format("`{}` has no parameter `{}`", platform::quoted_text(plugin), platform::quoted_text(param)));
}

float clamp_param(const dsp::ParamInfo& info, double value) {
  return std::clamp(static_cast<float>(value), info.min, info.max);
}

// The insert in a slot, or null (also for a slot beyond the list).
model::Insert* insert_in(model::Session& s, std::uint64_t track, std::size_t slot) {
  return filled_slot(s, track, slot, &model::Mixer::inserts);
}

std::string join_sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return fmt::format("{}", fmt::join(items, ", "));
}

}  // namespace

CommandResult mix_insert(Engine& e, const Json& p) {
  constexpr std::string_view id = "mix.insert";
  const auto plugin = param_str(p, "plugin");
  if (!plugin) return refuse(id, "`plugin` required");
  const auto found = find_plugin_or_reason(*plugin);
  if (!found) return refuse(id, found.error());
  const dsp::PluginDescriptor* desc = *found;
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  const auto asked = requested_slot(id, p);
  if (!asked) return tl::unexpected(asked.error());

  model::Session& s = e.session_mut();
  model::Track* track = s.track_by_id(targets->front());
  if (!track) return refuse(id, "no track");
  auto& slots = track->mixer.inserts;
  const auto slot = slot_to_fill(id, slots, *asked, "insert");
  if (!slot) return tl::unexpected(slot.error());

  model::Insert insert = new_insert(*plugin);
  for (const auto& info : desc->params) insert.params[std::string(info.id)] = info.default_value;
  if (auto given = p.find("params"); given != p.end() && given->is_object()) {
    for (const auto& [key, value] : given->items()) {
      const dsp::ParamInfo* info = desc->param(key);
      if (!info) return err_no_such_param(*plugin, key, id);
      insert.params[key] = value.is_number() ? clamp_param(*info, value.get<double>()) : info->default_value;
    }
  }
  slots[*slot] = std::move(insert);
  return Json{{"track", track->id}, {"slot", *slot}, {"plugin", *plugin}};
}

CommandResult mix_insert_remove(Engine& e, const Json& p) {
  return clear_slot(e, p, "mix.insert_remove", &model::Mixer::inserts);
}

CommandResult mix_insert_bypass(Engine& e, const Json& p) {
  constexpr std::string_view id = "mix.insert_bypass";
  auto target = parse_slot_arg(e, p, id);
  if (!target) return tl::unexpected(target.error());
  const auto value = bool_param(p, "value");
  model::Insert* insert = insert_in(e.session_mut(), target->first, target->second);
  if (!insert) return refuse(id, "empty slot");
  insert->bypass = value.value_or(!insert->bypass);
  return Json{{"bypass", insert->bypass}};
}

CommandResult mix_insert_param(Engine& e, const Json& p) {
  constexpr std::string_view id = "mix.insert_param";
  auto target = parse_slot_arg(e, p, id);
  if (!target) return tl::unexpected(target.error());
  const auto param = param_str(p, "param");
  if (!param) return refuse(id, "`param` required");
  const auto value = number_param(p, "value");
  if (!value) return refuse(id, "`value` must be a number");
  model::Insert* insert = insert_in(e.session_mut(), target->first, target->second);
  if (!insert) return refuse(id, "empty slot");
  const dsp::PluginDescriptor* desc = find_plugin(insert->plugin);
  if (!desc) return refuse(id, "unknown plugin");
  const dsp::ParamInfo* info = desc->param(*param);
  if (!info) return err_no_such_param(insert->plugin, *param);
  const float stored = clamp_param(*info, *value);
  insert->params[std::string(*param)] = stored;
  return Json{{"value", stored}};
}

CommandResult mix_insert_params(Engine& e, const Json& p) {
  constexpr std::string_view id = "mix.insert_params";
  auto target = parse_slot_arg(e, p, id);
  if (!target) return tl::unexpected(target.error());
  auto given = p.find("params");
  if (given == p.end() || !given->is_object()) return refuse(id, "`params` must be an object");
  TextCuts cuts;
  std::optional<std::string> preset;
  if (auto given = param_str(p, "preset")) preset = cuts.keep("preset", *given);
  model::Insert* insert = insert_in(e.session_mut(), target->first, target->second);
  if (!insert) return refuse(id, "empty slot");
  const dsp::PluginDescriptor* desc = find_plugin(insert->plugin);
  if (!desc) return refuse(id, "unknown plugin");

  // Every key is checked before any is set: all of them or none.
  std::vector<std::string> unmatched;
  std::vector<std::string> non_numeric;
  for (const auto& [key, value] : given->items()) {
    if (!desc->param(key)) {
      unmatched.push_back(key);
    } else if (!value.is_number()) {
      non_numeric.push_back(key);
    }
  }
  if (!unmatched.empty()) {
    return refuse(id, fmt::format("`{}` has no parameter(s): {}", insert->plugin, platform::quoted_text(join_sorted(std::move(unmatched)))));
  }
  if (!non_numeric.empty()) {
    return refuse(id, fmt::format("parameter(s) need a numeric value: {}", join_sorted(std::move(non_numeric))));
  }
  std::uint64_t set = 0;
  for (const auto& [key, value] : given->items()) {
    insert->params[key] = clamp_param(*desc->param(key), value.get<double>());
    ++set;
  }
  if (preset) insert->preset = std::move(*preset);
  Json out{{"set", set}};
  cuts.tell(out);
  return out;
}

CommandResult mix_insert_move(Engine& e, const Json& p) {
  constexpr std::string_view id = "mix.insert_move";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  const auto from = slot_index_arg(p, "from");
  if (!from) return refuse(id, "`from` slot");
  const auto to = slot_index_arg(p, "to");
  if (!to) return refuse(id, "`to` slot");
  model::Session& s = e.session_mut();
  if (model::Track* track = s.track_by_id(targets->front())) {
    auto& slots = track->mixer.inserts;
    if (slots.size() < model::kSlotCount) slots.resize(model::kSlotCount);
    std::swap(slots[*from], slots[*to]);
  }
  return Json::object();
}

namespace {

// An insert slot 0..9, or the instrument slot.
struct StateSlot {
  bool instrument = false;
  std::size_t index = 0;
};

tl::expected<StateSlot, std::string> state_slot_arg(const Json& value) {
  constexpr std::string_view kind = "`slot` must be a number or a letter";
  constexpr std::string_view range = "slot out of range";
  if (auto v = json_u64(value)) {
    if (*v < model::kSlotCount) return StateSlot{false, static_cast<std::size_t>(*v)};
    return tl::unexpected(std::string(range));
  }
  if (!value.is_string()) return tl::unexpected(std::string(kind));
  std::string text(timebase::trim_unicode_whitespace(value.get_ref<const std::string&>()));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text == "instrument") return StateSlot{true, 0};
  if (text.size() == 1 && text[0] >= 'a' && text[0] <= 'j')
    return StateSlot{false, static_cast<std::size_t>(text[0] - 'a')};
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return tl::unexpected(std::string(range));
  std::size_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return tl::unexpected(std::string(range));
    v = v * 10 + static_cast<std::size_t>(c - '0');
    if (v >= model::kSlotCount) return tl::unexpected(std::string(range));
  }
  return StateSlot{false, v};
}

// The insert of the slot, writable or not as the track is.
template <class TrackT>
auto state_insert(TrackT& track, StateSlot slot) -> decltype(&*track.instrument) {
  if (slot.instrument) return track.instrument ? &*track.instrument : nullptr;
  auto& slots = track.mixer.inserts;
  return slot.index < slots.size() && slots[slot.index] ? &*slots[slot.index] : nullptr;
}

// Whether the given blob is what the insert already holds. A stored state
// that is missing or does not decode holds nothing, so only no blob matches
// it; a stored state matches only a non-empty blob of the same bytes (storing
// no bytes removes even an empty stored text).
bool insert_state_matches(const std::optional<std::vector<std::uint8_t>>& bytes, const model::Insert& insert) {
  const bool none_given = !bytes || bytes->empty();
  if (!insert.state) return none_given;
  auto stored = model::base64_decode(*insert.state);
  if (!stored) return none_given;
  return !none_given && *stored == *bytes;
}

}  // namespace

CommandResult mix_insert_state(Engine& e, const Json& p) {
  constexpr std::string_view id = "mix.insert_state";
  auto track_id = resolve_track_arg(e, id, p, "track");
  if (!track_id) return tl::unexpected(track_id.error());
  if (!*track_id) return refuse(id, "`track` required");
  auto slot_value = p.find("slot");
  if (slot_value == p.end()) return refuse(id, "`slot` required");
  auto slot = state_slot_arg(*slot_value);
  if (!slot) return refuse(id, slot.error());

  std::optional<std::vector<std::uint8_t>> bytes;
  if (auto state = p.find("state"); state != p.end() && !state->is_null()) {
    if (!state->is_string()) return refuse(id, "`state` must be a base64 string or null");
    bytes = model::base64_decode(state->get_ref<const std::string&>());
    if (!bytes) return refuse(id, "`state` is not valid base64 (or is too large)");
  }
  const std::uint64_t count = bytes ? bytes->size() : 0;
  const Json result{{"bytes", count}};

  // The GUI stores states before every save: an unchanged state must leave
  // the session, its revision and its dirty state alone.
  if (const model::Track* t = e.session().track_by_id(**track_id)) {
    if (const model::Insert* current = state_insert(*t, *slot); current && insert_state_matches(bytes, *current)) {
      return result;
    }
  }

  model::Track* track = e.session_mut().track_by_id(**track_id);
  if (!track) return refuse(id, "no track");
  model::Insert* insert = state_insert(*track, *slot);
  if (!insert) return refuse(id, "empty slot");
  if (bytes) {
    insert->set_state_bytes(*bytes);
  } else {
    insert->state.reset();
  }
  return result;
}

}  // namespace ostrel::engine::cmd
