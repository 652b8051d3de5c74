// Unpacks a ZIP archive with ExtractArchive:
//   extract_bench.exe <archive> <folder>   unpack, print the seconds taken
//   extract_bench.exe empty                nothing, for the baseline memory
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/error.h"
#include "updater/archive/archive.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "empty") {
    std::printf("0\n");
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: extract_bench.exe <archive> <folder> | empty\n");
    return 2;
  }
  const auto started = std::chrono::steady_clock::now();
  const platform::Error err = updater::ExtractManager().ExtractArchive(argv[1], argv[2]);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (err) {
    std::fprintf(stderr, "extract_bench: %s\n", err.text().c_str());
    return 1;
  }
  std::printf("%.4f\n", seconds);
  return 0;
}
