#pragma once
// The CLAP host's public face: what the mixer's factory, the engine and the
// GUI call. CLAP plug-in ids are "clap:" followed by the factory's own id
// (at least one byte, no NUL). Every operation may be called from any thread;
// creating instances and opening editors belong to the main thread.
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ostrel/clap_host/lib.hpp"
#include "ostrel/clap_host/registry.hpp"
#include "ostrel/dsp/plugin.hpp"

namespace ostrel::clap_host {

inline constexpr std::string_view kLogTarget = "ostrel_clap_host";

// The factory id of a CLAP id, or none when the text is not one.
std::optional<std::string_view> strip_id(std::string_view id);

// A prepared instance (48000 Hz, 1024 frames, 2 channels), or null after a
// warning with the error's text under ostrel_clap_host. A text that is not a
// CLAP id gives null without a log line.
std::unique_ptr<dsp::Plugin> create_plugin(std::string_view id);

// The plug-in's descriptor, valid for the rest of the run, or null (no log).
const dsp::PluginDescriptor* descriptor(std::string_view id);
// The same with the reason when there is none: NotFound for a text that is
// no CLAP id or an id that is not installed, the load or creation error the
// first time a listed plug-in fails, "failed before" afterwards. No log.
tl::expected<const dsp::PluginDescriptor*, ClapError> find_descriptor(std::string_view id);

// A copy of the list; scans first when no scan has run.
std::vector<ClapPluginInfo> plugins();
// A copy of the list when a scan has run, else none; never scans.
std::optional<std::vector<ClapPluginInfo>> cached_plugins();
// Forgets the list and the failed ids (descriptors stay) and scans again.
std::vector<ClapPluginInfo> rescan();

// Embedded editors in top-level X11 windows of class "OstrelClapEditor".
EditorWindowFactory x11_editor_window_factory();

}  // namespace ostrel::clap_host
