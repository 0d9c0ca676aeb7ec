#pragma once

namespace ostrel::app {

// Registers the plug-in hosts: the CLAP, VST3 and Audio Unit hosts with the
// mixer's factory, the CLAP and VST3 descriptor lookups and lists with the
// engine, the CLAP and VST3 registries with the GUI's plug-in menus and
// browser, and X11 windows for embedded CLAP editors. Once, at start, on the
// main thread.
void install_plugin_hosts();

}  // namespace ostrel::app
