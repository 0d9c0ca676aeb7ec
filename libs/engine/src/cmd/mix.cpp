// The mix command group: the table, and the strip rows (level, pan,
// switches, trim, automation mode) with their group linking.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "groups.hpp"
#include "spec_row.hpp"
#include "mix_handlers.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/availability.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/mix_args.hpp"

namespace ostrel::engine::cmd {

namespace {

bool contains(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

CommandResult mix_volume(Engine& e, const Json& p) {
  constexpr std::string_view id = "mix.volume";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  const auto db = number_param(p, "db");
  const auto delta = number_param(p, "delta_db");
  if (!db && !delta) return refuse(id, "`db` or `delta_db` required");

  model::Session& s = e.session_mut();
  std::vector<std::uint64_t> handled;
  for (std::uint64_t t : *targets) {
    if (contains(handled, t)) continue;
    const auto linked = group_linked_tracks(s.groups, t, "volume");
    handled.insert(handled.end(), linked.begin(), linked.end());
    const model::Track* target = s.track_by_id(t);
    const float old = target ? target->mixer.volume_db : 0.0f;
    float level = db ? static_cast<float>(*db) : old + static_cast<float>(*delta);
    level = std::isfinite(level) ? std::clamp(level, -144.0f, 12.0f) : old;
    for (std::uint64_t m : linked) {
      model::Track* member = s.track_by_id(m);
      if (!member) continue;
      // Linked members keep their distance from the target until a bound.
      member->mixer.volume_db = m == t ? level : std::clamp(member->mixer.volume_db + (level - old), -144.0f, 12.0f);
    }
  }
  return Json{{"tracks", targets->size()}};
}

CommandResult mix_pan(Engine& e, const Json& p) {
  constexpr std::string_view id = "mix.pan";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  const auto pan = number_param(p, "pan");
  if (!pan) return refuse(id, "`pan` (number) required");
  const auto index = number_param(p, "index");
  const std::size_t which = index && std::trunc(*index) > 0 ? 1 : 0;

  model::Session& s = e.session_mut();
  const float value = std::clamp(static_cast<float>(*pan), -1.0f, 1.0f);
  for (std::uint64_t t : *targets) {
    model::Track* track = s.track_by_id(t);
    if (track && which < track->mixer.pan.size()) track->mixer.pan[which] = value;
  }
  return Json{{"pan", value}};
}

enum class Switch { Mute, Solo, SoloSafe, RecordArm, InputMonitor, PhaseInvert };

// The switch of a strip, writable or not as the strip is.
template <class MixerT>
auto& switch_field(MixerT& m, Switch which) {
  switch (which) {
    case Switch::Mute:
      return m.mute;
    case Switch::Solo:
      return m.solo;
    case Switch::SoloSafe:
      return m.solo_safe;
    case Switch::RecordArm:
      return m.record_arm;
    case Switch::InputMonitor:
      return m.input_monitor;
    case Switch::PhaseInvert:
      break;
  }
  return m.phase_invert;
}

bool can_record(const model::Track& t) {
  using K = model::TrackKind;
  return t.kind == K::Audio || t.kind == K::Midi || t.kind == K::Instrument || t.kind == K::Video;
}

// Off only when every counted target is found and already on.
bool toggled_state(const model::Session& s, const std::vector<std::uint64_t>& targets, Switch which) {
  for (std::uint64_t t : targets) {
    const model::Track* track = s.track_by_id(t);
    if (!track || !switch_field(track->mixer, which)) return true;
  }
  return false;
}

CommandResult run_switch(Engine& e, const Json& p, std::string_view id, Switch which,
                         std::optional<std::string_view> attribute) {
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  model::Session& s = e.session_mut();

  bool value = false;
  if (auto given = bool_param(p, "value")) {
    value = *given;
  } else {
    std::vector<std::uint64_t> counted = *targets;
    if (which == Switch::RecordArm) {
      // Tracks that cannot be armed would keep an all-armed set from ever
      // switching off; they count only when no target can be armed.
      std::vector<std::uint64_t> armable;
      for (std::uint64_t t : *targets) {
        if (const model::Track* track = s.track_by_id(t); track && can_record(*track)) armable.push_back(t);
      }
      if (!armable.empty()) counted = std::move(armable);
    }
    value = toggled_state(s, counted, which);
  }

  if (which == Switch::Solo && value) {
    const auto exclusive = bool_param(p, "exclusive");
    if (exclusive.value_or(s.edit.solo_mode.find("xor") != std::string::npos)) {
      for (auto& t : s.tracks) t.mixer.solo = false;
    }
  }
  for (std::uint64_t t : *targets) {
    const std::vector<std::uint64_t> reached =
        attribute ? group_linked_tracks(s.groups, t, *attribute) : std::vector<std::uint64_t>{t};
    for (std::uint64_t m : reached) {
      model::Track* track = s.track_by_id(m);
      if (!track || (which == Switch::RecordArm && !can_record(*track))) continue;
      switch_field(track->mixer, which) = value;
    }
  }
  return Json{{"value", value}};
}

CommandResult mix_mute(Engine& e, const Json& p) { return run_switch(e, p, "mix.mute", Switch::Mute, "mute"); }
CommandResult mix_solo(Engine& e, const Json& p) { return run_switch(e, p, "mix.solo", Switch::Solo, "solo"); }
CommandResult mix_solo_safe(Engine& e, const Json& p) {
  return run_switch(e, p, "mix.solo_safe", Switch::SoloSafe, std::nullopt);
}
CommandResult mix_record_arm(Engine& e, const Json& p) {
  return run_switch(e, p, "mix.record_arm", Switch::RecordArm, "record");
}
CommandResult mix_input_monitor(Engine& e, const Json& p) {
  return run_switch(e, p, "mix.input_monitor", Switch::InputMonitor, std::nullopt);
}
CommandResult mix_phase_invert(Engine& e, const Json& p) {
  return run_switch(e, p, "mix.phase_invert", Switch::PhaseInvert, std::nullopt);
}

CommandResult mix_clear_solos(Engine& e, const Json&) {
  for (auto& t : e.session_mut().tracks) t.mixer.solo = false;
  return Json::object();
}

CommandResult mix_clear_mutes(Engine& e, const Json&) {
  for (auto& t : e.session_mut().tracks) t.mixer.mute = false;
  return Json::object();
}

CommandResult mix_trim(Engine& e, const Json& p) {
  constexpr std::string_view id = "mix.trim";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  const auto db = number_param(p, "db");
  if (!db) return refuse(id, "`db` (number) required");
  model::Session& s = e.session_mut();
  // The input trim reaches higher than the fader.
  const float value = std::clamp(static_cast<float>(*db), -144.0f, 24.0f);
  for (std::uint64_t t : *targets) {
    if (model::Track* track = s.track_by_id(t)) track->mixer.trim_db = value;
  }
  return Json{{"db", value}};
}

CommandResult mix_automation_mode(Engine& e, const Json& p) {
  constexpr std::string_view id = "mix.automation_mode";
  auto targets = resolve_tracks_arg(e, id, p);
  if (!targets) return tl::unexpected(targets.error());
  const auto text = param_str(p, "mode");
  const auto mode = text ? model::parse_automation_mode(*text) : std::nullopt;
  if (!mode) return refuse(id, "unknown mode");
  model::Session& s = e.session_mut();
  for (std::uint64_t t : *targets) {
    if (model::Track* track = s.track_by_id(t)) track->mixer.automation_mode = *mode;
  }
  return Json{{"mode", automation_mode_to_json(*mode)}};
}

// Every mix command is journaled and undoable.
CommandSpec row(std::string_view id, std::string_view label, std::optional<std::string_view> shortcut,
                std::vector<std::string_view> menu, AvailableFn check, std::string_view hint, HandlerFn handler) {
  return checked_row(id, label, std::move(menu), shortcut, check, true, handler, hint);
}

}  // namespace

std::vector<CommandSpec> mix_commands() {
  const auto sel = &require_selection;
  const auto any = &always_available;
  const auto edit_sel = &require_edit_selection;
  const std::vector<std::string_view> none;
  const std::vector<std::string_view> automation{"Edit", "Automation"};
  const std::nullopt_t no_key = std::nullopt;
  return {
      row("mix.volume", "Set Volume", no_key, none, sel, "{tracks?, db: -144..12 | delta_db}", &mix_volume),
      row("mix.pan", "Set Pan", no_key, none, sel, "{tracks?, pan: -1..1, index?: 0|1}", &mix_pan),
      row("mix.mute", "Mute", "Shift+M", none, sel, "{tracks?, value?: bool}", &mix_mute),
      row("mix.solo", "Solo", "Shift+S", none, sel, "{tracks?, value?: bool, exclusive?: bool}", &mix_solo),
      row("mix.solo_safe", "Solo Safe", no_key, none, sel, "{tracks?, value?: bool}", &mix_solo_safe),
      row("mix.clear_solos", "Clear All Solos", no_key, none, any, "{}", &mix_clear_solos),
      row("mix.clear_mutes", "Clear All Mutes", no_key, none, any, "{}", &mix_clear_mutes),
      row("mix.record_arm", "Record Enable", "Shift+R", none, sel, "{tracks?, value?: bool}", &mix_record_arm),
      row("mix.input_monitor", "Input Monitoring", "Shift+I", none, sel, "{tracks?, value?: bool}", &mix_input_monitor),
      row("mix.phase_invert", "Phase Invert", no_key, none, sel, "{tracks?, value?: bool}", &mix_phase_invert),
      row("mix.trim", "Input Trim", no_key, none, sel, "{tracks?, db}", &mix_trim),
      row("mix.automation_mode", "Automation Mode", no_key, none, sel,
          "{tracks?, mode: off|read|touch|latch|touch/latch|write|trim}", &mix_automation_mode),
      row("mix.insert", "Insert Plugin", no_key, none, sel,
          "{track?, slot?: 0..9 | a..j, plugin: id, params?: {id: value}}", &mix_insert),
      row("mix.insert_remove", "Remove Insert", no_key, none, sel, "{track?, slot}", &mix_insert_remove),
      row("mix.insert_bypass", "Bypass Insert", no_key, none, sel, "{track?, slot, value?: bool}", &mix_insert_bypass),
      row("mix.insert_param", "Set Plugin Parameter", no_key, none, sel, "{track?, slot, param, value}",
          &mix_insert_param),
      row("mix.insert_params", "Set Plugin Parameters", no_key, none, sel,
          "{track?, slot, params: {id: value}, preset?: name} (unknown ids and non-numeric values are errors)",
          &mix_insert_params),
      row("mix.insert_move", "Move Insert", no_key, none, sel, "{track?, from, to}", &mix_insert_move),
      row("mix.send", "Assign Send", no_key, none, sel,
          "{track?, slot?: 0..9|a..j, bus: name, level_db?: 0 (kept when re-targeting), pre_fader?: false}", &mix_send),
      row("mix.send_remove", "Remove Send", no_key, none, sel, "{track?, slot}", &mix_send_remove),
      row("mix.send_level", "Send Level", no_key, none, sel, "{track?, slot, db?, pan?, mute?, pre_fader?}",
          &mix_send_level),
      row("mix.new_bus", "New Bus", no_key, none, any, "{name, format?: stereo}", &mix_new_bus),
      row("automation.set_point", "Add Automation Breakpoint", no_key, none, sel,
          "{track?, param: volume|pan|mute|send_a_level|plugin:a:<id>, at, value, from?}", &automation_set_point),
      row("automation.write_range", "Write Automation", no_key, none, sel, "{track?, param, start?, end?, value}",
          &automation_write_range),
      row("automation.clear", "Clear Automation", no_key, none, sel, "{track?, param?, start?, end?}",
          &automation_clear),
      row("automation.thin", "Thin", "Cmd+Alt+T", automation, sel, "{tracks?, tolerance?: 0.1}", &automation_thin),
      row("automation.thin_all", "Thin All", no_key, automation, &require_tracks, "{tolerance?: 0.1}",
          &automation_thin_all),
      row("automation.write_to_current", "Write to Current", "Cmd+/", automation, edit_sel, "{tracks?}",
          &automation_write_to_current),
      row("automation.write_to_all", "Write to All Enabled", "Cmd+Alt+/", automation, edit_sel, "{tracks?}",
          &automation_write_to_all),
      row("automation.volume_to_clip_gain", "Convert Volume Automation to Clip Gain", no_key, automation, edit_sel,
          "{tracks?}", &automation_volume_to_clip_gain),
      row("automation.clip_gain_to_volume", "Convert Clip Gain to Volume Automation", no_key, automation, edit_sel,
          "{tracks?}", &automation_clip_gain_to_volume),
      row("automation.copy_to_send", "Copy to Send...", "Cmd+Alt+H", automation, sel, "{tracks?, send: slot}",
          &automation_copy_to_send),
  };
}

}  // namespace ostrel::engine::cmd
