/*
 * Unpacks a ZIP archive into a destination folder. ExtractArchive empties or creates the folder,
 * opens the archive and walks its entries in stored order. It makes folder entries directly and
 * hands each file entry to extractFile. Every entry's joined output path must pass CheckEntryName
 * before anything is written for it, so a refused name ends the whole run. extractFile streams one
 * entry through a buffer that the caller owns, and closes the entry reader and the output file in
 * cleanups.
 */
#include "updater/archive/archive.h"

#include <memory>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/scope.h"
#include "platform/zip/file_source.h"
#include "updater/archive/entry_name.h"
#include "updater/directory/directory.h"

namespace updater {

namespace fs = platform::fs;
namespace path = platform::path;
namespace zip = platform::zip;
using platform::Error;

namespace {

constexpr std::uint32_t kDestinationMode = 0755;
constexpr int kOutputFlags = fs::kWriteOnly | fs::kCreate | fs::kTruncate;  // 0x241
constexpr std::size_t kCopyBufferSize = 256 * 1024;

// Writes one file entry into the destination.
Error extractFile(zip::Reader& archive, const zip::Entry& entry, const std::string& dstDir, char* buffer) {
  auto [reader, open_err] = archive.OpenEntry(entry);
  if (open_err) return open_err;
  return platform::WithCleanup(
      [&]() -> Error {
        const std::string output = path::Join(dstDir, entry.name);
        // The joined path is checked to lie inside dstDir before the output file is created, so a
        // refused name never leaves a file behind.
        if (Error err = CheckEntryName(entry.name, output, dstDir)) return err;
        auto [file, create_err] = fs::Open(output, kOutputFlags, entry.mode);
        if (create_err) return create_err;
        return platform::WithCleanup([&] { return fs::CopyStream(reader, file, {buffer, kCopyBufferSize}); },
                                     [&] { platform::RaiseIf(file.Close()); });
      },
      [&] { platform::RaiseIf(reader.Close()); });
}

}  // namespace

Error ExtractManager::ExtractArchive(const std::string& archiveFilename, const std::string& dstDir) const {
  // Only a folder that already exists is emptied; a failing Stat leads straight to creating it.
  if (fs::Stat(dstDir).second.ok()) {
    if (Error err = RemoveDirectory(dstDir)) return err;
  }
  if (Error err = CreateDirectory(dstDir, kDestinationMode)) return err;
  auto [archive, open_err] = zip::OpenArchive(archiveFilename);
  if (open_err) return open_err;
  return platform::WithCleanup(
      [&]() -> Error {
        // One copy buffer is allocated per archive and lent to every file entry, rather than one
        // per entry.
        const auto buffer = std::make_unique<char[]>(kCopyBufferSize);
        for (const zip::Entry& entry : archive.entries()) {
          if (entry.is_directory) {
            const std::string output = path::Join(dstDir, entry.name);
            if (Error err = CheckEntryName(entry.name, output, dstDir)) return err;
            // A failure here is not reported; a later file entry inside that folder then fails
            // when its file is opened.
            fs::MkdirAll(output, entry.mode).Ignore();
            continue;
          }
          if (Error err = extractFile(archive, entry, dstDir, buffer.get())) return err;
        }
        return Error();
      },
      [&] {
        // A failed close turns into a raised Failure carrying the reader's error text, not a
        // returned error.
        if (Error err = archive.Close()) throw platform::Failure("Err closing zip reader : " + err.text());
      });
}

}  // namespace updater
