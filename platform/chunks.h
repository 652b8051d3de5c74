// Content-defined chunks, and the chunk index that describes a package by
// them.
//
// The cutting rule: a gear hash rolls over the bytes of a chunk,
// hash = (hash << 1) + gear[byte], and the chunk ends after the first byte
// from its minimum length on where the hash's top bits are all zero: b + 1 of
// them before the average length 2^b, b - 1 after it, and at the maximum
// length in any case (or at the end of the data). The hash's top bit depends
// on the last 64 bytes alone, so a boundary depends on the bytes just before
// it, and after an insertion or a removal the boundaries fall where they fell
// before once the data is the same again. The same rule, with limits of
// their own, cuts a package into the index's chunks and a file into the
// pieces between pack's deflate restarts.
//
// The index (version 1), all numbers little-endian:
//   8 bytes   "HMCHUNKS"
//   4 bytes   the format version, 1
//   4 bytes   each: the minimum, average and maximum chunk length of the rule
//   8 bytes   the package's length
//   8 bytes   the number of chunks, N
//   N times:  8 bytes offset, 4 bytes length, 32 bytes SHA-256 of the chunk
// The chunks follow each other from offset 0 to the package's end, each of
// 1 to the maximum bytes; nothing follows the last one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::chunks {

// The bounds of a chunk's length: never shorter than `min` (unless the data
// ends first), never longer than `max`, about `average` on random data.
// `average` is a power of two, and 64 <= min <= average <= max.
struct Limits {
  std::size_t min;
  std::size_t average;
  std::size_t max;
};

// The index's chunks. An edit costs a download the chunks around it, about
// two averages, and the index costs 44 bytes a chunk: at this average an
// index of a 200 MB package is about 250 KiB.
inline constexpr Limits kIndexLimits{8 * 1024, 32 * 1024, 128 * 1024};

inline constexpr std::uint32_t kIndexVersion = 1;
inline constexpr std::size_t kIndexHeaderBytes = 40;
inline constexpr std::size_t kIndexEntryBytes = 44;

// The length of the chunk that starts at `data`, where `size` bytes of the
// data remain: the whole rest when it is no longer than the minimum, else at
// most the maximum. Only when `size` is below the maximum must the data end
// there. No byte before data[min - 64] is read.
std::size_t CutLength(const unsigned char* data, std::size_t size, const Limits& limits);

// Cuts data that comes in pieces, by the rule above; `on_chunk(bytes, size,
// offset)` sees each chunk once it is whole. Holds at most two maximum
// chunks and a piece.
class Cutter {
 public:
  explicit Cutter(const Limits& limits = kIndexLimits) : limits_(limits) {}

  template <class OnChunk>
  void Add(const void* data, std::size_t size, OnChunk&& on_chunk) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (buffer_.capacity() == 0) buffer_.reserve(2 * limits_.max + size);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    while (buffer_.size() - start_ >= limits_.max) Emit(on_chunk);
    if (start_ >= limits_.max) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
  }

  template <class OnChunk>
  void Finish(OnChunk&& on_chunk) {
    while (buffer_.size() > start_) Emit(on_chunk);
    buffer_.clear();
    start_ = 0;
  }

 private:
  template <class OnChunk>
  void Emit(OnChunk& on_chunk) {
    const std::size_t n = CutLength(buffer_.data() + start_, buffer_.size() - start_, limits_);
    on_chunk(buffer_.data() + start_, n, offset_);
    start_ += n;
    offset_ += n;
  }

  Limits limits_;
  std::vector<unsigned char> buffer_;
  std::size_t start_ = 0;
  std::uint64_t offset_ = 0;
};

using Digest = std::array<unsigned char, 32>;

struct Chunk {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  Digest sha256{};
};

struct Index {
  std::uint64_t package_length = 0;
  std::vector<Chunk> chunks;
};

// The index's bytes.
std::string WriteIndex(const Index& index);

// Reads an index of the format above, made by this rule with kIndexLimits;
// the error says
// what is wrong with it (another format or rule, chunks that overlap, leave
// gaps or pass the package's end, a length that the bytes do not hold).
std::pair<Index, Error> ReadIndex(std::string_view bytes);

}  // namespace platform::chunks
