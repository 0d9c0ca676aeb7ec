// The options group: the Options menu's switches and settings kept in named
// edit-state fields (loop record, pre- and post-roll, links, click, record,
// scrolling and solo modes, keyboard focus), and the session setup commands
// (frame rate, bit depth, timecode start, the whole edit state).
#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "groups.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/inspect.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/names.hpp"
#include "ostrel/timebase/text.hpp"
#include "spec_row.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::engine::cmd {

namespace {

using model::EditState;

// Turns option commands into writes on the session's edit state, and setup commands into writes on
// the session itself. The table at the end binds each command id to a handler. Plain switches
// share one template instantiated per field, while settings with a fixed set of words check the
// word before asking for the mutable session. Handlers that change a setting answer mostly with
// the value now stored, so a caller that toggled without a value learns the outcome. Nothing is
// cached between calls; the edit state is the only memory.
CommandError bad(std::string_view id, std::string message) {
  return CommandError::bad_params(std::string(id), std::move(message));
}

// A switch sets its field to a boolean `value`, else toggles it.
template <bool EditState::*Field>
CommandResult switch_field(Engine& engine, const Json& params) {
  EditState& edit = engine.session_mut().edit;
  // The default handed to the lookup is the opposite of the current value, which is what makes an
  // omitted `value` a toggle: with the field true, `{}` stores false, while `{value: true}` keeps
  // it true.
  edit.*Field = param_bool_or(params, "value", !(edit.*Field));
  Json o = Json::object();
  o["value"] = edit.*Field;
  return o;
}

// Destructive record and armed punch are one exclusive choice, with
// "normal" when neither is on.
Json set_record_mode(Engine& engine, const Json& params, std::string_view mode) {
  EditState& edit = engine.session_mut().edit;
  // Without a `value`, the mode turns on unless it is already the current one. From "destructive",
  // the armed punch command gives "armed_punch", and a second call of it gives "normal". Both
  // modes live in one string, so they cannot be on together.
  bool on = param_bool_or(params, "value", edit.record_mode != mode);
  edit.record_mode = on ? std::string(mode) : "normal";
  Json o = Json::object();
  o["record_mode"] = edit.record_mode;
  return o;
}

CommandResult destructive_record(Engine& engine, const Json& params) {
  return set_record_mode(engine, params, "destructive");
}
CommandResult armed_punch(Engine& engine, const Json& params) { return set_record_mode(engine, params, "armed_punch"); }

CommandResult scrolling(Engine& engine, const Json& params) {
  static constexpr std::array<std::string_view, 5> kModes{"none", "after_playback", "page", "continuous", "center"};
  auto mode = param_str(params, "mode");
  // A missing mode gets the same refusal as an unknown one, since scrolling has no toggle or
  // default to fall back on.
  if (!mode || std::find(kModes.begin(), kModes.end(), *mode) == kModes.end()) {
    return tl::unexpected(bad("options.scrolling", "unknown mode"));
  }
  EditState& edit = engine.session_mut().edit;
  edit.scrolling = std::string(*mode);
  Json o = Json::object();
  o["mode"] = edit.scrolling;
  return o;
}

CommandResult solo_mode(Engine& engine, const Json& params) {
  TextCuts cuts;
  std::string mode = cuts.keep("mode", param_str(params, "mode").value_or("sip"));
  // The suffix is added after the text is cut, so shortening cannot remove it: `{mode: "afl", xor:
  // true}` stores "afl+xor". The string is built anew on every call, so leaving out `xor` drops an
  // earlier suffix, and leaving out `mode` returns to "sip".
  if (param_bool_or(params, "xor", false)) mode += "+xor";
  EditState& edit = engine.session_mut().edit;
  edit.solo_mode = std::move(mode);
  Json o = Json::object();
  o["mode"] = edit.solo_mode;
  cuts.tell(o);
  return o;
}

CommandResult keyboard_focus(Engine& engine, const Json& params) {
  static constexpr std::array<std::string_view, 4> kFocus{"commands", "clips", "groups", "none"};
  auto focus = param_str(params, "focus");
  // An absent focus passes this check on purpose, because it asks for the toggle below; only a
  // word outside the list is refused.
  if (focus && std::find(kFocus.begin(), kFocus.end(), *focus) == kFocus.end()) {
    return tl::unexpected(bad("options.keyboard_focus", fmt::format("unknown focus `{}`", platform::quoted_text(*focus))));
  }
  EditState& edit = engine.session_mut().edit;
  if (focus) {
    edit.keyboard_focus = std::string(*focus);
  } else {
    // Only "commands" toggles to "none". From "clips", "groups" or "none" the toggle goes to
    // "commands", so an earlier clips or groups focus is not restored by a second call.
    edit.keyboard_focus = edit.keyboard_focus == "commands" ? "none" : "commands";
  }
  Json o = Json::object();
  o["focus"] = edit.keyboard_focus;
  return o;
}

// Pre- and post-roll: a positive `length`, else nothing (0).
template <std::int64_t EditState::*Field>
CommandResult roll_amount(Engine& engine, const Json& params, std::string_view id, const char* key) {
  auto length = parse_position_arg(engine, id, params, "length");
  if (!length) return tl::unexpected(length.error());
  // The parse result has two layers: an error, handled above, and an optional that is empty when
  // no length was given. Empty, zero and negative all store 0, so -480 gives 0 and 480 stays 480.
  // This also keeps the unsigned conversion in the reply from wrapping.
  std::int64_t amount = *length && **length > 0 ? **length : 0;
  engine.session_mut().edit.*Field = amount;
  Json o = Json::object();
  o[key] = static_cast<std::uint64_t>(amount);
  return o;
}

CommandResult pre_roll(Engine& engine, const Json& params) {
  return roll_amount<&EditState::pre_roll>(engine, params, "options.pre_roll", "pre_roll");
}
CommandResult post_roll(Engine& engine, const Json& params) {
  return roll_amount<&EditState::post_roll>(engine, params, "options.post_roll", "post_roll");
}

// Walks the enumeration by index, so the frame rates must stay numbered from 0 without gaps and
// agree with the count. Labels are compared without regard to ASCII case, and the first match
// wins.
std::optional<timebase::FrameRate> frame_rate_by_label(std::string_view text) {
  for (std::size_t i = 0; i < timebase::kFrameRateCount; ++i) {
    auto rate = static_cast<timebase::FrameRate>(i);
    if (timebase::equals_ascii_nocase(frame_rate_label(rate), text)) return rate;
  }
  return std::nullopt;
}

// "16", "24", or anything of two or more characters that begins with "32",
// read from the value's compact JSON text without its surrounding quotes.
std::optional<model::BitDepthSetting> bit_depth_from_param(const Json& value) {
  // Going through JSON text lets a number and a string share one path: 24 and "24" both end as
  // `24`, and "32F" becomes `32f` and selects float. A number written as 16.0 keeps its fraction
  // in the text and matches nothing. The replace handler keeps invalid UTF-8 in a string from
  // throwing here.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::size_t first = text.find_first_not_of('"');
  std::size_t last = text.find_last_not_of('"');
  // Text made only of quotes, as an empty string gives, has no first character to keep and becomes
  // empty, which no depth matches.
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (text == "16") return model::BitDepthSetting::Int16;
  if (text == "24") return model::BitDepthSetting::Int24;
  if (text.size() >= 2 && text.starts_with("32")) return model::BitDepthSetting::Float32;
  return std::nullopt;
}

CommandResult setup_session(Engine& engine, const Json& params) {
  constexpr std::string_view id = "setup.session";
  // Frame rate, bit depth and timecode start are all parsed before the session is opened for
  // writing. A bad one therefore refuses the call with none of the others applied; keep new checks
  // above that point.
  std::optional<timebase::FrameRate> rate;
  if (auto text = param_str(params, "frame_rate")) {
    rate = frame_rate_by_label(*text);
    if (!rate) return tl::unexpected(bad(id, "unknown frame rate"));
  }
  std::optional<model::BitDepthSetting> depth;
  if (params.is_object()) {
    if (auto it = params.find("bit_depth"); it != params.end()) {
      // The depth is looked up by key, not as a string, because numbers are accepted too. A key
      // that is present but null is refused, whereas an absent key leaves the depth alone.
      depth = bit_depth_from_param(*it);
      if (!depth) return tl::unexpected(bad(id, "bit_depth must be 16, 24 or 32f"));
    }
  }
  auto start = parse_position_arg(engine, id, params, "timecode_start");
  if (!start) return tl::unexpected(start.error());

  TextCuts cuts;
  model::Session& s = engine.session_mut();
  if (rate) s.frame_rate = *rate;
  if (depth) s.bit_depth = *depth;
  if (*start) s.timecode_start = **start;
  if (auto name = param_str(params, "name")) s.name = cuts.keep("name", *name);

  Json o = Json::object();
  // The reply reads the session after the writes, so settings that were not given are reported
  // with their present values.
  o["bit_depth"] = bit_depth_to_json(s.bit_depth);
  o["frame_rate"] = std::string(frame_rate_label(s.frame_rate));
  o["sample_rate"] = s.sample_rate;
  cuts.tell(o);
  return o;
}

CommandResult preferences(Engine& engine, const Json&) {
  Json o = Json::object();
  o["edit"] = edit_state_to_json(engine.session().edit);
  return o;
}

CommandResult reset_edit_state(Engine& engine, const Json&) {
  EditState& edit = engine.session_mut().edit;
  EditState fresh = EditState::make_default();
  // The selection and the selected tracks are carried into the fresh state before it replaces the
  // old one; otherwise resetting the settings would also deselect everything. Moving the track
  // list out is fine because the old state is overwritten next. A new field that should survive a
  // reset has to be carried over here as well.
  fresh.selection = edit.selection;
  fresh.selected_tracks = std::move(edit.selected_tracks);
  edit = std::move(fresh);
  return Json::object();
}

}  // namespace

std::vector<CommandSpec> options_commands() {
  const RowFlags J = kJournaled;
  const auto none = std::nullopt;
  const std::vector<std::string_view> opts{"Options"};
  const std::vector<std::string_view> no_menu{};
  constexpr std::string_view kSwitch = "{value?: bool}";
  std::vector<CommandSpec> out;
  // Adds a row for a command whose only parameter is an optional boolean; all such rows share the
  // same parameter text and flags. The handler has to be a plain function matching the handler
  // type, which is why the field is a template argument and not a captured value.
  auto sw = [&](std::string_view id, std::string_view label, const std::vector<std::string_view>& menu,
                std::optional<std::string_view> shortcut, HandlerFn h) {
    out.push_back(spec_row(id, label, menu, shortcut, kSwitch, J, h));
  };
  sw("options.loop_record", "Loop Record", opts, "Alt+L", &switch_field<&EditState::loop_record>);
  sw("options.live_punch", "Live Punch", opts, "Cmd+Shift+P", &switch_field<&EditState::live_punch>);
  sw("options.pre_post_roll", "Pre/Post-Roll", opts, "Cmd+K", &switch_field<&EditState::pre_post_roll>);
  sw("options.loop_playback", "Loop Playback", opts, "Cmd+Shift+L", &switch_field<&EditState::loop_playback>);
  sw("options.link_timeline_edit", "Link Timeline and Edit Selection", opts, "Shift+/",
     &switch_field<&EditState::link_timeline_edit>);
  sw("options.link_track_edit", "Link Track and Edit Selection", opts, none,
     &switch_field<&EditState::link_track_edit>);
  sw("options.insertion_follows_playback", "Insertion Follows Playback", opts, none,
     &switch_field<&EditState::insertion_follows_playback>);
  sw("options.tab_to_transient", "Tab to Transient", opts, "Cmd+Alt+Tab", &switch_field<&EditState::tab_to_transient>);
  sw("options.mirrored_midi", "Mirrored MIDI Editing", opts, none, &switch_field<&EditState::mirrored_midi>);
  sw("options.automation_follows_edit", "Automation Follows Edit", opts, none,
     &switch_field<&EditState::automation_follows_edit>);
  sw("options.markers_follow_edit", "Markers Follow Edit", opts, none, &switch_field<&EditState::markers_follow_edit>);
  sw("options.layered_editing", "Layered Editing", opts, none, &switch_field<&EditState::layered_editing>);
  sw("options.click", "Click", opts, none, &switch_field<&EditState::click>);
  sw("options.countoff", "Count Off", no_menu, none, &switch_field<&EditState::countoff>);
  sw("options.midi_merge", "MIDI Merge", no_menu, none, &switch_field<&EditState::midi_merge>);
  sw("options.pre_fader_metering", "Pre-Fader Metering", opts, none, &switch_field<&EditState::pre_fader_metering>);
  sw("options.delay_compensation", "Delay Compensation", opts, none, &switch_field<&EditState::delay_compensation>);
  sw("options.destructive_record", "Destructive Record", opts, none, &destructive_record);
  sw("options.armed_punch", "Armed Punch", opts, "Cmd+Shift+T", &armed_punch);
  // Some handlers repeat their id in refusals, so renaming an id in these rows means changing it
  // in the handler too.
  out.push_back(spec_row("options.scrolling", "Edit Window Scrolling", {"Options", "Edit Window Scrolling"}, none,
                         "{mode: none|after_playback|page|continuous|center}", J, &scrolling));
  out.push_back(spec_row("options.solo_mode", "Solo Mode", {"Options", "Solo Mode"}, none,
                         "{mode: sip|afl|pfl, latch?: bool, xor?: bool}", J, &solo_mode));
  out.push_back(spec_row("options.keyboard_focus", "Keyboard Focus", {}, none,
                         "{focus?: commands|clips|groups|none} \u2014 toggles Commands Keyboard Focus when omitted", J,
                         &keyboard_focus));
  out.push_back(
      spec_row("options.pre_roll", "Pre-Roll Amount", {}, none, "{length: samples|{seconds}}", J, &pre_roll));
  out.push_back(spec_row("options.post_roll", "Post-Roll Amount", {}, none, "{length}", J, &post_roll));
  // This row alone takes the undoable flags; the other rows in this table take the plain journaled
  // ones.
  out.push_back(spec_row("setup.session", "Session", {"Setup"}, "Cmd+2",
                         "{frame_rate?: '29.97 Drop'\u2026, bit_depth?: 16|24|32f, timecode_start?: position, name?}",
                         kJournaledUndoable, &setup_session));
  out.push_back(spec_row("setup.preferences", "Preferences...", {"Setup"}, none, "{}", J, &preferences));
  out.push_back(spec_row("setup.reset_edit_state", "Reset Edit Settings", {}, none, "{}", J, &reset_edit_state));
  return out;
}

}  // namespace ostrel::engine::cmd
