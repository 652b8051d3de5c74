/*
 * Copies one file to another by streaming it through a 64 KiB buffer. Copy and CopyToDisk both
 * call CopyStreamed and differ only in whether the destination is flushed before it is closed.
 * Exists reports whether Stat succeeds.
 */
#include "updater/file/file.h"

#include <memory>

#include "platform/fs.h"
#include "platform/scope.h"

namespace updater {

namespace fs = platform::fs;

namespace {

constexpr std::size_t kCopyBufferSize = 64 * 1024;

platform::Error CopyStreamed(const std::string& source, const std::string& dst, bool flush) {
  auto [sourceInfo, open_err] = fs::Open(source, fs::kReadOnly, 0);
  if (open_err) return open_err;
  return platform::WithCleanup(
      [&]() -> platform::Error {
        // Truncation matters: without it, copying over a longer existing file would leave that
        // file's old tail after the copied bytes.
        auto [destFile, create_err] = fs::Open(dst, fs::kReadWrite | fs::kCreate | fs::kTruncate, 0666);
        if (create_err) return create_err;
        return platform::WithCleanup(
            [&]() -> platform::Error {
              const auto buffer = std::make_unique<char[]>(kCopyBufferSize);
              if (platform::Error err = fs::CopyStream(sourceInfo, destFile, {buffer.get(), kCopyBufferSize})) {
                return err;
              }
              if (flush) {
                if (platform::Error err = destFile.Flush()) return err;
              }
              // The source's mode is read by path after the copy, so it is the mode at that
              // moment; a failing chmod does not fail the copy.
              auto [info, stat_err] = fs::Stat(source);
              if (stat_err) return stat_err;
              fs::Chmod(dst, info.mode).Ignore();
              return platform::Error();
            },
            [&] { platform::RaiseIf(destFile.Close()); });
      },
      [&] { platform::RaiseIf(sourceInfo.Close()); });
}

}  // namespace

platform::Error Copy(const std::string& source, const std::string& dst) { return CopyStreamed(source, dst, false); }

platform::Error CopyToDisk(const std::string& source, const std::string& dst) { return CopyStreamed(source, dst, true); }

// Any Stat failure, such as a missing path or denied access, counts as absent.
bool Exists(const std::string& fileOrDir) { return fs::Stat(fileOrDir).second.ok(); }

}  // namespace updater
