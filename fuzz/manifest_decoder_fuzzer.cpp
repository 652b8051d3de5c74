// Feeds arbitrary bodies to the manifest decoder: it must accept or reject
// each without a crash, a leak or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "updater/updater/manifest_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    auto [pack, error] = updater::DecodeManifest(body);
    // A rejection always says so in the decoder's own words, on one line:
    // no control character of the body reaches the message as it is.
    if (error && error.text().rfind("manifest: ", 0) != 0) __builtin_trap();
    for (const char c : error.text()) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
    }
  } catch (const platform::Failure&) {
    // Memory ran out: a raised failure is the expected outcome.
  }
  return 0;
}
