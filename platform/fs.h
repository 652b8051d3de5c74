// File-system operations with Windows' semantics, over paths held as UTF-8
// texts. Failures come back as Error values whose text names the
// operation, the path and the system's reason. A path may be longer than
// MAX_PATH: an absolute plain one reaches the system in its extended form
// (path::ForSystem).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::fs {

// Open flags, as a flag word.
inline constexpr int kReadOnly = 0x0;
inline constexpr int kWriteOnly = 0x1;
inline constexpr int kReadWrite = 0x2;
inline constexpr int kCreate = 0x40;
inline constexpr int kTruncate = 0x200;
inline constexpr int kAppend = 0x400;
// Opens a link or junction itself instead of what it points to.
inline constexpr int kNoFollow = 0x20000;

// Permission bits; only the owner-write bit has an effect on Windows, and
// only when the bits of an existing file are changed.
inline constexpr std::uint32_t kOwnerWrite = 0200;

enum class Kind { kFile, kDirectory, kLink };

struct Entry {
  std::string name;
  Kind kind;
};

struct Info {
  std::uint32_t mode = 0;  // 0444 or 0666, plus 0111 for folders
  bool is_directory = false;
  std::uint64_t size = 0;
  bool is_link = false;  // only File::Stat of a kNoFollow open reports a link
};

// An open file or folder. Every open shares reading and writing, but not
// deletion, with other openers; handles are not inherited by children.
class File {
 public:
  File();
  ~File();  // closes, ignoring the result, when still open
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const;
  const std::string& path() const;

  // One system read; 0 bytes and no error at the end of the file.
  std::pair<std::size_t, Error> Read(void* buffer, std::size_t size);
  // One system write of all the bytes; a short write is an error.
  std::pair<std::size_t, Error> Write(const void* data, std::size_t size);
  // One read of up to `size` bytes at `offset`; 0 bytes and no error at or
  // past the end.
  std::pair<std::size_t, Error> ReadAt(void* buffer, std::size_t size, std::uint64_t offset);
  // What the open file or folder is (a link only for a kNoFollow open).
  std::pair<Info, Error> Stat();
  // The names of a folder's entries (without "." and ".."), unsorted.
  std::pair<std::vector<std::string>, Error> ReadNames();
  // Entries with their kinds; a link or junction is no folder.
  std::pair<std::vector<Entry>, Error> ReadEntries();
  // Cuts or extends the file to `size` bytes and moves its position there,
  // so that the next Write appends.
  Error Resize(std::uint64_t size);
  // Writes what the system holds of the file's data through to the disk.
  Error Flush();
  Error Close();

  struct Impl;

 private:
  explicit File(std::unique_ptr<Impl> impl);
  friend std::pair<File, Error> Open(const std::string& path, int flags, std::uint32_t mode);
  std::unique_ptr<Impl> impl_;
};

// Opens a file (or, read-only, a folder) with the flag word; `mode` sets no
// attribute on a file that the open creates.
std::pair<File, Error> Open(const std::string& path, int flags, std::uint32_t mode);

// Copies a stream (anything read like a File) into `to` until the stream
// ends, through `buffer`: each read's bytes go out in one write. The first
// read or write failure is returned; what was written stays.
template <class Stream>
Error CopyStream(Stream& from, File& to, std::span<char> buffer) {
  for (;;) {
    auto [got, read_err] = from.Read(buffer.data(), buffer.size());
    if (read_err) return read_err;
    if (got == 0) return Error();
    // A short write comes back as an error.
    if (auto [wrote, write_err] = to.Write(buffer.data(), got); write_err) return write_err;
  }
}

// Examines a path, following links.
std::pair<Info, Error> Stat(const std::string& path);
// Without the owner-write bit the read-only attribute is set, with it cleared.
Error Chmod(const std::string& path, std::uint32_t mode);
Error Mkdir(const std::string& path, std::uint32_t mode);
// Makes the folder and its missing parents; an existing folder is success.
Error MkdirAll(const std::string& path, std::uint32_t mode);
// Removes a file, or a folder with everything in it: read-only files too,
// going on past failures and reporting the first; a missing path counts as
// removed; links and junctions are removed themselves, never entered.
Error RemoveAll(const std::string& path);
// Moves a file over another, replacing it.
Error Rename(const std::string& from, const std::string& to);
// The user's temporary folder as the system reports it (with its final
// backslash), or an empty text.
std::string TempDir();
// The absolute form of a path (GetFullPathNameW).
std::pair<std::string, Error> FullPath(const std::string& path);

}  // namespace platform::fs
