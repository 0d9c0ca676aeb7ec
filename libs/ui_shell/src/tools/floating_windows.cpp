// The floating tool windows of the Window menu and their bodies.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "../imgui_guards.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/stored_path.hpp"
#include "ostrel/platform/utf8.hpp"
#include "ostrel/ui_shell/bounce_dither.hpp"
#include "ostrel/ui_shell/clip_effects.hpp"
#include "ostrel/ui_shell/dock.hpp"
#include "ostrel/ui_shell/drag_fields.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/io_setup.hpp"
#include "ostrel/ui_shell/opened_window_authority.hpp"
#include "ostrel/ui_shell/panels.hpp"
#include "ostrel/ui_shell/scroll_gutter.hpp"
#include "ostrel/ui_shell/tool_rules.hpp"
#include "ostrel/ui_shell/tool_windows.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "tool_window_widgets.hpp"
#include "tool_widgets.hpp"
#include "../mix/text_fit.hpp"
#include "../text_field.hpp"

namespace ostrel::ui_shell {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Draws the bodies of the floating tool windows and opens the ones that are switched on.
// `floating_windows_ui` walks `kFloatingRows`, skips the rows another input window hosts and calls
// the row's body inside its window; four more windows are drawn by functions of their own after
// the table. Bodies read the session as they draw. They send edits as commands, through `run`,
// which drops the result, or `run_merged`, and queue direct session changes with `after_draw` for
// when the frame is done. Settings of the interface itself are written straight to `ui_state`.
void run(UiApp& app, std::string_view id, json params) { (void)app.run_command(id, std::move(params)); }

// The edit target's clip as found on the active playlists, tracks in order.
const model::Clip* midi_target_clip(const model::Session& s) {
  // The pointer leads into the session, so don't keep it across a command. Null means either no
  // target or a target whose clip is on no active playlist, so callers must test it even when they
  // hold an id.
  const auto id = midi_edit_target(s);
  if (!id) return nullptr;
  for (const auto& t : s.tracks)
    if (const auto* p = t.active())
      for (const auto& c : p->clips)
        if (c.id == *id) return &c;
  return nullptr;
}

// Keeps the next widget on this line when `width` more points fit.
void wrap_before(float width, bool first) {
  // The first item of a row must start its own line; otherwise it would join whatever was drawn
  // above.
  if (!first) tools::same_line_if_fits(width);
}

// ---- Session Audio Health

std::string json_text(const json& report, const char* key) {
  // Gives the value as JSON text, so a count of 12 prints as `12`. A missing key and a report that
  // is no object both print as `null`.
  if (!report.is_object()) return "null";
  auto it = report.find(key);
  return it == report.end() ? "null" : it->dump();
}

// The type is tested first because `get` throws on a value that is not a string; such a value
// reads as empty.
std::string text_member(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One issue of the report as up to three labels: where, what, which file.
void audio_health_issue_details(const json& issue) {
  // `value` throws unless `issue` is an object, so the caller passes an empty object for anything
  // else. Comparing with a JSON true avoids a conversion that could throw: a missing or
  // non-boolean member counts as an alternate playlist.
  const bool active = issue.value("active", json()) == json(true);
  ImGui::Text("%s / %s / %s%s", text_member(issue, "track").c_str(), text_member(issue, "playlist").c_str(),
              text_member(issue, "clip").c_str(), active ? "" : " (alternate playlist)");
  if (auto m = issue.find("message"); m != issue.end() && m->is_string())
    ImGui::TextUnformatted(m->get_ref<const std::string&>().c_str());
  if (auto p = issue.find("path"); p != issue.end() && p->is_string())
    ImGui::TextUnformatted(platform::shown_stored_path(p->get_ref<const std::string&>()).c_str());
}

void audio_health_window_ui(UiApp& app) {
  const bool refresh = tools::button("Refresh Report");
  // With neither a report nor an error held, the query starts by itself. That is so at the first
  // opening and after each closing, as `floating_windows_ui` drops both then. A held error stops
  // further queries until Refresh is pressed, so a failing one is not repeated each frame.
  if (refresh || (!app.audio_health_report && !app.audio_health_error)) {
    // A query straight to the engine: a failure is shown here, in place of
    // the report, and not in the status line.
    app.after_draw([](UiApp& a) {
      auto r = a.engine().execute("session.audio_health", json::object());
      // Both are cleared before one is set, so a failed refresh doesn't leave the old report
      // standing beside its error.
      a.audio_health_report.reset();
      a.audio_health_error.reset();
      if (r) a.audio_health_report = std::make_shared<const json>(std::move(*r));
      else a.audio_health_error = r.error().text();
    });
  }
  if (app.audio_health_error) {
    ImGui::TextWrapped("%s", app.audio_health_error->c_str());
    return;
  }
  if (!app.audio_health_report) return;  // the first report comes after this frame
  const json& report = *app.audio_health_report;
  ImGui::Text("%s audio clips checked \u00b7 %s issues", json_text(report, "audio_clips").c_str(),
              json_text(report, "issue_count").c_str());
  // Stays null when the member is missing or no number, which selects the text for an unknown end
  // below.
  const json* end = nullptr;
  if (report.is_object())
    if (auto it = report.find("active_audio_end_seconds"); it != report.end() && it->is_number()) end = &*it;
  if (end != nullptr) ImGui::Text("Active audio ends at %.2f seconds", end->get<double>());
  else ImGui::TextUnformatted("Active audio end time is unknown (invalid session sample rate)");
  ImGui::TextUnformatted("Includes alternate takes and muted clips. Refresh after editing.");
  ImGui::Separator();
  if (report.is_object() && report.value("healthy", json()) == json(true))
    ImGui::TextUnformatted("All audio clips have loaded media within source bounds.");
  // The list is as high as its boxes were in the last frame, at most 260
  // points, and gives up height so that the closing separator and caveat
  // stay in sight at the window's size.
  static constexpr const char* kCaveat = "Checks loaded media only, not files on disk, signal levels, plugins or routing.";
  const ImGuiStyle& style = ImGui::GetStyle();
  // Height to keep free below the list: the caveat's text, the spacing on either side of the
  // separator and its one-point line. Text of 13 points with a spacing of 4 needs 13 + 8 + 1 = 22.
  const float footer = ImGui::CalcTextSize(kCaveat).y + 2.0f * style.ItemSpacing.y + 1.0f;
  ImGuiStorage* memory = ImGui::GetStateStorage();
  // Used both as the child's id and as the key of its remembered height. Id and storage are taken
  // before `BeginChild` because inside the child both calls would refer to the child window
  // instead.
  const ImGuiID list_id = ImGui::GetID("health_issues");
  const float room = health_issues_height(ImGui::GetContentRegionAvail().y, footer, ImGui::GetFrameHeight());
  // Nothing is remembered in the first frame, so the list starts one point high and takes its
  // measured height in the next. The lower bound matters because ImGui reads a height of 0 as all
  // the space left. `std::clamp` also needs `room` to be at least 1. With 180 remembered and a
  // room of 150, the list is 150 high and scrolls.
  ImGui::BeginChild(list_id, ImVec2(0, std::clamp(memory->GetFloat(list_id, 0.0f), 1.0f, room)), false);
  if (report.is_object())
    if (auto issues = report.find("issues"); issues != report.end() && issues->is_array()) {
      int n = 0;
      for (const auto& issue : *issues) {
        // The position scopes the ids, as each row uses the same `details` id for its hover test.
        gui::IdScope id(n++);
        // An entry that is no object is drawn as an empty one, since `value` would throw on it.
        const json o = issue.is_object() ? issue : json::object();
        const bool active = o.value("active", json()) == json(true);
        // Grouped so that the rectangle read back after `EndGroup` covers all lines of the issue,
        // for both the frame and the hover test.
        ImGui::BeginGroup();
        ImGui::Text("%s / %s / %s%s", text_member(o, "track").c_str(), text_member(o, "playlist").c_str(),
                    text_member(o, "clip").c_str(), active ? "" : " (alternate playlist)");
        ImGui::TextWrapped("%s", text_member(o, "message").c_str());
        if (auto p = o.find("path"); p != o.end() && p->is_string())
          ImGui::TextWrapped("%s", platform::shown_stored_path(p->get_ref<const std::string&>()).c_str());
        ImGui::EndGroup();
        const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
        ImGui::GetWindowDrawList()->AddRect(ImVec2(lo.x - 6, lo.y - 6), ImVec2(hi.x + 6, hi.y + 6),
                                            ImGui::GetColorU32(ImGuiCol_Border), ImGui::GetStyle().FrameRounding);
        // The row's details on hover (a long path or message is cut by the box).
        if (ImGui::ItemHoverable(ImRect(ImVec2(lo.x - 6, lo.y - 6), ImVec2(hi.x + 6, hi.y + 6)), ImGui::GetID("details"))) {
          ImGui::BeginTooltip();
          audio_health_issue_details(o);
          ImGui::EndTooltip();
        }
        // The frames reach 6 points beyond their groups and take no part in the layout. With an
        // item spacing of 4 this leaves 4 + 8 + 4 = 16 points between groups, 12 of them covered
        // by the two frames.
        ImGui::Dummy(ImVec2(0, 8));
      }
    }
  // The cursor stands one spacing below the last item, so that spacing is taken off. It must be
  // read before `EndChild`, after which the cursor is the outer window's. The position includes
  // the scroll offset, so scrolling doesn't change the measured height. Without rows the result
  // can be negative, which the clamp above turns into 1.
  const float used = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
  ImGui::EndChild();
  memory->SetFloat(list_id, used);
  ImGui::Separator();
  ImGui::TextUnformatted(kCaveat);
}

// ---- Automation

void automation_window_ui(UiApp& app) {
  // A copy, so the ids stay as they were when drawing began, whatever a command does to the
  // selection.
  const std::vector<std::uint64_t> selected = app.engine().session().edit.selected_tracks;
  tools::hint_text("Write automation for the selected tracks:");
  // These texts are also sent as the `mode` argument, so rewording a button changes the command.
  static constexpr const char* kModes[] = {"off", "read", "touch", "latch", "touch/latch", "write", "trim"};
  bool first = true;
  for (const char* mode : kModes) {
    // The button's width before it exists: its text plus the padding on both sides.
    wrap_before(ImGui::CalcTextSize(mode).x + ImGui::GetStyle().FramePadding.x * 2, first);
    first = false;
    if (tools::button(mode)) {
      json tracks = json::array();
      for (auto id : selected) tracks.push_back(id);
      run(app, "mix.automation_mode", json{{"tracks", tracks}, {"mode", mode}});
    }
  }
  ImGui::Separator();
  ImGui::TextUnformatted("Enabled parameters");
  for (std::string_view kind : kAutomationKinds) {
    const std::string option = automation_kind_option(kind);
    // The flag marks a disabled kind, so the box shows its inverse: a session without flags has
    // every box ticked, and ticking one removes its flag.
    bool on = !app.engine().session().edit.has_flag(option);
    const std::string label(kind);
    const ImGuiID wid = ImGui::GetID(label.c_str());
    const bool changed = drag_toggle_checkbox(label.c_str(), on);
    tools::describe_last(wid, WidgetKind::CheckBox, label, on);
    if (changed) {
      // An option, not an edit: no undo step, but the session is changed
      // (after the frame, like a command).
      app.after_draw([option, on](UiApp& a) {
        // `option` and `on` are captured by value because this runs when the loop's locals are
        // gone.
        model::Session& s = a.engine().session_mut();
        if (on) s.edit.remove_flag(option);
        else s.edit.flags.insert(option);
      });
    }
  }
  ImGui::Separator();
  if (tools::button("Write to Current")) run(app, "automation.write_to_current", json::object());
  if (tools::button("Thin All")) run(app, "automation.thin_all", json::object());
}

// ---- Color Palette

constexpr std::uint8_t kPalette[16][3] = {
    {86, 132, 214}, {94, 170, 214}, {80, 190, 168},  {104, 186, 98}, {168, 196, 76},  {222, 196, 72},
    {230, 152, 62}, {222, 104, 72}, {214, 82, 110},  {196, 86, 168}, {150, 98, 206},  {110, 104, 214},
    {130, 150, 170}, {178, 140, 110}, {120, 170, 140}, {190, 120, 150},
};

void color_palette_window_ui(UiApp& app) {
  tools::hint_text("Apply to selected tracks (Shift: selected clips)");
  // The bound is the number of rows in `kPalette`; change the two together.
  for (int i = 0; i < 16; ++i) {
    wrap_before(28, i == 0);
    // The text after `##` isn't shown, but it still makes each swatch's id distinct.
    const std::string id = fmt::format("##swatch{}", i);
    const ImGuiID wid = ImGui::GetID(id.c_str());
    const bool clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(28, 28));
    tools::describe_last(wid, WidgetKind::ColorButton, fmt::format("Colour {}", i + 1));
    const auto* c = kPalette[i];
    ImGui::GetWindowDrawList()->AddRectFilled(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                              IM_COL32(c[0], c[1], c[2], 255), 3.0f);
    if (!clicked) continue;
    // The two commands take different forms: clips get the colour itself, tracks its index in the
    // palette. The first swatch sends `[86, 132, 214]` with Shift and 0 without, so reordering the
    // table changes what a swatch sends for tracks.
    if (ImGui::GetIO().KeyShift) run(app, "clip.color", json{{"color", json::array({c[0], c[1], c[2]})}});
    else run(app, "track.color", json{{"color", i}});
  }
  ImGui::Separator();
  tools::width_beside_label("Track tint in the Edit window", 80.0f);
  ImGui::SliderFloat("Track tint in the Edit window", &app.ui_state.track_tint, 0.0f, 1.0f, "%.2f",
                     ImGuiSliderFlags_AlwaysClamp);
  // `AlwaysClamp` covers only what is entered through the slider; a value set elsewhere may be out
  // of range. `std::clamp` lets NaN through, so finiteness is tested first, and a NaN or infinite
  // tint becomes 0.5.
  app.ui_state.track_tint = std::clamp(std::isfinite(app.ui_state.track_tint) ? app.ui_state.track_tint : 0.5f, 0.0f, 1.0f);
}

// ---- usage windows

void disk_usage_window_ui(UiApp& app) {
  for (const auto& line : disk_usage_lines(disk_usage(app.engine().session()))) tools::hint_text(line);
  if (const auto& path = app.engine().session_path())
    tools::hint_text(fmt::format("Session file: {}", platform::lossy_utf8(path->string())));
}

void system_usage_window_ui(UiApp& app) {
  // A frame time that isn't finite is shown as 0.0.
  const double ms = std::isfinite(app.frame_ms) ? app.frame_ms : 0.0;
  ImGui::Text("UI frame time: %.1f ms", ms);
  const PlaybackHandle* p = app.playback();
  const std::string audio = p ? fmt::format("{} @ {} Hz", p->device_name(), p->sample_rate()) : "no engine";
  ImGui::Text("Audio: %s", audio.c_str());
  const auto& s = app.engine().session();
  ImGui::Text("Active plugin instances: %zu", plugin_instance_count(s));
  ImGui::Text("Tracks: %zu", s.tracks.size());
  ImGui::Text("Undo steps: %zu", app.engine().undo_stack().size());
}

void task_manager_window_ui(UiApp& app) {
  if (!app.bounce_job) {
    ImGui::TextUnformatted("No background tasks are running.");
  } else {
    const auto& job = *app.bounce_job;
    const double f = bounce_fraction(job.start(), job.end(), job.position(), job.normalize(), job.analysis_pass());
    ImGui::Text("Bouncing %s (%.0f%%)", platform::lossy_utf8(job.target().string()).c_str(), f * 100.0);
    // The empty overlay text keeps ImGui from drawing its own percentage, which the line above
    // already gives.
    ImGui::ProgressBar(static_cast<float>(std::clamp(f, 0.0, 1.0)), ImVec2(-1, 0), "");
  }
  ImGui::PushStyleColor(ImGuiCol_Text, tools::weak_text(light_theme_applied()));
  ImGui::TextWrapped("Renders and Offline FX processes run to completion before returning.");
  ImGui::PopStyleColor();
}

// ---- Metadata Inspector

void metadata_inspector_window_ui(UiApp& app) {
  const auto& s = app.engine().session();
  tools::strong_text(s.name);
  // `EndTable` may be called only when `BeginTable` returned true, so it stays inside this block.
  if (ImGui::BeginTable("metadata_grid", 2, ImGuiTableFlags_RowBg)) {
    for (const auto& [label, value] : metadata_rows(s)) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(label.c_str());
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(value.c_str());
    }
    ImGui::EndTable();
  }
  ImGui::Separator();
  ImGui::TextUnformatted("Session comments");
  // The field edits a copy, refilled from the session in each frame, because the session itself
  // changes only after drawing.
  std::string text = s.comments;
  const ImGuiID wid = ImGui::GetID("##comments");
  const bool changed =
      gui::input_text_multiline("##comments", text, ImVec2(-1, ImGui::GetTextLineHeight() * 6));
  tools::describe_last(wid, WidgetKind::TextEdit, "Session comments");
  if (changed) {
    // Capped before the comparison: where typing past the limit is cut back to the stored text,
    // nothing is queued and the session isn't touched.
    text = capped_comments(std::move(text));
    if (text != app.engine().session().comments)
      app.after_draw([text = std::move(text)](UiApp& a) mutable { a.engine().session_mut().comments = std::move(text); });
  }
}

// ---- MIDI Event List

void midi_event_list_window_ui(UiApp& app) {
  const auto target = midi_edit_target(app.engine().session());
  if (!target) {
    ImGui::TextUnformatted("Select a MIDI clip.");
    return;
  }
  const std::uint64_t clip = *target;
  // A copy, so a command sent from one row can't disturb the rows still to be drawn. The commands
  // name a note by its index in this order. The list stays empty, with only the headers shown,
  // when the clip isn't found or holds no MIDI.
  std::vector<model::Note> notes;
  if (const model::Clip* found = midi_target_clip(app.engine().session()))
    if (const auto* midi = std::get_if<model::MidiContent>(&found->content)) notes = midi->sequence.notes;
  ImGui::BeginChild("event_list_scroll");
  // Columns as wide as their contents, so the bold headers show whole.
  if (ImGui::BeginTable("midi_event_grid", 5, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableNextRow();
    for (const char* h : {"Start (ticks)", "Note", "Vel", "Length", ""}) {
      ImGui::TableNextColumn();
      tools::strong_text(h);
    }
    for (std::size_t i = 0; i < notes.size(); ++i) {
      // Each row has a `##vel` field and the same delete button, so the row index must tell their
      // ids apart.
      gui::IdScope id(static_cast<int>(i));
      const auto& n = notes[i];
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      tools::sized_text(std::to_string(n.start), 11.0f);
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(note_name(n.pitch).c_str());
      ImGui::TableNextColumn();
      std::int64_t vel = n.velocity;
      ImGui::SetNextItemWidth(60);
      const ImGuiID wid = ImGui::GetID("##vel");
      const bool moved = DragField(vel).range(1, 127).show("##vel");
      tools::describe_last(wid, WidgetKind::DragValue, fmt::format("Velocity {}", i));
      // A drag that leaves the velocity as it was sends nothing. The merge key names clip and row:
      // dragging note 3 of clip 7 uses `evl:7:3` throughout, while another note has its own.
      if (moved && vel != n.velocity) {
        // One drag is one undo step.
        app.run_merged("midi.note_edit", json{{"clip", clip}, {"index", i}, {"velocity", vel}},
                       fmt::format("evl:{}:{}", clip, i));
      }
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(std::to_string(n.length).c_str());
      ImGui::TableNextColumn();
      if (tools::button("\u2715")) run(app, "midi.note_delete", json{{"clip", clip}, {"indices", json::array({i})}});
    }
    ImGui::EndTable();
  }
  // Needed whatever `BeginChild` returned, unlike `EndTable`.
  ImGui::EndChild();
}

// ---- MIDI Keyboard

void midi_keyboard_window_ui(UiApp& app) {
  // In a window with less than 400 points of room the keyboard keeps that width and runs past the
  // edge.
  const float width = std::max(ImGui::GetContentRegionAvail().x, 400.0f);
  // Read before the button, which moves the cursor on. The keys are laid out from this point in
  // screen coordinates, as the draw list and the mouse position use, so the hit test needs no
  // conversion.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImGuiID wid = ImGui::GetID("##keyboard");
  const bool clicked = ImGui::InvisibleButton("##keyboard", ImVec2(width, 80));
  tools::describe_last(wid, WidgetKind::Other, "MIDI keyboard");
  const auto keys = midi_keyboard_keys(at.x, at.y, width, 80);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Later rectangles cover earlier ones, so a black key shows whole only if `keys` lists it after
  // the white keys it overlaps.
  for (const auto& k : keys)
    dl->AddRectFilled(ImVec2(k.left, k.top), ImVec2(k.right, k.bottom),
                      k.black ? IM_COL32(20, 20, 20, 255) : IM_COL32(235, 235, 235, 255), 2.0f);
  ImGui::TextWrapped("Click keys to step-enter notes into the selected MIDI clip at the insertion point.");
  if (!clicked) return;
  // The button reports a click on release, when the mouse may already be over another key. This is
  // where the left button went down, so the note is the key that was pressed.
  const ImVec2 p = ImGui::GetIO().MouseClickedPos[0];
  const auto note = midi_keyboard_hit(keys, p.x, p.y);
  if (!note) return;
  const auto target = midi_edit_target(app.engine().session());
  if (!target) return;
  const model::Clip* found = midi_target_clip(app.engine().session());
  const std::uint64_t clip = *target;
  // Worked out from the playhead before the note is added; it gives both the note's place in the
  // clip and the cursor that the locate below goes on from.
  const auto step =
      step_entry_at(app.engine().session(), found ? found->start : 0, app.engine().session().edit.playhead);
  run(app, "midi.note_add",
      json{{"clip", clip}, {"pitch", *note}, {"start_ticks", step.start_ticks}, {"length_ticks", kStepTicks}});
  // Moves the insertion point on, so that repeated clicks enter notes one after the other.
  run(app, "transport.locate", json{{"at", step_cursor_after(app.engine().session(), step.cursor_ticks)}});
}

// ---- Workspace browser

// The browser moves to another folder only where the file authority in
// force may read (input from another program may not look outside its
// folders); a refusal goes to the status line.
void workspace_go_to(UiApp& app, std::string dir) {
  // The check is made on the folder `workspace_folder_shown` gives for `dir`, as that is the one
  // that would be listed. After a refusal `workspace_dir` keeps its old value.
  if (auto c = engine::check_read_access(workspace_folder_shown(dir)); !c) {
    app.ui_state.status = c.error();
    return;
  }
  app.ui_state.workspace_dir = std::move(dir);
}

void workspace_browser_ui(UiApp& app) {
  const fs::path folder = workspace_folder_shown(app.ui_state.workspace_dir);
  if (tools::button("\u2b06")) {
    // The parent of a root such as `/` is the root itself, so the button does nothing there.
    const fs::path parent = folder.parent_path();
    if (parent != folder) workspace_go_to(app, platform::lossy_utf8(parent.string()));
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Parent folder");
  ImGui::SameLine();
  const std::string folder_text = platform::lossy_utf8(folder.string());
  note_user_text(folder_text);  // file names shown: the font atlas holds their characters
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(folder_text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::Separator();
  // Listed only where the authority in force may read; otherwise the
  // refusal stands in place of the rows.
  const auto allowed = engine::check_read_access(folder);
  // This doesn't rely on the check in `workspace_go_to`, which covers only moves made through it:
  // recalling a configuration, for one, replaces `ui_state` as a whole.
  const auto entries = allowed ? list_workspace_folder(folder) : std::vector<BrowserEntry>{};
  if (!allowed) {
    note_user_text(allowed.error());
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(allowed.error().c_str());
    ImGui::PopTextWrapPos();
    tools::describe_last(ImGui::GetID("##workspace_refusal"), WidgetKind::Label, allowed.error());
  }
  // The hint under the rows wraps to the window's width; the rows leave it
  // the room its lines take.
  static constexpr const char* kHint = "Double-click to import audio/MIDI at the insertion point or open a session.";
  // The width is at least 1 because `CalcTextSize` doesn't wrap at a width of zero or less.
  const float hint_h = ImGui::CalcTextSize(kHint, nullptr, false, std::max(ImGui::GetContentRegionAvail().x, 1.0f)).y;
  // A negative height means the space left minus that amount. A hint of two 13-point lines with a
  // spacing of 4 keeps 30 points free.
  ImGui::BeginChild("workspace_rows", ImVec2(0, -(hint_h + ImGui::GetStyle().ItemSpacing.y)));
  // The limit bounds the work done per frame in a folder with very many entries.
  const std::size_t shown = std::min(entries.size(), kBrowserRowLimit);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& e = entries[i];
    gui::IdScope id(static_cast<int>(i));
    const std::string label = fmt::format("{} {}", e.is_dir ? "\U0001F4C1" : "\U0001F50A", e.name);
    note_user_text(e.name);
    // A name wider than the row shows its start and ends in "…"; hovering
    // the row shows it whole. The name is drawn as it is ("##" in it is no
    // id marker).
    const mix::FittedText fitted =
        mix::fit_text(FontFamily::Proportional, ImGui::GetFontSize(), label, ImGui::GetContentRegionAvail().x);
    // Hides the row count of the same name inside the loop's body; the loop condition still uses
    // the count.
    const std::string& shown = fitted.shown;
    // Read before the Selectable moves the cursor on, so that the name lands on the row.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImGuiID row_id = ImGui::GetID("##row");
    ImGui::Selectable("##row", false, ImGuiSelectableFlags_AllowDoubleClick);
    ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(ImGuiCol_Text), shown.data(), shown.data() + shown.size());
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    // Described by its full label, even where the drawn text is shortened.
    describe_widget(row_id, WidgetRect{lo.x, lo.y, hi.x, hi.y},
                    [&] { return WidgetDescription{WidgetKind::SelectableLabel, true, label, false}; });
    mix::hover_whole_text(fitted, label, ImGui::IsItemHovered());
    // The double-click state belongs to the mouse, not to this row, so the hover test decides
    // which entry is meant.
    if (!ImGui::IsItemHovered() || !ImGui::IsMouseDoubleClicked(0)) continue;
    const std::string full = platform::lossy_utf8((folder / e.name).string());
    switch (workspace_action(e)) {
      // `folder` and `entries` are locals, so the remaining rows of this frame still show the old
      // folder; the new one appears in the next.
      case BrowserAction::EnterFolder: workspace_go_to(app, full); break;
      case BrowserAction::OpenSession:
        // The question is handed the command and its parameters; when it returns true, nothing is
        // opened here.
        if (!app.confirm_unsaved_changes("session.open", json{{"path", full}}))
          run(app, "session.open", json{{"path", full}});
        break;
      case BrowserAction::ImportMidi: run(app, "file.import_midi", json{{"path", full}}); break;
      case BrowserAction::ImportAudio:
        // Queued rather than run as a command, with the playhead as it stands at the double-click.
        // A refusal to queue goes to the status line.
        if (auto r = app.queue_audio_import(json{{"path", full}, {"at", app.engine().session().edit.playhead}}); !r)
          app.ui_state.status = r.error();
        break;
    }
  }
  ImGui::EndChild();
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(kHint);
  ImGui::PopTextWrapPos();
}

// ---- Window Configurations

void window_configurations_ui(UiApp& app) {
  if (tools::button("New Configuration\u2026")) {
    UiState snapshot = app.ui_state;
    // Without this every stored configuration would contain all earlier ones, and the saved state
    // would grow with each nesting.
    snapshot.configurations.clear();
    // The name is only a label, as restoring and removing go by index. With three entries and the
    // first removed, the next one is called `Configuration 3` again.
    app.ui_state.configurations.emplace_back(fmt::format("Configuration {}", app.ui_state.configurations.size() + 1),
                                             StoredValue(snapshot.to_json_value()));
  }
  ImGui::Separator();
  // The rows are drawn from a copy and a click only notes its index; the real list changes after
  // the loop. If both were set, restoring would win.
  const auto list = app.ui_state.configurations;
  std::optional<std::size_t> restore, remove;
  for (std::size_t i = 0; i < list.size(); ++i) {
    gui::IdScope id(static_cast<int>(i));
    if (tools::button(fmt::format("{}  {}", i + 1, list[i].first).c_str())) restore = i;
    ImGui::SameLine();
    if (tools::button("\u2715")) remove = i;
  }
  if (restore) {
    // Recalled into a copy, so a refusal leaves the current state alone but for its status text.
    UiState next = app.ui_state;
    if (recall_configuration(next, *restore) == RecallOutcome::Applied) {
      // Must come before the move below, after which `next` no longer holds a usable state.
      sync_both_dock_areas(app, next);
      app.ui_state = std::move(next);
    } else {
      app.ui_state.status = next.status;  // the refusal's text, or unchanged
    }
  } else if (remove && *remove < app.ui_state.configurations.size()) {
    app.ui_state.configurations.erase(app.ui_state.configurations.begin() + static_cast<std::ptrdiff_t>(*remove));
  }
}

// One window of the table. `flag` points to the `UiState` member that says whether it is open and
// also yields its window key, so a new window needs a flag, a body and a row. Width and height
// count only the first time the window is used; after that ImGui keeps its own size.
struct FloatingRow {
  const char* title;
  bool UiState::*flag;
  float width, height;
  void (*body)(UiApp&);
  bool fills = false;  // the body takes the window's height (a list): its size is the default
};

// The two rows that set `fills` put their lists in a child window sized by the space left, so
// their content gives no height to grow to.
const FloatingRow kFloatingRows[] = {
    {"Session Audio Health", &UiState::show_audio_health, 620, 360, audio_health_window_ui},
    {"Automation", &UiState::show_automation, 260, 260, automation_window_ui},
    {"Color Palette", &UiState::show_color_palette, 300, 140, color_palette_window_ui},
    {"Disk Usage", &UiState::show_disk_usage, 360, 160, disk_usage_window_ui},
    {"System Usage", &UiState::show_system_usage, 320, 140, system_usage_window_ui},
    {"Task Manager", &UiState::show_task_manager, 320, 120, task_manager_window_ui},
    {"Metadata Inspector", &UiState::show_metadata, 380, 260, metadata_inspector_window_ui},
    {"MIDI Event List", &UiState::show_event_list, 420, 360, midi_event_list_window_ui, true},
    {"MIDI Keyboard", &UiState::show_midi_keyboard, 640, 110, midi_keyboard_window_ui},
    {"Workspace", &UiState::show_workspace, 460, 420, workspace_browser_ui, true},
    {"Window Configurations", &UiState::show_configurations, 320, 240, window_configurations_ui},
};

}  // namespace

void floating_windows_ui(UiApp& app, GuiContext& ctx, InputWindow in) {
  (void)ctx;
  for (const auto& row : kFloatingRows) {
    // Skipped before the flag is read or written, so a pass for another window leaves this row's
    // state alone.
    if (app.floating_window_host(window_key(row.flag)) != in) continue;
    bool open = app.ui_state.*row.flag;
    if (open) {
      ImGui::SetNextWindowSize(ImVec2(row.width, row.height), ImGuiCond_FirstUseEver);
      gui::WindowScope w(row.title, &open);
      if (w) {
        // Lives until the end of this block, so it is in place while the body runs, including the
        // Workspace body's checks of read access.
        const OpenedWindowAuthority authority(app, window_key(row.flag));
        row.body(app);
        if (!row.fills) tools::grow_to_content_once();
      }
    }
    // Written after the body, so `open` has the last word even when the body replaced `ui_state`:
    // restoring a configuration from the Window Configurations window leaves that window open,
    // whatever the configuration says.
    app.ui_state.*row.flag = open;
    // Runs in each frame while the window is closed, not just once. It thereby also drops a report
    // whose query was queued in the very frame the window was closed, and the next opening asks
    // afresh.
    if (row.flag == &UiState::show_audio_health && !open) {
      app.audio_health_report.reset();
      app.audio_health_error.reset();
    }
  }
  // These have no row because they open their windows themselves. They get `in` for the host test
  // that the loop makes for its rows, as `clip_effects_window_ui` does at its start.
  playback_engine_window_ui(app, in);
  io_setup_window_ui(app, in);
  keyboard_shortcuts_window_ui(app, in);
  clip_effects_window_ui(app, in);
}

}  // namespace ostrel::ui_shell
