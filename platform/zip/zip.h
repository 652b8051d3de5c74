// A reader of ZIP archives (ZIP64 included) that decodes stored and
// deflated entries and tests each entry's size and CRC-32 when its data
// ends. It streams: memory stays bounded whatever the entries' sizes, and
// every size and offset taken from the archive is checked against the
// archive's own length before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::zip {

// The failure texts of the reader.
inline constexpr const char* kNotValid = "zip: not a valid zip file";
inline constexpr const char* kUnsupportedMethod = "zip: unsupported compression algorithm";
inline constexpr const char* kChecksum = "zip: checksum error";
inline constexpr const char* kUnexpectedEof = "unexpected EOF";

// Where the archive's bytes come from.
class Source {
 public:
  virtual ~Source() = default;
  // The number of bytes in the archive.
  virtual std::uint64_t Size() const = 0;
  // Reads up to `size` bytes at `offset`; 0 bytes and no error at the end.
  virtual std::pair<std::size_t, Error> ReadAt(void* buffer, std::size_t size, std::uint64_t offset) = 0;
  virtual Error Close() = 0;
};

// A source over bytes held in memory.
std::unique_ptr<Source> MemorySource(std::string bytes);

// One entry of the central directory.
struct Entry {
  std::string name;  // as stored
  bool is_directory = false;
  std::uint32_t mode = 0;  // permission bits (0777 at most)

  // As the central directory records them.
  std::uint16_t creator = 0;  // upper byte of "version made by": the host system
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t header_offset = 0;
};

// The decompressed content of one entry.
class EntryReader {
 public:
  EntryReader();
  ~EntryReader();
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  // The next `size` bytes of content, or fewer where the entry's data ends
  // or fails first; a failure after some bytes comes with the next call. At
  // the end of the entry's data its size and CRC-32 are tested; 0 bytes and
  // no error mean they passed. Bytes are never returned together with an
  // error, and never beyond the recorded size: the first byte too many fails
  // with "unexpected EOF". A read of 0 bytes before the end reads nothing
  // and tests nothing: it gives 0 bytes and no error too, with ended() still
  // false.
  std::pair<std::size_t, Error> Read(void* buffer, std::size_t size);
  // Whether a read has met the end of the entry's data and run its tests,
  // whatever they found.
  bool ended() const;
  Error Close();

  struct Impl;

 private:
  friend class Reader;
  explicit EntryReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Window;

class Reader {
 public:
  Reader();
  ~Reader();
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;

  // Reads the central directory. Fails with "zip: not a valid zip file"
  // when there is no usable end record or a header lacks its signature.
  static std::pair<Reader, Error> Open(std::unique_ptr<Source> source);

  // In the order of the central directory.
  const std::vector<Entry>& entries() const { return entries_; }

  // A reader of one of entries(); it reads through this Reader's source,
  // which must stay open while it is used. Checks the local header, then
  // the compression method (0 or 8).
  std::pair<EntryReader, Error> OpenEntry(const Entry& entry);

  Error Close();

 private:
  std::unique_ptr<Source> source_;
  std::vector<Entry> entries_;
  // The last piece of the archive that an entry's reader read, lent to one
  // entry reader at a time: the next entry's header and data are often in it.
  std::shared_ptr<Window> window_;
};

}  // namespace platform::zip
