// The chunk index that pack writes beside a package, and check's proof of it.
#include "release/chunk_index.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <string>

#include "platform/chunks.h"
#include "release/files.h"

namespace {

// A linear congruential sequence: each byte is the state's bits from 16 up, cut to a char. The
// same seed always yields the same bytes, so seeds 4 and 5 give two packages of equal length but
// different content.
std::string Random(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
  return s;
}

// The fault that check finds in `index` for a package of these bytes.
std::string Fault(const std::string& index, const std::string& package) {
  // ChunkIndexFault reads the package from a path, so the bytes are first written to package.zip
  // in a folder that lasts only for this call. An empty result means no fault.
  release::TemporaryFolder folder;
  const std::filesystem::path file = folder.path() / "package.zip";
  release::WriteFileInOnePiece(file, package);
  return release::ChunkIndexFault(index, file);
}

TEST(ChunkIndex, DescribesThePackageByTheUpdatersRule) {
  // 1 << 20 is 1048576 bytes, the length the "another length" case expects in its message, beside
  // 1048577 for package + "x".
  const std::string package = Random(1 << 20, 4);
  const std::string index = release::ChunkIndexOf(package);
  auto [read, error] = platform::chunks::ReadIndex(index);
  ASSERT_FALSE(error) << error.text();
  EXPECT_EQ(read.package_length, package.size());
  EXPECT_GT(read.chunks.size(), 4u);
  EXPECT_EQ(Fault(index, package), "");

  // The same package's chunks at fixed places: valid, but not the rule's.
  platform::chunks::Index fixed;
  fixed.package_length = package.size();
  // This cuts sixteen chunks of 65536 bytes each, since 1048576 is a multiple of 65536, so every
  // digest reads only bytes of the package. Each digest is right, so only the cutting rule can
  // reject this index.
  for (std::uint64_t at = 0; at < package.size(); at += 65536) {
    platform::chunks::Chunk chunk{at, 65536, {}};
    SHA256(reinterpret_cast<const unsigned char*>(package.data()) + at, 65536, chunk.sha256.data());
    fixed.chunks.push_back(chunk);
  }
  const struct {
    const char* name;
    std::string index, package;
    const char* fault;
  } cases[] = {
      {"another package of that length", index, Random(1 << 20, 5), "chunk 0 at offset 0 differs"},
      {"another length", index, package + "x", "it describes 1048576 bytes, the package holds 1048577"},
      {"no index", "PK", package, "not an index of chunks"},
      {"fixed boundaries", platform::chunks::WriteIndex(fixed), package, "not cut by the updater's rule"},
  };
  // Only a part of each fault is matched, so the message may say more around it.
  for (const auto& c : cases) {
    const std::string fault = Fault(c.index, c.package);
    EXPECT_NE(fault.find(c.fault), std::string::npos) << c.name << ": " << fault;
  }
}

TEST(ChunkIndex, AddressBesideThePackagesPath) {
  EXPECT_EQ(release::ChunkIndexUrl("https://u.example/p/4.0.1.zip"), "https://u.example/p/4.0.1.zip.chunks");
  EXPECT_EQ(release::ChunkIndexUrl("https://u.example/4.0.1.zip?t=1#x"), "https://u.example/4.0.1.zip.chunks?t=1#x");
}

}  // namespace
