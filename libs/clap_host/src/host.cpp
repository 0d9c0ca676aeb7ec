// The host side handed to plug-ins. Every callback may run on any thread,
// the audio thread included: they record requests in atomics and never
// allocate, lock or block (except the stream's write, used only while a
// state is saved on the main thread).
#include "ostrel/clap_host/host.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "ostrel/platform/log.hpp"
#include "ostrel/platform/utf8.hpp"

namespace ostrel::clap_host {
namespace {

using namespace ffi;

constexpr std::string_view kFfiTarget = "ostrel_clap_host::ffi";

// Gives null for a missing host record or missing host data; the callbacks then do nothing or
// report failure.
ClapHostState* state_of(const clap_host* host) {
  return host ? static_cast<ClapHostState*>(host->host_data) : nullptr;
}

// The flag is picked by member pointer, so the simple request callbacks share one null check and
// one release store. The main thread acts on the flag later; nothing happens inside the plug-in's
// call.
void set_flag(const clap_host* host, std::atomic<bool> ClapHostState::*flag) {
  if (auto* s = state_of(host)) (s->*flag).store(true, std::memory_order_release);
}

void request_restart(const clap_host* host) { set_flag(host, &ClapHostState::restart_requested); }
void request_process(const clap_host* host) { set_flag(host, &ClapHostState::process_requested); }
void request_callback(const clap_host* host) { set_flag(host, &ClapHostState::callback_requested); }

void host_log(const clap_host*, clap_log_severity severity, const char* message) {
  log_plugin_message(severity, message);
}

void params_rescan(const clap_host* host, std::uint32_t) { set_flag(host, &ClapHostState::rescan_requested); }
// Does nothing but has to exist: a plug-in may call any function of an extension the host offers,
// without testing the pointer first.
void params_clear(const clap_host*, clap_id, std::uint32_t) {}
// A flush request raises the same flag as request_process, so whoever reads it cannot tell the two
// apart.
void params_request_flush(const clap_host* host) { set_flag(host, &ClapHostState::process_requested); }

void state_mark_dirty(const clap_host* host) { set_flag(host, &ClapHostState::state_dirty); }
void latency_changed(const clap_host* host) { set_flag(host, &ClapHostState::latency_changed); }

void gui_resize_hints_changed(const clap_host*) {}
bool gui_request_resize(const clap_host* host, std::uint32_t width, std::uint32_t height) {
  // Both sides travel in one 64-bit value, so the pump can never pair a new width with an old
  // height: 800 x 600 is stored as 0x0000032000000258. A zero side is ignored because a stored
  // zero means no request.
  if (auto* s = state_of(host); s && width != 0 && height != 0)
    s->pending_gui_size.store(std::uint64_t{width} << 32 | height, std::memory_order_release);
  return true;
}
bool gui_request_show(const clap_host* host) {
  auto* s = state_of(host);
  if (!s) return false;
  s->show_requested.store(true, std::memory_order_release);
  return true;
}
bool gui_request_hide(const clap_host* host) {
  auto* s = state_of(host);
  if (!s) return false;
  s->hide_requested.store(true, std::memory_order_release);
  return true;
}
void gui_closed(const clap_host* host, bool was_destroyed) {
  auto* s = state_of(host);
  if (!s) return;
  // Stored before gui_closed, so a reader that sees the close also sees whether the plug-in's
  // window was already destroyed.
  if (was_destroyed) s->gui_destroyed.store(true, std::memory_order_release);
  s->gui_closed.store(true, std::memory_order_release);
}

// Timers and file descriptors are main-thread calls in CLAP; the editor
// pump runs them.
bool timer_register(const clap_host* host, std::uint32_t period_ms, clap_id* timer_id) {
  auto* s = state_of(host);
  if (!s || !timer_id) return false;
  std::lock_guard lock(s->loop_lock);
  if (s->timers.size() >= kMaxTimers) return false;
  // A period of 0 becomes 1 ms. The first tick is due one full period from now: 100 ms registered
  // at 5000 is due at 5100, and fires at the first pump at or after that time.
  const std::uint32_t period = std::max<std::uint32_t>(period_ms, 1);
  // Ids count upwards and are not handed out again after unregistering, so an old id does not hit
  // a newer timer until the counter wraps.
  const clap_id id = s->next_timer_id++;
  s->timers.push_back({id, period, monotonic_ms() + period});
  *timer_id = id;
  return true;
}
bool timer_unregister(const clap_host* host, clap_id timer_id) {
  auto* s = state_of(host);
  if (!s) return false;
  std::lock_guard lock(s->loop_lock);
  const auto n = std::erase_if(s->timers, [&](const auto& t) { return t.id == timer_id; });
  return n > 0;
}
bool fd_register(const clap_host* host, int fd, clap_posix_fd_flags flags) {
  auto* s = state_of(host);
  if (!s || fd < 0) return false;
  std::lock_guard lock(s->loop_lock);
  if (s->fds.size() >= kMaxFds) return false;
  // One entry per descriptor: a second registration is refused, and different flags for a known
  // one go through fd_modify.
  for (const auto& f : s->fds)
    if (f.fd == fd) return false;
  s->fds.push_back({fd, flags});
  return true;
}
bool fd_modify(const clap_host* host, int fd, clap_posix_fd_flags flags) {
  auto* s = state_of(host);
  if (!s) return false;
  std::lock_guard lock(s->loop_lock);
  for (auto& f : s->fds)
    if (f.fd == fd) {
      f.flags = flags;
      return true;
    }
  return false;
}
bool fd_unregister(const clap_host* host, int fd) {
  auto* s = state_of(host);
  if (!s) return false;
  std::lock_guard lock(s->loop_lock);
  return std::erase_if(s->fds, [&](const auto& f) { return f.fd == fd; }) > 0;
}

// These tables last as long as the process, since plug-ins may keep the pointers they get from
// host_get_extension. The initialisers are positional, so their order must match the fields of the
// ffi records.
const clap_host_log kLog{host_log};
const clap_host_gui kGui{gui_resize_hints_changed, gui_request_resize, gui_request_show, gui_request_hide,
                         gui_closed};
const clap_host_state kState{state_mark_dirty};
const clap_host_params kParams{params_rescan, params_clear, params_request_flush};
const clap_host_latency kLatency{latency_changed};
const clap_host_timer_support kTimer{timer_register, timer_unregister};
const clap_host_posix_fd_support kPosixFd{fd_register, fd_modify, fd_unregister};

// --- streams

std::int64_t stream_read(const clap_istream* stream, void* buffer, std::uint64_t size) {
  if (!stream || !stream->ctx || !buffer) return -1;
  auto* c = static_cast<ReadCursor*>(stream->ctx);
  // The inner min keeps the unsigned subtraction from wrapping if the position is ever beyond the
  // length.
  const std::size_t left = c->length - std::min(c->position, c->length);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
  if (n > 0) std::memcpy(buffer, c->data + c->position, n);
  c->position += n;
  return static_cast<std::int64_t>(n);
}

std::int64_t stream_write(const clap_ostream* stream, const void* buffer, std::uint64_t size) {
  if (!stream || !stream->ctx || !buffer) return -1;
  auto* bytes = static_cast<std::vector<std::uint8_t>*>(stream->ctx);
  // The size is compared with the remaining room rather than added to the current size, so a huge
  // request cannot overflow the sum. This relies on the vector starting out no larger than
  // kMaxStateBytes. A refused write appends nothing.
  if (size > kMaxStateBytes - bytes->size()) return -1;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  bytes->insert(bytes->end(), p, p + size);
  return static_cast<std::int64_t>(size);
}

// --- event lists

std::uint32_t events_size(const clap_input_events* list) {
  if (!list || !list->ctx) return 0;
  const auto* inst = static_cast<const ClapInstance*>(list->ctx);
  return static_cast<std::uint32_t>(std::min<std::size_t>(inst->in_event_count, 0xFFFFFFFFu));
}

const clap_event_header* events_get(const clap_input_events* list, std::uint32_t index) {
  if (!list || !list->ctx) return nullptr;
  const auto* inst = static_cast<const ClapInstance*>(list->ctx);
  // The limit is in_event_count, not the size of the container behind in_events, so the count must
  // be set along with the events of each call.
  if (index >= inst->in_event_count || !inst->in_events) return nullptr;
  // The plug-in gets a pointer to the header and casts it to the full event by type. It points
  // into the instance's own storage, which must stay unchanged while the plug-in processes.
  return &(*inst->in_events)[index].header;
}

// Keeps finite parameter values and drops all other events. Dropped ones still return true,
// because false tells a CLAP plug-in that the list could not take the event.
bool events_try_push(const clap_output_events* list, const clap_event_header* event) {
  if (!list || !list->ctx || !event) return true;
  auto* inst = static_cast<ClapInstance*>(list->ctx);
  // The size is checked before the cast below, so a header that claims to be a parameter value but
  // is too short is never read as one.
  if (event->space_id != CLAP_CORE_EVENT_SPACE_ID || event->type != CLAP_EVENT_PARAM_VALUE ||
      event->size < sizeof(clap_event_param_value) || !inst->out_param_events)
    return true;
  const auto* e = reinterpret_cast<const clap_event_param_value*>(event);
  if (!std::isfinite(e->value)) return true;
  inst->out_param_events->push(e->param_id, e->value);
  return true;
}

// Copies `text` into `out` with every invalid UTF-8 sequence replaced by
// U+FFFD, stopping before a character that would not fit. No allocation.
std::size_t lossy_utf8_into(std::string_view text, char* out, std::size_t cap) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::size_t w = 0, i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t n = platform::utf8_sequence_length(text, i, nullptr, &bad);
    const char* from = n ? text.data() + i : kReplacement;
    const std::size_t len = n ? n : 3;
    if (w + len > cap) break;
    std::memcpy(out + w, from, len);
    w += len;
    // Moves past at least one byte even when no bad length was reported; otherwise the loop would
    // never end on invalid input.
    i += n ? n : std::max<std::size_t>(bad, 1);
  }
  return w;
}

}  // namespace

// The record stores a bare pointer to the state, so the state must stay at its address for as long
// as a plug-in can call back.
void fill_host_record(clap_host& host, ClapHostState* state) {
  host = clap_host{};
  host.clap_version = CLAP_VERSION_1_2_2;
  host.host_data = state;
  host.name = kHostName;
  host.vendor = kHostVendor;
  host.url = kHostUrl;
  host.version = kHostVersion;
  host.get_extension = host_get_extension;
  host.request_restart = request_restart;
  host.request_process = request_process;
  host.request_callback = request_callback;
}

// Null tells the plug-in that the host does not support an extension, so a new table also needs a
// line here before plug-ins can find it.
const void* host_get_extension(const clap_host*, const char* id) {
  if (!id) return nullptr;
  const std::string_view name(id);
  if (name == CLAP_EXT_LOG) return &kLog;
  if (name == CLAP_EXT_GUI) return &kGui;
  if (name == CLAP_EXT_STATE) return &kState;
  if (name == CLAP_EXT_PARAMS) return &kParams;
  if (name == CLAP_EXT_LATENCY) return &kLatency;
  if (name == CLAP_EXT_TIMER_SUPPORT) return &kTimer;
  if (name == CLAP_EXT_POSIX_FD_SUPPORT) return &kPosixFd;
  return nullptr;
}

// The streams point at the caller's cursor or vector without owning it, so that object must
// outlive every use of the stream.
clap_istream input_stream(ReadCursor& cursor) { return {&cursor, stream_read}; }
clap_ostream output_stream(std::vector<std::uint8_t>& bytes) { return {&bytes, stream_write}; }
// Both event lists hold the address of the instance. After an instance is moved, the lists must be
// made again, or they point at the old object.
clap_input_events input_events(ClapInstance& instance) { return {&instance, events_size, events_get}; }
clap_output_events output_events(ClapInstance& instance) { return {&instance, events_try_push}; }

void log_plugin_message(clap_log_severity severity, const char* message) noexcept {
  // Errors and fatal errors share one level; severities other than these and warnings, plain
  // information included, are logged as Debug.
  const platform::LogLevel level = severity == CLAP_LOG_ERROR || severity == CLAP_LOG_FATAL ? platform::LogLevel::Error
                                   : severity == CLAP_LOG_WARNING                             ? platform::LogLevel::Warn
                                                                      : platform::LogLevel::Debug;
  platform::Logger* logger = platform::current_logger();
  // Checked before the text is built, so a disabled level costs no copying on the audio thread.
  if (!logger || !logger->enabled(level, kFfiTarget)) return;
  // A fixed buffer: this may run on the audio thread, where the logger keeps
  // the record in its real-time slot.
  char buffer[512];
  static constexpr std::string_view kPrefix = "clap plugin: ";
  std::memcpy(buffer, kPrefix.data(), kPrefix.size());
  // The prefix takes 13 of the 512 bytes, leaving 499 for the message; longer text is cut at a
  // character boundary. A null message logs the prefix alone.
  const std::size_t n = kPrefix.size() + lossy_utf8_into(message ? std::string_view(message) : std::string_view(),
                                                         buffer + kPrefix.size(), sizeof(buffer) - kPrefix.size());
  logger->log(platform::LogRecord{level, kFfiTarget, std::string_view(buffer, n)});
}

// Uses the steady clock, so changing the system time neither delays timers nor fires them early.
// The values are useful just for comparing with each other.
std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void run_host_loop(ClapEditorShared& editor, std::int64_t now_ms) {
  if (!editor.alive || !editor.host) return;
  ClapHostState& s = *editor.host;
  // Copies, so the plug-in may (un)register from inside its callbacks.
  std::vector<clap_id> due;
  std::vector<ClapHostState::Fd> fds;
  {
    // Held while the lists are copied and released before any callback: timer and descriptor
    // functions take this same lock, so a plug-in calling them from on_timer or on_fd would
    // otherwise deadlock.
    std::lock_guard lock(s.loop_lock);
    for (auto& t : s.timers)
      if (now_ms >= t.due_ms) {
        due.push_back(t.id);
        // The next tick counts from now, not from the missed due time, so a late pump does not
        // cause a burst. With a period of 10 and a tick due at 100, a pump at 135 fires once and
        // sets 145.
        t.due_ms = now_ms + t.period_ms;
      }
    fds = s.fds;
  }
  if (editor.timer && editor.timer->on_timer)
    for (clap_id id : due) editor.timer->on_timer(editor.plugin, id);
  if (fds.empty() || !editor.posix_fd || !editor.posix_fd->on_fd) return;
  std::vector<pollfd> polls;
  for (const auto& f : fds) {
    short events = 0;
    if (f.flags & CLAP_POSIX_FD_READ) events |= POLLIN;
    if (f.flags & CLAP_POSIX_FD_WRITE) events |= POLLOUT;
    polls.push_back({f.fd, events, 0});
  }
  // The zero timeout makes this a check that never waits, so the main thread is not held up. Both
  // no ready descriptor and a failed poll end the round here.
  if (::poll(polls.data(), polls.size(), 0) <= 0) return;
  for (const auto& p : polls) {
    clap_posix_fd_flags flags = 0;
    if (p.revents & POLLIN) flags |= CLAP_POSIX_FD_READ;
    if (p.revents & POLLOUT) flags |= CLAP_POSIX_FD_WRITE;
    // poll reports these conditions even when they were not asked for, so a descriptor registered
    // without read or write flags can still get an error call.
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) flags |= CLAP_POSIX_FD_ERROR;
    if (flags) editor.posix_fd->on_fd(editor.plugin, p.fd, flags);
  }
}

}  // namespace ostrel::clap_host
