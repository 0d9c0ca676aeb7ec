// The Playback Engine and Keyboard Shortcuts windows.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "../imgui_guards.hpp"
#include "../described_items.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/bounce_dither.hpp"
#include "ostrel/ui_shell/scroll_gutter.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/tool_rules.hpp"
#include "ostrel/ui_shell/tool_windows.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "tool_window_widgets.hpp"
#include "tool_widgets.hpp"

namespace ostrel::ui_shell {

namespace {

using playback::AudioDeviceInfo;
using playback::AudioSystemInfo;
using Systems = std::shared_ptr<const std::vector<AudioSystemInfo>>;

// Fixed ids of the window's per-widget memory.
constexpr WidgetMemory::Id kDraftKey = 0xA0D10D4Au;    // "audio_draft"
// The device list has its own slot in the widget memory, apart from the draft, because Refresh
// replaces the list while the draft stays as it is.
constexpr WidgetMemory::Id kSystemsKey = 0xA0D15757u;  // "audio_systems"

// Drawing calls this with refresh false, so the devices are listed once, on the first frame that
// finds nothing stored, and not again on each frame. Passing true skips the lookup and replaces
// the stored list.
Systems cached_audio_systems(UiApp& app, bool refresh) {
  if (!refresh)
    if (auto stored = app.widget_memory.get<Systems>(kSystemsKey)) return *stored;
  // The list is const and shared: whoever holds an older pointer keeps reading a complete list
  // after a refresh has stored a new one.
  auto list = std::make_shared<const std::vector<AudioSystemInfo>>(app.list_audio_systems());
  app.widget_memory.insert<Systems>(kSystemsKey, list);
  return list;
}

// The first device flagged as default wins. An empty list, or one without a flagged device, gives
// "none". The result is used only as label text and never goes into the draft.
std::string default_name(const std::vector<AudioDeviceInfo>& devices) {
  for (const auto& d : devices)
    if (d.is_default) return d.name;
  return "none";
}

// One combo of names: "Default (...)" for none, then each name.
void name_combo(const char* id, std::optional<std::string>& field, const std::string& default_label,
                const std::vector<std::pair<std::string, std::string>>& entries) {
  // Closed, the box shows the chosen name itself; the popup entries may add
  // details such as a device's channel count.
  const std::string closed = field ? *field : default_label;
  ImGui::SetNextItemWidth(300);
  // The id is computed before BeginCombo because an open popup becomes the current window, and the
  // same string would then hash to another id.
  const ImGuiID wid = ImGui::GetID(id);
  const bool open = ImGui::BeginCombo(id, closed.c_str());
  // Described before the early return, so the combo is also reported while it is closed.
  tools::describe_last(wid, WidgetKind::ComboBox, closed);
  if (!open) return;
  // Choosing the default empties the field instead of storing the present default device's name.
  if (gui::selectable_item(default_label.c_str(), !field)) field.reset();
  for (const auto& [name, text] : entries) {
    // The name goes on the id stack so that an entry whose text equals the default row's label
    // still gets an id of its own.
    ImGui::PushID(name.c_str());
    if (gui::selectable_item(text.c_str(), field && *field == name)) field = name;
    ImGui::PopID();
  }
  ImGui::EndCombo();
}

// Works as name_combo does, for numbers: 48000 with unit "Hz" shows as "48000 Hz". A stored value
// that is not among the choices still shows on the closed box, but no entry in the popup is
// marked.
void value_combo(const char* id, std::optional<std::uint32_t>& field, const std::vector<std::uint32_t>& values,
                 const char* unit) {
  const std::string closed = field ? fmt::format("{} {}", *field, unit) : std::string("Device default");
  ImGui::SetNextItemWidth(300);
  const ImGuiID wid = ImGui::GetID(id);
  const bool open = ImGui::BeginCombo(id, closed.c_str());
  tools::describe_last(wid, WidgetKind::ComboBox, closed);
  if (!open) return;
  if (gui::selectable_item("Device default", !field)) field.reset();
  for (std::uint32_t v : values) {
    const std::string text = fmt::format("{} {}", v, unit);
    if (gui::selectable_item(text.c_str(), field && *field == v)) field = v;
  }
  ImGui::EndCombo();
}

// The rows run from the general to the particular, and the order matters: the system decides which
// devices are listed, and the output device decides the sample rates and buffer sizes. Only the
// draft is changed. The caller must have a two-column table open.
void audio_device_rows_ui(const std::vector<AudioSystemInfo>& systems, AudioConfig& draft) {
  const AudioSystemInfo* system = find_audio_system(systems, draft.system);
  std::string default_system = "none";
  for (const auto& s : systems)
    if (s.is_default) {
      default_system = s.name;
      break;
    }
  // Leaves the cursor in the second column, so the widget drawn next lands beside its label.
  auto row = [](const char* label) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(label);
    ImGui::TableNextColumn();
  };
  row("Audio system");
  {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& s : systems) entries.emplace_back(s.name, s.name);
    const auto before = draft.system;
    name_combo("##pe-system", draft.system, fmt::format("Default ({})", default_system), entries);
    // Device names belong to one audio system, so a change of system drops both. The lookup is
    // repeated so that the rows below list the new system's devices in this same frame.
    if (draft.system != before) {
      draft.output.reset();
      draft.input.reset();
      system = find_audio_system(systems, draft.system);
    }
  }
  // Gives the two references below something lasting to bind to when no system is found; the
  // device rows then offer only "Default (none)".
  static const std::vector<AudioDeviceInfo> kNone;
  const auto& outputs = system ? system->outputs : kNone;
  const auto& inputs = system ? system->inputs : kNone;
  auto device_entries = [](const std::vector<AudioDeviceInfo>& list) {
    std::vector<std::pair<std::string, std::string>> entries;
    // The bare name is what gets stored, the longer text is only shown: "Speakers" with two
    // channels reads "Speakers (2 ch)".
    for (const auto& d : list) entries.emplace_back(d.name, fmt::format("{} ({} ch)", d.name, d.max_channels));
    return entries;
  };
  row("Output device");
  name_combo("##pe-out", draft.output, fmt::format("Default ({})", default_name(outputs)), device_entries(outputs));
  row("Input device");
  name_combo("##pe-in", draft.input, fmt::format("Default ({})", default_name(inputs)), device_entries(inputs));
  // Looked up after the output row, so a device picked in this frame already decides the choices
  // below. With no such device the rate popup holds just "Device default".
  const AudioDeviceInfo* reference = reference_output_device(system, draft.output);
  row("Sample rate");
  value_combo("##pe-rate", draft.sample_rate, reference ? reference->sample_rates : std::vector<std::uint32_t>{},
              "Hz");
  row("Buffer size");
  value_combo("##pe-buffer", draft.buffer_size, buffer_size_choices(reference), "samples");
}

// Reports what is running now, not the draft, so a choice in the rows above does not show here
// before it is applied.
void audio_status_rows_ui(UiApp& app) {
  const PlaybackHandle* p = app.playback();
  auto row = [](const char* label, const std::string& text) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(label);
    ImGui::TableNextColumn();
    // A long reason wraps in its column rather than being cut at its edge.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    tools::describe_last_item(WidgetKind::Label, text);
  };
  std::string output = "none";
  if (p != nullptr && p->silent()) output = "no device (silent clock)";
  else if (p != nullptr)
    output = fmt::format("{} · {} Hz · {} ch · {}", p->device_name(), p->sample_rate(), p->channels(),
                         p->buffer_size() ? fmt::format("{} samples", *p->buffer_size()) : "default buffer");
  row("Output", output);
  row("Input", app.audio_input ? fmt::format("{} · {} Hz · {} ch", app.audio_input->device_name(),
                                             app.audio_input->rate(), app.audio_input->channels())
                               : std::string("opened on first record or monitor"));
  const std::uint32_t rate = app.engine().session().sample_rate;
  // A session at 48000 Hz on a device at 44100 Hz counts as resampled. The silent clock does not,
  // whatever rate it reports.
  const bool resampled = p != nullptr && !p->silent() && p->sample_rate() != rate;
  row("Session rate", fmt::format("{} Hz{}", rate, resampled ? " (resampled to the device rate)" : ""));
  if (p != nullptr) row("Render workers", playback::render_workers_text(p->render_workers()));
}

}  // namespace

void playback_engine_window_ui(UiApp& app, InputWindow in) {
  // Hidden some other way than by its own close button, the window finds
  // its unapplied settings and its device list again at the next opening.
  if (!app.ui_state.show_playback_engine) return;
  // Only the call for the window that hosts this one goes on, so the draft is edited in one place
  // per frame.
  if (app.floating_window_host(window_key(&UiState::show_playback_engine)) != in) return;
  // The draft starts from the settings in use and is then carried from frame to frame through the
  // widget memory; this local copy is written back at the end.
  AudioConfig draft = app.widget_memory.get<AudioConfig>(kDraftKey).value_or(app.ui_state.audio);
  Systems systems = cached_audio_systems(app, false);
  bool refresh = false;
  bool apply = false;
  bool open = true;
  ImGui::SetNextWindowSize(ImVec2(460, 360), ImGuiCond_FirstUseEver);
  {
    gui::WindowScope w("Playback Engine", &open);
    if (w) {
      if (ImGui::BeginTable("pe-grid", 2)) {
        ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthFixed, 300);
        audio_device_rows_ui(*systems, draft);
        ImGui::EndTable();
      }
      ImGui::Dummy(ImVec2(0, 4));
      refresh = tools::button("Refresh devices");
      ImGui::SameLine();
      // Compared after the rows have run, so a change made in this frame enables Apply at once.
      const bool differs = !(draft == app.ui_state.audio);
      apply = tools::disabled_button("Apply", differs);
      // The hover test refers to the last item, so it must directly follow the button. The flag
      // lets the tooltip appear on a greyed button too.
      if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("Reopen the audio devices with these settings");
      if (differs) {
        ImGui::SameLine();
        if (tools::button("Revert")) draft = app.ui_state.audio;
      }
      ImGui::Separator();
      if (ImGui::BeginTable("pe-status", 2)) {
        ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
        audio_status_rows_ui(app);
        ImGui::EndTable();
      }
      ImGui::PushStyleColor(ImGuiCol_Text, tools::weak_text(light_theme_applied()));
      ImGui::TextWrapped("The mix runs in 512-sample blocks; the buffer size sets the device's own latency.");
      ImGui::PopStyleColor();
      // The checkbox edits a local copy and the command carries the new value. This setting
      // belongs to the session and does not wait for Apply.
      bool delay = app.engine().session().edit.delay_compensation;
      if (drag_toggle_checkbox("Delay compensation", delay))
        (void)app.run_command("options.delay_compensation", nlohmann::json{{"value", delay}});
      if (tools::button("Reconnect audio device")) app.after_draw([](UiApp& a) { a.reconnect_audio_device(); });
    }
  }
  // Reopening the devices stores the plug-ins' states into the session:
  // after the frame, like a command.
  if (refresh) app.after_draw([](UiApp& a) { cached_audio_systems(a, true); });
  if (apply) {
    // The draft is captured by value because the local one is gone by the time this runs. A
    // failure is shown in the status line.
    app.after_draw([draft](UiApp& a) {
      if (auto r = a.reopen_audio_device(draft); !r) a.ui_state.status = r.error();
    });
  }
  if (open) {
    app.widget_memory.insert<AudioConfig>(kDraftKey, draft);
  } else {
    // Its own close button lets the unapplied settings go, and the devices
    // are listed afresh at the next opening.
    app.widget_memory.remove<AudioConfig>(kDraftKey);
    app.widget_memory.remove<Systems>(kSystemsKey);
  }
  // The close button clears only the local flag, so it has to be copied back for the window to
  // disappear.
  app.ui_state.show_playback_engine = open;
}

// Keeps no state but its visibility flag: the rows are fetched again for the current platform on
// each frame.
void keyboard_shortcuts_window_ui(UiApp& app, InputWindow in) {
  if (!app.ui_state.show_shortcuts || app.floating_window_host(window_key(&UiState::show_shortcuts)) != in) return;
  bool open = true;
  ImGui::SetNextWindowSize(ImVec2(520, 480), ImGuiCond_FirstUseEver);
  {
    gui::WindowScope w("Keyboard Shortcuts", &open);
    // The table is begun only if the window's contents are to be drawn, and EndTable may be called
    // only after BeginTable returned true. ScrollY makes the rows scroll inside the table.
    if (w && ImGui::BeginTable("shortcuts", 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY)) {
      for (const auto& r : keyboard_shortcut_rows(kApplePlatform)) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(r.shortcut.c_str());
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(r.label.c_str());
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(r.path.c_str());
      }
      ImGui::EndTable();
    }
  }
  app.ui_state.show_shortcuts = open;
}

}  // namespace ostrel::ui_shell
