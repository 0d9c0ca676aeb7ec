#pragma once
// Single-precision complex FFT over FFTW. FFTW's planner is not thread-safe:
// every plan is made and destroyed under one process-wide lock, so make
// plans while preparing, never on the audio thread. Executing a plan on its
// own buffers needs no lock.
#include <complex>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace ostrel::dsp {

// The lock around FFTW's planner, shared by every user of FFTW in the process.
std::mutex& fftw_planner_mutex();

// A forward complex transform of a fixed size with its own aligned buffer.
class ComplexFft {
 public:
  // Fails for a size of 0 or when FFTW cannot plan it. Allocates and locks.
  static tl::expected<ComplexFft, std::string> create(std::size_t size);

  ComplexFft(ComplexFft&&) noexcept;
  ComplexFft& operator=(ComplexFft&&) noexcept;
  ~ComplexFft();

  std::size_t size() const { return size_; }
  // The buffer transformed in place by `forward`.
  std::span<std::complex<float>> data() { return {data_, size_}; }
  // Unnormalised forward transform (sign -1) of `data()`, in place.
  void forward();

 private:
  ComplexFft() = default;
  void release();

  std::size_t size_ = 0;
  std::complex<float>* data_ = nullptr;
  void* plan_ = nullptr;
};

}  // namespace ostrel::dsp
