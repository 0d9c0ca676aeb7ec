#pragma once
// Test plug-ins copied into a temporary CLAP_PATH, their probes, and
// ClapPlugin objects made from them with descriptors built here.
#include <dlfcn.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ostrel/clap_host/lib.hpp"
#include "ostrel/clap_host/params.hpp"
#include "ostrel/clap_host/plugin.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "plugins/probe.hpp"

namespace ostrel::clap_host::test {

using clap_test::Probe;

inline std::filesystem::path built_plugin(const std::string& name) {
  return std::filesystem::path(OSTREL_TEST_CLAP_DIR) / ("ostrel-test-" + name + ".clap");
}

// One folder per test binary run with copies of the plug-ins. A copy under a
// new name is a new library to the loader (own globals, own init).
class PluginFolder {
 public:
  static PluginFolder& shared() {
    static PluginFolder folder;
    return folder;
  }
  // A fresh copy of a built plug-in under a name not used before.
  std::string fresh_copy(const std::string& name) {
    const auto to = dir_.path() / (name + "-" + std::to_string(++copies_) + ".clap");
    std::filesystem::copy_file(built_plugin(name), to);
    return to.string();
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  ostrel::test::TempDir dir_{"ostrel-clap"};
  int copies_ = 0;
};

// The probe of a loaded test library.
inline Probe* probe_of(const std::string& path) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  auto fn = reinterpret_cast<OstrelTestProbeFn>(::dlsym(h, "ostrel_test_probe"));
  ::dlclose(h);
  return fn ? fn() : nullptr;
}

// Descriptors made for tests; kept to the end like the registry's.
struct TestDescriptor {
  std::string id;
  std::unique_ptr<ClapParamTable> params;
  dsp::PluginDescriptor descriptor;
};
inline const dsp::PluginDescriptor& keep_descriptor(const ClapInstance& instance, const std::string& id) {
  static std::deque<TestDescriptor> kept;
  auto& d = kept.emplace_back();
  d.id = "clap:" + id;
  d.params = clap_param_infos(instance, read_clap_params(instance));
  d.descriptor.id = d.id;
  d.descriptor.name = d.id;
  d.descriptor.short_name = d.id;
  d.descriptor.params = d.params->infos;
  return d.descriptor;
}

// A library copy with its probe.
struct Loaded {
  std::string path;
  ClapLibraryRef library;
  Probe* probe = nullptr;
};
inline Loaded load_fresh(const std::string& name) {
  Loaded l;
  l.path = PluginFolder::shared().fresh_copy(name);
  auto lib = load_clap_library(l.path);
  EXPECT_TRUE(lib.has_value()) << (lib ? "" : lib.error().to_string());
  if (lib) l.library = *lib;
  l.probe = probe_of(l.path);
  return l;
}

inline ClapInstance make_instance(const Loaded& l, const std::string& id) {
  auto inst = create_clap_instance(l.library, id);
  EXPECT_TRUE(inst.has_value()) << (inst ? "" : inst.error().to_string());
  return inst ? std::move(*inst) : ClapInstance();
}

// A ClapPlugin over a fresh library copy, prepared as the factory does
// unless `prepare` is false.
struct Hosted {
  Loaded lib;
  std::unique_ptr<ClapPlugin> plugin;
  Probe& probe() const { return *lib.probe; }
};
inline Hosted host_plugin(const std::string& library, const std::string& id, bool prepare = true) {
  Hosted h;
  h.lib = load_fresh(library);
  ClapInstance inst = make_instance(h.lib, id);
  const auto& descriptor = keep_descriptor(inst, id);
  h.plugin = std::make_unique<ClapPlugin>(std::move(inst), descriptor);
  if (prepare) h.plugin->prepare(48000.0f, 1024, 2);
  return h;
}

// Planar channels of `frames` samples.
struct Channels {
  std::vector<std::vector<float>> data;
  std::vector<std::span<float>> spans;
  Channels(std::size_t channels, std::size_t frames, float value = 0.0f) : data(channels, std::vector<float>(frames, value)) {
    for (auto& d : data) spans.emplace_back(d);
  }
  dsp::ChannelBuffers buffers() const { return spans; }
};

}  // namespace ostrel::clap_host::test
