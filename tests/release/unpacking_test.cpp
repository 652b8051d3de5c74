// The release tool's unpacking in memory: where it stops, in the updater's
// words, and what it leaves at the top level.
#include "release/unpacking.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "release/files.h"
#include "zip_builder.h"

namespace zb = zip_builder;

namespace {

// This is the destination as Unpack is told it; the expected error messages name their paths under
// it.
constexpr const char* kScratch = "C:\\Temp\\Harrowmere\\version_4.0.1_files";

// The top level: a program with its kept content, another file by its name.
std::string Names(const release::UnpackedTop& top) {
  // Files come first, each as its name, or as name=content when a content file was kept, read back
  // from that file. Folders follow, with a trailing slash. Every item ends in a space, as in
  // "a.exe=one data/ ".
  std::string names;
  for (const release::UnpackedFile& f : top.files) {
    std::ostringstream content;
    if (!f.content.empty()) content << std::ifstream(f.content, std::ios::binary).rdbuf();
    names += f.name + (f.content.empty() ? "" : "=" + content.str()) + " ";
  }
  for (const std::string& folder : top.folders) names += folder + "/ ";
  return names;
}

}  // namespace

TEST(Unpacking, StopsWhereTheUpdatersUnpackingWould) {
  // The stored checksum of 1 does not match "two", so unpacking stops at this entry after a.txt
  // was already left.
  zb::Spec bad_crc = zb::File("b.txt", "two");
  bad_crc.crc = 1;
  // Each case also records what was left before a failure. a.exe stays when data/x.txt fails for
  // want of its folder, while a folder entry after its file leaves nothing. A.EXE is refused over
  // the folder a.exe/, which has the same name in other letter case. A later file of such a name
  // instead replaces the earlier file's content under the first spelling.
  const struct {
    const char* name;
    std::vector<zb::Spec> entries;
    const char* error;  // empty when the unpacking succeeds
    const char* top;    // what it leaves at the top level
  } cases[] = {
      {"files and folders", {zb::Folder("data/"), zb::File("data/x.txt", "x"), zb::File("a.exe", "one")}, "",
       "a.exe=one data/ "},
      {"a folder entry makes its parents", {zb::Folder("a/b/"), zb::File("a/b/c.txt", "c")}, "", "a/ "},
      {"a file without its folder's entry", {zb::File("a.exe", "one"), zb::File("data/x.txt", "x")},
       "open C:\\Temp\\Harrowmere\\version_4.0.1_files\\data\\x.txt: The system cannot find the path specified.",
       "a.exe=one "},
      {"a folder entry after its files", {zb::File("data/x.txt", "x"), zb::Folder("data/")},
       "open C:\\Temp\\Harrowmere\\version_4.0.1_files\\data\\x.txt: The system cannot find the path specified.", ""},
      {"a file where a folder was made", {zb::Folder("a.exe/"), zb::File("A.EXE", "x")},
       "open C:\\Temp\\Harrowmere\\version_4.0.1_files\\A.EXE: Access is denied.", "a.exe/ "},
      {"a later file of the same name in other letter case", {zb::File("Updater.exe", "old"), zb::File("UPDATER.EXE", "new")},
       "", "Updater.exe=new "},
      {"a folder entry over a file is ignored", {zb::File("a", "x"), zb::Folder("a/"), zb::File("b", "y")}, "",
       "a b "},
      {"a name that resolves into the destination", {zb::File("x/../b.txt", "b")}, "", "b.txt "},
      {"a name outside it", {zb::File("a.exe", "one"), zb::File("../x", "x")},
       "archive entry \"../x\" is refused: it lies outside the destination", "a.exe=one "},
      {"a device name", {zb::Folder("nul/")}, "archive entry \"nul/\" is refused: an element names a device", ""},
      {"a checksum that does not match", {zb::File("a.txt", "one"), bad_crc}, "zip: checksum error", "a.txt "},
      {"another compression method", {zb::File("a.txt", "one", 12)}, "zip: unsupported compression algorithm", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new builder and keep folder are made for each case, so no entry or kept file of one case
    // reaches the next.
    zb::Builder builder;
    for (const zb::Spec& entry : c.entries) builder.Add(entry);
    release::TemporaryFolder keep;
    const auto [top, error] = release::Unpack(platform::zip::MemorySource(builder.Bytes()), kScratch, keep.path());
    EXPECT_EQ(error.text(), c.error);
    EXPECT_EQ(Names(top), c.top);
  }
  // Only the error is checked for bytes that form no archive at all.
  release::TemporaryFolder keep;
  EXPECT_EQ(release::Unpack(platform::zip::MemorySource("no archive"), kScratch, keep.path()).second.text(),
            "zip: not a valid zip file");
}
