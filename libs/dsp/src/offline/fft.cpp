/*
 * Owns one in-place, single-precision forward FFT: a buffer allocated by FFTW and a plan tied to
 * that buffer. create makes both or returns an error, and forward overwrites the buffer with its
 * unscaled spectrum. FFTW's planner is not thread-safe, so planning and destruction share one
 * process-wide mutex, while execution takes no lock.
 */
#include "ostrel/dsp/fft.hpp"

#include <fftw3.h>

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace ostrel::dsp {

std::mutex& fftw_planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

tl::expected<ComplexFft, std::string> ComplexFft::create(std::size_t size) {
  // FFTW takes the size as an int, so larger values are refused before the cast.
  if (size == 0 || size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return tl::unexpected(fmt::format("cannot plan an FFT of size {}", size));
  ComplexFft fft;
  fft.size_ = size;
  std::lock_guard lock(fftw_planner_mutex());
  fft.data_ = reinterpret_cast<std::complex<float>*>(fftwf_malloc(sizeof(fftwf_complex) * size));
  if (!fft.data_) return tl::unexpected(fmt::format("out of memory for an FFT of size {}", size));
  auto* buf = reinterpret_cast<fftwf_complex*>(fft.data_);
  // FFTW_ESTIMATE picks a plan without timing trial transforms, which keeps the time under the
  // lock short.
  fft.plan_ = fftwf_plan_dft_1d(static_cast<int>(size), buf, buf, FFTW_FORWARD, FFTW_ESTIMATE);
  if (!fft.plan_) {
    fftwf_free(fft.data_);
    // Cleared so that the destructor does not free the buffer a second time.
    fft.data_ = nullptr;
    return tl::unexpected(fmt::format("cannot plan an FFT of size {}", size));
  }
  return fft;
}

ComplexFft::ComplexFft(ComplexFft&& other) noexcept
    : size_(std::exchange(other.size_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      plan_(std::exchange(other.plan_, nullptr)) {}

ComplexFft& ComplexFft::operator=(ComplexFft&& other) noexcept {
  if (this != &other) {
    release();
    size_ = std::exchange(other.size_, 0);
    data_ = std::exchange(other.data_, nullptr);
    plan_ = std::exchange(other.plan_, nullptr);
  }
  return *this;
}

ComplexFft::~ComplexFft() { release(); }

void ComplexFft::release() {
  // Moved-from objects own nothing and return without touching the mutex.
  if (!plan_ && !data_) return;
  std::lock_guard lock(fftw_planner_mutex());
  if (plan_) fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
  if (data_) fftwf_free(data_);
  plan_ = nullptr;
  data_ = nullptr;
}

void ComplexFft::forward() {
  if (plan_) fftwf_execute(static_cast<fftwf_plan>(plan_));
}

}  // namespace ostrel::dsp
