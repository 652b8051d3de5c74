#include "updater/archive/archive.h"

#include <memory>

#include "platform/escape.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/scope.h"
#include "platform/zip/file_source.h"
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

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Why one element of a name cannot be a Windows file name, or nullptr.
const char* RefusedElement(std::string_view element) {
  if (element.empty() || element == "." || element == "..") return nullptr;  // the joining resolves these
  for (char c : element) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32) return "it holds a control character";
    if (c == ':') return "it holds a colon";
    if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return "it holds a character Windows forbids";
  }
  if (element.back() == '.' || element.back() == ' ') return "an element ends in a dot or a blank";
  if (path::IsDeviceName(element)) return "an element names a device";
  return nullptr;
}

Error Refused(std::string_view name, const std::string& reason) {
  return Error::Failed("archive entry \"" + platform::EscapeControls(name) + "\" is refused: " + reason);
}

// Runs the entry-name rule; the output path is formed by the caller.
Error CheckName(std::string_view name, std::string_view output, std::string_view dstDir) {
  const std::string reason = RefusedEntryName(name, output, dstDir);
  if (reason.empty()) return Error();
  return Refused(name, reason);
}

// Writes one file entry into the destination.
Error extractFile(zip::Reader& archive, const zip::Entry& entry, const std::string& dstDir, char* buffer) {
  auto [reader, open_err] = archive.OpenEntry(entry);
  if (open_err) return open_err;
  return platform::WithCleanup(
      [&]() -> Error {
        const std::string output = path::Join(dstDir, entry.name);
        if (Error err = CheckName(entry.name, output, dstDir)) return err;
        auto [file, create_err] = fs::Open(output, kOutputFlags, entry.mode);
        if (create_err) return create_err;
        return platform::WithCleanup([&] { return fs::CopyStream(reader, file, {buffer, kCopyBufferSize}); },
                                     [&] { platform::RaiseIf(file.Close()); });
      },
      [&] { platform::RaiseIf(reader.Close()); });
}

}  // namespace

std::string RefusedEntryName(std::string_view name, std::string_view output, std::string_view dstDir) {
  if (!name.empty() && path::IsSeparator(name[0])) return "it is an absolute path";
  if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':') return "it names a drive";
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !path::IsSeparator(name[end])) ++end;
    if (const char* why = RefusedElement(name.substr(start, end - start))) return why;
    start = end + 1;
  }
  // Inside the destination: equal to it, or below it. Only ASCII letters
  // compare without regard to case; a wider folding would let a sibling
  // folder whose name folds alike pass.
  const std::string plain = path::MakePlain(dstDir);
  const std::string prefix = !plain.empty() && plain.back() == '\\' ? plain : plain + '\\';
  const bool equal = path::EqualAsciiNoCase(output, plain);
  const bool below = output.size() > prefix.size() && path::EqualAsciiNoCase(output.substr(0, prefix.size()), prefix);
  if (!equal && !below) return "it lies outside the destination";
  return {};
}

Error ExtractManager::ExtractArchive(const std::string& archiveFilename, const std::string& dstDir) const {
  if (fs::Stat(dstDir).second.ok()) {
    if (Error err = RemoveDirectory(dstDir)) return err;
  }
  if (Error err = CreateDirectory(dstDir, kDestinationMode)) return err;
  auto [archive, open_err] = zip::OpenArchive(archiveFilename);
  if (open_err) return open_err;
  return platform::WithCleanup(
      [&]() -> Error {
        const auto buffer = std::make_unique<char[]>(kCopyBufferSize);
        for (const zip::Entry& entry : archive.entries()) {
          if (entry.is_directory) {
            const std::string output = path::Join(dstDir, entry.name);
            if (Error err = CheckName(entry.name, output, dstDir)) return err;
            fs::MkdirAll(output, entry.mode).Ignore();
            continue;
          }
          if (Error err = extractFile(archive, entry, dstDir, buffer.get())) return err;
        }
        return Error();
      },
      [&] {
        if (Error err = archive.Close()) throw platform::Failure("Err closing zip reader : " + err.text());
      });
}

}  // namespace updater
