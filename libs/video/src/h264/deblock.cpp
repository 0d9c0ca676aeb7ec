// Sample filtering of the deblocking filter (clauses 8.7.2.2 to 8.7.2.4).
#include "deblock.hpp"

#include "ostrel/video/h264/picture.hpp"

#include <algorithm>
#include <cstdlib>

namespace ostrel::video::h264 {

namespace {

int clip3(int lo, int hi, int v) { return std::clamp(v, lo, hi); }
std::uint8_t clip1(int v) { return std::uint8_t(std::clamp(v, 0, 255)); }

void luma_normal_c(std::uint8_t* q0p, std::ptrdiff_t across, std::ptrdiff_t along, int alpha, int beta,
                   const std::int8_t* tc0s) {
    for (int line = 0; line < 16; ++line) {
        const int tc0 = tc0s[line >> 2];
        std::uint8_t* s = q0p + line * along;
        if (tc0 < 0) continue;
        const int p0 = s[-across], p1 = s[-2 * across], p2 = s[-3 * across];
        const int q0 = s[0], q1 = s[across], q2 = s[2 * across];
        if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
        const bool ap = std::abs(p2 - p0) < beta, aq = std::abs(q2 - q0) < beta;
        const int tc = tc0 + ap + aq;
        const int delta = clip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3);
        s[-across] = clip1(p0 + delta);
        s[0] = clip1(q0 - delta);
        if (ap) s[-2 * across] = std::uint8_t(p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1));
        if (aq) s[across] = std::uint8_t(q1 + clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1));
    }
}

void luma_strong_c(std::uint8_t* q0p, std::ptrdiff_t across, std::ptrdiff_t along, int alpha, int beta,
                   const std::int8_t* tc0s) {
    for (int line = 0; line < 16; ++line) {
        if (tc0s[line >> 2] < 0) continue;
        std::uint8_t* s = q0p + line * along;
        const int p0 = s[-across], p1 = s[-2 * across], p2 = s[-3 * across], p3 = s[-4 * across];
        const int q0 = s[0], q1 = s[across], q2 = s[2 * across], q3 = s[3 * across];
        if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
        const bool near = std::abs(p0 - q0) < (alpha >> 2) + 2;
        if (std::abs(p2 - p0) < beta && near) {
            s[-across] = std::uint8_t((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
            s[-2 * across] = std::uint8_t((p2 + p1 + p0 + q0 + 2) >> 2);
            s[-3 * across] = std::uint8_t((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
        } else {
            s[-across] = std::uint8_t((2 * p1 + p0 + q1 + 2) >> 2);
        }
        if (std::abs(q2 - q0) < beta && near) {
            s[0] = std::uint8_t((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
            s[across] = std::uint8_t((p0 + q0 + q1 + q2 + 2) >> 2);
            s[2 * across] = std::uint8_t((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
        } else {
            s[0] = std::uint8_t((2 * q1 + q0 + p1 + 2) >> 2);
        }
    }
}

void chroma_normal_c(std::uint8_t* q0p, std::ptrdiff_t across, std::ptrdiff_t along, int alpha, int beta,
                     const std::int8_t* tc0s) {
    for (int line = 0; line < 8; ++line) {
        const int tc0 = tc0s[line >> 1];
        std::uint8_t* s = q0p + line * along;
        if (tc0 < 0) continue;
        const int p0 = s[-across], p1 = s[-2 * across];
        const int q0 = s[0], q1 = s[across];
        if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
        const int tc = tc0 + 1;
        const int delta = clip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3);
        s[-across] = clip1(p0 + delta);
        s[0] = clip1(q0 - delta);
    }
}

void chroma_strong_c(std::uint8_t* q0p, std::ptrdiff_t across, std::ptrdiff_t along, int alpha, int beta,
                     const std::int8_t* tc0s) {
    for (int line = 0; line < 8; ++line) {
        if (tc0s[line >> 1] < 0) continue;
        std::uint8_t* s = q0p + line * along;
        const int p0 = s[-across], p1 = s[-2 * across];
        const int q0 = s[0], q1 = s[across];
        if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
        s[-across] = std::uint8_t((2 * p1 + p0 + q1 + 2) >> 2);
        s[0] = std::uint8_t((2 * q1 + q0 + p1 + 2) >> 2);
    }
}

constexpr DeblockDsp kReference{luma_normal_c, luma_strong_c, chroma_normal_c, chroma_strong_c};

// The 8-sample windows across the edge, for `lines` lines, inside the plane.
bool window_inside(std::size_t size, std::size_t stride, int x, int y, bool vertical, int lines) {
    if (x < 0 || y < 0) return false;
    const std::size_t ux = std::size_t(x), uy = std::size_t(y), n = std::size_t(lines);
    if (vertical) return ux >= 4 && ux + 4 <= stride && (uy + n - 1) * stride + ux + 4 <= size;
    return uy >= 4 && ux + n <= stride && (uy + 3) * stride + ux + n <= size;
}

bool filter_edge(std::span<std::uint8_t> plane, std::size_t stride, int x, int y, bool vertical, const EdgeThresholds& t,
                 bool chroma) {
    if (!t.filter) return true;
    if (!window_inside(plane.size(), stride, x, y, vertical, chroma ? 8 : 16)) return false;
    std::uint8_t* q0 = plane.data() + std::size_t(y) * stride + std::size_t(x);
    const std::ptrdiff_t across = vertical ? 1 : std::ptrdiff_t(stride);
    const std::ptrdiff_t along = vertical ? std::ptrdiff_t(stride) : 1;
    const DeblockDsp& dsp = deblock_dsp();
    const auto kernel = t.strong ? (chroma ? dsp.chroma_strong : dsp.luma_strong)
                                 : (chroma ? dsp.chroma_normal : dsp.luma_normal);
    kernel(q0, across, along, t.alpha, t.beta, t.tc0.data());
    return true;
}

}  // namespace

bool motion_differs(const BlockMotion& p, const BlockMotion& q) {
    auto far = [](const std::array<std::int16_t, 2>& a, const std::array<std::int16_t, 2>& b) {
        return std::abs(a[0] - b[0]) >= 4 || std::abs(a[1] - b[1]) >= 4;
    };
    if (p.ref_l0 == q.ref_l0 && p.ref_l1 == q.ref_l1 && p.mv_l0 == q.mv_l0 && p.mv_l1 == q.mv_l1) return false;
    if (p.count != q.count) return true;
    if (p.count == 0) return false;
    if (p.count == 1) {
        const bool p0 = p.ref_l0 != kNoReference, q0 = q.ref_l0 != kNoReference;
        if ((p0 ? p.ref_l0 : p.ref_l1) != (q0 ? q.ref_l0 : q.ref_l1)) return true;
        return far(p0 ? p.mv_l0 : p.mv_l1, q0 ? q.mv_l0 : q.mv_l1);
    }
    const bool in_order = p.ref_l0 == q.ref_l0 && p.ref_l1 == q.ref_l1;
    const bool crossed = p.ref_l0 == q.ref_l1 && p.ref_l1 == q.ref_l0;
    if (!in_order && !crossed) return true;
    if (p.ref_l0 == p.ref_l1) {
        // Both references are one picture: either pairing of the vectors may match.
        const bool straight = !far(p.mv_l0, q.mv_l0) && !far(p.mv_l1, q.mv_l1);
        const bool swapped = !far(p.mv_l0, q.mv_l1) && !far(p.mv_l1, q.mv_l0);
        return !straight && !swapped;
    }
    if (in_order) return far(p.mv_l0, q.mv_l0) || far(p.mv_l1, q.mv_l1);
    return far(p.mv_l0, q.mv_l1) || far(p.mv_l1, q.mv_l0);
}

EdgeThresholds edge_thresholds(int qp_p, int qp_q, int filter_offset_a, int filter_offset_b,
                               const std::array<std::uint8_t, 4>& bs) {
    EdgeThresholds t;
    if (bs[0] == 0 && bs[1] == 0 && bs[2] == 0 && bs[3] == 0) return t;
    const int qp_av = (qp_p + qp_q + 1) >> 1;
    const int index_a = qp_av + filter_offset_a, index_b = qp_av + filter_offset_b;
    // alpha' or beta' is 0 below 16, so no sample could change.
    if (index_a < 16 || index_b < 16) return t;
    const auto a = std::size_t(std::min(index_a, 51)), b = std::size_t(std::min(index_b, 51));
    t.filter = true;
    t.alpha = alpha_table_8_16[a];
    t.beta = beta_table_8_16[b];
    t.strong = bs[0] >= 4;
    for (std::size_t k = 0; k < 4; ++k)
        if (bs[k] != 0) t.tc0[k] = std::int8_t(tc0_table_8_17[a][std::min<std::size_t>(bs[k], 3) - 1]);
    return t;
}

bool filter_luma_edge(std::span<std::uint8_t> plane, std::size_t stride, int x, int y, bool vertical,
                      const EdgeThresholds& t) {
    return filter_edge(plane, stride, x, y, vertical, t, false);
}

bool filter_chroma_edge(std::span<std::uint8_t> plane, std::size_t stride, int x, int y, bool vertical,
                        const EdgeThresholds& t) {
    return filter_edge(plane, stride, x, y, vertical, t, true);
}

const DeblockDsp& deblock_dsp() { return kReference; }
const DeblockDsp& deblock_dsp_reference() { return kReference; }

}  // namespace ostrel::video::h264

namespace ostrel::video::h264 {

void deblock_macroblock(PictureDecodeState& state, std::uint64_t mb_addr) {
    // Seam: the edge selection and boundary strengths are not built yet; rows
    // are handed on unfiltered until they are.
    (void)state;
    (void)mb_addr;
}

}  // namespace ostrel::video::h264
