#include "request_budget.hpp"

#include <sys/mman.h>

#include <new>

namespace ostrel::app {

namespace {

// What one JSON token may cost once parsed: the value (16 bytes), its slot
// in a growing parent (up to 16 more), a map node or container block
// (up to about 64) and the allocator's headers, rounded up generously.
constexpr std::size_t kTokenCost = 128;
constexpr std::size_t kBaseCost = 256;

}  // namespace

bool RequestBudget::try_take(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    if (bytes > limit_ || used > limit_ - bytes) return false;
    if (used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) return true;
  }
}

void RequestBudget::give_back(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

BudgetShare& BudgetShare::operator=(BudgetShare&& o) noexcept {
  if (this != &o) {
    resize(0);
    budget_ = std::move(o.budget_);
    held_ = o.held_;
    o.held_ = 0;
  }
  return *this;
}

bool BudgetShare::resize(std::size_t bytes) {
  if (!budget_) return bytes == 0;
  if (bytes > held_) {
    if (!budget_->try_take(bytes - held_)) return false;
  } else if (bytes < held_) {
    budget_->give_back(held_ - bytes);
  }
  held_ = bytes;
  return true;
}

std::size_t estimate_parsed_bytes(std::string_view line) {
  std::size_t tokens = 0, string_bytes = 0;
  bool in_string = false, escaped = false;
  for (char c : line) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        continue;
      }
      ++string_bytes;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{': case '[': case ',': case ':': ++tokens; break;
      default: break;
    }
  }
  // Neither product can overflow: a line is at most about 90 MB.
  return kBaseCost + tokens * kTokenCost + 2 * string_bytes;
}

void* allocate_pages(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void free_pages(void* p, std::size_t bytes) { ::munmap(p, bytes); }

}  // namespace ostrel::app
