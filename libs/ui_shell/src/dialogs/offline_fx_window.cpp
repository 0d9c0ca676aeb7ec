// The Offline FX window: one offline processor's parameters and "Render",
// which processes the selection and leaves the window open for another pass.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../described_items.hpp"
#include "dialog_widgets.hpp"
#include "ostrel/dsp/catalog.hpp"
#include "ostrel/ui_shell/dialogs.hpp"
#include "ostrel/ui_shell/jobs.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

namespace {

// The values of one processor's window, kept for the rest of the run.
struct OfflineFxValues {
  // A key enters this map the first time its slider is drawn, so it stays empty until then, and
  // stays empty for a processor without sliders.
  std::map<std::string, double> values;
};

struct FixedParam {
  std::string_view process, key;
  double value, min, max;
  std::string_view label;
};
// These rows serve processes that have no descriptor. offline_fx_dialog_ui takes the first row
// whose process matches, so a second row for the same process would not be shown.
constexpr FixedParam kFixed[] = {{"normalize", "target_db", -0.1, -24.0, 0.0, "Peak dB"},
                                 {"varispeed", "speed", 1.0, 0.25, 4.0, "Speed"},
                                 {"pitch_shift", "semitones", 0.0, -24.0, 24.0, "Semitones"},
                                 {"time_stretch", "ratio", 1.0, 0.25, 4.0, "Length ratio"}};

// Returns a pointer into the built-in table, not a copy, and null when no id matches. Callers use
// the null to pick their fallback.
const dsp::PluginDescriptor* descriptor_of(std::string_view id) {
  for (const auto& d : dsp::BUILTIN_PLUGINS)
    if (d.id == id) return &d;
  return nullptr;
}

void slider(const char* label, double& value, double min, double max) {
  // AlwaysClamp also limits a number typed into the slider, so a value edited here ends up within
  // min and max.
  ImGui::SliderScalar(label, ImGuiDataType_Double, &value, &min, &max, "%.3f", ImGuiSliderFlags_AlwaysClamp);
  describe_last_item(WidgetKind::Slider, label);
}

}  // namespace

std::string offline_fx_window_title(std::string_view process) {
  if (const auto* d = descriptor_of(process)) return fmt::format("Offline FX \u00b7 {}", d->name);
  // Without a descriptor the id itself becomes the title: "some_effect" reads "some effect".
  std::string name(process);
  std::replace(name.begin(), name.end(), '_', ' ');
  return fmt::format("Offline FX \u00b7 {}", name);
}

nlohmann::json offline_fx_params(std::string_view process, const std::map<std::string, double>& values) {
  // Starting from an explicit object keeps "params" an empty object, not null, when there are no
  // values.
  nlohmann::json params = nlohmann::json::object();
  for (const auto& [key, value] : values) params[key] = value;
  return nlohmann::json{{"process", std::string(process)}, {"params", std::move(params)}};
}

void offline_fx_dialog_ui(const std::string& process, UiApp& app) {
  // The window keeps one toolkit ID for every processor, so the process name is part of this key.
  // Without it, two processors would share one map.
  const auto memory_id = static_cast<WidgetMemory::Id>(ImGui::GetID(("as_params" + process).c_str()));
  auto& values = app.widget_memory.get_or_insert_with<OfflineFxValues>(memory_id, [] { return OfflineFxValues{}; }).values;
  if (const auto* d = descriptor_of(process)) {
    for (const auto& p : d->params) {
      const std::string key(p.id);
      // try_emplace writes the default the first time and leaves a value the user has already set.
      auto [it, added] = values.try_emplace(key, static_cast<double>(p.default_value));
      (void)added;
      slider(std::string(p.name).c_str(), it->second, p.min, p.max);
    }
  } else if (auto row = std::find_if(std::begin(kFixed), std::end(kFixed), [&](const auto& r) { return r.process == process; });
             row != std::end(kFixed)) {
    // The window keeps the float the slider would hold, widened.
    auto [it, added] = values.try_emplace(std::string(row->key), static_cast<double>(static_cast<float>(row->value)));
    (void)added;
    slider(std::string(row->label).c_str(), it->second, row->min, row->max);
  } else {
    ImGui::TextUnformatted("No parameters.");
  }
  ImGui::TextWrapped("%s", process == "signal_generator"
                               ? "Fills the selection on the selected tracks with a new clip."
                               : "Processes the selected clips and replaces them with rendered audio.");
  // The button comes after the sliders, so a value changed in this frame is already in the map
  // that gets sent.
  if (described_button("Render")) (void)app.run_command("offline_fx.process", offline_fx_params(process, values));
}

void offline_fx_window_ui(UiApp& app, InputWindow in) {
  // The function can be called for more than one input window; the one that hosts the floating
  // window draws it and the rest return here.
  if (!app.ui_state.offline_fx || app.floating_window_host(UiApp::kOfflineFxWindowKey) != in) return;
  // A copy, so the name stays valid if drawing the body changes or resets offline_fx.
  const std::string process = *app.ui_state.offline_fx;
  // The toolkit takes the window's identity from the part after "###", so the visible title can
  // change with the processor while position and size stay.
  const std::string title = offline_fx_window_title(process) + "###offline_fx";
  ImGui::SetNextWindowSize(ImVec2(360, 420), ImGuiCond_FirstUseEver);
  bool open = true;
  const bool shown = ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoSavedSettings);
  gui::keep_window_title(title.c_str());
  if (shown) offline_fx_dialog_ui(process, app);
  // End must follow Begin even when Begin returned false, so it sits outside the test.
  ImGui::End();
  if (!open) app.ui_state.offline_fx.reset();
}

}  // namespace ostrel::ui_shell
