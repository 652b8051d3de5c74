/*
 * Implements the cutting rule and the index format that chunks.h describes. CutLength rolls the
 * gear hash over the bytes of one chunk and picks where it ends. WriteIndex and ReadIndex turn an
 * Index into the little-endian layout and back, through Put and Get, which write and read unsigned
 * numbers of a given byte width with the least significant byte first. Both index functions place
 * fields at the same fixed offsets, so a change to one must be matched in the other and in the
 * header's size constants.
 */
#include "platform/chunks.h"

#include <algorithm>
#include <bit>

namespace platform::chunks {
namespace {

constexpr char kMagic[8] = {'H', 'M', 'C', 'H', 'U', 'N', 'K', 'S'};

// The gear: 256 fixed pseudo-random words (splitmix64 from a fixed seed).
constexpr std::array<std::uint64_t, 256> MakeGear() {
  // Built at compile time, so kGear is a constant table. Changing any word moves the boundaries
  // that CutLength finds.
  std::array<std::uint64_t, 256> gear{};
  std::uint64_t state = 0x48524D4348554E4BULL;
  for (std::uint64_t& word : gear) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    word = z ^ (z >> 31);
  }
  return gear;
}

constexpr std::array<std::uint64_t, 256> kGear = MakeGear();

// A mask of the n highest bits of a word; for example, TopBits(3) is 0xE000000000000000. An n of 0
// or below gives no bits instead of shifting by 64, which would be undefined.
constexpr std::uint64_t TopBits(int n) { return n <= 0 ? 0 : ~std::uint64_t{0} << (64 - n); }

void Put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t Get(std::string_view bytes, std::size_t at, int n) {
  std::uint64_t value = 0;
  for (int i = 0; i < n; ++i) value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}

Error Refused(const std::string& why) { return Error::Failed("chunk index: " + why); }

}  // namespace

std::size_t CutLength(const unsigned char* data, std::size_t size, const Limits& limits) {
  // Data no longer than the minimum is one whole chunk; this also keeps the loops below from
  // reading up to min past a shorter buffer.
  if (size <= limits.min) return size;
  const std::size_t end = std::min(size, limits.max);
  // Clamping the average to end keeps the first loop from reading past the data when it ends
  // before the average.
  const std::size_t average = std::min(end, limits.average);
  const int bits = std::bit_width(limits.average) - 1;
  // With kIndexLimits, bit_width(32768) is 16, so bits is 15: before the average 16 top bits must
  // be zero (about one position in 65536), after it 14 (one in 16384). This holds only when
  // average is a power of two.
  const std::uint64_t before_average = TopBits(bits + 1), after_average = TopBits(bits - 1);
  // Each step shifts the hash by one bit, so its top bits hold the last 64
  // bytes alone: starting 64 bytes before the minimum gives the hash there
  // that starting at data[0] would.
  std::size_t i = limits.min >= 64 ? limits.min - 64 : 0;
  std::uint64_t hash = 0;
  // These bytes only load the hash; no cut is tested before the minimum length.
  for (; i < limits.min; ++i) hash = (hash << 1) + kGear[data[i]];
  for (; i < average; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    // The chunk ends after the byte whose hash matched, hence i + 1.
    if ((hash & before_average) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & after_average) == 0) return i + 1;
  }
  // No position matched, so the cut falls at the maximum or, for shorter data, at its end.
  return end;
}

std::string WriteIndex(const Index& index) {
  // The header fields sit at offsets 8, 12, 16, 20, 24 and 32, for 40 bytes in all
  // (kIndexHeaderBytes). Each entry is 8 + 4 + 32 = 44 bytes (kIndexEntryBytes).
  std::string out(kMagic, sizeof kMagic);
  Put(out, kIndexVersion, 4);
  Put(out, kIndexLimits.min, 4);
  Put(out, kIndexLimits.average, 4);
  Put(out, kIndexLimits.max, 4);
  Put(out, index.package_length, 8);
  Put(out, index.chunks.size(), 8);
  for (const Chunk& chunk : index.chunks) {
    Put(out, chunk.offset, 8);
    Put(out, chunk.length, 4);
    out.append(reinterpret_cast<const char*>(chunk.sha256.data()), chunk.sha256.size());
  }
  return out;
}

std::pair<Index, Error> ReadIndex(std::string_view bytes) {
  Index index;
  // The whole header must be present before the Get calls below read at fixed offsets up to byte
  // 40.
  if (bytes.size() < kIndexHeaderBytes || bytes.substr(0, sizeof kMagic) != std::string_view(kMagic, sizeof kMagic)) {
    return {Index(), Refused("not an index of chunks")};
  }
  if (const std::uint64_t version = Get(bytes, 8, 4); version != kIndexVersion) {
    return {Index(), Refused("format version " + std::to_string(version) + ", where this updater reads " +
                             std::to_string(kIndexVersion))};
  }
  // An index cut with other limits would not line up with chunks cut here, so it is refused.
  if (Get(bytes, 12, 4) != kIndexLimits.min || Get(bytes, 16, 4) != kIndexLimits.average ||
      Get(bytes, 20, 4) != kIndexLimits.max) {
    return {Index(), Refused("chunks cut by another rule")};
  }
  index.package_length = Get(bytes, 24, 8);
  const std::uint64_t count = Get(bytes, 32, 8);
  // The count must describe the bytes that follow exactly; so a count of
  // any size is refused before anything is kept for it.
  if (count > (bytes.size() - kIndexHeaderBytes) / kIndexEntryBytes ||
      bytes.size() - kIndexHeaderBytes != count * kIndexEntryBytes) {
    // The division comes first, so count * kIndexEntryBytes is formed only for a count that fits
    // the bytes and cannot overflow.
    return {Index(), Refused(std::to_string(count) + " chunks in " + std::to_string(bytes.size()) + " bytes")};
  }
  // The check above bounds this reservation to one Chunk per 44 input bytes.
  index.chunks.reserve(static_cast<std::size_t>(count));
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kIndexHeaderBytes + i * kIndexEntryBytes;
    Chunk chunk;
    chunk.offset = Get(bytes, at, 8);
    chunk.length = static_cast<std::uint32_t>(Get(bytes, at + 8, 4));
    std::copy_n(bytes.data() + at + 12, chunk.sha256.size(), chunk.sha256.begin());
    const std::string which = "chunk " + std::to_string(i) + " at offset " + std::to_string(chunk.offset);
    // Each chunk must start where the last ended, from 0 on, so the chunks tile the package
    // without overlap or gap.
    if (chunk.offset != next) {
      return {Index(), Refused(which + (chunk.offset < next ? " overlaps the one before" : " leaves a gap before it"))};
    }
    if (chunk.length == 0 || chunk.length > kIndexLimits.max) {
      return {Index(), Refused(which + " is " + std::to_string(chunk.length) + " bytes long")};
    }
    // Written as a subtraction so that offset + length cannot overflow. The offset cannot exceed
    // package_length here, because it equals the end of a chunk that already passed this check.
    if (chunk.length > index.package_length - chunk.offset) {
      return {Index(), Refused(which + " passes the package's end at " + std::to_string(index.package_length))};
    }
    next = chunk.offset + chunk.length;
    index.chunks.push_back(chunk);
  }
  // An empty list passes only when the package's length is 0.
  if (next != index.package_length) {
    return {Index(), Refused("the chunks end at " + std::to_string(next) + ", the package at " +
                             std::to_string(index.package_length))};
  }
  return {std::move(index), Error()};
}

}  // namespace platform::chunks
