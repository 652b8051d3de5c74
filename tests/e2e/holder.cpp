// Holds a file open, says "held" on its standard output, and lets go when its
// standard input ends. `holder PATH` opens it as a running program holds its
// own files (reading shared, deletion not); `holder attributes PATH` opens it
// for its attributes alone, sharing nothing, as any reader of its folder may.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  const bool attributes = argc == 3 && std::wcscmp(argv[1], L"attributes") == 0;
  if (argc != 2 && !attributes) return 2;
  HANDLE file = attributes ? CreateFileW(argv[2], FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr)
                           : CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "held\n", 5, &n, nullptr);
  char buffer[64];
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) {
  }
  CloseHandle(file);
  return 0;
}
