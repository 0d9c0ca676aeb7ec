#pragma once
// How the insert and instrument pickers offer plug-ins: the "CLAP" and "VST3"
// menus of installed plug-ins while the search text is empty, and the flat
// result list (the browser) while one is typed: built-ins first, then the
// plug-ins the hosts have listed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ui_shell/mix/pickers.hpp"

namespace ostrel::ui_shell {
class UiApp;
}

namespace ostrel::ui_shell::mix {

struct BrowserItem {
  std::string id;
  std::string label;  // hosted rows: "Name — Vendor (CLAP)", or "Name (CLAP)" without a vendor
  friend bool operator==(const BrowserItem&, const BrowserItem&) = default;
};
// The browser's rows for a lower-cased query: the built-ins of the kind whose
// name matches, by lower-cased name; then the plug-ins of the kind that the
// installed host registries already list (a host that never scanned gives
// none; nothing here scans) whose name or vendor matches, by (lower-cased
// name, format), CLAP before VST3 among equal names.
std::vector<BrowserItem> browser_items(std::string_view lowered_query, bool instruments);

// The "CLAP" and "VST3" menu buttons with the installed plug-ins of the kind
// by vendor (opening one scans that host once when it never scanned); the
// id picked this frame.
std::optional<std::string> plugin_format_menus(bool instruments);

// Draws the result list under a search field and, while a host has never
// scanned, its scan button ("Scan CLAP", "Scan VST3"), which runs the host's
// scan through `engine.clap_plugins` / `engine.vst3_plugins` {"rescan": true};
// the id picked this frame.
std::optional<std::string> plugin_browser_ui(UiApp& app, const SearchFieldOutput& search, bool instruments);

}  // namespace ostrel::ui_shell::mix
