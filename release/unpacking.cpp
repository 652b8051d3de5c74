#include "release/unpacking.h"

#include <map>
#include <memory>

#include "platform/path.h"
#include "platform/unicode.h"
#include "platform/zip/zip.h"
#include "updater/archive/entry_name.h"

namespace release {

namespace path = platform::path;
namespace zip = platform::zip;
using platform::Error;

namespace {

// What the destination holds, by path as Windows compares paths.
class Tree {
 public:
  explicit Tree(const std::string& root) : root_(Key(root)) {}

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
  bool AtTop(const std::string& p) const { return Key(path::Parent(p)) == root_; }

  // Makes the folder and those above it up to the root; stops, as the
  // unpacking ignores the failure, at a file in the way.
  void MakeFolders(const std::string& p, UnpackedTop& top) {
    if (IsFolder(p)) return;
    const std::string parent = path::Parent(p);
    if (parent != p) MakeFolders(parent, top);
    if (!IsFolder(parent) || IsFile(p)) return;
    nodes_[Key(p)] = Node{true, 0};
    if (AtTop(p)) top.folders.push_back(std::string(path::Base(p)));
  }

  // Makes a file, or replaces the content of one of that name.
  void MakeFile(const std::string& p, std::string content, UnpackedTop& top) {
    auto [node, fresh] = nodes_.emplace(Key(p), Node{false, 0});
    if (!AtTop(p)) return;
    if (fresh) {
      node->second.top_index = top.files.size();
      top.files.push_back({std::string(path::Base(p)), std::move(content)});
    } else {
      top.files[node->second.top_index].content = std::move(content);
    }
  }

 private:
  struct Node {
    bool folder = false;
    std::size_t top_index = 0;  // of a top-level file, in UnpackedTop::files
  };
  static std::string Key(const std::string& p) { return platform::unicode::ToSimpleUpper(path::MakePlain(p)); }

  std::string root_;
  std::map<std::string, Node> nodes_;
};

}  // namespace

std::pair<UnpackedTop, Error> Unpack(std::string archive, const std::string& dstDir) {
  UnpackedTop top;
  auto [reader, open_error] = zip::Reader::Open(zip::MemorySource(std::move(archive)));
  if (open_error) return {top, open_error};
  Tree tree(dstDir);
  std::vector<char> buffer(256 * 1024);
  for (const zip::Entry& entry : reader.entries()) {
    const std::string output = path::Join(dstDir, entry.name);
    if (entry.is_directory) {
      if (Error refused = updater::CheckEntryName(entry.name, output, dstDir)) return {top, refused};
      tree.MakeFolders(output, top);
      continue;
    }
    auto [content_reader, entry_error] = reader.OpenEntry(entry);
    if (entry_error) return {top, entry_error};
    if (Error refused = updater::CheckEntryName(entry.name, output, dstDir)) return {top, refused};
    if (!tree.IsFolder(path::Parent(output))) {
      return {top, platform::OpError("open", output, "The system cannot find the path specified.")};
    }
    if (tree.IsFolder(output)) return {top, platform::OpError("open", output, "Access is denied.")};
    std::string content;
    for (;;) {
      auto [n, read_error] = content_reader.Read(buffer.data(), buffer.size());
      if (read_error) return {top, read_error};
      if (n == 0) break;
      content.append(buffer.data(), n);
    }
    if (Error close_error = content_reader.Close()) return {top, close_error};
    tree.MakeFile(output, std::move(content), top);
  }
  if (Error close_error = reader.Close()) return {top, Error::Failed("Err closing zip reader : " + close_error.text())};
  return {top, Error()};
}

}  // namespace release
