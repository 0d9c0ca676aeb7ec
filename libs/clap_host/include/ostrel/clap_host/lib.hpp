#pragma once
// The lowest layer of the CLAP host: loaded libraries (kept for the life of
// the process), what their factories offer, one plug-in instance with the
// host's own records, and its teardown in the order CLAP requires.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/clap_host/error.hpp"
#include "ostrel/clap_host/ffi.hpp"

namespace ostrel::clap_host {

inline constexpr std::size_t kMaxDescriptors = 1024;
inline constexpr std::size_t kMaxFeatures = 64;
inline constexpr std::size_t kEventCapacity = 1024;
inline constexpr std::size_t kMaxTimers = 64;
inline constexpr std::size_t kMaxFds = 64;

// One loaded library; shared by the cache and every instance made from it.
// The last reference calls the entry's deinit and unloads the module.
struct ClapLibrary {
  const ffi::clap_plugin_entry* entry = nullptr;
  const ffi::clap_plugin_factory* factory = nullptr;
  void* module = nullptr;

  ClapLibrary() = default;
  ClapLibrary(const ClapLibrary&) = delete;
  ClapLibrary& operator=(const ClapLibrary&) = delete;
  ~ClapLibrary();
};
using ClapLibraryRef = std::shared_ptr<ClapLibrary>;

struct ClapDescriptorInfo {
  std::string id;
  std::string name;
  std::string vendor;
  std::string version;
  std::string description;
  std::vector<std::string> features;
  bool operator==(const ClapDescriptorInfo&) const = default;
};

// The latest value a plug-in reported for one of its described parameters.
// Written by whichever thread the plug-in reports on, without a lock; read
// and cleared by the editor pump.
struct ParamChangeSlot {
  ffi::clap_id id = ffi::CLAP_INVALID_ID;
  std::atomic<double> value{0.0};
  std::atomic<std::uint64_t> order{0};  // 0: no change waiting; else when it first changed
};

// The host side of one instance, reached through host_data. The plug-in may
// call the host from any thread: flags are atomic, nothing here blocks.
struct ClapHostState {
  ClapHostState() = default;
  ClapHostState(const ClapHostState&) = delete;
  ClapHostState& operator=(const ClapHostState&) = delete;

  std::atomic<std::uint64_t> pending_gui_size{0};  // width << 32 | height; 0 none
  std::atomic<bool> restart_requested{false};
  std::atomic<bool> process_requested{false};
  std::atomic<bool> callback_requested{false};
  std::atomic<bool> latency_changed{false};
  std::atomic<bool> rescan_requested{false};
  std::atomic<bool> state_dirty{false};
  std::atomic<bool> gui_closed{false};
  std::atomic<bool> gui_destroyed{false};
  std::atomic<bool> show_requested{false};
  std::atomic<bool> hide_requested{false};

  // One slot per described parameter, installed once by the plug-in object
  // before it processes; sorted by id for lookups without allocation.
  void install_param_slots(const std::vector<ffi::clap_id>& ids);
  // Records a reported change; false when the id has no slot.
  bool record_param_change(ffi::clap_id id, double value) noexcept;
  // Every waiting change, in the order the parameters first changed, each
  // with its latest value; the slots are left empty.
  std::vector<std::pair<ffi::clap_id, double>> take_param_changes();

  // Timers and file descriptors the plug-in registered (main thread only).
  struct Timer {
    ffi::clap_id id = 0;
    std::uint32_t period_ms = 0;
    std::int64_t due_ms = 0;
  };
  struct Fd {
    int fd = -1;
    ffi::clap_posix_fd_flags flags = 0;
  };
  std::mutex loop_lock;
  std::vector<Timer> timers;
  std::vector<Fd> fds;
  ffi::clap_id next_timer_id = 1;

 private:
  std::unique_ptr<ParamChangeSlot[]> slots_;
  std::size_t slot_count_ = 0;
  std::atomic<std::uint64_t> change_clock_{0};
};
using ClapHostStateRef = std::shared_ptr<ClapHostState>;

// A window that holds an embedded editor (the editor host window). Only the
// main thread uses it.
class EditorHostWindow {
 public:
  virtual ~EditorHostWindow() = default;
  // The X11 window id the editor attaches to; 0 once the window is gone.
  virtual unsigned long native_handle() const = 0;
  // The window exists and is shown (the user closing it only hides it).
  virtual bool visible() const = 0;
  virtual void show() = 0;
  virtual void resize(std::uint32_t width, std::uint32_t height) = 0;
};
using EditorWindowFactory = std::function<tl::expected<std::unique_ptr<EditorHostWindow>, std::string>(
    std::string_view title, std::uint32_t width, std::uint32_t height)>;
// Where embedded editors get their windows: our X11 editor host windows
// unless replaced (tests put windows of their own there).
void set_editor_window_factory(EditorWindowFactory factory);

// The part of an instance that the main-thread handles share with it. Every
// call into the editor, every state save through a handle and the teardown
// happen under `lock`.
struct ClapEditorShared {
  explicit ClapEditorShared(ClapHostStateRef host) : host(std::move(host)) {}

  ClapHostStateRef host;
  std::mutex lock;
  std::unique_ptr<EditorHostWindow> window;
  const ffi::clap_plugin* plugin = nullptr;
  const ffi::clap_plugin_gui* gui = nullptr;
  const ffi::clap_plugin_state* state = nullptr;
  const ffi::clap_plugin_timer_support* timer = nullptr;
  const ffi::clap_plugin_posix_fd_support* posix_fd = nullptr;
  bool alive = false;
  bool gui_created = false;
  bool shown = false;
};
using ClapEditorSharedRef = std::shared_ptr<ClapEditorShared>;

// One CLAP event record as the input-event list hands it out.
union ClapEventSlot {
  ffi::clap_event_header header;
  ffi::clap_event_note note;
  ffi::clap_event_param_value param;
  ffi::clap_event_midi midi;
};

// Fixed-capacity list of (param id, value) pairs; never allocates after
// construction.
struct ParamChangeList {
  std::array<std::pair<ffi::clap_id, double>, kEventCapacity> items{};
  std::size_t count = 0;
  bool push(ffi::clap_id id, double value) noexcept {
    if (count >= items.size()) return false;
    items[count++] = {id, value};
    return true;
  }
};

// One created plug-in; one owner, moved, never copied. Dropping it tears the
// plug-in down.
class ClapInstance {
 public:
  ClapInstance();
  ClapInstance(ClapInstance&&) noexcept;
  ClapInstance& operator=(ClapInstance&&) noexcept;
  ClapInstance(const ClapInstance&) = delete;
  ClapInstance& operator=(const ClapInstance&) = delete;
  ~ClapInstance();

  std::unique_ptr<std::array<ClapEventSlot, kEventCapacity>> in_events;
  std::size_t in_event_count = 0;
  std::unique_ptr<ParamChangeList> out_param_events;
  ClapEditorSharedRef editor;
  std::unique_ptr<ffi::clap_host> host;
  ClapHostStateRef host_state;
  ClapLibraryRef library;
  const ffi::clap_plugin* plugin = nullptr;
  const ffi::clap_plugin_params* params = nullptr;
  const ffi::clap_plugin_audio_ports* audio_ports = nullptr;
  const ffi::clap_plugin_latency* latency = nullptr;
  const ffi::clap_plugin_note_ports* note_ports = nullptr;
  const ffi::clap_plugin_state* state = nullptr;
  std::size_t activated_max_frames = 0;
  bool active = false;
  bool processing = false;
  bool created = false;
};

// Loads a .clap (cached by path for the life of the process).
tl::expected<ClapLibraryRef, ClapError> load_clap_library(const std::string& path);
std::vector<ClapDescriptorInfo> list_clap_descriptors(const ClapLibrary& library);
// `id` is the factory id, without the "clap:" prefix.
tl::expected<ClapInstance, ClapError> create_clap_instance(const ClapLibraryRef& library, std::string_view id);
// Runs when an instance is dropped.
void destroy_clap_instance(ClapInstance& instance);

// The key a path has in the library cache: repeated and trailing separators
// and "." components do not count; letter case does.
std::string library_cache_key(std::string_view path);

// The texts the host describes itself with.
inline constexpr const char* kHostName = "Ostrel";
inline constexpr const char* kHostVendor = "Ostrel contributors";
inline constexpr const char* kHostUrl = "https://ostrel.invalid/";
inline constexpr const char* kHostVersion = "0.1.0";

}  // namespace ostrel::clap_host
