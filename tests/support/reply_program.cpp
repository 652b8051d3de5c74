// A stand-in for a package's program in test runs. Beside itself it reads
// "<own file>.reply", when there is one:
//   line 1: "<exit status> <sleep ms> <standard-error bytes> <repeat> [<hold ms>]"
//   rest:   the bytes to write to standard output, <repeat> times
// With <hold ms> it first starts a copy of itself ("hold <ms>") that inherits
// its standard streams and keeps them open that long after it has ended, and
// writes that copy's process id to "<own file>.holder".
// and otherwise replies "ok" with status 0. It records what it was given in
// "<own file>.args": one line per command-line word after the program path,
// then "cwd=<current folder>", "stdin=<bytes read from standard input>" and
// "launcher.exe writable=<0|1>": whether "launcher.exe" beside it could be
// opened for writing by anyone ("absent" when there is none).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/cmdline.h"

namespace {

std::string Narrow(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring Wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

bool ReadWhole(const std::string& path, std::string& bytes) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(h);
  return true;
}

void WriteWhole(HANDLE h, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &wrote, nullptr)) return;
    done += wrote;
  }
}

}  // namespace

int main() {
  wchar_t own[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH);
  const std::string self = Narrow(std::wstring(own, n));
  const std::vector<std::string> words = platform::cmdline::Split(Narrow(GetCommandLineW()));
  if (words.size() == 3 && words[1] == "hold") {
    Sleep(std::strtoul(words[2].c_str(), nullptr, 10));
    return 0;
  }

  // What it was given.
  std::string record;
  for (std::size_t i = 1; i < words.size(); ++i) record += words[i] + "\n";
  wchar_t cwd[MAX_PATH];
  const DWORD cwd_length = GetCurrentDirectoryW(MAX_PATH, cwd);
  record += "cwd=" + Narrow(std::wstring(cwd, cwd_length)) + "\n";
  std::size_t input = 0;
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) input += got;
  record += "stdin=" + std::to_string(input) + "\n";
  const std::string folder = self.substr(0, self.rfind('\\'));
  const std::wstring sibling = Wide(folder + "\\launcher.exe");
  if (GetFileAttributesW(sibling.c_str()) == INVALID_FILE_ATTRIBUTES) {
    record += "launcher.exe writable=absent\n";
  } else {
    HANDLE h = CreateFileW(sibling.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    record += std::string("launcher.exe writable=") + (h == INVALID_HANDLE_VALUE ? "0" : "1") + "\n";
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  HANDLE args = CreateFileW(Wide(self + ".args").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (args != INVALID_HANDLE_VALUE) {
    WriteWhole(args, record);
    CloseHandle(args);
  }

  unsigned long status = 0, sleep_ms = 0, err_bytes = 0, repeat = 1, hold_ms = 0;
  std::string out = "ok";
  std::string reply;
  if (ReadWhole(self + ".reply", reply)) {
    const std::size_t line_end = reply.find('\n');
    std::sscanf(reply.substr(0, line_end).c_str(), "%lu %lu %lu %lu %lu", &status, &sleep_ms, &err_bytes, &repeat,
                &hold_ms);
    out = line_end == std::string::npos ? "" : reply.substr(line_end + 1);
  }
  if (hold_ms > 0) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring line = L"\"" + std::wstring(own, n) + L"\" hold " + std::to_wstring(hold_ms);
    PROCESS_INFORMATION info{};
    if (CreateProcessW(own, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      HANDLE holder = CreateFileW(Wide(self + ".holder").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      if (holder != INVALID_HANDLE_VALUE) {
        WriteWhole(holder, std::to_string(info.dwProcessId));
        CloseHandle(holder);
      }
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
    }
  }
  WriteWhole(GetStdHandle(STD_ERROR_HANDLE), std::string(err_bytes, 'e'));
  for (unsigned long i = 0; i < repeat; ++i) WriteWhole(GetStdHandle(STD_OUTPUT_HANDLE), out);
  if (sleep_ms > 0) Sleep(sleep_ms);
  return static_cast<int>(status);
}
