// The operations windows: Beat Mapper, Tempo, Time and MIDI Operations and
// MIDI Real-Time Properties.
#include "ostrel/ui_shell/ops_windows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "../imgui_guards.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/bounce_dither.hpp"
#include "ostrel/ui_shell/drag_fields.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "tool_window_widgets.hpp"

namespace ostrel::ui_shell {

namespace {

using nlohmann::json;

// midi_ops_command and midi_ops_window_ui compare against these exact strings, so a changed
// spelling has to be changed there too. No table or static_assert ties them together, unlike the
// time and tempo lists.
constexpr std::string_view kMidiOps[] = {"quantize", "transpose", "change velocity", "flatten performance",
                                         "restore performance"};
// The chosen text goes unchanged into the "grid" parameter of event.quantize, so these strings are
// part of that command's input.
constexpr std::string_view kGrids[] = {"1/4", "1/8", "1/8t", "1/16", "1/16t", "1/32"};
constexpr std::string_view kTimeOps[] = {"insert", "cut", "change meter", "move song start"};
constexpr std::string_view kTempoCurves[] = {"constant", "linear", "parabolic", "s-curve", "scale", "stretch"};

// Each window's operations and the commands their "Apply" runs, read both
// ways: the window's choice to its command, a menu item's command to the
// choice its window opens on. An operation the table lacks runs the
// fallback row's command.
struct OpCommand {
  std::string_view op, command;
};
struct OpTable {
  std::span<const OpCommand> rows;
  // An index into rows, which must be smaller than their number because command_of uses it without
  // a check.
  std::size_t fallback;
};
constexpr OpCommand kTimeOpRows[] = {{"insert", "event.insert_time"},
                                     {"cut", "event.cut_time"},
                                     {"change meter", "event.meter"},
                                     {"move song start", "event.move_song_start"}};
// Row 3 is "move song start", so an unlisted time operation runs event.move_song_start.
constexpr OpTable kTimeOpCommands{kTimeOpRows, 3};
constexpr OpCommand kTempoCurveRows[] = {{"constant", "event.tempo_constant"}, {"linear", "event.tempo_linear"},
                                         {"parabolic", "event.tempo_parabolic"}, {"s-curve", "event.tempo_s_curve"},
                                         {"scale", "event.tempo_scale"},         {"stretch", "event.tempo_stretch"}};
// Row 1 is "linear", so an unlisted curve runs event.tempo_linear.
constexpr OpTable kTempoCurveCommands{kTempoCurveRows, 1};

// The combo boxes list exactly the table's operations, in its order.
template <std::size_t N, std::size_t M>
constexpr bool same_ops(const std::string_view (&choices)[N], const OpCommand (&rows)[M]) {
  // Unequal lengths end the comparison here, so the loop can index both arrays by N.
  if (N != M) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (choices[i] != rows[i].op) return false;
  return true;
}
// A choice added, renamed or moved in only one of the two lists stops the build instead of quietly
// running the fallback command.
static_assert(same_ops(kTimeOps, kTimeOpRows));
static_assert(same_ops(kTempoCurves, kTempoCurveRows));

// Always yields a command: the first row whose op matches, or else the fallback row. The result
// views a string literal, so callers may keep it.
constexpr std::string_view command_of(const OpTable& table, std::string_view op) {
  for (const OpCommand& r : table.rows)
    if (r.op == op) return r.command;
  return table.rows[table.fallback].command;
}

// The reverse lookup has no fallback: a command that is not in the table gives nullopt, so a
// caller can tell that it belongs to no operation here.
constexpr std::optional<std::string_view> op_of(const OpTable& table, std::string_view command) {
  for (const OpCommand& r : table.rows)
    if (r.command == command) return r.op;
  return std::nullopt;
}
constexpr std::uint32_t kDenominators[] = {2, 4, 8, 16};

// Both limits count bytes of UTF-8, not characters, and leave out the ellipsis that
// cut_for_display appends.
constexpr std::size_t kResultCut = 160;
constexpr std::size_t kBeatResultCut = 300;

// JSON has no NaN or infinity, so such a value is sent as an explicit null.
json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// A tempo that may divide: the field value when it is finite and above 1.
double guarded_bpm(double bpm) { return std::isfinite(bpm) && bpm > 1.0 ? bpm : 1.0; }

// Clamping before the cast keeps the value within what the integer can hold, since casting an
// out-of-range double is undefined. NaN passes through a clamp, so it is caught first and becomes
// 0. With limits of -127 and 127, 200 gives 127, infinity gives 127, and -3.9 gives -3.
std::int64_t clamp_truncate(double v, double lo, double hi) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int64_t>(std::trunc(std::clamp(v, lo, hi)));
}

}  // namespace

// These accessors return views of constant tables, so the spans stay valid for the whole run.
std::span<const std::string_view> midi_op_choices() { return kMidiOps; }
std::span<const std::string_view> quantize_grid_choices() { return kGrids; }
std::span<const std::string_view> time_op_choices() { return kTimeOps; }
std::span<const std::string_view> tempo_curve_choices() { return kTempoCurves; }
std::span<const std::uint32_t> meter_denominator_choices() { return kDenominators; }

// Text that fits comes back unchanged. Longer text is cut at a character boundary at or below
// max_bytes, and the ellipsis is added after that, so the result can be slightly longer than
// max_bytes.
std::string cut_for_display(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[cut] is the first byte dropped, and it exists because the text is longer than max_bytes.
  // If a three-byte character fills bytes 158 to 160 and the limit is 160, byte 160 is a
  // continuation byte, so the cut moves back to 158 and the whole character goes.
  std::size_t cut = max_bytes;
  // Continuation bytes are 10xxxxxx: step back to the byte that starts the
  // character the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}…", text.substr(0, cut));
}

// An error is shown in full in red, while a successful result is dumped as JSON, cut to kResultCut
// and shown in green. The light theme takes the darker shade of each.
ResultLine command_result_line(const tl::expected<json, std::string>& outcome, bool light) {
  if (!outcome) {
    return {outcome.error(), light ? std::array<std::uint8_t, 3>{190, 42, 38} : std::array<std::uint8_t, 3>{214, 52, 46}};
  }
  return {cut_for_display(outcome->dump(), kResultCut),
          light ? std::array<std::uint8_t, 3>{18, 108, 40} : std::array<std::uint8_t, 3>{104, 220, 120}};
}

// Returns the text uncut; beat_mapper_window_ui shortens it only when drawing.
std::string beat_mapper_result_text(const tl::expected<json, std::string>& outcome) {
  return outcome ? outcome->dump() : outcome.error();
}

// Replaces whatever params held and fills in only what the chosen operation needs. The two
// performance commands take an empty object, and an operation that matches none of the tests ends
// at event.restore_performance.
std::string_view midi_ops_command(const OpsWindowsState& s, json& params) {
  params = json::object();
  if (s.midi_op == "quantize") {
    params["grid"] = s.quantize_grid;
    params["strength"] = number_or_null(s.quantize_strength);
    params["swing"] = number_or_null(s.quantize_swing);
    return "event.quantize";
  }
  if (s.midi_op == "transpose") {
    params["semitones"] = s.transpose_semitones;
    return "event.transpose";
  }
  if (s.midi_op == "change velocity") {
    params["add"] = s.velocity_add;
    return "event.change_velocity";
  }
  if (s.midi_op == "flatten performance") return "event.flatten_performance";
  return "event.restore_performance";
}

// The branches test the command rather than the operation text, so an unlisted operation that fell
// back to event.move_song_start still gets its "to" value. event.cut_time matches no branch and is
// sent with an empty object.
std::string_view time_ops_command(const OpsWindowsState& s, std::int64_t selection_start, json& params) {
  params = json::object();
  const std::string_view id = command_of(kTimeOpCommands, s.time_op);
  if (id == "event.insert_time") {
    params["start"] = selection_start;
    params["length"] = json{{"seconds", number_or_null(s.insert_seconds)}};
  } else if (id == "event.meter") {
    params["numerator"] = s.meter_numerator;
    params["denominator"] = s.meter_denominator;
    params["at"] = selection_start;
  } else if (id == "event.move_song_start") {
    params["to"] = selection_start;
  }
  return id;
}

std::string_view tempo_ops_command(const OpsWindowsState& s, json& params) {
  params = json::object();
  // Two versions of each tempo are used: the field values go to the command as they are, and the
  // guarded ones serve only for the divisions.
  const double start = s.tempo_start_bpm, end = s.tempo_end_bpm;
  const double a = guarded_bpm(start), b = guarded_bpm(end);
  const std::string_view id = command_of(kTempoCurveCommands, s.tempo_op);
  if (id == "event.tempo_constant") {
    params["bpm"] = number_or_null(start);
  } else if (id == "event.tempo_scale") {
    // Scale sends end over start: 120 to 90 bpm gives 0.75. Both guarded values are finite and at
    // least 1, so the quotient is always a finite number.
    params["factor"] = number_or_null(b / a);
  } else if (id == "event.tempo_stretch") {
    // Stretch is the inverse ratio: 120 to 90 bpm gives about 1.333.
    params["factor"] = number_or_null(a / b);
  } else {
    // The linear, parabolic and s-curve commands all need both ends, and so does the linear
    // fallback.
    params["start_bpm"] = number_or_null(start);
    params["end_bpm"] = number_or_null(end);
  }
  return id;
}

std::optional<std::string_view> tempo_curve_of_command(std::string_view id) { return op_of(kTempoCurveCommands, id); }

std::optional<std::string_view> time_op_of_command(std::string_view id) { return op_of(kTimeOpCommands, id); }

// Analyze and Apply run the same command. Analyze sends both switches as false whatever the
// checkboxes say, so they take effect only with Apply.
void beat_mapper_params(const OpsWindowsState& s, bool apply, json& params) {
  params = json::object();
  params["sensitivity"] = number_or_null(static_cast<double>(s.bd_sensitivity));
  params["separate"] = apply && s.bd_separate;
  params["set_tempo"] = apply && s.bd_set_tempo;
}

// Values are stored per track under keys such as "rtp.7.velocity". A missing key leaves the
// RtpValues default in place. The limits here are wider than those of the sliders, so a stored
// transpose of 60 is read as 60 although the slider ends at 48.
RtpValues read_rtp_values(const model::EditState& edit, std::uint64_t track) {
  auto stored = [&](std::string_view name) -> std::optional<double> {
    auto it = edit.values.find(fmt::format("rtp.{}.{}", track, name));
    if (it == edit.values.end()) return std::nullopt;
    return it->second;
  };
  RtpValues v;
  if (auto x = stored("velocity")) v.velocity = clamp_truncate(*x, -127, 127);
  if (auto x = stored("transpose")) v.transpose = clamp_truncate(*x, -127, 127);
  // NaN is passed on rather than clamped, and refresh_rtp relies on it differing from itself.
  if (auto x = stored("duration")) v.duration = std::isnan(*x) ? *x : std::clamp(*x, 1.0, 1000.0);
  // A delay that is not finite counts as missing and keeps the default; clamp_truncate would turn
  // infinity into one of the limits.
  if (auto x = stored("delay"); x && std::isfinite(*x)) v.delay = clamp_truncate(*x, -10000000, 10000000);
  return v;
}

// The result follows the session's track order, not the order of selection, and drops selected ids
// that have no track. Its first entry is the track whose values the window shows.
std::vector<std::uint64_t> rtp_selected_tracks(const model::Session& session) {
  const auto& sel = session.edit.selected_tracks;
  std::vector<std::uint64_t> out;
  for (const auto& t : session.tracks)
    if (std::find(sel.begin(), sel.end(), t.id) != sel.end()) out.push_back(t.id);
  return out;
}

// rtp_cache holds what the session last said and rtp_edit what the sliders show. A changed track
// selection reloads both at once, even in mid-drag, while a changed stored value waits until
// nothing is being dragged, so the slider in hand does not jump. Returns whether it reloaded.
bool refresh_rtp(OpsWindowsState& s, const model::Session& session, bool dragging) {
  std::vector<std::uint64_t> tracks = rtp_selected_tracks(session);
  // With several tracks selected the first one supplies the values; with none the defaults are
  // shown.
  const RtpValues current = tracks.empty() ? RtpValues{} : read_rtp_values(session.edit, tracks.front());
  bool reload = tracks != s.rtp_tracks;
  if (!reload && !dragging) {
    // A duration that is not a number never equals the cache, so it reloads.
    reload = !s.rtp_cache || !(current == *s.rtp_cache);
  }
  if (!reload) return false;
  s.rtp_tracks = std::move(tracks);
  s.rtp_cache = current;
  s.rtp_edit = current;
  return true;
}

// Only the fields that differ go into params, so moving one slider does not send the values of the
// others. Returning false means nothing changed and there is no command to run.
bool rtp_change_params(const RtpValues& before, const RtpValues& after, json& params) {
  params = json::object();
  if (after.velocity != before.velocity) params["velocity"] = after.velocity;
  if (after.transpose != before.transpose) params["transpose"] = after.transpose;
  if (!(after.duration == before.duration)) params["duration"] = number_or_null(after.duration);
  if (after.delay != before.delay) params["delay"] = after.delay;
  return !params.empty();
}

namespace {

// Maps bytes from 0 to 255 onto the 0 to 1 range ImGui uses, with full opacity.
ImVec4 rgb(const std::array<std::uint8_t, 3>& c) {
  return ImVec4(static_cast<float>(c[0]) / 255.0f, static_cast<float>(c[1]) / 255.0f, static_cast<float>(c[2]) / 255.0f,
                1.0f);
}

void show_command_result(const CommandOutcome& outcome) {
  const ResultLine line = command_result_line(outcome, light_theme());
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(line.rgb));
  // A wrap position of 0 wraps at the window's edge. Each push here needs its pop below, or the
  // setting would leak into what is drawn next.
  ImGui::PushTextWrapPos(0.0f);
  // Drawn unformatted because the text comes from a command, and a percent sign in it must not be
  // read as a format.
  ImGui::TextUnformatted(line.text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// "Apply": the command runs after the frame, so its outcome is kept for the
// window's next frame, which shows it once under the button.
void apply_command(UiApp& app, std::string_view id, json params) {
  // GetID mixes in the current window, so each operations window gets its own slot under the same
  // name. The key is computed here and captured, because the callback runs without that window's
  // ID stack.
  const ImGuiID key = ImGui::GetID("apply_outcome");
  app.run_command(id, std::move(params),
                  [key](UiApp& a, const CommandOutcome& outcome) { a.widget_memory.insert<CommandOutcome>(key, outcome); });
}

void show_applied_result(UiApp& app) {
  // Has to produce the same key as apply_command, so both must be called at the same ID level of
  // the same window.
  const ImGuiID key = ImGui::GetID("apply_outcome");
  if (const auto outcome = app.widget_memory.get<CommandOutcome>(key)) {
    app.widget_memory.remove<CommandOutcome>(key);
    show_command_result(*outcome);
  }
}

// A shared numeric drag field, held inside its range whether dragged or
// typed.
template <class T>
bool ranged_field(const char* id, T& v, T lo, T hi, std::string prefix = {}, std::string suffix = {}) {
  DragField field(v);
  field.range(static_cast<double>(lo), static_cast<double>(hi)).prefix(std::move(prefix)).suffix(std::move(suffix));
  bool changed = field.show(id);
  tools::describe_last_item(WidgetKind::DragValue, tools::visible_label(id));
  // The value is clamped only when it was edited, so a value set elsewhere is not altered merely
  // by being drawn.
  if (changed) v = std::clamp(v, lo, hi);
  return changed;
}

bool slider_i64(const char* label, std::int64_t& v, std::int64_t lo, std::int64_t hi) {
  // SliderScalar receives the value and limits as untyped pointers, so the data type tag must
  // match the C++ type of all three. The same goes for slider_f64.
  const bool changed = ImGui::SliderScalar(label, ImGuiDataType_S64, &v, &lo, &hi, "%lld");
  tools::describe_last_item(WidgetKind::Slider, tools::visible_label(label));
  return changed;
}

bool slider_f64(const char* label, double& v, double lo, double hi) {
  const bool changed = ImGui::SliderScalar(label, ImGuiDataType_Double, &v, &lo, &hi, "%.3f");
  tools::describe_last_item(WidgetKind::Slider, tools::visible_label(label));
  return changed;
}

// The selection's start may lie after its end, so the smaller one is taken: a start of 900 and an
// end of 300 give 300.
std::int64_t selection_start(const UiApp& app) {
  const auto& sel = app.engine().session().edit.selection;
  return std::min(sel.start, sel.end);
}

void beat_mapper_window_ui(UiApp& app) {
  OpsWindowsState& s = app.ops_windows;
  tools::hint_text("Analyses the edit selection on the selected tracks.");
  ImGui::SliderFloat("Sensitivity", &s.bd_sensitivity, 0.0f, 1.0f, "%.3f");
  tools::describe_last_item(WidgetKind::Slider, "Sensitivity");
  drag_toggle_checkbox("Separate clips at detected beats", s.bd_separate);
  tools::describe_last_item(WidgetKind::CheckBox, "Separate clips at detected beats", s.bd_separate);
  drag_toggle_checkbox("Set the session tempo from the beats", s.bd_set_tempo);
  tools::describe_last_item(WidgetKind::CheckBox, "Set the session tempo from the beats", s.bd_set_tempo);

  auto run = [&](std::string_view id, json params) {
    // The outcome goes into ops_windows and not into the one-time slot of apply_command, so the
    // text stays on screen until another run replaces it. The callback reaches the state through
    // its own app argument and captures nothing.
    app.run_command(id, std::move(params), [](UiApp& a, const CommandOutcome& outcome) {
      a.ops_windows.bd_result = beat_mapper_result_text(outcome);
    });
  };
  // beat_mapper_buttons_ui
  const bool analyze = tools::button("Analyze");
  ImGui::SameLine();
  // Both buttons are drawn before either result is tested; putting the calls into the condition
  // would skip Apply in the frame Analyze is pressed.
  const bool apply = tools::strong_button("Apply");
  if (analyze || apply) {
    json p;
    beat_mapper_params(s, apply, p);
    run("event.beat_mapper", std::move(p));
  }
  ImGui::Separator();
  // identify_beat_row_ui
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Identify Beat: selection is");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(60.0f);
  // The type is spelled out because the literals 1 and 64 are ints and would clash with an
  // unsigned value when T is deduced.
  ranged_field<std::uint32_t>("##identify_bars", s.identify_bars, 1, 64);
  ImGui::SameLine();
  ImGui::TextUnformatted("bar(s)");
  tools::same_line_if_fits(tools::button_width("Set Tempo"));
  if (tools::button("Set Tempo")) run("event.identify_beat", json{{"bars", s.identify_bars}});
  if (!s.bd_result.empty()) {
    // The copy is cut afresh each frame, and bd_result keeps the full text.
    const std::string shown = cut_for_display(s.bd_result, kBeatResultCut);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(shown.c_str());
    ImGui::PopTextWrapPos();
  }
}

void tempo_ops_window_ui(UiApp& app) {
  OpsWindowsState& s = app.ops_windows;
  tools::text_combo("Curve", s.tempo_op, tempo_curve_choices());
  // The fields hold edits to between 5 and 999 bpm, so guarded_bpm matters only for tempos that
  // reached the state some other way.
  ranged_field("##start_bpm", s.tempo_start_bpm, 5.0, 999.0, "start bpm ");
  ranged_field("##end_bpm", s.tempo_end_bpm, 5.0, 999.0, "end bpm ");
  tools::hint_text(
      "Applies across the edit selection (constant: at the insertion point; scale: factor = end / start; stretch: "
      "factor = start / end).");
  if (tools::strong_button("Apply")) {
    json p;
    const std::string_view id = tempo_ops_command(s, p);
    apply_command(app, id, std::move(p));
  }
  // Comes after the button, so the outcome of a press appears below it in a later frame, once the
  // command has run.
  show_applied_result(app);
}

void time_ops_window_ui(UiApp& app) {
  OpsWindowsState& s = app.ops_windows;
  tools::text_combo("Operation", s.time_op, time_op_choices());
  // Insert and change meter have fields of their own; cut and move song start share the last
  // branch because the edit selection is all they use.
  if (s.time_op == "insert") {
    ranged_field("##insert_seconds", s.insert_seconds, 0.0, 3600.0, {}, " s");
  } else if (s.time_op == "change meter") {
    // meter_row_ui
    ImGui::SetNextItemWidth(60.0f);
    ranged_field<std::uint32_t>("##meter_numerator", s.meter_numerator, 1, 64);
    ImGui::SameLine();
    ImGui::TextUnformatted("/");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(60.0f);
    const std::string face = std::to_string(s.meter_denominator);
    const bool open = ImGui::BeginCombo("##meter_denominator", face.c_str());
    tools::describe_last_item(WidgetKind::ComboBox, "meter denominator");
    if (open) {
      for (std::uint32_t d : meter_denominator_choices()) {
        const std::string text = std::to_string(d);
        if (tools::selectable(text.c_str(), d == s.meter_denominator)) s.meter_denominator = d;
      }
      ImGui::EndCombo();
    }
  } else {
    ImGui::TextUnformatted("Uses the edit selection.");
  }
  if (tools::strong_button("Apply")) {
    json p;
    // The selection is read at the moment of the press, not when the window was opened.
    const std::string_view id = time_ops_command(s, selection_start(app), p);
    apply_command(app, id, std::move(p));
  }
  show_applied_result(app);
}

void midi_ops_window_ui(UiApp& app) {
  OpsWindowsState& s = app.ops_windows;
  tools::text_combo("Operation", s.midi_op, midi_op_choices());
  // The two performance operations need no settings, so no branch draws any for them.
  if (s.midi_op == "quantize") {
    tools::text_combo("Grid", s.quantize_grid, quantize_grid_choices());
    slider_f64("Strength %", s.quantize_strength, 0.0, 100.0);
    slider_f64("Swing %", s.quantize_swing, 0.0, 100.0);
  } else if (s.midi_op == "transpose") {
    slider_i64("Semitones", s.transpose_semitones, -48, 48);
  } else if (s.midi_op == "change velocity") {
    slider_i64("Add", s.velocity_add, -127, 127);
  }
  tools::hint_text("Applies to the selected MIDI clips (or those under the selection).");
  if (tools::strong_button("Apply")) {
    json p;
    const std::string_view id = midi_ops_command(s, p);
    apply_command(app, id, std::move(p));
  }
  show_applied_result(app);
}

// A refused value was never stored: the next refresh reads the session again.
void forget_rtp_on_failure(UiApp& app, const CommandOutcome& outcome) {
  // After a refusal the session still equals the cache, so refresh_rtp would see no difference and
  // leave the refused value on the sliders. An empty cache forces the reload.
  if (!outcome) app.ops_windows.rtp_cache.reset();
}

void rtp_window_ui(UiApp& app) {
  OpsWindowsState& s = app.ops_windows;
  tools::hint_text("Non-destructive, applied at playback to the selected MIDI tracks.");
  // Taken before the sliders run, so the comparison below finds exactly what this frame's input
  // changed.
  const RtpValues before = s.rtp_edit;
  slider_i64("Velocity +", s.rtp_edit.velocity, -127, 127);
  slider_i64("Transpose", s.rtp_edit.transpose, -48, 48);
  slider_f64("Duration %", s.rtp_edit.duration, 1.0, 400.0);
  slider_i64("Delay (ticks)", s.rtp_edit.delay, -960, 960);
  json p;
  if (rtp_change_params(before, s.rtp_edit, p)) {
    // One drag is one undo step; the outcome is not shown. A refused value
    // was never stored, so the next refresh must read the session again.
    app.run_merged("event.midi_rtp", p, "rtp", forget_rtp_on_failure);
  }
  // rtp_buttons_ui
  if (tools::button("Write to Notes")) app.run_command("track.write_midi_rtp", json::object(), forget_rtp_on_failure);
  ImGui::SameLine();
  if (tools::button("Clear")) {
    // The sliders go to their defaults at once. This happens after the comparison above, and the
    // next frame starts from the defaults, so the reset is not sent as a slider change as well.
    s.rtp_edit = RtpValues{};
    app.run_command("event.midi_rtp", json{{"clear", true}}, forget_rtp_on_failure);
  }
}

// One row describes a whole window. The flag member both switches the window on and, through
// window_key, identifies it when its host is looked up.
struct OpsWindow {
  const char* title;
  bool UiState::*flag;
  ImVec2 size;
  void (*body)(UiApp&);
};

const OpsWindow kOpsWindows[] = {
    {"Beat Mapper", &UiState::show_beat_mapper, ImVec2(360, 220), &beat_mapper_window_ui},
    {"Tempo Operations", &UiState::show_tempo_ops, ImVec2(360, 200), &tempo_ops_window_ui},
    {"Time Operations", &UiState::show_time_ops, ImVec2(360, 200), &time_ops_window_ui},
    {"MIDI Operations", &UiState::show_midi_ops, ImVec2(360, 220), &midi_ops_window_ui},
    {"MIDI Real-Time Properties", &UiState::show_rtp, ImVec2(340, 200), &rtp_window_ui},
};

// Escape closes the window that holds the keys, as it closes a dialog. An
// Escape that closed a list of the window (the toolkit closed it before
// this frame was drawn, so the last frame's state tells) or that ends the
// typing in a field closes only that.
constexpr const char* kListOpen = "##list_open";

bool escape_closes_window() {
  // The false argument turns key repeat off, so holding Escape does not go on to close further
  // windows.
  if (!ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) return false;
  // The storage belongs to the current window, so this and note_open_list must both run inside the
  // same window's scope.
  const bool list_was_open = ImGui::GetStateStorage()->GetBool(ImGui::GetID(kListOpen), false);
  // An active item means that a field is being typed into or a control is held, and Escape then
  // belongs to that item. Focus in a child window counts as focus here.
  return !list_was_open && ImGui::GetActiveID() == 0 && ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows);
}

void note_open_list() {
  ImGui::GetStateStorage()->SetBool(ImGui::GetID(kListOpen), ImGui::IsPopupOpen(ImGuiID{0}, ImGuiPopupFlags_AnyPopupId));
}

}  // namespace

// Draws each open operations window that is hosted by the given input window. For each one the
// order is fixed: refresh the stored values, check Escape, run the body, then note whether a list
// is open.
void ops_windows_ui(UiApp& app, InputWindow in) {
  for (const auto& w : kOpsWindows) {
    bool& flag = app.ui_state.*w.flag;
    if (!flag || app.floating_window_host(window_key(w.flag)) != in) continue;
    // Must come before the body, so that the sliders start from current values. Any active item
    // counts as a drag, which holds back the reload until it is released.
    if (w.body == &rtp_window_ui) refresh_rtp(app.ops_windows, app.engine().session(), ImGui::IsAnyItemActive());
    bool open = true;
    ImGui::SetNextWindowSize(w.size, ImGuiCond_FirstUseEver);
    {
      gui::WindowScope win(w.title, &open);
      if (win) {
        // Checked before the body, because a text field handling Escape there gives up its active
        // state, and the same key press would then close the window too.
        if (escape_closes_window()) open = false;
        w.body(app);
        // Runs after the body so that a list opened in this frame is recorded for the Escape check
        // of the next.
        note_open_list();
        tools::grow_to_content_once();
      }
    }
    // The body may have run a command that changed the flags; only the
    // close button clears this one.
    if (!open) app.ui_state.*w.flag = false;
  }
}

}  // namespace ostrel::ui_shell
