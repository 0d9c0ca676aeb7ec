// A test plug-in library whose catalogue is read from a text file beside it
// ("<library path>.txt", given to init), so one build serves every listing
// case: copies of it with different catalogues. One line per plug-in:
//   id|name|feature,feature,...|behaviour[|vendor]
// (the vendor is "Ostrel tests" unless given; given, it may be empty).
// behaviour "no-instance": the factory makes nothing; "init-fails": the
// instance's init fails. A file whose first line is "entry-init-fails" makes
// the library's init fail. Each instance has one parameter, id 7.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/clap_host/ffi.hpp"

using namespace ostrel::clap_host::ffi;

namespace {

// Owns the texts that desc points into, so an entry must not be copied or moved once desc is
// filled: its pointers would still lead to the old object.
struct Entry {
  std::string id, name, behaviour, vendor = "Ostrel tests";
  std::vector<std::string> features;
  std::vector<const char*> feature_ptrs;
  clap_plugin_descriptor desc{};
};

// Held through unique_ptr so that entries keep their address when the vector grows; descriptors
// and instances point to them.
std::vector<std::unique_ptr<Entry>> g_entries;

// Every field, empty ones at the end too.
std::vector<std::string> split(const std::string& s, char sep) {
  // Starts with one empty field, so an empty text gives one field, and "a||" gives "a" and two
  // empty ones.
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// Replaces the whole catalogue on each call. If the text file cannot be opened the loop does not
// run, and init succeeds with an empty list.
bool entry_init(const char* path) {
  g_entries.clear();
  std::ifstream in(std::string(path) + ".txt");
  for (std::string line; std::getline(in, line);) {
    // Tested on each line, so the text makes init fail wherever it stands; entries read before it
    // remain in g_entries.
    if (line == "entry-init-fails") return false;
    auto fields = split(line, '|');
    // A line without any separator, a blank one included, is skipped.
    if (fields.size() < 2) continue;
    auto e = std::make_unique<Entry>();
    e->id = fields[0];
    e->name = fields[1];
    // Empty names are dropped, so a third field left empty gives a plug-in without features.
    if (fields.size() > 2)
      for (auto& f : split(fields[2], ','))
        if (!f.empty()) e->features.push_back(std::move(f));
    if (fields.size() > 3) e->behaviour = fields[3];
    // Four separators mean that a vendor was given, even an empty one: "x|X|||" sets it to empty,
    // while "x|X||" keeps the default.
    if (std::count(line.begin(), line.end(), '|') >= 4) e->vendor = fields.size() > 4 ? fields[4] : std::string();
    // Done once the feature list is complete, as adding to it could move the strings and leave
    // earlier pointers dangling.
    for (auto& f : e->features) e->feature_ptrs.push_back(f.c_str());
    e->feature_ptrs.push_back(nullptr);
    // Descriptor fields that are not set here stay null from the initialiser.
    e->desc.clap_version = CLAP_VERSION_1_2_2;
    e->desc.id = e->id.c_str();
    e->desc.name = e->name.c_str();
    e->desc.vendor = e->vendor.c_str();
    e->desc.version = "1.0";
    e->desc.description = "listing fixture";
    // Taken after the closing null was added, because that push_back may move the array.
    e->desc.features = e->feature_ptrs.data();
    // Moves only the owning pointer; the entry stays in place, and so do the texts desc refers to.
    g_entries.push_back(std::move(e));
  }
  return true;
}

// The entry is borrowed from g_entries, so an instance must be gone before the catalogue is
// cleared. Nothing here changes level, so it stays at 0.0, the parameter's default.
struct Instance {
  clap_plugin plugin{};
  const Entry* entry = nullptr;
  double level = 0.0;
};

Instance* self(const clap_plugin* p) { return static_cast<Instance*>(p->plugin_data); }

// One parameter, Level, from -60 to 12. Both text conversions decline, and flush ignores its
// events.
const clap_plugin_params kParams{
    [](const clap_plugin*) -> std::uint32_t { return 1; },
    [](const clap_plugin*, std::uint32_t index, clap_param_info* info) {
      if (index != 0) return false;
      *info = clap_param_info{};
      info->id = 7;
      std::snprintf(info->name, sizeof info->name, "Level");
      info->min_value = -60.0;
      info->max_value = 12.0;
      info->default_value = 0.0;
      return true;
    },
    [](const clap_plugin* p, clap_id id, double* out) {
      if (id != 7) return false;
      *out = self(p)->level;
      return true;
    },
    [](const clap_plugin*, clap_id, double, char*, std::uint32_t) { return false; },
    [](const clap_plugin*, clap_id, const char*, double*) { return false; },
    [](const clap_plugin*, const clap_input_events*, const clap_output_events*) {},
};

const clap_plugin_audio_ports kPorts{
    [](const clap_plugin*, bool) -> std::uint32_t { return 1; },
    [](const clap_plugin*, std::uint32_t index, bool is_input, clap_audio_port_info* info) {
      if (index != 0) return false;
      *info = clap_audio_port_info{};
      // The two directions get different ids, 0 for the input and 1 for the output.
      info->id = is_input ? 0 : 1;
      std::snprintf(info->name, sizeof info->name, "main");
      info->flags = CLAP_AUDIO_PORT_IS_MAIN;
      info->channel_count = 2;
      info->port_type = "stereo";
      info->in_place_pair = CLAP_INVALID_ID;
      return true;
    },
};

// Takes the first entry with this id, so in a catalogue that repeats an id the later lines are
// listed but cannot be created.
const clap_plugin* create(const clap_plugin_factory*, const clap_host*, const char* id) {
  for (const auto& e : g_entries) {
    if (e->id != id) continue;
    // Decided before anything is allocated, so there is nothing to free.
    if (e->behaviour == "no-instance") return nullptr;
    auto* inst = new Instance;
    inst->entry = e.get();
    inst->plugin.desc = &e->desc;
    inst->plugin.plugin_data = inst;
    // This failure shows only after creation has succeeded: the caller holds an instance it still
    // has to destroy.
    inst->plugin.init = [](const clap_plugin* p) { return self(p)->entry->behaviour != "init-fails"; };
    inst->plugin.destroy = [](const clap_plugin* p) { delete self(p); };
    inst->plugin.activate = [](const clap_plugin*, double, std::uint32_t, std::uint32_t) { return true; };
    inst->plugin.deactivate = [](const clap_plugin*) {};
    inst->plugin.start_processing = [](const clap_plugin*) { return true; };
    inst->plugin.stop_processing = [](const clap_plugin*) {};
    inst->plugin.reset = [](const clap_plugin*) {};
    // Leaves the output buffers as they were.
    inst->plugin.process = [](const clap_plugin*, const clap_process*) { return CLAP_PROCESS_CONTINUE; };
    inst->plugin.get_extension = [](const clap_plugin*, const char* ext) -> const void* {
      if (std::strcmp(ext, CLAP_EXT_PARAMS) == 0) return &kParams;
      if (std::strcmp(ext, CLAP_EXT_AUDIO_PORTS) == 0) return &kPorts;
      return nullptr;
    };
    inst->plugin.on_main_thread = [](const clap_plugin*) {};
    // Hands over a pointer to the record inside the Instance; the caller owns the whole through
    // the destroy callback.
    return &inst->plugin;
  }
  return nullptr;
}

// Reads g_entries on each call, so count and descriptors follow the latest init. Descriptor
// pointers die with their entries, at deinit or at the next init.
const clap_plugin_factory kFactory{
    [](const clap_plugin_factory*) -> std::uint32_t { return static_cast<std::uint32_t>(g_entries.size()); },
    [](const clap_plugin_factory*, std::uint32_t i) -> const clap_plugin_descriptor* {
      return i < g_entries.size() ? &g_entries[i]->desc : nullptr;
    },
    create,
};

}  // namespace

// The extern "C" also matters for linkage: a plain const object at namespace scope would be
// internal to this file, and the host could not look it up.
extern "C" __attribute__((visibility("default"))) const clap_plugin_entry clap_entry{
    CLAP_VERSION_1_2_2,
    entry_init,
    [] { g_entries.clear(); },
    [](const char* id) -> const void* { return std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &kFactory : nullptr; },
};
