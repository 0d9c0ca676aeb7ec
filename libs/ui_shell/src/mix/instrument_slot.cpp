// An instrument track's instrument slot and the instrument picker.
#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "menus/menu_widgets.hpp"
#include "described_items.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/plugin_lookup.hpp"
#include "ostrel/mix/plugin_factory.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/mix/pickers.hpp"
#include "ostrel/ui_shell/mix/plugin_browser.hpp"
#include "ostrel/ui_shell/mix/plugin_slots.hpp"
#include "ostrel/ui_shell/mix/sampler_panel.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "paint_util.hpp"
#include "strip_internal.hpp"

namespace ostrel::ui_shell::mix {

namespace {

using namespace slot_colors;

// Opens the instrument's parameter window (once).
void open_parameter_window(UiApp& app, std::uint64_t track) {
  // Instrument windows share one list with insert windows; kInstrumentSlot in the slot's place
  // tells them apart. The search keeps a second click from adding the pair twice.
  const std::pair<std::uint64_t, std::uint64_t> key{track, kInstrumentSlot};
  auto& windows = app.ui_state.plugin_windows;
  if (std::find(windows.begin(), windows.end(), key) == windows.end()) windows.push_back(key);
}

// The bold name, then the instrument's own window buttons, then a separator.
void current_instrument_ui(UiApp& app, std::uint64_t track, const model::Insert& instrument,
                           const dsp::PluginDescriptor& d) {
  const std::string name(d.name);
  ImGui::PushFont(family_font(FontFamily::Bold));
  ImGui::TextUnformatted(name.c_str());
  ImGui::PopFont();
  {
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    // Plain text has no id of its own, so one is made from "current-name" for the description. The
    // rectangle above is read straight after the text, while that is still the last item.
    describe_widget(ImGui::GetID("current-name"), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                    [&] { return WidgetDescription{WidgetKind::Label, true, name, std::nullopt}; });
  }
  // Three cases. A built-in gets a button for its parameter window. An external plug-in gets an
  // open or close button, but only while there is a playback handle and it reports an interface
  // for this slot. Otherwise just the name and the separator appear.
  if (!ostrel::mix::is_external_plugin_id(instrument.plugin)) {
    if (listed_popup_button("Edit Parameters…")) {
      open_parameter_window(app, track);
      ImGui::CloseCurrentPopup();
    }
  } else if (PlaybackHandle* p = app.playback(); p != nullptr && p->has_plugin_ui(track, kInstrumentSlot)) {
    // Asked anew on each frame, so the button follows an editor that was opened or closed
    // elsewhere.
    if (p->plugin_editor_open(track, kInstrumentSlot)) {
      if (listed_popup_button("Close Plugin Editor")) {
        p->close_plugin_editor(track, kInstrumentSlot);
        ImGui::CloseCurrentPopup();
      }
    } else if (listed_popup_button("Open Plugin Editor")) {
      // A failure is shown in the status line as "name: error". The picker closes whether or not
      // the editor opened.
      if (auto opened = p->open_plugin_editor(track, kInstrumentSlot); !opened)
        app.ui_state.status = fmt::format("{}: {}", name, opened.error());
      ImGui::CloseCurrentPopup();
    }
  }
  ImGui::Separator();
}

}  // namespace

// The content of the instrument picker, drawn inside its open popup. A search query replaces
// everything below it with the browser's results; without one, the current instrument comes first
// and the menus follow. The search id holds the track alone, as a track has one instrument slot.
void instrument_slot_ui(UiApp& app, std::uint64_t track) {
  picker_width();
  const SearchFieldOutput search =
      search_field_ui(ImHashStr(fmt::format("instrument-search:{}", track).c_str()), "Search instruments…");
  auto choose = [&](const std::string& id) {
    run_command_and_close(app, "mix.instrument", nlohmann::json{{"track", track}, {"plugin", id}});
  };
  if (!search.query.empty()) {
    if (auto id = plugin_browser_ui(app, search, true)) choose(*id);
    return;
  }
  // A copy: a command run below replaces the session the track lives in.
  std::optional<model::Insert> instrument;
  // Stays empty when the track is not found or has no instrument; the heading is then skipped, and
  // the menus are still offered.
  if (const model::Track* t = app.engine().session().track_by_id(track); t != nullptr && t->instrument)
    instrument = *t->instrument;
  if (instrument) {
    // An id the lookup does not know has no name to show, so it gets no heading either.
    if (const dsp::PluginDescriptor* d = engine::find_plugin(instrument->plugin))
      current_instrument_ui(app, track, *instrument, *d);
  }
  // The menus only fill in choice. The command runs once at the very end, after the menus are
  // closed, so at most one instrument is set per frame from here.
  PluginChoice choice;
  if (gui::begin_menu("Built-in")) {
    builtin_instruments_menu_ui(choice);
    ImGui::EndMenu();
  }
  // A plug-in picked there wins over a built-in of the same frame.
  if (auto hosted = plugin_format_menus(true)) choice = std::move(hosted);
  if (choice) choose(*choice);
}

// Draws the slot and decides how its picker opens. With a known external plug-in, the left click
// opens the parameter window and the right click the picker. With a built-in, an unknown id or no
// instrument, the left click toggles the picker under the slot.
void instrument_slot_button(UiApp& app, ImDrawList* dl, const model::Track& track, const Rect& r) {
  std::optional<SlotLabel> label;
  if (track.instrument) {
    SlotLabel l = plugin_slot_label(track.instrument->plugin);
    // label is set only for a known plug-in, so below it stands for "the slot shows an
    // instrument".
    if (l.known) label = std::move(l);
  }
  // The test of label comes first because it implies that track.instrument is set, which makes the
  // dereference after it valid.
  const bool hosted = label && ostrel::mix::is_external_plugin_id(track.instrument->plugin);
  ImGui::PushID(fmt::format("instrument:{}", track.id).c_str());
  const ImRect bb(tl(r), br(r));
  const ImGuiID id = ImGui::GetID("slot");
  bool hovered = false, held = false, clicked = false;
  if (ImGui::ItemAdd(bb, id)) clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held, ImGuiButtonFlags_MouseButtonLeft);
  // Read straight after the button, because it asks about the item submitted last.
  const bool activated = ImGui::IsItemActivated();
  describe_widget(id, WidgetRect{r.x0, r.y0, r.x1, r.y1}, [] { return instrument_slot_description(); });
  if (label) {
    paint_slot_box(dl, r, kUsedTop.get(), kUsedBottom.get(), SlotMarker{SlotMarkerKind::Dot, 0}, label->text,
                   kLabel.get(), false, 0.0f);
    // Uses the id pushed for this track, which keeps the label's id apart from those of other
    // tracks.
    describe_slot_text(r, label->text);
  } else {
    // An id no registry knows looks like an empty slot.
    fill_rect_rounded(dl, tl(r), br(r), to_im((hovered ? kEmptyHovered : kEmpty).get()), 2.0f);
    paint_slot_marker(dl, r, SlotMarker{SlotMarkerKind::Dot, 0}, kDot.get());
  }
  ImGui::RenderNavHighlight(bb, id);  // the keyboard focus, when reached from the keyboard
  const ImGuiID popup = ImGui::GetID("instrument-picker");
  if (hosted) {
    // The picker is a context menu at the pointer; a click opens the
    // instrument's parameter window (and closes the picker).
    if (hovered) ImGui::SetTooltip("Click: open instrument · right-click: change");
    if (clicked) open_parameter_window(app, track.id);
    // Opens on release of the right button. With no position set in this branch, the popup appears
    // at the pointer.
    if (hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) ImGui::OpenPopupEx(popup);
  } else {
    // Runs on each frame of this branch, clicked or not, so that it can note whether the popup was
    // open before a press.
    toggle_popup(popup, activated, clicked);
    ImGui::SetNextWindowPos(ImVec2(r.x0, r.y1), ImGuiCond_Appearing);
  }
  keep_popup_on_screen(popup);
  // The id stack must still be the one under which popup was made, so PopID waits until the popup
  // is finished.
  if (ImGui::BeginPopupEx(popup, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                     ImGuiWindowFlags_NoSavedSettings)) {
    instrument_slot_ui(app, track.id);
    ImGui::EndPopup();
  }
  ImGui::PopID();
  // Covers the whole slot, filled or empty, and comes after PopID, so its ids do not depend on the
  // slot's.
  sample_drop_target(app, r, track.id);
}

}  // namespace ostrel::ui_shell::mix
