#include "updater/archive/entry_name.h"

#include "platform/escape.h"
#include "platform/path.h"

namespace updater {

namespace path = platform::path;
using platform::Error;

namespace {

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

Error CheckEntryName(std::string_view name, std::string_view output, std::string_view dstDir) {
  const std::string reason = RefusedEntryName(name, output, dstDir);
  if (reason.empty()) return Error();
  return Refused(name, reason);
}

}  // namespace updater
