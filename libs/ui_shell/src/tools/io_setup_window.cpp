// The I/O Setup window.
#include "ostrel/ui_shell/io_setup.hpp"

#include <algorithm>
#include <utility>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "../imgui_guards.hpp"
#include "../text_field.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "tool_window_widgets.hpp"

namespace ostrel::ui_shell {

namespace {

using FormatLayout = model::ChannelFormat::Layout;

// Fills the table in menu order: channel layouts from Stereo to Atmos712, ambisonics orders 1 to
// 3, then Atmos502 to Atmos916. The loops walk the numeric values of the Layout enum, so
// reordering its enumerators changes the menu. Both ranges and the three orders together must come
// to exactly the 29 slots of the array.
std::array<model::ChannelFormat, 29> make_main_choices() {
  std::array<model::ChannelFormat, 29> out{};
  std::size_t n = 0;
  for (int l = static_cast<int>(FormatLayout::Stereo); l <= static_cast<int>(FormatLayout::Atmos712); ++l)
    out[n++] = model::ChannelFormat(static_cast<FormatLayout>(l));
  for (std::uint8_t order = 1; order <= 3; ++order) out[n++] = model::ChannelFormat::ambisonics(order);
  for (int l = static_cast<int>(FormatLayout::Atmos502); l <= static_cast<int>(FormatLayout::Atmos916); ++l)
    out[n++] = model::ChannelFormat(static_cast<FormatLayout>(l));
  return out;
}

// main_output_choices returns a span over this table, so it must live as long as the program.
const std::array<model::ChannelFormat, 29> kMainChoices = make_main_choices();

// The text being typed into a bus's name field, kept between frames.
struct BusNameText {
  std::string text;
  std::string base;  // the bus name the text started from
};

}  // namespace

std::vector<BusRow> bus_rows(std::span<const model::Bus> busses) {
  std::vector<BusRow> out;
  out.reserve(busses.size());
  for (const auto& b : busses) out.push_back({b.id, b.name, b.format.label()});
  return out;
}

// Ambisonics of order n needs (n + 1) squared channels, so order 3 gives 16. Order 0 counts as 4
// channels, and orders above 7 count as 7, which gives 64. Other formats report their own count.
std::uint32_t shown_channel_count(const model::ChannelFormat& f) {
  if (!f.is_ambisonics()) return f.channels();
  if (f.order == 0) return 4;
  const std::uint32_t n = std::min<std::uint32_t>(f.order, 7);
  return (n + 1) * (n + 1);
}

// The first output path stands for the main output. No outputs, a mono path, or ambisonics above
// 16 channels (order 4 would be 25) show as stereo, since the menu has no entry for them.
model::ChannelFormat current_main_format(std::span<const model::OutputPath> outputs) {
  const model::ChannelFormat stereo(FormatLayout::Stereo);
  if (outputs.empty()) return stereo;
  const model::ChannelFormat f = outputs.front().format;
  if (f.layout == FormatLayout::Mono) return stereo;
  if (f.is_ambisonics() && shown_channel_count(f) > 16) return stereo;
  return f;
}

std::span<const model::ChannelFormat> main_output_choices() { return kMainChoices; }

std::string output_path_label(const model::OutputPath& path) {
  // first_channel counts from zero and the label from one, so a path whose first_channel is 2
  // reads "from channel 3".
  return fmt::format("{} — {} from channel {}", path.name, path.format.label(),
                     static_cast<std::uint32_t>(path.first_channel) + 1);
}

std::string new_bus_name(std::size_t bus_count) { return fmt::format("Bus {}", bus_count + 1); }

namespace {

using nlohmann::json;

void bus_name_field(UiApp& app, const BusRow& row) {
  // The mask keeps the low 31 bits, so the cast to int cannot turn negative. The memory key below
  // still uses the full id.
  gui::IdScope id_scope(static_cast<int>(row.id & 0x7fffffff));
  // Keyed by the bus id (not its name): two busses of one name keep their
  // own fields, and a new bus that takes an old name starts clean.
  const ImGuiID key = ImGui::GetID(fmt::format("bus_name:{}", row.id).c_str());
  BusNameText& memo =
      app.widget_memory.get_or_insert_with<BusNameText>(key, [&] { return BusNameText{row.name, row.name}; });
  // Renamed elsewhere (undo, another window) while not being typed into:
  // the field follows the bus's new name.
  const ImGuiID field = ImGui::GetID("##bus_name");
  // With base "Bus 1" and a bus now called "Drums", an idle field restarts at "Drums". After a
  // refused rename the base still equals the bus name, so the typed text survives this test.
  if (memo.base != row.name && ImGui::GetActiveID() != field) memo = BusNameText{row.name, row.name};
  ImGui::SetNextItemWidth(-1.0f);
  gui::input_text("##bus_name", memo.text);
  tools::describe_last_item(WidgetKind::TextEdit, row.name);
  // Deactivation is reported for one frame and concerns the last item submitted, so the test must
  // stay right behind the field. Unchanged text sends no command.
  if (ImGui::IsItemDeactivated() && memo.text != row.name) {
    const std::string typed = memo.text;
    // After a rename the field starts again from the bus's new name; a
    // refused one keeps what was typed.
    app.run_command("setup.io", json{{"action", "rename_bus"}, {"id", row.id}, {"name", row.name}, {"new_name", typed}},
                    [key](UiApp& a, const CommandOutcome& r) {
                      // The key is captured as a value because GetID depends on the ID stack of
                      // the moment, which is gone when the outcome arrives. With the entry
                      // removed, the next frame builds a new one from the current name.
                      if (r) a.widget_memory.remove<BusNameText>(key);
                    });
  }
}

void io_setup_body_ui(UiApp& app) {
  const model::Session& session = app.engine().session();
  // The rows and the outputs are copied first, so the loops below do not walk the session's own
  // vectors while commands are being issued.
  const std::vector<BusRow> rows = bus_rows(session.busses);
  const std::vector<model::OutputPath> outputs = session.outputs;
  tools::strong_text("Busses");
  if (ImGui::BeginTable("busses", 3, ImGuiTableFlags_SizingStretchProp)) {
    // io_setup_bus_rows_ui
    for (const auto& row : rows) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      bus_name_field(app, row);
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(row.format.c_str());
      ImGui::TableNextColumn();
      // Each row's button has the same "Delete" label, so the row id must be in the ID stack to
      // tell them apart.
      gui::IdScope id_scope(static_cast<int>(row.id & 0x7fffffff));
      if (ImGui::SmallButton("Delete")) {
        (void)app.run_command("setup.io", json{{"action", "delete_bus"}, {"id", row.id}, {"name", row.name}});
      }
      tools::describe_last_item(WidgetKind::Button, fmt::format("Delete {}", row.name));
    }
    ImGui::EndTable();
  }
  if (tools::button("New Bus")) (void)app.run_command("mix.new_bus", json{{"name", new_bus_name(rows.size())}});
  ImGui::Separator();
  tools::strong_text("Outputs");
  // main_output_row_ui
  const model::ChannelFormat current = current_main_format(outputs);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Main output");
  ImGui::SameLine();
  const std::string face = current.label();
  ImGui::SetNextItemWidth(200.0f);
  const bool open = ImGui::BeginCombo("##main_output_format", face.c_str());
  // The description has to come before the list is filled, because each entry drawn there becomes
  // the last item.
  tools::describe_last_item(WidgetKind::ComboBox, "Main output");
  if (open) {
    // main_format_choices_ui
    for (const auto& f : main_output_choices()) {
      const std::string label = f.label();
      const bool is_current = f == current;
      // Picking the format already shown runs no command.
      if (tools::selectable(label.c_str(), is_current) && !is_current)
        (void)app.run_command("setup.main_format", json{{"format", label}});
    }
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  ImGui::TextDisabled("%u ch", shown_channel_count(current));
  for (const auto& path : outputs) {
    const std::string line = output_path_label(path);
    ImGui::TextUnformatted(line.c_str());
  }
}

}  // namespace

// Draws the window only in the input window that currently hosts it, so calling this for several
// input windows still shows it once.
void io_setup_window_ui(UiApp& app, InputWindow in) {
  if (!app.ui_state.show_io_setup || app.floating_window_host(window_key(&UiState::show_io_setup)) != in) return;
  bool open = true;
  ImGui::SetNextWindowSize(ImVec2(420, 300), ImGuiCond_FirstUseEver);
  {
    gui::WindowScope win("I/O Setup", &open);
    if (win) io_setup_body_ui(app);
  }
  // The flag is written after the scope has closed, and only to clear it, so the close button is
  // the one thing here that changes it.
  if (!open) app.ui_state.show_io_setup = false;
}

}  // namespace ostrel::ui_shell
