// Loaded CLAP libraries, their factories' plug-in lists, and instances: made
// with our host record, torn down in the order CLAP requires.
#include "ostrel/clap_host/lib.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "ostrel/clap_host/host.hpp"
#include "ostrel/platform/utf8.hpp"
#include "ostrel/plugin_files/plugin_files.hpp"

namespace ostrel::clap_host {
namespace {

// Reported changes are written from the audio thread without a lock.
static_assert(std::atomic<double>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free);

// Held for the whole of load_clap_library, so two threads asking for the same library cannot both
// run its init; the second waits and then finds the cached entry.
std::mutex g_cache_lock;
// Only successful loads are added and nothing removes an entry, so a cached library keeps one
// reference here and stays mapped after its last instance is gone. Because the map is not
// destroyed at exit, no plug-in code runs from static destructors on its account.
std::map<std::string, ClapLibraryRef>& clap_library_cache() {
  static auto* cache = new std::map<std::string, ClapLibraryRef>();  // kept for the life of the process
  return *cache;
}

std::string decode(const char* text) { return text ? platform::lossy_utf8(text) : std::string(); }

std::string loader_error(const char* fallback) {
  const char* e = ::dlerror();
  return e ? std::string(e) : std::string(fallback);
}

}  // namespace

// The entry is set only once init has succeeded, so deinit is called only to match an init. It has
// to come before dlclose, which may unmap the code it points to.
ClapLibrary::~ClapLibrary() {
  if (entry && entry->deinit) entry->deinit();
  if (module) ::dlclose(module);
}

// Normalises the spelling of a path without touching the file system: repeated and trailing
// slashes and inner "." parts go, while ".." and symbolic links stay as they are. For example
// "./a//b/./c/" becomes "./a/b/c", so both spellings share one cache entry.
std::string library_cache_key(std::string_view path) {
  std::string key;
  if (!path.empty() && path.front() == '/') key = "/";
  std::size_t i = 0;
  bool first = true;
  // The bound includes path.size(), so an empty path or a trailing slash gives one last empty
  // part, which is skipped; substr still accepts that position.
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    // "." counts only at the start, as a relative path's anchor.
    if (!part.empty() && !(part == "." && !first)) {
      if (!key.empty() && key.back() != '/') key += '/';
      key += part;
      first = false;
    } else if (!part.empty()) {
      first = false;
    }
    i = j + 1;
  }
  return key;
}

tl::expected<ClapLibraryRef, ClapError> load_clap_library(const std::string& path) {
  std::lock_guard cache_lock(g_cache_lock);
  const std::string key = library_cache_key(path);
  auto& cache = clap_library_cache();
  // A hit returns before the file system or the loader is consulted. Failures are not stored, so a
  // later call with the same path tries everything again.
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto fail = [&](std::string message) { return tl::unexpected(ClapError::load(path, std::move(message))); };

  if (path.find('\0') != std::string::npos) return fail("interior zero element in parameter");
  const auto file = plugin_files::clap_library_file(path);
  if (!file) return fail("no loadable binary");
  ::dlerror();
  // RTLD_NOW makes an unresolved symbol fail here instead of at some later call. RTLD_LOCAL keeps
  // this module's symbols, clap_entry among them, from being used to resolve those of other
  // modules.
  void* module = ::dlopen(file->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return fail(loader_error("dlopen failed, but system did not report the error"));
  // From here on every failure unloads the module again; the library record
  // does that (and calls deinit only once init has succeeded).
  auto library = std::make_shared<ClapLibrary>();
  library->module = module;

  ::dlerror();
  void* symbol = ::dlsym(module, "clap_entry");
  // A null result from dlsym is not by itself an error, so dlerror, cleared just before, decides
  // whether the lookup failed; a symbol that exists but is null is handled separately.
  if (const char* e = ::dlerror())
    return fail("not a CLAP plugin: " + std::string(e));
  if (!symbol) return fail("null clap_entry");
  const auto* entry = static_cast<const ffi::clap_plugin_entry*>(symbol);
  if (entry->clap_version.major == 0)
    return fail("unsupported CLAP version " + std::to_string(entry->clap_version.major) + "." +
                std::to_string(entry->clap_version.minor));
  if (!entry->init || !entry->get_factory) return fail("incomplete clap_entry");
  // The entry's init receives the path the caller gave, as UTF-8, and not the file name passed to
  // dlopen.
  const std::string text = platform::lossy_utf8(path);
  if (text.find('\0') != std::string::npos) return fail("path contains NUL");
  if (!entry->init(text.c_str())) return fail("clap_entry.init failed");
  // Must stay after the init check: a failed init must not be followed by deinit. A missing
  // factory below, on the other hand, now gets deinit and then dlclose when the record is dropped.
  library->entry = entry;  // deinit from now on
  const auto* factory = static_cast<const ffi::clap_plugin_factory*>(entry->get_factory(ffi::CLAP_PLUGIN_FACTORY_ID));
  if (!factory) return fail("no plugin factory");
  library->factory = factory;
  cache.emplace(key, library);
  return library;
}

// Returns copies of the descriptor texts. Entries without a usable id are skipped, so a position
// in the result need not be the factory's index; instances are created by id.
std::vector<ClapDescriptorInfo> list_clap_descriptors(const ClapLibrary& library) {
  std::vector<ClapDescriptorInfo> out;
  const auto* f = library.factory;
  if (!f || !f->get_plugin_count || !f->get_plugin_descriptor) return out;
  // The count comes from the plug-in, so it is capped before it drives the loop.
  const std::uint32_t count = std::min<std::uint32_t>(f->get_plugin_count(f), kMaxDescriptors);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto* d = f->get_plugin_descriptor(f, i);
    if (!d || !d->id) continue;
    ClapDescriptorInfo info;
    info.id = decode(d->id);
    if (info.id.empty()) continue;
    info.name = d->name ? decode(d->name) : info.id;
    info.vendor = decode(d->vendor);
    info.version = decode(d->version);
    info.description = decode(d->description);
    // The feature list ends with a null pointer; the cap ends the walk after kMaxFeatures entries
    // even when no terminator has turned up.
    if (d->features)
      for (std::size_t k = 0; k < kMaxFeatures && d->features[k]; ++k) info.features.push_back(decode(d->features[k]));
    out.push_back(std::move(info));
  }
  return out;
}

ClapInstance::ClapInstance() = default;
ClapInstance::ClapInstance(ClapInstance&& o) noexcept { *this = std::move(o); }
// The target's own plug-in is torn down first. Exchanging the pointers and flags leaves the source
// with nothing to stop or destroy, so its destructor does not touch the moved plug-in. The host
// record lives on the heap, so the address the plug-in was given stays valid across the move.
ClapInstance& ClapInstance::operator=(ClapInstance&& o) noexcept {
  if (this == &o) return *this;
  destroy_clap_instance(*this);
  in_events = std::move(o.in_events);
  in_event_count = std::exchange(o.in_event_count, 0);
  out_param_events = std::move(o.out_param_events);
  editor = std::move(o.editor);
  host = std::move(o.host);
  host_state = std::move(o.host_state);
  library = std::move(o.library);
  plugin = std::exchange(o.plugin, nullptr);
  params = std::exchange(o.params, nullptr);
  audio_ports = std::exchange(o.audio_ports, nullptr);
  latency = std::exchange(o.latency, nullptr);
  note_ports = std::exchange(o.note_ports, nullptr);
  state = std::exchange(o.state, nullptr);
  activated_max_frames = std::exchange(o.activated_max_frames, 0);
  active = std::exchange(o.active, false);
  processing = std::exchange(o.processing, false);
  created = std::exchange(o.created, false);
  return *this;
}
ClapInstance::~ClapInstance() { destroy_clap_instance(*this); }

tl::expected<ClapInstance, ClapError> create_clap_instance(const ClapLibraryRef& library, std::string_view id) {
  auto fail = [&](std::string message) { return tl::unexpected(ClapError::create(std::string(id), std::move(message))); };
  const auto* f = library ? library->factory : nullptr;
  if (!f || !f->create_plugin) return fail("factory cannot create plugins");
  // The factory takes a C string, so an id with an embedded NUL would be cut short there and could
  // match a different plug-in.
  if (id.find('\0') != std::string_view::npos) return fail("id contains NUL");
  const std::string c_id(id);

  auto state = std::make_shared<ClapHostState>();
  auto host = std::make_unique<ffi::clap_host>();
  // The record gets a raw pointer to the state, so the instance has to keep host_state alive for
  // as long as the plug-in can call the host.
  fill_host_record(*host, state.get());
  const ffi::clap_plugin* plugin = f->create_plugin(f, host.get(), c_id.c_str());
  if (!plugin) return fail("factory returned no instance");

  // Filled in before init is called, so that a failing init returns through the destructor of this
  // instance, which destroys the plug-in and then frees the host record.
  ClapInstance instance;
  instance.in_events = std::make_unique<std::array<ClapEventSlot, kEventCapacity>>();
  instance.out_param_events = std::make_unique<ParamChangeList>();
  instance.editor = std::make_shared<ClapEditorShared>(state);
  instance.host = std::move(host);
  instance.host_state = state;
  instance.library = library;
  instance.plugin = plugin;
  instance.created = true;
  if (!plugin->init || !plugin->init(plugin)) return fail("plugin init failed");  // drop destroys it

  // CLAP forbids get_extension before init, hence the place of these queries. An extension the
  // plug-in lacks comes back as null, and the users of these fields test for that.
  auto ext = [&](const char* name) { return plugin->get_extension ? plugin->get_extension(plugin, name) : nullptr; };
  instance.params = static_cast<const ffi::clap_plugin_params*>(ext(ffi::CLAP_EXT_PARAMS));
  instance.audio_ports = static_cast<const ffi::clap_plugin_audio_ports*>(ext(ffi::CLAP_EXT_AUDIO_PORTS));
  instance.latency = static_cast<const ffi::clap_plugin_latency*>(ext(ffi::CLAP_EXT_LATENCY));
  instance.note_ports = static_cast<const ffi::clap_plugin_note_ports*>(ext(ffi::CLAP_EXT_NOTE_PORTS));
  instance.state = static_cast<const ffi::clap_plugin_state*>(ext(ffi::CLAP_EXT_STATE));
  const auto* gui = static_cast<const ffi::clap_plugin_gui*>(ext(ffi::CLAP_EXT_GUI));
  const auto* timer = static_cast<const ffi::clap_plugin_timer_support*>(ext(ffi::CLAP_EXT_TIMER_SUPPORT));
  const auto* posix_fd = static_cast<const ffi::clap_plugin_posix_fd_support*>(ext(ffi::CLAP_EXT_POSIX_FD_SUPPORT));

  // Replaces the first editor record only now that init has succeeded, so alive is set together
  // with pointers that can be used.
  auto editor = std::make_shared<ClapEditorShared>(state);
  editor->plugin = plugin;
  editor->gui = gui;
  editor->state = instance.state;
  editor->timer = timer;
  editor->posix_fd = posix_fd;
  editor->alive = true;
  instance.editor = std::move(editor);
  return instance;
}

// Walks CLAP's states backwards: GUI, stop_processing, deactivate, destroy. Each flag is cleared
// as its step is done, so a second call, as from the destructor after an explicit teardown,
// repeats none of them.
void destroy_clap_instance(ClapInstance& instance) {
  if (instance.editor) {
    // UI and state handles may share this record and outlive the instance. Clearing alive under
    // the lock tells them the plug-in is gone before it is destroyed below.
    std::lock_guard lock(instance.editor->lock);
    ClapEditorShared& e = *instance.editor;
    if (e.gui_created) {
      if (e.alive && e.gui && e.gui->destroy) e.gui->destroy(e.plugin);
      e.gui_created = false;
      e.shown = false;
    }
    e.window.reset();
    e.alive = false;
  }
  const ffi::clap_plugin* p = instance.plugin;
  if (instance.processing) {
    if (p && p->stop_processing) p->stop_processing(p);
    instance.processing = false;
  }
  if (instance.active) {
    if (p && p->deactivate) p->deactivate(p);
    instance.active = false;
  }
  if (instance.created) {
    if (p && p->destroy) p->destroy(p);
    instance.created = false;
  }
  instance.plugin = nullptr;
  instance.editor.reset();
  instance.in_events.reset();
  instance.out_param_events.reset();
  // The host record and its state go only after the plug-in's destroy, which may still call back
  // into the host. The library goes last because the plug-in's code lives in it.
  instance.host.reset();
  instance.host_state.reset();
  instance.library.reset();
}

// --- host state

void ClapHostState::install_param_slots(const std::vector<ffi::clap_id>& ids) {
  // Slots are sorted by id for the binary search in record_param_change, and duplicates are
  // merged: ids 7, 3, 7 give two slots, 3 and 7. No lock is taken, so this must be finished before
  // changes are recorded.
  std::vector<ffi::clap_id> sorted(ids);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  slots_ = std::make_unique<ParamChangeSlot[]>(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) slots_[i].id = sorted[i];
  slot_count_ = sorted.size();
}

// Called while audio is processed, so it neither locks nor allocates. It finds the first slot
// whose id is not below the wanted one: for 7 among 3, 7, 9 it settles on index 1. An id without a
// slot returns false and is dropped.
bool ClapHostState::record_param_change(ffi::clap_id id, double value) noexcept {
  std::size_t lo = 0, hi = slot_count_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (slots_[mid].id < id) lo = mid + 1;
    else hi = mid;
  }
  if (lo >= slot_count_ || slots_[lo].id != id) return false;
  ParamChangeSlot& slot = slots_[lo];
  slot.value.store(value, std::memory_order_release);
  // A slot already waiting keeps its place in the order.
  if (slot.order.load(std::memory_order_relaxed) == 0) {
    std::uint64_t expected = 0;
    // An order of 0 means nothing is waiting; the + 1 keeps the first ticket of a clock at 0 from
    // being 0. The exchange succeeds only if the slot is still empty, so an earlier ticket is not
    // replaced.
    const std::uint64_t tick = change_clock_.fetch_add(1, std::memory_order_relaxed) + 1;
    slot.order.compare_exchange_strong(expected, tick, std::memory_order_release, std::memory_order_relaxed);
  }
  return true;
}

std::vector<std::pair<ffi::clap_id, double>> ClapHostState::take_param_changes() {
  std::vector<std::pair<std::uint64_t, std::pair<ffi::clap_id, double>>> taken;
  for (std::size_t i = 0; i < slot_count_; ++i) {
    ParamChangeSlot& slot = slots_[i];
    // Swapping in 0 claims the change and frees the slot for a new ticket. The value is read
    // afterwards, so several reports since the last call come out as one entry.
    const std::uint64_t order = slot.order.exchange(0, std::memory_order_acquire);
    if (order == 0) continue;
    taken.push_back({order, {slot.id, slot.value.load(std::memory_order_acquire)}});
  }
  // Slots are visited by id, so the tickets restore the order of reporting: if 9 was reported
  // before 3, the result is 9, then 3.
  std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<ffi::clap_id, double>> out;
  out.reserve(taken.size());
  for (auto& t : taken) out.push_back(t.second);
  return out;
}

}  // namespace ostrel::clap_host
