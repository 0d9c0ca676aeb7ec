/*
 * Loads VST3 bundles, reads the classes their factories offer and unloads the modules at process
 * exit. module_thread_call answers from a shared, locked list or loads the bundle, directly on the
 * main thread and otherwise through a job queued to one detached worker. Each module records which
 * of the two loaded it, and shutdown uses that record to run the module's exit function on the
 * matching thread. Once shutdown has begun, no new bundle is accepted.
 */
#include "ostrel/vst3_host/module.hpp"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ostrel/platform/log.hpp"
#include "ostrel/platform/thread.hpp"
#include "ostrel/platform/utf8.hpp"
#include "ostrel/plugin_files/plugin_files.hpp"
#include "ostrel/vst3_host/host_objects.hpp"
#include "ostrel/vst3_host/registry.hpp"

namespace ostrel::vst3_host {

namespace {
constexpr const char* kFfiTarget = "ostrel_vst3_host::ffi";

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// Stops at the first zero or at size, so a field filled to its last byte without a terminator is
// not read past its end.
std::string text_from_char8(const char* field, std::size_t size) {
  std::size_t n = 0;
  while (n < size && field[n] != 0) ++n;
  return trim(platform::lossy_utf8(std::string_view(field, n)));
}

std::string text_from_string128(const char16_t* field) {
  std::size_t n = 0;
  while (n < 128 && field[n] != 0) ++n;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t u = field[i];
    // A high surrogate joins with the low one after it: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. The i + 1 < n test keeps the look-ahead inside the text, and a surrogate
    // without its partner becomes U+FFFD below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && field[i + 1] >= 0xDC00 && field[i + 1] <= 0xDFFF) {
      platform::append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(field[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      platform::append_utf8(out, 0xFFFD);
    } else {
      platform::append_utf8(out, u);
    }
  }
  return trim(out);
}

// Destruction releases the factory but does not run the exit function, since the last owner may
// let go on a thread other than the one that loaded the module.
Vst3Module::~Vst3Module() { unload(false); }

// The factory goes first because its code lives in the library that exit_dll shuts down. Both
// pointers are nulled after use, so a repeated call, including the one from the destructor, does
// not release or exit twice.
void Vst3Module::unload(bool run_exit) {
  if (factory) {
    factory->release();
    factory = nullptr;
  }
  if (run_exit && exit_dll) {
    exit_dll();
    exit_dll = nullptr;
  }
}

tl::expected<std::unique_ptr<Vst3Module>, Vst3Error> load_module(const std::filesystem::path& bundle,
                                                                  bool loaded_on_module_thread) {
  const std::string shown = bundle.string();
  auto fail = [&](std::string message) { return tl::unexpected(Vst3Error::load(shown, std::move(message))); };
  const auto library_path = bundle_library_path(bundle);
  if (!library_path) return fail("no loadable binary");
  const std::string lib = library_path->string();
  // dlopen takes a C string and would stop at an embedded zero, opening a different path from the
  // one asked for.
  if (lib.find('\0') != std::string::npos) return fail("interior zero element in parameter");
  // Clears any older error, so the text read after a failure belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a later call;
  // RTLD_LOCAL keeps one plugin's symbols from satisfying another library's references.
  void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail(why ? fmt::format("dlopen failed: {}", why) : std::string("dlopen failed, but the system did not report the error"));
  }
  auto symbol = [&](const char* name) {
    dlerror();
    return ::dlsym(handle, name);
  };
  // The entry point is optional, but if present it must succeed before anything else is used. When
  // it reports failure the library is closed without calling ModuleExit.
  if (auto entry = reinterpret_cast<ffi::ModuleEntryFn>(symbol("ModuleEntry"))) {
    if (!entry(handle)) {
      ::dlclose(handle);
      return fail("ModuleEntry failed");
    }
  }
  auto exit_fn = reinterpret_cast<ffi::ModuleExitFn>(symbol("ModuleExit"));
  auto get_factory = reinterpret_cast<ffi::GetPluginFactoryFn>(symbol("GetPluginFactory"));
  if (get_factory == nullptr) {
    // Read and copied before exit_fn and dlclose, either of which could replace the pending error
    // text.
    const char* why = dlerror();
    std::string text = why ? fmt::format("dlsym failed: {}", why) : std::string("dlsym failed, but the system did not report the error");
    if (exit_fn) exit_fn();
    ::dlclose(handle);
    return fail(fmt::format("not a VST3 plugin: {}", text));
  }
  ffi::IPluginFactory* factory = get_factory();
  if (factory == nullptr) {
    if (exit_fn) exit_fn();
    ::dlclose(handle);
    return fail("GetPluginFactory returned null");
  }
  {
    void* f3 = nullptr;
    // The host context is offered only to factories that implement the newer interface. The query
    // hands out its own reference, hence the release, while the reference in factory stays for the
    // module.
    if (factory->queryInterface(ffi::uid_chars(ffi::IPluginFactory3::iid), &f3) == ffi::kResultOk && f3 != nullptr) {
      auto* factory3 = static_cast<ffi::IPluginFactory3*>(f3);
      factory3->setHostContext(host_context().host());
      factory3->release();
    }
  }
  auto module = std::make_unique<Vst3Module>();
  module->exit_dll = exit_fn;
  module->library = handle;
  module->factory = factory;
  module->loaded_on_module_thread = loaded_on_module_thread;
  return module;
}

std::vector<Vst3ClassRecord> read_factory_classes(const Vst3Module& module) {
  std::vector<Vst3ClassRecord> out;
  ffi::IPluginFactory* f = module.factory;
  if (f == nullptr) return out;
  // Bounds what a plugin may report: -3 becomes 0 and 5000 becomes 1024.
  const int count = std::min(std::max(f->countClasses(), 0), 1024);
  ffi::IPluginFactory2* f2 = nullptr;
  {
    void* p = nullptr;
    if (f->queryInterface(ffi::uid_chars(ffi::IPluginFactory2::iid), &p) == ffi::kResultOk)
      f2 = static_cast<ffi::IPluginFactory2*>(p);
  }
  std::string factory_vendor;
  {
    ffi::PFactoryInfo info{};
    if (f->getFactoryInfo(&info) == ffi::kResultOk) factory_vendor = text_from_char8(info.vendor, sizeof info.vendor);
  }
  for (int i = 0; i < count; ++i) {
    Vst3ClassRecord r;
    bool have = false;
    if (f2 != nullptr) {
      ffi::PClassInfo2 info{};
      if (f2->getClassInfo2(i, &info) == ffi::kResultOk) {
        std::copy(info.cid, info.cid + 16, r.class_id.begin());
        r.category = text_from_char8(info.category, sizeof info.category);
        r.name = text_from_char8(info.name, sizeof info.name);
        r.vendor = text_from_char8(info.vendor, sizeof info.vendor);
        // A class that names no vendor inherits the factory's.
        if (r.vendor.empty()) r.vendor = factory_vendor;
        r.version = text_from_char8(info.version, sizeof info.version);
        r.sdk_version = text_from_char8(info.sdkVersion, sizeof info.sdkVersion);
        r.sub_categories = text_from_char8(info.subCategories, sizeof info.subCategories);
        have = true;
      }
    }
    // Falls back per class, so one failed getClassInfo2 does not affect the others. This older
    // record has no version or subcategory fields, so those keep their defaults. If it fails too,
    // the class is skipped, and a position in the result need not equal the factory's index.
    if (!have) {
      ffi::PClassInfo info{};
      if (f->getClassInfo(i, &info) != ffi::kResultOk) continue;
      std::copy(info.cid, info.cid + 16, r.class_id.begin());
      r.category = text_from_char8(info.category, sizeof info.category);
      r.name = text_from_char8(info.name, sizeof info.name);
      r.vendor = factory_vendor;
    }
    out.push_back(std::move(r));
  }
  if (f2) f2->release();
  return out;
}

bool on_main_thread() { return platform::current_thread_name() == "main"; }

bool same_bundle_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Only "/" separates: a backslash is an ordinary character of a file name
  // here, so "a\X.vst3" and "a/X.vst3" are two different bundles.
  return plugin_files::same_path(a, b);
}

// --- the module list and its thread --------------------------------------

namespace {

using Job = std::function<void()>;

struct ModuleEntry {
  std::filesystem::path path;
  std::shared_ptr<Vst3Module> module;
};

// The lock is held for the whole of a load, not just for the list access, so two requests for the
// same bundle cannot both load it.
struct ModuleList {
  std::mutex lock;
  std::vector<ModuleEntry> entries;
};

// Never destroyed: the exit handler may run after static destructors.
ModuleList& module_list() {
  static ModuleList* list = new ModuleList;
  return *list;
}

std::atomic<bool> g_shut_down{false};
// Stays at the default id, which matches no running thread, until a load happens on the main
// thread.
std::atomic<std::thread::id> g_main_thread_id{};

struct JobChannel {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<Job> jobs;
};

// The sending end of the module thread's channel, or null ("not running").
JobChannel* module_thread_channel() {
  // Static initialisation starts the thread once, on first use. A failed start is remembered as
  // null and not retried. The channel is never freed, because the detached thread uses it until
  // the process ends.
  static JobChannel* channel = []() -> JobChannel* {
    auto* ch = new JobChannel;
    try {
      std::thread t([ch] {
        platform::set_current_thread_name("vst3-modules");
        for (;;) {
          Job job;
          {
            std::unique_lock lk(ch->lock);
            // The predicate covers spurious wakeups as well as jobs queued before the thread began
            // to wait.
            ch->ready.wait(lk, [&] { return !ch->jobs.empty(); });
            job = std::move(ch->jobs.front());
            ch->jobs.pop_front();
          }
          // Runs with the lock released, so others can queue jobs during a slow one.
          try {
            job();
          } catch (...) {
            // An internal failure abandons only this job.
          }
        }
      });
      t.detach();
    } catch (...) {
      return nullptr;
    }
    return ch;
  }();
  return channel;
}

std::atomic<bool> g_thread_started{false};

bool send_job(Job job) {
  JobChannel* ch = module_thread_channel();
  if (ch == nullptr) return false;
  g_thread_started.store(true);
  {
    std::lock_guard lk(ch->lock);
    ch->jobs.push_back(std::move(job));
  }
  ch->ready.notify_one();
  return true;
}

}  // namespace

// An exception leaving an atexit handler would terminate the process, so it is swallowed here.
void exit_handler() {
  try {
    shutdown();
  } catch (...) {
  }
}

void run_load_job(const std::filesystem::path& bundle, LoadReply& reply) {
  // A requester that is gone drops the result: the factory is released,
  // the library stays mapped.
  reply.set_value(load_module(bundle, true));
}

void run_unload_job(std::vector<std::shared_ptr<Vst3Module>>& modules, UnloadReply& reply) {
  for (auto& m : modules) m->unload(true);
  // Drops the references before replying, so the modules are destroyed on this thread before the
  // waiter wakes.
  modules.clear();
  reply.set_value();
}

bool module_thread_started() { return g_thread_started.load(); }

std::size_t loaded_module_count() {
  auto& list = module_list();
  std::lock_guard lk(list.lock);
  return list.entries.size();
}

tl::expected<std::shared_ptr<Vst3Module>, Vst3Error> module_thread_call(const std::filesystem::path& bundle) {
  auto& list = module_list();
  std::lock_guard lk(list.lock);
  // The lookup comes before the shutdown check, so a module that shutdown kept can still be handed
  // out.
  for (const auto& e : list.entries)
    if (same_bundle_path(e.path, bundle)) return e.module;
  const std::string shown = bundle.string();
  if (g_shut_down.load()) return tl::unexpected(Vst3Error::load(shown, "plugin hosting has shut down"));
  tl::expected<std::unique_ptr<Vst3Module>, Vst3Error> loaded = tl::unexpected(Vst3Error{});
  if (on_main_thread()) {
    g_main_thread_id.store(std::this_thread::get_id());
    loaded = load_module(bundle, false);
  } else {
    auto reply = std::make_shared<LoadReply>();
    auto answer = reply->get_future();
    // The job holds a copy of the path and a share of the reply, so neither depends on this stack
    // frame.
    const bool sent = send_job([reply, path = bundle] { run_load_job(path, *reply); });
    if (!sent) return tl::unexpected(Vst3Error::load(shown, "the module thread is not running"));
    try {
      loaded = answer.get();
    } catch (...) {
      return tl::unexpected(Vst3Error::load(shown, "the module thread is not running"));
    }
  }
  if (!loaded) return tl::unexpected(loaded.error());
  // This is unique_ptr's release: it gives up ownership to the shared_ptr and does not unload
  // anything.
  std::shared_ptr<Vst3Module> module(loaded->release());
  list.entries.push_back({bundle, module});
  // Exit handlers run in reverse order of registration, so registering after the load puts this
  // one ahead of handlers the library registered while loading. Each new load registers again; the
  // first run does the work and later ones return at once.
  if (std::atexit(exit_handler) != 0)
    platform::log_warn(kFfiTarget, "vst3: cannot register the module exit handler");
  return module;
}

void shutdown() {
  if (g_shut_down.exchange(true)) return;
  auto& list = module_list();
  // A load may hold the lock while plugin code runs, and waiting for it could stall the exit. If
  // it is taken, the modules are left as they are.
  std::unique_lock lk(list.lock, std::try_to_lock);
  if (!lk.owns_lock()) return;
  const auto main_id = g_main_thread_id.load();
  const bool on_main = std::this_thread::get_id() == main_id;
  std::vector<ModuleEntry> kept;
  std::vector<std::shared_ptr<Vst3Module>> local, remote;
  while (!list.entries.empty()) {
    ModuleEntry e = std::move(list.entries.back());
    list.entries.pop_back();
    // A module stays if it asks to, if it was loaded on the main thread and this is another
    // thread, or if someone else still shares it. The entry has already left the list, so a count
    // of 1 means no other owner.
    const bool keep = e.module->keep_loaded.load() || (!on_main && !e.module->loaded_on_module_thread) ||
                      e.module.use_count() != 1;
    if (keep) {
      kept.push_back(std::move(e));
      continue;
    }
    (e.module->loaded_on_module_thread ? remote : local).push_back(std::move(e.module));
  }
  // Entries were taken from the back, so reversing restores load order: from A, B, C with A and C
  // kept, kept holds C, A and the list becomes A, C.
  list.entries.assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
  // Unlocked first, so plugin exit code does not run under the list lock.
  lk.unlock();
  for (auto& m : local) m->unload(true);
  if (remote.empty()) return;
  auto done = std::make_shared<UnloadReply>();
  auto answer = done->get_future();
  auto modules = std::make_shared<std::vector<std::shared_ptr<Vst3Module>>>(std::move(remote));
  const bool sent = send_job([done, modules] { run_unload_job(*modules, *done); });
  if (!sent) {
    // Without the module thread the factories are still released, but the exit functions are
    // skipped rather than run on the wrong thread.
    for (auto& m : *modules) m->unload(false);
    return;
  }
  // The wait is bounded so that a hanging exit function cannot block process exit. After a timeout
  // the job still owns its modules and reply.
  answer.wait_for(std::chrono::seconds(5));
}

}  // namespace ostrel::vst3_host
