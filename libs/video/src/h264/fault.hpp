#pragma once
// The private fault of picture decoding: a broken internal invariant (an index
// outside a table on damaged data). Raised by bounds-checked access and caught
// once per picture by decode_picture, which conceals the picture; it never
// leaves the decoder.
#include <cstddef>

namespace ostrel::video::h264 {

struct DecoderFault {
    const char* what;
};

// Out of line and cold: the bounds tests on the hot paths stay small.
[[noreturn, gnu::cold, gnu::noinline]] void decoder_fault(const char* what);

// Element i of a contiguous container, or a decoder fault.
template <class C>
inline auto& checked_at(C& c, std::size_t i) {
    if (i >= c.size()) decoder_fault("index out of range");
    return c[i];
}

}  // namespace ostrel::video::h264
