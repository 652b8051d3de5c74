// Builds ZIP archives byte by byte for tests, honest or lying: stored,
// deflated or any other method, recorded CRC-32 and sizes that may differ
// from the data, data descriptors, ZIP64 records, host systems and
// attributes, an archive comment.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zip_builder {

// Host-system codes for the high byte of the central header's version-made-by field.
inline constexpr std::uint16_t kFat = 0;
inline constexpr std::uint16_t kUnix = 3;
inline constexpr std::uint16_t kNtfs = 11;
inline constexpr std::uint16_t kVfat = 14;
inline constexpr std::uint16_t kMacOsX = 19;

struct Spec {
  std::string name;
  std::string data;
  std::uint16_t method = 8;  // 0 stores, 8 deflates; any other keeps the data as it is
  std::uint16_t creator = kUnix;
  // Unix mode bits go in the high 16 bits of the external attributes; 0100644 is a regular file
  // with mode rw-r--r--.
  std::uint32_t external = 0100644u << 16;
  std::optional<std::uint32_t> crc;    // recorded instead of the real CRC-32
  std::optional<std::uint64_t> size;   // recorded instead of the real uncompressed size
  bool descriptor = false;             // sizes and CRC-32 after the data (flag 8)
  // Recorded in the data descriptor only, in place of the CRC that the headers record.
  std::optional<std::uint32_t> descriptor_crc;
  // Writes 0x04034b51 in place of the local header signature 0x04034b50.
  bool bad_local_signature = false;
};

inline Spec File(std::string name, std::string data, std::uint16_t method = 8) {
  Spec s;
  s.name = std::move(name);
  s.data = std::move(data);
  s.method = method;
  return s;
}

// Stored, with no data and Unix directory mode 040755 in the external attributes; any trailing
// slash must come from the caller's name.
inline Spec Folder(std::string name) {
  Spec s;
  s.name = std::move(name);
  s.method = 0;
  s.external = 040755u << 16;
  return s;
}

inline std::uint32_t Crc(const std::string& data) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

inline std::string Deflate(const std::string& data) {
  z_stream z{};
  // Negative window bits give raw deflate data, without the zlib header and checksum, which is the
  // form that ZIP method 8 holds.
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus some slack is enough room for one Z_FINISH call to complete the stream, so
  // total_out is then its whole length.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class Builder {
 public:
  Builder& Add(Spec spec) {
    specs_.push_back(std::move(spec));
    return *this;
  }

  // The archive; `zip64` records every size and offset in ZIP64 fields and
  // adds the ZIP64 end record and its locator.
  std::string Bytes(bool zip64 = false, const std::string& comment = "") const {
    std::string out;
    std::string central;
    for (const Spec& s : specs_) {
      // Only method 8 is compressed; every other method writes the data unchanged while recording
      // that method number.
      const std::string body = s.method == 8 ? Deflate(s.data) : s.data;
      // The CRC is taken over the uncompressed data unless overridden, while the recorded
      // compressed size is always the real body length.
      const std::uint32_t crc = s.crc.value_or(Crc(s.data));
      const std::uint64_t size = s.size.value_or(s.data.size());
      // Each local header starts where the output ends: one stored entry "a" holding "hi" sits at
      // offset 0, and the central directory begins at 30 + 1 + 2 = 33.
      const std::uint64_t offset = out.size();
      const std::uint16_t flags = s.descriptor ? 0x8 : 0;

      Put32(out, s.bad_local_signature ? 0x04034b51 : 0x04034b50);
      Put16(out, 20);
      Put16(out, flags);
      Put16(out, s.method);
      Put32(out, 0);
      // With flag 8 the local header holds zeros for CRC and sizes, and the values follow the data
      // in the descriptor.
      Put32(out, s.descriptor ? 0 : crc);
      Put32(out, s.descriptor ? 0 : static_cast<std::uint32_t>(body.size()));
      Put32(out, s.descriptor ? 0 : static_cast<std::uint32_t>(size));
      Put16(out, static_cast<std::uint16_t>(s.name.size()));
      // Local headers carry no extra field, even with zip64; only the central headers get one.
      Put16(out, 0);
      out += s.name;
      out += body;
      if (s.descriptor) {
        Put32(out, 0x08074b50);
        Put32(out, s.descriptor_crc.value_or(crc));
        Put32(out, static_cast<std::uint32_t>(body.size()));
        Put32(out, static_cast<std::uint32_t>(size));
      }

      std::string extra;
      // Extra header 0x0001 with 24 bytes: uncompressed size, compressed size, then local header
      // offset, the values that readers take when the central fields hold 0xFFFFFFFF.
      if (zip64) {
        Put16(extra, 0x0001);
        Put16(extra, 24);
        Put64(extra, size);
        Put64(extra, body.size());
        Put64(extra, offset);
      }
      Put32(central, 0x02014b50);
      // Version made by: the host code in the high byte, 45 in the low byte.
      Put16(central, static_cast<std::uint16_t>(s.creator << 8 | 45));
      Put16(central, zip64 ? 45 : 20);
      Put16(central, flags);
      Put16(central, s.method);
      Put32(central, 0);
      Put32(central, crc);
      Put32(central, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(body.size()));
      Put32(central, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(size));
      Put16(central, static_cast<std::uint16_t>(s.name.size()));
      Put16(central, static_cast<std::uint16_t>(extra.size()));
      Put16(central, 0);
      Put16(central, 0);
      Put16(central, 0);
      Put32(central, s.external);
      Put32(central, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
      central += s.name;
      central += extra;
    }
    const std::uint64_t central_offset = out.size();
    out += central;
    if (zip64) {
      const std::uint64_t end64_offset = out.size();
      Put32(out, 0x06064b50);
      // 44 is the length of the ZIP64 end record after its signature and this size field.
      Put64(out, 44);
      Put16(out, 45);
      Put16(out, 45);
      Put32(out, 0);
      Put32(out, 0);
      Put64(out, specs_.size());
      Put64(out, specs_.size());
      Put64(out, central.size());
      Put64(out, central_offset);
      // The locator: disk 0, the offset of the ZIP64 end record, then one disk in total.
      Put32(out, 0x07064b50);
      Put32(out, 0);
      Put64(out, end64_offset);
      Put32(out, 1);
    }
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    // With zip64, the counts, size and offset of the classic end record hold all-ones markers,
    // which send readers to the ZIP64 record.
    Put16(out, zip64 ? 0xFFFF : static_cast<std::uint16_t>(specs_.size()));
    Put16(out, zip64 ? 0xFFFF : static_cast<std::uint16_t>(specs_.size()));
    Put32(out, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
    Put32(out, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(central_offset));
    Put16(out, static_cast<std::uint16_t>(comment.size()));
    out += comment;
    return out;
  }

 private:
  // Little-endian order: 0x1234 is written as 0x34 then 0x12; Put32 and Put64 likewise write their
  // low half first.
  static void Put16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  }
  static void Put32(std::string& s, std::uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
  }
  static void Put64(std::string& s, std::uint64_t v) {
    Put32(s, static_cast<std::uint32_t>(v));
    Put32(s, static_cast<std::uint32_t>(v >> 32));
  }

  std::vector<Spec> specs_;
};

}  // namespace zip_builder
