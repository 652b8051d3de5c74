// This process's command line, and starting child processes.
#include "platform/process.h"

#include "platform/cmdline.h"
#include "platform/win32/win32.h"

namespace platform::process {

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

std::pair<std::uint32_t, Error> Child::Wait() {
  if (!impl_ || !impl_->process.valid()) return {0, Error::Failed("wait: no process")};
  if (WaitForSingleObject(impl_->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return {0, win32::LastError("wait", "")};
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process.get(), &code)) return {0, win32::LastError("GetExitCodeProcess", "")};
  return {code, Error()};
}

std::pair<Child, Error> Start(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  win32::Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    OPEN_EXISTING, 0, nullptr));
  win32::Handle null_out(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                     OPEN_EXISTING, 0, nullptr));
  if (!null_in.valid() || !null_out.valid()) return {Child(), win32::LastError("open", "NUL")};

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in.get();
  startup.hStdOutput = null_out.get();
  startup.hStdError = null_out.get();

  std::wstring command_line = win32::Wide(cmdline::Compose(program, args));
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(win32::Wide(program).c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &info)) {
    return {Child(), win32::LastError("start", program)};
  }
  CloseHandle(info.hThread);
  auto impl = std::make_unique<Child::Impl>();
  impl->process.reset(info.hProcess);
  return {Child(std::move(impl)), Error()};
}

}  // namespace platform::process
