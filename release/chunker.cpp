#include "release/chunker.h"

#include <algorithm>
#include <bit>

namespace release::chunker {

namespace {

constexpr std::array<std::uint64_t, 256> MakeGear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x4861727277ULL;  // a fixed seed
  for (std::uint64_t& value : table) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    value = z ^ (z >> 31);
  }
  return table;
}

// The top `bits` bits of a 64-bit hash.
constexpr std::uint64_t TopBits(int bits) { return bits <= 0 ? 0 : ~std::uint64_t(0) << (64 - bits); }

}  // namespace

const std::array<std::uint64_t, 256> kGear = MakeGear();

std::size_t NextLength(const unsigned char* data, std::size_t size, const Limits& limits) {
  if (size <= limits.min) return size;
  const std::size_t end = std::min(size, limits.max);
  const std::size_t normal = std::min(limits.average, end);
  const int bits = std::bit_width(limits.average) - 1;
  const std::uint64_t strict = TopBits(bits + 2), loose = TopBits(bits - 2);
  // Each step shifts the hash by one bit, so its top bits hold the last 64
  // bytes alone: starting 64 bytes before min gives the same hash there as
  // starting at data[0] would.
  std::size_t i = limits.min >= 64 ? limits.min - 64 : 0;
  std::uint64_t hash = 0;
  for (; i < limits.min; ++i) hash = (hash << 1) + kGear[data[i]];
  for (; i < normal; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & strict) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & loose) == 0) return i + 1;
  }
  return end;
}

}  // namespace release::chunker
