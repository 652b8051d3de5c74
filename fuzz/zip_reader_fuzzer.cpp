// Feeds arbitrary bytes to the ZIP reader as an archive and reads every
// entry to its end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/zip/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace zip = platform::zip;
  auto [reader, err] = zip::Reader::Open(zip::MemorySource(std::string(reinterpret_cast<const char*>(data), size)));
  if (err) return 0;
  static char buffer[16 * 1024];
  for (const zip::Entry& entry : reader.entries()) {
    auto [entry_reader, open_err] = reader.OpenEntry(entry);
    if (open_err) continue;
    // A small archive may inflate to a great deal; a bound keeps runs quick.
    std::size_t total = 0;
    for (;;) {
      auto [n, read_err] = entry_reader.Read(buffer, sizeof(buffer));
      if (read_err || n == 0 || (total += n) > (64u << 20)) break;
    }
    entry_reader.Close().Ignore();
  }
  reader.Close().Ignore();
  return 0;
}
