/*
 * Turns the two error types into readable text: a switch on the stored kind picks the wording and
 * adds the detail fields that this kind uses, such as slice and picture numbers or a stored text.
 */
#include "ostrel/video/errors.hpp"

#include <fmt/format.h>

namespace ostrel::video {

std::string ProResError::message() const {
    switch (kind_) {
    case Kind::Truncated: return "truncated ProRes data";
    case Kind::Invalid: return fmt::format("invalid ProRes data: {}", fixed_);
    case Kind::Unsupported: return fmt::format("unsupported ProRes feature: {}", fixed_);
    case Kind::CorruptSlice: return fmt::format("corrupt slice {} in picture {}", slice_, picture_);
    case Kind::EncoderInput: return fmt::format("invalid encoder input: {}", owned_);
    }
    // Reached only if kind_ matches no case above; the switch has no default, so a new kind
    // without its own case ends here.
    return "ProRes error";
}

std::string VideoError::message() const {
    switch (kind_) {
    case Kind::NotReadable: return fmt::format("not a readable movie: {}", text_);
    case Kind::NoVideoTrack: return "the movie has no video track";
    case Kind::Unsupported: return fmt::format("unsupported: {}", text_);
    case Kind::Decode: return fmt::format("could not decode the picture: {}", text_);
    case Kind::NoPicture: return "no picture at that time";
    }
    return "video error";
}

}  // namespace ostrel::video
