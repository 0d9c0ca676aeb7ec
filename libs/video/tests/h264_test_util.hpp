#pragma once
// Helpers of the H.264 tests: a bit writer for hand-made parameter sets and
// slice headers, and running ffmpeg/ffprobe into a temporary folder.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/test_support/test_support.hpp"

namespace h264test {

class BitWriter {
public:
    BitWriter& bits(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
        return *this;
    }
    BitWriter& bit(bool b) {
        if (pos_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= std::uint8_t(0x80 >> (pos_ % 8));
        ++pos_;
        return *this;
    }
    BitWriter& ue(std::uint64_t v) {
        const std::uint64_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        bits(0, len);
        return bits(x, len + 1);
    }
    BitWriter& se(std::int64_t v) { return ue(v > 0 ? std::uint64_t(2 * v - 1) : std::uint64_t(-2 * v)); }
    // rbsp_trailing_bits
    std::vector<std::uint8_t> finish() {
        bit(true);
        while (pos_ % 8) bit(false);
        return bytes_;
    }
    std::vector<std::uint8_t> raw() const { return bytes_; }
    std::uint64_t position() const { return pos_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t pos_ = 0;
};

// Appends rbsp with emulation prevention: a 0x03 byte after two zero bytes
// wherever the next byte is 0 to 3.
inline void append_escaped(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& rbsp) {
    int zeros = 0;
    for (std::uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

// One Annex B NAL unit (four-byte start code) with emulation prevention.
inline std::vector<std::uint8_t> annex_b_nal(int type, int ref_idc, const std::vector<std::uint8_t>& rbsp) {
    std::vector<std::uint8_t> out{0, 0, 0, 1, std::uint8_t((ref_idc << 5) | type)};
    append_escaped(out, rbsp);
    return out;
}

using ::ostrel::test::have_tool;
using ::ostrel::test::read_bytes;

// Standard output of a shell command (empty when it cannot run).
inline std::string run(const std::string& cmd) { return ::ostrel::test::run(cmd).out; }

// One folder per test program, removed when the program ends.
inline std::filesystem::path temp_dir() {
    static const ::ostrel::test::TempDir dir("ostrel-h264");
    return dir.path();
}

}  // namespace h264test
