/*
 * Computes SHA-256 through OpenSSL's EVP interface and writes it as lower-case hexadecimal. Hasher
 * owns one digest context, fed by Add and finished once by Hex. The two public functions differ
 * only in whether the bytes come at once or from the file in pieces. Any OpenSSL failure stops the
 * command.
 */
#include "release/digest.h"

#include <openssl/evp.h>

#include <memory>

#include "release/files.h"
#include "release/stop.h"

namespace release {

namespace {

class Hasher {
 public:
  Hasher() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) CannotRun("SHA-256: cannot start");
  }
  void Add(const void* bytes, std::size_t size) {
    if (EVP_DigestUpdate(context_.get(), bytes, size) != 1) CannotRun("SHA-256: cannot hash");
  }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &size) != 1) CannotRun("SHA-256: cannot finish");
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    // Each byte becomes two digits, high nibble first, so a 32-byte digest gives 64 characters.
    for (unsigned int i = 0; i < size; ++i) {
      text += kHex[digest[i] >> 4];
      text += kHex[digest[i] & 15];
    }
    return text;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

}  // namespace

std::string Sha256(std::string_view bytes) {
  Hasher hasher;
  hasher.Add(bytes.data(), bytes.size());
  return hasher.Hex();
}

std::string Sha256OfFile(const std::filesystem::path& file) {
  Hasher hasher;
  ReadFileInPieces(file, [&](const char* bytes, std::size_t size) { hasher.Add(bytes, size); });
  return hasher.Hex();
}

}  // namespace release
