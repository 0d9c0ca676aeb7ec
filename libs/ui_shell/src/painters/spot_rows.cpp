// Spot dialog rows and the import progress box.
#include "ostrel/ui_shell/spot_rows.hpp"

#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "described_items.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/spot.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

// Indexed by the numeric value of timebase::TimeFormat, both to show the current scale and to turn
// a choice back into one, so the order here must match the enum's.
const std::array<std::string_view, 5> TIME_SCALE_LABELS = {"Bars|Beats", "Min:Secs", "Timecode", "Feet+Frames",
                                                           "Samples"};

// Gives the rows in display order. Trimming an edge has no sync point, and the original time stamp
// appears only when the dialog holds a recorded time.
std::vector<SpotRow> spot_rows(const SpotDialog& dialog) {
  std::vector<SpotRow> rows{SpotRow::TimeScale, SpotRow::Start};
  if (dialog.kind != SpotKind::TrimEdge) rows.push_back(SpotRow::SyncPoint);
  rows.push_back(SpotRow::End);
  rows.push_back(SpotRow::Duration);
  if (dialog.recorded_at) rows.push_back(SpotRow::OriginalTimeStamp);
  return rows;
}

std::string spot_duration_text(const SpotDialog& dialog, const model::Session& session) {
  return timebase::format_position_sub(dialog.start, dialog.length, dialog.time_format, session.sample_rate,
                                       session.tempo, session.frame_rate);
}

// Writes the choice straight into `scale`; the caller finds out about a change by comparing with
// the value it had before.
void time_scale_choices_ui(timebase::TimeFormat& scale) {
  for (std::size_t i = 0; i < TIME_SCALE_LABELS.size(); ++i) {
    const std::string label(TIME_SCALE_LABELS[i]);
    if (gui::selectable_item(label.c_str(), static_cast<std::size_t>(scale) == i))
      scale = static_cast<timebase::TimeFormat>(i);
  }
}

// Must run inside an open table of two columns, label then value. The scale and duration rows are
// built here, while the time and stamp rows are left to the callbacks; an empty callback skips its
// row. Field numbers are fixed at 0 start, 1 sync point and 2 end, so End stays 2 even when the
// sync point row is absent.
void spot_grid_rows(SpotDialog& dialog, const model::Session& session,
                    const std::function<void(int field, const char* label)>& time_row,
                    const std::function<void()>& stamp_row) {
  for (SpotRow row : spot_rows(dialog)) {
    switch (row) {
      case SpotRow::TimeScale: {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted("Time Scale");
        ImGui::TableNextColumn();
        const timebase::TimeFormat before = dialog.time_format;
        // The remainder keeps the index inside the five labels whatever value the dialog holds.
        const std::string current(TIME_SCALE_LABELS[static_cast<std::size_t>(dialog.time_format) % 5]);
        // A tiny negative width makes the combo reach the right edge of its column.
        ImGui::SetNextItemWidth(-FLT_MIN);
        if (ImGui::BeginCombo("##spot_scale", current.c_str())) {
          time_scale_choices_ui(dialog.time_format);
          ImGui::EndCombo();
        }
        // The rows show and read their texts in the new scale at once.
        if (dialog.time_format != before) dialog.refresh = true;
        break;
      }
      case SpotRow::Start:
        if (time_row) time_row(0, "Start");
        break;
      case SpotRow::SyncPoint:
        if (time_row) time_row(1, "Sync Point");
        break;
      case SpotRow::End:
        if (time_row) time_row(2, "End");
        break;
      case SpotRow::Duration: {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted("Duration");
        ImGui::TableNextColumn();
        const std::string text = spot_duration_text(dialog, session);
        const SizedFont sized = sized_font(FontFamily::Proportional, 13.0f, text);
        // Push and pop hang on the same test, so the font stack stays balanced; without a sized
        // font the text uses the current one.
        if (sized.font) ImGui::PushFont(sized.font);
        ImGui::TextUnformatted(text.c_str());
        if (sized.font) ImGui::PopFont();
        break;
      }
      case SpotRow::OriginalTimeStamp:
        if (stamp_row) stamp_row();
        break;
    }
  }
}

std::string import_progress_label(std::string_view file_name, std::size_t waiting) {
  // Two files waiting behind "take.wav" read "Importing take.wav (2 more)"; with none waiting the
  // bracket is left out.
  return fmt::format("Importing {}{}", file_name, waiting != 0 ? fmt::format(" ({} more)", waiting) : std::string());
}

// One row as high as an interactive widget: the spinner, then the label.
void import_progress_row(std::string_view file_name, std::size_t waiting) {
  // Spinner: a ring with a moving arc, as tall as a widget; still with
  // reduced motion.
  const float h = ImGui::GetFrameHeight();
  // Drawing on the list does not move the layout cursor, so the corner is read here and the Dummy
  // below claims the h by h square the ring occupies.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c(p.x + h * 0.5f, p.y + h * 0.5f);
  const float r = h * 0.35f;
  const float speed = animation_time() > 0.0f ? 1.0f : 0.0f;
  // The arc turns at 4 radians a second, a full turn in about 1.6 s. The remainder is taken in
  // double before narrowing, so the motion stays smooth however long the program runs; a speed of
  // 0 holds the angle at 0.
  const float a0 = static_cast<float>(std::fmod(ImGui::GetTime() * 4.0 * speed, 2.0 * 3.14159265358979));
  // 4.2 radians is about two thirds of the circle, and the gap makes the turning visible.
  dl->PathArcTo(c, r, a0, a0 + 4.2f, 24);
  dl->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
  ImGui::Dummy(ImVec2(h, h));
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  const std::string label = import_progress_label(file_name, waiting);
  ImGui::TextUnformatted(label.c_str());
  // These refer to the last item submitted, so they must directly follow the label's text; the
  // spinner is outside the rectangle.
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y}, [&] {
    WidgetDescription d;
    d.kind = WidgetKind::Label;
    d.label = label;
    return d;
  });
}

void import_progress_area(float x, float y, float pivot_x, float pivot_y, std::string_view file_name,
                          std::size_t waiting) {
  // The pivot says which point of the box sits at (x, y): with 1, 1 it is the bottom right corner,
  // which stays put as the box resizes to a longer label.
  ImGui::SetNextWindowPos(ImVec2(x, y), ImGuiCond_Always, ImVec2(pivot_x, pivot_y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, theme_colours(light_theme()).menu_rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImGui::GetStyle().WindowPadding);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                 ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoMove;
  if (ImGui::Begin("##audio_import_progress", nullptr, flags)) import_progress_row(file_name, waiting);
  // End is due even when Begin returns false, and the pop count must match the two style pushes
  // above.
  ImGui::End();
  ImGui::PopStyleVar(2);
}

}  // namespace ostrel::ui_shell
