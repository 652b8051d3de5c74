// The ZIP reader, over archives built in memory.
#include "platform/zip/zip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <tuple>

#include "zip_builder.h"

namespace zip = platform::zip;
namespace zb = zip_builder;

namespace {

std::pair<zip::Reader, platform::Error> OpenBytes(std::string bytes) {
  return zip::Reader::Open(zip::MemorySource(std::move(bytes)));
}

struct Drained {
  std::string bytes;
  std::string error;  // empty when the entry ended well
};

// Reads an entry to its end in small steps, as a stream copy would; the
// first read asks for `first` bytes where that is not 0.
Drained Drain(zip::Reader& reader, const zip::Entry& entry, std::size_t step = 1000, std::size_t first = 0) {
  Drained d;
  auto [r, err] = reader.OpenEntry(entry);
  if (err) return {"", "open: " + err.text()};
  std::string buffer(std::max(step, first), '\0');
  for (std::size_t want = first != 0 ? first : step;; want = step) {
    auto [n, read_err] = r.Read(buffer.data(), want);
    if (read_err) {
      EXPECT_EQ(n, 0u);
      d.error = read_err.text();
      break;
    }
    if (n == 0) break;
    d.bytes.append(buffer.data(), n);
  }
  EXPECT_TRUE(r.Close().ok());
  return d;
}

std::string Pattern(std::size_t size) {
  std::string s;
  s.reserve(size);
  std::uint32_t x = 12345;
  while (s.size() < size) {
    x = x * 1103515245 + 12345;
    s += static_cast<char>(s.size() % 3 == 0 ? (x >> 16) & 0xFF : 'a' + s.size() % 7);
  }
  return s;
}

// Words from a small list: text that deflates to many short matches.
std::string Words(std::size_t size) {
  static const char* const kWords[] = {"the ", "archive ", "holds ", "a ", "version ", "folder ", "and ", "its ",
                                       "programs ", "signed ", "by ", "one ", "signer.\n"};
  std::string s;
  std::uint32_t x = 99;
  while (s.size() < size) {
    x = x * 1103515245 + 12345;
    s += kWords[(x >> 16) % std::size(kWords)];
  }
  s.resize(size);
  return s;
}

// Hands out at most `piece` bytes per read, as a file may.
class PieceSource final : public zip::Source {
 public:
  PieceSource(std::string bytes, std::size_t piece) : inner_(zip::MemorySource(std::move(bytes))), piece_(piece) {}
  std::uint64_t Size() const override { return inner_->Size(); }
  std::pair<std::size_t, platform::Error> ReadAt(void* buffer, std::size_t size, std::uint64_t offset) override {
    return inner_->ReadAt(buffer, std::min(size, piece_), offset);
  }
  platform::Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<zip::Source> inner_;
  std::size_t piece_;
};

}  // namespace

TEST(ZipReader, EachReadFillsTheBufferUntilTheEntryEnds) {
  const std::string data = Pattern(1000 * 1024 + 17);
  for (std::uint16_t method : {0, 8}) {
    zb::Spec described = zb::File("described", data, method);
    described.descriptor = true;
    const std::string bytes = zb::Builder().Add(zb::File("plain", data, method)).Add(described).Bytes();
    auto [reader, err] = zip::Reader::Open(std::make_unique<PieceSource>(bytes, 4099));
    ASSERT_TRUE(err.ok()) << err.text();
    for (const zip::Entry& entry : reader.entries()) {
      auto [r, open_err] = reader.OpenEntry(entry);
      ASSERT_TRUE(open_err.ok()) << open_err.text();
      std::string buffer(300 * 1024, '\0');
      std::string got;
      std::vector<std::size_t> counts;
      for (;;) {
        auto [n, read_err] = r.Read(buffer.data(), buffer.size());
        ASSERT_TRUE(read_err.ok()) << entry.name << " method " << method << ": " << read_err.text();
        counts.push_back(n);
        if (n == 0) break;
        got.append(buffer.data(), n);
      }
      EXPECT_EQ(counts, (std::vector<std::size_t>{buffer.size(), buffer.size(), buffer.size(), data.size() % buffer.size(), 0}))
          << entry.name << " method " << method;
      EXPECT_TRUE(got == data) << entry.name << " method " << method;
      EXPECT_TRUE(r.Close().ok());
    }
    EXPECT_TRUE(reader.Close().ok());
  }
}

// When inflate has taken every compressed byte it may still hold output (a
// match decoded ahead, the end of the last block), so a read that fills its
// buffer there leaves bytes for the next one. Reads of every size, and a
// first read that stops just short of the entry's end, give the entry whole.
TEST(ZipReader, ValidEntriesReadWholeWhateverTheReadSizes) {
  const std::pair<const char*, std::string> contents[] = {
      {"21 x", std::string(21, 'x')},
      {"text", Words(70000)},
      {"zeros", std::string(100 * 1024 + 7, '\0')},
      {"runs of zeros", [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += std::string(1000 + 37 * i, '\0') + Words(50 + i);
         return s;
       }()},
  };
  zb::Builder builder;
  for (const auto& [name, data] : contents) {
    builder.Add(zb::File(std::string(name) + " (stored)", data, 0)).Add(zb::File(std::string(name) + " (deflated)", data, 8));
  }
  auto [reader, err] = OpenBytes(builder.Bytes());
  ASSERT_TRUE(err.ok()) << err.text();
  for (std::size_t i = 0; i < reader.entries().size(); ++i) {
    const zip::Entry& entry = reader.entries()[i];
    const std::string& data = contents[i / 2].second;
    for (const std::size_t step : {1, 2, 3, 7, 16, 100, 64 * 1024}) {
      const Drained d = Drain(reader, entry, step);
      EXPECT_EQ(d.error, "") << entry.name << " step " << step;
      EXPECT_TRUE(d.bytes == data) << entry.name << " step " << step << ": got " << d.bytes.size() << " bytes";
    }
    for (std::size_t short_of_end = 1; short_of_end <= 300 && short_of_end < data.size(); ++short_of_end) {
      const Drained d = Drain(reader, entry, 64 * 1024, data.size() - short_of_end);
      EXPECT_EQ(d.error, "") << entry.name << " first read ends " << short_of_end << " bytes short";
      EXPECT_TRUE(d.bytes == data) << entry.name << " first read ends " << short_of_end << " bytes short: got "
                                   << d.bytes.size() << " bytes";
    }
  }
  EXPECT_TRUE(reader.Close().ok());
}

// A read of no bytes reads and tests nothing, and is told apart from the
// end by ended(); the next read of one byte meets the end and its verdict.
TEST(ZipReader, ReadOfNoBytesIsNoEnd) {
  const std::string data = Words(5000);
  for (std::uint16_t method : {0, 8}) {
    zb::Spec bad_crc = zb::File("bad crc", data, method);
    bad_crc.crc = 0xDEADBEEF;
    auto [reader, err] = OpenBytes(zb::Builder().Add(zb::File("good", data, method)).Add(bad_crc).Bytes());
    ASSERT_TRUE(err.ok()) << err.text();
    for (const auto& [entry, verdict] : {std::pair{reader.entries()[0], ""}, std::pair{reader.entries()[1], zip::kChecksum}}) {
      const std::string what = entry.name + " method " + std::to_string(method);
      auto [r, open_err] = reader.OpenEntry(entry);
      ASSERT_TRUE(open_err.ok()) << open_err.text();
      std::string buffer(data.size(), '\0');
      for (const std::size_t size : {std::size_t{0}, data.size(), std::size_t{0}}) {
        auto [n, read_err] = r.Read(buffer.data(), size);
        EXPECT_EQ(n, size) << what;
        EXPECT_EQ(read_err.text(), "") << what;
        EXPECT_FALSE(r.ended()) << what << " after a read of " << size;
      }
      EXPECT_TRUE(buffer == data) << what;
      for (const std::size_t size : {1, 0}) {
        auto [n, read_err] = r.Read(buffer.data(), size);
        EXPECT_EQ(n, 0u) << what;
        EXPECT_EQ(read_err.text(), verdict) << what << " read of " << size << " at the end";
        EXPECT_TRUE(r.ended()) << what;
      }
      EXPECT_TRUE(r.Close().ok());
    }
  }
}

TEST(ZipReader, EntryReadersOpenTogetherEachYieldTheirOwnEntry) {
  const std::string a = Pattern(600 * 1024), b = Pattern(300 * 1024).substr(1000);
  for (std::uint16_t method : {0, 8}) {
    auto [reader, err] = OpenBytes(zb::Builder().Add(zb::File("a", a, method)).Add(zb::File("b", b, method)).Bytes());
    ASSERT_TRUE(err.ok()) << err.text();
    auto [ra, a_err] = reader.OpenEntry(reader.entries()[0]);
    auto [rb, b_err] = reader.OpenEntry(reader.entries()[1]);
    ASSERT_TRUE(a_err.ok() && b_err.ok());
    std::string got_a, got_b, buffer(50000, '\0');
    for (bool a_done = false, b_done = false; !a_done || !b_done;) {
      for (auto [r, got, done] : {std::tie(ra, got_a, a_done), std::tie(rb, got_b, b_done)}) {
        if (done) continue;
        auto [n, read_err] = r.Read(buffer.data(), buffer.size());
        ASSERT_TRUE(read_err.ok()) << read_err.text();
        got.append(buffer.data(), n);
        done = n == 0;
      }
    }
    EXPECT_TRUE(got_a == a) << method;
    EXPECT_TRUE(got_b == b) << method;
    EXPECT_TRUE(ra.Close().ok());
    EXPECT_TRUE(rb.Close().ok());
  }
}

TEST(ZipReader, ReadsStoredDeflatedDescriptorAndZip64EntriesInDirectoryOrder) {
  const std::string big = Pattern(700 * 1024);
  for (const bool zip64 : {false, true}) {
    zb::Spec described = zb::File("described.bin", big);
    described.descriptor = true;
    const std::string bytes = zb::Builder()
                                  .Add(zb::File("z/last-in-name.txt", "stored", 0))
                                  .Add(zb::File("a/deflated.bin", big))
                                  .Add(zb::File("empty", "", 0))
                                  .Add(described)
                                  .Add(zb::File("naïve/ü.txt", "utf-8 name"))
                                  .Bytes(zip64, "an archive comment holding PK\x05\x06 in it");
    auto [reader, err] = OpenBytes(bytes);
    ASSERT_TRUE(err.ok()) << err.text();
    std::vector<std::string> names;
    for (const zip::Entry& e : reader.entries()) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"z/last-in-name.txt", "a/deflated.bin", "empty", "described.bin",
                                               "naïve/ü.txt"}));
    const std::string expected[] = {"stored", big, "", big, "utf-8 name"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Drained d = Drain(reader, reader.entries()[i], i % 2 ? 777 : 65536);
      EXPECT_EQ(d.error, "") << names[i] << " zip64=" << zip64;
      EXPECT_TRUE(d.bytes == expected[i]) << names[i] << " zip64=" << zip64;
    }
    EXPECT_TRUE(reader.Close().ok());
  }
}

TEST(ZipReader, FolderFlagAndPermissionBitsFollowTheHostSystem) {
  struct Case {
    std::string name;
    std::uint16_t creator;
    std::uint32_t external;
    bool folder;
    std::uint32_t mode;
  };
  const Case cases[] = {
      {"dos-dir", zb::kFat, 0x10, true, 0777},
      {"ntfs-dir", zb::kNtfs, 0x10, true, 0777},
      {"vfat-readonly", zb::kVfat, 0x01, false, 0444},
      {"dos-file", zb::kFat, 0x20, false, 0666},
      {"unix-dir", zb::kUnix, 040700u << 16, true, 0700},
      {"mac-dir", zb::kMacOsX, 040755u << 16, true, 0755},
      {"unix-readonly", zb::kUnix, 0100444u << 16, false, 0444},
      {"unix-link", zb::kUnix, 0120777u << 16, false, 0777},
      {"unix-dos-bit", zb::kUnix, 0x10, false, 0},  // the MS-DOS bit means nothing here
      {"dos-unix-bits", zb::kFat, 040755u << 16, false, 0666},
      {"other-host", 10, 0x10 | 040755u << 16, false, 0},
      {"other-host/", 10, 0, true, 0},
      {"name-only/", zb::kFat, 0x20, true, 0666},
      {"back-slash\\", zb::kFat, 0x20, false, 0666},
  };
  zb::Builder builder;
  for (const Case& c : cases) {
    zb::Spec s = zb::File(c.name, "", 0);
    s.creator = c.creator;
    s.external = c.external;
    builder.Add(s);
  }
  auto [reader, err] = OpenBytes(builder.Bytes());
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_EQ(reader.entries().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(reader.entries()[i].is_directory, cases[i].folder) << cases[i].name;
    EXPECT_EQ(reader.entries()[i].mode, cases[i].mode) << cases[i].name;
  }
}

TEST(ZipReader, RefusesWhatIsNoArchive) {
  const std::string good = zb::Builder().Add(zb::File("a", "x")).Bytes();
  std::string bad_central = good;
  bad_central[bad_central.find("PK\x01\x02")] = 'Q';
  std::string huge_count = good;  // claims 0xFFFE entries in a file that holds one
  huge_count[huge_count.size() - 22 + 8] = '\xFE';
  huge_count[huge_count.size() - 22 + 9] = '\xFF';
  huge_count[huge_count.size() - 22 + 10] = '\xFE';
  huge_count[huge_count.size() - 22 + 11] = '\xFF';
  std::string far_directory = good;  // the directory's offset lies beyond the file
  far_directory[far_directory.size() - 22 + 19] = '\x7F';
  std::string long_comment = good;  // a comment longer than the bytes after the record
  long_comment[long_comment.size() - 1] = '\x10';
  std::string bad_locator = zb::Builder().Add(zb::File("a", "x")).Bytes(true);
  bad_locator[bad_locator.find("PK\x06\x06")] = 'Q';

  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"text", "this is not an archive at all, just some words that run on for a while"},
      {"truncated end", good.substr(0, good.size() - 1)},
      {"bad central header", bad_central},
      {"entry count beyond the file", huge_count},
      {"directory beyond the file", far_directory},
      {"comment beyond the file", long_comment},
      {"zip64 end record without signature", bad_locator},
  };
  for (const auto& [what, bytes] : cases) {
    auto [reader, err] = OpenBytes(bytes);
    EXPECT_EQ(err.text(), zip::kNotValid) << what;
  }
}

TEST(ZipReader, EntryFailuresComeAfterEveryByteTheEntryMayYield) {
  const std::string data = Pattern(5000);
  auto spec = [&](std::uint16_t method) { return zb::File("e", data, method); };
  struct Case {
    std::string what;
    zb::Spec spec;
    std::string bytes;  // what the reader hands out before failing
    std::string error;
  };
  std::vector<Case> cases;
  for (std::uint16_t method : {0, 8}) {
    const std::string m = method == 0 ? " (stored)" : " (deflated)";
    zb::Spec bad_crc = spec(method);
    bad_crc.crc = 0xDEADBEEF;
    cases.push_back({"crc mismatch" + m, bad_crc, data, zip::kChecksum});
    zb::Spec longer = spec(method);
    longer.size = data.size() + 1;
    cases.push_back({"recorded size too large" + m, longer, data, zip::kUnexpectedEof});
    zb::Spec shorter = spec(method);
    shorter.size = 1234;
    cases.push_back({"recorded size too small" + m, shorter, data.substr(0, 1234), zip::kUnexpectedEof});
    zb::Spec zero = spec(method);
    zero.size = 0;
    cases.push_back({"recorded size zero" + m, zero, "", zip::kUnexpectedEof});
    zb::Spec bad_descriptor = spec(method);
    bad_descriptor.descriptor = true;
    bad_descriptor.descriptor_crc = 0x12345678;
    cases.push_back({"descriptor crc differs" + m, bad_descriptor, data, zip::kChecksum});
    zb::Spec zero_with_descriptor = spec(method);
    zero_with_descriptor.descriptor = true;
    zero_with_descriptor.crc = 0;
    zero_with_descriptor.descriptor_crc = 0;
    cases.push_back({"zero crc with descriptor is tested" + m, zero_with_descriptor, data, zip::kChecksum});
    zb::Spec zero_crc = spec(method);
    zero_crc.crc = 0;
    cases.push_back({"zero crc without descriptor is tested" + m, zero_crc, data, zip::kChecksum});
  }
  cases.push_back({"method 12", spec(12), "", std::string("open: ") + zip::kUnsupportedMethod});
  zb::Spec bad_local = spec(8);
  bad_local.bad_local_signature = true;
  cases.push_back({"local header signature", bad_local, "", std::string("open: ") + zip::kNotValid});

  // Steps smaller and larger than the entry: a failure that a read meets
  // after some bytes comes with the next read.
  for (const Case& c : cases) {
    for (const std::size_t step : {1000, 64 * 1024}) {
      auto [reader, err] = OpenBytes(zb::Builder().Add(c.spec).Bytes());
      ASSERT_TRUE(err.ok()) << c.what << ": " << err.text();
      const Drained d = Drain(reader, reader.entries()[0], step);
      EXPECT_EQ(d.error, c.error) << c.what << " step " << step;
      EXPECT_TRUE(d.bytes == c.bytes) << c.what << " step " << step << ": got " << d.bytes.size() << " bytes";
    }
  }
}

TEST(ZipReader, DataCutShortOrDamagedFails) {
  const std::string data = Pattern(100000);
  for (std::uint16_t method : {0, 8}) {
    std::string bytes = zb::Builder().Add(zb::File("e", data, method)).Bytes();
    // Keep the directory but cut the entry's data off: the sizes now reach
    // beyond what the file holds before the directory.
    const std::size_t directory = bytes.find("PK\x01\x02");
    const std::string cut = bytes.substr(0, 30 + 1 + 100);
    std::string truncated = cut + bytes.substr(directory);
    const std::uint32_t new_offset = static_cast<std::uint32_t>(cut.size());
    const std::size_t end = truncated.size() - 22;
    for (int i = 0; i < 4; ++i) truncated[end + 16 + i] = static_cast<char>((new_offset >> (8 * i)) & 0xFF);
    auto [reader, err] = OpenBytes(truncated);
    ASSERT_TRUE(err.ok()) << err.text();
    const Drained d = Drain(reader, reader.entries()[0]);
    EXPECT_FALSE(d.error.empty()) << method;
    EXPECT_LT(d.bytes.size(), data.size());
  }
  std::string damaged = zb::Builder().Add(zb::File("e", data, 8)).Bytes();
  for (std::size_t i = 40; i < 60; ++i) damaged[i] = '\xFF';
  auto [reader, err] = OpenBytes(damaged);
  ASSERT_TRUE(err.ok());
  EXPECT_FALSE(Drain(reader, reader.entries()[0]).error.empty());
}
