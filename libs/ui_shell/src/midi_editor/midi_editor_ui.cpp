// The MIDI editor's drawing: header, toolbar, piano roll and velocity lane.
// The editor never changes the session itself; every edit is a command.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "../tools/tool_widgets.hpp"
#include "mix/paint_util.hpp"
#include "painters/pixel_marks.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/midi_editor.hpp"
#include "ostrel/ui_shell/panels.hpp"
#include "ostrel/ui_shell/score_editor.hpp"
#include "ostrel/ui_shell/scroll_gutter.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/view_culling.hpp"

namespace ostrel::ui_shell {

namespace {

using nlohmann::json;

// Where the editor keeps its record in the widget memory, and what the next
// frame's shortcut pass reads of it.
constexpr WidgetMemory::Id kEditorMemoryId = 0x6d69'6469'5f65'6469ull;
// Written at the end of each drawn frame of the editor and read by midi_editor_takes_key. roll
// holds left, top, right and bottom in screen points, and frame tells how old the claim is.
struct MidiEditorKeyClaim {
  float roll[4] = {0, 0, 0, 0};
  bool has_selection = false;
  int frame = -1;
};

// Creates a default state on first use, so callers always get a state they can edit in place.
MidiEditorState& editor_state(UiApp& app) {
  return app.widget_memory.get_or_insert_with<MidiEditorState>(kEditorMemoryId, [] { return MidiEditorState{}; });
}

// Colours are written premultiplied; the toolkit blends straight alpha.
ImU32 rgb(int r, int g, int b, int a = 255) {
  return mix::to_im(mix::Color{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                               static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(a)});
}
// Takes 0xRRGGBB and gives an opaque colour: 0x7878c8 becomes (120, 120, 200).
ImU32 rgb_hex(std::uint32_t c) { return IM_COL32((c >> 16) & 0xff, (c >> 8) & 0xff, c & 0xff, 255); }

// Only these four colours follow the light or dark theme. The rows, keys, notes and velocity lane
// use the same fixed colours in both.
struct EditorColours {
  ImU32 background, header, title, dim;
};
EditorColours editor_colours(bool light) {
  if (light) return {rgb(204, 206, 210), rgb(216, 218, 222), rgb(30, 32, 36), rgb(68, 70, 76)};
  return {rgb(37, 37, 38), rgb(44, 44, 45), rgb(196, 196, 198), rgb(150, 150, 152)};
}

enum class Align { Left, Centre, Right };

// Text vertically centred on `y`.
void text_at(ImDrawList* dl, FontFamily family, float size, float x, float y, ImU32 colour, std::string_view text,
             Align align) {
  const SizedFont sized = sized_font(family, size, text);
  // A missing font falls back to the toolkit's current one. Measuring and drawing must use the
  // same font and size, or centred and right-aligned text would shift.
  ImFont* font = sized.font ? sized.font : ImGui::GetFont();
  size = sized.size;
  const char* b = text.data();
  const char* e = b + text.size();
  const ImVec2 sz = font->CalcTextSizeA(size, 1e9f, 0.0f, b, e);
  if (align == Align::Centre) x -= sz.x / 2;
  if (align == Align::Right) x -= sz.x;
  dl->AddText(font, size, ImVec2(x, y - sz.y / 2), colour, b, e);
}

std::uint32_t track_rgb(const model::Track* t) {
  if (t == nullptr) return 0x7878c8;  // (120, 120, 200)
  return (std::uint32_t{t->color.r} << 16) | (std::uint32_t{t->color.g} << 8) | t->color.b;
}

// An invisible area at a screen rectangle that senses presses and drags.
struct Area {
  bool pressed = false, active = false, hovered = false, deactivated = false;
};
Area area(const std::string& id, float x0, float y0, float x1, float y1, std::string_view label) {
  Area a;
  // An empty or inverted rectangle, or one with a NaN edge, makes no item and reads as untouched.
  // The toolkit does not accept a button of zero size.
  if (!(x1 > x0) || !(y1 > y0)) return a;
  ImGui::SetCursorScreenPos(ImVec2(x0, y0));
  const ImGuiID wid = ImGui::GetID(id.c_str());
  a.pressed = ImGui::InvisibleButton(id.c_str(), ImVec2(x1 - x0, y1 - y0));
  a.active = ImGui::IsItemActive();
  // The flag keeps hover true while another item is held down, so the wheel and keys still find
  // the roll under the mouse.
  a.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  a.deactivated = ImGui::IsItemDeactivated();
  tools::describe_last(wid, WidgetKind::Other, label);
  return a;
}

// Press and release without moving past the toolkit's drag threshold.
bool was_drag() {
  const ImGuiIO& io = ImGui::GetIO();
  // Both sides are squared distances. The left value is the farthest the mouse got during the
  // press, so a drag that returns to its starting point still counts as a drag.
  return io.MouseDragMaxDistanceSqr[0] >= io.MouseDragThreshold * io.MouseDragThreshold;
}

// True while a text field is being edited or a modal popup is open. The editor then leaves arrows,
// Delete and select-all alone, so typing cannot change notes.
bool keyboard_held_elsewhere() {
  const ImGuiID active = ImGui::GetActiveID();
  return (active != 0 && ImGui::GetInputTextState(active) != nullptr) || ImGui::GetTopMostPopupModal() != nullptr;
}

void run(UiApp& app, std::string_view id, json params) { (void)app.run_command(id, std::move(params)); }

// With no clip shown: an invitation to add one to a selected MIDI track.
void empty_state(UiApp& app, const model::Session& s, float left, float top, float right, float bottom, ImU32 dim) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const model::Track* target = nullptr;
  // The first selected MIDI or instrument track in session order is the target, whatever the order
  // of selection.
  for (const auto& t : s.tracks) {
    if (t.kind != model::TrackKind::Midi && t.kind != model::TrackKind::Instrument) continue;
    if (std::find(s.edit.selected_tracks.begin(), s.edit.selected_tracks.end(), t.id) != s.edit.selected_tracks.end()) {
      target = &t;
      break;
    }
  }
  const float cx = (left + right) / 2, cy = (top + bottom) / 2;
  if (target == nullptr) {
    text_at(dl, FontFamily::Proportional, 13.0f, cx, cy, dim, "Select a MIDI clip (or a MIDI track) to edit its notes.",
            Align::Centre);
    return;
  }
  text_at(dl, FontFamily::Proportional, 13.0f, cx, cy, dim,
          fmt::format("Click to add a MIDI clip to {} at the insertion point.", target->name), Align::Centre);
  const Area a = area("new_clip", left, top + 22, right, bottom, "New MIDI clip");
  if (!a.pressed) return;
  const std::uint64_t track = target->id;
  const auto sel = s.edit.selection;
  // The new clip's id is known only from the command's result, so selecting it waits for the
  // callback. A failed command leaves the selection alone.
  app.run_command("midi.new_clip", json{{"track", track}, {"start", sel.start}, {"end", sel.end}},
                  [](UiApp& a, const CommandOutcome& made) {
                    if (!made) return;
                    json clip = made->is_object() && made->contains("clip") ? (*made)["clip"] : json(nullptr);
                    run(a, "edit.select", json{{"clips", json::array({clip})}});
                  });
}

// The toolbar's four whole-clip buttons, right to left from the header's
// right edge.
void toolbar(UiApp& app, std::uint64_t clip, std::int64_t step, float top, float right) {
  struct Button {
    const char* label;
    const char* command;
    json params;
  };
  // Each entry holds all parameters but "clips", which is added for the clicked button. The first
  // entry is drawn rightmost, since x moves left from the header's edge by each button's width and
  // a gap of 4.
  const Button buttons[] = {
      {"Legato", "event.change_duration", json{{"legato", 0}}},
      {"Vel \u221210", "event.change_velocity", json{{"add", -10}}},
      {"Vel +10", "event.change_velocity", json{{"add", 10}}},
      {"Quantize", "event.quantize", json{{"grid", step}, {"strength", 100}}},
  };
  const ImGuiStyle& style = ImGui::GetStyle();
  float x = right - 6;
  const Button* clicked = nullptr;
  for (const Button& b : buttons) {
    const ImVec2 label = ImGui::CalcTextSize(b.label);
    const float w = label.x + style.FramePadding.x * 2;
    const float h = label.y + style.FramePadding.y * 2;
    x -= w;
    ImGui::SetCursorScreenPos(ImVec2(x, top + 11 - h / 2));
    if (tools::button(b.label) && clicked == nullptr) clicked = &b;
    if (std::string_view(b.label) == "Quantize" && ImGui::IsItemHovered()) ImGui::SetTooltip("Quantize to the grid");
    x -= 4;
  }
  if (clicked == nullptr) return;
  json params = clicked->params;
  params["clips"] = json::array({clip});
  run(app, clicked->command, std::move(params));
}

float wheel_points(const GuiContext& ctx) {
  float dy = 0;
  // Wheel events in lines count as 40 points each, so three lines scroll 120 points. Other units
  // are taken as points already.
  for (const auto& e : ctx.frame_events())
    if (e.kind == InputEvent::Kind::Wheel) dy += e.y * (e.unit == WheelUnit::Line ? 40.0f : 1.0f);
  return dy;
}

// The notes of a clip in the engine's current session (empty when it is
// gone or not MIDI).
std::vector<model::Note> current_notes(const UiApp& app, std::uint64_t clip) {
  const model::Clip* c = app.engine().session().find_clip(clip);
  const auto* midi = c ? std::get_if<model::MidiContent>(&c->content) : nullptr;
  return midi ? midi->sequence.notes : std::vector<model::Note>{};
}

// Leaves st.dragging as it is. If the button is still down, no new drag can start until it is
// released, and that release then finds no drag kind or marquee to act on.
void drop_selection_and_drag(MidiEditorState& st) {
  st.selected.clear();
  st.drag_kind = NoteDragKind::None;
  st.drag_ticks = st.drag_semitones = 0;
  st.marquee_origin.reset();
}

}  // namespace

// Puts a default state in place of the old one, which forgets the scroll position, selection, drag
// and the notes last seen.
void reset_midi_editor_state(UiApp& app) { app.widget_memory.insert(kEditorMemoryId, MidiEditorState{}); }

// Runs once per frame: it finds the clip, brings the kept state in line with it, draws the roll,
// then handles mouse, keys and the velocity lane. Last it records what the next frame compares
// with. The order matters, as the mouse and key steps rely on the geometry and scroll settled
// before drawing.
void midi_editor_ui(UiApp& app, GuiContext& ctx, float left, float top, float right, float bottom) {
  MidiEditorState& st = editor_state(app);
  const EditorColours colours = editor_colours(light_theme_applied());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(left, top), ImVec2(right, bottom), colours.background);
  dl->AddRectFilled(ImVec2(left, top), ImVec2(right, top + 22), colours.header);
  text_at(dl, FontFamily::Bold, 11.5f, left + 8, top + 11, colours.title, "MIDI EDITOR", Align::Left);

  // The frame works on one snapshot: commands it runs show from the next
  // frame on.
  const engine::SessionRef snap = app.engine().snapshot();
  // clip, track and notes all point into this session, so snap must stay alive to the end of the
  // function.
  const model::Session& s = *snap;
  const auto target = midi_edit_target(s);
  const model::Clip* clip = nullptr;
  const model::Track* track = nullptr;
  if (target) {
    // Only each track's active playlist is searched, so a clip on another playlist counts as not
    // found and the empty state is shown.
    for (const auto& t : s.tracks) {
      const model::Playlist* p = t.active();
      if (p == nullptr) continue;
      for (const auto& c : p->clips)
        if (c.id == *target) {
          clip = &c;
          track = &t;
        }
      if (clip) break;
    }
  }
  if (clip == nullptr) {
    empty_state(app, s, left, top, right, bottom, colours.dim);
    return;
  }
  const auto* midi = std::get_if<model::MidiContent>(&clip->content);
  if (midi == nullptr) return;
  const std::span<const model::Note> notes = midi->sequence.notes;
  const std::uint64_t clip_id = clip->id;

  // Indices in the selection name the notes as the editor last left them; a
  // change made elsewhere drops them with any drag.
  if (st.clip == clip_id && st.revision_seen && app.engine().revision() != *st.revision_seen &&
      !std::equal(notes.begin(), notes.end(), st.notes_seen.begin(), st.notes_seen.end()))
    drop_selection_and_drag(st);

  text_at(dl, FontFamily::Proportional, 11.0f, left + 110, top + 11, colours.dim,
          fmt::format("{} \u00b7 {} notes \u00b7 {} selected \u00b7 Pencil: add \u00b7 drag: move/select \u00b7 "
                      "arrows: move \u00b7 Delete: remove",
                      clip->name, notes.size(), st.selected.size()),
          Align::Left);
  const std::int64_t step = editor_grid_ticks(s);
  toolbar(app, clip_id, step, top, right);

  const std::int64_t length_ticks = clip_tick_span(s, *clip).second;
  // Built with the last frame's scroll. The wheel is read only after the roll's item exists, so
  // g.scroll_y is brought up to date below, before anything is drawn with it.
  RollGeometry g = roll_geometry(left, top, right, bottom, length_ticks, st.scroll_y);
  // A different clip makes the old indices meaningless, so selection and drag go and the view is
  // centred on the new notes. Clearing revision_seen makes the callback at the end of the frame
  // record this clip's notes.
  if (st.clip != clip_id) {
    st.scroll_y = centred_scroll(notes, g.rows);
    drop_selection_and_drag(st);
    st.dragging = false;
    st.clip = clip_id;
    st.revision_seen.reset();
  }
  // The clip's id is part of the item's id, so a press begun on one clip is not carried over to
  // the next one shown.
  const Area roll = area(fmt::format("roll##{}", clip_id), g.roll_left, g.roll_top, g.roll_right, g.roll_bottom,
                         "Piano roll");
  if (roll.hovered) {
    // Claims the wheel for this item, so that a scrolling parent window does not move as well.
    ImGui::SetItemUsingMouseWheel();
    st.scroll_y -= wheel_points(ctx);
  }
  st.scroll_y = clamp_scroll(st.scroll_y, g.roll_bottom - g.roll_top);
  g.scroll_y = st.scroll_y;

  // Rows, keys, octave labels and grid lines.
  dl->PushClipRect(ImVec2(left, g.roll_top), ImVec2(g.roll_right, g.roll_bottom), true);
  // Row 0 is pitch 127 and pitches fall going down, so row 67 is pitch 60. The loop goes past
  // g.rows to cover rows cut off at the edges.
  const auto first = static_cast<std::int64_t>(std::floor(st.scroll_y / kRowHeight));
  for (std::int64_t j = 0; j <= g.rows + 1; ++j) {
    const std::int64_t r = first + j;
    const std::int64_t p = 127 - r;
    // Rows below pitch 0 give a negative p, and C++ keeps the sign in %. For p = -1 the sum is 11,
    // and the second % keeps the result within 0 to 11.
    const std::int64_t pc = ((p % 12) + 12) % 12;
    const bool black = pc == 1 || pc == 3 || pc == 6 || pc == 8 || pc == 10;
    const float y = g.row_top(r);
    dl->AddRectFilled(ImVec2(g.roll_left, y), ImVec2(g.roll_right, y + kRowHeight),
                      black ? rgb(30, 30, 32) : rgb(40, 40, 42));
    dl->AddRectFilled(ImVec2(left, y), ImVec2(left + 46, y + 8), black ? rgb(20, 20, 20) : rgb(225, 225, 225), 1.0f);
    // Pitch class 0 is C. The range check keeps labels off rows that lie beyond the 128 MIDI
    // pitches.
    if (pc == 0 && p >= 0 && p <= 127) {
      text_at(dl, FontFamily::Proportional, 8.0f, left + 43, y + 4, rgb(40, 40, 40), octave_label(static_cast<int>(p)),
              Align::Right);
      dl->AddLine(ImVec2(g.roll_left, y + kRowHeight), ImVec2(g.roll_right, y + kRowHeight), rgb(64, 64, 68), 1.0f);
    }
  }
  for (const RollGridLine& line : roll_grid_lines(length_ticks, step, g.ppt)) {
    const float x = g.tick_x(line.tick);
    dl->AddLine(ImVec2(x, g.roll_top), ImVec2(x, g.roll_bottom), line.bar ? rgb(80, 80, 86) : rgb(50, 50, 54), 1.0f);
  }

  // Notes, with the drag's preview: in the rows in view, and of those only
  // the notes that show (the last one over each pixel column of a row).
  const std::uint32_t base_rgb = track_rgb(track);
  const NoteSelection selection(st.selected, notes.size());
  const ImVec4 clip_rect = dl->_ClipRectStack.back();
  // Limited to the part of the roll that is really visible, so notes scrolled or clipped away are
  // not considered for drawing.
  const PixelColumns columns = PixelColumns::across(std::max(g.roll_left, clip_rect.x),
                                                    std::min(g.roll_right, clip_rect.z), display_pixels_per_point());
  const NoteXMap map{[&](std::int64_t t) { return static_cast<double>(g.tick_x(t)); },
                     [&](std::int64_t t) { return static_cast<double>(g.tick_x(t)); }, 3.0};
  const bool dragging_notes = st.drag_kind != NoteDragKind::None;
  std::shared_ptr<const NoteIndex> index;
  // Clips under the threshold get no index and are sorted into rows afresh each frame below.
  if (notes.size() >= kIndexedNotes) index = note_index(snap, *clip);
  // While notes are dragged (or in a small clip) the rows come from the
  // painted values.
  std::vector<model::Note> shown;
  std::vector<std::vector<std::uint32_t>> shown_rows;
  if (dragging_notes || !index) {
    shown.reserve(notes.size());
    shown_rows.resize(128);
    for (std::size_t i = 0; i < notes.size(); ++i) {
      shown.push_back(dragging_notes ? preview_note(notes, i, st, selection, step) : notes[i]);
      // Pitches of 128 and up have no row and would index past the 128 rows, so such notes are
      // left out.
      if (shown.back().pitch < 128) shown_rows[shown.back().pitch].push_back(static_cast<std::uint32_t>(i));
    }
  }
  // shown keeps the order and count of notes, so an index means the same note in painted, in the
  // selection and in the labels.
  const std::span<const model::Note> painted = shown.empty() ? notes : std::span<const model::Note>(shown);
  std::vector<std::uint32_t> kept;
  // Notes too narrow for their rounding to show go to the row's whole-pixel
  // boxes; the others are drawn rounded between them, in order.
  const float ppp = display_pixels_per_point();
  BoxRow small_notes;
  for (std::int64_t j = 0; j <= g.rows + 1; ++j) {
    const std::int64_t p = 127 - (first + j);
    const float row_top = g.row_top(first + j);
    // Rows outside the pitch range would index past the tables. Rows wholly outside the clip
    // rectangle are skipped to save work.
    if (p < 0 || p > 127 || row_top + kRowHeight <= clip_rect.y || row_top >= clip_rect.w) continue;
    kept.clear();
    // shown_rows is filled exactly when notes are dragged or there is no index, so the other
    // branch can rely on index being set.
    if (!shown_rows.empty()) {
      keep_topmost_notes(painted, shown_rows[static_cast<std::size_t>(p)], std::nullopt, map, columns, kept);
    } else {
      const auto pitch = static_cast<std::size_t>(p);
      keep_topmost_notes(notes, index->by_pitch[pitch], indexed_row(*index, pitch), map, columns, kept);
    }
    bool row_started = false;  // the row's notes share their top and bottom
    for (std::uint32_t i : kept) {
      const model::Note& n = painted[i];
      const NoteBox b = note_box(n, g);
      const bool selected = selection.contains(i);
      const ImU32 fill = selected ? rgb(255, 255, 255) : rgb_hex(note_fill(base_rgb, n.velocity));
      if (shows_rounding(b.x1 - b.x0, b.y1 - b.y0)) {
        // Boxes gathered so far go out before the rounded note is drawn, so a later note still
        // lies over an earlier one where they overlap.
        small_notes.draw(dl, rgb(0, 0, 0));
        dl->AddRectFilled(ImVec2(b.x0, b.y0), ImVec2(b.x1, b.y1), fill, 2.0f);
        dl->AddRect(ImVec2(b.x0, b.y0), ImVec2(b.x1, b.y1), rgb(0, 0, 0), 2.0f, 0, 1.0f);
      } else {
        // The row's box strip is set up once, at its first narrow note. A row with only rounded
        // notes never needs it.
        if (!row_started) small_notes.start(columns, pixel_span(b.y0, b.y1, ppp), outline_pixels(ppp), ppp);
        row_started = true;
        small_notes.add(b.x0, b.x1, fill);
      }
      // Descriptions are built only when something collects them, which spares formatting a label
      // for each note in ordinary frames.
      if (active_widget_descriptions() != nullptr) {
        const std::string label = fmt::format("Note {}", i);
        describe_widget(ImGui::GetID(label.c_str()), WidgetRect{b.x0, b.y0, b.x1, b.y1},
                        [&] { return WidgetDescription{WidgetKind::Other, true, label, selected}; });
      }
    }
    small_notes.draw(dl, rgb(0, 0, 0));
  }
  dl->PopClipRect();

  // Mouse: drags move, resize or select; clicks select or add.
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 mouse = io.MousePos;
  if (roll.active && !st.dragging && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
    // Measured from where the button went down, so the threshold's points
    // are not lost from the move.
    const ImVec2 at = io.MouseClickedPos[0];
    st.dragging = true;
    if (auto k = note_at(notes, g, at.x, at.y)) {
      // Dragging a note outside the selection makes it the only one selected. Dragging one that is
      // already selected takes the whole selection along.
      if (std::find(st.selected.begin(), st.selected.end(), *k) == st.selected.end()) st.selected = {*k};
      st.drag_anchor = *k;
      st.drag_origin = RollPoint{at.x, at.y};
      st.drag_ticks = st.drag_semitones = 0;
      // Where in the note the press fell decides the kind of drag, and it stays fixed until
      // release.
      st.drag_kind = drag_kind_at(notes[*k], g, at.x);
    } else {
      st.marquee_origin = RollPoint{at.x, at.y};
    }
  }
  if (st.dragging && st.drag_kind != NoteDragKind::None) {
    // Each frame measures the full distance from the press, not the step since the last frame, so
    // rounding errors do not add up over a long drag.
    st.drag_ticks = drag_ticks_for(mouse.x - st.drag_origin.x, g.ppt, step);
    st.drag_semitones = drag_semitones_for(mouse.y - st.drag_origin.y);
  }
  if (st.marquee_origin && ImGui::IsMousePosValid(&mouse)) {
    const ImVec2 a(st.marquee_origin->x, st.marquee_origin->y);
    dl->AddRectFilled(ImMin(a, mouse), ImMax(a, mouse), rgb(19, 27, 40, 40));
    dl->AddRect(ImMin(a, mouse), ImMax(a, mouse), rgb(120, 170, 255), 0.0f, 0, 1.0f);
  }
  // The item was active since the press, so a release outside the roll ends the drag too.
  if (roll.deactivated && st.dragging) {
    st.dragging = false;
    // Clears the kind and keeps the old value, so the preview ends with this release whatever
    // command follows.
    const NoteDragKind kind = std::exchange(st.drag_kind, NoteDragKind::None);
    if (kind == NoteDragKind::Resize) {
      // The anchor was set in an earlier frame, so it is checked against the present notes before
      // use.
      if (st.drag_anchor < notes.size()) {
        std::int64_t length = 0;
        // A sum that overflows is pinned to the largest length or to 1, by the direction of the
        // drag. Results below 1 are raised next: a length of 480 dragged by -960 gives -480 and
        // ends as 1.
        if (__builtin_add_overflow(notes[st.drag_anchor].length, st.drag_ticks, &length))
          length = st.drag_ticks > 0 ? std::numeric_limits<std::int64_t>::max() : 1;
        length = std::max<std::int64_t>(length, 1);
        run(app, "midi.note_edit", json{{"clip", clip_id}, {"index", st.drag_anchor}, {"length_ticks", length}});
      }
    } else if (kind == NoteDragKind::Move) {
      // A drag that ends where it began runs no command and keeps the selection.
      if (st.drag_ticks != 0 || st.drag_semitones != 0) {
        run(app, "midi.notes_move", json{{"clip", clip_id},
                                         {"indices", st.selected},
                                         {"ticks", st.drag_ticks},
                                         {"semitones", st.drag_semitones}});
        // The old indices are not kept past the move. The arrow keys below instead take the new
        // ones from the command's result.
        st.selected.clear();
      }
    }
    if (st.marquee_origin) {
      // The marquee replaces the selection, with or without Shift, and an empty rectangle clears
      // it.
      st.selected = select_notes_in_rect(notes, g, *st.marquee_origin, RollPoint{mouse.x, mouse.y});
      st.marquee_origin.reset();
    }
  } else if (roll.pressed && !st.dragging && !was_drag()) {
    if (auto k = note_at(notes, g, mouse.x, mouse.y)) {
      // A plain click selects just this note. Shift adds it and leaves a note that is already
      // selected in place, so the list holds no duplicates.
      if (!io.KeyShift) st.selected = {*k};
      else if (std::find(st.selected.begin(), st.selected.end(), *k) == st.selected.end()) st.selected.push_back(*k);
    } else {
      if (s.edit.tool == model::Tool::Pencil) {
        // On empty space the pencil adds a note one grid step long at velocity 100. With other
        // tools the click only clears the selection.
        const PencilNote p = pencil_note_at(g, mouse.x, mouse.y, step);
        run(app, "midi.note_add", json{{"clip", clip_id},
                                       {"pitch", p.pitch},
                                       {"start_ticks", p.start_ticks},
                                       {"length_ticks", step},
                                       {"velocity", 100}});
      }
      st.selected.clear();
    }
  }
  if (roll.deactivated) st.dragging = false;

  // Keys: arrows and command+A over the roll, Delete anywhere.
  if (!keyboard_held_elsewhere()) {
    const MidiEditorKeys keys = midi_editor_keys(ctx.frame_events(), io.KeyShift);
    if (roll.hovered) {
      if (keys.select_all) {
        // Selects all by listing the indices in order: three notes give 0, 1, 2. A nudge in the
        // same frame then moves all of them.
        st.selected.resize(notes.size());
        std::iota(st.selected.begin(), st.selected.end(), std::size_t{0});
      }
      const NoteNudge nudge = arrow_nudge(keys, step);
      if ((nudge.ticks != 0 || nudge.semitones != 0) && !st.selected.empty()) {
        // The callback looks the state up anew and takes the moved notes' indices from the result,
        // so repeated arrow presses keep moving the same notes. If the command fails or gives no
        // indices, the selection is emptied.
        app.run_command("midi.notes_move",
                        json{{"clip", clip_id}, {"indices", st.selected}, {"ticks", nudge.ticks},
                             {"semitones", nudge.semitones}},
                        [](UiApp& a, const CommandOutcome& moved) {
                          auto indices = moved ? indices_from_result(*moved) : std::nullopt;
                          editor_state(a).selected = indices ? std::move(*indices) : std::vector<std::size_t>{};
                        });
      }
    }
    // Outside the hover check on purpose: Delete acts on the selection wherever the mouse is.
    if (keys.remove && !st.selected.empty()) {
      run(app, "midi.note_delete", json{{"clip", clip_id}, {"indices", st.selected}});
      st.selected.clear();
    }
  }

  // Velocity lane: a bar per note; painting sets the nearest note's velocity.
  const float lane_top = g.lane_top(), lane_bottom = g.lane_bottom(), lane_base = g.lane_base();
  dl->AddRectFilled(ImVec2(g.roll_left, lane_top), ImVec2(g.roll_right, lane_bottom), rgb(28, 28, 30));
  text_at(dl, FontFamily::Proportional, 10.0f, left + 6, (lane_top + lane_bottom) / 2, colours.dim, "Velocity",
          Align::Left);
  // Bars at the notes' starts; a crowded pixel column draws only the bars
  // that rise above the later ones.
  const ImVec4 lane_clip = dl->_ClipRectStack.back();
  // The margins cover dots that reach past the roll's edges. A dot centred 1 point right of its
  // tick with radius 2.5 spans from 1.5 left to 3.5 right of it.
  const PixelColumns lane_columns = PixelColumns::across(
      std::max(g.roll_left - 3, lane_clip.x), std::min(g.roll_right + 4, lane_clip.z), display_pixels_per_point());
  const auto bars = keep_velocity_bars(notes, index.get(), [&](std::int64_t t) { return g.tick_x(t) + 1.0; },
                                       lane_columns);
  // Bars closer than a dot's width to a bar at another x overlap in a
  // crowd, where soft edges and round dots no longer show: those go on whole
  // pixels, a dot as the pixels of its disc at one pixel a point (a cross
  // five wide and three high). A chord's bars share one x and stay round.
  constexpr float kDot = 2.5f, kHalfLine = 1.5f;
  std::vector<float> bar_x(bars.size());
  for (std::size_t k = 0; k < bars.size(); ++k) bar_x[k] = g.tick_x(notes[bars[k]].start) + 1;
  // Handles bars in runs of equal x. Only neighbours are compared, so this relies on the bars
  // coming in order of x.
  for (std::size_t run = 0; run < bars.size();) {
    std::size_t end = run;
    while (end < bars.size() && bar_x[end] == bar_x[run]) ++end;
    // The limit is 5 points: runs at x 10 and 14 are crowded, at 10 and 15 they are not. The
    // nearest bar on either side is enough to decide.
    const bool crowded = (run > 0 && std::fabs(bar_x[run] - bar_x[run - 1]) < 2 * kDot) ||
                         (end < bars.size() && std::fabs(bar_x[end] - bar_x[run]) < 2 * kDot);
    for (std::size_t k = run; k < end; ++k) {
      const std::uint32_t i = bars[k];
      const ImU32 colour = selection.contains(i) ? rgb(255, 255, 255) : rgb_hex(base_rgb);
      const float x = bar_x[k];
      // Velocity 127 reaches the full height, 64 about half of it, and 0 stays on the base line.
      const float y = lane_base - static_cast<float>(notes[i].velocity) * kLaneFullHeight / 127.0f;
      if (crowded) {
        fill_pixels(dl, pixel_span(x - kHalfLine, x + kHalfLine, ppp), pixel_span(y - kDot, lane_base, ppp), ppp,
                    colour);
        fill_pixels(dl, pixel_span(x - kDot, x + kDot, ppp), pixel_span(y - kHalfLine, y + kHalfLine, ppp), ppp,
                    colour);
      } else {
        dl->AddLine(ImVec2(x, lane_base), ImVec2(x, y), colour, 2 * kHalfLine);
        dl->AddCircleFilled(ImVec2(x, y), kDot, colour);
      }
    }
    run = end;
  }
  const Area lane = area(fmt::format("vel##{}", clip_id), g.roll_left, lane_top, g.roll_right, lane_bottom,
                         "Velocity lane");
  // Active lasts while the button pressed in the lane is held, so one stroke can paint across many
  // notes and may leave the lane.
  if (lane.active && ImGui::IsMouseDown(ImGuiMouseButton_Left) && ImGui::IsMousePosValid(&mouse)) {
    if (auto k = velocity_target(notes, g, mouse.x)) {
      const int velocity = velocity_at(g, mouse.y);
      // Holding the mouse still sends nothing more once the note has the velocity. The merge key
      // names the clip and not the note, so all edits of a stroke share one key.
      if (velocity != notes[*k].velocity)
        app.run_merged("midi.note_edit",
                       json{{"clip", clip_id}, {"index", *k}, {"velocity", velocity}},
                       fmt::format("vel:{}", clip_id));
    }
  }

  // What the next frame compares against, and what its shortcut pass reads:
  // taken once the commands this frame ran so far have run, so only changes
  // made elsewhere drop the selection.
  app.after_draw([clip_id](UiApp& a) {
    MidiEditorState& seen = editor_state(a);
    // The notes are copied only when the revision moved or a new clip cleared it, so idle frames
    // cost no copy.
    if (!seen.revision_seen || a.engine().revision() != *seen.revision_seen) {
      seen.notes_seen = current_notes(a, clip_id);
      seen.revision_seen = a.engine().revision();
    }
  });
  MidiEditorKeyClaim claim;
  claim.roll[0] = g.roll_left;
  claim.roll[1] = g.roll_top;
  claim.roll[2] = g.roll_right;
  claim.roll[3] = g.roll_bottom;
  // Taken after the mouse and key steps, so it reflects a selection made or cleared in this frame.
  claim.has_selection = !st.selected.empty();
  claim.frame = ImGui::GetFrameCount();
  app.widget_memory.insert(kEditorMemoryId, claim);
}

// Only answers whether the editor wants the key and changes nothing. The conditions must match the
// key handling in midi_editor_ui, or a key would be claimed that the editor then ignores.
bool midi_editor_takes_key(const UiApp& app, const KeyPress& press) {
  const auto claim = app.widget_memory.get<MidiEditorKeyClaim>(kEditorMemoryId);
  // Drawn in the frame before this one (or in this one, between frames).
  if (!claim || claim->frame < ImGui::GetFrameCount() - 1) return false;
  const ImVec2 at = ImGui::GetIO().MousePos;
  // The right and bottom edges are excluded, so a point on a shared edge belongs to one side only.
  const bool over = at.x >= claim->roll[0] && at.x < claim->roll[2] && at.y >= claim->roll[1] && at.y < claim->roll[3];
  const Modifiers& m = press.modifiers;
  switch (press.key) {
    // Needs no selection, since it is what makes one.
    case Key::A: return over && m.command;
    case Key::Delete:
    case Key::Backspace: return claim->has_selection;
    case Key::ArrowUp:
    // Up and down also accept Shift, while left and right refuse it and leave that press to
    // others.
    case Key::ArrowDown: return over && claim->has_selection && !m.alt && !m.ctrl && !m.command;
    case Key::ArrowLeft:
    case Key::ArrowRight: return over && claim->has_selection && !m.alt && !m.ctrl && !m.command && !m.shift;
    default: return false;
  }
}

}  // namespace ostrel::ui_shell
