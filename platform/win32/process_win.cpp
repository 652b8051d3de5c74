// This process's command line, and starting child processes.
#include "platform/process.h"

#include <algorithm>

#include "platform/cmdline.h"
#include "platform/win32/child_win.h"
#include "platform/win32/win32.h"

namespace platform::process {

// GetModuleFileNameW cuts the path off and returns the buffer size when the path does not fit, so
// only n below the size proves the whole path arrived. For example, a 300-unit path gives 260 in a
// 260 buffer, the buffer grows to 520, and the next call returns 300.
std::pair<std::string, Error> ModuleFileName() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {{}, win32::LastError("GetModuleFileName", "")};
    if (n < buffer.size()) {
      buffer.resize(n);
      return {win32::Narrow(buffer), Error()};
    }
    buffer.resize(buffer.size() * 2);
  }
}

// An empty command line falls back to the module's path as the only word; if that lookup fails
// too, the list is empty.
std::vector<std::string> CommandLineWords() {
  const std::string line = win32::Narrow(GetCommandLineW());
  if (line.empty()) {
    auto [file, err] = ModuleFileName();
    if (err) return {};
    return {file};
  }
  return cmdline::Split(line);
}

struct Child::Impl {
  win32::Handle process;
};

Child::Child() = default;
Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::~Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

// Waits with no time limit until the process ends, then reads its exit code; a default-constructed
// or moved-from Child returns an error without waiting.
std::pair<std::uint32_t, Error> Child::Wait() {
  if (!impl_ || !impl_->process.valid()) return {0, Error::Failed("wait: no process")};
  if (WaitForSingleObject(impl_->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return {0, win32::LastError("wait", "")};
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process.get(), &code)) return {0, win32::LastError("GetExitCodeProcess", "")};
  return {code, Error()};
}

// The child gets NUL for all three standard streams, with output and error sharing one handle;
// both handles are inheritable so they can enter CreateChild's handle list.
std::pair<Child, Error> Start(const std::string& program, const std::vector<std::string>& args) {
  win32::Handle null_in = win32::OpenNullDevice(false);
  win32::Handle null_out = win32::OpenNullDevice(true);
  if (!null_in.valid() || !null_out.valid()) return {Child(), win32::LastError("open", "NUL")};
  auto [process, err] = win32::CreateChild(program, args, null_in.get(), null_out.get(), null_out.get());
  if (err) return {Child(), err};
  auto impl = std::make_unique<Child::Impl>();
  impl->process = std::move(process);
  return {Child(std::move(impl)), Error()};
}

}  // namespace platform::process

namespace platform::win32 {

// The handle is inheritable so it can go into a child's handle list; read and write sharing let
// the reading and writing opens of NUL exist together.
Handle OpenNullDevice(bool for_writing) {
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inheritable, OPEN_EXISTING, 0, nullptr));
}

std::pair<Handle, Error> CreateChild(const std::string& program, const std::vector<std::string>& args,
                                     HANDLE std_in, HANDLE std_out, HANDLE std_err) {
  // Only the three standard handles pass to the child: a handle list keeps
  // every other inheritable handle of ours (a caller's pipe, say) out of it.
  std::vector<HANDLE> inherited;
  // Each distinct handle enters the list once, so Start's shared output and error handle appears a
  // single time.
  for (HANDLE h : {std_in, std_out, std_err}) {
    if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
  }
  SIZE_T size = 0;
  // This first call only reports the size needed for one attribute, and its failure is expected;
  // the second call sets up a buffer of that size.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return {Handle(), LastError("start", program)};
  }
  // Deletes the attribute list on every return after it was set up, including a failed
  // CreateProcessW.
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { DeleteProcThreadAttributeList(list); }
  } guard{attributes};
  // The attribute points at inherited's data, so the vector must stay alive until CreateProcessW
  // has run, which it does here.
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return {Handle(), LastError("start", program)};
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = std_in;
  startup.StartupInfo.hStdOutput = std_out;
  startup.StartupInfo.hStdError = std_err;
  startup.lpAttributeList = attributes;

  // CreateProcessW may write into the command-line buffer, so it gets a writable string; the
  // program is also passed by path, so the command line's first word does not pick the executable.
  std::wstring command_line = Wide(cmdline::Compose(program, args));
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(SystemPath(program).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info)) {
    return {Handle(), LastError("start", program)};
  }
  // Only the process handle is kept; the thread handle is closed at once.
  CloseHandle(info.hThread);
  return {Handle(info.hProcess), Error()};
}

}  // namespace platform::win32
