#pragma once
// The one budget for the audio the program holds: decoded sources, rendered
// audio, what undo steps keep alive and bundle members being read. Work that
// would pass it is refused before it decodes or renders, so a big file or a
// long render ends in a clear error instead of the system's out-of-memory
// kill, which would take the unsaved session with it.
//
// Every figure is in bytes. The budget is one atomic counter: taking and
// giving back never lock or allocate.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ostrel::platform {

// Names the variable in every refusal, so the user knows what to change.
inline constexpr std::string_view kMemoryLimitVariable = "OSTREL_MEMORY_LIMIT_MIB";

// What a refusal reports: what was asked and the budget at that moment.
struct MemoryRefusal {
  std::uint64_t need = 0;
  std::uint64_t limit = 0;
  std::uint64_t held = 0;
  // `need` is only how far the work got before it stopped (a decode of a
  // length nobody declared): the whole need is larger.
  bool need_exceeded = false;
};

// "{what} needs 4.00 GiB of memory for its samples; the program may hold
// 1.00 GiB (OSTREL_MEMORY_LIMIT_MIB) and holds 0.86 GiB"; "needs more than
// 1.00 GiB" where the need is only how far the work got.
std::string memory_refusal_text(std::string_view what, const MemoryRefusal& refusal);

// A share of the budget that follows what one buffer or one piece of work
// holds, given back when it ends. Move-only.
class AudioMemoryHold {
 public:
  AudioMemoryHold() = default;
  AudioMemoryHold(AudioMemoryHold&& o) noexcept : bytes_(o.bytes_), uncounted_(o.uncounted_) {
    o.bytes_ = 0;
    o.uncounted_ = 0;
  }
  AudioMemoryHold& operator=(AudioMemoryHold&& o) noexcept;
  AudioMemoryHold(const AudioMemoryHold&) = delete;
  AudioMemoryHold& operator=(const AudioMemoryHold&) = delete;
  ~AudioMemoryHold() { end(); }

  std::uint64_t bytes() const { return bytes_; }
  // Holds `bytes` from now on when the growth fits under the limit with
  // everything else held; otherwise keeps what it held and says why.
  tl::expected<void, MemoryRefusal> grow_to(std::uint64_t bytes);
  // Holds exactly `bytes`, whatever the limit: for memory that already
  // exists, so that the budget counts it.
  void set(std::uint64_t bytes);
  // Gives its share back while the memory still exists (another thread
  // reads it a moment longer): the memory counts toward the next hand-back
  // to the system only once the hold ends, when it is freed.
  void stop_counting();

 private:
  void end();

  std::uint64_t bytes_ = 0;
  std::uint64_t uncounted_ = 0;  // given back by stop_counting, not yet freed
};

// A new share of `bytes`, or why it does not fit.
tl::expected<AudioMemoryHold, MemoryRefusal> reserve_audio_memory(std::uint64_t bytes);

std::uint64_t audio_memory_limit();
std::uint64_t audio_memory_held();

// The limit the program starts with: OSTREL_MEMORY_LIMIT_MIB when it holds
// a whole number of MiB from 1 up, else half of the physical memory.
// `ignored` carries the variable's text when it was set but unusable.
struct AudioMemoryLimit {
  std::uint64_t bytes = 0;
  bool from_environment = false;
  std::optional<std::string> ignored;
};
AudioMemoryLimit audio_memory_limit_from_environment();

// Replaces the limit (at start, from the environment). What is held stays
// held; only later growth is measured against the new limit.
void set_audio_memory_limit(std::uint64_t bytes);

// Freed audio is counted here until the freed pages are handed back: once
// enough has been freed, `return_freed_audio_memory` gives the heap's free
// pages back to the system. Cheap when there is nothing to do; call it
// where large buffers may just have been freed (after a frame, a render, a
// replaced session), never from the audio thread.
bool return_freed_audio_memory();
// A render of `bytes` of audio has ended: what it worked in has been freed,
// so it counts toward the next hand-back as freed audio does.
void note_audio_render_ended(std::uint64_t bytes);

}  // namespace ostrel::platform
