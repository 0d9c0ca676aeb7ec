#pragma once
// Loading VST3 libraries, the process-wide module list with its module
// thread "vst3-modules", and the classes a module's factory offers.
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/vst3_host/ffi.hpp"
#include "ostrel/vst3_host/lib.hpp"

namespace ostrel::vst3_host {

// One loaded library. The library is never unloaded once loading succeeded;
// dropping the record only releases the factory. ModuleExit runs only from
// shutdown.
struct Vst3Module {
  Vst3Module() = default;
  Vst3Module(const Vst3Module&) = delete;
  Vst3Module& operator=(const Vst3Module&) = delete;
  ~Vst3Module();

  ffi::ModuleExitFn exit_dll = nullptr;
  void* library = nullptr;
  ffi::IPluginFactory* factory = nullptr;  // one reference owned
  std::atomic<bool> keep_loaded{false};
  bool loaded_on_module_thread = false;

  // Releases the factory reference (once), then runs ModuleExit when asked.
  void unload(bool run_exit);
};

// One class a factory offers.
struct Vst3ClassRecord {
  std::string category;
  std::string name;
  std::string vendor;
  std::string version;
  std::string sdk_version;
  std::string sub_categories;
  ffi::Uid class_id{};  // as the factory stores it
};

// Fixed-size 8-bit text of a VST3 record: up to the first zero byte, invalid
// UTF-8 replaced by U+FFFD, white space trimmed.
std::string text_from_char8(const char* field, std::size_t size);
// A 128-unit UTF-16 field read the same way.
std::string text_from_string128(const char16_t* field);

// Loads the bundle's library (ModuleEntry, GetPluginFactory). Only the
// module list calls this.
tl::expected<std::unique_ptr<Vst3Module>, Vst3Error> load_module(const std::filesystem::path& bundle,
                                                                  bool loaded_on_module_thread);
// The classes of the factory in index order (at most 1024); unreadable ones
// are left out.
std::vector<Vst3ClassRecord> read_factory_classes(const Vst3Module& module);

// The module of a bundle, loaded on first request: on the calling thread
// when that is the main thread, otherwise on "vst3-modules".
tl::expected<std::shared_ptr<Vst3Module>, Vst3Error> module_thread_call(const std::filesystem::path& bundle);

// The two jobs of "vst3-modules", run only there. A load job answers with
// the module it loaded (or why not); an unload job releases each module's
// factory, then calls its exit entry, and answers when done.
using LoadReply = std::promise<tl::expected<std::unique_ptr<Vst3Module>, Vst3Error>>;
using UnloadReply = std::promise<void>;
void run_load_job(const std::filesystem::path& bundle, LoadReply& reply);
void run_unload_job(std::vector<std::shared_ptr<Vst3Module>>& modules, UnloadReply& reply);

// Registered with atexit for every module listed: runs shutdown and lets no
// failure inside it escape.
void exit_handler();

// Whether two bundle paths name the same place: repeated and trailing "/"
// and "." components do not matter; letters and backslashes are exact.
bool same_bundle_path(const std::filesystem::path& a, const std::filesystem::path& b);

// True on the thread named "main".
bool on_main_thread();

// What the module list holds now (for diagnostics and tests).
std::size_t loaded_module_count();
// Whether "vst3-modules" has been started in this process.
bool module_thread_started();

}  // namespace ostrel::vst3_host
