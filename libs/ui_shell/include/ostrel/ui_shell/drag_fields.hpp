#pragma once
// Numeric drag fields: the toolkit's drag-value widget bound to one variable
// of the caller (64-bit or 32-bit float, unsigned 32-bit or signed 64-bit
// integer), starting from fixed settings that each caller then narrows:
//
//   std::uint32_t bars = 4;
//   if (DragField(bars).range(1, 16).show("##bars")) ...
//
// The field reads the variable every frame and writes it when the user
// changes the value. Drawing needs the toolkit's current frame.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace ostrel::ui_shell {

enum class DragBinding : std::uint8_t { Float64, Float32, Uint32, Int64 };

struct DragFieldSettings {
  double speed = 1.0;  // value units per point of pointer motion
  double min = 0.0;    // range; an existing value outside it is not pulled in
  double max = 0.0;
  std::optional<int> max_decimals;  // none: the toolkit's default
  std::string prefix, suffix;
};
// The settings every field of the binding starts from: floats speed 1 with
// no range limit; integers speed 0.25, their type's whole range, no decimals.
DragFieldSettings drag_field_defaults(DragBinding binding);

// What an edited double-precision value stores into each binding.
float drag_store_float32(double v);           // nearest 32-bit float
std::uint32_t drag_store_uint32(double v);    // clamped, truncated; NaN 0
std::int64_t drag_store_int64(double v);      // truncated, saturated; NaN 0

class DragField {
 public:
  explicit DragField(double& v);
  explicit DragField(float& v);
  explicit DragField(std::uint32_t& v);
  explicit DragField(std::int64_t& v);

  DragField& range(double min, double max);
  DragField& speed(double s);
  DragField& decimals(int max_decimals);
  DragField& prefix(std::string p);
  DragField& suffix(std::string s);

  DragBinding binding() const;
  const DragFieldSettings& settings() const { return settings_; }
  // The variable's value as the field reads it.
  double value() const;
  // Stores an edited value through the binding; true when the variable
  // changed.
  bool store(double edited);
  // The format the field shows its value with ("%.3f" and the like, with
  // the prefix and suffix, '%' in them doubled).
  std::string format() const;

  // Draws the field under the toolkit id `id` (as `ImGui::DragScalar`
  // takes it); true in the frame the value changed. Dragging changes the
  // value, a click opens it for typing (a typed value is kept within the
  // range). The toolkit's last item is the field, for hover texts and
  // activity checks.
  bool show(const char* id);

 private:
  std::variant<double*, float*, std::uint32_t*, std::int64_t*> target_;
  DragFieldSettings settings_;
};

}  // namespace ostrel::ui_shell
