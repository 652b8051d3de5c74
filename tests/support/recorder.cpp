// A stand-in for the application's main program: appends one line to the
// file named by RECORD_FILE:
//   <command line>|cwd=<current folder>|stdin=<kind>|stdout=<kind>|stderr=<kind>
// where a kind is "null" (the null device), "console", "pipe", "disk", "none"
// (no handle) or "other". With RECORD_GATE set it first writes its process id
// to the file RECORD_GATE + ".waiting" and waits until the file RECORD_GATE
// exists (ten minutes at most), so that a test can order its own steps
// between the start and the record.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::string Utf8(const wchar_t* text, int length) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

const char* Kind(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  DWORD mode = 0;
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR:
      return GetConsoleMode(h, &mode) ? "console" : "null";
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_DISK:
      return "disk";
    default:
      return "other";
  }
}

}  // namespace

int main() {
  const char* record = std::getenv("RECORD_FILE");
  if (record == nullptr) return 3;
  if (const char* gate = std::getenv("RECORD_GATE")) {
    const std::string waiting = std::string(gate) + ".waiting";
    HANDLE f = CreateFileA(waiting.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    const std::string id = std::to_string(GetCurrentProcessId());
    DWORD wrote = 0;
    WriteFile(f, id.data(), static_cast<DWORD>(id.size()), &wrote, nullptr);
    CloseHandle(f);
    for (int i = 0; i < 30000 && GetFileAttributesA(gate) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(20);
  }
  std::string text = Utf8(GetCommandLineW(), -1);
  text.pop_back();  // the terminating zero
  wchar_t cwd[MAX_PATH];
  const DWORD cwd_length = GetCurrentDirectoryW(MAX_PATH, cwd);
  text += "|cwd=" + Utf8(cwd, static_cast<int>(cwd_length));
  text += std::string("|stdin=") + Kind(STD_INPUT_HANDLE) + "|stdout=" + Kind(STD_OUTPUT_HANDLE) +
          "|stderr=" + Kind(STD_ERROR_HANDLE) + "\n";
  HANDLE f = CreateFileA(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
  DWORD wrote = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
  CloseHandle(f);
  return 7;
}
