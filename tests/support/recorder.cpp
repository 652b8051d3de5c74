// A stand-in for the application's main program: appends one line to the
// file named by RECORD_FILE with the command line it received and whether
// its standard output is the null device, after sleeping RECORD_SLEEP_MS.
#include <windows.h>

#include <cstdlib>
#include <string>

int main() {
  const char* sleep_ms = std::getenv("RECORD_SLEEP_MS");
  if (sleep_ms != nullptr) Sleep(static_cast<DWORD>(std::atoi(sleep_ms)));
  const char* record = std::getenv("RECORD_FILE");
  if (record == nullptr) return 3;
  const wchar_t* line = GetCommandLineW();
  const int n = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  std::string text(n - 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), n, nullptr, nullptr);
  const DWORD type = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE));
  text += type == FILE_TYPE_CHAR ? "|stdout=char" : "|stdout=other";
  text += "\n";
  HANDLE f = CreateFileA(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
  DWORD wrote = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
  CloseHandle(f);
  return 7;
}
