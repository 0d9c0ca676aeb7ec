#pragma once
// A bounded single-producer, single-consumer queue over preallocated slots:
// pushing and popping move values and never allocate, lock or block, so
// snapshots, prepared graphs and retired objects can travel to and from the
// audio thread through it.
#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

namespace ostrel::mix {

template <typename T, std::size_t Capacity>
class SpscQueue {
  static_assert(Capacity >= 2);

 public:
  // False (and `value` untouched) when the queue is full.
  bool push(T&& value) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t next = (tail + 1) % Capacity;
    if (next == head_.load(std::memory_order_acquire)) return false;
    slots_[tail] = std::move(value);
    tail_.store(next, std::memory_order_release);
    return true;
  }

  // False when the queue is empty.
  bool pop(T& out) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    out = std::move(slots_[head]);
    head_.store((head + 1) % Capacity, std::memory_order_release);
    return true;
  }

  bool empty() const { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire); }

 private:
  std::array<T, Capacity> slots_{};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace ostrel::mix
