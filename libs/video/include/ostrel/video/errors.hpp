#pragma once
// The error types shared by every decoder of the video library: ProResError for
// the ProRes decoder and VideoError for the movie interface. The bit reader's
// BitstreamError lives in ostrel/media/bitstream.hpp and is re-exported here.
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ostrel/media/bitstream.hpp"

namespace ostrel::video {

using media::BitstreamError;
// Display text of a bit reader error ("unexpected end of bitstream", ...).
using media::message;

class ProResError {
public:
    // Variant order is part of the interface.
    enum class Kind : std::uint8_t { Truncated, Invalid, Unsupported, CorruptSlice, EncoderInput };

    static ProResError truncated() { return ProResError(Kind::Truncated, {}); }
    // `what` is a fixed text (a string literal); it is not copied.
    static ProResError invalid(const char* what) { return ProResError(Kind::Invalid, what); }
    static ProResError unsupported(const char* what) { return ProResError(Kind::Unsupported, what); }
    static ProResError corrupt_slice(std::uint32_t picture, std::uint32_t slice) {
        ProResError e(Kind::CorruptSlice, {});
        e.picture_ = picture;
        e.slice_ = slice;
        return e;
    }
    static ProResError encoder_input(std::string text) {
        ProResError e(Kind::EncoderInput, {});
        e.owned_ = std::move(text);
        return e;
    }

    Kind kind() const { return kind_; }
    // The fixed text of Invalid/Unsupported, the owned text of EncoderInput,
    // empty otherwise.
    std::string_view detail() const { return kind_ == Kind::EncoderInput ? std::string_view(owned_) : fixed_; }
    std::uint32_t picture() const { return picture_; }
    std::uint32_t slice() const { return slice_; }

    // "truncated ProRes data", "invalid ProRes data: {}",
    // "unsupported ProRes feature: {}", "corrupt slice {} in picture {}",
    // "invalid encoder input: {}".
    std::string message() const;

    friend bool operator==(const ProResError& a, const ProResError& b) {
        return a.kind_ == b.kind_ && a.detail() == b.detail() && a.picture_ == b.picture_ && a.slice_ == b.slice_;
    }

private:
    ProResError(Kind k, std::string_view fixed) : kind_(k), fixed_(fixed) {}
    Kind kind_;
    std::string_view fixed_;
    std::string owned_;
    std::uint32_t picture_ = 0;
    std::uint32_t slice_ = 0;
};

template <class T>
using ProResResult = tl::expected<T, ProResError>;

class VideoError {
public:
    // Variant order is part of the interface.
    enum class Kind : std::uint8_t { NotReadable, NoVideoTrack, Unsupported, Decode, NoPicture };

    static VideoError not_readable(std::string text) { return VideoError(Kind::NotReadable, std::move(text)); }
    static VideoError no_video_track() { return VideoError(Kind::NoVideoTrack, {}); }
    static VideoError unsupported(std::string text) { return VideoError(Kind::Unsupported, std::move(text)); }
    static VideoError decode(std::string text) { return VideoError(Kind::Decode, std::move(text)); }
    static VideoError no_picture() { return VideoError(Kind::NoPicture, {}); }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return text_; }

    // "not a readable movie: {}", "the movie has no video track",
    // "unsupported: {}", "could not decode the picture: {}",
    // "no picture at that time".
    std::string message() const;

    friend bool operator==(const VideoError& a, const VideoError& b) = default;

private:
    VideoError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

template <class T>
using VideoResult = tl::expected<T, VideoError>;

}  // namespace ostrel::video
