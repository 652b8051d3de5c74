// SHA-256 over the system's own hashing.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "platform/error.h"

namespace platform::digest {

// One SHA-256 digest, fed in pieces. The hashing runs on a thread of the
// digest's own, which ends with Finish or the object, so that the caller
// goes on while its bytes are hashed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  // Adds the next bytes: copies them (waiting while 1 MB is still to be
  // hashed) and returns. The error is that of any earlier hashing as well.
  Error Add(const void* data, std::size_t size);
  // The digest of every byte added, as 64 lower-case hexadecimal digits.
  // Nothing can be added after it.
  std::pair<std::string, Error> Finish();

  struct Impl;

 private:
  explicit Sha256(std::unique_ptr<Impl> impl);
  friend std::pair<Sha256, Error> StartSha256();
  std::unique_ptr<Impl> impl_;
};

// A new digest. Raises a Failure when the system's hashing library is missing.
std::pair<Sha256, Error> StartSha256();

using Sha256Value = std::array<unsigned char, 32>;

// The SHA-256 of a few bytes at once, on the caller's thread. Raises a
// Failure when the system's hashing library is missing.
std::pair<Sha256Value, Error> Sha256Of(const void* data, std::size_t size);

// SHA-256 digests of many pieces of at most `max_piece` bytes each, hashed
// on a thread of their own: Submit copies a piece and returns at once while
// fewer than kSlots pieces wait to be taken; Take gives the digests in the
// order of submission, waiting for the oldest.
class PieceHasher {
 public:
  static constexpr std::size_t kSlots = 2;

  PieceHasher();
  ~PieceHasher();
  PieceHasher(const PieceHasher&) = delete;
  PieceHasher& operator=(const PieceHasher&) = delete;

  // Starts the thread. Raises a Failure when the system's hashing library is missing.
  Error Start(std::size_t max_piece);
  // Waits while kSlots pieces are not taken yet.
  Error Submit(const void* data, std::size_t size);
  std::pair<Sha256Value, Error> Take();
  // Pieces submitted and not taken yet.
  std::size_t pending() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A digest as 64 lower-case hexadecimal digits.
inline std::string HexText(const Sha256Value& value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char b : value) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  return text;
}

}  // namespace platform::digest
