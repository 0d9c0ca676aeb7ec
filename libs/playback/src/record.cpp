// The recording input (device choice, the input callback feeding the ring
// and the monitoring queue, the status poll), the take writer thread and
// the recording results, and the input monitoring queue.
#include "ostrel/playback/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "ostrel/audio_io/encode.hpp"
#include "ostrel/logging/logger.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/os_error.hpp"
#include "ostrel/platform/thread.hpp"
#include "ostrel/platform/utf8.hpp"
#include "ostrel/playback/devices.hpp"
#include "record_impl.hpp"

namespace ostrel::playback {

// Sizes are in samples, not frames: stereo at 48000 Hz gives a ring of 96000 and a limit of 48000,
// half a second. A rate of 0 is held to 24000 frames, and zero channels count as one, so the ring
// is not empty and the modulo in the other methods stays valid.
InputQueue::InputQueue(std::uint64_t channels, std::uint32_t rate)
    : channels_(std::max<std::uint64_t>(channels, 1)), rate_(rate) {
  // At least a second: pushing never has to grow it.
  ring_.assign(static_cast<std::size_t>(channels_ * std::max<std::uint32_t>(rate, 48000)), 0.0f);
  limit_ = channels_ * (rate == 0 ? 24000 : rate / 2);
}

// Drops the oldest samples by moving the head, without touching the data. The caller must hold the
// lock; an `n` beyond what is queued just empties the queue.
void InputQueue::drop_front(std::size_t n) {
  n = std::min(n, size_);
  head_ = (head_ + n) % ring_.size();
  size_ -= n;
}

// Called from the audio callback, so it does not wait: when the reader holds the lock, the whole
// chunk is left out of the monitoring. The take is not affected, as it goes through RecordRing.
void InputQueue::push(std::span<const float> samples) {
  if (!try_lock()) return;
  // Only the newest `limit` samples of a chunk could stay.
  if (samples.size() >= limit_) {
    samples = samples.last(static_cast<std::size_t>(limit_));
    size_ = 0;
  }
  // Written first and trimmed after. This cannot overrun the ring: at most `limit` samples are
  // queued and the chunk is now no longer than that, and twice the limit is at most the ring size.
  // NaN and infinities become silence so that they do not reach the monitor output.
  for (const float s : samples) {
    ring_[(head_ + size_) % ring_.size()] = std::isfinite(s) ? s : 0.0f;
    ++size_;
  }
  if (size_ > limit_) drop_front(size_ - static_cast<std::size_t>(limit_));
  unlock();
}

// Resamples by linear interpolation between the two oldest queued frames. `pos_` is the fractional
// position between them and carries over to the next call, so block borders do not break the
// phase. With input at 44100 Hz and output at 48000 Hz, `step` is 0.91875 input frames per output
// frame.
void InputQueue::read_into(std::span<std::vector<float>> buffers, std::uint64_t frames, std::uint32_t output_rate) {
  // Cleared before the lock is tried, so a busy queue or one that runs dry part way leaves silence
  // instead of old buffer contents.
  for (auto& b : buffers) std::fill_n(b.begin(), std::min<std::uint64_t>(b.size(), frames), 0.0f);
  if (!try_lock()) return;
  const auto c = static_cast<std::size_t>(channels_);
  const double step = rate_ != 0 && output_rate != 0 ? static_cast<double>(rate_) / output_rate : 1.0;
  for (std::uint64_t i = 0; i < frames; ++i) {
    bool dry = false;
    // Moves on by whole input frames until the position falls between the two oldest. With a step
    // of 2.0, two frames are dropped for each output frame.
    while (pos_ >= 1.0) {
      // The second frame is the right-hand end of the interpolation, so one frame stays queued.
      // When it runs dry `pos_` keeps the rest of the advance, and the next call goes on from
      // there.
      if (size_ < 2 * c) {
        dry = true;
        break;
      }
      drop_front(c);
      pos_ -= 1.0;
    }
    if (dry || size_ < 2 * c) break;
    const auto t = static_cast<float>(pos_);
    for (std::size_t j = 0; j < c; ++j) {
      const float a = at(j);
      const float b = at(c + j);
      // Queue channels without an output buffer are skipped, and buffers beyond the queue's
      // channels keep the silence written above.
      if (j < buffers.size() && i < buffers[j].size()) buffers[j][i] = a + (b - a) * t;
    }
    pos_ += step;
  }
  unlock();
}

// ---- the ring and the input callback

namespace {

constexpr std::uint64_t kMaxRingSamples = std::uint64_t{1} << 25;
constexpr std::uint64_t kCallbackFrames = 8192;

std::atomic<InputChunkHook> g_chunk_hook{nullptr};

// Marks an input callback in flight on the ring: odd from entry to exit.
struct InFlight {
  explicit InFlight(RecordRing& r) : ring(r) { ring.in_callback.fetch_add(1); }
  // Being a destructor, this also makes the count even again when the callback leaves through an
  // exception; otherwise a stop would wait for its full timeout.
  ~InFlight() { ring.in_callback.fetch_add(1); }
  RecordRing& ring;
};

// Clamps at the maximum instead of wrapping, since a wrapped count of owed silence would shorten
// the take.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string shown(const std::filesystem::path& path) { return platform::lossy_utf8(path.native()); }

std::string path_error(const std::filesystem::path& path, const std::string& text) {
  return fmt::format("{}: {}", shown(path), text);
}

// Converts `n` samples from `offset` of the device's block into `out`.
void convert_input(const void* data, std::size_t offset, std::size_t n, SampleFormat format, float* out) {
  switch (format) {
    case SampleFormat::I32: {
      const auto* in = static_cast<const std::int32_t*>(data) + offset;
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(static_cast<double>(in[i]) * 0x1p-31);
      break;
    }
    case SampleFormat::I16: {
      const auto* in = static_cast<const std::int16_t*>(data) + offset;
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) / 32768.0f;
      break;
    }
    default:
      // Whatever is not I32 or I16 is copied as 32-bit floats, so the format must have been
      // checked before the stream was opened.
      std::memcpy(out, static_cast<const float*>(data) + offset, n * sizeof(float));
      break;
  }
}

}  // namespace

// `cap` must be a power of two, as capacity_for returns: `mask` replaces a modulo when the running
// positions are turned into buffer indices.
RecordRing::RecordRing(std::uint64_t cap) : buffer(static_cast<std::size_t>(cap), 0.0f), capacity(cap), mask(cap - 1) {}

// Room for about four seconds of input, rounded up to a power of two. Stereo at 48000 Hz needs
// 384000 samples and gets 524288. The upper bound is itself a power of two, so rounding does not
// pass it.
std::uint64_t RecordRing::capacity_for(std::uint32_t rate, std::uint64_t channels) {
  const std::uint64_t c = std::max<std::uint64_t>(channels, 1);
  // Products beyond the cap only need to reach it.
  std::uint64_t n = c > kMaxRingSamples ? kMaxRingSamples : std::uint64_t{rate} * c * 4;
  n = std::clamp<std::uint64_t>(n, 2, kMaxRingSamples);
  return std::bit_ceil(n);
}

// `head` and `tail` are running sample counts that are masked only when the buffer is indexed, so
// their difference is the fill level even after the buffer has wrapped.
std::uint64_t RecordRing::free_space() const {
  const std::uint64_t used = head.load(std::memory_order_acquire) - tail.load(std::memory_order_acquire);
  return used > capacity ? 0 : capacity - used;
}

// The scratch buffer is allocated here, for 8192 frames, so that the callback need not allocate.
// Larger device blocks are worked through in several chunks, each made of whole frames.
InputCallbackState::InputCallbackState(std::shared_ptr<RecordRing> r, std::shared_ptr<InputQueue> q,
                                       std::uint64_t channels, SampleFormat f)
    : ring(std::move(r)), queue(std::move(q)), format(f) {
  chunk = kCallbackFrames * std::max<std::uint64_t>(channels, 1);
  scratch.assign(static_cast<std::size_t>(chunk), 0.0f);
  channel_count = std::max<std::uint64_t>(channels, 1);
}

// Runs on the device's thread. Each chunk is converted to float, offered to the monitoring queue
// and, while recording, put into the ring for record_writer. It takes no blocking lock: what does
// not fit is counted as lost and later replaced by silence.
void input_callback(void* user, const void* data, std::size_t frames) {
  logging::set_current_thread_realtime(true);
  auto& state = *static_cast<InputCallbackState*>(user);
  RecordRing& ring = *state.ring;
  // Counted before the health check; poll_status watches this number to tell a device that still
  // delivers from one that has gone quiet.
  ring.callbacks.fetch_add(1, std::memory_order_relaxed);
  if (ring.health.load(std::memory_order_acquire) == InputHealth::Failed) return;
  // Entered before `recording` is read (both sequentially consistent): a
  // stop that clears the flag either finds this callback in flight and
  // waits for it, or this callback sees the flag cleared.
  const InFlight in_flight(ring);
  try {
    const std::uint64_t total = static_cast<std::uint64_t>(frames) * state.channel_count;
    float* scratch = state.scratch.data();
    for (std::uint64_t done = 0; done < total;) {
      const std::uint64_t s = std::min(state.chunk, total - done);
      convert_input(data, static_cast<std::size_t>(done), static_cast<std::size_t>(s), state.format, scratch);
      done += s;
      state.queue->push(std::span<const float>(scratch, static_cast<std::size_t>(s)));
      // Read anew for each chunk, so a stop also takes effect in the middle of a large device
      // block.
      if (!ring.recording.load()) {
        // Zeros still owed belong to the take that has ended and must not open the next one.
        state.pending_silence = 0;
        continue;
      }
      if (auto hook = g_chunk_hook.load(std::memory_order_relaxed)) hook();
      // Relaxed is enough for `head`, which this callback itself advances. The acquire on `tail`
      // pairs with the writer's release, so a slot counted as free has already been copied out.
      std::uint64_t head = ring.head.load(std::memory_order_relaxed);
      const std::uint64_t tail = ring.tail.load(std::memory_order_acquire);
      const std::uint64_t used = head - tail;
      std::uint64_t free = used > ring.capacity ? 0 : ring.capacity - used;
      // Zeros owed for samples lost earlier come first, so the take keeps
      // its length and stays aligned with the time line.
      const bool owed_more = state.pending_silence > free;
      const std::uint64_t z = std::min(free, state.pending_silence);
      for (std::uint64_t i = 0; i < z; ++i) ring.buffer[(head + i) & ring.mask] = 0.0f;
      head += z;
      free -= z;
      state.pending_silence -= z;
      std::uint64_t w = 0;
      if (!owed_more) {
        // Takes the part of the chunk that fits. With 10 slots free, 4 zeros owed and a chunk of
        // 8, the zeros leave 6 slots, so 6 samples are stored and 2 become new debt.
        w = std::min(free, s);
        for (std::uint64_t i = 0; i < w; ++i) {
          const float v = scratch[i];
          ring.buffer[(head + i) & ring.mask] = std::isfinite(v) ? v : 0.0f;
        }
        head += w;
      }
      // Published after the samples are in place: the release makes them visible to the writer
      // before it sees the new head.
      ring.head.store(head, std::memory_order_release);
      if (s > w) {
        // Written plus owed samples thus grow by exactly `s` per chunk, which is what keeps the
        // take's length right. `lost` counts the dropped samples once, not again when their zeros
        // are written.
        state.pending_silence = saturating_add(state.pending_silence, s - w);
        ring.lost.fetch_add(s - w, std::memory_order_relaxed);
      }
    }
  } catch (...) {
    // The exception ends here instead of in the audio thread's caller. From now on callbacks
    // return early, and poll_status turns the state into an alert.
    ring.health.store(InputHealth::Failed, std::memory_order_release);
  }
}

// Records a lost device for poll_status; other errors are just logged. The exchange succeeds only
// from Healthy, so an earlier Failed is not replaced by Disconnected.
void input_error_callback(RecordRing& ring, const StreamError& error) {
  if (error.kind == StreamError::Kind::DeviceNotAvailable) {
    InputHealth expected = InputHealth::Healthy;
    ring.health.compare_exchange_strong(expected, InputHealth::Disconnected);
  }
  platform::log_warn(kRecordLogTarget, fmt::format("input stream error: {}", error.text));
}

// Converts samples to milliseconds, rounding down. 9600 lost samples of stereo at 48000 Hz are
// 4800 frames, which gives 100 ms. The product is capped rather than allowed to wrap, and zero
// channels or a zero rate count as one.
std::uint64_t lost_input_ms(std::uint64_t lost, std::uint64_t channels, std::uint32_t rate) {
  const std::uint64_t c = std::max<std::uint64_t>(channels, 1);
  const std::uint64_t frames = lost / c;
  const std::uint64_t ms =
      frames > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max() : frames * 1000;
  return ms / std::max<std::uint32_t>(rate, 1);
}

// ---- the take files

TakeWriter::TakeWriter(TakeWriter&& o) noexcept
    : channels(std::move(o.channels)),
      path(std::move(o.path)),
      made(std::move(o.made)),
      error(std::move(o.error)),
      peaks(std::move(o.peaks)),
      track(o.track),
      fd(std::exchange(o.fd, -1)),
      frames(o.frames),
      rate(o.rate) {}

// Closes its own descriptor before taking the other's. The source is left with -1, so its
// destructor does not close the file now owned here.
TakeWriter& TakeWriter::operator=(TakeWriter&& o) noexcept {
  if (this != &o) {
    close();
    channels = std::move(o.channels);
    path = std::move(o.path);
    made = std::move(o.made);
    error = std::move(o.error);
    peaks = std::move(o.peaks);
    track = o.track;
    fd = std::exchange(o.fd, -1);
    frames = o.frames;
    rate = o.rate;
  }
  return *this;
}

TakeWriter::~TakeWriter() { close(); }

// May be called repeatedly: the descriptor is set to -1 as it is handed to the system, so a number
// the system has since reused is not closed by mistake.
void TakeWriter::close() {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

// Keeps the first error, which is the cause; later failures on the same file do not overwrite it.
void TakeWriter::set_error(const std::string& text) {
  if (!error) error = path_error(path, text);
}

// Makes the file and gives it a header for zero frames, so it is a complete WAV from the start. On
// failure nothing stays behind, and a retry with the same path can create the file again.
tl::expected<TakeWriter, std::string> TakeWriter::create(const TakeSpec& spec, std::uint32_t rate) {
  // The file is made, and removed again, through the folder opened here.
  auto folder = spec.path.has_parent_path() ? platform::Folder::open_or_make(spec.path.parent_path(), nullptr)
                                            : platform::Folder::open(".");
  if (!folder) return tl::unexpected(path_error(spec.path, platform::os_error_text(folder.error())));
  TakeWriter w;
  // Made and noted in one step: a take that fails later is always removed.
  auto created = platform::MadeEntry::create(*folder, spec.path.filename().native(), 0666, O_RDWR);
  if (!created) return tl::unexpected(path_error(spec.path, platform::os_error_text(created.error())));
  w.fd = created->fd;
  w.made = std::move(created->entry);
  w.channels = spec.channels;
  w.path = spec.path;
  w.track = spec.track;
  w.rate = rate;
  // Shared with the handles that LiveInput::take_handles gives out, so peaks can be read while the
  // writer thread adds to them under the mutex.
  w.peaks = std::make_shared<TakePeaks>();
  w.peaks->channels.resize(spec.channels.size());
  w.write_header(false);
  // Also reached when the spec has no channels or the rate is 0, since write_header reports these
  // as errors. The file already exists by then and has to be removed.
  if (w.error) {
    std::string text = *w.error;
    w.close();
    w.remove_file();
    return tl::unexpected(std::move(text));
  }
  return w;
}

void TakeWriter::remove_file() const {
  if (made) (void)made->remove();
}

// Rewrites the header in place for the frames counted so far. `sync` also flushes the file to
// disk, which record_writer asks for about once a second and at the end.
void TakeWriter::write_header(bool sync) {
  if (fd < 0) return;
  if (channels.empty() || rate == 0) {
    set_error(audio_io::AudioError::encode("a WAV needs channels and a sample rate").message());
    return;
  }
  auto header = audio_io::float_wav_header(channels.size(), rate, frames);
  if (!header) {
    set_error(header.error().message());
    return;
  }
  // A write may be cut short or interrupted by a signal, so it goes on from what was already put.
  for (std::size_t put = 0; put < header->size();) {
    const ssize_t n = ::pwrite(fd, header->data() + put, header->size() - put, static_cast<off_t>(put));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return set_error(platform::last_os_error_text());
    if (n == 0) return set_error("failed to write whole buffer");
    put += static_cast<std::size_t>(n);
  }
  // pwrite does not move the file position, which is still 0 in a new file. Without this seek the
  // first append would overwrite the header.
  if (::lseek(fd, 0, SEEK_END) < 0) return set_error(platform::last_os_error_text());
  // What the header counts reaches the disk, not only the page cache.
  if (sync && ::fdatasync(fd) != 0) set_error(platform::last_os_error_text());
}

// Writes one block of audio and updates the peaks. `bytes` and `samples` must hold the same `n`
// interleaved frames of this take's channels. A failed write returns before `frames` grows, so the
// header does not count a block that was written in part.
void TakeWriter::append(std::span<const std::uint8_t> bytes, std::uint64_t n, std::span<const float> samples) {
  for (std::size_t put = 0; put < bytes.size();) {
    const ssize_t got = ::write(fd, bytes.data() + put, bytes.size() - put);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return set_error(platform::last_os_error_text());
    if (got == 0) return set_error("failed to write whole buffer");
    put += static_cast<std::size_t>(got);
  }
  {
    std::lock_guard lock(peaks->mutex);
    const std::size_t c = channels.size();
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint64_t j = frames + k;
      // Every `frames_per_peak` frames share one minimum and maximum. The index comes from the
      // position in the whole take, so a pair begun in one block is continued by the next.
      const std::uint64_t pair = j / TakePeaks::frames_per_peak;
      for (std::size_t i = 0; i < c; ++i) {
        const float v = samples[static_cast<std::size_t>(k) * c + i];
        auto& list = peaks->channels[i];
        // Frames come in order, so a pair missing from the list is the next one to append. From
        // `max_frames` on no new pair is started and the list stops growing, while the audio
        // itself is still written.
        if (pair < list.size()) {
          auto& [lo, hi] = list[static_cast<std::size_t>(pair)];
          if (v < lo) lo = v;
          if (v > hi) hi = v;
        } else if (j < TakePeaks::max_frames) {
          list.emplace_back(v, v);
        }
      }
    }
  }
  frames += n;
}

// Repairs a take whose writer thread died: the frame count is taken from the file's length, as the
// count in its header may be out of date. Returns the frames found, so that the caller can drop an
// empty take.
tl::expected<std::uint64_t, std::string> rewrite_header_from_length(const platform::MadeEntry& file,
                                                                    const std::filesystem::path& path,
                                                                    std::uint64_t channels, std::uint32_t rate) {
  auto empty = audio_io::float_wav_header(static_cast<std::size_t>(channels), rate, 0);
  if (!empty) return tl::unexpected(path_error(path, empty.error().message()));
  auto opened = file.open(O_RDWR);
  if (!opened) return tl::unexpected(path_error(path, platform::os_error_text(opened.error())));
  const int fd = *opened;
  struct stat st {};
  std::optional<std::string> failure;
  std::uint64_t frames = 0;
  if (::fstat(fd, &st) != 0) {
    failure = platform::last_os_error_text();
  } else {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A file no longer than its header holds no audio; the test also keeps the unsigned
    // subtraction from wrapping.
    const std::uint64_t audio = size > empty->size() ? size - empty->size() : 0;
    // Four bytes per sample, and a broken last frame is left out. In stereo a frame is 8 bytes, so
    // 1005 bytes of audio count as 125 frames and the last 5 bytes are ignored.
    frames = audio / (4 * channels);
    auto header = audio_io::float_wav_header(static_cast<std::size_t>(channels), rate, frames);
    if (!header) failure = header.error().message();
    for (std::size_t put = 0; !failure && put < header->size();) {
      const ssize_t n = ::pwrite(fd, header->data() + put, header->size() - put, static_cast<off_t>(put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failure = n < 0 ? platform::last_os_error_text() : std::string("failed to write whole buffer");
      else put += static_cast<std::size_t>(n);
    }
    if (!failure && ::fdatasync(fd) != 0) failure = platform::last_os_error_text();
  }
  ::close(fd);
  if (failure) return tl::unexpected(path_error(path, *failure));
  return frames;
}

// ---- the take writer thread

namespace {

std::atomic<WriterPassHook> g_pass_hook{nullptr};

// Flushes the folders the takes were created in, through the handles they
// were made with, so the new names survive a power cut.
void sync_folders(const std::vector<TakeWriter>& writers) {
  std::vector<platform::FileIdentity> synced;
  for (const auto& w : writers) {
    if (!w.made) continue;
    const platform::FileIdentity id = w.made->folder().identity();
    // Takes usually share a folder; comparing identities rather than paths flushes each folder
    // once.
    if (std::find(synced.begin(), synced.end(), id) != synced.end()) continue;
    synced.push_back(id);
    w.made->folder().sync();
  }
}

}  // namespace

// The hook runs on the take writer thread once per pass, before the ring is read, and gets the
// pass number starting at 0. A null hook turns it off.
void set_writer_pass_hook(WriterPassHook hook) { g_pass_hook.store(hook); }

// The hook runs inside the input callback for each recorded chunk, after the recording flag was
// read and before the ring is touched. A null hook turns it off.
void set_input_chunk_hook(InputChunkHook hook) { g_chunk_hook.store(hook); }

// Waits for the callback that is in the ring right now, not for all callbacks to cease. If the
// count is 7, both 8 and 9 end the wait, since a callback that entered later has seen the flag
// cleared.
void wait_for_input_callback(const RecordRing& ring) {
  const std::uint64_t seen = ring.in_callback.load();
  if (seen % 2 == 0) return;
  // A device thread that never comes back must not hold the stop forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (ring.in_callback.load() == seen && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Body of the take writer thread. Each pass empties the ring into `block`, picks every take's
// channels out of it and appends them to the files. It ends one full pass after it has seen
// recording turned off, then completes the headers and returns the takes that hold audio.
WriterResult record_writer(std::shared_ptr<RecordRing> ring, std::vector<TakeWriter> writers, std::uint64_t channels) {
  static_assert(std::endian::native == std::endian::little, "take files hold little-endian floats");
  const std::uint64_t c = std::max<std::uint64_t>(channels, 1);
  sync_folders(writers);
  std::vector<float> block;
  // Enough for a full ring plus the incomplete frame left by the pass before, so the buffer need
  // not grow while recording.
  block.reserve(static_cast<std::size_t>(ring->capacity + c));
  std::vector<float> frame_samples;
  std::vector<std::uint8_t> bytes;
  auto refresh = std::chrono::steady_clock::now();
  bool reported = false;
  for (std::uint64_t pass = 0;; ++pass) {
    // Read before `head`. The other way round, samples added between the two reads would be missed
    // by the last pass.
    const bool still = ring->recording.load();
    // The last pass also takes what a callback that saw the recording on is
    // still putting into the ring.
    if (!still) wait_for_input_callback(*ring);
    if (auto hook = g_pass_hook.load()) hook(pass);
    const std::uint64_t head = ring->head.load(std::memory_order_acquire);
    const std::uint64_t tail = ring->tail.load(std::memory_order_relaxed);
    for (std::uint64_t p = tail; p < head;) {
      const std::uint64_t at = p & ring->mask;
      // Copies up to the buffer's end, then on from its start. With a capacity of 8, a tail of 6
      // and a head of 11, the first run takes 2 samples and the second takes 3.
      const std::uint64_t run = std::min(head - p, ring->capacity - at);
      block.insert(block.end(), ring->buffer.begin() + static_cast<std::ptrdiff_t>(at),
                   ring->buffer.begin() + static_cast<std::ptrdiff_t>(at + run));
      p += run;
    }
    // Hands the space back to the callback, so it must come after the copy. It comes before the
    // file writes, which lets the callback refill the ring while the disk is busy.
    ring->tail.store(head, std::memory_order_release);
    // The ring counts samples and its head may stop inside a frame. With 7 stereo samples, 3
    // frames are written and the last sample waits in `block` for its partner.
    const std::uint64_t n = block.size() / c;
    for (auto& w : writers) {
      // A take that has failed gets no more audio, but the others go on.
      if (w.error || n == 0) continue;
      const std::size_t tc = w.channels.size();
      frame_samples.resize(static_cast<std::size_t>(n) * tc);
      for (std::uint64_t k = 0; k < n; ++k)
        for (std::size_t i = 0; i < tc; ++i) {
          const std::uint64_t x = w.channels[i];
          // A take may name a channel the device does not have; it is recorded as silence, so the
          // file keeps its layout and length.
          frame_samples[static_cast<std::size_t>(k) * tc + i] = x < c ? block[static_cast<std::size_t>(k * c + x)] : 0.0f;
        }
      bytes.resize(frame_samples.size() * 4);
      std::memcpy(bytes.data(), frame_samples.data(), bytes.size());
      w.append(bytes, n, frame_samples);
    }
    block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n * c));
    // Passes a single write error to poll_status during the recording. Later ones still reach the
    // caller through the result.
    if (!reported) {
      for (const auto& w : writers) {
        if (!w.error) continue;
        std::lock_guard lock(ring->error_mutex);
        ring->error = *w.error;
        reported = true;
        break;
      }
    }
    if (!still) break;
    const auto now = std::chrono::steady_clock::now();
    // Refreshing the header about once a second keeps a take playable after a crash, with roughly
    // the last second uncounted. Doing it on every pass would force a disk flush each time.
    if (now - refresh >= std::chrono::seconds(1)) {
      refresh = now;
      for (auto& w : writers) w.write_header(true);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  WriterResult result;
  for (auto& w : writers) {
    w.write_header(true);
    // An empty take is removed. One that failed after some audio is kept, with a header for the
    // frames that were written in full.
    if (w.frames == 0) {
      w.close();
      w.remove_file();
    } else {
      result.takes.push_back(FinishedTake{w.track, w.path});
    }
    if (w.error && !result.error) result.error = *w.error;
    w.close();
    // Gives up this thread's share of the peaks; handles already given out keep them alive.
    w.peaks.reset();
  }
  return result;
}

// ---- the live input

namespace {

constexpr std::string_view kWriterFailed = "the take writer failed; the takes were kept up to that point";

// Lower is better: float needs no conversion, and I32 keeps more of the signal than I16.
int format_rank(SampleFormat f) { return f == SampleFormat::F32 ? 0 : f == SampleFormat::I32 ? 1 : 2; }

// Returns the wanted buffer size if the device takes it, otherwise nothing, which leaves the
// choice to the device. Without known limits, 16 to 8192 frames are accepted.
std::optional<std::uint32_t> fixed_buffer(std::optional<std::uint32_t> wanted,
                                          const std::optional<std::pair<std::uint32_t, std::uint32_t>>& limits) {
  if (!wanted) return std::nullopt;
  const std::uint32_t n = *wanted;
  if (limits) return limits->first <= n && n <= limits->second ? wanted : std::nullopt;
  return n >= 16 && n <= 8192 ? wanted : std::nullopt;
}

void remove_files(const std::vector<TakeWriter>& writers) {
  for (const auto& w : writers) w.remove_file();
}

}  // namespace

LiveInput::LiveInput() : since_(std::chrono::steady_clock::now()) {}

LiveInput::~LiveInput() { release(); }

// The callback state lives on the heap and moves by pointer, so the address the running stream was
// given stays valid when the input itself moves.
LiveInput::LiveInput(LiveInput&& o) noexcept
    : stream_(std::move(o.stream_)),
      device_name_(std::move(o.device_name_)),
      writer_(std::move(o.writer_)),
      last_callbacks_(o.last_callbacks_),
      since_(o.since_),
      ring_(std::move(o.ring_)),
      queue_(std::move(o.queue_)),
      channels_(o.channels_),
      rate_(o.rate_),
      callback_(std::move(o.callback_)),
      undriven_(o.undriven_),
      stream_error_seen_(o.stream_error_seen_) {}

// Releases its own input first, while its ring and callback state still exist; assigning over them
// directly would free the state under a running stream.
LiveInput& LiveInput::operator=(LiveInput&& o) noexcept {
  if (this != &o) {
    release();
    stream_ = std::move(o.stream_);
    device_name_ = std::move(o.device_name_);
    writer_ = std::move(o.writer_);
    last_callbacks_ = o.last_callbacks_;
    since_ = o.since_;
    ring_ = std::move(o.ring_);
    queue_ = std::move(o.queue_);
    channels_ = o.channels_;
    rate_ = o.rate_;
    callback_ = std::move(o.callback_);
    undriven_ = o.undriven_;
    stream_error_seen_ = o.stream_error_seen_;
  }
  return *this;
}

// Ends the recording, then the stream, then frees the state. The order matters: stop_recording
// needs the ring, and the stream's callback uses the state until it is closed.
void LiveInput::release() {
  if (writer_) abort_recording(*this);
  if (stream_) {
    // The callback state may only go once no callback can reach it.
    if (!stream_->close(std::chrono::milliseconds(2000))) (void)callback_.release();
    stream_.reset();
  }
  // Does nothing if the state was let go above. That state holds its own shares of the ring and
  // the queue, so a late callback still finds them after the two resets below.
  callback_.reset();
  ring_.reset();
  queue_.reset();
}

// True from a successful start until stop_recording, even if the writer thread has failed in
// between.
bool LiveInput::recording() const { return writer_ != nullptr; }

// Pairs each take's track with its live peaks. Readers must lock the mutex in TakePeaks, as the
// writer thread changes the lists.
std::vector<std::pair<std::uint64_t, std::shared_ptr<TakePeaks>>> LiveInput::take_handles() const {
  if (!writer_) return {};
  return writer_->take_handles;
}

std::uint64_t LiveInput::lost_samples() const { return ring_ ? ring_->lost.load(std::memory_order_relaxed) : 0; }

std::uint64_t LiveInput::lost_ms() const { return lost_input_ms(lost_samples(), channels_, rate_); }

// An input without a stream: no device calls the callback, and poll_status skips its check for a
// stream that has stopped.
LiveInput LiveInput::undriven(std::uint64_t channels, std::uint32_t rate, SampleFormat format) {
  LiveInput input;
  input.channels_ = std::max<std::uint64_t>(channels, 1);
  input.rate_ = rate;
  input.ring_ = std::make_shared<RecordRing>(RecordRing::capacity_for(rate, input.channels_));
  input.queue_ = InputQueue::create(input.channels_, rate);
  input.callback_ = std::make_unique<InputCallbackState>(input.ring_, input.queue_, input.channels_, format);
  input.undriven_ = true;
  input.device_name_ = "Test input";
  return input;
}

tl::expected<LiveInput, std::string> open_input(const AudioConfig& config) {
  return open_input(system_layer(), config);
}

// Picks a device and a configuration, builds the ring, queue and callback state, then opens and
// starts the stream. The rate may differ from the configured one, so callers should go by the
// input's own.
tl::expected<LiveInput, std::string> open_input(std::shared_ptr<DeviceLayer> layer, const AudioConfig& config) {
  const SystemId system = select_audio_system(*layer, config.system);
  const auto device = select_audio_device(*layer, system, config.input, Direction::Input);
  if (!device) return tl::unexpected(std::string("no audio input device"));
  const std::string name = audio_device_name(*layer, *device).value_or("Input");

  const bool has_input = layer->has_direction(*device, Direction::Input);
  std::optional<SupportedAudioConfig> chosen;
  std::uint32_t rate = 0;
  if (config.sample_rate && has_input) {
    const std::uint32_t r = *config.sample_rate;
    if (auto ranges = layer->supported_configs(*device, Direction::Input)) {
      for (const auto& range : *ranges) {
        if (!is_stream_format(range.format) || r < range.min_rate || r > range.max_rate) continue;
        // Prefers the better format, then more channels. Of I16 with 4 channels, F32 with 1 and
        // F32 with 2, the last is chosen.
        if (!chosen || format_rank(range.format) < format_rank(chosen->format) ||
            (range.format == chosen->format && range.channels > chosen->channels))
          chosen = range;
      }
    }
    rate = r;
  }
  // Reached when no rate was asked for or no range covers it. The device's default is used with
  // its own rate, which replaces the wanted one.
  if (!chosen) {
    if (!has_input) return tl::unexpected(std::string("Device does not support input"));
    auto fallback = layer->default_config(*device, Direction::Input);
    if (!fallback) return tl::unexpected(fallback.error());
    chosen = SupportedAudioConfig{fallback->channels, fallback->sample_rate, fallback->sample_rate,
                                  fallback->buffer_range, fallback->format};
    rate = fallback->sample_rate;
  }
  if (!is_stream_format(chosen->format))
    return tl::unexpected(fmt::format("unsupported input sample format {}", sample_format_name(chosen->format)));
  const auto fixed = fixed_buffer(config.buffer_size, chosen->buffer_range);

  LiveInput input;
  input.channels_ = std::max<std::uint64_t>(chosen->channels, 1);
  input.rate_ = rate;
  input.device_name_ = name;
  input.ring_ = std::make_shared<RecordRing>(RecordRing::capacity_for(rate, input.channels_));
  input.queue_ = InputQueue::create(chosen->channels, rate);
  input.callback_ = std::make_unique<InputCallbackState>(input.ring_, input.queue_, input.channels_, chosen->format);

  StreamConfig stream_config{chosen->channels, rate, fixed};
  // The stream gets a raw pointer to the callback state, so the state has to outlive it.
  auto stream = layer->open_input(*device, stream_config, chosen->format, &input_callback, input.callback_.get());
  // A second attempt makes sense only if a fixed size was asked for; without one it would repeat
  // the same request.
  if (!stream && fixed) {
    platform::log_warn(kRecordLogTarget, fmt::format("cannot open the input with buffer Fixed({}): {}; using the device default",
                                                     *fixed, stream.error().text));
    stream_config.fixed_buffer.reset();
    stream = layer->open_input(*device, stream_config, chosen->format, &input_callback, input.callback_.get());
  }
  if (!stream) return tl::unexpected(stream.error().text);
  // If the stream cannot be closed in time either, its callback may still run, so the state is
  // deliberately let go rather than freed.
  if (auto started = (*stream)->start(); !started) {
    if (!(*stream)->close(std::chrono::milliseconds(2000))) (void)input.callback_.release();
    return tl::unexpected(started.error().text);
  }
  platform::log_info(kRecordLogTarget, fmt::format("audio input: {} @ {} Hz, {} ch, {}", name, rate,
                                                   chosen->channels, stream_format_name(chosen->format)));
  input.stream_ = std::move(*stream);
  input.since_ = std::chrono::steady_clock::now();
  return input;
}

// Reports one condition per call, the most pressing first: a write error, then a lost or failed
// input, then a device that went quiet. It also keeps the time used for the last of these.
InputStatus poll_status(LiveInput& input) {
  if (!input.ring_) return {};
  RecordRing& ring = *input.ring_;
  {
    std::lock_guard lock(ring.error_mutex);
    // Moved out and cleared, so a write error is reported once.
    if (ring.error) {
      InputStatus out{InputStatusKind::WriteError, std::move(*ring.error)};
      ring.error.reset();
      return out;
    }
  }
  // PortAudio has no error callback: a stream that turned inactive without
  // our close has lost its device.
  if (input.stream_ && !input.stream_error_seen_ && !input.stream_->active()) {
    // Keeps the warning from being logged on every poll. The alert itself repeats, because the
    // ring's health keeps its value.
    input.stream_error_seen_ = true;
    input_error_callback(ring, StreamError{StreamError::Kind::DeviceNotAvailable, "the input stream stopped"});
  }
  switch (ring.health.load(std::memory_order_acquire)) {
    case InputHealth::Disconnected:
      return {InputStatusKind::Alert, fmt::format("\u201c{}\u201d was disconnected", input.device_name_)};
    case InputHealth::Failed:
      return {InputStatusKind::Alert, "the audio input hit an internal error (see the log)"};
    default: break;
  }
  const std::uint64_t callbacks = ring.callbacks.load(std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  // The quiet time runs only while recording. Any new callback, or a poll without a recording,
  // starts the two seconds over.
  if (callbacks != input.last_callbacks_ || !ring.recording.load(std::memory_order_acquire)) {
    input.last_callbacks_ = callbacks;
    input.since_ = now;
  }
  if (now - input.since_ >= std::chrono::seconds(2))
    return {InputStatusKind::Alert, fmt::format("\u201c{}\u201d stopped sending audio", input.device_name_)};
  return {};
}

// Creates the files first, so a bad path fails before anything is recorded. Then it clears the
// ring, turns the recording on and starts the writer thread.
tl::expected<void, std::string> start_recording(LiveInput& input, std::vector<TakeSpec> takes) {
  if (input.writer_) return tl::unexpected(std::string("already recording"));
  if (!input.ring_) return tl::unexpected(std::string("no audio input"));
  std::vector<TakeWriter> writers;
  writers.reserve(takes.size());
  for (const auto& take : takes) {
    auto w = TakeWriter::create(take, input.rate_);
    if (!w) {
      // A retry with the same paths must not meet "file exists": the
      // files this start made go.
      remove_files(writers);
      return tl::unexpected(w.error());
    }
    writers.push_back(std::move(*w));
  }
  auto thread = std::make_unique<TakeWriterThread>();
  // Taken before the writers move into the thread, after which they can no longer be reached from
  // here.
  for (const auto& w : writers) thread->take_handles.emplace_back(w.track, w.peaks);
  thread->specs = takes;
  // Kept in the same order as `specs`: stop_recording pairs the two by index if the thread dies.
  for (const auto& w : writers) thread->made.push_back(w.made);
  thread->rate = input.rate_;
  thread->outcome = std::make_shared<WriterOutcome>();

  RecordRing& ring = *input.ring_;
  // Starts with an empty ring, so samples left from an earlier recording do not open the new take.
  // This has to come before the flag is set, when the callback begins to add samples.
  ring.tail.store(ring.head.load(std::memory_order_acquire), std::memory_order_release);
  {
    std::lock_guard lock(ring.error_mutex);
    ring.error.reset();
  }
  // Must be set before the thread starts: record_writer would otherwise find the recording off and
  // finish after a single pass. Input arriving in the meantime waits in the ring.
  ring.recording.store(true);

  // Starting the thread can fail after `writers` has been moved into its closure, so the entries
  // for the cleanup are copied beforehand.
  std::vector<std::optional<platform::MadeEntry>> files;
  for (const auto& w : writers) files.push_back(w.made);
  try {
    thread->thread = std::thread([ring = input.ring_, writers = std::move(writers), channels = input.channels_,
                                  outcome = thread->outcome]() mutable {
      platform::set_current_thread_name("take writer");
      try {
        outcome->result = record_writer(std::move(ring), std::move(writers), channels);
        // Set last, so it stays false if record_writer throws. stop_recording reads it after the
        // join and then falls back to the files' lengths.
        outcome->finished = true;
      } catch (const std::exception& e) {
        platform::log_error(kRecordLogTarget, fmt::format("panic: the take writer failed: {}", e.what()));
      } catch (...) {
        platform::log_error(kRecordLogTarget, "panic: the take writer failed");
      }
    });
  } catch (const std::system_error& e) {
    // Undoes the start: the callback stops filling a ring that nobody empties, and the files are
    // removed so that a retry can use the same paths.
    ring.recording.store(false);
    for (const auto& file : files)
      if (file) (void)file->remove();
    return tl::unexpected(std::string(e.what()));
  }
  input.writer_ = std::move(thread);
  return {};
}

// Ends the recording and returns the kept takes with at most one message. Without a recording it
// gives no takes.
RecordingResult stop_recording(LiveInput& input) {
  RecordingResult out;
  if (!input.ring_) return out;
  RecordRing& ring = *input.ring_;
  // Cleared before the join: it is what makes the writer thread do its last pass and return.
  // Joining first would not end.
  ring.recording.store(false);
  std::optional<std::string> writer_error;
  if (auto writer = std::move(input.writer_)) {
    if (writer->thread.joinable()) writer->thread.join();
    if (writer->outcome->finished) {
      out.takes = std::move(writer->outcome->result.takes);
      writer_error = std::move(writer->outcome->result.error);
    } else {
      // The thread died with the files open: each keeps what reached it,
      // and its header is made to count that.
      for (std::size_t i = 0; i < writer->specs.size(); ++i) {
        const TakeSpec& spec = writer->specs[i];
        const auto& file = writer->made[i];
        if (!file) continue;  // never noted: nothing of it is touched
        // Goes through the entry noted at creation instead of the path alone. A take that cannot
        // be repaired is left on disk and logged, but not listed in the result.
        auto frames = rewrite_header_from_length(*file, spec.path, spec.channels.size(), writer->rate);
        if (!frames) {
          platform::log_warn(kRecordLogTarget, fmt::format("cannot keep the take: {}", frames.error()));
          continue;
        }
        if (*frames > 0) {
          out.takes.push_back(FinishedTake{spec.track, spec.path});
        } else {
          (void)file->remove();
        }
      }
      writer_error = std::string(kWriterFailed);
    }
  }
  // Read and reset after the writer has finished, so the next recording starts its count at zero.
  const std::uint64_t lost = ring.lost.exchange(0, std::memory_order_relaxed);
  // A write error outranks lost input, since there is room for one message. Losses of less than
  // one whole frame are not reported.
  if (writer_error) {
    out.message = std::move(writer_error);
  } else if (lost >= input.channels_) {
    out.message = fmt::format("{} ms of input lost: the disk was too slow", lost_input_ms(lost, input.channels_, input.rate_));
  }
  return out;
}

// Stops as usual, but with no caller to take the result: the message and the kept takes go to the
// log. LiveInput::release uses it when an input goes away while recording.
void abort_recording(LiveInput& input) {
  RecordingResult dropped = stop_recording(input);
  // The files stay where they are: autosave recovery finds them through the
  // recording record.
  for (const auto& take : dropped.takes)
    platform::log_warn(kRecordLogTarget, fmt::format("recording aborted; the take {} is kept", shown(take.path)));
  if (dropped.message) platform::log_warn(kRecordLogTarget, fmt::format("recording aborted: {}", *dropped.message));
}

}  // namespace ostrel::playback
