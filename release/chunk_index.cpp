/*
 * Builds and checks a package's chunk index. IndexWriter feeds bytes to the cutter, records each
 * chunk it reports with its offset, length and SHA-256, and then serialises the index.
 * ChunkIndexOf and ChunkIndexOfFile send the same bytes through the same writer, one from memory
 * and one from the file in pieces, so both give the same text for the same bytes. ChunkIndexFault
 * runs checks in order of rising cost: the format, the total length, each chunk's digest in one
 * streaming pass, and last a full recut compared with the index text.
 */
#include "release/chunk_index.h"

#include <openssl/sha.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "platform/chunks.h"
#include "release/files.h"
#include "release/stop.h"

namespace release {
namespace {

namespace chunks = platform::chunks;

// Takes a one-shot SHA-256 into a fixed-size Digest. It is used for every chunk recorded and for
// every chunk reread in ChunkIndexFault.
chunks::Digest Sha256Of(const unsigned char* bytes, std::size_t size) {
  chunks::Digest digest;
  SHA256(bytes, size, digest.data());
  return digest;
}

class IndexWriter {
 public:
  void Add(const void* bytes, std::size_t size) {
    cutter_.Add(bytes, size, [this](const unsigned char* b, std::size_t n, std::uint64_t at) { Take(b, n, at); });
    // The length counts every byte handed in, whatever the cutter has reported as chunks so far.
    index_.package_length += size;
  }
  std::string Finish() {
    // Must follow the last Add, so the cutter reports its remaining chunks before the index is
    // serialised.
    cutter_.Finish([this](const unsigned char* b, std::size_t n, std::uint64_t at) { Take(b, n, at); });
    return chunks::WriteIndex(index_);
  }

 private:
  void Take(const unsigned char* bytes, std::size_t size, std::uint64_t offset) {
    // The chunk's length is narrowed to 32 bits when stored.
    index_.chunks.push_back({offset, static_cast<std::uint32_t>(size), Sha256Of(bytes, size)});
  }
  chunks::Cutter cutter_;
  chunks::Index index_;
};

}  // namespace

std::string ChunkIndexOf(std::string_view package) {
  IndexWriter writer;
  writer.Add(package.data(), package.size());
  return writer.Finish();
}

std::string ChunkIndexOfFile(const std::filesystem::path& package) {
  IndexWriter writer;
  ReadFileInPieces(package, [&](const char* bytes, std::size_t size) { writer.Add(bytes, size); });
  return writer.Finish();
}

std::string ChunkIndexUrl(const std::string& package_url) {
  const std::size_t end = package_url.find_first_of("?#");
  if (end == std::string::npos) return package_url + ".chunks";
  return package_url.substr(0, end) + ".chunks" + package_url.substr(end);
}

std::string ChunkIndexFault(std::string_view index, const std::filesystem::path& package) {
  auto [read, error] = chunks::ReadIndex(index);
  if (error) return error.text();
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(package, size_error);
  // A size that cannot be read stops the command instead of returning a fault text.
  if (size_error) CannotRun(package.string() + ": cannot be read: " + size_error.message());
  if (read.package_length != size) {
    return "chunk index: it describes " + std::to_string(read.package_length) + " bytes, the package holds " +
           std::to_string(size);
  }
  // The index's chunks are consecutive (ReadIndex refuses gaps and
  // overlaps), so one pass over the file proves each in turn.
  std::ifstream in(package, std::ios::binary);
  if (!in) CannotRun(package.string() + ": cannot be read: " + SystemError(errno));
  // A single buffer sized to the largest chunk length is reused for every chunk.
  std::vector<unsigned char> bytes(chunks::kIndexLimits.max);
  for (std::size_t i = 0; i < read.chunks.size(); ++i) {
    const chunks::Chunk& chunk = read.chunks[i];
    in.read(reinterpret_cast<char*>(bytes.data()), chunk.length);
    // A short read stops the command rather than counting as a mismatch.
    if (static_cast<std::size_t>(in.gcount()) != chunk.length) {
      CannotRun(package.string() + ": cannot be read: " + SystemError(errno));
    }
    if (Sha256Of(bytes.data(), chunk.length) != chunk.sha256) {
      return "chunk index: chunk " + std::to_string(i) + " at offset " + std::to_string(chunk.offset) +
             " differs from the package's bytes there";
    }
  }
  // The digests alone do not prove the boundaries follow the rule, so the whole file is recut and
  // the index text must match it exactly. An empty result means no fault.
  if (index != ChunkIndexOfFile(package)) return "chunk index: its chunks are not cut by the updater's rule";
  return "";
}

}  // namespace release
