#pragma once
// The memory that control requests may hold at one time, shared by every
// connection: the bytes of lines being read and an estimate of what parsing
// them costs. A line that does not fit is refused before it is parsed, so a
// few huge requests cannot take the program's memory.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::app {

class RequestBudget {
 public:
  explicit RequestBudget(std::size_t limit) : limit_(limit) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Takes `bytes` when they fit under the limit with everything held.
  bool try_take(std::size_t bytes);
  void give_back(std::size_t bytes);
  std::size_t limit() const { return limit_; }
  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// A share of a budget that follows a growing or shrinking buffer and is given
// back when it ends.
class BudgetShare {
 public:
  BudgetShare() = default;
  explicit BudgetShare(std::shared_ptr<RequestBudget> budget) : budget_(std::move(budget)) {}
  BudgetShare(BudgetShare&& o) noexcept : budget_(std::move(o.budget_)), held_(o.held_) { o.held_ = 0; }
  BudgetShare& operator=(BudgetShare&& o) noexcept;
  ~BudgetShare() { resize(0); }

  // Holds exactly `bytes` from now on; false (holding what it held) when
  // growing does not fit.
  bool resize(std::size_t bytes);
  std::size_t held() const { return held_; }

 private:
  std::shared_ptr<RequestBudget> budget_;
  std::size_t held_ = 0;
};

// An upper bound on the heap that parsing `line` into the generic JSON value
// takes: text inside strings may double while it is built, and every value,
// member and container costs a node, a slot in its parent and the
// allocator's overhead. Cheap: one pass, no allocation.
std::size_t estimate_parsed_bytes(std::string_view line);

// Blocks of a megabyte or more come straight from the system and go straight
// back when freed. The heap would keep a freed block at the top of a thread's
// arena, resident, once its dynamic thresholds have grown past it.
void* allocate_pages(std::size_t bytes);
void free_pages(void* p, std::size_t bytes);
inline constexpr std::size_t kPageBackedBlock = std::size_t{1} << 20;

template <class T>
struct PageBackedAllocator {
  using value_type = T;
  PageBackedAllocator() = default;
  template <class U>
  PageBackedAllocator(const PageBackedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kPageBackedBlock) return static_cast<T*>(allocate_pages(bytes));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kPageBackedBlock) free_pages(p, bytes);
    else std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const PageBackedAllocator&, const PageBackedAllocator&) { return true; }
};

// The text of one request line as it is read.
using LineText = std::basic_string<char, std::char_traits<char>, PageBackedAllocator<char>>;

}  // namespace ostrel::app
