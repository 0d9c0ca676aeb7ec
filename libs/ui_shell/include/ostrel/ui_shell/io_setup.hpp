#pragma once
// The I/O Setup window: the session's busses (rename, delete, add) and its
// output paths with the main output format.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ostrel/model/bus.hpp"
#include "ostrel/model/channel_format.hpp"
#include "ostrel/ui_shell/input_events.hpp"

namespace ostrel::ui_shell {

class UiApp;

struct BusRow {
  std::uint64_t id = 0;
  std::string name;
  std::string format;  // the format's label
  friend bool operator==(const BusRow&, const BusRow&) = default;
};
std::vector<BusRow> bus_rows(std::span<const model::Bus> busses);

// Channels as the window shows them: ambisonics of order n has (n + 1)²,
// n taken as 7 above 7 and an order of 0 counted as 4 channels.
std::uint32_t shown_channel_count(const model::ChannelFormat& format);

// The format of the first output path; Stereo for none, for Mono, and for
// ambisonics of more than 16 channels.
model::ChannelFormat current_main_format(std::span<const model::OutputPath> outputs);

// The 29 formats the main output may take, in menu order.
std::span<const model::ChannelFormat> main_output_choices();

// "{name} — {format} from channel {first + 1}".
std::string output_path_label(const model::OutputPath& path);

// "Bus {count + 1}".
std::string new_bus_name(std::size_t bus_count);

// The window, while `show_io_setup` is set. Needs a current toolkit frame.
void io_setup_window_ui(UiApp& app, InputWindow in = InputWindow::Main);

}  // namespace ostrel::ui_shell
