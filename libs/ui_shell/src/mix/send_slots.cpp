/*
 * Draws a track's sends with ImGui and turns pointer and keyboard input into session commands. A
 * slot row in the strip offers a destination menu, a level box and a level popup; the level box
 * also opens a floating window with a fader. The selected track and slot live in `app.open_send`,
 * which the row sets or clears and the window reads each frame. Level, pan, mute and pre-fader
 * edits go out as `mix.send_level`; continuous gestures use `run_merged` with a key per send,
 * single clicks use `run_command`.
 */
#include "ostrel/ui_shell/mix/send_slots.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/bounce_dither.hpp"
#include "ostrel/ui_shell/mix/fader_meter.hpp"
#include "ostrel/ui_shell/mix/pickers.hpp"
#include "ostrel/ui_shell/mix/value_field.hpp"
#include "ostrel/ui_shell/mix/window_pieces.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "../described_items.hpp"
#include "paint_util.hpp"
#include "strip_internal.hpp"

namespace ostrel::ui_shell::mix {

namespace {

constexpr ThemedColor kEmpty{rgb(39, 39, 39), rgb(198, 200, 205)};
constexpr ThemedColor kNarrowMarker{rgb(159, 159, 159), rgb(92, 95, 102)};
constexpr ThemedColor kText{rgb(214, 214, 214), rgb(24, 25, 28)};
constexpr ThemedColor kUsedTop{rgb(92, 92, 92), rgb(244, 245, 247)};
constexpr ThemedColor kUsedBottom{rgb(75, 75, 75), rgb(214, 216, 220)};
constexpr ThemedColor kMuted{rgb(232, 148, 40), rgb(194, 106, 22)};

// Weighs the two colours channel by channel; the weights need not add up to 1, as the sum is
// clamped. The 0.5 is inside the clamp so that the cast, which truncates, rounds to nearest: 214
// at 0.55 with 159 at 0.45 gives 189.25, then 189.75, stored as 189. The result is opaque whatever
// the inputs' alpha.
Color round_mix(Color a, float ka, Color b, float kb) {
  auto f = [&](std::uint8_t x, std::uint8_t y) {
    const float v = std::clamp(static_cast<float>(x) * ka + static_cast<float>(y) * kb + 0.5f, 0.0f, 255.0f);
    return static_cast<std::uint8_t>(v);
  };
  return Color{f(a.r, b.r), f(a.g, b.g), f(a.b, b.b), 255};
}

// Blends 6% white over the colour, since 15.3 is 0.06 of 255. For `kEmpty`, 39 becomes 52 and 198
// becomes 201, the same shades as `slot_colors::kEmptyHovered`, so hovered send and insert slots
// match.
Color hover_fill(Color c) {
  auto f = [](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::clamp(static_cast<float>(v) * 0.94f + 15.3f + 0.5f, 0.0f, 255.0f));
  };
  return Color{f(c.r), f(c.g), f(c.b), 255};
}

// Makes `bb` a left-button hit area and returns whether it was clicked this frame. For a box
// without width, or one ImGui clips, it returns early and leaves `hovered` and `held` untouched,
// so callers must initialise both.
bool sense(const char* id, const ImRect& bb, bool* hovered, bool* held) {
  const ImGuiID gid = ImGui::GetID(id);
  // A drag keeps its hold on the widget however the pointer moves.
  if (ImGui::GetActiveID() == gid) ImGui::KeepAliveID(gid);
  if (bb.GetWidth() <= 0.0f || !ImGui::ItemAdd(bb, gid)) return false;
  return ImGui::ButtonBehavior(bb, gid, hovered, held, ImGuiButtonFlags_MouseButtonLeft);
}

}  // namespace

// Moves along the fader's travel instead of adding decibels, so a drag follows the fader's own
// scale. Screen y grows downwards, hence the subtraction: 100 pixels up add 0.3 of the travel, or
// 0.04 when fine. A level that is not finite starts from -144 dB.
float send_level_drag(float level_db, float dy, bool fine) {
  float p = fader_db_to_position(std::isfinite(level_db) ? level_db : -144.0f);
  p -= dy * (fine ? 0.0004f : 0.003f);
  // Must come before the clamp: comparisons with NaN are false, so `std::clamp` would hand it
  // through.
  if (std::isnan(p)) p = 0.0f;
  return fader_position_to_db(std::clamp(p, 0.0f, 1.0f));
}

std::string send_level_text(float db) { return db <= -143.9f ? std::string("-inf") : fmt::format("{:.1f}", db); }

// Draws one send row and handles its two hit areas: the name area opens the destination menu, the
// level box toggles the send window, drags the level or opens the level popup. An empty slot is a
// single name area over the whole row.
void strip_send_slot_ui(UiApp& app, const model::Session& session, const model::Track& track, std::size_t slot,
                        const Rect& r) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const model::SendSlot* send = nullptr;
  // A slot past the end of the list counts as empty, just like one that holds no value.
  if (slot < track.mixer.sends.size() && track.mixer.sends[slot]) send = &*track.mixer.sends[slot];
  const bool narrow = r.width() < 30.0f;
  const char upper = static_cast<char>('A' + slot);
  // The widget and popup names below are fixed strings; the two pushed ids keep the slots of a
  // section apart. Popups are opened and begun inside the same scope, so both calls must stay
  // ahead of the matching `PopID` calls.
  ImGui::PushID("send");
  ImGui::PushID(static_cast<int>(slot));
  ImRect name_bb(tl(r), br(r)), level_bb(ImVec2(r.x1, r.y0), br(r));
  if (send) {
    // A narrow row gives all its width to the level box. The name area shrinks to zero width,
    // which makes `sense` ignore it.
    if (narrow) {
      name_bb = ImRect(tl(r), ImVec2(r.x0, r.y1));
      level_bb = ImRect(tl(r), br(r));
    } else {
      // The right 11 pixels are the level box, with a one-pixel gap before it: in a row 60 wide
      // the name ends at 48 and the box starts at 49.
      name_bb = ImRect(tl(r), ImVec2(std::max(r.x0, r.x1 - 12.0f), r.y1));
      level_bb = ImRect(ImVec2(r.x1 - 11.0f, r.y0), br(r));
    }
  }
  const std::string route_popup = "snd-route";
  bool name_hovered = false, name_held = false;
  const bool name_clicked = sense("snd-route-area", name_bb, &name_hovered, &name_held);
  const ImGuiID name_id = ImGui::GetItemID();
  // Without width `sense` adds no item, and `GetItemID` would still return that of an earlier
  // widget.
  if (name_bb.GetWidth() > 0.0f) {
    describe_widget(name_id, WidgetRect{name_bb.Min.x, name_bb.Min.y, name_bb.Max.x, name_bb.Max.y},
                    [&] { return send_slot_description(slot); });
  }
  if (!send) {
    const bool hovered = ImGui::IsMouseHoveringRect(tl(r), br(r));
    fill_rect_rounded(dl, tl(r), br(r), to_im(hovered ? hover_fill(kEmpty.get()) : kEmpty.get()), 2.0f);
    const Color marker = narrow ? kNarrowMarker.get() : round_mix(kText.get(), 0.55f, kNarrowMarker.get(), 0.45f);
    paint_slot_marker(dl, r, narrow ? SlotMarker{SlotMarkerKind::Arrow, 0} : SlotMarker{SlotMarkerKind::Letter, static_cast<char>('a' + slot)}, marker);
  } else {
    const std::string label = route_label(session, send->target);
    // The finite level is used for the painted position and as the start of a drag; the tooltip
    // further down formats the stored value.
    const float level = std::isfinite(send->level_db) ? send->level_db : -144.0f;
    const float p = fader_db_to_position(level);
    const bool label_cut = paint_slot_box(
        dl, r, kUsedTop.get(), kUsedBottom.get(),
        narrow ? SlotMarker{SlotMarkerKind::Arrow, 0} : SlotMarker{SlotMarkerKind::Letter, static_cast<char>('a' + slot)},
        label, send->mute ? kMuted.get() : kText.get(), true, p);
    // The full destination is shown on hover just when the painted label was cut, and not during a
    // press.
    if (label_cut && name_hovered && !name_held) gui::hover_text(label);
    // Outlines the level box of the send whose window is open.
    if (app.open_send && app.open_send->first == track.id && app.open_send->second == slot) {
      dl->AddRect(ImVec2(level_bb.Min.x + 0.5f, level_bb.Min.y + 0.5f), ImVec2(level_bb.Max.x - 0.5f, level_bb.Max.y - 0.5f),
                  to_im(palette::accent.get()), 1.0f, 0, 1.5f);
    }
    // Level box.
    bool hovered = false, held = false;
    const bool clicked = sense("send-value", level_bb, &hovered, &held);
    const ImGuiID level_id = ImGui::GetItemID();
    describe_widget(level_id, WidgetRect{level_bb.Min.x, level_bb.Min.y, level_bb.Max.x, level_bb.Max.y},
                    [&] { return send_level_description(slot); });
    const ImGuiIO& io = ImGui::GetIO();
    // A drag that ends over the box also reports a click, so the travelled distance tells them
    // apart. `IsMouseDragPastThreshold` still answers on the release frame, when `IsMouseDragging`
    // already returns false. Alt-click sets 0 dB; a plain click closes the window if it shows this
    // send, else points it here.
    if (clicked && !ImGui::IsMouseDragPastThreshold(ImGuiMouseButton_Left)) {
      if (io.KeyAlt) {
        (void)app.run_command("mix.send_level", nlohmann::json{{"track", track.id}, {"slot", slot}, {"db", 0.0}});
      } else if (app.open_send && app.open_send->first == track.id && app.open_send->second == slot) {
        app.open_send.reset();
      } else {
        app.open_send = std::pair{track.id, slot};
      }
    } else if (const float dy = drag_motion_from_press(level_id, held).y; dy != 0.0f) {
      const float db = send_level_drag(level, dy, io.KeyShift);
      // The key has the same form as in the level popup and the send window, so level gestures on
      // one send share it wherever they are made. JSON has no infinity or NaN, so such a level is
      // sent as null.
      app.run_merged(
          "mix.send_level",
          nlohmann::json{{"track", track.id}, {"slot", slot}, {"db", std::isfinite(db) ? nlohmann::json(db) : nlohmann::json(nullptr)}},
          fmt::format("send:{}:{}", track.id, slot));
    }
    if (hovered && !held) {
      ImGui::SetTooltip("Send %c to %s: %s dB\nClick for the send fader · drag vertically to adjust · Shift-drag for fine "
                        "control · Alt-click for 0 dB · right-click for options",
                        upper, label.c_str(), send_level_text(send->level_db).c_str());
    }
    // `sense` reacts to the left button alone, so the right button is tested here.
    if (hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) ImGui::OpenPopup("send-level-popup");
    if (ImGui::BeginPopup("send-level-popup")) {
      send_level_popup_ui(app, track.id, slot, *send);
      ImGui::EndPopup();
    }
  }
  // Destination menu of the name area.
  if (name_clicked) ImGui::OpenPopup(route_popup.c_str());
  keep_popup_on_screen(ImGui::GetID(route_popup.c_str()));
  if (ImGui::BeginPopup(route_popup.c_str())) {
    ImGui::Dummy(ImVec2(250, 0));  // the menu is at least this wide
    if (send) {
      send_header_ui(slot, app, send->target);
      static constexpr ThemedColor kHeading{rgb(150, 150, 152), rgb(68, 70, 76)};
      // The heading is painted straight into the draw list, which does not move the layout. The
      // position is therefore taken first, and the `Dummy` reserves the space afterwards.
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const ImVec2 size = text_size(FontFamily::Proportional, 8.0f, "DESTINATION");
      draw_text(ImGui::GetWindowDrawList(), FontFamily::Proportional, 8.0f, at, kHeading.get(), "DESTINATION");
      ImGui::Dummy(size);
      describe_widget(ImGui::GetID("destination"), WidgetRect{at.x, at.y, at.x + size.x, at.y + size.y},
                      [] { return WidgetDescription{WidgetKind::Label, true, "DESTINATION", std::nullopt}; });
      send_bus_picker(app, track.id, slot, send->target);
      ImGui::Separator();
      if (listed_popup_button("Remove send"))
        run_command_and_close(app, "mix.send_remove", nlohmann::json{{"track", track.id}, {"slot", slot}});
    } else {
      ImFont* bold = font_of(FontFamily::Bold);
      // The bold font may be null; push and pop carry the same test so that the font stack stays
      // balanced.
      if (bold) ImGui::PushFont(bold);
      const std::string heading = fmt::format("Send {} \u00b7 Choose destination", upper);
      ImGui::TextUnformatted(heading.c_str());
      if (bold) ImGui::PopFont();
      describe_widget(ImGui::GetID("choose_destination"), WidgetRect{ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y,
                                                     ImGui::GetItemRectMax().x, ImGui::GetItemRectMax().y},
                      [&] { return WidgetDescription{WidgetKind::Label, true, heading, std::nullopt}; });
      // An empty slot has no current destination to pass to the picker.
      send_bus_picker(app, track.id, slot, std::nullopt);
    }
    ImGui::EndPopup();
  }
  ImGui::PopID();
  ImGui::PopID();
}

// Steps within -60 to +12 dB. Quieter levels and NaN count as -60 first, so +3 on a send at -144
// gives -57 instead of an inaudible -141. Stepping down stops at -60; silence has its own button.
float send_nudge_db(float level_db, float step) {
  const float from = std::isnan(level_db) ? -60.0f : std::max(level_db, -60.0f);
  return std::clamp(from + step, -60.0f, 12.0f);
}

// Positions come from the fader's mapping, so the marks are not evenly spaced in decibels. Only
// values above zero get a plus sign: "-60", "0", "+6".
std::vector<SendScaleTick> send_scale_ticks() {
  std::vector<SendScaleTick> out;
  // Keep these ascending: `send_scale_strip` aligns the first and last labels by their index.
  for (const float db : {-60.0f, -24.0f, -10.0f, 0.0f, 6.0f, 12.0f})
    out.push_back(SendScaleTick{db, fader_db_to_position(db), db > 0 ? fmt::format("+{:.0f}", db) : fmt::format("{:.0f}", db)});
  return out;
}

// Uses the same mapping as the ticks, so marker and scale agree; a level that is not finite is
// placed as -144 dB.
float send_scale_marker(float level_db) {
  return fader_db_to_position(std::isfinite(level_db) ? level_db : -144.0f);
}

// Finds the aux track fed by the target bus, which is the track a bus rename acts on. The first
// match in session order wins; a target of another kind, or a bus without such a track, gives
// nothing.
std::optional<std::uint64_t> send_rename_bus_track(const model::Session& session, const model::Route& target) {
  if (target.kind != model::Route::Kind::Bus) return std::nullopt;
  for (const model::Track& t : session.tracks)
    if (t.kind == model::TrackKind::Aux && t.mixer.input == target) return t.id;
  return std::nullopt;
}

namespace {

constexpr ThemedColor kScaleBase{rgb(14, 14, 14), rgb(100, 103, 109)};
constexpr ThemedColor kScaleTick{rgb(150, 150, 152), rgb(68, 70, 76)};

// The part shared by the `mix.send_level` edits of the popup; each caller adds just the field it
// changes, such as `db` or `pan`.
nlohmann::json send_params(std::uint64_t track, std::size_t slot) {
  return nlohmann::json{{"track", track}, {"slot", slot}};
}

// A toolkit button that `ui.inspect` lists.
bool described_button(const char* label) {
  const bool clicked = ImGui::Button(label);
  // The item rectangle and id belong to the last widget submitted, so they are read before
  // anything else is drawn.
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                  [&] { return WidgetDescription{WidgetKind::Button, true, label, std::nullopt}; });
  return clicked;
}

nlohmann::json finite_or_null(float v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// The dB scale under the level slider, with the send's level marked.
void send_scale_strip(float level_db) {
  // Saved before the `Dummy`, which moves the cursor on; the lines and labels below are painted
  // relative to this point.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ImGui::Dummy(ImVec2(w, 25));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddLine(ImVec2(at.x, at.y + 4), ImVec2(at.x + w, at.y + 4), to_im(kScaleBase.get()), 1.0f);
  const Color tick = kScaleTick.get();
  const auto ticks = send_scale_ticks();
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    const float x = at.x + w * ticks[i].position;
    dl->AddLine(ImVec2(x, at.y + 1), ImVec2(x, at.y + 7), to_im(tick), 1.0f);
    // The first label starts at its tick and the last ends at its tick, which keeps both from
    // spreading outwards; those between are centred.
    const float align = i == 0 ? 0.0f : (i + 1 == ticks.size() ? 1.0f : 0.5f);
    draw_text_aligned(dl, FontFamily::Proportional, 8.0f, ImVec2(x, at.y + 9), align, 0.0f, tick, ticks[i].label);
  }
  // Painted last so that the level stays visible where it falls on a tick.
  const float mx = at.x + w * send_scale_marker(level_db);
  dl->AddLine(ImVec2(mx, at.y), ImVec2(mx, at.y + 7), to_im(palette::value_green.get()), 2.0f);
}

}  // namespace

void send_level_nudges_ui(const model::SendSlot& send, UiApp& app, std::uint64_t track, std::size_t slot) {
  struct Nudge {
    const char* label;
    float step;
  };
  static constexpr Nudge kNudges[] = {{"\u22123", -3.0f}, {"\u22121", -1.0f}, {"+1", 1.0f}, {"+3", 3.0f}};
  for (const Nudge& n : kNudges) {
    if (described_button(n.label)) {
      auto p = send_params(track, slot);
      p["db"] = send_nudge_db(send.level_db, n.step);
      (void)app.run_command("mix.send_level", p);
    }
    // Also follows the last step button, which puts "0 dB" on the same row.
    ImGui::SameLine();
  }
  if (described_button("0 dB")) {
    auto p = send_params(track, slot);
    p["db"] = 0.0;
    (void)app.run_command("mix.send_level", p);
  }
  ImGui::SameLine();
  if (described_button("\u2212\u221e")) {
    auto p = send_params(track, slot);
    // Silence is sent as a finite -144, which passes through JSON unchanged and which
    // `send_level_text` shows as "-inf".
    p["db"] = -144.0;
    (void)app.run_command("mix.send_level", p);
  }
}

void send_switches_ui(const model::SendSlot& send, UiApp& app, std::uint64_t track, std::size_t slot) {
  // The checkbox works on a local copy; the session changes through the command alone.
  bool mute = send.mute;
  if (drag_toggle_checkbox("Mute", mute)) {
    auto p = send_params(track, slot);
    p["mute"] = mute;
    (void)app.run_command("mix.send_level", p);
  }
  ImGui::SameLine();
  bool pre = send.pre_fader;
  if (drag_toggle_checkbox("Pre-fader", pre)) {
    auto p = send_params(track, slot);
    p["pre_fader"] = pre;
    (void)app.run_command("mix.send_level", p);
  }
}

void send_header_ui(std::size_t slot, UiApp& app, const model::Route& target) {
  {
    ImFont* bold = font_of(FontFamily::Bold);
    if (bold) ImGui::PushFont(bold);
    ImGui::Text("Send %c", static_cast<char>('A' + slot));
    if (bold) ImGui::PopFont();
  }
  // The destination, right-aligned in the rest of the row.
  const std::string label = route_label(app.engine().session(), target);
  // Measured after the bold font is popped, so the width is taken in the font that is current when
  // `route_label_ui` is called.
  const float w = ImGui::CalcTextSize(label.c_str()).x;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w));
  route_label_ui(app, target);
}

// Fills the popup that a right-click on the level box opens. The caller has already begun the
// popup and ends it afterwards.
void send_level_popup_ui(UiApp& app, std::uint64_t track, std::size_t slot, const model::SendSlot& send) {
  // Held past the level and pan commands below (a typed value merges them).
  const engine::SessionRef held = app.engine().snapshot();
  const model::Session& session = *held;
  ImGui::Dummy(ImVec2(230, 0));  // the popup is at least this wide
  {
    ImFont* bold = font_of(FontFamily::Bold);
    if (bold) ImGui::PushFont(bold);
    ImGui::Text("Send %c \u00b7 %s", static_cast<char>('A' + slot), route_label(session, send.target).c_str());
    if (bold) ImGui::PopFont();
  }
  // The slider covers -60 to +12 dB, so a quieter send is shown at -60. This is a local value,
  // sent only when the slider moves; opening the popup does not raise a silent send.
  float level = std::isnan(send.level_db) ? -60.0f : std::max(send.level_db, -60.0f);
  if (ImGui::SliderFloat("Level", &level, -60.0f, 12.0f, "%.1f dB", ImGuiSliderFlags_AlwaysClamp)) {
    auto p = send_params(track, slot);
    p["db"] = finite_or_null(level);
    app.run_merged("mix.send_level", p, fmt::format("send:{}:{}", track, slot));
  }
  send_scale_strip(send.level_db);
  send_level_nudges_ui(send, app, track, slot);
  float pan = send.pan;
  if (ImGui::SliderFloat("Pan", &pan, -1.0f, 1.0f, "%.2f", ImGuiSliderFlags_AlwaysClamp)) {
    auto p = send_params(track, slot);
    p["pan"] = finite_or_null(pan);
    // Pan has its own key, so a pan move is not merged into a level move of the same send.
    app.run_merged("mix.send_level", p, fmt::format("send-pan:{}:{}", track, slot));
  }
  send_switches_ui(send, app, track, slot);
  // The rename button appears only when an aux track takes its input from this bus; the dialog
  // gets that track's id and its present name.
  if (const auto aux = send_rename_bus_track(session, send.target)) {
    if (described_button("Rename bus\u2026")) {
      const model::Track* t = session.track_by_id(*aux);
      app.dialog = modal::RenameTrack{t ? t->name : std::string(), *aux};
      ImGui::CloseCurrentPopup();
    }
  }
}

namespace {

float window_width_for_title(std::string_view title) {
  // The title bar pads its text by the frame padding, with the collapse
  // button on the left and the close button on the right, each a font size
  // wide and set off by the inner spacing.
  const ImGuiStyle& style = ImGui::GetStyle();
  // With ImGui's default 13-pixel font, inner spacing 4 and frame padding 4, a title 100 wide
  // needs 100 + 8 + 2 * 17 = 142 pixels.
  const float button = ImGui::GetFontSize() + style.ItemInnerSpacing.x;
  return std::ceil(ImGui::CalcTextSize(title.data(), title.data() + title.size()).x + 2.0f * style.FramePadding.x +
                   2.0f * button);
}

}  // namespace

// Shows the window for the send named by `app.open_send`, and does nothing when none is set.
// Escape, the close button and the loss of the track or send each reset that state.
void send_window_ui(UiApp& app) {
  // Taken before `Begin`, so this is the storage of the calling window; the same pointer is
  // written after `End`.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID escape_key = ImHashStr("send_window_escape");
  // The stored flag tells whether a popup or text field was active on the previous frame. An
  // Escape that dismisses one of those must not close the send window as well. An open dialog or
  // the search also keeps Escape from it.
  if (app.open_send && !storage->GetBool(escape_key, false) && !app.dialog && !app.ui_state.show_search &&
      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))
    app.open_send.reset();
  if (!app.open_send) return;
  const model::Session& session = app.engine().session();
  const model::Track* t = session.track_by_id(app.open_send->first);
  const std::size_t slot = app.open_send->second;
  // The track or the send may have been removed since the window was opened.
  if (!t || slot >= t->mixer.sends.size() || !t->mixer.sends[slot]) {
    app.open_send.reset();
    return;
  }
  // Track and send are copied because the commands below can change the session while the rest of
  // the window is still being drawn.
  const model::Track track = *t;
  const model::SendSlot send = *track.mixer.sends[slot];
  const std::string shown_title = fmt::format("{} · Send {}", track.name, static_cast<char>('A' + slot));
  // ImGui derives the window's id from the part starting at "###", so renaming the track or
  // switching to another send keeps the same window and its position.
  const std::string title = shown_title + "###send_window";
  const ImVec2 pointer = ImGui::GetIO().MousePos;
  ImGui::SetNextWindowPos(ImGui::IsMousePosValid(&pointer) ? ImVec2(pointer.x + 24, pointer.y - 160) : ImVec2(200, 200),
                          ImGuiCond_FirstUseEver);
  bool open = true;
  // `Begin` returns false for a collapsed window; the contents are skipped then, but `End` is
  // still required.
  const bool shown = ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
  gui::keep_window_title(title.c_str());
  if (shown) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const std::string key = fmt::format("send:{}:{}", track.id, slot);
    auto level = [&](float db) {
      app.run_merged(
          "mix.send_level",
          nlohmann::json{{"track", track.id}, {"slot", slot}, {"db", std::isfinite(db) ? nlohmann::json(db) : nlohmann::json(nullptr)}},
          key);
    };
    // The contents' column is 150 wide, centred in a window wide enough for
    // its whole title.
    const float column_w = std::max(150.0f, window_width_for_title(shown_title) - 2.0f * ImGui::GetStyle().WindowPadding.x);
    // Centres the 150-wide contents: a title that needs a column of 200 moves them 25 pixels to
    // the right.
    const float left = ImGui::GetCursorScreenPos().x + (column_w - 150.0f) / 2.0f;
    ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
    ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(to_im(palette::value_green.get())), "%s",
                       route_label(session, send.target).c_str());
    // 62 is the width of the button row: 36 for PRE, a gap of 4 and 22 for M. That leaves 44 on
    // either side.
    const float pad = std::max((150.0f - 62.0f) / 2.0f, 0.0f);
    ImGui::SetCursorScreenPos(ImVec2(left + pad, ImGui::GetCursorScreenPos().y));
    // The window's own controls describe themselves as the strip's do.
    auto describe_item = [](WidgetKind kind, std::string_view label, std::optional<bool> on) {
      // Reads the last item, so it has to be called directly after the widget it describes.
      const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
      describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                      [&] { return WidgetDescription{kind, true, std::string(label), on}; });
    };
    const bool pre = toggle_button(36, 18, "PRE", send.pre_fader, palette::accent.get(), "Pre-fader");
    describe_item(WidgetKind::Button, "Pre-fader", send.pre_fader);
    if (pre)
      (void)app.run_command("mix.send_level", nlohmann::json{{"track", track.id}, {"slot", slot}, {"pre_fader", !send.pre_fader}});
    ImGui::SameLine(0, 4);
    const bool mute = toggle_button(22, 18, "M", send.mute, kMuted.get(), "Mute send");
    describe_item(WidgetKind::Button, "Mute send", send.mute);
    if (mute)
      (void)app.run_command("mix.send_level", nlohmann::json{{"track", track.id}, {"slot", slot}, {"mute", !send.mute}});
    ImGui::SetCursorScreenPos(ImVec2(left + (150.0f - 32.0f) / 2.0f, ImGui::GetCursorScreenPos().y));
    float pan = send.pan;
    const bool panned = pan_knob(32, pan, "Send pan (drag; double-click centres)");
    describe_item(WidgetKind::Slider, "Send pan", std::nullopt);
    // Ignores a report that leaves the pan practically where it was, so no command is sent for it.
    if (panned && std::fabs(pan - send.pan) > 1.1920929e-7f) {
      app.run_merged("mix.send_level", nlohmann::json{{"track", track.id}, {"slot", slot}, {"pan", pan}},
                     fmt::format("send-pan:{}:{}", track.id, slot));
    }
    ImGui::SetCursorScreenPos(ImVec2(left + 60, ImGui::GetCursorScreenPos().y));
    // Prints the local value, which already includes this frame's knob movement.
    ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(to_im(palette::value_green.get())), "%s", pan_value_text(pan).c_str());
    const ImVec2 at(left + (150.0f - 56.0f) / 2.0f, ImGui::GetCursorScreenPos().y);
    const Rect fader{at.x, at.y, at.x + 56, at.y + 220};
    ImGui::SetCursorScreenPos(at);
    const ImGuiID fader_id = ImGui::GetID("send_fader");
    // The fader yields a value only when it has a new level to send, and that goes out under the
    // merged key.
    if (auto v = fader_ui(fader, send.level_db, fader_id)) level(*v);
    describe_widget(fader_id, WidgetRect{fader.x0, fader.y0, fader.x1, fader.y1}, [] { return send_fader_description(); });
    const Rect box{left + (150.0f - 64.0f) / 2.0f, fader.y1 + 4, left + (150.0f - 64.0f) / 2.0f + 64, fader.y1 + 19};
    fill_rect_rounded(dl, tl(box), br(box), to_im(strip_colors::value_box.get()), 1.0f);
    const ImGuiID value_id = ImGui::GetID("send_level_value");
    // Two texts are passed because they differ for a silent send: at -144 the first is "-inf", the
    // second "-144.0".
    const auto typed = value_field_ui(box, value_id, send_level_text(send.level_db),
                                      fmt::format("{:.1f}", send.level_db), parse_db_text, 0.0f);
    describe_widget(value_id, WidgetRect{box.x0, box.y0, box.x1, box.y1},
                    [] { return WidgetDescription{WidgetKind::TextEdit, true, "Send level value", std::nullopt}; });
    // A typed value is one command of its own; its error goes to the status line.
    if (typed.value)
      (void)app.run_command("mix.send_level", nlohmann::json{{"track", track.id}, {"slot", slot}, {"db", finite_or_null(*typed.value)}});
    // Returns to the left edge of the full column. The one-pixel-high `Dummy` then spans
    // `column_w`, which makes the auto-sized window wide enough for its title.
    ImGui::SetCursorScreenPos(ImVec2(left - (column_w - 150.0f) / 2.0f, box.y1 + 4));
    ImGui::Dummy(ImVec2(column_w, 1));
  }
  ImGui::End();
  if (!open) app.open_send.reset();
  // Recorded at the end for the Escape test of the next frame; by then the popup or text field may
  // already have closed on that key.
  storage->SetBool(escape_key, ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId) || ImGui::GetIO().WantTextInput);
}

}  // namespace ostrel::ui_shell::mix
