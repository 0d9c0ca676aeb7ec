#pragma once
// One window's dock state: its layout and the remembered places of its
// closed panels, with the application's rules over the plain dock model.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/json/error.hpp"
#include "ostrel/ui/docking/actions.hpp"
#include "ostrel/ui/docking/model.hpp"

namespace ostrel::json {
class TextWriter;
}

namespace ostrel::ui_shell {

using ui::Action;
using ui::Layout;
using ui::Location;
using ui::Panel;

struct Workspace {
  Layout layout;
  // One entry per closed panel, the most recently closed last.
  std::vector<std::pair<Panel, Location>> hidden;

  // Applies one action with the hidden-list bookkeeping; all or nothing.
  tl::expected<void, std::string> apply(const Action& action);
  // Opens (back at its remembered place when it can) or closes one panel.
  tl::expected<void, std::string> set_panel_open(Panel panel, bool open);

  bool operator==(const Workspace&) const = default;
};

inline constexpr std::size_t kMaxHiddenPanels = 6;

using CheckResult = tl::expected<void, std::string>;

// The Edit window's rules; the Mix window adds that clips and MIDI stay out.
CheckResult validate_workspace(const Workspace& workspace);
CheckResult validate_workspace_for(const Workspace& workspace);

// The exact lower-case panel names; "Unknown panel: {}" otherwise.
tl::expected<Panel, std::string> parse_panel_id(std::string_view text);

// The side of the document view a panel opens on when it has no usable place.
ui::Zone default_side(Panel panel);

// The change a `ui.dock` request asks for: a serialized `action`, or the flat
// form (`operation` with `panel`, `target`, `zone`, `before`, `rect`, `open`,
// `path`, `size`, `height`). All or nothing.
tl::expected<void, std::string> apply_dock_params(Workspace& workspace, const nlohmann::json& params);
// The same, answering the workspace under "docking".
tl::expected<nlohmann::json, std::string> apply_dock_command(Workspace& workspace,
                                                            const nlohmann::json& params);

Workspace default_edit_workspace();
Workspace default_mix_workspace();

// JSON forms. Reading never checks the rules; callers run the checks.
json::Result<Workspace> workspace_from_value(const nlohmann::json& v);
json::Result<std::pair<Panel, Location>> hidden_entry_from_array(const nlohmann::json& v);
nlohmann::json to_json_value(const Workspace& workspace);
void write_json(json::TextWriter& w, const Workspace& workspace);

}  // namespace ostrel::ui_shell
