#pragma once
// The UI thread's side of the control protocol: the per-frame drain, the
// method dispatcher, synthetic input and screenshots.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/ui_shell/control_channel.hpp"
#include "ostrel/ui_shell/input_events.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

class UiApp;

inline constexpr int kMaxRequestsPerFrame = 65;

nlohmann::json control_ok_reply(nlohmann::json value);
nlohmann::json control_error_reply(std::string_view text);

// Runs one request; none when the reply is sent by a later frame.
std::optional<nlohmann::json> handle_control_request(UiApp& app, GuiContext& ctx, const ControlRequest& request);
// Takes waiting requests (at most 65) and answers them.
void drain_control_requests(UiApp& app, GuiContext& ctx);
// Answers the screenshots whose picture arrived or whose time ran out.
void finish_pending_screenshots(UiApp& app, GuiContext& ctx);
// Answers the `ui.inspect` requests that asked for widgets with the controls
// the frame just drawn described.
void answer_widget_inspections(UiApp& app, const GuiContext& ctx, std::vector<DescribedWidget> widgets);

// 8-bit RGBA PNG in memory.
tl::expected<std::string, std::string> encode_screenshot_png(const Picture& picture);
// Writes a screenshot through the checked file write, under the file-access
// policy in force on this thread; the path must be absolute.
tl::expected<void, std::string> write_screenshot_file(const std::string& path, std::string_view bytes);

}  // namespace ostrel::ui_shell
