// ExtractArchive over hostile and odd archives built by the tests.
#include "updater/archive/archive.h"
#include "updater/archive/entry_name.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/error.h"
#include "platform/path.h"
#include "scratch_folder.h"
#include "zip_builder.h"

namespace sc = scratch;
namespace zb = zip_builder;

namespace {

// One table row: the archive's bytes, the expected failure text, and the state the destination
// must be in afterwards.
struct Case {
  std::string what;
  std::string archive;                         // the bytes of the archive file
  std::string error;                           // a text the failure holds; empty for success
  std::map<std::string, std::string> files;    // relative path -> content, afterwards
  std::vector<std::string> absent;             // relative paths that must not exist
  std::vector<std::string> folders;            // relative paths that must be folders
};

// The specs are moved, in order, into a builder from the by-value vector; zip64 is passed straight
// to Bytes.
std::string Zip(std::vector<zb::Spec> specs, bool zip64 = false) {
  zb::Builder b;
  for (zb::Spec& s : specs) b.Add(std::move(s));
  return b.Bytes(zip64);
}

// Beyond the per-case lists, every case checks two things: stale.txt, planted before extraction,
// must be gone, so the destination is emptied even when extraction then fails; and dir\x must not
// exist, catching any refused name such as "../x" that would have landed beside out.
void Check(const Case& c, const std::string& dir) {
  const std::string out = dir + "\\out";
  for (const auto& [rel, content] : c.files) {
    EXPECT_EQ(sc::Get(out + "\\" + rel), content) << c.what << ": " << rel;
    EXPECT_FALSE(sc::IsReadOnly(out + "\\" + rel)) << c.what << ": " << rel;
  }
  for (const std::string& rel : c.absent) EXPECT_FALSE(sc::Present(out + "\\" + rel)) << c.what << ": " << rel;
  for (const std::string& rel : c.folders) EXPECT_TRUE(sc::IsFolder(out + "\\" + rel)) << c.what << ": " << rel;
  EXPECT_FALSE(sc::Present(out + "\\stale.txt")) << c.what << ": the destination was not emptied";
  EXPECT_FALSE(sc::Present(dir + "\\x")) << c.what << ": something landed outside";
}

// Each case gets its own folder under archive/<group>/<index>, so no case sees another's output;
// out is made, stale.txt planted and the archive written before extraction runs.
void RunCases(const std::vector<Case>& cases, const std::string& group) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string dir = sc::Fresh("archive/" + group + "/" + std::to_string(i));
    sc::MakeFolder(dir + "\\out");
    sc::Put(dir + "\\out\\stale.txt", "from before");
    sc::Put(dir + "\\archive.zip", c.archive);
    // A new ExtractManager per case, so nothing carries over between cases.
    const platform::Error err = updater::ExtractManager().ExtractArchive(dir + "\\archive.zip", dir + "\\out");
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << c.what << ": " << err.text();
    } else {
      // A failing case needs an error whose text holds c.error anywhere, so "open " matches any
      // failure to open a path.
      EXPECT_TRUE(err) << c.what;
      EXPECT_NE(err.text().find(c.error), std::string::npos) << c.what << ": " << err.text();
    }
    Check(c, dir);
    // The archive file must come out byte for byte unchanged.
    EXPECT_EQ(sc::Get(dir + "\\archive.zip"), c.archive) << c.what << ": the archive was changed";
  }
}

}  // namespace

TEST(ExtractArchive, WritesEntriesInStoredOrderWithTheFolderRules) {
  zb::Spec link = zb::File("link", "target/of/link", 0);
  // Octal 0120777 is a Unix symbolic-link mode; Unix modes sit in the high 16 bits of the external
  // attributes, hence the shift by 16.
  link.external = 0120777u << 16;
  zb::Spec unix_read_only = zb::File("ro-unix.txt", "r");
  // 0100444 is a regular Unix file with only read permissions; the case expects it to come out
  // writable.
  unix_read_only.external = 0100444u << 16;
  zb::Spec dos_read_only = zb::File("ro-dos.txt", "r");
  dos_read_only.creator = zb::kFat;
  // With a FAT creator the low byte holds DOS attributes, and 0x01 is read-only.
  dos_read_only.external = 0x01;
  zb::Spec described = zb::File("described.txt", "with a data descriptor");
  described.descriptor = true;
  // No trailing slash, but an NTFS creator with the directory attribute 0x10: the case expects a
  // folder, so dos-folder/in.txt can be written into it.
  zb::Spec dos_folder = zb::File("dos-folder", "", 0);
  dos_folder.creator = zb::kNtfs;
  dos_folder.external = 0x10;

  // Among the expectations: "a/../b.txt" lands at b.txt and leaves no folder a; "d.txt", "d.txt"
  // and "D.TXT" all write one file, so the last content wins; the last three cases fail with an
  // open error while keeping what came before.
  RunCases({
          {"empty archive", Zip({}), "", {}, {}, {}},
          {"nested folders, then files in them",
           Zip({zb::Folder("a/b/c/"), zb::File("a/b/c/f.txt", "deep"), zb::File("a/f.txt", "mid"),
                zb::File("top.txt", "top", 0)}),
           "",
           {{"a\\b\\c\\f.txt", "deep"}, {"a\\f.txt", "mid"}, {"top.txt", "top"}},
           {},
           {"a\\b\\c"}},
          {"a folder by its attributes alone", Zip({dos_folder, zb::File("dos-folder/in.txt", "in")}), "",
           {{"dos-folder\\in.txt", "in"}}, {}, {}},
          {"dot segments resolve inside", Zip({zb::File("a/../b.txt", "b"), zb::Folder("./")}), "", {{"b.txt", "b"}},
           {"a"}, {}},
          {"a trailing backslash makes no folder", Zip({zb::File("name\\", "plain")}), "", {{"name", "plain"}}, {},
           {}},
          {"duplicates and case twins: the last one wins",
           Zip({zb::File("d.txt", "first"), zb::File("d.txt", "second"), zb::File("D.TXT", "third")}), "",
           {{"d.txt", "third"}}, {}, {}},
          {"symbolic links become plain files", Zip({link}), "", {{"link", "target/of/link"}}, {}, {}},
          {"read-only entries come out writable", Zip({unix_read_only, dos_read_only}), "",
           {{"ro-unix.txt", "r"}, {"ro-dos.txt", "r"}}, {}, {}},
          {"zip64", Zip({zb::Folder("z/"), zb::File("z/f.txt", "sixty-four")}, true), "", {{"z\\f.txt", "sixty-four"}},
           {}, {}},
          {"data descriptor", Zip({described}), "", {{"described.txt", "with a data descriptor"}}, {}, {}},
          {"a folder entry over an earlier file is ignored; files below it fail",
           Zip({zb::File("f", "file"), zb::Folder("f/"), zb::File("f/g", "g")}), "open ", {{"f", "file"}}, {}, {}},
          {"a file entry over an earlier folder fails", Zip({zb::Folder("d/"), zb::File("d", "x")}), "open ", {},
           {}, {"d"}},
          {"a file entry naming the destination fails", Zip({zb::File("a/..", "x")}), "open ", {}, {}, {}},
      },
      "good");
}

// Each bad entry sits between first.txt and after.txt, showing that earlier entries stay and later
// ones are never written.
TEST(ExtractArchive, StopsAtTheFirstBadEntryKeepingWhatCameBefore) {
  const std::string data(20000, 'q');
  zb::Spec bad_crc = zb::File("bad-crc.bin", data);
  // A recorded checksum of 1 in place of the real one: the file is still written whole and only
  // then does the checksum error come.
  bad_crc.crc = 1;
  zb::Spec long_size = zb::File("long.bin", data);
  // A recorded size ten bytes longer than the data: all 20000 bytes come out, then "unexpected
  // EOF".
  long_size.size = data.size() + 10;
  zb::Spec short_size = zb::File("short.bin", data, 0);
  // A recorded size of 100: only the first 100 bytes come out, then "unexpected EOF".
  short_size.size = 100;
  const zb::Spec first = zb::File("first.txt", "1");
  const zb::Spec after = zb::File("after.txt", "never");

  std::vector<Case> cases;
  // Names that climb out, are rooted, or carry a drive letter, with or without a separator, are
  // each refused.
  for (const char* name : {"../x", "/x", "\\x", "C:x", "c:/x", "sub/../../x"}) {
    cases.push_back({std::string("refused name ") + name, Zip({first, zb::File(name, "x"), after}), "refused",
                     {{"first.txt", "1"}}, {"after.txt"}, {}});
  }
  cases.push_back({"refused folder name", Zip({first, zb::Folder("../x/"), after}), "refused", {{"first.txt", "1"}},
                   {"after.txt"}, {}});
  // sub must also be absent, so the name is refused before its parent folder is made.
  cases.push_back({"refused device name", Zip({first, zb::File("sub/NUL.txt", "x")}), "refused",
                   {{"first.txt", "1"}}, {"sub"}, {}});
  // The message shows the name's control characters escaped, so it stays one line.
  cases.push_back({"refused control characters",
                   Zip({first, zb::File("a\n2026/12/15 10:00:00 forged\r\t\x7F.txt", "x"), after}),
                   "archive entry \"a\\n2026/12/15 10:00:00 forged\\r\\t\\x7F.txt\" is refused",
                   {{"first.txt", "1"}}, {"after.txt"}, {}});
  // Extraction makes no parent folders for files, so sub/f.txt fails to open and sub never
  // appears.
  cases.push_back({"files without their folder entry", Zip({first, zb::File("sub/f.txt", "f"), after}), "open ",
                   {{"first.txt", "1"}}, {"sub", "after.txt"}, {}});
  // Without a folder entry ahead of it, the file still fails to open; the later folder entry is
  // never reached.
  cases.push_back({"a folder entry after its files", Zip({zb::File("sub/f.txt", "f"), zb::Folder("sub/")}), "open ",
                   {}, {"sub"}, {}});
  cases.push_back({"crc mismatch: written whole, then the failure", Zip({first, bad_crc, after}),
                   "zip: checksum error", {{"first.txt", "1"}, {"bad-crc.bin", data}}, {"after.txt"}, {}});
  cases.push_back({"more bytes than recorded", Zip({short_size}), "unexpected EOF",
                   {{"short.bin", data.substr(0, 100)}}, {}, {}});
  cases.push_back({"fewer bytes than recorded", Zip({long_size}), "unexpected EOF", {{"long.bin", data}}, {}, {}});
  cases.push_back({"method 12", Zip({first, zb::File("bzip2.bin", "x", 12), after}),
                   "zip: unsupported compression algorithm", {{"first.txt", "1"}}, {"bzip2.bin", "after.txt"}, {}});
  // An empty file and a non-zip file both fail before anything is written.
  cases.push_back({"zero-byte file", "", "zip: not a valid zip file", {}, {}, {}});
  cases.push_back({"no archive", "MZ this is a program, not an archive", "zip: not a valid zip file", {}, {}, {}});
  RunCases(cases, "bad");
}

TEST(ExtractArchive, DestinationAndArchiveFailures) {
  const std::string dir = sc::Fresh("archive/destination");
  sc::Put(dir + "\\archive.zip", Zip({zb::File("f.txt", "f")}));
  sc::Put(dir + "\\a-file", "keep");
  // A destination that is a file fails, and the file keeps its content.
  const platform::Error onto_file = updater::ExtractManager().ExtractArchive(dir + "\\archive.zip", dir + "\\a-file");
  EXPECT_TRUE(onto_file);
  EXPECT_EQ(sc::Get(dir + "\\a-file"), "keep");

  const platform::Error missing = updater::ExtractManager().ExtractArchive(dir + "\\missing.zip", dir + "\\new\\out");
  ASSERT_TRUE(missing);
  // rfind with position 0 returning 0 means the text starts with this prefix.
  EXPECT_EQ(missing.text().rfind("open " + dir + "\\missing.zip: ", 0), 0u) << missing.text();
  EXPECT_TRUE(sc::IsFolder(dir + "\\new\\out"));  // made before the archive was opened

  // Missing parent folders of the destination are made.
  EXPECT_TRUE(updater::ExtractManager().ExtractArchive(dir + "\\archive.zip", dir + "\\made\\with\\parents").ok());
  EXPECT_EQ(sc::Get(dir + "\\made\\with\\parents\\f.txt"), "f");

  const std::string linked = sc::Linked("directory");
  // Extracting through a link fails, and the content outside the link is left alone.
  EXPECT_TRUE(updater::ExtractManager().ExtractArchive(dir + "\\archive.zip", linked + "\\link"));
  EXPECT_EQ(sc::Get(linked + "\\outside\\keep.txt"), "keep");
}

// RefusedEntryName gets the raw name, its output path joined onto dst, and dst itself; it returns
// "" to accept and a non-empty reason to refuse.
TEST(EntryNameRule, RefusesNamesThatLeaveTheDestinationOrMeanSomethingToWindows) {
  const std::string dst = "C:\\Apps\\2.0.1";
  // Refused: escapes, UNC and drive forms, device names with any extension or a trailing space,
  // superscript-digit COM and LPT names, CONIN$ and CONOUT$, ':' and other reserved characters,
  // control characters, and segments ending in a dot or space.
  const char* refused[] = {
      "../x", "/x", "\\x", "\\\\server\\share\\x", "C:x", "z:\\x", "a/../../x", "..",
      "CON", "con.txt", "sub/Nul", "aux .log", "COM1", "com9.dll", "LPT1.x.y", "lpt5/x", "PRN.",
      "a:b", "file.txt:stream", "x<y", "x>y", "say\"", "a|b", "what?", "star*", "ctl\x01", "tab\there",
      "trail.", "trail ", "dir./x", "dir /x", "...",
      "COM¹", "com².txt", "Lpt³ .log", "sub/LPT¹/x", "CONIN$", "conout$.txt", "Conin$ .x.y",
  };
  for (const char* name : refused) {
    const std::string output = platform::path::Join(dst, name);
    EXPECT_NE(updater::RefusedEntryName(name, output, dst), "") << name;
  }
  // Accepted: names that only resemble device names (COM10, LPT0, CONSOLE), names resolving to dst
  // itself ("", "./"), and a trailing backslash, which is kept as part of the name.
  const char* accepted[] = {
      "bin/tool.dll", "a/../b.txt", "docs/", "./", "", "COM10", "CONSOLE", "con-x.txt", "LPT0", "COM",
      "x.y.z", ".hidden", "a/./b", "naïve/ü.txt", "name\\",
      "COM¹¹", "LPT⁴", "COM°", "CONIN", "CONOUT$x", "CON$",
  };
  for (const char* name : accepted) {
    const std::string output = platform::path::Join(dst, name);
    EXPECT_EQ(updater::RefusedEntryName(name, output, dst), "") << name;
  }
  // ASCII letters compare without regard to case, every other character exactly.
  EXPECT_EQ(updater::RefusedEntryName("x", "c:\\APPS\\2.0.1\\x", dst), "");
  // "Ä" and "ä" differ because only ASCII letters fold, so this output is not under the
  // destination.
  EXPECT_NE(updater::RefusedEntryName("../ÄPPS/x", "C:\\äpps\\x", "C:\\ÄPPS"), "");
  // A shared text prefix is not enough; 2.0.1-old lies beside 2.0.1, not inside it.
  EXPECT_NE(updater::RefusedEntryName("../2.0.1-old/x", "C:\\Apps\\2.0.1-old\\x", dst), "");
  // A destination ending in a separator, as a drive root does, still contains its children.
  EXPECT_EQ(updater::RefusedEntryName("x", "C:\\x", "C:\\"), "");
}
