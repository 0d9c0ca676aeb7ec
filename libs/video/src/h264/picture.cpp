// Picture storage, the picture working state and the decoding of one queued
// picture.
#include "ostrel/video/h264/picture.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "fault.hpp"
#include "h264/inter.hpp"
#include "h264/slice_decoder.hpp"
#include "ostrel/video/h264/decoder.hpp"

namespace ostrel::video::h264 {

// Takes sizes in luma samples and lays out 4:2:0 planes without padding between lines. Luma 0 with
// chroma 128 is black.
Planes Planes::make(std::uint64_t width, std::uint64_t height) {
    Planes p;
    p.width = width;
    p.height = height;
    p.chroma_width = width / 2;
    p.luma.assign(width * height, 0);
    p.cb.assign((width / 2) * (height / 2), 128);
    p.cr.assign((width / 2) * (height / 2), 128);
    return p;
}

// One macroblock row, w macroblocks wide. Each macroblock has 256 luma and 64 + 64 chroma samples,
// 16 vectors (one per 4x4 block) and 4 reference entries (one per 8x8 block) for each list.
// Marking it intra with index -1 means that it offers no motion to whoever reads it.
PictureRow PictureRow::grey(std::uint64_t w) {
    PictureRow r;
    r.luma.assign(256 * w, 128);
    r.cb.assign(64 * w, 128);
    r.cr.assign(64 * w, 128);
    r.mv_l0.assign(16 * w, MotionVector{});
    r.mv_l1.assign(16 * w, MotionVector{});
    r.ref_idx_l0.assign(4 * w, -1);
    r.ref_idx_l1.assign(4 * w, -1);
    r.ref_decode_num_l0.assign(4 * w, kNotDecoded);
    r.ref_decode_num_l1.assign(4 * w, kNotDecoded);
    r.is_intra.assign(w, 1);
    return r;
}

namespace {

// Row cell states.
constexpr std::uint8_t kRowEmpty = 0;
// Claimed by begin_store: its contents are incomplete and must not be read. A cell moves from
// empty to writing to stored, or from empty or writing to grey. Stored and grey are final, so a
// reader that has seen either can keep its pointers for as long as the frame lives.
constexpr std::uint8_t kRowWriting = 1;
constexpr std::uint8_t kRowStored = 2;
constexpr std::uint8_t kRowGrey = 3;

// Rounds up to a multiple of 64: 64 stays 64 and 65 becomes 128.
constexpr std::uint64_t align64(std::uint64_t v) { return (v + 63) & ~std::uint64_t{63}; }

// Frame blocks of the process, recycled: a frame's block is several
// megabytes, which fresh from the system would be page-faulted in sample by
// sample for every picture.
class BlockPool {
public:
    // Searches from the newest spare and wants an exact size, because the same size is handed back
    // to give() later. A recycled block still holds the data of its last frame, so the caller must
    // write a row before showing it. The allocation is done outside the lock and may throw
    // std::bad_alloc.
    std::uint8_t* take(std::uint64_t size) {
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = spare_.size(); i-- > 0;)
                if (spare_[i].size == size) {
                    std::uint8_t* p = spare_[i].data;
                    spare_.erase(spare_.begin() + std::ptrdiff_t(i));
                    spare_bytes_ -= size;
                    return p;
                }
        }
        return static_cast<std::uint8_t*>(::operator new(size, std::align_val_t{64}));
    }
    // Keeps at most kMaxSpare blocks and kMaxSpareBytes: large pictures are
    // rare, and their blocks must not stay held after the movie is closed.
    void give(std::uint8_t* p, std::uint64_t size) {
        {
            std::lock_guard lock(mutex_);
            spare_.push_back({p, size});
            spare_bytes_ += size;
        }
        // Drops one block per turn, oldest first, and releases the lock before each delete so that
        // other threads do not wait for the system. A block that alone exceeds the byte limit
        // pushes out all older ones and is then freed itself.
        for (;;) {
            Spare dropped{};
            {
                std::lock_guard lock(mutex_);
                if (spare_.size() <= kMaxSpare && spare_bytes_ <= kMaxSpareBytes) return;
                dropped = spare_.front();
                spare_.erase(spare_.begin());
                spare_bytes_ -= dropped.size;
            }
            ::operator delete(dropped.data, std::align_val_t{64});
        }
    }

private:
    struct Spare {
        std::uint8_t* data;
        std::uint64_t size;
    };
    static constexpr std::size_t kMaxSpare = 6;
    static constexpr std::uint64_t kMaxSpareBytes = std::uint64_t(64) << 20;
    std::mutex mutex_;
    std::vector<Spare> spare_;
    std::uint64_t spare_bytes_ = 0;
};

BlockPool& block_pool() {
    static BlockPool* pool = new BlockPool;  // never destroyed: frames may outlive static destruction
    return *pool;
}

// Working planes of the process, recycled for the same reason: a frame takes
// over the planes its rows were decoded in, and gives them back here when it
// goes.
class PlanePool {
public:
    // Planes of that size for `decoder`. Spare planes of that decoder come
    // back as its pictures left them, unless `blank` is set; all others
    // (another decoder's pictures, possibly of another movie) come back with
    // luma 0 and chroma 128.
    Planes take(std::uint64_t width, std::uint64_t height, std::uint64_t decoder, bool blank) {
        Planes p;
        bool found = false;
        {
            std::lock_guard lock(mutex_);
            // Own planes first, then any of the size.
            std::size_t pick = spare_.size();
            // Remembers the newest spare of the right size as second choice and keeps looking for
            // one of the same decoder. spare_.size() in `pick` means that nothing has been found
            // yet. Decoder 0 stands for no owner and never matches.
            for (std::size_t i = spare_.size(); i-- > 0;) {
                const Planes& s = spare_[i];
                if (s.width != width || s.height != height) continue;
                if (pick == spare_.size()) pick = i;
                if (decoder != 0 && s.decoder == decoder) {
                    pick = i;
                    break;
                }
            }
            if (pick < spare_.size()) {
                p = std::move(spare_[pick]);
                spare_.erase(spare_.begin() + std::ptrdiff_t(pick));
                // Moving the vectors carries their capacity along, so the count taken from `p` is
                // the one that give() added.
                spare_bytes_ -= bytes_of(p);
                found = true;
            }
        }
        if (!found) {
            p = Planes::make(width, height);
        } else if (blank || p.decoder != decoder || decoder == 0) {
            // Refilled unless the caller accepts leftovers and the planes are its own. Without
            // this, areas that a damaged picture never decodes could show samples of another
            // stream.
            std::fill(p.luma.begin(), p.luma.end(), std::uint8_t{0});
            std::fill(p.cb.begin(), p.cb.end(), std::uint8_t{128});
            std::fill(p.cr.begin(), p.cr.end(), std::uint8_t{128});
        }
        p.decoder = decoder;
        return p;
    }
    void give(Planes&& p) {
        // Must be declared before the lock: locals are destroyed in reverse order, so the mutex is
        // released first and the dropped planes are freed after it.
        std::vector<Planes> dropped;
        std::lock_guard lock(mutex_);
        // Counted before the move, which leaves `p` without its buffers.
        spare_bytes_ += bytes_of(p);
        spare_.push_back(std::move(p));
        // The oldest go first; they are freed outside the lock.
        while (spare_.size() > kMaxSpare || spare_bytes_ > kMaxSpareBytes) {
            spare_bytes_ -= bytes_of(spare_.front());
            dropped.push_back(std::move(spare_.front()));
            spare_.erase(spare_.begin());
        }
    }

private:
    // Capacity rather than size, as that is the memory the vectors really hold.
    static std::uint64_t bytes_of(const Planes& p) { return p.luma.capacity() + p.cb.capacity() + p.cr.capacity(); }
    static constexpr std::size_t kMaxSpare = 6;
    static constexpr std::uint64_t kMaxSpareBytes = std::uint64_t(64) << 20;
    std::mutex mutex_;
    std::vector<Planes> spare_;
    std::uint64_t spare_bytes_ = 0;
};

PlanePool& plane_pool() {
    static PlanePool* pool = new PlanePool;  // never destroyed, as the block pool
    return *pool;
}

}  // namespace

// Turns a macroblock's reference index into the decode number of the picture it meant. An index
// alone is not comparable between macroblocks, since each slice has its own lists. The result is
// kNotDecoded without records, for a slice number or index beyond its list, and for a negative
// index.
std::uint32_t RefIdentityLookup::operator()(const MacroblockInfo& mb, int list, std::int32_t ref_idx) const {
    if (!records || mb.slice_num >= records->size() || ref_idx < 0) return kNotDecoded;
    const SliceRecord& rec = (*records)[mb.slice_num];
    const auto& ids = list == 0 ? rec.list0_ids : rec.list1_ids;
    return std::size_t(ref_idx) < ids.size() ? ids[std::size_t(ref_idx)] : kNotDecoded;
}

// The arrays of a block of `rows` macroblock rows of width w: planes first
// (unless the samples live elsewhere), then the motion arrays, each 64-byte
// aligned.
DecodedPicture::Layout DecodedPicture::layout_for(std::uint64_t w, std::uint64_t rows, bool samples) {
    // The planes need no rounding between them, as 256 and 64 bytes per macroblock are multiples
    // of 64 already. Without samples the motion arrays start at offset 0. The vectors come 16 to a
    // macroblock, the ids 4 of four bytes each, the indices 4 of one byte each and the intra flags
    // one byte.
    const std::uint64_t mbs = w * rows;
    Layout l{};
    l.cb = samples ? align64(256 * mbs) : 0;
    l.cr = samples ? l.cb + 64 * mbs : 0;
    l.mv_l0 = samples ? align64(l.cr + 64 * mbs) : 0;
    l.mv_l1 = align64(l.mv_l0 + 16 * mbs * sizeof(MotionVector));
    l.id_l0 = align64(l.mv_l1 + 16 * mbs * sizeof(MotionVector));
    l.id_l1 = align64(l.id_l0 + 4 * mbs * 4);
    l.ref_l0 = align64(l.id_l1 + 4 * mbs * 4);
    l.ref_l1 = align64(l.ref_l0 + 4 * mbs);
    l.intra = align64(l.ref_l1 + 4 * mbs);
    l.size = align64(l.intra + mbs);
    return l;
}

// Allocates only the row states; the block is taken by the first store. The layout assumes samples
// inside the block until begin_store learns that the frame will read the decoder's planes in
// place.
DecodedPicture::DecodedPicture(std::uint64_t width_mbs, std::uint64_t height_mbs, std::uint32_t decode_num,
                               std::int32_t poc)
    : states_(new std::atomic<std::uint8_t>[height_mbs]),
      width_mbs_(width_mbs),
      height_mbs_(height_mbs),
      layout_(layout_for(width_mbs, height_mbs, true)),
      decode_num_(decode_num),
      poc_(poc) {
    for (std::uint64_t r = 0; r < height_mbs; ++r) states_[r].store(kRowEmpty, std::memory_order_relaxed);
}

// The block goes back with the size it was taken with, which holds because begin_store settles
// layout_ before it allocates. The grey row was allocated directly, so it is deleted and not
// pooled. Adopted planes return to the plane pool.
DecodedPicture::~DecodedPicture() {
    if (std::uint8_t* p = storage_.load(std::memory_order_relaxed))
        block_pool().give(p, layout_.size);
    if (std::uint8_t* g = grey_.load(std::memory_order_relaxed)) ::operator delete(g, std::align_val_t{64});
    if (owned_planes_) plane_pool().give(std::move(*owned_planes_));
}

// Steps each array to macroblock row r. The sample bases are passed separately from the block
// because they may lie in the working planes. For the grey row the caller passes a one-row layout
// with r = 0.
RowView DecodedPicture::view_of(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr,
                                const std::uint8_t* block, const Layout& l, std::uint64_t r) const {
    const std::uint64_t w = width_mbs_;
    RowView v;
    v.luma = luma + 256 * w * r;
    v.cb = cb + 64 * w * r;
    v.cr = cr + 64 * w * r;
    v.mv_l0 = reinterpret_cast<const MotionVector*>(block + l.mv_l0) + 16 * w * r;
    v.mv_l1 = reinterpret_cast<const MotionVector*>(block + l.mv_l1) + 16 * w * r;
    v.ref_decode_num_l0 = reinterpret_cast<const std::uint32_t*>(block + l.id_l0) + 4 * w * r;
    v.ref_decode_num_l1 = reinterpret_cast<const std::uint32_t*>(block + l.id_l1) + 4 * w * r;
    v.ref_idx_l0 = reinterpret_cast<const std::int8_t*>(block + l.ref_l0) + 4 * w * r;
    v.ref_idx_l1 = reinterpret_cast<const std::int8_t*>(block + l.ref_l1) + 4 * w * r;
    v.is_intra = block + l.intra + w * r;
    v.width_mbs = w;
    return v;
}

// Needs a block to exist. Relaxed loads are enough: the caller has either seen the row as stored
// with an acquire load, or is the writer that set the bases.
RowView DecodedPicture::stored_view(std::uint64_t r) const {
    return view_of(luma_.load(std::memory_order_relaxed), cb_.load(std::memory_order_relaxed),
                   cr_.load(std::memory_order_relaxed), storage_.load(std::memory_order_relaxed), layout_, r);
}

// Built on first use and then shared by all missing rows of the frame.
const std::uint8_t* DecodedPicture::grey_row() const {
    if (const std::uint8_t* g = grey_.load(std::memory_order_acquire)) return g;
    // One row of the block layout, filled as PictureRow::grey.
    const Layout l = layout_for(width_mbs_, 1, true);
    const std::uint64_t w = width_mbs_;
    auto* fresh = static_cast<std::uint8_t*>(::operator new(l.size, std::align_val_t{64}));
    // The three planes lie next to each other, so one fill from the start to the end of cr covers
    // them all.
    std::memset(fresh, 128, l.cr + 64 * w);
    std::memset(fresh + l.mv_l0, 0, 16 * w * sizeof(MotionVector));
    std::memset(fresh + l.mv_l1, 0, 16 * w * sizeof(MotionVector));
    // All-one bytes read as -1 in the signed indices and as 0xFFFFFFFF in the ids, which has to
    // agree with kNotDecoded.
    std::memset(fresh + l.id_l0, 0xFF, 4 * w * 4);
    std::memset(fresh + l.id_l1, 0xFF, 4 * w * 4);
    std::memset(fresh + l.ref_l0, 0xFF, 4 * w);
    std::memset(fresh + l.ref_l1, 0xFF, 4 * w);
    std::memset(fresh + l.intra, 1, w);
    std::uint8_t* expected = nullptr;
    // Two readers may build the row at the same time. The first to publish wins; the other frees
    // its copy and returns the winner's, which the failed exchange has left in `expected`.
    if (grey_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
    ::operator delete(fresh, std::align_val_t{64});
    return expected;
}

// Asking for a row has an effect: one that is not stored yet is fixed as grey and can no longer be
// filled. Callers that only want to know whether it is there use has_row.
RowView DecodedPicture::row(std::uint64_t r) const {
    if (r >= height_mbs_) decoder_fault("picture row out of range");
    // Acquire pairs with the exchange in end_store, so samples and motion written before the row
    // was marked stored are visible here.
    std::uint8_t s = states_[r].load(std::memory_order_acquire);
    // A row still missing (empty, or still being written) turns grey for
    // good; a writer that finishes later finds the cell taken.
    while (s == kRowEmpty || s == kRowWriting)
        if (states_[r].compare_exchange_weak(s, kRowGrey, std::memory_order_acq_rel)) s = kRowGrey;
    // If the writer finishes while the loop above tries to turn the row grey, the failed exchange
    // reloads `s` as stored and the real row is returned.
    if (s == kRowStored) return stored_view(r);
    const std::uint8_t* g = grey_row();
    // Each missing row maps to row 0 of the same one-row block.
    const Layout l = layout_for(width_mbs_, 1, true);
    return view_of(g, g + l.cb, g + l.cr, g, l, 0);
}

bool DecodedPicture::has_row(std::uint64_t r) const {
    if (r >= height_mbs_) return false;
    const std::uint8_t s = states_[r].load(std::memory_order_acquire);
    return s == kRowStored || s == kRowGrey;
}

// Claims row r and returns the frame's block, or null if the row was claimed, stored or turned
// grey before; the caller then skips its writes. A successful call must be followed by end_store,
// otherwise the row stays in the writing state until a reader turns it grey.
std::uint8_t* DecodedPicture::begin_store(std::uint64_t r, const Planes* in_place) const {
    if (r >= height_mbs_) decoder_fault("picture row out of range");
    std::uint8_t expected = kRowEmpty;
    if (!states_[r].compare_exchange_strong(expected, kRowWriting, std::memory_order_acq_rel)) return nullptr;
    // Rows are stored by one writer (the picture's decoding, or whoever
    // builds the frame), so the first store sets up the block alone; readers
    // only reach the bases through a stored row.
    std::uint8_t* block = storage_.load(std::memory_order_acquire);
    if (!block) {
        // The layout has to change before the block is taken, since the destructor returns the
        // block under layout_.size and write_motion computes its addresses from it.
        if (in_place) layout_ = layout_for(width_mbs_, height_mbs_, false);
        block = block_pool().take(layout_.size);
        if (in_place) {
            // The frame now points into the caller's buffers. They must neither be freed nor
            // reallocated until adopt_planes moves them into the frame. The const_cast is needed
            // only because one pointer type serves both cases.
            luma_.store(const_cast<std::uint8_t*>(in_place->luma.data()), std::memory_order_relaxed);
            cb_.store(const_cast<std::uint8_t*>(in_place->cb.data()), std::memory_order_relaxed);
            cr_.store(const_cast<std::uint8_t*>(in_place->cr.data()), std::memory_order_relaxed);
        } else {
            luma_.store(block, std::memory_order_relaxed);
            cb_.store(block + layout_.cb, std::memory_order_relaxed);
            cr_.store(block + layout_.cr, std::memory_order_relaxed);
        }
        // Stored last with release, so whoever sees the block also sees the three sample bases.
        storage_.store(block, std::memory_order_release);
    }
    return block;
}

void DecodedPicture::end_store(std::uint64_t r) const {
    std::uint8_t expected = kRowWriting;
    // A reader may have turned the row grey meanwhile: then it stays grey.
    if (!states_[r].compare_exchange_strong(expected, kRowStored, std::memory_order_acq_rel)) return;
    // fetch_add returns the count before this row, hence the + 1. A row that turned grey is never
    // counted, so such a frame does not become complete and its readers keep going through row(),
    // which is what shows them the grey samples.
    if (stored_.fetch_add(1, std::memory_order_acq_rel) + 1 == height_mbs_)
        complete_.store(true, std::memory_order_release);
}

// Takes over the planes only when this frame's luma base points into them. Moving a vector keeps
// its buffer at the same address, so the sample bases stay valid. On true the caller's planes are
// empty and need replacing; on false they are untouched.
bool DecodedPicture::adopt_planes(Planes& planes) const {
    if (owned_planes_ || planes.luma.empty() || planes.luma.data() != luma_.load(std::memory_order_relaxed))
        return false;
    owned_planes_ = std::make_unique<Planes>(std::move(planes));
    return true;
}

void DecodedPicture::store_row(std::uint64_t r, const PictureRow& row) const {
    const std::uint64_t w = width_mbs_;
    // Sizes are compared before the row is claimed, as the copies below trust the vectors'
    // lengths.
    if (row.luma.size() != 256 * w || row.cb.size() != 64 * w || row.cr.size() != 64 * w ||
        row.mv_l0.size() != 16 * w || row.mv_l1.size() != 16 * w || row.ref_idx_l0.size() != 4 * w ||
        row.ref_idx_l1.size() != 4 * w || row.ref_decode_num_l0.size() != 4 * w ||
        row.ref_decode_num_l1.size() != 4 * w || row.is_intra.size() != w)
        decoder_fault("stored row of another width");
    std::uint8_t* block = begin_store(r, nullptr);
    if (!block) return;
    // The row is not marked stored yet, but the view is valid for the writer that claimed it. When
    // earlier rows were stored in place, its sample pointers lead into those planes, so the copy
    // lands there.
    const RowView v = stored_view(r);
    auto put = [](const void* dst, const auto& src) {
        std::memcpy(const_cast<void*>(dst), src.data(), src.size() * sizeof(src[0]));
    };
    put(v.luma, row.luma);
    put(v.cb, row.cb);
    put(v.cr, row.cr);
    put(v.mv_l0, row.mv_l0);
    put(v.mv_l1, row.mv_l1);
    put(v.ref_idx_l0, row.ref_idx_l0);
    put(v.ref_idx_l1, row.ref_idx_l1);
    put(v.ref_decode_num_l0, row.ref_decode_num_l0);
    put(v.ref_decode_num_l1, row.ref_decode_num_l1);
    put(v.is_intra, row.is_intra);
    end_store(r);
}

namespace {

// The motion of the table's row r into the arrays of a row view whose
// pointers are writable (the frame's own block, or a PictureRow's vectors).
struct RowOut {
    // Each array is indexed by list, 0 or 1, and points at the first macroblock of the row.
    MotionVector* mv[2];
    std::int8_t* ref[2];
    std::uint32_t* id[2];
    std::uint8_t* intra;
};

// Copies vectors and indices as they are and adds the decode number of each referenced picture.
// Later pictures read a frame after the slice lists that gave its indices a meaning are gone, so
// the numbers have to be resolved here, while the records still exist.
void write_row_motion(const RowOut& o, std::uint64_t r, std::span<const MacroblockInfo> table, std::uint64_t w,
                      const RefIdentityLookup& lookup) {
    for (std::uint64_t m = 0; m < w; ++m) {
        const MacroblockInfo& mb = table[r * w + m];
        if (mb.slice_num == kNotDecoded) {
            // Never decoded: no motion, intra.
            o.intra[m] = 1;
            for (int list = 0; list < 2; ++list) {
                std::fill_n(o.mv[list] + 16 * m, 16, MotionVector{});
                std::memset(o.ref[list] + 4 * m, 0xFF, 4);
                std::memset(o.id[list] + 4 * m, 0xFF, 16);
            }
            continue;
        }
        o.intra[m] = is_intra(mb.kind) ? 1 : 0;
        // A slice number without a record leaves `rec` null. The list then counts as empty, and
        // all ids become kNotDecoded.
        const SliceRecord* rec =
            lookup.records && mb.slice_num < lookup.records->size() ? &(*lookup.records)[mb.slice_num] : nullptr;
        for (int list = 0; list < 2; ++list) {
            const auto& mv = list == 0 ? mb.mv_l0 : mb.mv_l1;
            const auto& ref = list == 0 ? mb.ref_idx_l0 : mb.ref_idx_l1;
            std::memcpy(o.mv[list] + 16 * m, mv.data(), 16 * sizeof(MotionVector));
            std::memcpy(o.ref[list] + 4 * m, ref.data(), 4);
            const std::vector<std::uint32_t>* ids = rec ? (list == 0 ? &rec->list0_ids : &rec->list1_ids) : nullptr;
            const std::size_t n = ids ? ids->size() : 0;
            const std::uint32_t* data = ids ? ids->data() : nullptr;
            // A negative index wraps to a huge one: one comparison for both misses.
            const auto id = [&](std::int8_t v) {
                // Widening to 32 bits signed first makes -1 become 0xFFFFFFFF, which is beyond the
                // end of a list, so it takes the same path as an index that is too large.
                const auto u = std::size_t(std::uint32_t(std::int32_t(v)));
                return u < n ? data[u] : kNotDecoded;
            };
            std::uint32_t* out = o.id[list] + 4 * m;
            std::uint32_t word;
            std::memcpy(&word, ref.data(), 4);
            // Tests whether all four indices are equal: the low byte times 0x01010101 repeats it
            // in all four bytes, so 02 02 02 02 matches and 02 02 02 03 does not. Equal bytes read
            // the same in either byte order. A match saves three lookups.
            if (word == (word & 0xFFu) * 0x01010101u) {  // one index for the macroblock
                out[0] = out[1] = out[2] = out[3] = id(ref[0]);
            } else {
                for (std::size_t k = 0; k < 4; ++k) out[k] = id(ref[k]);
            }
        }
    }
}

}  // namespace

// The result only points at the vector, so the records must outlive it.
RefIdentityLookup slice_record_lookup(const std::vector<SliceRecord>& records) { return RefIdentityLookup{&records}; }

// With no records each reference resolves to kNotDecoded, which suits frames built without slices.
RefIdentityLookup no_identity_lookup() { return RefIdentityLookup{}; }

PictureRow build_mb_row(const Planes& planes, std::uint64_t r, std::span<const MacroblockInfo> table,
                        std::uint64_t w, const RefIdentityLookup& lookup) {
    PictureRow row;
    const std::uint64_t luma_bytes = 256 * w, chroma_bytes = 64 * w;
    // Compares the end of the row with each buffer, so a row index past the picture or a table
    // that is too short faults before any copy.
    if ((r + 1) * luma_bytes > planes.luma.size() || (r + 1) * chroma_bytes > planes.cb.size() ||
        (r + 1) * chroma_bytes > planes.cr.size() || (r + 1) * w > table.size())
        decoder_fault("row outside the picture");
    row.luma.assign(planes.luma.begin() + std::ptrdiff_t(r * luma_bytes),
                    planes.luma.begin() + std::ptrdiff_t((r + 1) * luma_bytes));
    row.cb.assign(planes.cb.begin() + std::ptrdiff_t(r * chroma_bytes),
                  planes.cb.begin() + std::ptrdiff_t((r + 1) * chroma_bytes));
    row.cr.assign(planes.cr.begin() + std::ptrdiff_t(r * chroma_bytes),
                  planes.cr.begin() + std::ptrdiff_t((r + 1) * chroma_bytes));
    // Only sized here; write_row_motion fills all entries, for macroblocks that were never decoded
    // too.
    row.mv_l0.resize(16 * w);
    row.mv_l1.resize(16 * w);
    row.ref_idx_l0.resize(4 * w);
    row.ref_idx_l1.resize(4 * w);
    row.ref_decode_num_l0.resize(4 * w);
    row.ref_decode_num_l1.resize(4 * w);
    row.is_intra.resize(w);
    write_row_motion(RowOut{{row.mv_l0.data(), row.mv_l1.data()},
                            {row.ref_idx_l0.data(), row.ref_idx_l1.data()},
                            {row.ref_decode_num_l0.data(), row.ref_decode_num_l1.data()},
                            row.is_intra.data()},
                     r, table, w, lookup);
    return row;
}

// Must run between begin_store and end_store: the first store may still replace layout_, and the
// row may be read as soon as end_store has marked it.
void DecodedPicture::write_motion(std::uint8_t* block, std::uint64_t r, std::span<const MacroblockInfo> table,
                                  const RefIdentityLookup& lookup) const {
    const Layout& l = layout_;
    const std::uint64_t w = width_mbs_;
    write_row_motion(RowOut{{reinterpret_cast<MotionVector*>(block + l.mv_l0) + 16 * w * r,
                             reinterpret_cast<MotionVector*>(block + l.mv_l1) + 16 * w * r},
                            {reinterpret_cast<std::int8_t*>(block + l.ref_l0) + 4 * w * r,
                             reinterpret_cast<std::int8_t*>(block + l.ref_l1) + 4 * w * r},
                            {reinterpret_cast<std::uint32_t*>(block + l.id_l0) + 4 * w * r,
                             reinterpret_cast<std::uint32_t*>(block + l.id_l1) + 4 * w * r},
                            block + l.intra + w * r},
                     r, table, w, lookup);
}

void DecodedPicture::store_row_from(const Planes& planes, std::uint64_t r, std::span<const MacroblockInfo> table,
                                    const RefIdentityLookup& lookup) const {
    const std::uint64_t w = width_mbs_;
    const std::uint64_t luma_bytes = 256 * w, chroma_bytes = 64 * w;
    // Rows are copied as one run of bytes, which is right only if the planes have exactly the
    // frame's width and so the same line length.
    if (planes.width != 16 * w || (r + 1) * luma_bytes > planes.luma.size() ||
        (r + 1) * chroma_bytes > planes.cb.size() || (r + 1) * chroma_bytes > planes.cr.size() ||
        (r + 1) * w > table.size())
        decoder_fault("row outside the picture");
    std::uint8_t* block = begin_store(r, nullptr);
    if (!block) return;
    // Taken after begin_store, which sets the sample bases on the first store.
    const RowView v = stored_view(r);
    // The same buffers when the frame reads these very planes in place.
    if (v.luma != planes.luma.data() + r * luma_bytes) {
        std::memcpy(const_cast<std::uint8_t*>(v.luma), planes.luma.data() + r * luma_bytes, luma_bytes);
        std::memcpy(const_cast<std::uint8_t*>(v.cb), planes.cb.data() + r * chroma_bytes, chroma_bytes);
        std::memcpy(const_cast<std::uint8_t*>(v.cr), planes.cr.data() + r * chroma_bytes, chroma_bytes);
    }
    write_motion(block, r, table, lookup);
    end_store(r);
}

void DecodedPicture::store_row_in_place(const Planes& planes, std::uint64_t r, std::span<const MacroblockInfo> table,
                                        const RefIdentityLookup& lookup) const {
    const std::uint64_t w = width_mbs_;
    // The whole geometry has to match, not just this row, because the frame will address all its
    // rows inside these planes.
    if (planes.width != 16 * w || planes.height != 16 * height_mbs_ || planes.luma.size() != 256 * w * height_mbs_ ||
        planes.cb.size() != 64 * w * height_mbs_ || planes.cr.size() != 64 * w * height_mbs_ ||
        (r + 1) * w > table.size())
        decoder_fault("planes of another size stored in place");
    // The first store decides where a frame's samples live. If that was another buffer, this row
    // is copied into it instead.
    if (storage_.load(std::memory_order_acquire) && luma_.load(std::memory_order_relaxed) != planes.luma.data()) {
        store_row_from(planes, r, table, lookup);
        return;
    }
    // From here on only motion is written. The samples stay where they were decoded, so they must
    // already be final, and the planes have to stay alive until the frame adopts them.
    std::uint8_t* block = begin_store(r, &planes);
    if (!block) return;
    write_motion(block, r, table, lookup);
    end_store(r);
}

std::shared_ptr<DecodedPicture> DecodedPicture::from_planes(const Planes& planes, std::uint32_t decode_num,
                                                            std::int32_t poc) {
    // Width must be a multiple of 16, or the width check in store_row_from faults. Lines beyond
    // the last full macroblock row are left out.
    const std::uint64_t w = planes.width / 16, h = planes.height / 16;
    auto frame = std::make_shared<DecodedPicture>(w, h, decode_num, poc);
    std::vector<MacroblockInfo> table(w * h);
    const auto lookup = no_identity_lookup();
    for (std::uint64_t r = 0; r < h; ++r) frame->store_row_from(planes, r, table, lookup);
    return frame;
}

std::unique_ptr<PictureDecodeState> PictureDecodeState::make(std::shared_ptr<DecodedPicture> picture, std::int32_t poc,
                                                             std::uint64_t decoder) {
    auto s = std::make_unique<PictureDecodeState>();
    s->width_mbs = picture->width_mbs();
    s->height_mbs = picture->height_mbs();
    s->decoder = decoder;
    // Asks for blank planes, so nothing from an earlier picture can show through in a new state.
    // The sizes are read before `picture` is moved into the state below.
    s->planes = plane_pool().take(16 * s->width_mbs, 16 * s->height_mbs, decoder, true);
    s->macroblocks.assign(s->width_mbs * s->height_mbs, MacroblockInfo{});
    s->row_counts.assign(s->height_mbs, 0);
    s->picture = std::move(picture);
    s->poc = poc;
    return s;
}

PictureDecodeState::~PictureDecodeState() { release_picture(); }

// Ends the link between working state and frame. If rows were stored in place, the frame still
// reads these planes, so it takes them over; otherwise they stay here for the next picture.
// Skipping this before the planes are reused would let the next picture overwrite a finished
// frame.
void PictureDecodeState::release_picture() {
    // A moved-from Planes keeps its width and height, so it is cleared to make reset() see that
    // new planes are needed.
    if (picture && planes_lent && picture->adopt_planes(planes)) planes = Planes{};
    planes_lent = false;
    picture.reset();
}

// Prepares the state for another picture of the same size; the caller checks that, as the
// macroblock table and row counters are not resized. The old picture has to be released first,
// while its planes are still in place.
void PictureDecodeState::reset(std::shared_ptr<DecodedPicture> pic, std::int32_t new_poc) {
    release_picture();
    // True after the planes went to a frame. The new ones may hold samples of an earlier picture
    // of this decoder, because they are taken without the blank option.
    if (planes.width != 16 * width_mbs || planes.height != 16 * height_mbs || planes.luma.empty())
        planes = plane_pool().take(16 * width_mbs, 16 * height_mbs, decoder, false);
    // Only the slice number is cleared, which is enough to mark a macroblock as undecoded. Its
    // other fields are stale until it is decoded again and must not be read before that.
    for (auto& mb : macroblocks) mb.slice_num = kNotDecoded;
    slice_records.clear();
    std::fill(row_counts.begin(), row_counts.end(), 0);
    decoded_mbs = complete_rows = next_filter_row = next_handed_row = 0;
    picture = std::move(pic);
    poc = new_poc;
}

// Advances two stages that each stay one row behind the one before. Filtering waits because intra
// prediction of the next row needs the unfiltered samples above it. Handing on waits because
// filtering the next row still changes the bottom lines of this one. With 5 complete rows, rows 0
// to 3 are filtered and rows 0 to 2 handed on. `final` drops both delays and runs to the last row.
void finish_rows(PictureDecodeState& s, bool final) {
    const std::uint64_t h = s.height_mbs, w = s.width_mbs;
    const std::uint64_t filter_target = final ? h : (s.complete_rows == 0 ? 0 : s.complete_rows - 1);
    while (s.next_filter_row < filter_target) {
        // Left to right, rows top to bottom: deblocking a macroblock works on samples its left and
        // upper neighbours have already filtered.
        for (std::uint64_t m = 0; m < w; ++m) deblock_macroblock(s, s.next_filter_row * w + m);
        ++s.next_filter_row;
    }
    const std::uint64_t hand_target = final ? h : (s.next_filter_row == 0 ? 0 : s.next_filter_row - 1);
    if (s.next_handed_row < hand_target) {
        if (!s.picture || s.picture->width_mbs() != w) decoder_fault("working state of another picture");
        // Looks into the state's own slice records, so rows must be handed on before reset()
        // clears them.
        const auto lookup = slice_record_lookup(s.slice_records);
        while (s.next_handed_row < hand_target) {
            s.picture->store_row_in_place(s.planes, s.next_handed_row, s.macroblocks, lookup);
            // Tells release_picture that the frame may now point into these planes.
            s.planes_lent = true;
            ++s.next_handed_row;
        }
    }
}

// Turns the SPS into what a player needs, with crop offsets scaled from crop units to luma
// samples. A frame 54 macroblocks wide has 864 columns; a right offset of 5 with a unit of 2 cuts
// 10 and leaves 854.
DisplayInfo make_display_info(const Sps& sps, std::uint64_t tag, bool idr) {
    DisplayInfo d;
    const std::uint64_t full_w = 16ull * sps.pic_width_in_mbs;
    const std::uint64_t full_h = 16ull * sps.frame_height_in_mbs();
    // Results are 32-bit, so larger values stop at the maximum instead of wrapping round to a
    // small size.
    auto sat = [](std::uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(v); };
    if (!sps.frame_cropping_flag) {
        d.width = sat(full_w);
        d.height = sat(full_h);
    } else {
        const std::uint32_t cat = sps.chroma_array_type();
        const std::uint64_t sub_w = sps.chroma_format_idc == 3 ? 1 : 2;
        const std::uint64_t sub_h = sps.chroma_format_idc == 1 ? 2 : 1;
        const std::uint64_t unit_x = cat == 0 ? 1 : sub_w;
        const std::uint64_t unit_y = (cat == 0 ? 1 : sub_h) * (sps.frame_mbs_only_flag ? 1 : 2);
        d.crop_x = sat(unit_x * sps.frame_crop_left_offset);
        d.crop_y = sat(unit_y * sps.frame_crop_top_offset);
        const std::uint64_t cut_x = sat(unit_x * sat(std::uint64_t(sps.frame_crop_left_offset) + sps.frame_crop_right_offset));
        const std::uint64_t cut_y = sat(unit_y * sat(std::uint64_t(sps.frame_crop_top_offset) + sps.frame_crop_bottom_offset));
        // A crop as large as the picture gives size 0; the unsigned subtraction would wrap.
        d.width = cut_x >= full_w ? 0 : sat(full_w - cut_x);
        d.height = cut_y >= full_h ? 0 : sat(full_h - cut_y);
    }
    // Without a VUI these fields keep the defaults of DisplayInfo.
    if (sps.vui) {
        d.sar_width = sps.vui->sar_width;
        d.sar_height = sps.vui->sar_height;
        d.colour_primaries = sps.vui->colour_primaries;
        d.transfer_characteristics = sps.vui->transfer_characteristics;
        d.matrix_coefficients = sps.vui->matrix_coefficients;
        d.video_full_range_flag = sps.vui->video_full_range_flag;
    }
    d.tag = tag;
    d.idr = idr;
    return d;
}

CroppedPlanes crop_planes(const DecodedPicture& f, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    CroppedPlanes out;
    // The window must lie inside the frame; a display description never says
    // otherwise for an accepted SPS, so clamp rather than read outside.
    const std::uint64_t fw = f.width(), fh = f.height();
    // The corner is clamped first and the size then to what remains, so corner plus size never
    // passes the frame and a corner outside it gives an empty picture.
    const std::uint64_t cx = std::min<std::uint64_t>(x, fw), cy = std::min<std::uint64_t>(y, fh);
    const std::uint64_t cw_l = std::min<std::uint64_t>(w, fw - cx), ch_l = std::min<std::uint64_t>(h, fh - cy);
    const bool whole = f.complete();
    // Appended line by line into reserved space: no zero fill before the copy.
    out.luma.reserve(cw_l * ch_l);
    for (std::uint64_t i = 0; i < ch_l; ++i) {
        const std::uint64_t line = cy + i;
        // A complete frame is read straight from its plane. Otherwise each line goes through its
        // macroblock row, line / 16 with line % 16 inside it, and missing rows come out grey.
        const std::uint8_t* src = (whole ? f.luma_plane() + line * fw : f.row(line / 16).luma + (line % 16) * fw) + cx;
        out.luma.insert(out.luma.end(), src, src + cw_l);
    }
    // Chroma rounds up, so an odd window keeps the sample shared with its last column or line: 5
    // luma columns need 3 chroma columns.
    const std::uint64_t cw = cw_l - cw_l / 2, ch = ch_l - ch_l / 2;
    const std::uint64_t cfw = f.chroma_width();
    const std::uint64_t x0 = cx / 2, y0 = cy / 2;
    // The inner minimum keeps the subtraction from going below zero.
    const std::uint64_t cwc = std::min<std::uint64_t>(cw, cfw - std::min(x0, cfw));
    const std::uint64_t chc = std::min<std::uint64_t>(ch, f.chroma_height() - std::min(y0, f.chroma_height()));
    if (cwc == cw && chc == ch) {
        // The usual case, a window inside the frame: no grey fill.
        out.cb.reserve(cw * ch);
        out.cr.reserve(cw * ch);
        for (std::uint64_t j = 0; j < ch; ++j) {
            const std::uint64_t line = y0 + j;
            const std::uint8_t* cb;
            const std::uint8_t* cr;
            if (whole) {
                cb = f.cb_plane() + line * cfw + x0;
                cr = f.cr_plane() + line * cfw + x0;
            } else {
                // A macroblock row holds 8 chroma lines. One view serves both planes.
                const RowView row = f.row(line / 8);
                cb = row.cb + (line % 8) * cfw + x0;
                cr = row.cr + (line % 8) * cfw + x0;
            }
            out.cb.insert(out.cb.end(), cb, cb + cw);
            out.cr.insert(out.cr.end(), cr, cr + cw);
        }
        return out;
    }
    out.cb.assign(cw * ch, 128);
    out.cr.assign(cw * ch, 128);
    for (std::uint64_t j = 0; j < chc; ++j) {
        const std::uint64_t line = y0 + j;
        const RowView row = f.row(line / 8);
        std::memcpy(out.cb.data() + j * cw, row.cb + (line % 8) * cfw + x0, cwc);
        std::memcpy(out.cr.data() + j * cw, row.cr + (line % 8) * cfw + x0, cwc);
    }
    return out;
}

// ---- Motion compensation from a stored frame ---------------------------------------

namespace {

constexpr int kLumaWindowStride = 24;  // 16 + 5 columns, padded
// 16 + 5 rows for the largest block, as the six-tap filter reaches two samples before and three
// after it.
constexpr int kLumaWindowRows = 21;
constexpr int kChromaWindowStride = 16;
// 8 + 1 rows: the bilinear filter needs one line more than the largest chroma block.
constexpr int kChromaWindowRows = 9;

// A cache hint for the byte `offset` bytes past p, which may lie past the
// end of p's array (the address is only computed, never read).
inline void prefetch_at(const void* p, std::size_t offset) {
    // Computed as an integer because pointer arithmetic beyond an array is undefined even without
    // a read.
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + offset));
}

// By value, so that the loops below keep it in registers (std::clamp works
// on references).
inline int clamp_to(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// One window row of `cols` samples from column x0 on, columns clamped into
// 0..width-1 (windows that cross a picture edge).
inline void gather_row(const std::uint8_t* line, int width, int x0, int cols, std::uint8_t* out) {
    // The columns left of the row repeat its first sample, those right of it
    // its last; the part inside is one copy.
    int c = 0;
    // With x0 = -3 the first three columns repeat line[0] and the copy then starts at column 0. A
    // window entirely left of the picture is filled here completely.
    for (; c < cols && x0 + c < 0; ++c) out[c] = line[0];
    // The difference is formed in 64 bits, since a far negative x0 would overflow an int. For a
    // window entirely right of the picture it is zero or less, so the copy is skipped and the last
    // loop fills the row.
    const int inside_end = int(std::min<std::int64_t>(cols, std::int64_t(width) - x0));
    if (c < inside_end) {
        std::memcpy(out + c, line + x0 + c, std::size_t(inside_end - c));
        c = inside_end;
    }
    for (; c < cols; ++c) out[c] = line[width - 1];
}

bool block_size(int n) { return n == 4 || n == 8 || n == 16; }

}  // namespace

// Predicts one block from a reference frame: x and y are its luma position, w and h its luma size,
// and the chroma blocks are half of that. The vector is in quarter samples and may point outside
// the picture, where the edge samples repeat. It can turn missing rows of `ref` grey, so a
// reference must be finished before it is used.
void motion_compensate(const InterDsp& dsp, const DecodedPicture& ref, MotionVector mv, int x, int y, int w, int h,
                       const PredTarget& dst) {
    // Also keeps the plane sizes within int, which the coordinates below use.
    if (!block_size(w) || !block_size(h) || ref.width_mbs() == 0 || ref.height_mbs() == 0 ||
        ref.width() > 0x7FFFFFFF || ref.height() > 0x7FFFFFFF)
        decoder_fault("motion compensation arguments out of range");
    const int mvx = mv.x, mvy = mv.y;
    // The destinations as spans of exactly the blocks' extent (inside their
    // buffers by the caller's contract), so that the kernels' size checks
    // fold away.
    const std::span<std::uint8_t> luma_dst(dst.luma, std::size_t(h - 1) * dst.luma_stride + std::size_t(w));
    const std::size_t chroma_extent = std::size_t(h / 2 - 1) * dst.chroma_stride + std::size_t(w / 2);
    const std::span<std::uint8_t> cb_dst(dst.cb, chroma_extent), cr_dst(dst.cr, chroma_extent);
    const std::size_t luma_stride = dst.luma_stride, chroma_stride = dst.chroma_stride;
    // A complete frame is read as whole planes, in place when the window
    // lies inside the picture. Other windows are gathered into a buffer with
    // clamped coordinates: those crossing a picture edge, and every window of
    // a frame with rows missing (a damaged reference), read through its rows,
    // which turn grey.
    const bool whole = ref.complete();

    // Luma: the window starts two samples left of and above the full-sample
    // position, for the six-tap filter.
    {
        const int W = int(ref.width()), H = int(ref.height());
        // The shift rounds down for negative vectors too, which keeps the fraction positive: -5
        // gives a whole part of -2 and a fraction of 3, and -2 * 4 + 3 is -5 again.
        const int x0 = x + (mvx >> 2) - 2, y0 = y + (mvy >> 2) - 2;
        if (whole && x0 >= 0 && x0 + w + 5 <= W && y0 >= 0 && y0 + h + 5 <= H) {
            const std::uint8_t* src = ref.luma_plane() + std::size_t(y0) * std::size_t(W) + std::size_t(x0);
            // The next macroblocks usually read the same rows a little further
            // right: the cache lines one line ahead are fetched while this one
            // is filtered (a prefetch of a line past the row is harmless).
            if (w == 16)
                for (int k = 0; k < h + 5; ++k) prefetch_at(src, std::size_t(k) * std::size_t(W) + 64);
            // The window itself (inside the plane by the test above).
            const std::size_t window = std::size_t(h + 4) * std::size_t(W) + std::size_t(w + 5);
            interpolate_block(dsp, {src, window}, std::size_t(W), mvx & 3, mvy & 3, w, h, luma_dst, luma_stride);
        } else {
            // Sized for the largest block, 21 rows of 24 bytes; smaller blocks use its top left
            // part with the same stride.
            alignas(16) std::uint8_t edge[kLumaWindowRows * kLumaWindowStride];
            const bool inside = x0 >= 0 && x0 + w + 5 <= W;
            // A value no row can have, so the first line always fetches its row.
            std::uint64_t row_index = ~std::uint64_t{0};
            const std::uint8_t* row_samples = whole ? ref.luma_plane() : nullptr;
            for (int k = 0; k < h + 5; ++k) {
                // Lines above the picture repeat its first line, those below it the last one.
                const int line = clamp_to(y0 + k, 0, H - 1);
                const std::uint8_t* l;
                if (whole) {
                    l = row_samples + std::size_t(line) * std::size_t(W);
                } else {
                    if (std::uint64_t(line >> 4) != row_index) {
                        row_index = std::uint64_t(line >> 4);
                        row_samples = ref.row(row_index).luma;
                    }
                    l = row_samples + std::size_t(line & 15) * std::size_t(W);
                }
                std::uint8_t* out = edge + k * kLumaWindowStride;
                // Columns need no clamping when only the top or bottom edge is crossed or the
                // frame has missing rows.
                if (inside) std::memcpy(out, l + x0, std::size_t(w + 5));
                else gather_row(l, W, x0, w + 5, out);
            }
            interpolate_block(dsp, edge, kLumaWindowStride, mvx & 3, mvy & 3, w, h, luma_dst, luma_stride);
        }
    }

    // Chroma: the luma vector read in eighth samples; one extra column and
    // row for the bilinear filter.
    {
        const int W = int(ref.chroma_width()), H = int(ref.chroma_height());
        const int cw = w / 2, ch = h / 2;
        // Chroma has half the resolution, so the same number counts eighths of a chroma sample. A
        // value of 13 is 3.25 luma samples, or 1.625 chroma samples: whole part 1 and fraction 5.
        const int x0 = x / 2 + (mvx >> 3), y0 = y / 2 + (mvy >> 3);
        // The extra column and row are required even when the fraction is zero, as the window
        // passed on always includes them.
        if (whole && x0 >= 0 && x0 + cw + 1 <= W && y0 >= 0 && y0 + ch + 1 <= H) {
            const std::size_t o = std::size_t(y0) * std::size_t(W) + std::size_t(x0);
            if (cw == 8)
                for (int k = 0; k < ch + 1; ++k) {
                    prefetch_at(ref.cb_plane(), o + std::size_t(k) * std::size_t(W) + 64);
                    prefetch_at(ref.cr_plane(), o + std::size_t(k) * std::size_t(W) + 64);
                }
            const std::size_t window = std::size_t(ch) * std::size_t(W) + std::size_t(cw + 1);
            interpolate_chroma(dsp, {ref.cb_plane() + o, window}, {ref.cr_plane() + o, window}, std::size_t(W), mvx & 7,
                               mvy & 7, cw, ch, cb_dst, cr_dst, chroma_stride);
        } else {
            alignas(16) std::uint8_t edge_cb[kChromaWindowRows * kChromaWindowStride];
            alignas(16) std::uint8_t edge_cr[kChromaWindowRows * kChromaWindowStride];
            std::uint64_t row_index = ~std::uint64_t{0};
            const std::uint8_t* cb_samples = whole ? ref.cb_plane() : nullptr;
            const std::uint8_t* cr_samples = whole ? ref.cr_plane() : nullptr;
            for (int k = 0; k < ch + 1; ++k) {
                const int line = clamp_to(y0 + k, 0, H - 1);
                std::size_t offset;
                if (whole) {
                    offset = std::size_t(line) * std::size_t(W);
                } else {
                    // Chroma rows are 8 lines high, hence the shift by 3 where luma uses 4. Both
                    // sample pointers come from the same view and have to change together.
                    if (std::uint64_t(line >> 3) != row_index) {
                        row_index = std::uint64_t(line >> 3);
                        const RowView row = ref.row(row_index);
                        cb_samples = row.cb;
                        cr_samples = row.cr;
                    }
                    offset = std::size_t(line & 7) * std::size_t(W);
                }
                gather_row(cb_samples + offset, W, x0, cw + 1, edge_cb + k * kChromaWindowStride);
                gather_row(cr_samples + offset, W, x0, cw + 1, edge_cr + k * kChromaWindowStride);
            }
            interpolate_chroma(dsp, edge_cb, edge_cr, kChromaWindowStride, mvx & 7, mvy & 7, cw, ch, cb_dst, cr_dst,
                               chroma_stride);
        }
    }
}

// ---- Decoding one queued picture ------------------------------------------------

void H264Decoder::decode_picture() {
    // Does nothing without a queued picture. Otherwise it decodes the slices, finishes the rows,
    // updates the order count state and stores the picture, in that sequence. An error does not
    // stop it: the picture is still stored and may be output, so later pictures find their
    // reference.
    if (!current_) return;
    CurrentPicture cur = std::move(*current_);
    // Moving from an optional leaves it engaged, so it is reset explicitly to mark that no picture
    // is queued.
    current_.reset();
    const std::uint64_t w = cur.picture->width_mbs(), hgt = cur.picture->height_mbs();
    const std::int32_t pic_poc = cur.poc.pic_order_cnt();

    std::unique_ptr<PictureDecodeState> state;
    std::optional<H264Error> error;
    // An internal fault, or memory running out, ends the picture's decoding:
    // the rows not handed on yet become mid-grey without motion, and the
    // state is replaced (it may be half-updated).
    const auto conceal = [&] {
        // Destroying the state first hands lent planes over to the picture, so the rows already
        // stored stay readable and the grey rows below have a place to go.
        state.reset();
        error = H264Error::invalid("internal error while decoding a picture");
        try {
            Planes grey = Planes::make(16 * w, 16 * hgt);
            // Planes::make leaves chroma at 128 already, so only luma has to be raised to
            // mid-grey.
            std::fill(grey.luma.begin(), grey.luma.end(), 128);
            std::vector<MacroblockInfo> table(w * hgt);
            const auto lookup = no_identity_lookup();
            // Checks with has_row and fills only what is missing; rows handed on before the fault
            // keep their decoded samples.
            for (std::uint64_t r = 0; r < hgt; ++r)
                if (!cur.picture->has_row(r)) cur.picture->store_row(r, build_mb_row(grey, r, table, w, lookup));
            // A new state for the pool below, so the next picture of this size need not build one.
            state = PictureDecodeState::make(cur.picture, pic_poc, shared_->id);
        } catch (const std::bad_alloc&) {
            // Rows that could not be stored read as grey all the same.
            state.reset();
        }
    };
    try {
        // The working state: the last pooled one when it has this size.
        {
            std::unique_ptr<PictureDecodeState> taken;
            {
                // Held only while the state is taken out. Resetting it may free or fill large
                // buffers and happens after the lock is gone.
                std::lock_guard lock(shared_->pool_lock);
                if (!shared_->state_pool.empty()) {
                    taken = std::move(shared_->state_pool.back());
                    shared_->state_pool.pop_back();
                }
            }
            // A pooled state of another size is not put back; it is destroyed at the end of this
            // block.
            if (taken && taken->width_mbs == w && taken->height_mbs == hgt) {
                taken->reset(cur.picture, pic_poc);
                state = std::move(taken);
            } else {
                state = PictureDecodeState::make(cur.picture, pic_poc, shared_->id);
            }
        }
        for (const PendingSlice& slice : cur.slices) {
            // The slice data stage appends the slice's record and decodes it;
            // a failed slice leaves the macroblocks it did not reach undecoded.
            auto r = slice_data_(slice, *state);
            // Keeps the first error and goes on with the remaining slices, which may cover other
            // parts of the picture.
            if (!r && !error) error = r.error();
        }
        // Runs after failed slices too, so all rows reach the frame.
        finish_rows(*state, true);
    } catch (const DecoderFault&) {
        conceal();
    } catch (const std::bad_alloc&) {
        conceal();
    }

    if (error) {
        std::lock_guard lock(shared_->error_lock);
        // An error not yet collected is kept, and this one is dropped.
        if (!shared_->pending_error) shared_->pending_error = std::move(*error);
    }
    {
        std::lock_guard lock(shared_->pool_lock);
        if (state && shared_->state_pool.size() < 4) {
            // Released before pooling, so that an idle state does not keep a frame alive and the
            // frame owns the planes it reads. A state that finds the pool full does the same in
            // its destructor.
            state->release_picture();
            shared_->state_pool.push_back(std::move(state));
        }
    }
    cur.slices.clear();

    // What follows prepares the order count and frame number prediction of the next picture, and
    // so needs the values of this one.
    const SliceHeader& first = cur.first_header;
    const bool reference = first.nal_ref_idc != 0;
    // Memory management operation 5 drops all references and restarts numbering. The next picture
    // has to predict as if this one had frame_num 0, with its order counts taken relative to the
    // picture's own.
    if (first.has_mmco5()) {
        if (reference) {
            poc_state_.prev_pic_order_cnt_msb = 0;
            poc_state_.prev_pic_order_cnt_lsb = cur.poc.top_field_order_cnt - cur.poc.pic_order_cnt();
        }
        poc_state_.prev_frame_num_offset = 0;
        poc_state_.prev_frame_num = 0;
    } else {
        // Only reference pictures move the order count prediction. The frame number values after
        // this block change with each picture.
        if (reference) {
            poc_state_.prev_pic_order_cnt_msb = cur.poc.pic_order_cnt_msb;
            poc_state_.prev_pic_order_cnt_lsb = std::int32_t(first.pic_order_cnt_lsb);
        }
        poc_state_.prev_frame_num_offset = cur.poc.frame_num_offset;
        poc_state_.prev_frame_num = first.frame_num;
    }
    // Kept apart from prev_frame_num, which non-reference pictures update as well.
    if (reference) prev_ref_frame_num_ = first.has_mmco5() ? 0 : first.frame_num;

    auto display = std::make_shared<const DisplayInfo>(make_display_info(*cur.sps, cur.tag, cur.idr));
    OutputList out;
    // Comes last because storing may evict or output pictures. It can put none, one or several
    // into `out`, and they are queued in the order given.
    dpb_.store_picture(first, cur.picture, cur.picture->poc(), cur.sps->max_frame_num(), cur.sps->max_num_ref_frames,
                       std::move(display), out);
    for (auto& o : out) output_queue_.push_back(std::move(o));
}

}  // namespace ostrel::video::h264
