// Numeric drag fields over the toolkit's drag widget, edited in doubles.
#include "ostrel/ui_shell/drag_fields.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

namespace ostrel::ui_shell {

namespace {

// Edits a bound double, float, uint32 or int64 through a single drag widget that works in doubles.
// A constructor keeps the variable's address and picks defaults for its type, so the variable must
// outlive the field. The chained setters then adjust the settings. Each show() call reads the
// target into a local double, lets the toolkit edit that copy, and writes back through store()
// only when an edit is reported, so an untouched value is never rounded by the trip through
// double.
constexpr double kTwo63 = 9223372036854775808.0;

// Doubles percent signs because the text becomes part of a printf-style format: "50%" turns into
// "50%%" and is displayed as "50%".
std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

DragFieldSettings drag_field_defaults(DragBinding binding) {
  DragFieldSettings s;
  switch (binding) {
    case DragBinding::Float64:
    case DragBinding::Float32:
      s.speed = 1.0;
      // Infinite bounds mean an open range; show() then gives the toolkit no bounds at all.
      s.min = -std::numeric_limits<double>::infinity();
      s.max = std::numeric_limits<double>::infinity();
      break;
    case DragBinding::Uint32:
      s.speed = 0.25;
      s.min = 0.0;
      s.max = 4294967295.0;
      s.max_decimals = 0;
      break;
    case DragBinding::Int64:
      s.speed = 0.25;
      s.min = -kTwo63;
      // One more than the largest int64, which a double cannot hold exactly; drag_store_int64
      // brings it back to the maximum.
      s.max = kTwo63;
      s.max_decimals = 0;
      break;
  }
  return s;
}

float drag_store_float32(double v) { return static_cast<float>(v); }

std::uint32_t drag_store_uint32(double v) {
  // Casting NaN or a value out of range to an unsigned integer is undefined, so these cases return
  // before the cast.
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);  // truncates toward zero
}

std::int64_t drag_store_int64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 - 1 would round up to 2^63 as a double, so the test is made against 2^63 itself and the
  // cast below only sees values that fit.
  if (v >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

DragField::DragField(double& v) : target_(&v), settings_(drag_field_defaults(DragBinding::Float64)) {}
DragField::DragField(float& v) : target_(&v), settings_(drag_field_defaults(DragBinding::Float32)) {}
DragField::DragField(std::uint32_t& v) : target_(&v), settings_(drag_field_defaults(DragBinding::Uint32)) {}
DragField::DragField(std::int64_t& v) : target_(&v), settings_(drag_field_defaults(DragBinding::Int64)) {}

DragField& DragField::range(double min, double max) {
  settings_.min = min;
  settings_.max = max;
  return *this;
}
DragField& DragField::speed(double s) {
  settings_.speed = s;
  return *this;
}
DragField& DragField::decimals(int max_decimals) {
  settings_.max_decimals = max_decimals;
  return *this;
}
DragField& DragField::prefix(std::string p) {
  settings_.prefix = std::move(p);
  return *this;
}
DragField& DragField::suffix(std::string s) {
  settings_.suffix = std::move(s);
  return *this;
}

// The variant's alternatives must stay in the same order as the enumerators of DragBinding, since
// the index is cast directly.
DragBinding DragField::binding() const { return static_cast<DragBinding>(target_.index()); }

double DragField::value() const {
  return std::visit([](auto* p) { return static_cast<double>(*p); }, target_);
}

// Converts to the bound type first and compares afterwards, so the result tells whether the
// variable really changed: an edit to 5.4 on a uint32 holding 5 stores 5 and returns false.
bool DragField::store(double edited) {
  return std::visit(
      [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        T next{};
        if constexpr (std::is_same_v<T, double>) next = edited;
        else if constexpr (std::is_same_v<T, float>) next = drag_store_float32(edited);
        else if constexpr (std::is_same_v<T, std::uint32_t>) next = drag_store_uint32(edited);
        else next = drag_store_int64(edited);
        // NaN never equals itself, so NaN replacing NaN is counted as no change explicitly.
        const bool changed = !(next == *p) && !(std::isnan(static_cast<double>(next)) &&
                                                std::isnan(static_cast<double>(*p)));
        *p = next;
        return changed;
      },
      target_);
}

std::string DragField::format() const {
  // Three decimals when none are set; a negative setting counts as zero. With zero decimals and
  // the suffix "%" the format is "%.0f%%".
  const int decimals = settings_.max_decimals ? std::max(*settings_.max_decimals, 0) : 3;
  return fmt::format("{}%.{}f{}", escaped(settings_.prefix), decimals, escaped(settings_.suffix));
}

namespace {

// The toolkit's drag field counts the pointer only from the frame it has
// moved half the drag threshold from the press; the movement before is
// added on that frame (with the toolkit's Alt and Shift factors), so that a
// drag counts from the press.
void count_drag_from_press(ImGuiID item, double speed) {
  ImGuiContext& g = *GImGui;
  ImGuiStorage* st = ImGui::GetStateStorage();
  // The flag lives in the window's storage under a key derived from the item, so each field
  // remembers separately whether its drag has been caught up.
  const ImGuiID counting = ImHashStr("drag-counting", 0, item);
  // Clearing the flag on the press frame as well lets every new drag be caught up once.
  if (g.ActiveId != item || g.ActiveIdSource != ImGuiInputSource_Mouse || ImGui::TempInputIsActive(item) ||
      ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
    st->SetBool(counting, false);
    return;
  }
  if (st->GetBool(counting, false) ||
      !ImGui::IsMouseDragPastThreshold(ImGuiMouseButton_Left, g.IO.MouseDragThreshold * 0.5f))
    return;
  st->SetBool(counting, true);
  // This frame's delta is left out because the toolkit adds it itself. Pressed at 100, now at 106
  // with a delta of 2, the missed movement is 4.
  float missed = g.IO.MousePos.x - g.IO.MouseClickedPos[0].x - g.IO.MouseDelta.x;
  if (g.IO.KeyAlt) missed *= 0.01f;
  if (g.IO.KeyShift) missed *= 10.0f;
  g.DragCurrentAccum += missed * static_cast<float>(speed);
  // The toolkit applies the accumulator only while it is marked dirty.
  g.DragCurrentAccumDirty = true;
}

}  // namespace

bool DragField::show(const char* id) {
  double v = value();
  const std::string fmt_text = format();
  // A minimum not below the maximum switches limiting off, so range(0, 0) leaves the field
  // unlimited.
  const bool limited = settings_.min < settings_.max;
  // An open range is given as no range: the toolkit's clamp needs finite
  // bounds.
  const bool finite = std::isfinite(settings_.min) && std::isfinite(settings_.max);
  const double lo = settings_.min, hi = settings_.max;
  // A plain click (press and release without moving) opens the field for
  // typing; the toolkit reads this setting inside the call only.
  ImGuiIO& io = ImGui::GetIO();
  const bool click_types = io.ConfigDragClickToInputText;
  io.ConfigDragClickToInputText = true;
  // Must run before DragScalar, which uses up the accumulator in the same frame, and under the
  // same ID stack so that both refer to one item.
  count_drag_from_press(ImGui::GetID(id), settings_.speed);
  const bool edited = ImGui::DragScalar(id, ImGuiDataType_Double, &v, static_cast<float>(settings_.speed),
                                        limited && finite ? &lo : nullptr, limited && finite ? &hi : nullptr,
                                        fmt_text.c_str(), limited && finite ? ImGuiSliderFlags_AlwaysClamp : 0);
  // The setting is shared by all drag widgets, so the earlier value is put back before any return.
  io.ConfigDragClickToInputText = click_types;
  if (!edited) return false;
  // With one open end the toolkit had no bounds, so the limit is applied here: with a range from 0
  // to infinity, -3 becomes 0.
  if (limited && !finite) v = std::clamp(v, lo, hi);
  return store(v);
}

}  // namespace ostrel::ui_shell
