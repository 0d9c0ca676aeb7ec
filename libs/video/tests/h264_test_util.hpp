#pragma once
// Helpers of the H.264 tests: a bit writer for hand-made parameter sets and
// slice headers, and running ffmpeg/ffprobe into a temporary folder.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

inline bool have_tool(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

inline std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One folder per test run, removed when the program ends.
inline std::filesystem::path temp_dir() {
    struct Dir {
        std::filesystem::path path;
        Dir() {
            char tmpl[] = "/tmp/ostrel_h264_XXXXXX";
            const char* d = mkdtemp(tmpl);
            path = d ? d : "/tmp";
        }
        ~Dir() {
            std::error_code ec;
            if (path != "/tmp") std::filesystem::remove_all(path, ec);
        }
    };
    static const Dir dir;
    return dir.path;
}

}  // namespace h264test
