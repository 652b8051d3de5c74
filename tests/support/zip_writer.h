// A minimal ZIP writer for test packages: stored (uncompressed) entries,
// names ending in "/" for folders.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Entries are kept in the order added and are only serialized by Bytes, so Bytes can be called at
// any time and reflects every Add so far.
class ZipWriter {
 public:
  // The name and data are stored as given, duplicates included; a name ending in "/" later becomes
  // a folder entry, which is why data defaults to empty.
  void Add(const std::string& name, const std::string& data = "") { entries_.push_back({name, data}); }

  // The archive's bytes.
  std::string Bytes() const {
    std::string out;
    std::string central;
    for (const Entry& e : entries_) {
      const std::uint32_t crc =
          static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
      // The offset of this entry's local header is taken before anything is appended, because the
      // central record written below must point back to it.
      const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
      // The empty check keeps back() from being called on an empty name; any name ending in '/'
      // counts as a folder.
      const bool folder = !e.name.empty() && e.name.back() == '/';
      Put32(out, 0x04034b50);
      Put16(out, 20);
      Put16(out, 0x0800);  // names are UTF-8
      Put16(out, 0);       // stored
      Put32(out, 0);       // time and date
      Put32(out, crc);
      // Compressed and uncompressed sizes are both the data length because every entry is stored
      // without compression.
      Put32(out, static_cast<std::uint32_t>(e.data.size()));
      Put32(out, static_cast<std::uint32_t>(e.data.size()));
      Put16(out, static_cast<std::uint16_t>(e.name.size()));
      Put16(out, 0);
      out += e.name;
      out += e.data;

      Put32(central, 0x02014b50);
      Put16(central, 20);  // made by MS-DOS
      Put16(central, 20);
      Put16(central, 0x0800);
      Put16(central, 0);
      Put32(central, 0);
      Put32(central, crc);
      Put32(central, static_cast<std::uint32_t>(e.data.size()));
      Put32(central, static_cast<std::uint32_t>(e.data.size()));
      Put16(central, static_cast<std::uint16_t>(e.name.size()));
      Put16(central, 0);
      Put16(central, 0);
      Put16(central, 0);
      Put16(central, 0);
      // 0x10 is the DOS directory attribute and 0x20 the archive attribute, so a reader that looks
      // only at attributes still sees folders as folders.
      Put32(central, folder ? 0x10 : 0x20);
      Put32(central, offset);
      central += e.name;
    }
    // The central directory begins right after the last entry's data; the end record below points
    // to it and gives its size.
    const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<std::uint16_t>(entries_.size()));
    Put16(out, static_cast<std::uint16_t>(entries_.size()));
    Put32(out, static_cast<std::uint32_t>(central.size()));
    Put32(out, central_offset);
    Put16(out, 0);
    return out;
  }

 private:
  struct Entry {
    std::string name;
    std::string data;
  };
  // Bytes go out low first, so 0x1234 appends 0x34 and then 0x12.
  static void Put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  }
  // The low half goes first, giving four little-endian bytes in all.
  static void Put32(std::string& s, std::uint32_t v) {
    Put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    Put16(s, static_cast<std::uint16_t>(v >> 16));
  }
  std::vector<Entry> entries_;
};

}  // namespace test_support
