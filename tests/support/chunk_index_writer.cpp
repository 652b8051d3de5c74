// Benchmark helper for scripts/bench_delta.sh: writes <package>.chunks, the
// chunk index that harrowmere-release pack writes beside a package, for
// packages that the benchmark makes itself ("chunk_index_writer <package>...").
#include <iostream>

#include "release/chunk_index.h"
#include "release/files.h"
#include "release/stop.h"

int main(int argc, char** argv) {
  try {
    for (int i = 1; i < argc; ++i) {
      release::WriteFileInOnePiece(std::string(argv[i]) + ".chunks", release::ChunkIndexOfFile(argv[i]));
    }
  } catch (const std::exception& failure) {
    std::cerr << "chunk_index_writer: " << failure.what() << std::endl;
    return 2;
  }
  return 0;
}
