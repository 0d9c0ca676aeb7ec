// process, set_param, param and reset of the built-ins must not allocate:
// the global allocation functions of this test binary count calls.
#include <atomic>
#include <cstdlib>
#include <new>

#include "dsp_test_util.hpp"
#include "ostrel/dsp/loudness.hpp"
#include "ostrel/dsp/pan_law.hpp"

namespace {
// Constant-initialized, so it is ready even for allocations made by static initializers. Atomic
// because any thread may call operator new.
std::atomic<long> g_allocations{0};
std::atomic<long> g_frees{0};
}  // namespace

namespace ostrel::dsp::test {
// Allocation and free calls so far, for the other tests of this binary.
long allocation_count() { return g_allocations.load() + g_frees.load(); }
}  // namespace ostrel::dsp::test

namespace {
void* counted_alloc(std::size_t n, std::size_t align) {
  // Relaxed order is enough: only the total matters, and no other memory is published through it.
  // A request that then fails is counted too.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the throwing forms would report as bad_alloc, while operator
  // new must give a non-null pointer for size zero.
  n = n ? n : 1;
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 100 bytes
  // at alignment 64 become 163 / 64 * 64 = 128.
  return align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                           : std::malloc(n);
}
void* counted_alloc_or_throw(std::size_t n, std::size_t align) {
  if (void* p = counted_alloc(n, align)) return p;
  throw std::bad_alloc();
}
void counted_free(void* p) noexcept {
  // Deleting null releases nothing and is not counted as a free.
  if (p) g_frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

// The unaligned forms pass 0 as alignment, which selects malloc. The nothrow forms call
// counted_alloc directly and hand its null to the caller.
void* operator new(std::size_t n) { return counted_alloc_or_throw(n, 0); }
void* operator new[](std::size_t n) { return counted_alloc_or_throw(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc_or_throw(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
// Size and alignment can be dropped because std::free takes memory from both malloc and
// aligned_alloc.
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace ostrel::dsp {
namespace {

struct Counts {
  long allocations;
  long frees;
};
Counts counts() { return {g_allocations.load(), g_frees.load()}; }

// Shows that the counter works at all; with a dead counter the zero differences expected below
// would pass unnoticed. The two allocations are the vector object and its buffer of 100 floats.
TEST(RealTime, CounterSeesAllocations) {
  const auto before = counts();
  auto* v = new std::vector<float>(100);
  delete v;
  EXPECT_EQ(counts().allocations - before.allocations, 2);
}

TEST(RealTime, AudioThreadOperationsNeverAllocate) {
  for (const auto& d : BUILTIN_PLUGINS) {
    auto made = create_builtin_plugin(d.id);
    ASSERT_TRUE(made) << d.id;
    SCOPED_TRACE(std::string(d.id));
    Plugin& p = **made;
    // Outside the counted stretch, so prepare may allocate.
    p.prepare(48000.0f, 512, 2);
    // Buffers, spans and parameter values are made before counting starts.
    test::Channels data{test::noise(4096), test::noise(4096, 0.5f, 77)};
    // Non-finite samples in the first block of each channel take the processors through their
    // handling of bad input while calls are counted.
    data[0][100] = NAN;
    data[1][200] = INFINITY;
    std::vector<std::span<float>> spans{std::span<float>(data[0]), std::span<float>(data[1])};
    // 80 channels that all alias one buffer, far more than the two that were prepared.
    std::vector<std::span<float>> wide(80, std::span<float>(data[0]));
    std::vector<std::pair<std::string_view, float>> changes;
    for (const auto& info : d.params) changes.emplace_back(info.id, info.max);
    TransportInfo transport;

    const auto before = counts();
    // Even rounds set the parameters to 0, odd rounds to their maximum. The buffers are not
    // refilled, so later rounds work on what earlier calls left in them.
    for (int round = 0; round < 4; ++round) {
      p.set_transport(transport);
      for (std::size_t start = 0; start + 512 <= 4096; start += 512) {
        std::span<float> block[2] = {spans[0].subspan(start, 512), spans[1].subspan(start, 512)};
        p.process(block, 512);
        // Changing values after the third block leaves five more blocks in the round to run with
        // them.
        if (start == 1024)
          for (const auto& [id, v] : changes) p.set_param(id, round % 2 ? v : 0.0f);
      }
      for (const auto& info : d.params) (void)p.param(info.id);
      (void)p.latency();
      (void)p.tail();
      (void)p.gain_reduction_db();
      // Breaks both prepared limits, 80 channels against 2 and 4096 frames against 512; the next
      // call has frames but no channels. Neither may make a processor grow its buffers.
      p.process(wide, 4096);
      p.process({}, 512);
      p.reset();
    }
    // Read before the assertions, so that nothing they allocate is counted.
    const auto after = counts();
    EXPECT_EQ(after.allocations - before.allocations, 0);
    EXPECT_EQ(after.frees - before.frees, 0);
  }
}

TEST(RealTime, PanLawNeverAllocates) {
  const auto layout = format_speaker_layout(26);
  std::array<float, 16> gains{};
  const auto before = counts();
  float sink = 0.0f;
  for (int i = 0; i < 100; ++i) {
    // Runs from -1 to 0.98, so the azimuths below cover -180 to 176.4 and -90 to 88.2 degrees.
    const float v = static_cast<float>(i) / 50.0f - 1.0f;
    surround_speaker_gains(layout.view(), {v, -v, 0.5f, 0.3f, 0.5f}, gains);
    point_source_gains(layout.view(), v * 180.0f, 45.0f, gains);
    // Summing the results keeps the calls in use and lets one check at the end catch a non-finite
    // value.
    sink += pan_xy_to_azimuth(layout.view(), v, 0.5f) + azimuth_to_pan_xy(layout.view(), v * 90.0f).first;
    sink += stereo_pan_gains(v, PanLaw::Minus4_5Db).first + gains[0];
  }
  EXPECT_EQ(counts().allocations - before.allocations, 0);
  EXPECT_TRUE(std::isfinite(sink));
}

// The meter runs where the bounce renders; feeding and reading it allocate
// nothing, whether the blocks land inside the histogram or above +20 LUFS.
TEST(RealTime, LoudnessMeterNeverAllocates) {
  LoudnessMeter meter(48000.0f, std::vector<float>{1.0f, 1.0f});
  test::Channels data{test::noise(4800), test::noise(4800, 0.5f, 77)};
  test::Channels loud = data;
  for (auto& c : loud)
    for (float& v : c) v *= 1e4f;  // about +70 LUFS
  const std::span<const float> quiet_spans[2] = {data[0], data[1]};
  const std::span<const float> loud_spans[2] = {loud[0], loud[1]};
  const auto before = counts();
  float sink = 0.0f;
  for (int block = 0; block < 20; ++block) {
    // Blocks 0, 3, 6 and so on are quiet and the two after each are loud, so the level keeps
    // crossing the histogram's upper edge. The integrated value is read after every block, not
    // just at the end.
    meter.process(block % 3 ? loud_spans : quiet_spans, 4800);
    sink += meter.integrated();
  }
  EXPECT_EQ(counts().allocations - before.allocations, 0);
  EXPECT_EQ(counts().frees - before.frees, 0);
  EXPECT_TRUE(std::isfinite(sink));
}

}  // namespace
}  // namespace ostrel::dsp
