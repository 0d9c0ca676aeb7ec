// The Spot dialog's time rows.
#include "ostrel/ui_shell/spot_fields.hpp"

#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

#include "../dialogs/dialog_widgets.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/saturating.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/spot.hpp"
#include "ostrel/ui_shell/spot_rows.hpp"

namespace ostrel::ui_shell {

namespace {

std::int64_t add(std::int64_t a, std::int64_t b) { return platform::sat_add(a, b); }
std::int64_t sub(std::int64_t a, std::int64_t b) { return platform::sat_sub(a, b); }

// The time texts are a little smaller than the interface font.
constexpr float kTimeTextSize = 13.0f;

// Widgets made during its lifetime draw `text` at `size` points in the face
// baked at that size times the interface scale, as every sized text is (not
// the interface face scaled down). Until the atlas holds that size, the
// nearest face is scaled to it.
class TextSizeScope {
 public:
  TextSizeScope(float size, std::string_view text) : window_scale_(ImGui::GetCurrentWindow()->FontWindowScale) {
    const SizedFont sized = sized_font(FontFamily::Proportional, size, text);
    pushed_ = sized.font != nullptr;
    if (pushed_) ImGui::PushFont(sized.font);
    const float now = ImGui::GetFontSize();
    if (now > 0.0f && sized.size > 0.0f && std::abs(now - sized.size) > 1e-3f)
      ImGui::SetWindowFontScale(window_scale_ * sized.size / now);
  }
  ~TextSizeScope() {
    ImGui::SetWindowFontScale(window_scale_);
    if (pushed_) ImGui::PopFont();
  }
  TextSizeScope(const TextSizeScope&) = delete;
  TextSizeScope& operator=(const TextSizeScope&) = delete;

 private:
  float window_scale_;
  bool pushed_ = false;
};

}  // namespace

std::int64_t spot_field_value(const SpotDialog& d, int field) {
  switch (field) {
    case 1: return add(d.start, d.sync_offset);
    case 2: return add(d.start, d.length);
    default: return d.start;
  }
}

bool spot_field_editable(const SpotDialog& d, int field) {
  if (d.kind != SpotKind::TrimEdge) return true;
  return d.trim_start ? field == 0 : field == 2;
}

bool apply_spot_field(SpotDialog& d, int field, std::int64_t t) {
  if (t < -kSpotFieldLimit || t > kSpotFieldLimit) return false;
  if (d.kind == SpotKind::TrimEdge) {
    if (d.trim_start) {
      const std::int64_t end = add(d.start, d.length);
      d.length = sub(end, t);
      d.start = t;
    } else {
      d.length = sub(t, d.start);
    }
    return true;
  }
  switch (field) {
    case 1: d.start = sub(t, d.sync_offset); break;
    case 2: d.start = sub(t, d.length); break;
    default: d.start = t; break;
  }
  return true;
}

void spot_time_row(const model::Session& session, SpotDialog& d, int field, const char* label) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::TextUnformatted(label);
  ImGui::TableNextColumn();
  const std::size_t i = static_cast<std::size_t>(field) % 3;
  const std::string shown = session.format_position(spot_field_value(d, field), d.time_format);
  if (!spot_field_editable(d, field)) {
    TextSizeScope size(kTimeTextSize, shown);
    ImGui::TextUnformatted(shown.c_str());
    describe_last_item(WidgetKind::Label, label);
    return;
  }
  ImGui::PushID("spot_field");
  ImGui::PushID(field);
  const ImGuiID id = ImGui::GetID("##time");
  const bool focused = ImGui::GetActiveID() == id;
  // Unfocused fields follow the positions (another field, the format, "Use").
  if (!focused) d.field_texts[i] = shown;
  // The dialog opens with this field's text selected: ask for the keys until
  // the field holds them, then select everything once.
  ImGuiStorage* memory = ImGui::GetStateStorage();
  const ImGuiID select_key = ImGui::GetID("select_all");
  if (d.focus_first) {
    d.focus_first = false;
    memory->SetBool(select_key, true);
  }
  const bool selecting = memory->GetBool(select_key, false);
  if (selecting && !focused) ImGui::SetKeyboardFocusHere();
  bool edited = false;
  {
    TextSizeScope size(kTimeTextSize, d.field_texts[i]);
    edited = text_field("##time", d.field_texts[i], 150.0f);
  }
  if (edited) {
    if (auto t = session.parse_position(d.field_texts[i], d.time_format)) (void)apply_spot_field(d, field, *t);
  }
  if (selecting && ImGui::GetActiveID() == id) {
    if (ImGuiInputTextState* state = ImGui::GetInputTextState(id)) state->SelectAll();
    memory->SetBool(select_key, false);
  }
  ImGui::PopID();
  ImGui::PopID();
}

void spot_time_stamp_row(const model::Session& session, SpotDialog& d, std::int64_t stamp) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::TextUnformatted("Original Time Stamp");
  ImGui::TableNextColumn();
  const std::string text = session.format_position(stamp, timebase::TimeFormat::Timecode);
  ImGui::AlignTextToFramePadding();
  {
    TextSizeScope size(kTimeTextSize, text);
    ImGui::TextUnformatted(text.c_str());
  }
  ImGui::SameLine();
  if (described_button("Use")) d.start = stamp;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Spot to where it was recorded");
}

void spot_grid(SpotDialog& d, const model::Session& session) {
  // Cell padding is half the gap on each side: 10 between columns, 6 between rows.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5.0f, 3.0f));
  if (ImGui::BeginTable("spot", 2, ImGuiTableFlags_SizingFixedFit)) {
    spot_grid_rows(
        d, session, [&](int field, const char* label) { spot_time_row(session, d, field, label); },
        [&] {
          if (d.recorded_at) spot_time_stamp_row(session, d, *d.recorded_at);
        });
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

}  // namespace ostrel::ui_shell
