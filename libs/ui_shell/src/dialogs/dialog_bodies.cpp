// The bodies of the modal dialogs: each edits its dialog's fields in place
// and, on confirm, hands the dispatcher the command to run.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dialog_widgets.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/engine/names.hpp"
#include "ostrel/engine/session_save.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/model/track.hpp"
#include "ostrel/ui_shell/bounce_dither.hpp"
#include "ostrel/ui_shell/choice_lists.hpp"
#include "ostrel/ui_shell/dialogs.hpp"
#include "ostrel/ui_shell/drag_fields.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/spot_fields.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/track_picker.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

namespace {

using Json = nlohmann::json;

// JSON has no NaN or infinity, so a non-finite value is sent as null.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// A combo box showing `shown` whose popup is `choices` (one of the
// dialogs' choice lists).
template <class Choices>
void choice_combo(const char* id, const std::string& shown, Choices&& choices) {
  // The choices run only while the popup is open and write straight into the dialog's field
  // through the caller's lambda. EndCombo may be called only when BeginCombo returned true.
  if (ImGui::BeginCombo(id, shown.c_str())) {
    choices();
    ImGui::EndCombo();
  }
  describe_last_item(WidgetKind::ComboBox, shown);
}

// Described after the toggle, so the description carries the new value in the very frame of the
// click.
bool checkbox(const char* label, bool& value) {
  const bool changed = drag_toggle_checkbox(label, value);
  describe_last_item(WidgetKind::CheckBox, label, true, value);
  return changed;
}

// Shows the pattern most bodies follow: the widgets write into the dialog's fields frame after
// frame, and the command is built from those fields only in the frame in which dialog_button_row
// reports the confirm.
void new_tracks_body(DialogBodyContext& ctx, modal::NewTracks& d) {
  ImGui::TextUnformatted("Create");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(60);
  (void)DragField(d.count).range(1, 128).speed(0.2).show("##nt_count");
  // Clamped once more after the field, so the count sent lies within 1 to 128 whatever the field
  // left behind: 0 becomes 1 and 500 becomes 128.
  d.count = std::clamp<std::uint32_t>(d.count, 1, 128);
  ImGui::SameLine();
  ImGui::TextUnformatted("new");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(150);
  choice_combo("##nt_fmt", d.format, [&] { channel_format_choices_ui(d.format); });
  ImGui::SameLine();
  // The fallback concerns the shown text alone: a kind that does not parse reads "Audio Track"
  // here, while d.kind keeps its value and is sent as it is.
  const auto parsed = model::parse_track_kind(d.kind);
  const std::string kind_shown =
      parsed ? std::string(model::track_kind_display_name(*parsed)) : std::string("Audio Track");
  ImGui::SetNextItemWidth(160);
  choice_combo("##nt_kind", kind_shown, [&] { track_kind_choices_ui(d.kind, d.name); });
  ImGui::SameLine();
  ImGui::TextUnformatted("in");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(100);
  // Any timebase other than "ticks" is shown as Samples.
  choice_combo("##nt_tb", d.timebase == "ticks" ? "Ticks" : "Samples", [&] { timebase_choices_ui(d.timebase); });
  ImGui::TextUnformatted("Name:");
  ImGui::SameLine();
  (void)text_field("##nt_name", d.name, 240.0f, ctx.opening);
  if (dialog_button_row(ctx, "Create", ctx.enter_pressed, true)) {
    Json p = Json::object();
    p["count"] = d.count;
    p["format"] = d.format;
    p["kind"] = d.kind;
    p["timebase"] = d.timebase;
    p["name"] = d.name;
    ctx.command.emplace("track.new", std::move(p));
  }
}

void new_session_body(DialogBodyContext& ctx, modal::NewSession& d) {
  ImGui::TextUnformatted("Name");
  ImGui::SameLine();
  (void)text_field("##ns_name", d.name, 0.0f, ctx.opening);
  choice_combo("Sample Rate", sample_rate_label(d.sample_rate), [&] { sample_rate_choices_ui(d.sample_rate); });
  (void)checkbox("Start from the demo session", d.demo);
  if (dialog_button_row(ctx, "Create", ctx.enter_pressed, true)) {
    Json p = Json::object();
    p["name"] = d.name;
    p["sample_rate"] = d.sample_rate;
    // The command takes a template name rather than a flag, so the checkbox is turned into one
    // here.
    p["template"] = d.demo ? "demo" : "blank";
    ctx.command.emplace("session.new", std::move(p));
  }
}

void session_setup_body(DialogBodyContext& ctx, modal::SessionSetup& d) {
  choice_combo("Timecode Rate", d.frame_rate, [&] { timecode_rate_choices_ui(d.frame_rate); });
  choice_combo("Bit Depth", d.bit_depth, [&] { session_bit_depth_choices_ui(d.bit_depth); });
  // Both settings are sent together, even when just one of them was changed.
  if (dialog_button_row(ctx, "OK", ctx.enter_pressed, true)) {
    Json p = Json::object();
    p["frame_rate"] = d.frame_rate;
    p["bit_depth"] = d.bit_depth;
    ctx.command.emplace("setup.session", std::move(p));
  }
}

// Whether something is at `path` (a target that cannot be inspected counts
// as absent).
bool exists_at(const std::string& path) {
  // The error_code overload reports an unreadable folder through ec instead of throwing in the
  // middle of a frame, when ImGui's begin and end calls would be left unpaired.
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(std::filesystem::path(path), ec) && !ec;
}

// The last part of the path, for use in the replace question: "mixes/final.wav" gives "final.wav".
std::string file_name_text(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Differs from the other bodies in its result: it leaves ctx.command unset, queues the bounce to
// start after drawing, and closes the dialog itself.
void bounce_body(DialogBodyContext& ctx, modal::Bounce& d) {
  ImGui::TextUnformatted("File");
  ImGui::SameLine();
  (void)text_field("##bounce_path", d.path, 420.0f, ctx.opening);
  // The chooser is an optional callback; without one there is no Browse button and the path has to
  // be typed.
  if (const auto& pick = ctx.app.dialogs().pick_save_file) {
    ImGui::SameLine();
    if (described_button("Browse\u2026")) {
      // A cancelled chooser returns nothing and leaves the path alone. A picked "mix.flac" also
      // switches the format to flac. With an extension that is not known, the format stays and the
      // target takes its extension instead, so "mix.mp3" under wav becomes "mix.wav".
      if (auto chosen = pick("file.bounce_mix", d.path)) {
        d.path = *chosen;
        if (auto format = format_for_extension(d.path)) d.format = std::string(*format);
      }
    }
  }
  choice_combo("Format", d.format, [&] { bounce_format_choices_ui(d.format); });
  ImGui::SameLine();
  choice_combo("Bit Depth", bounce_bit_depth_label(d.bit_depth), [&] { bounce_bit_depth_choices_ui(d.bit_depth); });
  (void)checkbox("Normalize to -0.1 dBFS", d.normalize);
  (void)dither_option_ui(dither_available(d.bit_depth), d.dither);
  const ImVec4 muted = light_theme() ? ImVec4(68 / 255.f, 70 / 255.f, 76 / 255.f, 1) : ImVec4(150 / 255.f, 150 / 255.f, 152 / 255.f, 1);
  ImGui::TextColored(muted, "Bounces the edit selection, or the whole session when nothing is selected.");
  // An existing file is replaced only when the user says so, and only
  // where the file authority in force may write (elsewhere the bounce is
  // refused with the policy's text).
  const std::string target = path_with_format_extension(d.path, d.format);
  // The write check comes first, so a path outside the permitted places is not looked up on disk.
  // Both tests use the target with its final extension, the same path that is sent below, so the
  // question is about the file that would be replaced.
  const bool replaces = engine::check_write_access(target) && exists_at(target);
  if (replaces)
    ImGui::TextWrapped("\u201c%s\u201d already exists. Do you want to replace it?", file_name_text(target).c_str());
  // While a file would be replaced, Enter is withheld from the button row, so a stray key press
  // cannot confirm; the Replace button has to be used.
  if (dialog_button_row(ctx, replaces ? "Replace" : "Bounce", replaces ? false : ctx.enter_pressed, true)) {
    Json p = Json::object();
    p["path"] = target;
    p["format"] = d.format;
    p["bit_depth"] = d.bit_depth;
    p["normalize"] = d.normalize;
    // The dialog keeps its dither tick while a depth without dither is selected, so the tick
    // counts only together with a depth that offers it.
    p["dither"] = dither_available(d.bit_depth) && d.dither;
    // The lambda runs after this function has returned, so it holds its own copy of p and takes
    // the app as an argument instead of capturing local references.
    ctx.app.after_draw([p](UiApp& a) { a.start_bounce(p); });
    ctx.keep_open = false;
  }
}

void score_setup_body(DialogBodyContext& ctx, modal::ScoreSetup& d) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 8));
  // EndTable belongs inside the condition, but the style pushed above has to be popped whether or
  // not the table was drawn.
  if (ImGui::BeginTable("score_setup", 2)) {
    score_setup_rows(d.title, d.composer, d.bars_per_system, ctx.opening);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  (void)checkbox("Show track names", d.show_track_names);
  if (dialog_button_row(ctx, "OK", ctx.enter_pressed, true)) {
    Json p = Json::object();
    p["title"] = d.title;
    p["composer"] = d.composer;
    p["bars_per_system"] = d.bars_per_system;
    p["show_track_names"] = d.show_track_names;
    ctx.command.emplace("file.score_setup", std::move(p));
  }
}

void fades_body(DialogBodyContext& ctx, modal::Fades& d) {
  for (const char* label : {"Linear", "Equal Power", "S-Curve", "Exponential", "Logarithmic"}) {
    std::string value(label);
    // The value is the label in lower case with its spaces and hyphens kept, such as "equal power"
    // or "s-curve". Rewording a label therefore changes what the command receives and which stored
    // shape matches a button.
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ImGui::RadioButton(label, d.shape == value)) d.shape = value;
    describe_last_item(WidgetKind::RadioButton, label, true, d.shape == value);
  }
  if (dialog_button_row(ctx, "OK", ctx.enter_pressed, true))
    ctx.command.emplace("edit.fades_create", Json{{"shape", d.shape}});
}

void strip_silence_body(DialogBodyContext& ctx, modal::StripSilence& d) {
  static constexpr double kDbLo = -96.0, kDbHi = 0.0, kLo = 0.0, kLenHi = 2000.0, kPadHi = 500.0;
  // SliderScalar reads the value and its bounds through untyped pointers, so they must be doubles
  // to match ImGuiDataType_Double.
  ImGui::SliderScalar("Threshold dB", ImGuiDataType_Double, &d.threshold_db, &kDbLo, &kDbHi, "%.1f");
  ImGui::SliderScalar("Min strip duration ms", ImGuiDataType_Double, &d.min_length_ms, &kLo, &kLenHi, "%.0f");
  ImGui::SliderScalar("Clip start pad ms", ImGuiDataType_Double, &d.pad_before_ms, &kLo, &kPadHi, "%.0f");
  ImGui::SliderScalar("Clip end pad ms", ImGuiDataType_Double, &d.pad_after_ms, &kLo, &kLenHi, "%.0f");
  if (dialog_button_row(ctx, "Strip", ctx.enter_pressed, true)) {
    Json p = Json::object();
    p["threshold_db"] = number(d.threshold_db);
    p["min_length_ms"] = number(d.min_length_ms);
    p["pad_before_ms"] = number(d.pad_before_ms);
    p["pad_after_ms"] = number(d.pad_after_ms);
    ctx.command.emplace("edit.strip_silence", std::move(p));
  }
}

void tempo_body(DialogBodyContext& ctx, modal::TempoChange& d) {
  ImGui::SetNextItemWidth(120);
  (void)DragField(d.bpm).range(5.0, 1000.0).speed(0.1).decimals(2).show("##bpm");
  // Only finite tempos are clamped. A non-finite one is left as it is, so that number() sends null
  // rather than a limit such as 1000 passing for the user's choice.
  if (std::isfinite(d.bpm)) d.bpm = std::clamp(d.bpm, 5.0, 1000.0);
  ImGui::SameLine();
  ImGui::TextUnformatted("bpm");
  if (dialog_button_row(ctx, "OK", ctx.enter_pressed, true)) {
    Json p = Json::object();
    p["bpm"] = number(d.bpm);
    // The position is not edited here; it goes out as the dialog was given it.
    p["at"] = d.at;
    ctx.command.emplace("event.tempo", std::move(p));
  }
}

// Serves several commands: the dialog itself carries the command name, the parameter key and the
// unit to show. The field has no range, so limits are not applied here.
void number_body(DialogBodyContext& ctx, modal::Number& d) {
  ImGui::SetNextItemWidth(120);
  (void)DragField(d.value).speed(0.1).decimals(3).show("##number");
  ImGui::SameLine();
  ImGui::TextUnformatted(d.unit.c_str());
  if (dialog_button_row(ctx, "OK", ctx.enter_pressed, true)) {
    Json p = Json::object();
    // This key stands for a nested parameter: 1.5 is sent as {"by": {"seconds": 1.5}}. Other keys
    // hold the number directly.
    if (d.key == "by_seconds") p["by"] = Json{{"seconds", number(d.value)}};
    else p[d.key] = number(d.value);
    ctx.command.emplace(d.command, std::move(p));
  }
}

// The text counterpart of number_body, with the command and key again taken from the dialog. The
// text is sent as typed, and an empty one can be confirmed too.
void text_body(DialogBodyContext& ctx, modal::Text& d) {
  ImGui::TextUnformatted(d.form.c_str());
  dialog_text_field(d.text);
  if (dialog_button_row(ctx, "OK", ctx.enter_pressed, true)) {
    Json p = Json::object();
    p[d.key] = d.text;
    ctx.command.emplace(d.command, std::move(p));
  }
}

// Shared by the dialogs that have a name field. Each keeps its ID in a member of a different name,
// so the caller passes the ID and both parameter keys: renaming marker 7 to "Verse" sends {"id":
// 7, "rename": "Verse"} with markers.edit.
template <class D>
void rename_body(DialogBodyContext& ctx, D& d, std::string_view command, std::string_view id_key, std::uint64_t id,
                 std::string_view name_key) {
  dialog_text_field(d.name);
  // A track name keeps its first characters only: said while typing, so a
  // longer name is never cut without a word.
  if (command == "track.rename" && engine::limited_name(d.name) != d.name) {
    // This only informs. The field keeps the full text, and the command is sent the name
    // untrimmed.
    const std::string note = fmt::format("Track names keep their first {} characters.", engine::kNameChars);
    // A wrap position of zero means the right edge of the window, so the note folds instead of
    // widening the dialog.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(note.c_str());
    ImGui::PopTextWrapPos();
    describe_last_item(WidgetKind::Label, note);
  }
  if (dialog_button_row(ctx, "OK", ctx.enter_pressed, true)) {
    Json p = Json::object();
    p[std::string(id_key)] = id;
    p[std::string(name_key)] = d.name;
    ctx.command.emplace(std::string(command), std::move(p));
  }
}

void group_body(DialogBodyContext& ctx, modal::Group& d) {
  ImGui::TextUnformatted("Name");
  ImGui::SameLine();
  (void)text_field("##group_name", d.name, 0.0f, ctx.opening);
  (void)checkbox("Edit group", d.edit);
  ImGui::SameLine();
  (void)checkbox("Mix group", d.mix);
  ImGui::TextUnformatted("Tracks");
  const float row = ImGui::GetFrameHeightWithSpacing();
  // One row per track, with room for at least one and at most 180 pixels. With rows of 26 pixels,
  // three tracks take 78, while ten would need 260 and scroll within 180.
  const float height = std::min(180.0f, row * static_cast<float>(std::max<std::size_t>(d.members.size(), 1)));
  if (ImGui::BeginChild("##group_members", ImVec2(280, height), false)) {
    int i = 0;
    for (auto& m : d.members) {
      // A checkbox takes its ID from its label, and two tracks may share a name, so the position
      // in the list keeps them apart.
      ImGui::PushID(i++);
      (void)checkbox(m.name.c_str(), m.checked);
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
  // Collected after the checkboxes have run, so OK follows a tick in the same frame. A group needs
  // at least one track.
  const std::vector<std::uint64_t> tracks = checked_ids(d.members);
  if (dialog_button_row(ctx, "OK", ctx.enter_pressed, !tracks.empty())) {
    Json p = Json::object();
    p["name"] = d.name;
    p["edit"] = d.edit;
    p["mix"] = d.mix;
    p["tracks"] = tracks;
    // The existing group's ID is sent only when modifying; a new group has none to give.
    if (d.modify) p["group"] = d.group;
    ctx.command.emplace(d.modify ? "track.group_modify" : "track.group", std::move(p));
  }
}

void clear_body(DialogBodyContext& ctx, modal::ClearClips& d) {
  // Wraps 340 pixels to the right of the cursor, which gives a long message a fixed width instead
  // of letting it stretch the dialog.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 340.0f);
  ImGui::TextUnformatted(d.message.c_str());
  ImGui::PopTextWrapPos();
  describe_last_item(WidgetKind::Label, d.message);
  if (dialog_button_row(ctx, "Remove", ctx.enter_pressed, true)) {
    Json p = Json::object();
    // Clips and sources are lists the dialog already held; nothing in this body changes them, so
    // what was listed is what is sent.
    p["clips"] = d.clips;
    p["sources"] = d.sources;
    p["with_clips"] = true;
    ctx.command.emplace("clip.clear", std::move(p));
  }
}

void spot_body(DialogBodyContext& ctx, modal::Spot& d) {
  const model::Session& s = ctx.app.engine().session();
  SpotDialog& st = d.state;
  spot_grid(st, s);
  if (dialog_button_row(ctx, "OK", ctx.enter_pressed, true)) {
    // The dialog closes on OK even if spot_command gives nothing; in that case no command is set.
    ctx.keep_open = false;
    if (auto command = spot_command(st, s)) ctx.command = std::move(*command);
  }
}

void path_body(DialogBodyContext& ctx, modal::Path& d) {
  // The field holds the keys while nothing else is being used, so typing
  // goes into it at once; it opens with the start path selected, so a typed
  // path replaces it.
  if (!ctx.opening && ImGui::GetActiveID() == 0) ImGui::SetKeyboardFocusHere();
  (void)text_field("##path", d.path, 420.0f, ctx.opening);
  const FileDialogs& native = ctx.app.dialogs();
  const bool saving = d.command == "session.save_as" || d.command == "session.save_copy";
  // Three cases, each needing its callback: a file to open, a folder when the key is "dir", and a
  // save location for the two save commands. With no match there is no button. A cancelled chooser
  // leaves the typed path unchanged.
  if (native.pick_open_file && !saving && d.key != "dir") {
    if (described_button("Browse\u2026"))
      if (auto chosen = native.pick_open_file(d.command, {})) d.path = *chosen;
  } else if (native.pick_folder && d.key == "dir") {
    if (described_button("Browse\u2026"))
      if (auto chosen = native.pick_folder(d.path)) d.path = *chosen;
  } else if (native.pick_save_file && saving) {
    if (described_button("Browse\u2026"))
      if (auto chosen = native.pick_save_file(d.command, d.path)) d.path = *chosen;
  }
  // The session extension is added only for the check below, so that the question names a file
  // with that extension; the command receives d.path as typed.
  const std::filesystem::path target = engine::ensure_session_extension(std::filesystem::path(d.path));
  // Nothing is asked about (or looked at) where the file authority in force
  // may not write: the command refuses such a path with the policy's text.
  const bool replaces = !d.path.empty() && engine::check_write_access(target) &&
                        engine::dispatch_save_command(ctx.app.engine(), d.command, target);
  // Worked out anew in each frame before the buttons, so the question, the button's label, the
  // handling of Enter and the "replace" flag agree with one another.
  if (replaces) {
    ImGui::TextWrapped("\u201c%s\u201d already exists. Do you want to replace it?", target.filename().string().c_str());
    describe_last_item(WidgetKind::Label, "already exists");
  }
  if (dialog_button_row(ctx, replaces ? "Replace" : "OK", replaces ? false : ctx.enter_pressed, true)) {
    Json p = Json::object();
    p[d.key] = d.path;
    // Sent only in a frame that also showed the question, so the command can tell a confirmed
    // replacement from an unasked one.
    if (replaces) p["replace"] = true;
    ctx.command.emplace(d.command, std::move(p));
  }
}

// Draws a filter field above a list of matching tracks. The rows are refreshed first, then the
// arrow keys move the highlight through them, and the choice that results drives the scrolling,
// the button and the command.
void scroll_to_track_body(DialogBodyContext& ctx, modal::ScrollToTrack& d) {
  const model::Session& s = ctx.app.engine().session();
  // Worked out again only when the filter, the session or the font changes:
  // lower-casing and measuring thousands of names each frame is not free.
  (void)refresh_track_picker_list(d.list, s.tracks, d.filter, ctx.app.engine().revision(), ImGui::GetFontSize(),
                                  [](std::string_view name) {
                                    return ImGui::CalcTextSize(name.data(), name.data() + name.size()).x;
                                  });
  const std::vector<TrackPickerRow>& rows = d.list.rows;
  // Has to follow the refresh, so that the arrow keys step through the rows that match the filter
  // now.
  d.highlighted = track_picker_step(rows, d.highlighted, ctx.down_presses, ctx.up_presses);
  const std::optional<std::uint64_t> choice = track_picker_choice(rows, d.highlighted);
  // Compared with the choice shown in the last frame. The list is scrolled only when this changes;
  // doing it in each frame would undo the user's own scrolling.
  const bool moved = choice != d.shown_choice;
  d.shown_choice = choice;

  // Wide enough for the longest name (names are never cut), within the
  // display; a still longer one scrolls sideways.
  const ImGuiStyle& style = ImGui::GetStyle();
  const float widest = d.list.widest;
  // Never below 320, because std::clamp on the next line needs its upper bound to be no less than
  // its lower one: 80% of a 300 pixel wide display would be 240.
  const float most = std::max(320.0f, ImGui::GetMainViewport()->WorkSize.x * 0.8f);
  const float list_w =
      std::clamp(widest + 2.0f * style.WindowPadding.x + style.ScrollbarSize, 320.0f, most);
  const float row_h = ImGui::GetTextLineHeightWithSpacing();
  // Counted from the session's tracks, not the filtered rows, so the dialog keeps its height while
  // the user types. It has room for one to twelve rows.
  const std::size_t shown_rows = std::clamp<std::size_t>(s.tracks.size(), 1, 12);
  // True only when the width was cut to its upper limit. The list then gains the height of the
  // horizontal scrollbar, which would otherwise cover part of the last row.
  const bool sideways = widest + 2.0f * style.WindowPadding.x + style.ScrollbarSize > list_w;
  const float list_h = row_h * static_cast<float>(shown_rows) + 2.0f * style.WindowPadding.y +
                       (sideways ? style.ScrollbarSize : 0.0f);

  ImGui::TextUnformatted("Type part of a name; Enter or a double click scrolls to the track.");
  // The filter holds the keys: from the first frame (typing replaces
  // nothing, it starts empty) and again after a click on a row.
  if (!ctx.opening && ImGui::GetActiveID() == 0) ImGui::SetKeyboardFocusHere();
  (void)text_field("##track_filter", d.filter, list_w, ctx.opening);

  std::optional<std::uint64_t> picked;
  if (ImGui::BeginChild("##track_rows", ImVec2(list_w, list_h), true,
                        sideways ? ImGuiWindowFlags_HorizontalScrollbar : ImGuiWindowFlags_None)) {
    // At least as wide as the visible area, so the highlight and the clickable area reach across
    // the list even when the names are short.
    const float row_w = std::max(widest, ImGui::GetContentRegionAvail().x);
    const ImU32 text_colour = ImGui::GetColorU32(ImGuiCol_Text);
    if (moved && choice) {
      // A new choice is centred in the list, found by its place: only the
      // rows in view are drawn.
      const auto at = std::find_if(rows.begin(), rows.end(), [&](const TrackPickerRow& r) { return r.id == *choice; });
      // Computed from the row's index, since the clipper may not draw that row at all. The cursor
      // must still be at the first row, so this comes before the clipper starts: with 20 pixel
      // rows, index 10 lies 200 pixels down, plus half a line.
      const float row_centre = ImGui::GetCursorScreenPos().y + row_h * static_cast<float>(at - rows.begin()) +
                               0.5f * ImGui::GetTextLineHeight();
      // The call expects a position relative to the window, so the window's screen position is
      // taken off; 0.5 asks for the middle of the view.
      ImGui::SetScrollFromPosY(row_centre - ImGui::GetWindowPos().y, 0.5f);
    }
    ImGuiListClipper clipper;
    // The clipper finds the visible range from this one height, so a row must take up exactly a
    // text line plus the item spacing. Rows of varying height would put the list out of step with
    // its scrollbar.
    clipper.Begin(static_cast<int>(rows.size()), row_h);
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const TrackPickerRow& r = rows[static_cast<std::size_t>(i)];
        // A row refers to its track by index, so an index beyond the current tracks is skipped
        // instead of read.
        if (r.index >= s.tracks.size()) continue;
        const std::string& name = s.tracks[r.index].name;
        // The track's ID identifies the row: names can repeat, and the position of a row shifts as
        // the filter changes.
        ImGui::PushID(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(r.id)));
        const bool selected = choice == r.id;
        const ImVec2 at = ImGui::GetCursorScreenPos();
        // The name is drawn as it is: a "##" or "%" in it is text, not markup.
        if (ImGui::Selectable("##row", selected, ImGuiSelectableFlags_AllowDoubleClick,
                              ImVec2(row_w, ImGui::GetTextLineHeight()))) {
          // The choice for this frame is already fixed, so a click shows as the highlight in the
          // next one. A double click also picks the row at once, without going through the button.
          d.highlighted = r.id;
          if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) picked = r.id;
        }
        ImGui::GetWindowDrawList()->AddText(at, text_colour, name.data(), name.data() + name.size());
        describe_last_item(WidgetKind::SelectableLabel, name, true, selected);
        ImGui::PopID();
      }
    }
    clipper.End();
    if (rows.empty()) {
      // The filter is the user's text, so the finished message is drawn through "%s" to keep a
      // percent sign in it literal.
      const std::string none = fmt::format("No track name contains \u201c{}\u201d.", d.filter);
      ImGui::TextDisabled("%s", none.c_str());
      describe_last_item(WidgetKind::Label, none, false);
    }
  }
  ImGui::EndChild();
  const bool confirmed = dialog_button_row(ctx, "Scroll", ctx.enter_pressed, choice.has_value());
  // A double-clicked row takes precedence over the highlighted one, which may still be the row
  // chosen before the click.
  if (!picked && confirmed) picked = choice;
  if (picked) ctx.command.emplace("track.scroll_to", Json{{"track", *picked}});
}

// Covers two questions. For a revert, the choice is to discard or cancel; for other commands, it
// is to run the command without saving, to save first, or to cancel.
void save_changes_body(DialogBodyContext& ctx, modal::SaveChanges& d) {
  const std::string& name = ctx.app.engine().session().name;
  if (d.command == "session.revert") {
    const std::string question =
        fmt::format("{} Your changes will be lost.", fmt::format("Revert \u201c{}\u201d to its last saved version?", name));
    ImGui::TextUnformatted(question.c_str());
    describe_last_item(WidgetKind::Label, question);
    // Enter is passed as false, so changes are discarded only by using the Revert button itself.
    if (dialog_button_row(ctx, "Revert", false, true)) ctx.command.emplace(d.command, d.params.get());
    return;
  }
  const std::string question = fmt::format("Save changes to \u201c{}\u201d before closing?", name);
  ImGui::TextUnformatted(question.c_str());
  describe_last_item(WidgetKind::Label, question);
  // One row: "Don't Save", then "Cancel" and "Save".
  ImGui::Separator();
  // Runs the waiting command directly with the parameters kept for it. "Save" below puts the same
  // command in save_then instead, so that it is held until the save.
  if (described_button("Don't Save")) ctx.command.emplace(d.command, d.params.get());
  ImGui::SameLine();
  // The test on ctx.command lets only one answer through if Enter is pressed in the same frame as
  // a click on "Don't Save".
  if (dialog_buttons(ctx, "Save", ctx.enter_pressed, true) && !ctx.command)
    ctx.save_then.emplace(d.command, d.params.get());
}

// Joins several lambdas into one object whose call operators form an overload set, from which
// std::visit picks by the type of the dialog.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} take its template arguments from the lambdas, whose types cannot be written
// out.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// Looks at the file name alone, so a dot in a folder name does not count, and ignores case:
// "Mix.WAV" gives "wav", and both "aif" and "aiff" give "aiff". The views returned refer to string
// literals and so stay valid.
std::optional<std::string_view> format_for_extension(std::string_view path) {
  const std::string name = std::filesystem::path(std::string(path)).filename().string();
  const auto dot = name.rfind('.');
  // A dot at the very start marks a hidden file, not an extension, so ".wav" has no format. A
  // trailing dot passes this test, but its empty extension matches nothing below.
  if (name == "." || name == ".." || dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "wav") return "wav";
  if (ext == "aif" || ext == "aiff") return "aiff";
  if (ext == "flac") return "flac";
  return std::nullopt;
}

// Replaces just the last extension, or adds one if there is none: "take.v2.wav" with flac becomes
// "take.v2.flac". A path without a file name, such as "mixes/", is returned unchanged, so an empty
// field does not turn into a file called ".wav".
std::string path_with_format_extension(std::string_view path, std::string_view format) {
  std::filesystem::path p{std::string(path)};
  const std::string name = p.filename().string();
  if (name.empty() || name == "..") return std::string(path);
  // The aiff format is written with the short extension ".aif", which format_for_extension maps
  // back to "aiff".
  p.replace_extension(format == "aiff" ? ".aif" : "." + std::string(format));
  return p.string();
}

// Calls the body that matches the open dialog. The handlers take references, so edits stay in the
// dialog from frame to frame, and the outcome is left in ctx for the caller. A new dialog type
// needs a handler here, or the visit does not compile.
void dialogs_ui(DialogBodyContext& ctx) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
  std::visit(Overload{
                 [&](modal::NewTracks& d) { new_tracks_body(ctx, d); },
                 [&](modal::NewSession& d) { new_session_body(ctx, d); },
                 [&](modal::Bounce& d) { bounce_body(ctx, d); },
                 [&](modal::RenameTrack& d) { rename_body(ctx, d, "track.rename", "track", d.track, "name"); },
                 [&](modal::RenameClip& d) { rename_body(ctx, d, "clip.rename", "clip", d.clip, "name"); },
                 [&](modal::RenameMarker& d) { rename_body(ctx, d, "markers.edit", "id", d.marker, "rename"); },
                 [&](modal::ClearClips& d) { clear_body(ctx, d); },
                 [&](modal::Path& d) { path_body(ctx, d); },
                 [&](modal::Number& d) { number_body(ctx, d); },
                 [&](modal::Text& d) { text_body(ctx, d); },
                 [&](modal::TempoChange& d) { tempo_body(ctx, d); },
                 [&](modal::Spot& d) { spot_body(ctx, d); },
                 [&](modal::Fades& d) { fades_body(ctx, d); },
                 [&](modal::StripSilence& d) { strip_silence_body(ctx, d); },
                 [&](modal::Group& d) { group_body(ctx, d); },
                 [&](modal::SessionSetup& d) { session_setup_body(ctx, d); },
                 [&](modal::ScoreSetup& d) { score_setup_body(ctx, d); },
                 [&](modal::SaveChanges& d) { save_changes_body(ctx, d); },
                 [&](modal::ScrollToTrack& d) { scroll_to_track_body(ctx, d); },
             },
             ctx.dialog.as_variant());
  ImGui::PopStyleVar();
}

}  // namespace ostrel::ui_shell
