// The send and bus rows of the mix group: sends are addressed to busses by
// name, busses are found by name or made.
#include <algorithm>

#include <fmt/format.h>

#include "mix_handlers.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/mix_args.hpp"
#include "ostrel/engine/names.hpp"
#include "ostrel/timebase/text.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine::cmd {

namespace {

// Answers commands that fill, clear or adjust a track's sends, and one that finds or makes a bus.
// Each handler checks its parameters first and returns a refusal before it touches the session. A
// send is stored with the bus's numeric id, though the caller gives a name, so the bus has to
// exist before a send can point at it. Setting the level works on a slot that is already filled,
// found through the helper here.
model::SendSlot* send_in(model::Session& s, std::uint64_t track, std::size_t slot) {
  return filled_slot(s, track, slot, &model::Mixer::sends);
}

}  // namespace

CommandResult mix_send(Engine& e, const Json& p) {
  constexpr std::string_view id = "mix.send";
  const auto bus_name = param_str(p, "bus");
  if (!bus_name) return refuse(id, "`bus` required");
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  const auto asked = requested_slot(id, p);
  if (!asked) return tl::unexpected(asked.error());

  model::Session& s = e.session_mut();
  const model::Bus* bus = s.bus_by_name(*bus_name);
  if (!bus) return refuse(id, fmt::format("no bus named \"{}\"", platform::quoted_text(*bus_name)));
  const std::uint64_t bus_id = bus->id;
  // Only the first of the resolved tracks gets the send, even when the argument names several.
  model::Track* track = s.track_by_id(targets->front());
  if (!track) return refuse(id, "no track");
  auto& slots = track->mixer.sends;
  const auto slot = slot_to_fill(id, slots, *asked, "send");
  if (!slot) return tl::unexpected(slot.error());

  // A fresh send is silent until given a level; a re-targeted one keeps its settings.
  model::SendSlot send;
  send.level_db = -144.0f;
  // The order matters: an existing send replaces the silent default first, then the given
  // parameters override it, and the target is written last so that the new bus wins over the old
  // one.
  if (slots[*slot]) send = *slots[*slot];
  if (auto level = number_param(p, "level_db")) send.level_db = static_cast<float>(*level);
  if (auto pre = bool_param(p, "pre_fader")) send.pre_fader = *pre;
  send.target = model::Route::to_bus(bus_id);
  // Clamping after the merge covers a level carried over from the old send as well as a given one:
  // 20 becomes 12, and -200 becomes -144.
  send.level_db = std::clamp(send.level_db, -144.0f, 12.0f);
  slots[*slot] = std::move(send);
  return Json{{"slot", *slot}, {"bus", bus_id}};
}

CommandResult mix_send_remove(Engine& e, const Json& p) {
  return clear_slot(e, p, "mix.send_remove", &model::Mixer::sends);
}

CommandResult mix_send_level(Engine& e, const Json& p) {
  constexpr std::string_view id = "mix.send_level";
  auto target = parse_slot_arg(e, p, id);
  if (!target) return tl::unexpected(target.error());
  model::SendSlot* send = send_in(e.session_mut(), target->first, target->second);
  if (!send) return refuse(id, "empty send slot");
  // Each parameter is applied only if given, so `{pan: -2}` stores a pan of -1 and leaves level,
  // mute and pre-fader as they were.
  if (auto db = number_param(p, "db")) send->level_db = std::clamp(static_cast<float>(*db), -144.0f, 12.0f);
  if (auto pan = number_param(p, "pan")) send->pan = std::clamp(static_cast<float>(*pan), -1.0f, 1.0f);
  if (auto mute = bool_param(p, "mute")) send->mute = *mute;
  if (auto pre = bool_param(p, "pre_fader")) send->pre_fader = *pre;
  return Json{{"send", send_slot_to_value(*send)}};
}

CommandResult mix_new_bus(Engine& e, const Json& p) {
  constexpr std::string_view id = "mix.new_bus";
  const auto name = param_str(p, "name");
  if (!name || timebase::trim_unicode_whitespace(*name).empty()) return refuse(id, "`name` required");
  TextCuts cuts;
  const std::string kept = cuts.keep("name", *name, kNameChars);
  // The check runs on the shortened name because that is the one stored; shortening could itself
  // produce a reserved name.
  if (model::Session::is_reserved_bus_name(kept))
    return refuse(id, fmt::format("\"{}\" names a route and cannot name a bus", platform::quoted_text(kept)));
  const auto label = param_str(p, "format");
  const auto parsed = label ? model::ChannelFormat::parse(*label) : std::nullopt;
  // A missing or unreadable `format` falls back to stereo and is not refused.
  const model::ChannelFormat format = parsed.value_or(model::ChannelFormat(model::ChannelFormat::Layout::Stereo));
  auto bus = e.session_mut().ensure_bus(kept, format);
  if (!bus) return tl::unexpected(CommandError::failed(bus.error().message()));
  Json out{{"bus", *bus}};
  cuts.tell(out);
  return out;
}

}  // namespace ostrel::engine::cmd
