#pragma once

namespace ostrel::app {

// Registers the plug-in hosts: the CLAP and Audio Unit hosts with the
// mixer's factory, the CLAP descriptor lookup and list with the engine, and
// X11 windows for embedded CLAP editors. Once, at start, on the main thread;
// hosts registered by others (VST3) are kept.
void install_plugin_hosts();

}  // namespace ostrel::app
