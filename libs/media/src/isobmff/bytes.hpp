/*
 * Provides unchecked big-endian loads, arithmetic that stops at the type's limits instead of
 * wrapping, and macros that pass errors up through functions returning tl::expected. The loads
 * take bare pointers, so callers must first make sure that enough bytes are there.
 */
#pragma once
// Small helpers shared by the demuxer's sources: big-endian loads, saturating
// arithmetic and the error-propagation macro.
#include <cstdint>
#include <limits>

namespace ostrel::media {

inline std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
inline std::uint32_t be24(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}
// Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }

inline std::uint64_t sat_add_u64(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;
    // A wrapped sum is smaller than either operand.
    return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}
inline std::uint64_t sat_mul_u64(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
inline std::int64_t sat_add_i64(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    // Signed addition overflows only when both operands have the same sign, so the sign of b tells
    // which limit was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
inline std::uint32_t clamp_u32(std::uint64_t v) {
    // Clamps where a plain cast would wrap: 0x100000000 gives 0xFFFFFFFF, not 0.
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(v);
}

}  // namespace ostrel::media

// Evaluates an expected-returning expression; on error returns it from the
// enclosing function, otherwise binds the value to `var`.
#define OSTREL_CONCAT_INNER(a, b) a##b
// The extra level lets __LINE__ expand before ## joins the tokens.
#define OSTREL_CONCAT(a, b) OSTREL_CONCAT_INNER(a, b)
// Expands to several statements so that var stays in the caller's scope. It therefore cannot be
// the body of an unbraced if, and two uses on one line would declare the same temporary.
#define MEDIA_TRY(var, expr)                                                   \
    auto OSTREL_CONCAT(try_, __LINE__) = (expr);                               \
    if (!OSTREL_CONCAT(try_, __LINE__))                                        \
        return tl::unexpected(std::move(OSTREL_CONCAT(try_, __LINE__).error())); \
    auto var = std::move(*OSTREL_CONCAT(try_, __LINE__))
// The do-while makes this a single statement, so it can follow an if without braces, as parse_esds
// does. The success value is discarded.
#define MEDIA_CHECK(expr)                                                        \
    do {                                                                         \
        auto check_result_ = (expr);                                             \
        if (!check_result_) return tl::unexpected(std::move(check_result_.error())); \
    } while (0)
