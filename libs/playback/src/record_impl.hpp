#pragma once
// The take writer's insides: one open take file, the thread's body and
// result, and what a live input keeps of a running recording.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/platform/folder.hpp"
#include "ostrel/playback/record.hpp"

namespace ostrel::playback {

// One take's file while it records. Owned by the take writer thread.
struct TakeWriter {
  // Creates the folder and the file (which must not exist) and writes the
  // header for no frames.
  static tl::expected<TakeWriter, std::string> create(const TakeSpec& spec, std::uint32_t rate);
  TakeWriter() = default;
  TakeWriter(TakeWriter&& other) noexcept;
  TakeWriter& operator=(TakeWriter&& other) noexcept;
  ~TakeWriter();

  // Rewrites the header for `frames` (then, with `sync`, flushes the file's
  // data to the disk); the first failure goes to `error`.
  void write_header(bool sync);
  // Appends whole frames already laid out in take order.
  void append(std::span<const std::uint8_t> bytes, std::uint64_t frames, std::span<const float> samples);
  void set_error(const std::string& text);
  void close();

  // Removes the file through the folder it was made in, while it is still
  // the file made.
  void remove_file() const;

  std::vector<std::uint64_t> channels;
  std::filesystem::path path;
  std::optional<platform::MadeEntry> made;  // the file, as made in its folder
  std::optional<std::string> error;
  std::shared_ptr<TakePeaks> peaks;
  std::uint64_t track = 0;
  int fd = -1;
  std::uint64_t frames = 0;
  std::uint32_t rate = 0;
};

struct WriterResult {
  std::vector<FinishedTake> takes;
  std::optional<std::string> error;
};

// The body of the thread "take writer": drains the ring every 10 ms into the
// takes until the ring stops recording, then finishes every file.
WriterResult record_writer(std::shared_ptr<RecordRing> ring, std::vector<TakeWriter> writers, std::uint64_t channels);

// What the thread leaves behind; `finished` stays false when it faulted.
struct WriterOutcome {
  WriterResult result;
  bool finished = false;
};

struct TakeWriterThread {
  std::thread thread;
  std::shared_ptr<WriterOutcome> outcome;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<TakePeaks>>> take_handles;
  // Kept so that the takes can still be saved when the thread faults.
  std::vector<TakeSpec> specs;
  std::vector<std::optional<platform::MadeEntry>> made;  // each take's file, in take order
  std::uint32_t rate = 0;
};

// Called by the take writer at the start of every pass with its number
// (tests make the thread fault through it). None by default.
using WriterPassHook = void (*)(std::uint64_t pass);
void set_writer_pass_hook(WriterPassHook hook);

// Called by the input callback after it saw the recording on, before it
// puts the chunk into the ring (tests race a stop against it). None by
// default.
using InputChunkHook = void (*)();
void set_input_chunk_hook(InputChunkHook hook);

// Waits until an input callback in flight on the ring has returned (at most
// a second). Never called on a device thread.
void wait_for_input_callback(const RecordRing& ring);

// Rewrites the header of a take file from the file's length in whole frames
// (the rule autosave recovery uses) and flushes it; gives the frames. The
// file is opened through the folder it was made in, and only while it is
// still the file made; `path` names it in messages.
tl::expected<std::uint64_t, std::string> rewrite_header_from_length(const platform::MadeEntry& file,
                                                                    const std::filesystem::path& path,
                                                                    std::uint64_t channels, std::uint32_t rate);

}  // namespace ostrel::playback
