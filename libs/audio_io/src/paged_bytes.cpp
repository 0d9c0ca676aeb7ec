/*
 * Serves single bytes from a small direct-mapped page cache and bulk reads straight from the file,
 * both keeping the first read error.
 */
#include "paged_bytes.hpp"

namespace ostrel::audio_io::detail {

std::uint8_t PagedBytes::operator[](std::uint64_t i) const {
  const std::uint64_t page = i / kPage;
  // Pages 3 and 19 share slot 3 and evict each other.
  Slot& slot = slots_[page % kSlots];
  if (slot.page != page) {
    const std::uint64_t start = page * kPage;
    const std::uint64_t n = start < size() ? std::min(kPage, size() - start) : 0;
    slot.bytes.assign(n, 0);
    if (auto r = file_.read_at(start, slot.bytes); !r) {
      if (!failure_) failure_ = r.error();
      std::fill(slot.bytes.begin(), slot.bytes.end(), 0);
    }
    // Set after a failed read too, so the zeros are cached and that page is not retried while it
    // stays.
    slot.page = page;
  }
  const std::uint64_t at = i % kPage;
  return at < slot.bytes.size() ? slot.bytes[at] : 0;
}

bool PagedBytes::read(std::uint64_t pos, std::span<std::uint8_t> out) const {
  if (auto r = file_.read_at(pos, out); !r) {
    if (!failure_) failure_ = r.error();
    return false;
  }
  return true;
}

}  // namespace ostrel::audio_io::detail
