#pragma once
// The VST3 host's public face: plug-in ids, the host's error, the plug-in
// list and the creation of hosted instances behind the mixer's Plugin
// interface.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/dsp/plugin.hpp"

namespace ostrel::vst3_host {

// A class id as plug-in ids spell it: the 16 bytes in the COM byte order.
using ClassId = std::array<std::uint8_t, 16>;

struct Vst3Error {
  enum class Kind : std::uint8_t { Load, NotFound, Create, Processing, Unsupported };
  Kind kind = Kind::Load;
  std::string subject;  // the bundle path (Load), the id (NotFound, Create)
  std::string message;

  static Vst3Error load(std::string path, std::string message) { return {Kind::Load, std::move(path), std::move(message)}; }
  static Vst3Error not_found(std::string id) { return {Kind::NotFound, std::move(id), {}}; }
  static Vst3Error create(std::string label, std::string message) {
    return {Kind::Create, std::move(label), std::move(message)};
  }
  static Vst3Error processing(std::string message) { return {Kind::Processing, {}, std::move(message)}; }

  // "cannot load VST3 plugin {}: {}", "no VST3 plugin `{}`", ...
  std::string text() const;
  friend bool operator==(const Vst3Error&, const Vst3Error&) = default;
};

// One entry of the VST3 plug-in list, fields in the order the engine writes
// them as JSON keys.
struct Vst3PluginInfo {
  std::string id;        // "vst3:" and class_id
  std::string class_id;  // 32 upper-case hexadecimal digits, COM byte order
  std::string name;
  std::string vendor;
  std::string version;
  std::string sdk_version;
  std::vector<std::string> sub_categories;
  dsp::PluginCategory category = dsp::PluginCategory::Other;
  bool is_instrument = false;
  std::string path;  // the .vst3 bundle (folder or single file)
  friend bool operator==(const Vst3PluginInfo&, const Vst3PluginInfo&) = default;
};

inline constexpr std::string_view kIdPrefix = "vst3:";

// 32 upper-case hexadecimal digits, two per byte in stored order.
std::string hex_id(const std::array<std::uint8_t, 16>& bytes);

// The class id of a "vst3:" id (exactly 37 bytes, 32 hexadecimal digits of
// either case), or none.
std::optional<ClassId> parse_id(std::string_view id);

// A prepared (48000 Hz, 1024 frames, 2 channels) instance, or none after a
// warning naming the reason.
std::unique_ptr<dsp::Plugin> create_plugin(std::string_view id);
// The same with the error handed back instead of logged.
std::unique_ptr<dsp::Plugin> try_create_plugin(std::string_view id, Vst3Error* error);

// The plug-in's descriptor, valid for the rest of the run, or none.
const dsp::PluginDescriptor* descriptor(std::string_view id);
// The same with the reason when there is none: NotFound for a text that is
// no VST3 id or an id nobody lists, the load or creation error the first
// time a listed plug-in fails, "failed before" afterwards. No log.
tl::expected<const dsp::PluginDescriptor*, Vst3Error> find_descriptor(std::string_view id);

// The installed plug-ins; the first call scans the search folders.
std::vector<Vst3PluginInfo> plugins();
// The list when a scan has run in this run; never scans.
std::optional<std::vector<Vst3PluginInfo>> cached_plugins();
// Forgets the list and the failed ids and scans again.
std::vector<Vst3PluginInfo> rescan();

// Unloads the modules nothing uses any more (at most once per process).
void shutdown();

}  // namespace ostrel::vst3_host
