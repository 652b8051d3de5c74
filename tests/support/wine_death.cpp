// A program whose wine process dies the way wine's own loader now and then
// does: of a Unix signal (SIGSEGV), with no exit status of the program's.
// It calls the kernel directly, which a Windows program can do under wine only.
//   wine_death.exe <count file> die        appends a line to the count file, dies
//   wine_death.exe <count file> once       dies when the count file was empty or
//                                          missing, else prints "ok" and ends with 0
//   wine_death.exe <count file> crash      a crash of the program's own (an access
//                                          violation), which wine ends with a
//                                          Windows status
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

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

// Restores the default action of SIGSEGV (wine catches it to raise Windows
// exceptions), unblocks it and sends it to this process.
[[noreturn]] void DieOfSigsegv() {
#if defined(__x86_64__)
  const std::intptr_t kSigaction = 13, kSigprocmask = 14, kGetpid = 39, kKill = 62;
#else
  const std::intptr_t kSigaction = 174, kSigprocmask = 175, kGetpid = 20, kKill = 37;
#endif
  const std::intptr_t kSigsegv = 11, kUnblock = 1, kSetSize = 8;
  std::intptr_t action[4] = {};  // handler SIG_DFL, no flags, no restorer, empty mask
  unsigned long long set = 1ull << (kSigsegv - 1);
  KernelCall(kSigaction, kSigsegv, reinterpret_cast<std::intptr_t>(action), 0, kSetSize);
  KernelCall(kSigprocmask, kUnblock, reinterpret_cast<std::intptr_t>(&set), 0, kSetSize);
  KernelCall(kKill, KernelCall(kGetpid, 0, 0, 0, 0), kSigsegv, 0, 0);
  for (;;) Sleep(1000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wine_death.exe <count file> die|once|crash\n");
    return 2;
  }
  std::FILE* count = std::fopen(argv[1], "ab");
  if (count == nullptr) return 2;
  std::fseek(count, 0, SEEK_END);
  const bool first = std::ftell(count) == 0;
  std::fputs("run\n", count);
  std::fclose(count);
  const char* mode = argv[2];
  if (std::strcmp(mode, "die") == 0 || (std::strcmp(mode, "once") == 0 && first)) DieOfSigsegv();
  if (std::strcmp(mode, "crash") == 0) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  std::fputs("ok", stdout);
  return 0;
}
