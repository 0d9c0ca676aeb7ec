/*
 * Gives writers one byte sink over either a growing memory buffer or a file descriptor. The sign
 * of fd_ picks the mode in each method: below zero, buf_ is the content itself and cursor_ the
 * write position; otherwise buf_ holds bytes not yet written and the kernel keeps the position.
 * For a file, whatever asks for or moves the position flushes first, because pending bytes belong
 * at the old offset. Move operations hand over the descriptor, so one sink at a time closes it.
 */
#include "ostrel/audio_io/audio_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace ostrel::audio_io {

namespace {
constexpr std::size_t kFileBuffer = 64 * 1024;
}

// The cursor may lie beyond the initial bytes; the next write fills the gap with zeros.
AudioSink AudioSink::memory(std::vector<std::uint8_t> initial, std::uint64_t cursor) {
  AudioSink s;
  s.buf_ = std::move(initial);
  s.cursor_ = cursor;
  return s;
}

tl::expected<AudioSink, AudioError> AudioSink::create_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // errno is saved first because the calls that build the message may change it.
    int e = errno;
    AudioError err = AudioError::from_errno(e);
    err.detail = path.string() + ": " + err.detail;
    return tl::unexpected(std::move(err));
  }
  return adopt_fd(fd);
}

// Takes ownership: close() or the destructor closes `fd`. It must be an open descriptor, as a
// negative one would make this a memory sink.
AudioSink AudioSink::adopt_fd(int fd) {
  AudioSink s;
  s.fd_ = fd;
  s.buf_.reserve(kFileBuffer);
  return s;
}

AudioSink::AudioSink(AudioSink&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)), cursor_(o.cursor_) {
  // Without this both sinks would close the same descriptor. The source is left as an empty memory
  // sink.
  o.fd_ = -1;
  o.buf_.clear();
  o.cursor_ = 0;
}

AudioSink& AudioSink::operator=(AudioSink&& o) noexcept {
  if (this != &o) {
    // Writes out and closes the file held so far before its descriptor is overwritten.
    close();
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    cursor_ = o.cursor_;
    o.fd_ = -1;
    o.buf_.clear();
    o.cursor_ = 0;
  }
  return *this;
}

AudioSink::~AudioSink() { close(); }

// Drops the result of the last flush, so a caller that must know whether the data was written
// calls flush() beforehand. A second call does nothing, and a memory sink keeps its bytes.
void AudioSink::close() {
  if (fd_ >= 0) {
    (void)flush();
    ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
}

// Repeats until all `n` bytes are out, since write() may accept only part of them or be
// interrupted by a signal. A return of 0 becomes an error with the text `no_progress`, as retrying
// could loop forever.
tl::expected<void, AudioError> AudioSink::write_fd(const std::uint8_t* p, std::size_t n,
                                                   const char* no_progress) {
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(AudioError::from_errno(errno));
    }
    if (w == 0) return tl::unexpected(AudioError::io(no_progress));
    p += w;
    n -= std::size_t(w);
  }
  return {};
}

tl::expected<void, AudioError> AudioSink::flush() {
  // In memory mode buf_ is the result and not a backlog, so it must not be cleared here.
  if (fd_ < 0 || buf_.empty()) return {};
  auto r = write_fd(buf_.data(), buf_.size(), "failed to write the buffered data");
  // What could not be written stays pending only while the file has never
  // failed; after a failure the writer is poisoned anyway, so drop it.
  buf_.clear();
  return r;
}

tl::expected<std::uint64_t, AudioError> AudioSink::position() {
  if (fd_ < 0) return cursor_;
  if (auto r = flush(); !r) return tl::unexpected(r.error());
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return tl::unexpected(AudioError::from_errno(errno));
  return std::uint64_t(pos);
}

tl::expected<void, AudioError> AudioSink::write_all(std::span<const std::uint8_t> data) {
  if (fd_ >= 0) {
    // With 60000 bytes pending, 5536 more fill the buffer to exactly 65536 and flush it, while
    // 6000 more first flush the 60000 and then wait in the buffer.
    if (buf_.size() + data.size() <= kFileBuffer) {
      buf_.insert(buf_.end(), data.begin(), data.end());
      if (buf_.size() == kFileBuffer) return flush();
      return {};
    }
    if (auto r = flush(); !r) return r;
    // Blocks of at least the buffer's size go straight to the file. The flush above has to come
    // first to keep the bytes in order.
    if (data.size() >= kFileBuffer) return write_fd(data.data(), data.size(), "failed to write whole buffer");
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {};
  }
  try {
    const std::uint64_t end = cursor_ + data.size();
    // A cursor moved past the end leaves a gap, which reads as zeros, as in a file.
    if (cursor_ > buf_.size()) buf_.resize(std::size_t(cursor_), 0);
    if (cursor_ == buf_.size()) {
      buf_.insert(buf_.end(), data.begin(), data.end());
    } else {
      // Overwrites in place and grows only for the tail: 20 bytes at cursor 90 of a 100-byte
      // buffer make it 110 long.
      if (end > buf_.size()) buf_.resize(std::size_t(end));
      if (!data.empty()) std::memcpy(buf_.data() + cursor_, data.data(), data.size());
    }
    cursor_ = end;
  } catch (const std::bad_alloc&) {
    // Running out of memory is reported like a failed file write. cursor_ is set last, so it has
    // not moved in that case.
    return tl::unexpected(AudioError::from_errno(ENOMEM));
  } catch (const std::length_error&) {
    return tl::unexpected(AudioError::from_errno(ENOMEM));
  }
  return {};
}

tl::expected<void, AudioError> AudioSink::seek_to(std::uint64_t pos) {
  if (fd_ < 0) {
    // Nothing is allocated for a position past the end until something is written there.
    cursor_ = pos;
    return {};
  }
  if (auto r = flush(); !r) return r;
  if (::lseek(fd_, off_t(pos), SEEK_SET) < 0) return tl::unexpected(AudioError::from_errno(errno));
  return {};
}

tl::expected<void, AudioError> AudioSink::seek_end() {
  if (fd_ < 0) {
    cursor_ = buf_.size();
    return {};
  }
  if (auto r = flush(); !r) return r;
  if (::lseek(fd_, 0, SEEK_END) < 0) return tl::unexpected(AudioError::from_errno(errno));
  return {};
}

// Hands over the memory content and leaves the sink empty with its cursor at 0, ready for new
// writes.
std::vector<std::uint8_t> AudioSink::take_bytes() {
  std::vector<std::uint8_t> out = std::move(buf_);
  buf_.clear();
  cursor_ = 0;
  return out;
}

}  // namespace ostrel::audio_io
