#pragma once
// The error of the H.264 decoder: every fallible operation under h264/ returns
// it. Display texts: "bitstream error: {}", "invalid bitstream: {}",
// "unsupported: {}", "missing parameter set: {}".
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "ostrel/media/bitstream.hpp"

namespace ostrel::video::h264 {

using media::BitstreamError;

class H264Error {
public:
    enum class Kind : std::uint8_t { Bitstream, Invalid, Unsupported, MissingParameterSet };

    static H264Error bitstream(BitstreamError e) {
        H264Error r(Kind::Bitstream, {});
        r.bits_ = e;
        return r;
    }
    static H264Error invalid(std::string text) { return H264Error(Kind::Invalid, std::move(text)); }
    static H264Error unsupported(std::string text) { return H264Error(Kind::Unsupported, std::move(text)); }
    static H264Error missing(std::string text) { return H264Error(Kind::MissingParameterSet, std::move(text)); }

    Kind kind() const { return kind_; }
    // The payload: the variant's text, or the bit reader error's display text.
    std::string detail() const;
    BitstreamError bitstream_error() const { return bits_; }
    std::string message() const;

    friend bool operator==(const H264Error& a, const H264Error& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_ && (a.kind_ != Kind::Bitstream || a.bits_ == b.bits_);
    }

private:
    H264Error(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    BitstreamError bits_ = BitstreamError::UnexpectedEnd;
};

template <class T>
using H264Result = tl::expected<T, H264Error>;

}  // namespace ostrel::video::h264
