// The bare zlib loop that the benchmarks hold the ZIP reader against:
// inflate (or, for a stored entry, read) and CRC-32 one entry with nothing
// but zlib and the system's positioned reads, output discarded.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/zip/zip.h"

namespace bench {

inline constexpr std::size_t kBareBuffer = 256 * 1024;

// `read_at(buffer, size, offset)` reads up to `size` bytes at `offset` and
// gives the count, or a negative value on failure. `in` and `out` hold
// kBareBuffer bytes each. Adds the entry's bytes to `total`; false when the
// entry does not decode to its recorded CRC-32.
template <class ReadAt>
bool BareEntry(ReadAt&& read_at, const platform::zip::Entry& e, unsigned char* in, unsigned char* out,
               std::uint64_t& total) {
  unsigned char local[30];
  if (read_at(local, 30, e.header_offset) != 30) return false;
  const std::uint64_t data = e.header_offset + 30 + (local[26] | local[27] << 8) + (local[28] | local[29] << 8);
  std::uint64_t offset = data;
  const std::uint64_t end = data + e.compressed_size;
  uLong crc = crc32(0, nullptr, 0);
  if (e.method == 0) {
    while (offset < end) {
      const long long n = read_at(out, static_cast<std::size_t>(std::min<std::uint64_t>(kBareBuffer, end - offset)), offset);
      if (n <= 0) return false;
      crc = crc32(crc, out, static_cast<uInt>(n));
      offset += static_cast<std::uint64_t>(n);
      total += static_cast<std::uint64_t>(n);
    }
    return crc == e.crc32;
  }
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      const long long n = read_at(in, static_cast<std::size_t>(std::min<std::uint64_t>(kBareBuffer, end - offset)), offset);
      if (n <= 0) break;
      offset += static_cast<std::uint64_t>(n);
      z.next_in = in;
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = out;
    z.avail_out = kBareBuffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const std::size_t got = kBareBuffer - z.avail_out;
    crc = crc32(crc, out, static_cast<uInt>(got));
    total += got;
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END && crc == e.crc32;
}

}  // namespace bench
