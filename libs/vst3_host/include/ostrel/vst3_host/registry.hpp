#pragma once
// Finding installed VST3 bundles, listing their classes and describing a
// plug-in once per run.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/vst3_host/instance.hpp"
#include "ostrel/vst3_host/lib.hpp"
#include "ostrel/vst3_host/module.hpp"

namespace ostrel::vst3_host {


// ~/.vst3, /usr/lib/vst3, /usr/local/lib/vst3, then VST3_PATH split at ':'
// (empty parts skipped).
std::vector<std::filesystem::path> vst3_search_paths();

// The .vst3 bundles under the roots, sorted by path, without duplicates, at
// most 4096.
std::vector<std::filesystem::path> find_vst3_bundles(const std::vector<std::filesystem::path>& roots);

// The library to load for a bundle: the path itself for the single-file
// form; else Contents/x86_64-linux/<name>.so; else the first by path of at
// most 64 .so files there; else none.
std::optional<std::filesystem::path> bundle_library_path(const std::filesystem::path& bundle);

// The list entries of the "Audio Module Class" classes, in factory order.
std::vector<Vst3PluginInfo> list_classes(const std::vector<Vst3ClassRecord>& records,
                                         const std::filesystem::path& bundle);

dsp::PluginCategory vst3_category_from_sub_categories(const std::vector<std::string>& entries);

// Owned storage behind a hosted descriptor; never freed.
struct HostedParam {
  std::string id;
  std::string name;
  std::vector<std::string> choice_texts;
  std::vector<std::string_view> choices;
  dsp::ParamInfo info;
};

HostedParam param_info_from_vst3(ffi::IEditController* controller, const Vst3ParamRecord& record);

// Loads every bundle under the roots and lists its classes, sorted by name.
std::vector<Vst3PluginInfo> scan(const std::vector<std::filesystem::path>& roots);

// A fresh instance of the plug-in and its descriptor (built on the first
// describe of the id and kept for the run).
struct Described {
  std::unique_ptr<Vst3Instance> instance;
  const dsp::PluginDescriptor* descriptor = nullptr;
};
tl::expected<Described, Vst3Error> describe(std::string_view id);

// The full Unicode lower case of a UTF-8 text (invalid bytes become U+FFFD).
std::string lower_utf8(std::string_view text);

}  // namespace ostrel::vst3_host
