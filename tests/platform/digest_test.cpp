// SHA-256 over the system's hashing, against the standard's test vectors.
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using platform::digest::StartSha256;

// Feeds the data to one digest in pieces of `piece` bytes, with the last piece taking what is
// left. For example, 100 bytes in pieces of 64 give Add calls of 64 and 36. Failures are only
// recorded, so a digest still comes back to compare.
std::string Digest(const std::string& data, std::size_t piece) {
  auto [sha256, error] = StartSha256();
  EXPECT_FALSE(error) << error.text();
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const platform::Error added = sha256.Add(data.data() + at, std::min(piece, data.size() - at));
    EXPECT_FALSE(added) << added.text();
  }
  auto [text, finished] = sha256.Finish();
  EXPECT_FALSE(finished) << finished.text();
  return text;
}

TEST(Sha256, KnownDigestsWhateverThePieces) {
  const struct {
    std::string data;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // 64 is SHA-256's block size, so 63, 64 and 65 put the piece boundaries just before, on and
    // just after block boundaries.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                    std::size_t{64 * 1024}}) {
      // One-byte pieces are skipped for the million-byte input, which would need a million Add
      // calls.
      if (piece == 1 && c.data.size() > 1000) continue;
      EXPECT_EQ(Digest(c.data, piece), c.digest) << c.data.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(Sha256, FinishesOnceAndKeepsDigestsApart) {
  auto [sha256, error] = StartSha256();
  ASSERT_FALSE(error) << error.text();
  ASSERT_FALSE(sha256.Add("abc", 3));
  EXPECT_EQ(sha256.Finish().first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // After Finish, both a further Add and a second Finish give an error.
  EXPECT_TRUE(sha256.Add("d", 1));
  EXPECT_TRUE(sha256.Finish().second);
  // Two digests at once keep apart.
  auto [a, error_a] = StartSha256();
  auto [b, error_b] = StartSha256();
  ASSERT_FALSE(error_a || error_b);
  ASSERT_FALSE(a.Add("ab", 2) || b.Add("x", 1) || a.Add("c", 1));
  EXPECT_EQ(a.Finish().first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // a still gives the digest of "abc" although b's Add came between its own two, so each digest
  // keeps its own state.
  EXPECT_EQ(b.Finish().first, "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  // One left unfinished with bytes still to hash ends cleanly.
  {
    auto [abandoned, error_c] = StartSha256();
    // 3 << 20 is 3,145,728 bytes. Leaving the block without Finish ends the digest while it has
    // hashed data but no result.
    const std::string bytes(3 << 20, 'x');
    EXPECT_FALSE(error_c || abandoned.Add(bytes.data(), bytes.size()));
  }
}

}  // namespace
