// Byte sources, four-character codes and the media error type.
#include "ostrel/media/isobmff/source.hpp"

#include "ostrel/platform/utf8.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ostrel/platform/os_error.hpp"

namespace ostrel::media {

// Renders the code from its top byte down, so the result reads in file order. Non-printable bytes
// become '?', which makes the text fit for messages but not reversible to the numeric value.
std::string FourCc::text() const {
    std::string out;
    // Four characters plus one spare byte, because a single 0xA9 expands to two bytes: 0xA96E616D
    // gives "©nam", five bytes long.
    out.reserve(5);
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto b = std::uint8_t(value >> shift);
        if (b == 0xA9) {
            out += "\xC2\xA9";
        } else if (b >= 0x20 && b <= 0x7E) {
            out += char(b);
        } else {
            out += '?';
        }
    }
    return out;
}

// Both sources return this same error, so callers see one kind of failure for short files and
// short buffers. The zero stands where an OS failure carries its errno.
IoError unexpected_eof_error() {
    return IoError{IoError::Kind::UnexpectedEof, 0, "read past end of byte source"};
}

MediaError MediaError::io(IoError e) {
    // The text is copied into the message before the next line moves the whole error away;
    // swapping the two would read a moved-from string.
    MediaError m(Kind::Io, e.text);
    m.io_ = std::move(e);
    return m;
}
MediaError MediaError::truncated(std::string_view what) { return {Kind::Truncated, std::string(what)}; }
MediaError MediaError::invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
MediaError MediaError::unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
MediaError MediaError::size_limit(std::string_view what) { return {Kind::SizeLimit, std::string(what)}; }
MediaError MediaError::no_moov() { return {Kind::NoMoov, {}}; }
MediaError MediaError::track_index(std::uint64_t index) { return {Kind::TrackIndex, {}, index}; }
MediaError MediaError::sample_index(std::uint64_t index) { return {Kind::SampleIndex, {}, index}; }
MediaError MediaError::muxer(std::string text) { return {Kind::Muxer, std::move(text)}; }

std::string MediaError::message() const {
    switch (kind_) {
    case Kind::Io: return fmt::format("I/O error: {}", text_);
    case Kind::Truncated: return fmt::format("truncated data while reading {}", text_);
    case Kind::Invalid: return fmt::format("invalid data: {}", text_);
    case Kind::Unsupported: return fmt::format("unsupported: {}", text_);
    case Kind::SizeLimit: return fmt::format("size limit exceeded: {}", text_);
    case Kind::NoMoov: return "no moov box found";
    case Kind::TrackIndex: return fmt::format("track index {} out of range", index_);
    case Kind::SampleIndex: return fmt::format("sample index {} out of range", index_);
    case Kind::Muxer: return fmt::format("muxer: {}", text_);
    }
    // Reached only if kind_ holds a value outside the cases above.
    return {};
}

// ---- FileSource ---------------------------------------------------------------

tl::expected<std::shared_ptr<FileSource>, IoError> FileSource::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved at once, since the later calls that build the error could overwrite it.
        const int e = errno;
        return tl::unexpected(IoError{IoError::Kind::Os, e, platform::os_error_text(e)});
    }
    return std::shared_ptr<FileSource>(new FileSource(fd));
}

// Takes ownership of the descriptor: the destructor closes it, so the caller must not close it as
// well.
std::shared_ptr<FileSource> FileSource::adopt(int fd) { return std::shared_ptr<FileSource>(new FileSource(fd)); }

FileSource::~FileSource() { ::close(fd_); }

// A failed fstat is reported as length 0, so a caller can't tell it from an empty file.
std::uint64_t FileSource::len() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
    return std::uint64_t(st.st_size);
}

// Fills the whole buffer or fails; after a failure the buffer may already hold part of the data.
// An empty buffer succeeds at any offset without touching the file. pread leaves the file position
// alone.
tl::expected<void, IoError> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::uint64_t at = offset + done;
        // The first test catches 64-bit wrap-around, the second an offset that a signed off_t
        // can't hold.
        if (at < offset || at > std::uint64_t(INT64_MAX)) return tl::unexpected(unexpected_eof_error());
        const ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done, off_t(at));
        if (n == 0) return tl::unexpected(unexpected_eof_error());
        if (n < 0) {
            const int e = errno;
            if (e == EINTR) continue;
            return tl::unexpected(IoError{IoError::Kind::Os, e, platform::os_error_text(e)});
        }
        // pread may return fewer bytes than asked, so the loop goes on from where it stopped.
        done += std::size_t(n);
    }
    return {};
}

tl::expected<void, IoError> MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (buffer.empty()) return {};
    // Subtracting instead of adding offset and size avoids overflow. With 10 bytes stored, offset
    // 8 and a 4-byte buffer, 4 > 2 fails.
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset) return tl::unexpected(unexpected_eof_error());
    std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    return {};
}

// ---- Text -----------------------------------------------------------------------

std::string utf8_lossy(ByteSpan b) {
    return platform::lossy_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace ostrel::media
