// The append-only log file writer.
#include <gtest/gtest.h>

#include "platform/error.h"
#include "updater/io/io.h"
#include "windows_test_support.h"

namespace ts = test_support;

TEST(FileWriter, AppendsToWhatIsThereInCallOrder) {
  const std::string file = ts::FreshFolder("io\\append") + "\\log.txt";
  ts::WriteFile(file, "earlier line\n");
  // Two writers open the same file at once; neither truncates it, and both append.
  const updater::FileWriter first = updater::CreateWriterToFile(file);
  const updater::FileWriter second = updater::CreateWriterToFile(file);  // another writer of the same day
  // Write returns the count of bytes written, 5 for "one\r\n", paired with an Error.
  EXPECT_EQ(first.Write("one\r\n").first, 5u);
  EXPECT_TRUE(second.Write("two\n").second.ok());
  EXPECT_TRUE(first.Write("three").second.ok());
  EXPECT_EQ(ts::ReadFile(file), "earlier line\none\r\ntwo\nthree");  // unbuffered: there already
  EXPECT_TRUE(first.Close().ok());
  EXPECT_TRUE(second.Close().ok());
}

// Writes after Close report an Error instead of throwing.
TEST(FileWriter, AfterCloseWriteAndCloseFailWithoutRaising) {
  const std::string file = ts::FreshFolder("io\\closed") + "\\log.txt";
  const updater::FileWriter writer = updater::CreateWriterToFile(file);
  // Creating the writer makes the file even before anything is written.
  EXPECT_EQ(ts::ReadFile(file), "");  // created empty
  // The copy shares the open file with `writer`, so closing either one closes it for both.
  const updater::FileWriter copy = writer;
  EXPECT_TRUE(copy.Close().ok());
  // A truthy Error is the failure; "late" never reaches the file.
  EXPECT_TRUE(writer.Write("late").second);  // a copy's Close closed it for all
  EXPECT_TRUE(writer.Close());
  EXPECT_EQ(ts::ReadFile(file), "");
}

// Opening failures throw platform::Failure instead of returning an Error.
TEST(FileWriter, OpenFailuresAreRaisedAndCreateNothing) {
  const std::string dir = ts::FreshFolder("io\\fail");
  // A missing parent folder, a path that is a folder, and an empty path all fail to open.
  for (const std::string& bad : {dir + "\\missing\\log.txt", dir, std::string()}) {
    EXPECT_THROW(updater::CreateWriterToFile(bad), platform::Failure) << bad;
  }
  // The failed open does not create the missing parent folder.
  EXPECT_FALSE(ts::FileExists(dir + "\\missing"));
}
