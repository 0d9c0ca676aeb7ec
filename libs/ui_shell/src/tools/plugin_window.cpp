// The body of a plug-in window: header row with bypass, presets and the
// plug-in's own editor, the equaliser curve and the parameter list.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "../imgui_guards.hpp"
#include "../described_items.hpp"
#include "../mix/text_fit.hpp"
#include "../text_field.hpp"
#include "ostrel/dsp/eq.hpp"
#include "ostrel/dsp/plugin.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/file_access.hpp"
#include "ostrel/model/mixer.hpp"
#include "ostrel/mix/plugin_factory.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/ui_shell/mix/sampler_panel.hpp"
#include "ostrel/ui_shell/point_lists.hpp"
#include "ostrel/ui_shell/scroll_gutter.hpp"
#include "ostrel/ui_shell/tool_rules.hpp"
#include "ostrel/ui_shell/tool_windows.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "tool_widgets.hpp"

namespace ostrel::ui_shell {

namespace {

using nlohmann::json;

// Builds the arguments for "mix.insert_params". Loading a preset passes its parameters along with
// its name; saving one passes an empty object, so that command brings only the name.
json insert_params_command(std::uint64_t track, std::uint64_t slot, json params, std::string_view preset) {
  return json{{"track", track}, {"slot", slot}, {"params", std::move(params)}, {"preset", preset}};
}

// The last row of the presets menu: the name for a new preset and "Save".
void plugin_preset_save_row(std::string& typed, const dsp::PluginDescriptor& d, const model::Insert& insert,
                            const std::filesystem::path& presets_root, UiApp& app, std::uint64_t track,
                            std::uint64_t slot) {
  ImGui::SetNextItemWidth(140);
  // Taken before the field is drawn, so that the description below can be tied to it by id.
  const ImGuiID wid = ImGui::GetID("##preset_name");
  gui::input_text("##preset_name", typed);
  tools::describe_last(wid, WidgetKind::TextEdit, "Preset name");
  ImGui::SameLine();
  if (tools::button("Save")) {
    // The file is written first and the command runs only if that worked, using the name the save
    // returned and not the text as typed. The insert is therefore never labelled with a preset
    // that failed to save.
    auto saved = save_preset_file(presets_root, d.id, typed, insert.params);
    if (saved) {
      app.ui_state.status = fmt::format("Saved preset {}", *saved);
      (void)app.run_command("mix.insert_params", insert_params_command(track, slot, json::object(), *saved));
    } else {
      // The status line stays short; the cause goes to the log.
      app.ui_state.status = "Could not save the preset";
      platform::log_warn("ostrel_ui_shell", fmt::format("Could not save the preset {}: {}", typed, saved.error()));
    }
  }
}

// Fills the popup that the header row opens: the default settings, then the presets found in the
// folder, then the save row. The defaults come before any folder check, so they can be chosen even
// when there is no presets folder.
void plugin_presets_ui(UiApp& app, std::uint64_t track, std::uint64_t slot, const dsp::PluginDescriptor& d,
                       const model::Insert& insert) {
  if (tools::button(std::string(kDefaultSettingsPreset).c_str())) {
    (void)app.run_command("mix.insert_params", insert_params_command(track, slot, default_preset_params(d),
                                                                      kDefaultSettingsPreset));
    // A plain button does not close the popup around it, so this is done by hand.
    ImGui::CloseCurrentPopup();
  }
  if (!app.presets_dir) {
    ImGui::TextUnformatted("User presets need the desktop app.");
    return;
  }
  // The presets folder is listed, read and written only under a file
  // authority that reaches it (input from another program may not).
  const std::filesystem::path folder = *app.presets_dir / preset_folder_name(d.id);
  const auto readable = engine::check_read_access(folder);
  if (!readable) {
    // The popup takes its width from its contents, so the message gets a fixed wrap width of 320
    // from the cursor instead of stretching the menu.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 320.0f);
    ImGui::TextUnformatted(readable.error().c_str());
    ImGui::PopTextWrapPos();
  }
  // Without read access the loop runs over an empty list, so the folder is not listed, but the
  // save row below is still drawn.
  for (const auto& name : readable ? list_preset_names(folder) : std::vector<std::string>{}) {
    // The scope keeps a preset that happens to be called "Save" from sharing an id with the Save
    // button below.
    gui::IdScope id(name.c_str());
    if (!tools::button(name.c_str())) continue;
    // If the file gives no parameters, no command runs and the insert stays as it was; the menu
    // closes in both cases.
    if (auto params = read_preset_params(folder / (name + ".json"), d))
      (void)app.run_command("mix.insert_params", insert_params_command(track, slot, std::move(*params), name));
    ImGui::CloseCurrentPopup();
  }
  ImGui::Separator();
  // The name being typed, kept per slot between frames.
  const ImGuiID key = ImGui::GetID(fmt::format("preset_name{}{}", track, slot).c_str());
  // Until something has been stored, the field offers a name made from the plug-in's: "Reverb"
  // gives "Reverb preset".
  std::string typed = app.widget_memory.get<std::string>(key).value_or(fmt::format("{} preset", d.name));
  plugin_preset_save_row(typed, d, insert, *app.presets_dir, app, track, slot);
  app.widget_memory.insert<std::string>(key, typed);
}

// The header row's items go side by side while they fit in the window and
// wrap onto the next line when they do not, so none runs past its edge.
class RowFlow {
 public:
  // Call before each item but the first, with the item's width.
  void next(float width) {
    // The item drawn last must end, with spacing and the new width added, inside the content's
    // right edge. If it ends at 200 with a spacing of 8 and the edge is at 300, a width of 90
    // reaches 298 and stays on the line, while 100 reaches 308 and wraps. Nothing else may be
    // drawn between that item and this call.
    if (!first_) {
      // GetWindowContentRegionMax is relative to the window, while item rectangles are in screen
      // coordinates, hence the added window position.
      const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
      if (ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width <= right) ImGui::SameLine();
    }
    first_ = false;
  }
  // Measures the label as shown, plus the frame padding on both sides: a text 50 wide with a
  // padding of 4 makes a button 58 wide.
  static float button_width(std::string_view label) {
    const std::string shown = tools::visible_label(label);
    return ImGui::CalcTextSize(shown.c_str()).x + 2.0f * ImGui::GetStyle().FramePadding.x;
  }

 private:
  // A RowFlow lasts for one drawing of the row, so each frame starts again with its first item.
  bool first_ = true;
};

// Inserts get the preset name, the bypass and the presets menu; external plug-ins get the editor
// button. An external insert has both, and a built-in instrument has an empty header.
void plugin_window_header_row(UiApp& app, std::uint64_t track, std::uint64_t slot, bool is_instrument,
                              const model::Insert& insert, const dsp::PluginDescriptor& d) {
  const bool hosted = ostrel::mix::is_external_plugin_id(insert.plugin);
  RowFlow row;
  if (!is_instrument) {
    // A preset name wider than the window is shortened, whole as hover text.
    const float room = ImGui::GetContentRegionAvail().x;
    const mix::FittedText shown =
        mix::fit_text(FontFamily::Proportional, ImGui::GetFontSize(), insert.preset, room);
    // The width does not matter here, since the first item is placed without a test.
    row.next(0.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, tools::weak_text(light_theme_applied()));
    ImGui::TextUnformatted(shown.shown.c_str());
    ImGui::PopStyleColor();
    mix::hover_whole_text(shown, insert.preset, ImGui::IsItemHovered());
    const char* bypass = insert.bypass ? "BYPASSED##bypass" : "Bypass##bypass";
    row.next(RowFlow::button_width(bypass));
    if (tools::button(bypass)) (void)app.run_command("mix.insert_bypass", json{{"track", track}, {"slot", slot}});
    row.next(RowFlow::button_width("Presets \u25be"));
    // OpenPopup and BeginPopup must use the same name at the same level of the id stack, or the
    // menu would not appear.
    if (tools::button("Presets \u25be")) ImGui::OpenPopup("presets_menu");
    if (ImGui::BeginPopup("presets_menu")) {
      plugin_presets_ui(app, track, slot, d, insert);
      ImGui::EndPopup();
    }
  }
  if (!hosted) return;
  PlaybackHandle* p = app.playback();
  // Both flags are false without a playback handle. An open editor therefore implies a valid
  // pointer, and opening one relies on the greyed button not reporting a click.
  const bool open = p != nullptr && p->plugin_editor_open(track, slot);
  const bool enabled = p != nullptr && p->has_plugin_ui(track, slot);
  const char* text = open ? "Close Plugin Editor##editor" : "Open Plugin Editor##editor";
  row.next(RowFlow::button_width(text));
  const bool clicked = tools::disabled_button(text, enabled);
  if (!enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("This plugin has no editor of its own, or it is not loaded");
  if (!clicked) return;
  if (open) {
    p->close_plugin_editor(track, slot);
  } else if (auto r = p->open_plugin_editor(track, slot); !r) {
    // Opening can fail, and the reason then appears in the status line after the plug-in's name.
    app.ui_state.status = fmt::format("{}: {}", d.name, r.error());
  }
}

// Draws the response at 160 frequencies over a dark box with three level lines. It only reads the
// insert; the bands are edited in the parameter list.
void eq_curve(const model::Insert& insert, std::string_view plugin_id) {
  const float w = std::max(ImGui::GetContentRegionAvail().x, 300.0f);
  const float h = 110.0f;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Drawing through the draw list does not move the layout cursor, so the space is reserved here
  // to keep later items below the curve.
  ImGui::Dummy(ImVec2(w, h));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(at, ImVec2(at.x + w, at.y + h), IM_COL32(14, 18, 22, 255), 4.0f);
  std::vector<float> freqs(160);
  // The steps are even on a logarithmic scale, from 20 Hz at i = 0 to 20 * 1000 = 20000 Hz at i =
  // 159. Dividing by 159, one less than the count, makes the last point land on the end.
  for (int i = 0; i < 160; ++i) freqs[static_cast<std::size_t>(i)] = 20.0f * std::pow(1000.0f, i / 159.0f);
  std::vector<dsp::ParamSetting> settings;
  for (const ParamRow& row : collect_param_rows(insert.params)) settings.emplace_back(row.name, row.value);
  // The response is computed for a fixed rate of 48000 Hz, not for the session's rate.
  const auto curve = dsp::eq_response_curve(plugin_id, settings, freqs, 48000.0f);
  const float cy = at.y + h / 2;
  for (float db : {-12.0f, 0.0f, 12.0f}) {
    // The box spans 18 dB to either side of its centre. With h = 110 the 12 dB line lies 12 / 18 *
    // 55, about 37, above it; the minus sign is there because y grows downwards.
    const float y = cy - db / 18.0f * h / 2;
    dl->AddLine(ImVec2(at.x, y), ImVec2(at.x + w, y), IM_COL32(40, 50, 60, 255), 1.0f);
  }
  // Without a curve the box and its level lines remain, so the layout does not change.
  if (!curve) return;
  std::vector<ImVec2> points;
  for (const PointF& p : eq_curve_points(*curve, 0, curve->size(), ScreenRect{at.x, at.y, at.x + w, at.y + h}, 0.5f))
    points.emplace_back(p.x, p.y);
  dl->AddPolyline(points.data(), static_cast<int>(points.size()), tools::counter_green(light_theme_applied()), 0,
                  2.0f);
}

// Each parameter takes one table row: name, control, value text. The controls only change the
// local value; comparing it with the current one afterwards decides in one place whether a command
// is sent.
void plugin_param_rows(UiApp& app, std::uint64_t track, std::uint64_t slot, bool is_instrument,
                       const model::Insert& insert, const dsp::PluginDescriptor& d) {
  PlaybackHandle* p = app.playback();
  for (const auto& info : d.params) {
    const std::string pid(info.id);
    gui::IdScope id(pid.c_str());
    const auto stored = insert.params.find(pid);
    // A parameter that the insert does not store is shown at its default.
    const float current = stored != insert.params.end() ? stored->second : info.default_value;
    float value = current;
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(std::string(info.name).c_str());
    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(-1);
    if (!info.choices.empty()) {
      // The choice is the value rounded to an index: 1.6 selects entry 2, while negative or
      // non-finite values select entry 0. An index past the end, such as 7 among three choices,
      // shows "?" and marks no entry.
      const long rounded = std::lround(std::isfinite(current) ? current : 0.0f);
      const std::size_t index = static_cast<std::size_t>(std::max(0L, rounded));
      const std::string shown = index < info.choices.size() ? std::string(info.choices[index]) : "?";
      const std::string combo_id = fmt::format("##pc{}:{}:{}", track, slot, pid);
      const ImGuiID wid = ImGui::GetID(combo_id.c_str());
      const bool popup = ImGui::BeginCombo(combo_id.c_str(), shown.c_str());
      tools::describe_last(wid, WidgetKind::ComboBox, std::string(info.name));
      if (popup) {
        for (std::size_t i = 0; i < info.choices.size(); ++i) {
          // The position serves as id, so two choices with the same text remain separate items.
          gui::IdScope cid(static_cast<int>(i));
          if (gui::selectable_item(std::string(info.choices[i]).c_str(), i == index)) value = static_cast<float>(i);
        }
        ImGui::EndCombo();
      }
    } else {
      const ImGuiID wid = ImGui::GetID("##slider");
      if (is_instrument && mix::sampler_param_is_integer(insert.plugin, info.id)) {
        // The slider works on a rounded copy that is taken over only when the user moves it, so
        // merely showing a fractional value does not change it.
        int v = static_cast<int>(std::lround(std::isfinite(current) ? current : info.default_value));
        if (ImGui::SliderInt("##slider", &v, static_cast<int>(info.min), static_cast<int>(info.max), "",
                             ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_NoInput))
          value = static_cast<float>(v);
      } else {
        // Clamping affects only what the slider shows. A stored 1.5 in a range of 0 to 1 sits at
        // the right end and stays 1.5 until the user drags.
        float v = std::isfinite(current) ? std::clamp(current, info.min, info.max) : info.default_value;
        ImGuiSliderFlags flags = ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_NoInput;
        // The logarithmic scale is used only when the range lies wholly above zero; otherwise the
        // slider stays linear.
        if (info.taper == dsp::ParamTaper::Log && info.min > 0.0f) flags |= ImGuiSliderFlags_Logarithmic;
        if (ImGui::SliderFloat("##slider", &v, info.min, info.max, "", flags)) value = std::clamp(v, info.min, info.max);
      }
      tools::describe_last(wid, WidgetKind::Slider, std::string(info.name));
    }
    // A control left alone keeps value equal to current, so a frame without an edit sends nothing.
    if (std::fabs(value - current) > 1.1920929e-7f) {
      // JSON has no notation for infinity or NaN, so such a value is sent as null.
      const json number = std::isfinite(value) ? json(static_cast<double>(value)) : json(nullptr);
      if (is_instrument) {
        // The last argument is the same for each step of a drag on one parameter and differs
        // between parameters and tracks; for inserts it also names the slot.
        app.run_merged("mix.instrument_param",
                       json{{"track", track}, {"param", pid}, {"value", number}},
                       fmt::format("instrument_param:{}:{}", track, pid));
      } else {
        app.run_merged("mix.insert_param",
                       json{{"track", track}, {"slot", slot}, {"param", pid}, {"value", number}},
                       fmt::format("param:{}:{}:{}", track, slot, pid));
        // An insert's new value also goes straight to the playback handle, if there is one.
        // Instruments are changed through the command alone.
        if (p != nullptr) p->set_editor_param(track, slot, pid, value);
      }
    }
    // The text of the value the slider shows in this frame, also while it is
    // dragged.
    ImGui::TableNextColumn();
    std::string text;
    // For inserts the playback handle's own wording comes first. Instruments, and inserts for
    // which it gives no text or an empty one, use the text formatted here.
    if (!is_instrument && p != nullptr)
      if (auto own = p->param_value_text(track, slot, pid, value)) text = *own;
    if (text.empty()) text = is_instrument ? mix::sampler_param_text(insert.plugin, info, value) : info.format_value(value);
    tools::sized_text_on_row(text, 11.0f);
  }
}

}  // namespace

void plugin_window_ui(UiApp& app, std::uint64_t track, std::uint64_t slot, bool is_instrument,
                      const model::Insert& insert, const dsp::PluginDescriptor& descriptor) {
  plugin_window_header_row(app, track, slot, is_instrument, insert, descriptor);
  // An external instrument ends here with a hint and no parameter list. An external insert goes on
  // and gets its list below.
  if (is_instrument && ostrel::mix::is_external_plugin_id(insert.plugin)) {
    ImGui::PushStyleColor(ImGuiCol_Text, tools::weak_text(light_theme_applied()));
    ImGui::TextUnformatted("Load and edit sounds in the plugin's own editor.");
    ImGui::PopStyleColor();
    return;
  }
  if (is_instrument && insert.plugin == "sampler") {
    mix::sampler_panel_ui(app, track, insert);
    ImGui::Dummy(ImVec2(0, 4));
  }
  if (descriptor.id == "eq_7band" || descriptor.id == "eq_1band") eq_curve(insert, descriptor.id);
  // The window fits its height to the list when it first opens (a list that
  // only took the room left would leave it a few points tall), at most to
  // the screen's bottom; later the list takes what the user sized.
  const ImGuiStyle& style = ImGui::GetStyle();
  // Ten parameters with a frame height of 20 and a cell padding of 2 need 10 * (20 + 4) = 240.
  const float rows = static_cast<float>(descriptor.params.size()) * (ImGui::GetFrameHeight() + 2 * style.CellPadding.y);
  const ImGuiViewport* screen = ImGui::GetMainViewport();
  // Measured from the cursor, so it has to come after the header, the sampler panel and the curve,
  // whose heights are then already taken off.
  const float room = screen->WorkPos.y + screen->WorkSize.y - ImGui::GetCursorScreenPos().y - style.WindowPadding.y;
  // While the window is still fitting itself, 240 of rows with 180 of room gives 180, and a room
  // of 30 gives 60. The inner max keeps the upper bound from falling below the lower one, which
  // std::clamp requires.
  const float list_h = ImGui::GetCurrentWindow()->AutoFitFramesY > 0 ? std::clamp(rows, 60.0f, std::max(room, 60.0f))
                                                                     : std::max(ImGui::GetContentRegionAvail().y, 60.0f);
  ImGui::BeginChild("plugin_params", ImVec2(0, list_h));
  // The track and slot in the name give each plug-in's table an identity of its own.
  const std::string grid = fmt::format("pg{}:{}", track, slot);
  if (ImGui::BeginTable(grid.c_str(), 3)) {
    plugin_param_rows(app, track, slot, is_instrument, insert, descriptor);
    ImGui::EndTable();
  }
  // EndChild must be called whatever BeginChild returned, unlike EndTable, which belongs only to a
  // table that was begun.
  ImGui::EndChild();
}

}  // namespace ostrel::ui_shell
