/*
 * Converts audio to another sample rate channel by channel, cutting a long channel into pieces.
 * Each piece is converted from an input slice widened on either side, and the outputs of the
 * widening are dropped before the rest is appended. Cuts fall on whole periods, the shortest
 * stretch holding a whole number of samples at both rates, so each piece starts exactly on an
 * output sample.
 */
#include "ostrel/engine/rate_conversion.hpp"

#include <algorithm>
#include <numeric>

#include "ostrel/dsp/resample.hpp"

namespace ostrel::engine {

namespace {

// Input samples beyond a piece on either side: more than the converter's
// widest kernel reaches (32 / 0.01 input samples, and two more).
constexpr std::uint64_t kMarginInput = 4096;

// round(n x to / from), as the converter counts its output.
std::uint64_t converted_length(std::uint64_t n, std::uint32_t from, std::uint32_t to) {
  // Adding half the divisor rounds to nearest: 3 samples from 44100 to 48000 give 332100 / 88200,
  // so 3. The product can pass 64 bits.
  const unsigned __int128 len = (static_cast<unsigned __int128>(n) * to * 2 + from) / (static_cast<unsigned __int128>(from) * 2);
  return len > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(len);
}

tl::expected<std::vector<float>, std::string> convert_channel(const std::vector<float>& in, std::uint32_t from,
                                                              std::uint32_t to, std::uint64_t piece_frames) {
  const std::uint64_t total = converted_length(in.size(), from, to);
  if (total <= piece_frames) {
    auto whole = dsp::resample_offline(dsp::AudioChannels{in}, from, to);
    if (!whole) return tl::unexpected(whole.error());
    return std::move(whole->front());
  }
  const std::uint32_t g = std::gcd(from, to);
  // 44100 to 48000 has g = 300: 160 outputs for 147 inputs, and a margin of 28 periods.
  const std::uint64_t period_out = to / g;   // outputs per period
  const std::uint64_t period_in = from / g;  // inputs per period
  const std::uint64_t margin = (kMarginInput + period_in - 1) / period_in;  // periods
  const std::uint64_t piece = std::max<std::uint64_t>(1, piece_frames / period_out);  // periods
  std::vector<float> out;
  out.reserve(total);
  for (std::uint64_t q = 0; q * period_out < total; q += piece) {
    const std::uint64_t first = q > margin ? q - margin : 0;
    const std::uint64_t begin = first * period_in;
    const std::uint64_t end = std::min<std::uint64_t>(in.size(), (q + piece + margin) * period_in);
    dsp::AudioChannels slice{std::vector<float>(in.begin() + std::ptrdiff_t(begin), in.begin() + std::ptrdiff_t(end))};
    auto part = dsp::resample_offline(slice, from, to);
    if (!part) return tl::unexpected(part.error());
    const std::vector<float>& got = part->front();
    // Exact, not rounded, because the slice starts on a period: 28 margin periods of 160 outputs
    // skip 4480.
    const std::uint64_t skip = (q - first) * period_out;
    const std::uint64_t want = std::min(total, (q + piece) * period_out) - q * period_out;
    const std::uint64_t have = got.size() > skip ? std::min<std::uint64_t>(want, got.size() - skip) : 0;
    out.insert(out.end(), got.begin() + std::ptrdiff_t(skip), got.begin() + std::ptrdiff_t(skip + have));
  }
  out.resize(total, 0.0f);
  return out;
}

}  // namespace

tl::expected<AudioBuffers, std::string> convert_rate(AudioBuffers channels, std::uint32_t from, std::uint32_t to,
                                                     std::uint64_t piece_frames) {
  if (from == to || from == 0 || to == 0) return channels;
  // Each channel is replaced before the next is converted, so only one is held at both rates.
  for (auto& c : channels) {
    auto converted = convert_channel(c, from, to, std::max<std::uint64_t>(piece_frames, 1));
    if (!converted) return tl::unexpected(converted.error());
    c = std::move(*converted);
  }
  return channels;
}

}  // namespace ostrel::engine
