// The strip's EQ curve section (kept apart from the files that include the
// application object).
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "ostrel/dsp/eq.hpp"
#include "ostrel/model/track.hpp"
#include "ostrel/ui_shell/point_lists.hpp"
#include "paint_util.hpp"
#include "strip_internal.hpp"

namespace ostrel::ui_shell::mix {

namespace {
// A point this close to the straight line through its neighbours moves the
// stroke's coverage by less than one part in 4096: it is left out.
constexpr float kStraightTolerance = 1.0f / 4096.0f;
}  // namespace

void strip_eq_section(ImDrawList* dl, const model::Track& track, float x0, float xr, float y) {
  const Rect box{x0, y, xr, y + 40};
  fill_rect_rounded(dl, tl(box), br(box), to_im(rgb(0x0e, 0x12, 0x16)), 2.0f);
  const model::Insert* eq = nullptr;
  for (const auto& ins : track.mixer.inserts) {
    if (ins && (ins->plugin == "eq_7band" || ins->plugin == "eq_1band")) {
      eq = &*ins;
      break;
    }
  }
  std::optional<std::vector<float>> uncached;
  const std::optional<std::vector<float>>* gains_ptr = &uncached;
  if (eq) {
    auto design = [&] {
      std::vector<float> freqs(40);
      for (std::size_t i = 0; i < 40; ++i) freqs[i] = 20.0f * std::pow(1000.0f, static_cast<float>(i) / 39.0f);
      std::vector<dsp::ParamSetting> settings;
      for (const ParamRow& row : collect_param_rows(eq->params)) settings.emplace_back(row.name, row.value);
      return dsp::eq_response_curve(eq->plugin, settings, freqs, 48000.0f);
    };
    // The response only changes with the plug-in and its settings: kept per
    // (plug-in, settings) so a strip redrawn unchanged does not redesign it.
    // A NaN setting would not order as a key; that curve is not kept.
    static std::map<std::pair<std::string, std::map<std::string, float>>, std::optional<std::vector<float>>> responses;
    if (std::any_of(eq->params.begin(), eq->params.end(), [](const auto& kv) { return std::isnan(kv.second); })) {
      uncached = design();
    } else {
      auto key = std::make_pair(eq->plugin, eq->params);
      auto it = responses.find(key);
      if (it == responses.end()) {
        if (responses.size() >= 1024) responses.clear();
        it = responses.emplace(std::move(key), design()).first;
      }
      gains_ptr = &it->second;
    }
  }
  const std::optional<std::vector<float>>& gains = *gains_ptr;
  if (!gains) {
    dl->AddLine(ImVec2(x0 + 2, box.cy()), ImVec2(xr - 2, box.cy()), to_im(rgb(0x3c, 0x46, 0x50)), 1.0f);
    return;
  }
  const auto pts = eq_curve_points(*gains, 0, 40, ScreenRect{box.x0, box.y0, box.x1, box.y1}, 0.45f);
  std::vector<ImVec2> line, stroked;
  for (const auto& p : pts) line.emplace_back(p.x, p.y);
  // Points on a straight run (a flat response is one) add six triangles
  // each and change no pixel: stroked as one segment.
  simplify_polyline(line, kStraightTolerance, stroked);
  dl->AddPolyline(stroked.data(), static_cast<int>(stroked.size()), to_im(strip_colors::eq_curve.get()), 0, 1.5f);
}

}  // namespace ostrel::ui_shell::mix
