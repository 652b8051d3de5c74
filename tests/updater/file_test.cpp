// Copy and Exists.
#include "updater/file/file.h"

#include <gtest/gtest.h>

#include "scratch_folder.h"

namespace sc = scratch;

// Copy returns a platform::Error whose ok() is true on success.
TEST(Copy, StreamsContentOfAnySizeAndReplacesTheOldContent) {
  const std::string dir = sc::Fresh("file/copy");
  std::string big;
  // Appends "0,", "1,", "2," and so on until the text reaches 300 * 1024 = 307200 bytes.
  for (int i = 0; big.size() < 300 * 1024; ++i) big += std::to_string(i) + ",";  // several buffers' worth
  sc::Put(dir + "\\big", big);
  sc::Put(dir + "\\empty", "");
  sc::Put(dir + "\\short", "new");
  sc::Put(dir + "\\dst", "a much longer old content");
  EXPECT_TRUE(updater::Copy(dir + "\\big", dir + "\\big.copy").ok());
  EXPECT_EQ(sc::Get(dir + "\\big.copy"), big);
  EXPECT_TRUE(updater::Copy(dir + "\\empty", dir + "\\empty.copy").ok());
  EXPECT_EQ(sc::Get(dir + "\\empty.copy"), "");
  EXPECT_TRUE(updater::Copy(dir + "\\short", dir + "\\dst").ok());
  EXPECT_EQ(sc::Get(dir + "\\dst"), "new");  // truncated, not appended to
  // A writable source leaves the destination writable; only read-only is carried over, as the next
  // test shows.
  EXPECT_FALSE(sc::IsReadOnly(dir + "\\dst"));
}

TEST(Copy, FailuresLeaveNothingBehindOrTheDestinationAsItWas) {
  const std::string dir = sc::Fresh("file/copy-fail");
  sc::Put(dir + "\\src", "content");
  sc::MakeFolder(dir + "\\folder");
  sc::Put(dir + "\\folder\\inside", "x");

  // A truthy Error means the copy failed; a missing source must not leave an empty destination
  // behind.
  EXPECT_TRUE(updater::Copy(dir + "\\missing", dir + "\\dst"));
  EXPECT_FALSE(sc::Present(dir + "\\dst"));
  // Copy does not create a missing parent folder.
  EXPECT_TRUE(updater::Copy(dir + "\\src", dir + "\\no-such-folder\\dst"));
  EXPECT_FALSE(sc::Present(dir + "\\no-such-folder"));
  // A destination that is a folder is refused, and its contents stay as they were.
  EXPECT_TRUE(updater::Copy(dir + "\\src", dir + "\\folder"));
  EXPECT_EQ(sc::Get(dir + "\\folder\\inside"), "x");

  sc::Put(dir + "\\running.exe", "program");
  {
    // The destination is held with read sharing only, so Copy cannot open it for writing while
    // this handle lives.
    sc::Held held(dir + "\\running.exe", GENERIC_READ, FILE_SHARE_READ);  // no write sharing
    const platform::Error err = updater::Copy(dir + "\\src", dir + "\\running.exe");
    ASSERT_TRUE(err);
    // The error text names the destination that could not be opened.
    EXPECT_NE(err.text().find(dir + "\\running.exe"), std::string::npos) << err.text();
  }
  // The held handle is closed at the end of the block above, so the original content can be read
  // back here.
  EXPECT_EQ(sc::Get(dir + "\\running.exe"), "program");
}

TEST(Copy, CarriesTheReadOnlyStateSoALaterCopyOntoItFails) {
  const std::string dir = sc::Fresh("file/copy-ro");
  sc::Put(dir + "\\src", "first");
  sc::SetReadOnly(dir + "\\src");
  ASSERT_TRUE(updater::Copy(dir + "\\src", dir + "\\dst").ok());
  EXPECT_TRUE(sc::IsReadOnly(dir + "\\dst"));
  EXPECT_EQ(sc::Get(dir + "\\dst"), "first");
  sc::Put(dir + "\\other", "second");
  // Wine run by the superuser lets a read-only file be written; Windows does not.
  HANDLE probe = CreateFileW(sc::Wide(dir + "\\dst").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  // INVALID_HANDLE_VALUE shows that opening a read-only file for writing is refused on this
  // system.
  const bool read_only_honoured = probe == INVALID_HANDLE_VALUE;
  if (!read_only_honoured) CloseHandle(probe);
  if (read_only_honoured) {
    // Copying onto the read-only copy fails and keeps its earlier content.
    EXPECT_TRUE(updater::Copy(dir + "\\other", dir + "\\dst"));
    EXPECT_EQ(sc::Get(dir + "\\dst"), "first");
  }
}

TEST(Copy, ReadsWhatAnotherWriterHasWrittenSoFar) {
  const std::string dir = sc::Fresh("file/copy-shared");
  // Another handle writes with read and write sharing; Copy succeeding shows it opens the source
  // with sharing that tolerates an open writer, and it sees the bytes written so far.
  sc::Held writer(dir + "\\script.vbs", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  writer.Write("line one\n");
  ASSERT_TRUE(updater::Copy(dir + "\\script.vbs", dir + "\\copy.vbs").ok());
  EXPECT_EQ(sc::Get(dir + "\\copy.vbs"), "line one\n");
}

// Exists is true for folders as well as files.
TEST(Exists, TrueForFilesAndFoldersFalseForEveryFailure) {
  const std::string dir = sc::Fresh("file/exists");
  sc::Put(dir + "\\f", "x");
  EXPECT_TRUE(updater::Exists(dir + "\\f"));
  EXPECT_TRUE(updater::Exists(dir));
  // The failing cases are a missing name, an empty path, a path below a plain file, an entry
  // inside a dangling link, and a name with characters Windows refuses.
  for (const std::string& path : {dir + "\\missing", std::string(), dir + "\\f\\below", sc::Linked("stat") + "\\dangling",
                                  std::string("Z:\\bad<name>")}) {
    EXPECT_FALSE(updater::Exists(path)) << path;
  }
}
