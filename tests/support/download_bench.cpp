// Benchmark helper for scripts/bench_download.sh: downloads one package with
// DownloadUpdate ("download_bench <url> <download folder> [<package SHA-256>]")
// or does nothing ("download_bench idle"), then prints the seconds the download took and the
// process's peak working set and peak private bytes.
#define PSAPI_VERSION 2
#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/process.h"
#include "updater/updater/records.h"

int main() {
  const std::vector<std::string> words = platform::process::CommandLineWords();
  double seconds = 0;
  if (words.size() == 3 || words.size() == 4) {
    updater::UpdateManager manager;
    manager.DownloadDirectory = words[2];
    updater::VersionInfo info{words[1], "bench"};
    if (words.size() == 4) info.Sha256 = words[3];
    const auto start = std::chrono::steady_clock::now();
    try {
      manager.DownloadUpdate(info);
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "download failed: %s\n", failure.what());
      return 1;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } else if (words.size() != 2 || words[1] != "idle") {
    std::fprintf(stderr, "usage: download_bench idle | download_bench <url> <download folder> [<package SHA-256>]\n");
    return 2;
  }
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  std::printf("seconds=%.3f peak_working_set=%llu peak_private=%llu\n", seconds,
              static_cast<unsigned long long>(counters.PeakWorkingSetSize),
              static_cast<unsigned long long>(counters.PeakPagefileUsage));
  return 0;
}
