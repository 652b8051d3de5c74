// Benchmark helper for scripts/bench_delta.sh: fetches a manifest, and its
// signature when the manifest offers another version than the installed one
// (as a pass of an updater that requires the signature does), and downloads
// its package with DownloadUpdate, as an installed version ("delta_bench
// <manifest url> <download folder> <installed version>"), or does nothing
// ("delta_bench idle"); then prints the seconds the download took and the
// process's peak working set. The signature is fetched for its bytes only:
// this helper's wine prefix trusts no test root, so it is not verified.
#define PSAPI_VERSION 2
#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/process.h"
#include "updater/updater/download.h"
#include "updater/updater/manifest_decoder.h"
#include "updater/updater/records.h"
#include "updater/updater/signature_rule.h"

namespace {

// The signature's body, read as the pass reads it: no further than its bound.
void FetchSignature(const std::string& url) {
  auto [response, error] = platform::http::Get(url);
  if (error) throw platform::Failure(error);
  std::vector<char> piece(16 * 1024);
  std::size_t size = 0;
  for (;;) {
    auto [n, read_error] = response.Read(piece.data(), piece.size());
    if (read_error) throw platform::Failure(read_error);
    if (n == 0) break;
    size += n;
    if (size > updater::kMaxManifestSignatureBytes) throw std::runtime_error(url + ": longer than any signature");
  }
  if (response.status() / 100 != 2) throw std::runtime_error(url + ": answered " + std::to_string(response.status()));
  if (platform::Error closed = response.Close()) throw platform::Failure(closed);
}

}  // namespace

int main() {
  const std::vector<std::string> words = platform::process::CommandLineWords();
  double seconds = 0;
  if (words.size() == 4) {
    const auto start = std::chrono::steady_clock::now();
    try {
      auto [body, error] = updater::getStringResponse(words[1]);
      if (error) throw platform::Failure(error);
      auto [pack, decode_error] = updater::DecodeManifest(body);
      if (decode_error) throw platform::Failure(decode_error);
      if (pack.Version != words[3]) FetchSignature(updater::manifestSignatureUrl(words[1]));
      const updater::WinPackageUrl& win = pack.Packages.Win;
      updater::UpdateManager manager{words[3], words[2]};
      manager.DownloadUpdate({win.Url, pack.Version, win.Sha256, win.ChunksUrl, win.ChunksSha256});
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "download failed: %s\n", failure.what());
      return 1;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } else if (words.size() != 2 || words[1] != "idle") {
    std::fprintf(stderr, "usage: delta_bench idle | delta_bench <manifest url> <download folder> <installed version>\n");
    return 2;
  }
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  std::printf("seconds=%.3f peak_working_set=%llu\n", seconds,
              static_cast<unsigned long long>(counters.PeakWorkingSetSize));
  return 0;
}
