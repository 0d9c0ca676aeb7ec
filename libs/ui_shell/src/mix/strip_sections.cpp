/*
 * Lays out and runs the sections stacked down a mixer strip. draw_strip_sections walks the shown
 * sections from the layout's content top and gives each one a vertical position, from which it
 * places its panel, heading and controls at absolute coordinates. Session and track are read-only
 * here: edits go out as commands through the app, and the widgets show whatever the session holds
 * when they are next drawn. The trim field alone keeps state between frames, with its flags in
 * ImGui's window storage and its text in one static string. Small text helpers shorten headings,
 * parse typed trims and word the automation mode.
 */
#include "ostrel/ui_shell/mix/strip_sections.hpp"

#include <imgui.h>

#include "described_items.hpp"
#include "paint_util.hpp"

namespace ostrel::ui_shell::mix {

namespace {
// Shared by the width test and the painter, so that a heading is drawn at the size it was measured
// at.
constexpr float kHeadingSize = 10.0f;
}

// Matches whole headings only and returns anything else unchanged, so applying it twice does no
// harm. In that case the result views the caller's own characters and lives only as long as they
// do.
std::string_view section_abbreviation(std::string_view heading) {
  if (heading == "INSTRUMENT") return "INST";
  if (heading == "INSERTS A-E") return "I A-E";
  if (heading == "INSERTS F-J") return "I F-J";
  if (heading == "SENDS A-E") return "S A-E";
  if (heading == "SENDS F-J") return "S F-J";
  return heading;
}

// A wide strip still falls back to the short form when the heading does not fit with 8 to spare: a
// width of 80 allows 72. The short form is not measured again.
std::string_view section_heading_text(std::string_view heading, float width, bool narrow) {
  const std::string_view text = narrow ? section_abbreviation(heading) : heading;
  if (text_size(FontFamily::Bold, kHeadingSize, text).x > width - 8.0f) return section_abbreviation(text);
  return text;
}

void section_heading(ImDrawList* dl, const Rect& r, std::string_view heading, bool narrow) {
  static constexpr ThemedColor colour{rgb(0xc8, 0xc8, 0xc8), rgb(0x38, 0x3a, 0x40)};
  const std::string_view text = section_heading_text(heading, r.width(), narrow);
  const ImVec2 sz = text_size(FontFamily::Bold, kHeadingSize, text);
  draw_text(dl, FontFamily::Bold, kHeadingSize, ImVec2(r.cx() - sz.x / 2.0f, r.y0 + 7.0f - sz.y / 2.0f), colour.get(),
            text);
}

}  // namespace ostrel::ui_shell::mix

// ---- the section stack ----

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/dsp/catalog.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/plugin_lookup.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/mix/pickers.hpp"
#include "ostrel/ui_shell/edit/edit_menus.hpp"
#include "ostrel/ui_shell/mix/plugin_slots.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "../text_field.hpp"
#include "../wrapped_text_field.hpp"
#include "strip_internal.hpp"

namespace ostrel::ui_shell::mix {

// Takes text as a user types it: "-3,5 dB" gives -3.5 and "+30" is limited to 24. Empty text,
// trailing characters and non-finite numbers give no value, so the caller can leave the trim
// alone.
std::optional<float> parse_trim_text(std::string_view text) {
  std::string s;
  for (char c : text) s.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : (c == ',' ? '.' : c));
  // Runs after lowercasing, so "dB" and "DB" match as well. The unit is removed before trimming,
  // which lets the space in "3 dB" fall away with the outer blanks.
  for (std::size_t at; (at = s.find("db")) != std::string::npos;) s.erase(at, 2);
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::nullopt;
  std::string_view n(s);
  n = n.substr(b, s.find_last_not_of(" \t") - b + 1);
  // from_chars accepts a minus but not a plus.
  if (!n.empty() && n.front() == '+') n.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  // The end test refuses leftovers such as "3x", and the finite test is needed because from_chars
  // also reads "inf" and "nan".
  if (n.empty() || ec != std::errc() || end != n.data() + n.size() || !std::isfinite(v)) return std::nullopt;
  return static_cast<float>(std::clamp(v, -24.0, 24.0));
}

// Any mode other than "off" and "read" counts as writing, so a newly added mode takes the writing
// colour unless it is handled here. "read" becomes "auto read", or just "read" on a narrow strip,
// while "touch/latch" goes without the prefix even at full width.
AutomationLabel automation_label(std::string_view mode, bool narrow) {
  AutomationLabel out;
  out.off = mode == "off";
  out.writing = !out.off && mode != "read";
  if (mode == "touch/latch") out.text = narrow ? "t/l" : "touch/latch";
  else out.text = narrow ? std::string(mode) : fmt::format("auto {}", mode);
  return out;
}

namespace {

using model::TrackKind;

constexpr float kObjectLabelSize = 9.0f;

// The key names the gesture: the trim field and the comments include the track id in it, so edits
// to different tracks are not merged with each other.
void merged(UiApp& app, std::string_view id, const nlohmann::json& params, const std::string& key) {
  app.run_merged(id, params, key);
}

// The trim field: a drag of 0.1 dB per point, or a click to type a value
// that is committed once, on Enter or focus loss (never per keystroke).
void trim_field(UiApp& app, const model::Track& track, const Rect& r) {
  ImGuiStorage* st = ImGui::GetStateStorage();
  // The storage keys below are derived from this id, so the ID scope at the call must differ
  // between strips, or they would share their editing and drag flags.
  const ImGuiID id = ImGui::GetID("trim");
  const ImGuiID editing_key = ImHashStr("editing", 0, id);
  const ImGuiID dragged_key = ImHashStr("dragged", 0, id);
  // 0 shows the readout, 2 opens the editor in this frame, and 1 means it is already open.
  int editing = st->GetInt(editing_key, 0);
  const std::string key = fmt::format("trim:{}", track.id);
  // JSON has no NaN or infinity, so a non-finite trim is sent as an explicit null.
  auto send = [&](float v) {
    merged(app, "mix.trim", {{"tracks", {track.id}}, {"db", std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr)}},
           key);
  };
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (!editing) {
    const ImRect bb(tl(r), br(r));
    bool hovered = false, held = false;
    ImGui::ItemSize(bb);
    bool released = false;
    if (ImGui::ItemAdd(bb, id)) released = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    describe_widget(id, WidgetRect{r.x0, r.y0, r.x1, r.y1},
                    [] { return WidgetDescription{WidgetKind::Slider, true, "Trim", std::nullopt}; });
    fill_rect_rounded(dl, bb.Min, bb.Max, to_im(strip_colors::value_box.get()), 2.0f);
    draw_text_aligned(dl, FontFamily::Proportional, 9.0f, ImVec2(r.cx(), r.cy()), 0.5f, 0.5f, palette::value_green.get(),
                      fmt::format("{:.1f} dB", track.mixer.trim_db));
    const ImVec2 motion = drag_motion_from_press(id, held, 2.0f);
    // Movement within 2 points still counts as a click, so a slightly shaky press opens the editor
    // instead of changing the trim.
    if (held && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 2.0f)) {
      // Remembered past the hold: on the release frame `held` is already false, and this flag is
      // what tells the end of a drag from a click.
      st->SetInt(dragged_key, 1);
      // Right and up both raise the trim, as screen y grows downward: 12 right and 3 up add 1.5
      // dB.
      const float d = (motion.x - motion.y) * 0.1f;
      if (d != 0.0f) send(std::clamp(track.mixer.trim_db + d, -24.0f, 24.0f));
    }
    if (!held && st->GetInt(dragged_key, 0)) {
      // The drag ended: the next trim gesture is a new undo step.
      st->SetInt(dragged_key, 0);
      app.end_gesture();
      // The release that ends a drag must not also open the text editor.
      released = false;
    }
    if (!released) return;
    // The click starts the editor in this same frame, so that it holds the
    // keys by the time the first character is typed.
    st->SetVoidPtr(ImHashStr("text", 0, id), nullptr);
    editing = 2;
  }
  // One trim field is typed into at a time (UI thread only).
  static std::string typed;
  // Filled only on the opening frame; doing it on later frames would overwrite what the user is
  // typing.
  if (editing == 2) typed = fmt::format("{:.1f}", track.mixer.trim_db);
  ImGui::SetCursorScreenPos(tl(r));
  ImGui::PushID(static_cast<int>(id));
  // Applies to the next item submitted, so it has to come directly before the text field.
  if (editing == 2) ImGui::SetKeyboardFocusHere(0);
  ImGui::SetNextItemWidth(r.width());
  // Centres the text line vertically: a field 16 high with a 13 high font gets 1.5 above and
  // below. A font taller than the field gets zero, not negative, padding.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2.0f, std::max(0.0f, (r.height() - ImGui::GetFontSize()) * 0.5f)));
  const bool enter =
      gui::input_text("##trim-text", typed, ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
  ImGui::PopStyleVar();
  const bool active = ImGui::IsItemActive();
  const bool lost = ImGui::IsItemDeactivated() && !enter;
  ImGui::PopID();
  int next = 1;
  // Tested before focus loss, because Escape also deactivates the field and would otherwise commit
  // the text it is meant to discard.
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
    next = 0;
  } else if (enter || lost) {
    // Unreadable text sends nothing, so the trim keeps its value; the editor closes either way.
    if (const auto v = parse_trim_text(typed)) {
      send(*v);
      // Closes the gesture at once, so a later drag or typed value is not merged into this one.
      app.end_gesture();
    }
    next = 0;
  } else if (editing != 2 && !active) {
    // An inactive field that neither committed nor lost focus in this frame goes back to the
    // readout. The opening frame is exempt, since the focus requested above may not have taken
    // effect yet.
    next = 0;
  }
  st->SetInt(editing_key, next);
}

// Draws five rows of a ten-slot list. Panel and heading come first because the slots paint over
// them.
void slot_section(UiApp& app, ImDrawList* dl, const model::Session& session, const model::Track& track,
                  const SectionInfo& s, float x0, float xr, float y, bool narrow) {
  const Rect panel{x0, y, xr, y + s.height};
  // Each slot paints its whole row; the panel is left out inside the rows,
  // clear of their rounded corners and edge pixels.
  std::array<Rect, 5> rows_inside;
  for (std::size_t i = 0; i < rows_inside.size(); ++i) {
    // Must match the row positions in the loop below. Rows are 15 high with a pitch of 17, so they
    // start at 15, 32, 49, 66 and 83 below y. The rectangles here sit inside them by 1 at the
    // sides and 2 at top and bottom.
    const float top = y + 15.0f + 17.0f * static_cast<float>(i);
    rows_inside[i] = Rect{x0 + 3, top + 2, xr - 3, top + 13};
  }
  strip_panel(dl, panel, strip_colors::panel.get(), rows_inside);
  section_heading(dl, panel, s.heading, narrow);
  const bool inserts = s.section == StripSection::InsertsAE || s.section == StripSection::InsertsFJ;
  // The F-J sections show the second half of the same list, so slot F is index 5 and slot J is
  // index 9.
  const std::size_t first = s.section == StripSection::InsertsFJ || s.section == StripSection::SendsFJ ? 5 : 0;
  for (std::size_t i = 0; i < 5; ++i) {
    const float top = y + 15.0f + 17.0f * static_cast<float>(i);
    const Rect row{x0 + 2, top, xr - 2, top + 15};
    if (inserts) insert_slot_ui(app, session, track, first + i, row);
    else strip_send_slot_ui(app, session, track, first + i, row);
  }
}

void comments_section(UiApp& app, const model::Track& track, float x0, float xr, float y, bool narrow) {
  // The field edits a copy, as the track is read-only here; the text reaches the session only
  // through the command below.
  std::string text = track.comments;
  ImGui::SetCursorScreenPos(ImVec2(x0, y));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4.0f, 2.0f));
  const SizedFont small = text_font(FontFamily::Proportional, 10.0f, text);
  ImGui::PushFont(small.font);
  // Taken with the same label and in the same ID scope as the field, so that it can be compared
  // with the active id further down.
  const ImGuiID box_id = ImGui::GetID("##comments");
  const bool changed = gui::session_text_field("##comments", text, [&](std::string& t) {
    return gui::wrapped_text_field("##comments", t, ImVec2(xr - x0, 44.0f));
  });
  // The hint is left out while the box is being edited, so it does not sit under the caret, and on
  // narrow strips.
  if (text.empty() && !narrow && ImGui::GetActiveID() != box_id) {
    // The toolkit's multi-line box has no hint of its own.
    ImGui::GetWindowDrawList()->AddText(ImVec2(x0 + 4.0f, y + 2.0f), ImGui::GetColorU32(ImGuiCol_TextDisabled),
                                        "comments");
  }
  ImGui::PopFont();
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                  [] { return WidgetDescription{WidgetKind::TextEdit, true, "Comments", std::nullopt}; });
  // Sent only when the text changed. The key holds the track id, so successive edits to one
  // track's comments can merge while other tracks stay separate.
  if (changed)
    merged(app, "track.comments", {{"track", track.id}, {"comments", text}}, fmt::format("comments:{}", track.id));
  ImGui::PopStyleVar();
}

// Stacks three drop-downs, each 16 high, at 15, 33 and 51 below the panel's top: input, output and
// automation mode. Each has its own ID scope around both the button and its popup.
void io_section(UiApp& app, ImDrawList* dl, const model::Session& session, const model::Track& track, float x0,
                float xr, float y, bool narrow) {
  const Rect panel{x0, y, xr, y + 82};
  strip_panel(dl, panel, strip_colors::panel.get());
  section_heading(dl, panel, "I / O", narrow);
  const float w = xr - x0 - 4.0f;
  const std::string in_label = input_route_label(session, track);
  ImGui::SetCursorScreenPos(ImVec2(x0 + 2, y + 15));
  // Input and output both name their popup "io-popup", and only the pushed id keeps them apart.
  // OpenPopup and BeginPopup must stay inside the same scope, or the popup would never appear.
  ImGui::PushID("mix-input");
  const bool in_clicked = dropdown_button(w, 16, in_label, strip_colors::io_text.get(), "");
  {
    // Read before the popup is built, because items submitted there would replace the button as
    // the last item.
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y}, [] { return input_selector_description(); });
  }
  if (in_clicked) ImGui::OpenPopup("io-popup");
  keep_popup_on_screen(ImGui::GetID("io-popup"));
  if (ImGui::BeginPopup("io-popup")) {
    io_routing_popup(app, track.id, true);
    ImGui::EndPopup();
  }
  ImGui::PopID();
  ImGui::SetCursorScreenPos(ImVec2(x0 + 2, y + 33));
  ImGui::PushID("mix-output");
  const bool out_clicked = dropdown_button(w, 16, route_label(session, track.mixer.output), strip_colors::io_text.get(), "");
  {
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y}, [] { return output_selector_description(); });
  }
  if (out_clicked) ImGui::OpenPopup("io-popup");
  keep_popup_on_screen(ImGui::GetID("io-popup"));
  if (ImGui::BeginPopup("io-popup")) {
    // The last argument picks the side being routed: false here for the output, true above for the
    // input.
    io_routing_popup(app, track.id, false);
    ImGui::EndPopup();
  }
  ImGui::PopID();
  const std::string mode(model::automation_mode_label(track.mixer.automation_mode));
  const AutomationLabel label = automation_label(mode, narrow);
  // Off is tested first, then writing; what remains is read mode, which has its own colour.
  const Color colour = label.off ? strip_colors::dim_text.get()
                                 : (label.writing ? strip_colors::auto_write.get() : strip_colors::auto_read.get());
  ImGui::SetCursorScreenPos(ImVec2(x0 + 2, y + 51));
  // The popup id depends on this scope and not on the button's text, so it stays the same when
  // choosing a mode changes the label.
  ImGui::PushID("mix-automation");
  const bool auto_clicked = dropdown_button(w, 16, label.text, colour, "");
  {
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                    [&] { return WidgetDescription{WidgetKind::ComboBox, true, label.text, std::nullopt}; });
  }
  if (auto_clicked) ImGui::OpenPopup("automation-mode");
  if (ImGui::BeginPopup("automation-mode")) {
    automation_mode_menu(app, track.mixer.automation_mode, track.id);
    ImGui::EndPopup();
  }
  ImGui::PopID();
}

}  // namespace

// Gives each shown section its place from top to bottom. Sections draw at absolute positions, so
// nothing depends on where the previous one left the cursor.
void draw_strip_sections(UiApp& app, ImDrawList* dl, const model::Session& session, const model::Track& track,
                         const StripLayout& L, bool narrow) {
  const float x0 = L.strip.x0 + 4.0f, xr = L.strip.x1 - 4.0f;
  float y = L.content_top;
  for (const SectionInfo& s : shown_sections(app.ui_state.mix_views)) {
    // Keeps widgets with equal names in different sections apart, for example an insert that is
    // shown both in its own row and in the instrument section.
    ImGui::PushID(static_cast<int>(s.section));
    // Only these kinds of track get a trim field and an object switch. Other kinds still show the
    // empty preamp panel.
    const bool records = track.kind == TrackKind::Audio || track.kind == TrackKind::Midi ||
                         track.kind == TrackKind::Instrument;
    switch (s.section) {
      case StripSection::Preamp: {
        const Rect panel{x0, y, xr, y + s.height};
        strip_panel(dl, panel, strip_colors::panel.get());
        section_heading(dl, panel, "PREAMP", narrow);
        if (records) trim_field(app, track, Rect{x0 + 6, y + 15, xr - 6, y + 31});
        break;
      }
      case StripSection::Instrument: {
        const Rect panel{x0, y, xr, y + s.height};
        strip_panel(dl, panel, strip_colors::panel.get());
        section_heading(dl, panel, "INSTRUMENT", narrow);
        const Rect row{x0 + 2, y + 16, xr - 2, y + 31};
        if (track.kind == TrackKind::Instrument) {
          instrument_slot_button(app, dl, track, row);
          // Leaves the switch, not the loop, so the ID is still popped and y still moves on below.
          break;
        }
        // The first insert holding an instrument any registry knows (built-ins,
        // then CLAP, then VST3), shown a second time.
        std::optional<std::size_t> found;
        // Stops at the first match. Empty slots are skipped, and a plugin that no registry knows
        // gives a null descriptor and is passed over too.
        for (std::size_t i = 0; i < track.mixer.inserts.size() && !found; ++i) {
          const auto& ins = track.mixer.inserts[i];
          if (!ins) continue;
          const dsp::PluginDescriptor* d = engine::find_plugin(ins->plugin);
          if (d && d->is_instrument) found = i;
        }
        if (found) {
          // Passes the insert's real index, so this row works on the same slot as the one in the
          // inserts section.
          insert_slot_ui(app, session, track, *found, row);
        } else if (track.kind == TrackKind::Midi) {
          draw_text_aligned(dl, FontFamily::Proportional, 9.0f, ImVec2(row.cx(), row.cy()), 0.5f, 0.5f,
                            strip_colors::dim_text.get(), "MIDI in: all");
        }
        break;
      }
      case StripSection::Object: {
        // The space stays reserved because y advances after the switch, so the sections below line
        // up with those of other strips that show the same sections.
        if (!records) break;
        const bool object = session.edit.has_flag(fmt::format("object.{}", track.id));
        ImGui::SetCursorScreenPos(ImVec2(x0, y));
        const ImGuiID id = ImGui::GetID("##object");
        // The hidden label keeps the id constant while the visible word changes between OBJECT and
        // BED, and leaves the row free for the text drawn below.
        const bool clicked = ImGui::Selectable("##object", object, 0, ImVec2(xr - x0, 20));
        // The label is small bold text centred in the row, not the toolkit's
        // interface-size label.
        const std::string_view label = object ? "OBJECT" : "BED";
        const SizedFont bold = text_font(FontFamily::Bold, kObjectLabelSize, label);
        const ImVec2 extent = bold.font->CalcTextSizeA(bold.size, 1e9f, 0.0f, label.data(), label.data() + label.size());
        const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
        // Rounded to whole pixels, since small text placed at fractional positions looks blurred.
        dl->AddText(bold.font, bold.size,
                    ImVec2(std::round((lo.x + hi.x - extent.x) / 2.0f), std::round((lo.y + hi.y - extent.y) / 2.0f)),
                    ImGui::GetColorU32(ImGuiCol_Text), label.data(), label.data() + label.size());
        describe_widget(id, WidgetRect{lo.x, lo.y, hi.x, hi.y}, [&] {
          return WidgetDescription{WidgetKind::SelectableLabel, true, std::string(label), object};
        });
        gui::item_hover_text("Route as an immersive object or to the bed");
        // Asks for the opposite of the flag read above. The row itself keeps no state, so the new
        // word appears once the session holds the changed flag.
        if (clicked) (void)app.run_command("track.object", {{"tracks", {track.id}}, {"object", !object}});
        break;
      }
      case StripSection::InsertsAE:
      case StripSection::InsertsFJ:
      case StripSection::SendsAE:
      case StripSection::SendsFJ: slot_section(app, dl, session, track, s, x0, xr, y, narrow); break;
      case StripSection::EqCurve: strip_eq_section(dl, track, x0, xr, y); break;
      case StripSection::Comments: comments_section(app, track, x0, xr, y, narrow); break;
      case StripSection::Io: io_section(app, dl, session, track, x0, xr, y, narrow); break;
    }
    ImGui::PopID();
    // Moves on by the section's declared height plus a gap of 4, whether or not anything was
    // drawn, so the heights must agree with what the sections paint.
    y += s.height + 4.0f;
  }
}

}  // namespace ostrel::ui_shell::mix
