// Display texts of the decoder's error.
#include "ostrel/video/h264/error.hpp"

#include <fmt/format.h>

#include "h264/fault.hpp"

namespace ostrel::video::h264 {

std::string H264Error::detail() const {
    // Only the Bitstream kind derives its text from bits_; the other kinds return text_ as stored,
    // without the prefix message() adds.
    return kind_ == Kind::Bitstream ? std::string(media::message(bits_)) : text_;
}

std::string H264Error::message() const {
    switch (kind_) {
    case Kind::Bitstream: return fmt::format("bitstream error: {}", media::message(bits_));
    case Kind::Invalid: return fmt::format("invalid bitstream: {}", text_);
    case Kind::Unsupported: return fmt::format("unsupported: {}", text_);
    case Kind::MissingParameterSet: return fmt::format("missing parameter set: {}", text_);
    }
    // Reached only if kind_ holds none of the four values handled above.
    return text_;
}

// The exception keeps the pointer, not a copy, so what must outlive the handler, as a string
// literal does.
void decoder_fault(const char* what) { throw DecoderFault{what}; }

}  // namespace ostrel::video::h264
