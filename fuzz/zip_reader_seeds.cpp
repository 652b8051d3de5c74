// Writes the seed corpus of the ZIP reader's fuzz target: small archives
// with stored, deflated, described and ZIP64 entries, folders and a comment.
#include <cstdio>
#include <string>

#include "zip_builder.h"

namespace zb = zip_builder;

namespace {

void Write(const std::string& folder, const std::string& name, const std::string& bytes) {
  const std::string path = folder + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    return;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of some text\n";

  zb::Spec described = zb::File("described.txt", text);
  described.descriptor = true;
  zb::Spec dos = zb::File("dos/readonly.txt", "r", 0);
  dos.creator = zb::kFat;
  dos.external = 0x01;

  Write(out, "empty.zip", zb::Builder().Bytes());
  Write(out, "stored.zip", zb::Builder().Add(zb::File("a.txt", "hello", 0)).Bytes());
  Write(out, "deflated.zip", zb::Builder().Add(zb::Folder("dir/")).Add(zb::File("dir/t.txt", text)).Bytes());
  Write(out, "described.zip", zb::Builder().Add(described).Add(dos).Bytes(false, "comment"));
  // Inflate takes its five bytes before the entry's 21 bytes are all out.
  Write(out, "short-stream.zip", zb::Builder().Add(zb::File("x.txt", std::string(21, 'x'))).Bytes());
  Write(out, "zip64.zip", zb::Builder().Add(zb::File("z.txt", text)).Add(zb::File("s", "x", 0)).Bytes(true));
  return 0;
}
