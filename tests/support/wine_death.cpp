// A program whose wine process dies of a Unix signal (SIGSEGV) in the two ways
// that look alike from outside: in wine's own code, with no frame of the
// program on the crashing thread, as wine's loader now and then dies, or of a
// ruined stack of the program's own, on which wine's signal handler faults.
// It calls the kernel directly, which a Windows program can do under wine only.
//   wine_death.exe <count file> <mode>, where each run appends a line to the
//   count file, and <mode> is
//     die            dies in wine's own code
//     once           dies so when the count file was empty or missing, else
//                    prints "ok" and ends with 0
//     smash          ruins its stack and returns, a crash of the program's own
//     smash-once     does so when the count file was empty or missing, else
//                    prints "ok" and ends with 0
//     crash          an access violation, which wine ends with a Windows status
//     child-<mode>   runs wine_death.exe <count file> <mode> as its child in a
//                    tree of its own and takes its result, as the test support
//                    does: prints "ok" and ends with 0 when the child printed
//                    "ok", else ends with 1
//     ignore-<mode>  runs that child the same way, ignores its result and ends
//                    with 1, a failure of its own
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "process_tree.h"

namespace {

std::intptr_t KernelCall(std::intptr_t number, std::intptr_t a, std::intptr_t b, std::intptr_t c, std::intptr_t d) {
  std::intptr_t result;
#if defined(__x86_64__)
  register std::intptr_t r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
#else
  asm volatile("int $0x80" : "=a"(result) : "a"(number), "b"(a), "c"(b), "d"(c), "S"(d) : "memory");
#endif
  return result;
}

#if defined(__x86_64__)
const std::intptr_t kSigaction = 13, kSigprocmask = 14, kGetpid = 39, kKill = 62;
#else
const std::intptr_t kSigaction = 174, kSigprocmask = 175, kGetpid = 20, kKill = 37;
#endif
const std::intptr_t kSigsegv = 11, kBlock = 0, kSetSize = 8;

// Restores the default action of SIGSEGV (wine catches it to raise Windows
// exceptions), blocks it in this thread and sends it to the process: the
// kernel gives it to a thread that runs only wine's code (Sleep, started as
// its own entry), which dies in it.
[[noreturn]] void DieInWinesCode() {
  auto sleep = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "Sleep")));
  CloseHandle(CreateThread(nullptr, 0, sleep, reinterpret_cast<void*>(static_cast<std::intptr_t>(INFINITE)), 0, nullptr));
  Sleep(200);
  std::intptr_t action[4] = {};  // handler SIG_DFL, no flags, no restorer, empty mask
  unsigned long long set = 1ull << (kSigsegv - 1);
  KernelCall(kSigaction, kSigsegv, reinterpret_cast<std::intptr_t>(action), 0, kSetSize);
  KernelCall(kSigprocmask, kBlock, reinterpret_cast<std::intptr_t>(&set), 0, kSetSize);
  KernelCall(kKill, KernelCall(kGetpid, 0, 0, 0, 0), kSigsegv, 0, 0);
  for (;;) Sleep(1000);
}

// A stack overflow over a saved frame pointer leaves this: the stack pointer
// ruined, then a return.
[[noreturn]] void SmashTheStack() {
#if defined(__x86_64__)
  asm volatile("movabsq $0x4141414141414141,%%rbp\n\tmovq %%rbp,%%rsp\n\tret" ::: "memory");
#else
  asm volatile("movl $0x41414141,%%ebp\n\tmovl %%ebp,%%esp\n\tret" ::: "memory");
#endif
  __builtin_unreachable();
}

int RunChild(const char* count_file, const char* mode, bool take) {
  char self[MAX_PATH];
  if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) return 2;
  std::string line = std::string("\"") + self + "\" \"" + count_file + "\" " + mode;
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherited, 0)) return 2;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  const std::wstring token = test_support::tree::NewToken();
  std::vector<wchar_t> environment = test_support::tree::EnvironmentWith(token);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  const BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                    environment.data(), nullptr, &startup, &child);
  CloseHandle(write_end);
  if (!started) {
    if (take) test_support::tree::FailedStart(token, GetLastError());
    std::fprintf(stderr, "wine_death.exe: the child did not start: error %lu\n", GetLastError());
    return 1;
  }
  std::string out;
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
  WaitForSingleObject(child.hProcess, INFINITE);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  CloseHandle(read_end);
  if (!take) return 1;
  test_support::tree::Taken(token);
  if (out != "ok") return 1;
  std::fputs("ok", stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wine_death.exe <count file> [child-|ignore-]die|once|smash|smash-once|crash\n");
    return 2;
  }
  if (std::strncmp(argv[2], "child-", 6) == 0) return RunChild(argv[1], argv[2] + 6, true);
  if (std::strncmp(argv[2], "ignore-", 7) == 0) return RunChild(argv[1], argv[2] + 7, false);
  std::FILE* count = std::fopen(argv[1], "ab");
  if (count == nullptr) return 2;
  std::fseek(count, 0, SEEK_END);
  const bool first = std::ftell(count) == 0;
  std::fputs("run\n", count);
  std::fclose(count);
  const char* mode = argv[2];
  if (std::strcmp(mode, "die") == 0 || (std::strcmp(mode, "once") == 0 && first)) DieInWinesCode();
  if (std::strcmp(mode, "smash") == 0 || (std::strcmp(mode, "smash-once") == 0 && first)) SmashTheStack();
  if (std::strcmp(mode, "crash") == 0) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  std::fputs("ok", stdout);
  return 0;
}
