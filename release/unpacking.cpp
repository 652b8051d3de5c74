/*
 * Plays out the unpacking of a ZIP archive into a Windows destination without writing the
 * archive's tree. Each entry is checked with the updater's entry-name rule and then recorded in a
 * Tree, whose case-folded keys let later folder and file tests compare names without regard to
 * case. PosixSource feeds the reader from a file descriptor. Every file entry is read to its end,
 * but only the bytes of a top-level program are written, to numbered files in `keep`. The first
 * failure returns the partly filled UnpackedTop with its error, while a file in `keep` that cannot
 * be written throws Stop through CannotRun.
 */
#include "release/unpacking.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <memory>

#include "platform/path.h"
#include "platform/unicode.h"
#include "platform/zip/zip.h"
#include "release/files.h"
#include "release/folder.h"
#include "release/stop.h"
#include "updater/archive/entry_name.h"

namespace release {

namespace path = platform::path;
namespace zip = platform::zip;
using platform::Error;

namespace {

namespace fs = std::filesystem;

class PosixSource final : public zip::Source {
 public:
  PosixSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~PosixSource() override {
    if (fd_ >= 0) close(fd_);
  }
  std::uint64_t Size() const override { return size_; }
  // pread reads at the given offset without moving the descriptor's position. A call interrupted
  // by a signal (EINTR) is retried, and a short count is returned as it is.
  std::pair<std::size_t, Error> ReadAt(void* buffer, std::size_t size, std::uint64_t offset) override {
    for (;;) {
      const ssize_t n = pread(fd_, buffer, size, static_cast<off_t>(offset));
      if (n >= 0) return {static_cast<std::size_t>(n), Error()};
      if (errno != EINTR) return {0, Error::Failed("read: " + SystemError(errno))};
    }
  }
  // fd_ is set to -1 before the close, so the destructor never closes the descriptor a second
  // time, even when this close fails.
  Error Close() override {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && close(fd) != 0) return Error::Failed("close: " + SystemError(errno));
    return Error();
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// What the destination holds, by path as Windows compares paths.
class Tree {
 public:
  explicit Tree(const std::string& root) : root_(Key(root)) {}

  // The root is never stored in nodes_, yet it counts as a folder, so entries directly under
  // dstDir find their parent.
  bool IsFolder(const std::string& p) const {
    const std::string key = Key(p);
    if (key == root_) return true;
    const auto found = nodes_.find(key);
    return found != nodes_.end() && found->second.folder;
  }
  bool IsFile(const std::string& p) const {
    const auto found = nodes_.find(Key(p));
    return found != nodes_.end() && !found->second.folder;
  }
  // This compares the parent's key with the root's, so with root "C:\x" the path "C:\X\a.exe" is
  // at the top.
  bool AtTop(const std::string& p) const { return Key(path::Parent(p)) == root_; }

  // Makes the folder and those above it up to the root; stops, as the
  // unpacking ignores the failure, at a file in the way.
  void MakeFolders(const std::string& p, UnpackedTop& top) {
    if (IsFolder(p)) return;
    const std::string parent = path::Parent(p);
    // The recursion ends at a path that is its own parent, and from there folders are made
    // downward.
    if (parent != p) MakeFolders(parent, top);
    // When a file stands where the parent or p should be, nothing is recorded and no error is
    // raised; the file entry that later needs this folder fails instead.
    if (!IsFolder(parent) || IsFile(p)) return;
    nodes_[Key(p)] = Node{true, 0};
    if (AtTop(p)) top.folders.push_back(std::string(path::Base(p)));
  }

  // Makes a file, or replaces the content of one of that name.
  void MakeFile(const std::string& p, const fs::path& content, UnpackedTop& top) {
    // emplace keeps an existing node, so a second entry whose name differs only in case reuses the
    // first one's key, and the first entry's spelling stays in top.files.
    auto [node, fresh] = nodes_.emplace(Key(p), Node{false, 0});
    if (!AtTop(p)) return;
    if (fresh) {
      node->second.top_index = top.files.size();
      top.files.push_back({std::string(path::Base(p)), content});
    } else {
      // A later entry of the same name replaces the kept content; for a name that is not a
      // program, `content` is empty, so the recorded content becomes empty too.
      top.files[node->second.top_index].content = content;
    }
  }

 private:
  struct Node {
    bool folder = false;
    std::size_t top_index = 0;  // of a top-level file, in UnpackedTop::files
  };
  // Keys are the plain form in simple upper case, so "a\B.exe" and "A\b.EXE" are one node.
  static std::string Key(const std::string& p) { return platform::unicode::ToSimpleUpper(path::MakePlain(p)); }

  std::string root_;
  std::map<std::string, Node> nodes_;
};

}  // namespace

std::unique_ptr<zip::Source> FileSource(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) {
    // errno is saved before close, because close may change it.
    const int error = errno;
    if (fd >= 0) close(fd);
    CannotRun(Shown(file) + ": cannot be read: " + SystemError(error));
  }
  return std::make_unique<PosixSource>(fd, static_cast<std::uint64_t>(info.st_size));
}

std::pair<UnpackedTop, Error> Unpack(std::unique_ptr<zip::Source> archive, const std::string& dstDir,
                                     const fs::path& keep) {
  UnpackedTop top;
  auto [reader, open_error] = zip::Reader::Open(std::move(archive));
  if (open_error) return {top, open_error};
  Tree tree(dstDir);
  // One 256 KiB buffer serves every entry, so memory stays bounded whatever the entry sizes.
  std::vector<char> buffer(256 * 1024);
  // Kept programs are numbered in entry order: program-0.exe, program-1.exe, and so on.
  std::size_t kept = 0;
  for (const zip::Entry& entry : reader.entries()) {
    const std::string output = path::Join(dstDir, entry.name);
    if (entry.is_directory) {
      if (Error refused = updater::CheckEntryName(entry.name, output, dstDir)) return {top, refused};
      tree.MakeFolders(output, top);
      continue;
    }
    // The entry is opened before its name is checked, so an entry that fails on both counts
    // reports the open failure.
    auto [content_reader, entry_error] = reader.OpenEntry(entry);
    if (entry_error) return {top, entry_error};
    if (Error refused = updater::CheckEntryName(entry.name, output, dstDir)) return {top, refused};
    // Only folder entries make folders, so a file whose folder had no earlier folder entry fails
    // here with Windows' message.
    if (!tree.IsFolder(path::Parent(output))) {
      return {top, platform::OpError("open", output, "The system cannot find the path specified.")};
    }
    if (tree.IsFolder(output)) return {top, platform::OpError("open", output, "Access is denied.")};
    // Only a top-level program's content is looked at later.
    fs::path content;
    std::ofstream out;
    if (tree.AtTop(output) && IsProgramName(path::Base(output))) {
      content = keep / ("program-" + std::to_string(kept++) + ".exe");
      out.open(content, std::ios::binary | std::ios::trunc);
      if (!out) CannotRun(Shown(content) + ": cannot be written: " + SystemError(errno));
    }
    // Entries that are not kept are still read to their end, so a read failure anywhere in the
    // archive is reported.
    for (;;) {
      auto [n, read_error] = content_reader.Read(buffer.data(), buffer.size());
      if (read_error) return {top, read_error};
      if (n == 0) break;
      if (out.is_open()) out.write(buffer.data(), static_cast<std::streamsize>(n));
    }
    // The stream is checked again after close, because a failed write may only show when the
    // buffered bytes are flushed.
    if (out.is_open()) {
      out.close();
      if (!out) CannotRun(Shown(content) + ": cannot be written: " + SystemError(errno));
    }
    if (Error close_error = content_reader.Close()) return {top, close_error};
    tree.MakeFile(output, content, top);
  }
  if (Error close_error = reader.Close()) return {top, Error::Failed("Err closing zip reader : " + close_error.text())};
  return {top, Error()};
}

}  // namespace release
