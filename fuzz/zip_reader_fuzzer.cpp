// Feeds arbitrary bytes to the ZIP reader as an archive and reads every
// entry to its end, in reads of sizes that vary with the input, among them
// reads of no bytes and a first read that stops just short of the entry's
// end. An entry read whole must equal its data copied (stored) or inflated
// in one go (deflated), and an entry without a data descriptor whose data
// so decodes to its recorded size and CRC-32 must read whole; anything else
// aborts.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "platform/zip/zip.h"

namespace {

namespace zip = platform::zip;

// A small archive may inflate to a great deal; a bound keeps runs quick.
constexpr std::size_t kLimit = 64u << 20;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The entry's data as the archive holds it, clamped to the archive.
std::string RawData(const std::string& archive, const zip::Entry& entry) {
  const std::uint64_t total = archive.size();
  if (entry.header_offset > total || total - entry.header_offset < 30) return {};
  const auto* local = reinterpret_cast<const unsigned char*>(archive.data() + entry.header_offset);
  const std::uint64_t start = std::min<std::uint64_t>(
      entry.header_offset + 30 + (local[26] | local[27] << 8) + (local[28] | local[29] << 8), total);
  const std::uint64_t length = std::min<std::uint64_t>(entry.compressed_size, total - start);
  return archive.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
}

// The entry's data copied (stored) or inflated in one call (deflated), up to
// `most` bytes and one more; nothing when the deflate stream does not end.
std::optional<std::string> Decoded(const std::string& archive, const zip::Entry& entry, std::size_t most) {
  std::string raw = RawData(archive, entry);
  if (entry.method == 0) return raw.size() > most ? raw.substr(0, most + 1) : raw;
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) std::abort();
  std::string inflated(most + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(inflated.data());
  z.avail_out = static_cast<uInt>(inflated.size());
  const int rc = inflate(&z, Z_FINISH);
  inflated.resize(z.total_out);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return inflated;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string archive(reinterpret_cast<const char*>(data), size);
  auto [reader, err] = zip::Reader::Open(zip::MemorySource(archive));
  if (err) return 0;
  static const std::size_t kSteps[] = {1, 2, 3, 7, 16, 100, 16 * 1024, 64 * 1024};
  std::size_t index = 0;
  for (const zip::Entry& entry : reader.entries()) {
    auto [entry_reader, open_err] = reader.OpenEntry(entry);
    if (open_err) continue;
    const std::size_t pick = size + index++;
    const std::size_t step = kSteps[pick % std::size(kSteps)];
    const std::size_t short_of_end = 1 + pick / std::size(kSteps) % 300;
    std::size_t want = step;
    if (pick / std::size(kSteps) / 300 % 2 == 0 && entry.uncompressed_size > short_of_end &&
        entry.uncompressed_size <= (1u << 20)) {
      want = static_cast<std::size_t>(entry.uncompressed_size) - short_of_end;
    }
    std::string buffer(std::max(want, step), '\0');
    std::string got;
    bool whole = false;
    for (std::size_t reads = 0;; ++reads, want = step) {
      if (reads % 5 == 4 && !entry_reader.ended()) {
        auto [none, none_err] = entry_reader.Read(buffer.data(), 0);
        Check(none == 0 && !entry_reader.ended());
      }
      auto [n, read_err] = entry_reader.Read(buffer.data(), want);
      if (read_err) break;
      if (n == 0) {
        whole = true;
        break;
      }
      got.append(buffer.data(), n);
      if (got.size() > kLimit) break;
    }
    Check(!whole || entry_reader.ended());
    if (whole) {
      Check(got.size() == entry.uncompressed_size && Decoded(archive, entry, got.size()) == got);
    } else if (entry.uncompressed_size <= (1u << 20) && (entry.flags & 0x8) == 0) {
      const std::optional<std::string> expected = Decoded(archive, entry, entry.uncompressed_size);
      const bool valid = expected && expected->size() == entry.uncompressed_size &&
                         entry.crc32 == crc32(0, reinterpret_cast<const Bytef*>(expected->data()),
                                              static_cast<uInt>(expected->size()));
      Check(!valid);
    }
    entry_reader.Close().Ignore();
  }
  reader.Close().Ignore();
  return 0;
}
