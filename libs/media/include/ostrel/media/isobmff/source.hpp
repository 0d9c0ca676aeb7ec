#pragma once
// Byte sources, four-character codes, the media error type and the box readers
// that every part of the MP4/QuickTime demuxer uses.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::media {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// A four-character code as stored in the file, compared as one 32-bit value.
struct FourCc {
    std::uint32_t value = 0;

    constexpr FourCc() = default;
    constexpr explicit FourCc(std::uint32_t v) : value(v) {}
    static constexpr FourCc from_bytes(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        return FourCc((std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | d);
    }
    // "©" for 0xA9, printable ASCII as itself, "?" for anything else.
    std::string text() const;

    friend constexpr bool operator==(FourCc a, FourCc b) = default;
    friend constexpr auto operator<=>(FourCc a, FourCc b) = default;
};

constexpr FourCc operator""_4cc(const char* s, std::size_t n) {
    // A literal of any other length than four gives the code 0.
    return n == 4 ? FourCc::from_bytes(std::uint8_t(s[0]), std::uint8_t(s[1]), std::uint8_t(s[2]),
                                       std::uint8_t(s[3]))
                  : FourCc(0);
}

// An error of a byte source read.
struct IoError {
    enum class Kind : std::uint8_t { UnexpectedEof, Os };
    Kind kind = Kind::Os;
    int code = 0;      // errno for Kind::Os
    std::string text;  // shown to the user
};

IoError unexpected_eof_error();  // "read past end of byte source"

// The one error type of the media library. Its message() is the display text.
class MediaError {
public:
    enum class Kind : std::uint8_t {
        Io,
        Truncated,
        Invalid,
        Unsupported,
        SizeLimit,
        NoMoov,
        TrackIndex,
        SampleIndex,
        Muxer,
    };

    static MediaError io(IoError e);
    static MediaError truncated(std::string_view what);
    static MediaError invalid(std::string text);
    static MediaError unsupported(std::string text);
    static MediaError size_limit(std::string_view what);
    static MediaError no_moov();
    static MediaError track_index(std::uint64_t index);
    static MediaError sample_index(std::uint64_t index);
    static MediaError muxer(std::string text);

    Kind kind() const { return kind_; }
    // The payload text: the name for Truncated and SizeLimit, the owned text for
    // Invalid, Unsupported and Muxer, the I/O error's text for Io.
    const std::string& detail() const { return text_; }
    std::uint64_t index() const { return index_; }
    const IoError* io_error() const { return kind_ == Kind::Io ? &io_ : nullptr; }

    std::string message() const;

    friend bool operator==(const MediaError& a, const MediaError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_ && a.index_ == b.index_;
    }

private:
    MediaError(Kind k, std::string text, std::uint64_t index = 0) : kind_(k), text_(std::move(text)), index_(index) {}
    Kind kind_;
    std::string text_;
    std::uint64_t index_ = 0;
    IoError io_;
};

template <class T>
using MediaResult = tl::expected<T, MediaError>;

// A random-access source of bytes, shared by reference count between threads.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Total length in bytes; 0 when it cannot be told.
    virtual std::uint64_t len() const = 0;
    // Fills the whole buffer with the bytes that start at `offset`.
    virtual tl::expected<void, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const = 0;
};

using SharedByteSource = std::shared_ptr<const ByteSource>;

// A file read with positional reads only, so concurrent readers need no lock.
class FileSource final : public ByteSource {
public:
    static tl::expected<std::shared_ptr<FileSource>, IoError> open(const std::filesystem::path& path);
    // Takes over a descriptor the caller opened (after its own checks).
    static std::shared_ptr<FileSource> adopt(int fd);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::uint64_t len() const override;
    tl::expected<void, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;

private:
    explicit FileSource(int fd) : fd_(fd) {}
    int fd_;
};

// An in-memory source (movie import from a buffer, tests, fuzzing).
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(Bytes bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t len() const override { return bytes_.size(); }
    tl::expected<void, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// ---- Boxes ------------------------------------------------------------------

enum class BoxExtent : std::uint8_t { Sized, ToEnd };

struct BoxHeader {
    BoxExtent extent = BoxExtent::Sized;
    std::uint64_t size = 0;        // whole box including the header (Sized only)
    std::uint64_t header_len = 8;  // 8, 16 with a 64-bit size, +16 for 'uuid'
    FourCc type;
    std::optional<std::array<std::uint8_t, 16>> user_type;
};

// Parses the header of the box whose first byte is bytes[0].
MediaResult<BoxHeader> parse_box_header(ByteSpan bytes);

// One child box of a container walk.
struct BoxItem {
    FourCc type;
    ByteSpan payload;             // the bytes after the header
    std::uint64_t position = 0;   // of the box within the container payload
    std::uint64_t header_len = 0;
    std::optional<std::array<std::uint8_t, 16>> user_type;
    bool to_end = false;          // the box ran to the end of its container
};

// Walks the child boxes of one container payload. After an error or the last
// child it yields nothing more.
class BoxIter {
public:
    explicit BoxIter(ByteSpan payload) : data_(payload), pos_(0), end_(payload.size()) {}
    BoxIter(ByteSpan payload, std::size_t pos, std::size_t end) : data_(payload), pos_(pos), end_(end) {}
    bool done() const { return done_; }
    std::size_t position() const { return pos_; }

    friend MediaResult<std::optional<BoxItem>> read_box_header(BoxIter& it);

private:
    ByteSpan data_;
    std::size_t pos_;
    std::size_t end_;
    bool done_ = false;
};

MediaResult<std::optional<BoxItem>> read_box_header(BoxIter& it);

// Reads big-endian fields from one box payload, never past it. A failed read
// leaves the position unchanged.
class BoxCursor {
public:
    BoxCursor(ByteSpan payload, const char* name) : data_(payload), name_(name) {}

    MediaResult<std::uint8_t> read_byte();
    MediaResult<std::uint16_t> read_u16();
    MediaResult<std::uint32_t> read_u24();
    MediaResult<std::uint32_t> read_u32();
    MediaResult<std::uint64_t> read_u64();
    MediaResult<FourCc> read_fourcc();
    struct FullBoxHeader {
        std::uint8_t version;
        std::uint32_t flags;
    };
    MediaResult<FullBoxHeader> read_full_box_header();
    MediaResult<void> skip(std::uint64_t n);
    MediaResult<ByteSpan> read_bytes(std::uint64_t n);

    std::uint64_t position() const { return pos_; }
    std::uint64_t remaining() const { return pos_ <= data_.size() ? data_.size() - pos_ : 0; }
    const char* name() const { return name_; }
    ByteSpan data() const { return data_; }

private:
    bool has(std::uint64_t n) const { return n <= remaining(); }
    MediaError short_error() const { return MediaError::truncated(name_); }
    ByteSpan data_;
    std::uint64_t pos_ = 0;
    const char* name_;
};

// Reads one box payload of `size` bytes at base_offset + offset, refusing
// payloads over `limit` bytes ("header box").
MediaResult<Bytes> read_box_payload(const ByteSource& source, std::uint64_t size, std::uint64_t base_offset,
                                    std::uint64_t offset, std::uint64_t limit);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(ByteSpan bytes);

}  // namespace ostrel::media
