#include "ostrel/platform/heap.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>

namespace heap_test {
#endif

namespace {

// The address sanitizer brings its own allocator, which has none of these
// settings; the C library's is what the program runs with.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
// A block freed at the top of the heap stays there for the next frame to
// reuse, where the library's default would return it to the system.
TEST(ProcessHeap, FreedBlocksStayForReuse) {
  ASSERT_TRUE(ostrel::platform::keep_freed_memory());
  constexpr std::size_t kBlock = std::size_t{4} << 20;
  for (int round = 0; round < 3; ++round) {
    void* p = std::malloc(kBlock);
    ASSERT_NE(p, nullptr);
    std::memset(p, round, kBlock);
    std::free(p);
    EXPECT_GE(mallinfo2().keepcost, kBlock) << "round " << round;
  }
}
#endif

}  // namespace
}  // namespace heap_test
