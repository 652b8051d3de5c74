// Takes the programs' first step in main (argument "start-up") or none
// ("none"), then loads the DLL named by the second argument by its bare name
// and prints "loaded <its file>" or "not loaded: error <code>: <the system's
// reason>".
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/dll_search.h"
#include "platform/process.h"
#include "platform/win32/win32.h"

int main() {
  const std::vector<std::string> words = platform::process::CommandLineWords();
  if (words.size() != 3 || (words[1] != "start-up" && words[1] != "none")) {
    platform::console::WriteStderr("usage: dll_search_probe start-up|none <dll>").Ignore();
    return 2;
  }
  if (words[1] == "start-up") {
    if (const platform::Error err = platform::dll_search::KeepToSystemFolder()) {
      platform::console::WriteStderr(err.text()).Ignore();
      return 2;
    }
  }
  HMODULE module = LoadLibraryW(platform::win32::Wide(words[2]).c_str());
  if (module == nullptr) {
    const DWORD code = GetLastError();
    platform::console::WriteStdout("not loaded: error " + std::to_string(code) + ": " +
                                   platform::win32::SystemMessage(code))
        .Ignore();
    return 0;
  }
  wchar_t file[MAX_PATH];
  const DWORD n = GetModuleFileNameW(module, file, MAX_PATH);
  platform::console::WriteStdout("loaded " + platform::win32::Narrow(std::wstring_view(file, n))).Ignore();
  return 0;
}
