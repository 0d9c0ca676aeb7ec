#pragma once
// The flat plug-in result list of the insert and instrument pickers while
// a search text is typed: built-ins first, then hosted plug-ins.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/mix/pickers.hpp"

namespace ostrel::ui_shell::mix {

struct BrowserItem {
  std::string id;
  std::string label;  // hosted rows: "Name — Vendor (CLAP)", or "Name (CLAP)" without a vendor
  friend bool operator==(const BrowserItem&, const BrowserItem&) = default;
};
// Built-ins of the kind whose name matches, by lower-cased name; then the
// hosted rows (CLAP rows before VST3 rows as given) whose name or vendor
// matches, by (lower-cased name, format).
std::vector<BrowserItem> browser_items(std::string_view lowered_query, bool instruments,
                                       std::vector<PluginBrowserRow> hosted);

// The hosted plug-ins the browser offers; none until a host has scanned.
// Installed by the program once the plug-in hosts are wired into the shell.
void set_browser_hosted_rows(std::function<std::vector<PluginBrowserRow>(bool instruments)> rows);

// Draws the list under a search field; the id picked this frame.
std::optional<std::string> plugin_browser_ui(const SearchFieldOutput& search, bool instruments);

}  // namespace ostrel::ui_shell::mix
