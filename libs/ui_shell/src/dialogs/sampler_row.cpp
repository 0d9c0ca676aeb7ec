// The sampler panel's load and clear buttons.
#include "ostrel/ui_shell/sampler_row.hpp"

#include <imgui.h>

#include <nlohmann/json.hpp>

#include "dialog_widgets.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

void sampler_load_row(UiApp& app, std::uint64_t track, bool has_sample) {
  // The native open dialog offers the sampler's file types for this id.
  const auto& pick = app.dialogs().pick_open_file;
  if (described_button("Load Sample\u2026", static_cast<bool>(pick))) {
    if (auto path = pick("mix.sampler_load", kSamplerSampleExtensions))
      (void)app.run_command("mix.sampler_load", nlohmann::json{{"track", track}, {"path", *path}});
  }
  if (!pick && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("Drop an audio file on this window");
  if (has_sample) {
    ImGui::SameLine();
    if (described_button("Clear")) (void)app.run_command("mix.sampler_clear", nlohmann::json{{"track", track}});
  }
}

}  // namespace ostrel::ui_shell
