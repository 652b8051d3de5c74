// File-system operations over the Win32 API.
#include "platform/fs.h"

#include "platform/path.h"
#include "platform/win32/win32.h"

namespace platform::fs {

// `closed` is set by Close, so every later call fails with ClosedError instead of using the
// released handle.
struct File::Impl {
  win32::Handle handle;
  std::string path;
  bool closed = false;
  bool path_is_link = false;  // a kNoFollow open whose path names a link
};

namespace {

Error ClosedError(const char* op, const std::string& path) {
  return OpError(op, path, "file already closed");
}

constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Either code means the name is not there, which the remove functions take as already done.
bool IsMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// A reparse point that stands for another name: a symbolic link, a junction.
// A tag of 0 comes from systems that mark links without telling the tag.
bool IsLink(DWORD attributes, DWORD tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  // Name surrogates are the reparse tags of symbolic links and junctions; any other tag counts as
  // a plain file or folder.
  return tag == 0 || IsReparseTagNameSurrogate(tag);
}

// The attributes of the name itself, not of what a link points to.
bool PathIsLink(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win32::SystemPath(path).c_str());
  // When the attributes cannot be read, the name counts as no link.
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Builds a Unix-style mode from the read-only flag: a read-only file gives 0444, a writable one
// 0666, and a folder adds 0111, so a read-only folder gives 0555. A folder reports size 0.
Info MakeInfo(DWORD attributes, std::uint64_t size) {
  Info info;
  info.is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  if (info.is_directory) info.mode |= 0111;
  info.size = info.is_directory ? 0 : size;
  return info;
}

struct HandleInfo {
  DWORD attributes = 0;
  DWORD tag = 0;
  std::uint64_t size = 0;
};

Error QueryHandle(HANDLE h, const std::string& path, HandleInfo& out) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // The attribute-tag class gives both the attributes and the reparse tag in one call on the open
  // handle.
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof(tag))) {
    return win32::LastError("stat", path);
  }
  out.attributes = tag.FileAttributes;
  out.tag = tag.ReparseTag;
  out.size = 0;
  // The size is asked only for a non-folder.
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) return win32::LastError("stat", path);
    out.size = static_cast<std::uint64_t>(size.QuadPart);
  }
  return Error();
}

// Calls `each(name, attributes, tag)` for every entry of the open folder but
// "." and "..", in the order the file system gives them.
template <class Each>
Error ListFolder(HANDLE h, const std::string& path, Each&& each) {
  FILE_BASIC_INFO basic{};
  // Checks first that the handle is a folder, so a file reports ERROR_DIRECTORY.
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic))) {
    return win32::LastError("readdir", path);
  }
  if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return win32::SystemError("readdir", path, ERROR_DIRECTORY);
  }
  // The buffer is per thread and reused on each call, so `each` must not list another folder on
  // the same thread while this listing runs.
  alignas(8) static thread_local unsigned char buffer[64 * 1024];
  // The first call uses the restart class, so the listing begins at the first entry even on a
  // handle listed before; later calls go on from where the last one stopped.
  FILE_INFO_BY_HANDLE_CLASS info_class = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(h, info_class, buffer, sizeof(buffer))) {
      const DWORD code = GetLastError();
      // ERROR_NO_MORE_FILES is the normal end of the listing.
      if (code == ERROR_NO_MORE_FILES) return Error();
      return win32::SystemError("readdir", path, code);
    }
    info_class = FileIdBothDirectoryInfo;
    std::size_t offset = 0;
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
      // FileNameLength is in bytes, not characters, and the name has no terminating null.
      const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        // For a reparse point the EA size field holds its tag.
        each(win32::Narrow(name), entry->FileAttributes, entry->EaSize);
      }
      // Entries are chained by NextEntryOffset; 0 marks the last one in this buffer, and the outer
      // loop then asks for more.
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
}

// Adds a separator only when the folder lacks one: `C:\` with `a` gives `C:\a`, and `C:\x` with
// `a` gives `C:\x\a`.
std::string Child(const std::string& folder, const std::string& name) {
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + name;
  return folder + "\\" + name;
}


}  // namespace

File::File() = default;
File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::~File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;

// A moved-from or default File has no impl and counts as closed.
bool File::is_open() const { return impl_ && !impl_->closed; }

const std::string& File::path() const {
  // A static empty string, so path() returns a valid reference even without an impl.
  static const std::string empty;
  return impl_ ? impl_->path : empty;
}

std::pair<File, Error> Open(const std::string& path, int flags, std::uint32_t /*mode*/) {
  DWORD access = 0;
  // Any combination other than kReadOnly or kWriteOnly alone, including both write bits, opens for
  // reading and writing.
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
    // For append, GENERIC_WRITE is swapped for FILE_APPEND_DATA, so every write goes to the
    // current end of the file.
    access = (access & ~static_cast<DWORD>(GENERIC_WRITE)) | FILE_APPEND_DATA;
  }
  DWORD disposition = OPEN_EXISTING;
  // Create with truncate maps to CREATE_ALWAYS, create alone to OPEN_ALWAYS, truncate alone to
  // TRUNCATE_EXISTING, and neither to OPEN_EXISTING.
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
  if ((flags & kNoFollow) != 0) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  SECURITY_ATTRIBUTES security{sizeof(security), nullptr, FALSE};  // not inherited
  // The mode argument is not used; the open shares reading and writing but not deletion.
  HANDLE h = CreateFileW(win32::SystemPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &security, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {File(), win32::LastError("open", path)};
  auto impl = std::make_unique<File::Impl>();
  impl->handle.reset(h);
  impl->path = path;
  // Some systems follow a link even when asked not to; the name's own
  // attributes still show it.
  if ((flags & kNoFollow) != 0) impl->path_is_link = PathIsLink(path);
  return {File(std::move(impl)), Error()};
}

std::pair<std::size_t, Error> File::Read(void* buffer, std::size_t size) {
  if (!is_open()) return {0, ClosedError("read", path())};
  DWORD got = 0;
  // ReadFile takes a DWORD length, so one read is capped at 1 GiB (0x40000000) and may return
  // fewer bytes than asked.
  const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (!ReadFile(impl_->handle.get(), buffer, want, &got, nullptr)) {
    const DWORD code = GetLastError();
    // End of file and a closed pipe both read as 0 bytes with no error, which callers take as end
    // of stream.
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
    // Each round writes at most 1 GiB; for a 3 GiB buffer the do-while makes three calls, and for
    // size 0 it makes one call of 0 bytes.
    const DWORD chunk = size - done > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size - done);
    DWORD wrote = 0;
    if (!WriteFile(impl_->handle.get(), p + done, chunk, &wrote, nullptr)) {
      return {done + wrote, win32::LastError("write", impl_->path)};
    }
    done += wrote;
    // A short write with no system error is still reported as an error, together with the count
    // written so far.
    if (wrote < chunk) return {done, OpError("write", impl_->path, "short write")};
  } while (done < size);
  return {done, Error()};
}

std::pair<std::size_t, Error> File::ReadAt(void* buffer, std::size_t size, std::uint64_t offset) {
  if (!is_open()) return {0, ClosedError("read", path())};
  OVERLAPPED at{};
  // The 64-bit offset is split into the OVERLAPPED halves: offset 0x100000010 gives Offset 0x10
  // and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (!ReadFile(impl_->handle.get(), buffer, want, &got, &at)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return {0, Error()};
    return {0, win32::SystemError("read", impl_->path, code)};
  }
  return {got, Error()};
}

std::pair<Info, Error> File::Stat() {
  if (!is_open()) return {Info(), ClosedError("stat", path())};
  HandleInfo h;
  if (Error err = QueryHandle(impl_->handle.get(), impl_->path, h)) return {Info(), err};
  Info info = MakeInfo(h.attributes, h.size);
  // A link shows either through the name check made at open or through the handle's own reparse
  // tag.
  info.is_link = impl_->path_is_link || IsLink(h.attributes, h.tag);
  return {info, Error()};
}

std::pair<std::vector<std::string>, Error> File::ReadNames() {
  std::vector<std::string> names;
  if (!is_open()) return {names, ClosedError("readdir", path())};
  Error err = ListFolder(impl_->handle.get(), impl_->path,
                         [&](std::string name, DWORD, DWORD) { names.push_back(std::move(name)); });
  return {std::move(names), err};
}

std::pair<std::vector<Entry>, Error> File::ReadEntries() {
  std::vector<Entry> entries;
  if (!is_open()) return {entries, ClosedError("readdir", path())};
  Error err = ListFolder(impl_->handle.get(), impl_->path, [&](std::string name, DWORD attributes, DWORD tag) {
    Kind kind = Kind::kFile;
    // Link is tested before folder, so a junction or a link to a folder is listed as a link.
    if (IsLink(attributes, tag)) {
      kind = Kind::kLink;
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      kind = Kind::kDirectory;
    }
    entries.push_back(Entry{std::move(name), kind});
  });
  return {std::move(entries), err};
}

Error File::Resize(std::uint64_t size) {
  if (!is_open()) return ClosedError("resize", path());
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  // Moves the file pointer to `size` and ends the file there; the pointer stays at `size`
  // afterwards, so a plain Write that follows lands at the new end.
  if (!SetFilePointerEx(impl_->handle.get(), at, nullptr, FILE_BEGIN) || !SetEndOfFile(impl_->handle.get())) {
    return win32::LastError("resize", impl_->path);
  }
  return Error();
}

Error File::Flush() {
  if (!is_open()) return ClosedError("flush", path());
  if (!FlushFileBuffers(impl_->handle.get())) return win32::LastError("flush", impl_->path);
  return Error();
}

Error File::Close() {
  if (!is_open()) return ClosedError("close", path());
  // Marked closed before CloseHandle and the handle is released from its wrapper, so even a failed
  // close leaves the File closed with nothing to close again.
  impl_->closed = true;
  if (!CloseHandle(impl_->handle.release())) return win32::LastError("close", impl_->path);
  return Error();
}

std::string TempDir() {
  // A system that takes long paths may give a longer folder than MAX_PATH.
  std::wstring buffer(MAX_PATH + 2, L'\0');
  for (;;) {
    // When the path fits, GetTempPathW returns its length without the null; when it does not, it
    // returns the size needed with the null, and the loop grows the buffer to that.
    const DWORD n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    // A failure gives an empty string, not an error.
    if (n == 0) return {};
    if (n < buffer.size()) return win32::Narrow(std::wstring_view(buffer.data(), n));
    buffer.resize(n + 1);
  }
}

std::pair<std::string, Error> FullPath(const std::string& path) {
  const std::wstring wide = win32::Wide(path);
  // An empty wide path is refused with the system's invalid-parameter message.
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
    // Too small: `n` is the size needed including the null, so the next round fits.
    size = n;
  }
}

}  // namespace platform::fs

namespace platform::fs {

std::pair<Info, Error> Stat(const std::string& path) {
  // Opening for attributes alone follows links and is not refused by the
  // sharing of other openers.
  win32::Handle h(CreateFileW(win32::SystemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return {Info(), win32::LastError("stat", path)};
  HandleInfo info;
  if (Error err = QueryHandle(h.get(), path, info)) return {Info(), err};
  // Unlike File::Stat, `is_link` is left at its default, since this open follows links.
  return {MakeInfo(info.attributes, info.size), Error()};
}

Error Chmod(const std::string& path, std::uint32_t mode) {
  const std::wstring wide = win32::SystemPath(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win32::LastError("chmod", path);
  // Only the owner-write bit of `mode` matters: when set it clears read-only, when clear it sets
  // it; the other bits are ignored.
  DWORD wanted = (mode & kOwnerWrite) != 0 ? attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)
                                           : attributes | FILE_ATTRIBUTE_READONLY;
  if (wanted == attributes) return Error();
  // An empty attribute set is written as FILE_ATTRIBUTE_NORMAL, the value for a name with no other
  // flags.
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileAttributesW(wide.c_str(), wanted)) return win32::LastError("chmod", path);
  return Error();
}

Error Mkdir(const std::string& path, std::uint32_t /*mode*/) {
  if (!CreateDirectoryW(win32::SystemPath(path).c_str(), nullptr)) return win32::LastError("mkdir", path);
  return Error();
}

Error MkdirAll(const std::string& path, std::uint32_t mode) {
  // An existing folder is success; an existing non-folder fails with ERROR_ALREADY_EXISTS.
  if (auto [info, err] = Stat(path); !err) {
    if (info.is_directory) return Error();
    return win32::SystemError("mkdir", path, ERROR_ALREADY_EXISTS);
  }
  // For `C:\a\b\`, `end` drops the trailing separator to give `C:\a\b`, and `parent_end` walks
  // back over `b` and its separator to give `C:\a`, which is made first.
  const std::size_t volume = path::VolumeLength(path);
  std::size_t end = path.size();
  while (end > volume && path::IsSeparator(path[end - 1])) --end;  // trailing separators
  std::size_t parent_end = end;
  while (parent_end > volume && !path::IsSeparator(path[parent_end - 1])) --parent_end;
  while (parent_end > volume && path::IsSeparator(path[parent_end - 1])) --parent_end;
  // Recursion stops at the volume: a folder with only the volume above it is made directly.
  if (parent_end > volume) {
    if (Error err = MkdirAll(path.substr(0, parent_end), mode)) return err;
  }
  const std::string folder = path.substr(0, end);
  if (Error err = Mkdir(folder, mode)) {
    // Another process may have made it meanwhile.
    if (auto [info, stat_err] = Stat(folder); !stat_err && info.is_directory) return Error();
    return err;
  }
  return Error();
}

namespace {

// Keeps the first error and drops later ones, so removal goes on past a failure.
void Keep(Error& first, Error err) {
  if (err && !first) first = std::move(err);
}

Error ClearReadOnly(const std::wstring& wide, const std::string& path, DWORD attributes) {
  // DeleteFileW and RemoveDirectoryW refuse a read-only name, so the flag is cleared first.
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return Error();
  DWORD cleared = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (cleared == 0) cleared = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileAttributesW(wide.c_str(), cleared)) return win32::LastError("remove", path);
  return Error();
}

// Removes the name itself: a file, a link or junction, or an empty folder.
Error RemoveName(const std::string& path, DWORD attributes) {
  const std::wstring wide = win32::SystemPath(path);
  if (Error err = ClearReadOnly(wide, path, attributes)) return err;
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str())) return Error();
  const DWORD code = GetLastError();
  // A name already gone counts as removed, so racing with another remover is not an error.
  if (IsMissing(code)) return Error();
  return win32::SystemError("remove", path, code);
}

Error RemoveTree(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win32::SystemPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (IsMissing(code)) return Error();
    return win32::SystemError("remove", path, code);
  }
  // Files and every reparse point, links to folders included, are removed as names; what they
  // point to is never entered.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return RemoveName(path, attributes);
  }
  // A folder. The listing handle does not share deletion, so nobody can
  // rename the folder or put a link in its place while its entries go; the
  // handle is opened on the name itself, so a link that took its place
  // after the attributes were read is seen and not entered.
  Error first;
  {
    win32::Handle h(CreateFileW(win32::SystemPath(path).c_str(),
                                FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareReadWrite, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) {
      const DWORD code = GetLastError();
      if (IsMissing(code)) return Error();
      return win32::SystemError("remove", path, code);
    }
    HandleInfo info;
    if (Error err = QueryHandle(h.get(), path, info)) return err;
    // Checked again on the handle: if the name became a link or a file after the attributes were
    // read, it is removed as a name.
    if ((info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (info.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      // The handle is closed first, since while it is open the name cannot be deleted.
      h.reset();
      return RemoveName(path, info.attributes);
    }
    std::vector<std::string> names;
    // All names are gathered before any removal, so deleting entries does not disturb the listing.
    Keep(first, ListFolder(h.get(), path, [&](std::string name, DWORD, DWORD) { names.push_back(std::move(name)); }));
    // A failed child is kept as the error and the others are still removed; if anything is left,
    // the folder's own removal fails too.
    for (const std::string& name : names) Keep(first, RemoveTree(Child(path, name)));
  }
  // Runs after the block has closed the listing handle, which would otherwise refuse the deletion.
  Keep(first, RemoveName(path, attributes));
  return first;
}

}  // namespace

Error RemoveAll(const std::string& path) {
  // An empty path is taken as nothing to remove.
  if (path.empty()) return Error();
  return RemoveTree(path);
}

Error Rename(const std::string& from, const std::string& to) {
  // MOVEFILE_REPLACE_EXISTING lets the rename overwrite an existing file at `to`.
  if (!MoveFileExW(win32::SystemPath(from).c_str(), win32::SystemPath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return win32::LastError("rename", from + " " + to);
  }
  return Error();
}

}  // namespace platform::fs
