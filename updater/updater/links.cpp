#include "updater/updater/links.h"

#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/scope.h"
#include "platform/unicode.h"
#include "updater/file/file.h"
#include "updater/updater/settings.h"

namespace updater {

namespace {

// Removes a partial copy left by a failed or interrupted replacement; a
// folder of that name is nobody's partial copy and stays.
void RemovePartial(const std::string& partial) {
  auto [info, error] = platform::fs::Stat(partial);
  if (!error && !info.is_directory) platform::fs::RemoveAll(partial).Ignore();
}

bool IsAscii(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

void makeLinks(const std::string& appDir) {
  const std::string source = appDir + "\\" + "launcher.exe";
  // Kept as composed: the system resolves the ".." when it opens the path.
  const std::string destination = appDir + "\\" + ".." + "\\" + std::string(settings::AppExe);
  const std::string partial = destination + ".new";
  RemovePartial(partial);
  try {
    // On the disk before the move, so that the move cannot outlive the bytes.
    platform::RaiseIf(CopyToDisk(source, partial));
    platform::RaiseIf(platform::fs::Rename(partial, destination));
  } catch (...) {
    RemovePartial(partial);
    throw;
  }
}

std::string starterScript(const std::string& appDirectory) {
  std::string text = "dim path\n\rpath = \"";
  text += appDirectory;
  text += "\\updater.exe\"\n\rCreateObject(\"Wscript.Shell\").Run \"\"\"\" & path & \"\"\"\" , 0, False";
  if (IsAscii(appDirectory)) return text;
  const std::u16string wide = platform::unicode::Utf8ToUtf16(text);
  std::string bytes = "\xFF\xFE";
  bytes.reserve(2 + wide.size() * 2);
  for (const char16_t unit : wide) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

std::optional<std::string> starterScriptProgram(const std::string& script) {
  std::string text = script;
  if (script.starts_with("\xFF\xFE")) {
    std::u16string wide;
    for (std::size_t i = 2; i + 1 < script.size(); i += 2) {
      wide += static_cast<char16_t>(static_cast<unsigned char>(script[i]) |
                                    static_cast<unsigned char>(script[i + 1]) << 8);
    }
    text = platform::unicode::Utf16ToUtf8(wide);
  }
  constexpr std::string_view head = "dim path\n\rpath = \"";
  constexpr std::string_view program_name = "\\updater.exe";
  if (!text.starts_with(head)) return std::nullopt;
  const std::size_t end = text.find('"', head.size());
  if (end == std::string::npos) return std::nullopt;
  std::string program = text.substr(head.size(), end - head.size());
  if (!program.ends_with(program_name)) return std::nullopt;
  // The rest, and the encoding, must be what this folder's script holds.
  if (starterScript(program.substr(0, program.size() - program_name.size())) != script) return std::nullopt;
  return program;
}

void linkUpdaterLauncher(const std::string& appDirectory) {
  const std::string backupRunScriptPath = appDirectory + "\\update.vbs";
  auto [fo, open_error] = platform::fs::Open(
      backupRunScriptPath, platform::fs::kReadWrite | platform::fs::kCreate | platform::fs::kTruncate, 0666);
  platform::RaiseIf(open_error);
  platform::WithCleanup(
      [&] {
        const std::string script = starterScript(appDirectory);
        auto [written, write_error] = fo.Write(script.data(), script.size());
        platform::RaiseIf(write_error);
        // Copied while still open: the write is unbuffered, so every byte is there.
        Copy(backupRunScriptPath, platform::path::Parent(appDirectory) + "\\update.vbs").Ignore();
      },
      [&] { platform::RaiseIf(fo.Close()); });
}

}  // namespace updater
