/*
 * Finds VST3 bundles on disk, lists the audio effect classes in them and builds the parameter
 * descriptors the host works with. A process-wide registry behind one mutex holds the scan result,
 * the finished descriptors and the ids that failed. The first request that needs the list triggers
 * the scan, and describe() then loads the module with the lock released before it stores a
 * descriptor. Descriptors stay in place once made, so pointers to them remain valid across a
 * rescan.
 */
#include "ostrel/vst3_host/registry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "ostrel/platform/log.hpp"
#include "ostrel/plugin_files/plugin_files.hpp"

namespace ostrel::vst3_host {

namespace fs = std::filesystem;
namespace {
constexpr const char* kRegistryTarget = "ostrel_vst3_host::registry";

// Changes the letters A to Z alone, so the bytes of multi-byte UTF-8 characters pass through
// intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string lower_utf8(std::string_view text) {
  // The full Unicode lower-case mapping of the root locale, so names in any
  // script sort alike whatever their letters' case.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules, for
  // example, would turn "I" into a dotless letter.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// --- folders and bundles -------------------------------------------------------

std::vector<fs::path> vst3_search_paths() {
  std::vector<fs::path> roots;
  // An empty HOME is skipped as well, since it would yield a .vst3 folder relative to the working
  // directory.
  if (const char* home = std::getenv("HOME"); home && *home) roots.push_back(fs::path(home) / ".vst3");
  roots.emplace_back("/usr/lib/vst3");
  roots.emplace_back("/usr/local/lib/vst3");
  if (const char* list = std::getenv("VST3_PATH"))
    for (auto& p : plugin_files::split_path_list(list)) roots.push_back(std::move(p));
  return roots;
}

std::vector<fs::path> find_vst3_bundles(const std::vector<fs::path>& roots) {
  return plugin_files::find_plugin_files(roots, "vst3");
}

// Returns the shared library to load for a bundle. A plain file is its own library; for a folder
// Foo.vst3 it is Contents/x86_64-linux/Foo.so. If that name is absent, another .so file in the
// same folder is used, and without one the result is empty.
std::optional<fs::path> bundle_library_path(const fs::path& bundle) {
  std::error_code ec;
  const auto st = fs::status(bundle, ec);
  if (ec) return std::nullopt;
  if (fs::is_regular_file(st)) return bundle;
  if (!fs::is_directory(st)) return std::nullopt;
  fs::path name = bundle;
  while (!name.empty() && name.filename().empty()) name = name.parent_path();
  const std::string file = name.filename().string();
  if (file.empty()) return std::nullopt;
  const auto dot = file.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? file : file.substr(0, dot);
  const fs::path code = bundle / "Contents" / "x86_64-linux";
  const fs::path candidate = code / (stem + ".so");
  if (fs::is_regular_file(candidate, ec)) return candidate;
  std::vector<fs::path> found;
  for (auto it = fs::directory_iterator(code, ec); !ec && it != fs::directory_iterator() && found.size() < 64;
       it.increment(ec)) {
    std::error_code e2;
    // is_regular_file() follows links, so links have to be ruled out first.
    if (it->is_symlink(e2) || e2) continue;
    if (!it->is_regular_file(e2) || e2) continue;
    const std::string n = it->path().filename().string();
    const auto d = n.rfind('.');
    if (d == std::string::npos || d == 0 || ascii_lower(n.substr(d + 1)) != "so") continue;
    found.push_back(it->path());
  }
  if (found.empty()) return std::nullopt;
  // Directory order is unspecified, so taking the smallest path makes the choice repeatable.
  return *std::min_element(found.begin(), found.end());
}

// --- class listing ---------------------------------------------------------

dsp::PluginCategory vst3_category_from_sub_categories(const std::vector<std::string>& entries) {
  using C = dsp::PluginCategory;
  if (entries.empty()) return C::Other;
  std::vector<std::string> lower;
  for (const auto& e : entries) lower.push_back(ascii_lower(e));
  // Instrument counts in first place alone. The effect names below match anywhere, and the order
  // of the tests decides: Fx, Delay, Reverb gives Reverb, because reverb is tested before delay.
  if (lower[0] == "instrument") return C::Instrument;
  auto any = [&](std::initializer_list<const char*> names) {
    for (const auto& e : lower)
      for (const char* n : names)
        if (e == n) return true;
    return false;
  };
  if (any({"filter", "eq"})) return C::Eq;
  if (any({"dynamics"})) return C::Dynamics;
  if (any({"reverb"})) return C::Reverb;
  if (any({"delay"})) return C::Delay;
  if (any({"modulation"})) return C::Modulation;
  if (any({"distortion"})) return C::Harmonic;
  if (any({"pitch shift"})) return C::PitchShift;
  return C::Other;
}

std::vector<Vst3PluginInfo> list_classes(const std::vector<Vst3ClassRecord>& records, const fs::path& bundle) {
  std::vector<Vst3PluginInfo> out;
  for (const auto& r : records) {
    if (r.category != ffi::kAudioEffectClass) continue;
    Vst3PluginInfo info;
    // Plug-in ids spell the class id in the COM byte order on every system.
    info.class_id = hex_id(ffi::com_order(r.class_id));
    info.id = std::string(kIdPrefix) + info.class_id;
    info.name = r.name.empty() ? "VST3 plugin" : r.name;
    info.vendor = r.vendor;
    info.version = r.version;
    info.sdk_version = r.sdk_version;
    std::string_view rest = r.sub_categories;
    // Splits at each bar, trims the pieces and drops empty ones, so "Fx|Delay| " gives Fx and
    // Delay. The list stops at 32 entries.
    while (info.sub_categories.size() < 32) {
      const auto bar = rest.find('|');
      std::string piece = trim(rest.substr(0, bar));
      if (!piece.empty()) info.sub_categories.push_back(std::move(piece));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    info.is_instrument = !info.sub_categories.empty() && ascii_lower(info.sub_categories[0]) == "instrument";
    info.category = vst3_category_from_sub_categories(info.sub_categories);
    info.path = bundle.string();
    out.push_back(std::move(info));
  }
  return out;
}

// --- parameters ----------------------------------------------------------------

HostedParam param_info_from_vst3(ffi::IEditController* c, const Vst3ParamRecord& r) {
  // The step count picks the form: 1 is a toggle, 2 to 128 a choice with labels, and anything else
  // a continuous range. Without a controller, or with a range that does not rise, a continuous
  // parameter falls back to 0..1.
  HostedParam hp;
  hp.id = std::to_string(r.id);
  hp.name = r.title.empty() ? fmt::format("Param {}", r.id) : r.title;
  auto& info = hp.info;
  info.taper = dsp::ParamTaper::Linear;
  auto round_half_away = [](double v) { return static_cast<float>(std::round(v)); };
  if (r.step_count == 1) {
    info.unit = dsp::ParamUnit::Toggle;
    info.min = 0;
    info.max = 1;
    info.default_value = round_half_away(r.default_normalized);
  } else if (r.step_count >= 2 && r.step_count <= 128) {
    info.unit = dsp::ParamUnit::Choice;
    info.min = 0;
    info.max = static_cast<float>(r.step_count);
    info.default_value = round_half_away(r.default_normalized * r.step_count);
    // There is one label more than there are steps: a step_count of 3 gives four, read at 0, 1/3,
    // 2/3 and 1. A missing label becomes its number.
    for (std::uint32_t i = 0; i <= r.step_count; ++i) {
      std::string text;
      if (c != nullptr) {
        ffi::String128 buf{};
        const double v = std::clamp(static_cast<double>(i) / r.step_count, 0.0, 1.0);
        if (c->getParamStringByValue(r.id, v, buf) == ffi::kResultOk) text = text_from_string128(buf);
      }
      hp.choice_texts.push_back(text.empty() ? std::to_string(i) : text);
    }
  } else {
    const std::string u = ascii_lower(trim(r.units));
    using U = dsp::ParamUnit;
    U unit = U::None;
    if (u == "db") unit = U::Db;
    else if (u == "hz") unit = U::Hz;
    else if (u == "ms") unit = U::Ms;
    else if (u == "%") unit = U::Percent;
    else if (u == "st" || u == "semi" || u == "semitones") unit = U::Semitones;
    else if (u == "ct" || u == "cent" || u == "cents") unit = U::Cents;
    else if (u == "s" || u == "sec" || u == "secs" || u == "seconds") unit = U::Seconds;
    info.unit = unit;
    double lo = 0, hi = 0;
    bool usable = false;
    if (c != nullptr) {
      lo = c->normalizedParamToPlain(r.id, 0.0);
      hi = c->normalizedParamToPlain(r.id, 1.0);
      const float flo = static_cast<float>(lo), fhi = static_cast<float>(hi);
      // The range is checked again as float, because two close doubles can narrow to the same
      // float.
      usable = std::isfinite(lo) && std::isfinite(hi) && hi > lo && std::isfinite(flo) && std::isfinite(fhi) && fhi > flo;
    }
    if (!usable) {
      info.min = 0;
      info.max = 1;
      info.default_value = static_cast<float>(r.default_normalized);
    } else {
      info.min = static_cast<float>(lo);
      info.max = static_cast<float>(hi);
      const double d = c->normalizedParamToPlain(r.id, std::clamp(r.default_normalized, 0.0, 1.0));
      info.default_value = std::isfinite(d) ? static_cast<float>(std::clamp(d, lo, hi)) : info.min;
      if (lo > 0) {
        const double mid = c->normalizedParamToPlain(r.id, 0.5);
        const double g = std::sqrt(lo * hi);
        // A midpoint near the geometric mean marks a logarithmic curve: for 20 to 20000 that is
        // about 632, far from the average of 10010. In a narrow range such as 1 to 1.01 the two
        // means nearly coincide, so the second test keeps the taper linear.
        if (std::isfinite(mid) && std::fabs(mid - g) <= 0.01 * g && std::fabs(mid - (lo + hi) / 2) > 0.01 * (hi - lo))
          info.taper = dsp::ParamTaper::Log;
      }
    }
  }
  return hp;
}

// --- scan and describe -----------------------------------------------------------

std::vector<Vst3PluginInfo> scan(const std::vector<fs::path>& roots) {
  std::vector<Vst3PluginInfo> result;
  std::set<std::string> ids;
  for (const auto& bundle : find_vst3_bundles(roots)) {
    auto module = module_thread_call(bundle);
    if (!module) {
      platform::log_warn(kRegistryTarget, module.error().text());
      continue;
    }
    // The first bundle to offer an id wins; later duplicates are dropped.
    for (auto& info : list_classes(read_factory_classes(**module), bundle))
      if (ids.insert(info.id).second) result.push_back(std::move(info));
  }
  // Each name is lower-cased once and sorted with its index, so equal names keep the order in
  // which they were found.
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < result.size(); ++i) keys.emplace_back(lower_utf8(result[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Vst3PluginInfo> sorted;
  for (auto& k : keys) sorted.push_back(std::move(result[k.second]));
  return sorted;
}

namespace {

// A hosted descriptor with its storage; allocated once, never freed.
struct HostedDescriptor {
  std::string id, name, short_name;
  std::deque<HostedParam> params;
  std::vector<dsp::ParamInfo> infos;
  dsp::PluginDescriptor descriptor;
};

// The lock guards the other members. An empty plugins optional means no scan has run, while an
// empty list means a scan found nothing. A rescan clears failed_ids but leaves descriptors alone,
// since callers hold pointers to them.
struct Registry {
  std::mutex lock;
  std::optional<std::vector<Vst3PluginInfo>> plugins;
  std::map<std::string, const dsp::PluginDescriptor*, std::less<>> descriptors;
  std::set<std::string, std::less<>> failed_ids;
};

Registry& registry() {
  // Allocated and not deleted, so it stays usable while static objects are destroyed at exit.
  static Registry* r = new Registry;
  return *r;
}

// The caller must hold r.lock, and the reference lasts just until a rescan resets the list.
const std::vector<Vst3PluginInfo>& ensure_scanned(Registry& r) {
  if (!r.plugins) r.plugins = scan(vst3_search_paths());
  return *r.plugins;
}

// Counts characters by skipping UTF-8 continuation bytes, so a cut does not split one: eight
// characters of "Équalizer" are nine bytes.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace

// Creates a new instance on each successful call, but builds the descriptor for an id once. A
// failed load is remembered, and later calls fail at once until rescan() clears the record.
tl::expected<Described, Vst3Error> describe(std::string_view id) {
  const auto cid = parse_id(id);
  if (!cid) return tl::unexpected(Vst3Error::not_found(std::string(id)));
  auto& r = registry();
  std::unique_lock lk(r.lock);
  if (r.failed_ids.count(id)) return tl::unexpected(Vst3Error::create(std::string(id), "failed before"));
  const auto& list = ensure_scanned(r);
  const auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
  if (it == list.end()) return tl::unexpected(Vst3Error::not_found(std::string(id)));
  // Copied, because a rescan on another thread can replace the list while the lock is released.
  const Vst3PluginInfo entry = *it;
  lk.unlock();

  tl::expected<std::unique_ptr<Vst3Instance>, Vst3Error> inst = tl::unexpected(Vst3Error{});
  auto module = module_thread_call(entry.path);
  if (module)
    inst = instantiate(*module, ffi::com_order(*cid));
  else
    inst = tl::unexpected(module.error());

  lk.lock();
  if (!inst) {
    r.failed_ids.insert(std::string(id));
    return tl::unexpected(inst.error());
  }
  // Another caller may have stored a descriptor while the lock was released. Reusing it gives each
  // id a single address.
  if (auto d = r.descriptors.find(id); d != r.descriptors.end()) return Described{std::move(*inst), d->second};
  auto* hd = new HostedDescriptor;
  hd->id = std::string(id);
  hd->name = entry.name;
  hd->short_name = first_chars(entry.name, 8);
  for (const auto& rec : read_param_records(**inst)) {
    if (rec.flags & (ffi::kParamIsReadOnly | ffi::kParamIsHidden | ffi::kParamIsBypass)) continue;
    hd->params.push_back(param_info_from_vst3((*inst)->controller.get(), rec));
  }
  // Runs once hd->params is complete, so the strings and choices that each info refers to are
  // already in their final place.
  for (auto& p : hd->params) {
    for (auto& t : p.choice_texts) p.choices.push_back(t);
    p.info.id = p.id;
    p.info.name = p.name;
    p.info.choices = p.choices;
    hd->infos.push_back(p.info);
  }
  hd->descriptor.id = hd->id;
  hd->descriptor.name = hd->name;
  hd->descriptor.short_name = hd->short_name;
  hd->descriptor.params = hd->infos;
  hd->descriptor.category = entry.category;
  hd->descriptor.is_instrument = entry.is_instrument;
  r.descriptors.emplace(hd->id, &hd->descriptor);
  return Described{std::move(*inst), &hd->descriptor};
}

// --- public operations that live on the registry ----------------------------------

const dsp::PluginDescriptor* descriptor(std::string_view id) {
  auto found = find_descriptor(id);
  return found ? *found : nullptr;
}

// A stored descriptor is returned without loading anything. Otherwise describe() does the work,
// and the instance it creates is released again. The inner scope matters: describe() takes the
// same non-recursive mutex.
tl::expected<const dsp::PluginDescriptor*, Vst3Error> find_descriptor(std::string_view id) {
  if (!parse_id(id)) return tl::unexpected(Vst3Error::not_found(std::string(id)));
  auto& r = registry();
  {
    std::lock_guard lk(r.lock);
    if (auto d = r.descriptors.find(id); d != r.descriptors.end()) return d->second;
    if (r.failed_ids.count(id)) return tl::unexpected(Vst3Error::create(std::string(id), "failed before"));
  }
  auto d = describe(id);
  if (!d) return tl::unexpected(std::move(d.error()));
  const auto* desc = d->descriptor;
  d->instance.reset();
  return desc;
}

std::vector<Vst3PluginInfo> plugins() {
  auto& r = registry();
  std::lock_guard lk(r.lock);
  return ensure_scanned(r);
}

// Does not start a scan; the result is empty until one has run.
std::optional<std::vector<Vst3PluginInfo>> cached_plugins() {
  auto& r = registry();
  std::lock_guard lk(r.lock);
  return r.plugins;
}

// Forgetting the failures gives plug-ins that were repaired or installed since then another
// chance.
std::vector<Vst3PluginInfo> rescan() {
  auto& r = registry();
  std::lock_guard lk(r.lock);
  r.plugins.reset();
  r.failed_ids.clear();
  return ensure_scanned(r);
}

}  // namespace ostrel::vst3_host
