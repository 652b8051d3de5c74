// How long a package's installed paths may be.
#include "release/path_lengths.h"

#include <gtest/gtest.h>

#include "release/stop.h"

namespace {

using release::CheckPathLengths;
using release::FolderEntry;

const std::string kFolder = "C:\\Program Files (x86)\\Harrowmere\\4.0.1\\";

// A file entry whose installed path is `length` characters long, in "data/".
FolderEntry OfLength(std::size_t length, char fill = 'x') {
  return FolderEntry{"data/" + std::string(length - kFolder.size() - 5, fill), {}, false, 0};
}

std::vector<std::string> Check(const std::vector<FolderEntry>& entries) {
  return CheckPathLengths(entries, "Harrowmere", "4.0.1");
}

}  // namespace

TEST(PathLengths, WarnsOfInstalledPathsPastMaxPath) {
  ASSERT_EQ(release::StandardVersionFolder("Harrowmere", "4.0.1"), kFolder);
  const FolderEntry top{"updater.exe", {}, false, 0};
  EXPECT_EQ(Check({top, OfLength(259)}), std::vector<std::string>{});
  // A folder's final separator is no part of its path; a character beyond
  // the first 65536 takes two UTF-16 units, one below it one.
  EXPECT_EQ(Check({FolderEntry{OfLength(259).name + "/", {}, true, 0}}), std::vector<std::string>{});
  EXPECT_EQ(release::InstalledPathLength("Harrowmere", "4.0.1", "d\xC3\xA9j\xC3\xA0/\xF0\x9F\x99\x82"),
            kFolder.size() + 7);

  const FolderEntry longest = OfLength(400, 'y');
  EXPECT_EQ(Check({top, OfLength(260), longest, OfLength(300)}),
            std::vector<std::string>{"3 installed paths pass 259 characters under " + kFolder + ", the longest data/" +
                                     std::string(115, 'y') + "... with 400: a program that takes no long paths, "
                                                            "the application's own among them, may not open them"});
  EXPECT_EQ(Check({OfLength(260)}).at(0).substr(0, 30), "1 installed path passes 259 ch");
  // A line end in a name is written as an escape.
  EXPECT_NE(Check({FolderEntry{"a\nb/" + std::string(300, 'z'), {}, false, 0}}).at(0).find("a\\nb/zz"),
            std::string::npos);
}

TEST(PathLengths, RefusesAnEntryPastTheSystemsLimit) {
  EXPECT_EQ(Check({OfLength(32763)}).size(), 1u);  // with "\\?\" before it, 32,767
  try {
    Check({OfLength(300), OfLength(32764)});
    FAIL() << "not refused";
  } catch (const release::Stop& stop) {
    EXPECT_EQ(stop.status(), release::kRefused);
    EXPECT_EQ(std::string(stop.what()),
              "data/" + std::string(115, 'x') + "...: its installed path " + kFolder +
                  "... would be 32764 characters long, past the 32763 that Windows opens");
  }
}
