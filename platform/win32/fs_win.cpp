// File-system operations over the Win32 API.
#include "platform/fs.h"

#include "platform/win32/win32.h"

namespace platform::fs {

struct File::Impl {
  win32::Handle handle;
  std::string path;
  bool closed = false;
};

namespace {

Error ClosedError(const char* op, const std::string& path) {
  return OpError(op, path, "file already closed");
}

}  // namespace

File::File() = default;
File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::~File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;

bool File::is_open() const { return impl_ && !impl_->closed; }

const std::string& File::path() const {
  static const std::string empty;
  return impl_ ? impl_->path : empty;
}

std::pair<File, Error> Open(const std::string& path, int flags, std::uint32_t /*mode*/) {
  DWORD access = 0;
  switch (flags & (kWriteOnly | kReadWrite)) {
    case kReadOnly:
      access = GENERIC_READ;
      break;
    case kWriteOnly:
      access = GENERIC_WRITE;
      break;
    default:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
  }
  if ((flags & kAppend) != 0 && (access & GENERIC_WRITE) != 0) {
    access = (access & ~static_cast<DWORD>(GENERIC_WRITE)) | FILE_APPEND_DATA;
  }
  DWORD disposition = OPEN_EXISTING;
  if ((flags & kCreate) != 0 && (flags & kTruncate) != 0) {
    disposition = CREATE_ALWAYS;
  } else if ((flags & kCreate) != 0) {
    disposition = OPEN_ALWAYS;
  } else if ((flags & kTruncate) != 0) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if (access == GENERIC_READ && disposition == OPEN_EXISTING) {
    attributes |= FILE_FLAG_BACKUP_SEMANTICS;  // lets a folder be opened for its listing
  }
  SECURITY_ATTRIBUTES security{sizeof(security), nullptr, FALSE};  // not inherited
  HANDLE h = CreateFileW(win32::Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &security, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {File(), win32::LastError("open", path)};
  auto impl = std::make_unique<File::Impl>();
  impl->handle.reset(h);
  impl->path = path;
  return {File(std::move(impl)), Error()};
}

std::pair<std::size_t, Error> File::Read(void* buffer, std::size_t size) {
  if (!is_open()) return {0, ClosedError("read", path())};
  DWORD got = 0;
  const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (!ReadFile(impl_->handle.get(), buffer, want, &got, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return {0, Error()};
    return {0, win32::SystemError("read", impl_->path, code)};
  }
  return {got, Error()};
}

std::pair<std::size_t, Error> File::Write(const void* data, std::size_t size) {
  if (!is_open()) return {0, ClosedError("write", path())};
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  // One system write for every size a caller here hands over; the loop only
  // splits sizes beyond what one WriteFile takes.
  do {
    const DWORD chunk = size - done > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size - done);
    DWORD wrote = 0;
    if (!WriteFile(impl_->handle.get(), p + done, chunk, &wrote, nullptr)) {
      return {done + wrote, win32::LastError("write", impl_->path)};
    }
    done += wrote;
    if (wrote < chunk) return {done, OpError("write", impl_->path, "short write")};
  } while (done < size);
  return {done, Error()};
}

Error File::Close() {
  if (!is_open()) return ClosedError("close", path());
  impl_->closed = true;
  if (!CloseHandle(impl_->handle.release())) return win32::LastError("close", impl_->path);
  return Error();
}

std::string TempDir() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return {};
  return win32::Narrow(std::wstring_view(buffer, n));
}

std::pair<std::string, Error> FullPath(const std::string& path) {
  const std::wstring wide = win32::Wide(path);
  if (wide.empty()) return {{}, OpError("fullpath", path, "The parameter is incorrect.")};
  DWORD size = MAX_PATH;
  std::wstring buffer;
  for (;;) {
    buffer.resize(size);
    const DWORD n = GetFullPathNameW(wide.c_str(), size, buffer.data(), nullptr);
    if (n == 0) return {{}, win32::LastError("fullpath", path)};
    if (n < size) {
      buffer.resize(n);
      return {win32::Narrow(buffer), Error()};
    }
    size = n;
  }
}

}  // namespace platform::fs

namespace platform::fs {

Error Rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win32::Wide(from).c_str(), win32::Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return win32::LastError("rename", from + " " + to);
  }
  return Error();
}

}  // namespace platform::fs
