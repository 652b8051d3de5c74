// Content-defined chunking: a gear rolling hash (as in FastCDC) cuts a byte
// stream at points that depend only on the bytes just before them, so an
// insertion or an edit moves no boundary beyond the next one after it.
//
// Plain standard C++ with no dependency of the release tool: the updater can
// build the same file to cut a package with the very same rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace release::chunker {

// The bounds of one chunk's length: never shorter than `min` (unless the
// input ends first), never longer than `max`, about `average` on random
// data. `average` is a power of two; min <= average <= max.
struct Limits {
  std::size_t min;
  std::size_t average;
  std::size_t max;
};

// Where pack restarts each entry's deflate stream. Each restart drops
// deflate's 32 KiB dictionary: at this spacing a mixed folder's package is
// about 0.3% larger than plain level-6 deflate makes it (at 64 KiB, 0.8%).
inline constexpr Limits kEntryRestarts{16 * 1024, 128 * 1024, 512 * 1024};

// The gear table: 256 fixed pseudo-random 64-bit values (splitmix64 from a
// fixed seed). Part of the rule: other values give other boundaries.
extern const std::array<std::uint64_t, 256> kGear;

// The length of the chunk that begins at data[0]. `size` bytes are there:
// at least limits.max, or every byte left of the input. The hash starts
// afresh at data[0] and reads no byte before data[min - 64], so the boundary
// depends on the chunk's own bytes alone. Between min and average a boundary
// needs the top (b + 2) bits of the hash to be zero, past average the top
// (b - 2), where average = 2^b (FastCDC's normalised chunking); at max the
// chunk ends regardless. Gives `size` when fewer than min bytes are there.
std::size_t NextLength(const unsigned char* data, std::size_t size, const Limits& limits);

}  // namespace release::chunker
