/*
 * Turns the CLAP files found on disk into a sorted list of plug-in records, and turns an id from
 * that list into a live instance paired with a lasting descriptor. scan lists each file through
 * list_clap_file, drops repeated ids and sorts by name; describe looks the id up in the list held
 * by the shared ClapRegistry, scanning first when there is none. The registry lock guards the
 * list, the stored descriptors and the failed ids, and describe lets go of it while the plug-in
 * loads.
 */
#include "ostrel/clap_host/registry.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <unordered_set>

#include "ostrel/clap_host/clap_host.hpp"
#include "ostrel/clap_host/params.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/plugin_files/plugin_files.hpp"
#include "registry_state.hpp"

namespace ostrel::clap_host {

namespace {

// Folds A to Z alone, so the result does not depend on the locale; bytes of 0x80 and above must
// match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

struct CategoryGroup {
  std::vector<std::string_view> words;
  dsp::PluginCategory category;
};

const std::array<CategoryGroup, 8>& category_groups() {
  using C = dsp::PluginCategory;
  // The order of the groups is their precedence in clap_feature_category, so moving a row can
  // change a plug-in's category.
  static const std::array<CategoryGroup, 8> groups{{
      {{"instrument", "synthesizer", "sampler", "drum", "drum-machine"}, C::Instrument},
      {{"equalizer", "filter"}, C::Eq},
      {{"compressor", "limiter", "expander", "gate", "de-esser", "transient-shaper"}, C::Dynamics},
      {{"reverb"}, C::Reverb},
      {{"delay"}, C::Delay},
      {{"chorus", "flanger", "phaser", "tremolo"}, C::Modulation},
      {{"distortion"}, C::Harmonic},
      {{"pitch-shifter", "pitch-correction"}, C::PitchShift},
  }};
  return groups;
}

// A hosted descriptor with the texts and parameters it points into. Made
// once per described id and never freed: references stay valid for the run.
struct StoredDescriptor {
  std::string id;
  std::string name;
  std::string short_name;
  std::unique_ptr<ClapParamTable> params;
  dsp::PluginDescriptor descriptor;
};

// The texts are copied into the heap record first and the descriptor is then pointed at those
// copies, because the caller's info is a local that goes away. The record must not move
// afterwards.
const dsp::PluginDescriptor* store_descriptor(const ClapPluginInfo& info, const ClapInstance& instance) {
  auto* stored = new StoredDescriptor;
  stored->id = info.id;
  stored->name = info.name;
  stored->short_name = clap_short_name(info.name);
  stored->params = clap_param_infos(instance, read_clap_params(instance));
  stored->descriptor.id = stored->id;
  stored->descriptor.name = stored->name;
  stored->descriptor.short_name = stored->short_name;
  if (stored->params) stored->descriptor.params = stored->params->infos;
  stored->descriptor.category = info.category;
  stored->descriptor.is_instrument = info.is_instrument;
  stored->descriptor.flags = 0;
  return &stored->descriptor;
}

}  // namespace

namespace detail {

ClapRegistry& registry() {
  static auto* r = new ClapRegistry;  // kept for the life of the process
  return *r;
}

const std::vector<ClapPluginInfo>& ensure_scanned(ClapRegistry& r) {
  // An empty list still counts as scanned, so finding no plug-ins does not cause a new scan on
  // every call.
  if (!r.plugins) r.plugins = scan(plugin_files::clap_search_paths());
  return *r.plugins;
}

}  // namespace detail

dsp::PluginCategory clap_feature_category(const std::vector<std::string>& features) {
  // Groups are the outer loop, so group order beats the plug-in's own feature order: {"delay",
  // "equalizer"} gives Eq, not Delay.
  for (const auto& group : category_groups()) {
    for (const auto& feature : features) {
      for (std::string_view word : group.words)
        if (ascii_iequal(feature, word)) return group.category;
    }
  }
  return dsp::PluginCategory::Other;
}

// Narrower than the Instrument category: a plug-in listing just "synthesizer" gets that category
// but returns false here.
bool clap_features_instrument(const std::vector<std::string>& features) {
  return std::any_of(features.begin(), features.end(),
                     [](const std::string& f) { return ascii_iequal(f, "instrument"); });
}

// Cuts after eight UTF-8 code points, not bytes, so a character is not split: "Überklang" becomes
// "Überklan", which is nine bytes long. Bytes of the form 10xxxxxx continue the character before
// them.
std::string clap_short_name(std::string_view name) {
  std::size_t end = 0;
  for (int chars = 0; end < name.size() && chars < 8; ++chars) {
    ++end;
    while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(name.substr(0, end));
}

std::string clap_sort_key(std::string_view name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  // The root locale keeps the order the same for every user; Turkish rules, for one, would lower
  // "I" to a dotless i.
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

tl::expected<std::vector<ClapPluginInfo>, ClapError> list_clap_file(const std::filesystem::path& path) {
  auto library = load_clap_library(path.string());
  if (!library) return tl::unexpected(library.error());
  std::vector<ClapPluginInfo> out;
  for (auto& d : list_clap_descriptors(**library)) {
    ClapPluginInfo info;
    // Must come before the move of d.id on the next line, which leaves that string unspecified.
    info.id = "clap:" + d.id;
    info.plugin_id = std::move(d.id);
    info.name = std::move(d.name);
    info.vendor = std::move(d.vendor);
    info.version = std::move(d.version);
    info.description = std::move(d.description);
    info.features = std::move(d.features);
    info.category = clap_feature_category(info.features);
    info.is_instrument = clap_features_instrument(info.features);
    info.path = path;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<ClapPluginInfo> scan(const std::vector<std::filesystem::path>& roots) {
  std::vector<ClapPluginInfo> list;
  std::unordered_set<std::string> ids;
  for (const auto& path : plugin_files::find_plugin_files(roots, "clap")) {
    auto entries = list_clap_file(path);
    if (!entries) {
      platform::log_warn(kRegistryLogTarget, entries.error().to_string());
      continue;
    }
    // The first file to offer an id wins; later duplicates are dropped, so the order of the found
    // files matters.
    for (auto& e : *entries)
      if (ids.insert(e.id).second) list.push_back(std::move(e));
  }
  // Each key is computed once and carries its index in list, which spares a Unicode conversion per
  // comparison. The stable sort compares keys alone, so names differing just in case stay in the
  // order they were found.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(clap_sort_key(list[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ClapPluginInfo> sorted;
  sorted.reserve(list.size());
  for (const auto& k : keys) sorted.push_back(std::move(list[k.second]));
  return sorted;
}

tl::expected<DescribedPlugin, ClapError> describe(std::string_view id) {
  const auto factory_id = strip_id(id);
  if (!factory_id) return tl::unexpected(ClapError::not_found(std::string(id)));
  auto& r = detail::registry();
  ClapPluginInfo entry;
  {
    std::lock_guard lock(r.lock);
    // A failed id is refused for as long as it stays in this set, without loading its library
    // again.
    if (r.failed.contains(id)) return tl::unexpected(ClapError::create(std::string(*factory_id), "failed before"));
    const auto& list = detail::ensure_scanned(r);
    auto it = std::find_if(list.begin(), list.end(), [&](const ClapPluginInfo& p) { return p.id == id; });
    if (it == list.end()) return tl::unexpected(ClapError::not_found(std::string(id)));
    // Copied because the reference into the list may not be used once the lock is released.
    entry = *it;
  }
  // Loading and initialising may be slow: other callers may list meanwhile.
  tl::expected<ClapInstance, ClapError> instance = [&]() -> tl::expected<ClapInstance, ClapError> {
    auto library = load_clap_library(entry.path.string());
    if (!library) return tl::unexpected(library.error());
    return create_clap_instance(*library, *factory_id);
  }();

  std::lock_guard lock(r.lock);
  if (!instance) {
    // Covers both a library that does not load and an instance that cannot be created.
    r.failed.emplace(id);
    return tl::unexpected(instance.error());
  }
  const dsp::PluginDescriptor* descriptor = nullptr;
  // Looked up again under the lock: an earlier call, or another thread during the unlocked load,
  // may have stored this id already. Reusing that record gives every caller the same pointer for
  // an id.
  if (auto it = r.descriptors.find(id); it != r.descriptors.end()) {
    descriptor = it->second;
  } else {
    // Reads the parameters from the instance, so it has to run before the instance is moved into
    // the result.
    descriptor = store_descriptor(entry, *instance);
    r.descriptors.emplace(std::string(id), descriptor);
  }
  return DescribedPlugin{std::move(*instance), descriptor};
}

}  // namespace ostrel::clap_host
