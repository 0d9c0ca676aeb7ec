#pragma once
// Builds box bytes for hand-made fixtures.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace boxes {

using Bytes = std::vector<std::uint8_t>;

inline void put8(Bytes& b, std::uint32_t v) { b.push_back(std::uint8_t(v)); }
inline void put16(Bytes& b, std::uint32_t v) {
    put8(b, v >> 8);
    put8(b, v);
}
inline void put32(Bytes& b, std::uint32_t v) {
    put16(b, v >> 16);
    put16(b, v);
}
inline void put64(Bytes& b, std::uint64_t v) {
    put32(b, std::uint32_t(v >> 32));
    put32(b, std::uint32_t(v));
}
inline void put(Bytes& b, std::string_view s) {
    for (char c : s) b.push_back(std::uint8_t(c));  // (a range insert trips a GCC 12 false warning)
}
inline void put(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

inline Bytes u16(std::uint32_t v) { Bytes b; put16(b, v); return b; }
inline Bytes u32(std::uint32_t v) { Bytes b; put32(b, v); return b; }
inline Bytes u64(std::uint64_t v) { Bytes b; put64(b, v); return b; }
inline Bytes zeros(std::size_t n) { return Bytes(n, 0); }
inline Bytes text(std::string_view s) { Bytes b; put(b, s); return b; }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) put(out, p);
    return out;
}

// A box: 32-bit size, four-character type, payload.
inline Bytes box(std::string_view type, const Bytes& payload) {
    Bytes b;
    put32(b, std::uint32_t(8 + payload.size()));
    put(b, type.substr(0, 4));
    put(b, payload);
    return b;
}
inline Bytes box(std::string_view type, std::initializer_list<Bytes> parts) { return box(type, cat(parts)); }

// A full box: version and flags before the payload.
inline Bytes full(std::string_view type, std::uint8_t version, std::uint32_t flags, const Bytes& payload) {
    Bytes p;
    put8(p, version);
    put8(p, flags >> 16);
    put16(p, flags);
    put(p, payload);
    return box(type, p);
}

// A table box: version/flags, count, then the entries given as u32 values.
inline Bytes table(std::string_view type, std::uint32_t count, std::initializer_list<std::uint32_t> values) {
    Bytes p;
    put32(p, count);
    for (auto v : values) put32(p, v);
    return full(type, 0, 0, p);
}

}  // namespace boxes
