// The content-defined cutting rule and the chunk index's format.
#include "platform/chunks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using platform::chunks::kIndexLimits;
using platform::chunks::Limits;

// The index's rule, one like pack's deflate restarts, and a small one.
const struct {
  const char* name;
  Limits limits;
} kRules[] = {
    {"index", kIndexLimits},
    {"restarts", {16 * 1024, 128 * 1024, 512 * 1024}},
    {"small", {1024, 4096, 16384}},
};

// A linear congruential generator (mod 2^32) keeps the top byte of each state, so a seed always
// gives the same bytes from run to run.
std::string Random(std::size_t size, std::uint32_t seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed;
  for (char& c : s) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  return s;
}

// The chunks of `data` as cut in pieces of `piece` bytes.
std::vector<std::string> Cut(const std::string& data, std::size_t piece, const Limits& limits = kIndexLimits) {
  std::vector<std::string> chunks;
  std::uint64_t expected_offset = 0;
  // Checks that each chunk starts where the previous one ended, so the chunks are contiguous and
  // in order.
  auto take = [&](const unsigned char* bytes, std::size_t size, std::uint64_t offset) {
    EXPECT_EQ(offset, expected_offset);
    expected_offset += size;
    chunks.emplace_back(reinterpret_cast<const char*>(bytes), size);
  };
  platform::chunks::Cutter cutter(limits);
  // The last piece may be short; Finish then emits whatever tail the cutter still holds.
  for (std::size_t at = 0; at < data.size(); at += piece) cutter.Add(data.data() + at, std::min(piece, data.size() - at), take);
  cutter.Finish(take);
  return chunks;
}

TEST(Chunks, CutsBetweenTheBoundsAroundTheAverageWhateverThePieces) {
  const std::string data = Random(8 << 20, 7);
  for (const auto& rule : kRules) {
    SCOPED_TRACE(rule.name);
    const Limits& limits = rule.limits;
    const std::vector<std::string> chunks = Cut(data, 1 << 20, limits);
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      joined += chunks[i];
      ASSERT_LE(chunks[i].size(), limits.max);
      // Only the last chunk may be shorter than the minimum.
      if (i + 1 < chunks.size()) {
        ASSERT_GE(chunks[i].size(), limits.min);
      }
    }
    EXPECT_TRUE(joined == data);
    // For the "small" rule, 8 MiB of data must give between about 1280 and 3413 chunks (averages
    // of 6553.6 and 2457.6 bytes).
    const double average = double(data.size()) / double(chunks.size());
    EXPECT_GT(average, 0.6 * double(limits.average));
    EXPECT_LT(average, 1.6 * double(limits.average));
    // Pieces of 1000 bytes, of the maximum and of the whole input must cut identically, so cut
    // points never depend on how Add calls split the data.
    for (std::size_t piece : {std::size_t{1000}, limits.max, data.size()}) {
      EXPECT_TRUE(Cut(data, piece, limits) == chunks) << piece;
    }
    // The same cut, one chunk at a time, from the data in place.
    std::size_t at = 0;
    for (const std::string& chunk : chunks) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(data.data()) + at;
      // CutLength, given the remaining bytes in place, must agree with the streaming Cutter chunk
      // by chunk.
      ASSERT_EQ(platform::chunks::CutLength(bytes, data.size() - at, limits), chunk.size());
      at += chunk.size();
    }
    // Data that never cuts (all zero) ends chunks at the maximum; short data is one chunk.
    const std::vector<std::string> flat = Cut(std::string(3 * limits.max + 5, '\0'), 4096, limits);
    ASSERT_EQ(flat.size(), 4u);
    EXPECT_EQ(flat[3].size(), 5u);
    EXPECT_EQ(Cut("abc", 2, limits).size(), 1u);
    EXPECT_TRUE(Cut("", 2, limits).empty());
  }
  // Other limits cut elsewhere.
  EXPECT_FALSE(Cut(data, 1 << 20, kRules[1].limits) == Cut(data, 1 << 20, kIndexLimits));
}

// The edits insert 1000 bytes at 3 MiB, remove 300000 bytes at 2 MiB, and overwrite 64 bytes at 4
// MiB. Cut points must fall back into step after each edit.
TEST(Chunks, AnEditChangesOnlyTheChunksNearIt) {
  const std::string data = Random(6 << 20, 11);
  const struct {
    const char* name;
    std::string edited;
  } cases[] = {
      {"insertion", data.substr(0, 3 << 20) + Random(1000, 3) + data.substr(3 << 20)},
      {"removal", data.substr(0, 2 << 20) + data.substr((2 << 20) + 300000)},
      {"bytes changed in place", data.substr(0, 4 << 20) + std::string(64, 'x') + data.substr((4 << 20) + 64)},
  };
  for (const auto& rule : kRules) {
    const std::vector<std::string> before = Cut(data, 1 << 16, rule.limits);
    const std::set<std::string> known(before.begin(), before.end());
    for (const auto& c : cases) {
      std::size_t changed = 0;
      // Counts the chunks of the edited data that never occurred before the edit.
      for (const std::string& chunk : Cut(c.edited, 1 << 16, rule.limits)) changed += known.count(chunk) == 0;
      // Fixed-size blocks would change every one after the edit.
      EXPECT_LE(changed, 4u) << rule.name << ", " << c.name;
    }
  }
}

// Three chunks, 20000, 30000 and 10000 bytes long, at offsets 0, 20000 and 50000, sum to
// package_length 60000. Each hash byte is the length shifted right by 10 (19, 29, 9), so the
// chunks' hashes differ.
platform::chunks::Index Sample() {
  platform::chunks::Index index;
  index.package_length = 60000;
  std::uint64_t at = 0;
  for (std::uint32_t length : {20000u, 30000u, 10000u}) {
    platform::chunks::Chunk chunk;
    chunk.offset = at;
    chunk.length = length;
    chunk.sha256.fill(static_cast<unsigned char>(length >> 10));
    index.chunks.push_back(chunk);
    at += length;
  }
  return index;
}

// Writes the n low bytes of value, least significant first, matching the index's byte order as the
// cases edit it.
void PutAt(std::string& bytes, std::size_t at, std::uint64_t value, int n) {
  for (int i = 0; i < n; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

TEST(Chunks, IndexReadsBackAndRefusesWhatDoesNotDescribeAPackage) {
  const std::string good = platform::chunks::WriteIndex(Sample());
  // The header is 40 bytes, and each chunk entry is 44: an 8-byte offset, a 4-byte length and a
  // 32-byte SHA-256.
  ASSERT_EQ(good.size(), 40u + 3 * 44u);
  auto [read, error] = platform::chunks::ReadIndex(good);
  ASSERT_FALSE(error) << error.text();
  EXPECT_EQ(read.package_length, 60000u);
  ASSERT_EQ(read.chunks.size(), 3u);
  EXPECT_EQ(read.chunks[1].offset, 20000u);
  EXPECT_EQ(read.chunks[2].sha256, Sample().chunks[2].sha256);
  // An index with no chunks and package length 0 reads back without error.
  EXPECT_FALSE(platform::chunks::ReadIndex(platform::chunks::WriteIndex({})).second);  // an empty package

  auto edited = [&](std::size_t at, std::uint64_t value, int n) {
    std::string bytes = good;
    PutAt(bytes, at, value, n);
    return bytes;
  };
  const std::size_t second = 40 + 44;  // the second chunk's entry
  // The header fields edited are the version at 8, the rule's average at 16, the package length at
  // 24 and the chunk count at 32. So "4 chunks in 172 bytes" means 40 + 4*44 = 216 bytes were
  // needed. In "past the end", the second chunk runs from 20000 to 65000.
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"another format", "PK\x03\x04" + good.substr(4), "not an index of chunks"},
      {"too short", good.substr(0, 39), "not an index of chunks"},
      {"another version", edited(8, 2, 4), "format version 2"},
      {"another rule", edited(16, 2 * kIndexLimits.average, 4), "another rule"},
      {"ten million chunks", edited(32, 10000000, 8), "10000000 chunks in 172 bytes"},
      {"a chunk more than the bytes", edited(32, 4, 8), "4 chunks in 172 bytes"},
      {"bytes after the last chunk", good + "x", "3 chunks in 173 bytes"},
      {"overlap", edited(second, 19999, 8), "chunk 1 at offset 19999 overlaps the one before"},
      {"gap", edited(second, 20001, 8), "chunk 1 at offset 20001 leaves a gap"},
      {"past the end", edited(second + 8, 45000, 4), "passes the package's end at 60000"},
      {"empty chunk", edited(second + 8, 0, 4), "is 0 bytes long"},
      {"a package longer than its chunks", edited(24, 120000, 8), "the chunks end at 60000, the package at 120000"},
      {"beyond the maximum", edited(second + 8, kIndexLimits.max + 1, 4),
       "is " + std::to_string(kIndexLimits.max + 1) + " bytes long"},
  };
  // Every case must be refused, and its message must contain the expected words.
  for (const auto& c : cases) {
    const platform::Error refused = platform::chunks::ReadIndex(c.bytes).second;
    ASSERT_TRUE(refused) << c.name;
    EXPECT_NE(refused.text().find(c.message), std::string::npos) << c.name << ": " << refused.text();
  }
}

}  // namespace
