#include "ostrel/ui_shell/widget_descriptions.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

namespace ostrel::ui_shell {

namespace {

thread_local WidgetDescriptionList* t_active = nullptr;

std::string slot_label(std::string_view prefix, std::size_t slot, std::string_view suffix = {}) {
  std::string s(prefix);
  s.push_back(' ');
  s.push_back(static_cast<char>('A' + slot));
  s.append(suffix);
  return s;
}

WidgetDescription make(WidgetKind kind, std::string label, std::optional<bool> selected = std::nullopt,
                       bool enabled = true) {
  WidgetDescription d;
  d.kind = kind;
  d.enabled = enabled;
  d.label = std::move(label);
  d.selected = selected;
  return d;
}

// A side of a rectangle, as a length: a number of at most 1,000,000 points.
bool side_ok(float length) { return !std::isnan(length) && length <= 1'000'000.0f; }

}  // namespace

std::string_view widget_kind_name(WidgetKind kind) {
  static constexpr std::string_view names[] = {
      "label",      "link",         "text_edit",  "button",    "check_box",         "radio_button", "radio_group",
      "selectable_label", "combo_box", "slider",  "drag_value", "color_button",     "image",        "collapsing_header",
      "panel",      "progress_indicator", "window", "resize_handle", "scroll_bar",   "other"};
  auto i = static_cast<std::size_t>(kind);
  return i < std::size(names) ? names[i] : "other";
}

std::optional<WidgetRect> visible_part(const WidgetRect& rect, const WidgetRect& clip) {
  const WidgetRect r{std::max(rect.left, clip.left), std::max(rect.top, clip.top), std::min(rect.right, clip.right),
                     std::min(rect.bottom, clip.bottom)};
  // Not a number anywhere: nowhere on the screen.
  if (!(r.left <= r.right) || !(r.top <= r.bottom)) return std::nullopt;
  const bool had_area = rect.right > rect.left && rect.bottom > rect.top;
  if (had_area && (r.right == r.left || r.bottom == r.top)) return std::nullopt;
  return r;
}

namespace {

WidgetRect rect_of(const ImRect& r) { return WidgetRect{r.Min.x, r.Min.y, r.Max.x, r.Max.y}; }

// The toolkit window whose layer draws `w`'s contents: the window itself
// when it is a root window or a popup (a submenu is drawn above the menu
// it opens from), else the layer of its parent.
const ImGuiWindow* layer_of(const ImGuiWindow* w) {
  while (w != nullptr && (w->Flags & ImGuiWindowFlags_ChildWindow) && !(w->Flags & ImGuiWindowFlags_Popup) &&
         w->ParentWindow != nullptr)
    w = w->ParentWindow;
  return w;
}

// Where a layer stands in the drawing order: its root window's place among
// the context's windows (back to front), then its depth of popups within.
// The toolkit draws tooltips after all other windows, whatever their place
// in that list.
std::pair<int, int> drawing_rank(const ImGuiContext& g, const ImGuiWindow* layer) {
  int depth = 0;
  for (const ImGuiWindow* w = layer; w != nullptr && w != w->RootWindow; w = w->ParentWindow) ++depth;
  const int above = layer->RootWindow != nullptr && (layer->RootWindow->Flags & ImGuiWindowFlags_Tooltip) ? g.Windows.Size : 0;
  for (int i = 0; i < g.Windows.Size; ++i)
    if (g.Windows[i] == layer->RootWindow) return {above + i, depth};
  return {-1, depth};
}

}  // namespace

void WidgetDescriptionList::add(std::uint64_t id, const WidgetRect& rect, WidgetDescription description) {
  const ImGuiContext* g = ImGui::GetCurrentContext();
  const ImGuiWindow* w = g != nullptr ? g->CurrentWindow : nullptr;
  // A popup measures itself in a hidden first frame, where its controls may
  // lie elsewhere than where the next frame draws them.
  if (w != nullptr && w->Hidden) return;
  const WidgetRect clip = w != nullptr ? rect_of(w->ClipRect) : rect;
  push(w, clip, id, rect, std::move(description));
}

void WidgetDescriptionList::add_in_window(const void* window, const WidgetRect& clip, std::uint64_t id,
                                          const WidgetRect& rect, WidgetDescription description) {
  const auto* w = static_cast<const ImGuiWindow*>(window);
  if (w == nullptr || w->Hidden) return;
  push(w, clip, id, rect, std::move(description));
}

void WidgetDescriptionList::push(const void* window, const WidgetRect& clip, std::uint64_t id, const WidgetRect& rect,
                                 WidgetDescription description) {
  // Listed when some of it shows inside its window's clipping and the
  // native window; its rectangle is the one it is laid out in, cut to the
  // native window.
  std::optional<WidgetRect> listed = rect;
  if (const ImGuiContext* g = ImGui::GetCurrentContext(); g != nullptr)
    listed = visible_part(rect, WidgetRect{0.0f, 0.0f, g->IO.DisplaySize.x, g->IO.DisplaySize.y});
  if (!listed || !visible_part(*listed, clip)) return;
  widgets_.push_back({id, *listed, std::move(description), window_});
  layers_.push_back(layer_of(static_cast<const ImGuiWindow*>(window)));
}

void WidgetDescriptionList::drop_covered() {
  const ImGuiContext* g = ImGui::GetCurrentContext();
  if (g == nullptr) return;
  // The windows a pointer meets first, with their ranks; tooltips and
  // windows that let the pointer through hide nothing from it.
  struct Cover {
    const ImGuiWindow* window;
    std::pair<int, int> rank;
  };
  std::vector<Cover> covers;
  for (const ImGuiWindow* w : g->Windows) {
    if (!w->Active || w->Hidden || (w->Flags & (ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_NoMouseInputs))) continue;
    // The toolkit's implicit window is shown only when something drew in it.
    if (w->IsFallbackWindow && !w->WriteAccessed) continue;
    if (layer_of(w) != w) continue;
    covers.push_back({w, drawing_rank(*g, w)});
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < widgets_.size(); ++i) {
    const auto* layer = static_cast<const ImGuiWindow*>(layers_[i]);
    bool covered = false;
    // A tooltip held back by its delay is hidden after its contents were
    // described.
    if (widgets_[i].window == window_ && layer != nullptr && layer->Hidden) continue;
    if (widgets_[i].window == window_ && layer != nullptr) {
      const std::pair<int, int> rank = drawing_rank(*g, layer);
      const WidgetRect& r = widgets_[i].rect;
      const ImVec2 centre((r.left + r.right) * 0.5f, (r.top + r.bottom) * 0.5f);
      for (const Cover& c : covers)
        if (c.window != layer && c.rank > rank && c.window->Rect().Contains(centre)) {
          covered = true;
          break;
        }
    }
    if (covered) continue;
    if (kept != i) {
      widgets_[kept] = std::move(widgets_[i]);
      layers_[kept] = layers_[i];
    }
    ++kept;
  }
  widgets_.resize(kept);
  layers_.resize(kept);
}

WidgetDescriptionList* active_widget_descriptions() { return t_active; }

WidgetDescriptionScope::WidgetDescriptionScope(WidgetDescriptionList& list) : previous_(t_active) { t_active = &list; }
WidgetDescriptionScope::~WidgetDescriptionScope() { t_active = previous_; }

// Slot letters are formatted from the index alone; indices past J are a
// caller's fault and get no letter of their own.
WidgetDescription insert_slot_description(std::size_t slot) {
  return make(WidgetKind::Button, slot_label("Insert", slot < 10 ? slot : 9));
}
WidgetDescription send_slot_description(std::size_t slot) {
  return make(WidgetKind::Button, slot_label("Send", slot < 10 ? slot : 9));
}
WidgetDescription send_level_description(std::size_t slot) {
  return make(WidgetKind::Button, slot_label("Send", slot < 10 ? slot : 9, " level"));
}
WidgetDescription send_fader_description() { return make(WidgetKind::Slider, "Send level"); }
WidgetDescription instrument_slot_description() { return make(WidgetKind::Button, "Instrument"); }
WidgetDescription input_selector_description() { return make(WidgetKind::ComboBox, "Input"); }
WidgetDescription output_selector_description() { return make(WidgetKind::ComboBox, "Output"); }
WidgetDescription all_groups_row_description() { return make(WidgetKind::Button, "<ALL>"); }
WidgetDescription group_row_description(std::string_view name, bool ticked) {
  return make(WidgetKind::CheckBox, std::string(name), ticked);
}
WidgetDescription track_row_description(std::string_view name, bool selected) {
  return make(WidgetKind::SelectableLabel, std::string(name), selected);
}
WidgetDescription edit_mode_description(std::string_view mode_text, bool current) {
  return make(WidgetKind::RadioButton, std::string(mode_text), current);
}
WidgetDescription dock_tab_description(std::string_view title, bool active, bool area_enabled, const WidgetRect& rect) {
  const bool sane = side_ok(rect.right - rect.left) && side_ok(rect.bottom - rect.top);
  return make(WidgetKind::SelectableLabel, std::string(title), active, area_enabled && sane);
}
WidgetDescription dock_collapse_description(std::string_view title, bool collapsed, bool enabled) {
  return make(WidgetKind::CheckBox, std::string(title), collapsed, enabled);
}
WidgetDescription toolbar_button_description(std::string_view text, bool on, bool area_enabled, float width,
                                             float height) {
  const bool sized = width > 0.0f && width <= 4096.0f && height > 0.0f && height <= 4096.0f;
  return make(WidgetKind::Button, std::string(text), on, area_enabled && sized);
}
WidgetDescription track_header_toggle_description(std::string_view text, bool on, bool enabled) {
  return make(WidgetKind::Button, std::string(text), on, enabled);
}

}  // namespace ostrel::ui_shell
