#pragma once
// The Edit window's status line, its lower dock tab strip, the session
// overview strip, and the JSON form of the timeline geometry that
// `ui.inspect` reports.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/ui_shell/edit_view.hpp"

namespace ostrel::model {
struct Session;
}
namespace ostrel::engine {
class Engine;
}

namespace ostrel::ui_shell {

class UiApp;

std::string status_left_text(const model::Session& session, std::string_view status);
std::string status_right_text(const engine::Engine& engine, double frame_ms);
void edit_status_ui(UiApp& app, const EditRect& panel);
void lower_dock_tabs_ui(UiApp& app, const EditRect& panel);

tl::expected<nlohmann::json, std::string> edit_layout_to_json(const EditView& view);

// ---- overview strip ----

struct OverviewRun {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::array<std::uint8_t, 3> color{};
  friend bool operator==(const OverviewRun&, const OverviewRun&) = default;
};
// The samples the strip spans: the content plus ten seconds.
std::int64_t overview_total(const model::Session& session);
std::vector<OverviewRun> overview_runs(const model::Session& session, const EditRect& inner);
// The scroll a click at x asks for.
std::int64_t overview_scroll_to(const model::Session& session, const EditRect& inner, float timeline_width, float x);
void panorama_ui(UiApp& app, const EditRect& panel);

}  // namespace ostrel::ui_shell
