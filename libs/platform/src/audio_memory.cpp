/*
 * Counts the bytes held for audio samples against one process-wide limit, and notes how much has
 * been freed since the heap was last trimmed. Holds grow through a checked path that can refuse,
 * or are set unchecked. What they give up leaves the held count and builds up in the freed count,
 * which decides whether a trim is worth its cost. The counters are relaxed atomics: they order no
 * other memory between threads.
 */
#include "ostrel/platform/audio_memory.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ostrel/platform/heap.hpp"

namespace ostrel::platform {

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// Freed audio below this is left to the heap: a trim costs a walk of it.
constexpr std::uint64_t kTrimAfterFreeing = 32 * kMiB;

std::uint64_t half_of_physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 4 * kGiB;
  return std::uint64_t(pages) * std::uint64_t(page) / 2;
}

struct Budget {
  std::atomic<std::uint64_t> limit{audio_memory_limit_from_environment().bytes};
  std::atomic<std::uint64_t> held{0};
  std::atomic<std::uint64_t> freed_since_trim{0};
};

Budget& budget() {
  // Built on first use, so the environment is read once, at that moment.
  static Budget b;
  return b;
}

// Takes `bytes` more when they fit under the limit with everything held.
tl::expected<void, MemoryRefusal> take(std::uint64_t bytes) {
  Budget& b = budget();
  const std::uint64_t limit = b.limit.load(std::memory_order_relaxed);
  std::uint64_t held = b.held.load(std::memory_order_relaxed);
  for (;;) {
    // Testing `bytes` first keeps `limit - bytes` from wrapping. With a limit of 100 and 70 held,
    // 30 more fit and 31 are refused.
    if (bytes > limit || held > limit - bytes) return tl::unexpected(MemoryRefusal{bytes, limit, held});
    // A failed exchange reloads `held`, so the limit is tested again against what other threads
    // took meanwhile.
    if (b.held.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed)) return {};
  }
}

void give_back(std::uint64_t bytes) {
  Budget& b = budget();
  b.held.fetch_sub(bytes, std::memory_order_relaxed);
  b.freed_since_trim.fetch_add(bytes, std::memory_order_relaxed);
}

// GiB with two decimals below 10 GiB (0.86 GiB held is not "1.0 GiB" of a
// 1 GiB limit), one above; MiB below a tenth of a GiB, so a small need never
// reads as "0.00 GiB".
std::string size_text(std::uint64_t bytes) {
  if (bytes < kGiB / 10) return fmt::format("{} MiB", (bytes + kMiB / 2) / kMiB);
  const double gib = double(bytes) / double(kGiB);
  if (bytes < 10 * kGiB) return fmt::format("{:.2f} GiB", gib);
  return fmt::format("{:.1f} GiB", gib);
}

}  // namespace

std::string memory_refusal_text(std::string_view what, const MemoryRefusal& r) {
  return fmt::format("{} needs {}{} of memory for its samples; the program may hold {} ({}) and holds {}", what,
                     r.need_exceeded ? "more than " : "", size_text(r.need), size_text(r.limit),
                     kMemoryLimitVariable, size_text(r.held));
}

AudioMemoryHold& AudioMemoryHold::operator=(AudioMemoryHold&& o) noexcept {
  if (this != &o) {
    // Gives up the old bytes before taking over the new; zeroing the source keeps them from being
    // given back twice.
    end();
    bytes_ = std::exchange(o.bytes_, 0);
    uncounted_ = std::exchange(o.uncounted_, 0);
  }
  return *this;
}

void AudioMemoryHold::end() {
  set(0);
  if (uncounted_ > 0) note_audio_render_ended(std::exchange(uncounted_, 0));
}

// Takes the bytes out of the held count but not yet into the freed one; end() adds them there.
void AudioMemoryHold::stop_counting() {
  if (bytes_ == 0) return;
  budget().held.fetch_sub(bytes_, std::memory_order_relaxed);
  uncounted_ += std::exchange(bytes_, 0);
}

tl::expected<void, MemoryRefusal> AudioMemoryHold::grow_to(std::uint64_t bytes) {
  if (bytes <= bytes_) return {};
  if (auto r = take(bytes - bytes_); !r) {
    // The refusal names the whole need, and what others hold.
    MemoryRefusal refusal = r.error();
    refusal.need = bytes;
    // Growing from 300 to 500 with 900 held in all asks take() for 200; the refusal then reads
    // need 500, held 600.
    refusal.held -= std::min(refusal.held, bytes_);
    return tl::unexpected(refusal);
  }
  bytes_ = bytes;
  return {};
}

// Never refuses, so the held count may pass the limit; take() then refuses any further bytes until
// enough is given back.
void AudioMemoryHold::set(std::uint64_t bytes) {
  if (bytes > bytes_) budget().held.fetch_add(bytes - bytes_, std::memory_order_relaxed);
  else if (bytes < bytes_) give_back(bytes_ - bytes);
  bytes_ = bytes;
}

tl::expected<AudioMemoryHold, MemoryRefusal> reserve_audio_memory(std::uint64_t bytes) {
  AudioMemoryHold hold;
  if (auto r = hold.grow_to(bytes); !r) return tl::unexpected(r.error());
  return hold;
}

std::uint64_t audio_memory_limit() { return budget().limit.load(std::memory_order_relaxed); }
std::uint64_t audio_memory_held() { return budget().held.load(std::memory_order_relaxed); }

// Runs while budget() builds its static, so it must not call budget() itself.
AudioMemoryLimit audio_memory_limit_from_environment() {
  AudioMemoryLimit out;
  out.bytes = half_of_physical_memory();
  const char* text = std::getenv(std::string(kMemoryLimitVariable).c_str());
  if (text == nullptr || *text == '\0') return out;
  const std::string_view s(text);
  std::uint64_t mib = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mib);
  // The whole text must be a number of MiB: "512" gives 536870912 bytes, while "512M" and "0" are
  // ignored. The upper bound keeps the multiplication below from overflowing.
  if (ec != std::errc() || end != s.data() + s.size() || mib == 0 || mib > (UINT64_MAX >> 20)) {
    out.ignored = std::string(s);
    return out;
  }
  out.bytes = mib * kMiB;
  out.from_environment = true;
  return out;
}

void set_audio_memory_limit(std::uint64_t bytes) { budget().limit.store(bytes, std::memory_order_relaxed); }

void note_audio_render_ended(std::uint64_t bytes) {
  budget().freed_since_trim.fetch_add(bytes, std::memory_order_relaxed);
}

bool return_freed_audio_memory() {
  Budget& b = budget();
  if (b.freed_since_trim.load(std::memory_order_relaxed) < kTrimAfterFreeing) return false;
  // Reset before the trim, so bytes freed during the walk count towards the next one.
  b.freed_since_trim.store(0, std::memory_order_relaxed);
  return_free_heap_memory();
  return true;
}

}  // namespace ostrel::platform
