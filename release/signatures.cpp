/*
 * Runs the osslsigncode command to verify, extract and make Windows program signatures, and uses
 * OpenSSL to read the signer's name from an extracted signature and to check a signing key against
 * its certificate. ReadSignature runs verify, then extract-signature into a temporary folder, then
 * parses the PEM PKCS #7 found there; Sign writes to a side file and renames it over the program.
 * Failing to start osslsigncode stops the command, while a failed verify only gives an invalid
 * Signature with a reason.
 */
#include "release/signatures.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "platform/escape.h"
#include "release/files.h"
#include "release/stop.h"

namespace release {

namespace fs = std::filesystem;

namespace {

const char kOsslsigncode[] = "osslsigncode";

// Puts the program name first among the arguments. A failure to start stops the command, but a
// non-zero status is returned for the caller to judge.
Ran RunOsslsigncode(std::vector<std::string> args) {
  args.insert(args.begin(), kOsslsigncode);
  Ran ran = Run(args);
  if (!ran.started) CannotRun(std::string(kOsslsigncode) + ": cannot be run: " + ran.output);
  return ran;
}

// A program's output as its lines, each without blanks at either end, and
// without the lines that hold nothing else.
std::vector<std::string> TrimmedLines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits at '\n' and trims spaces, tabs and carriage returns: " a \r\n\n b" gives "a" and "b". A
  // final newline adds no empty line, since start then reaches the end.
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string part = output.substr(start, end - start);
    const std::size_t first = part.find_first_not_of(" \t\r");
    const std::size_t last = part.find_last_not_of(" \t\r");
    if (first != std::string::npos) lines.push_back(part.substr(first, last - first + 1));
    start = end + 1;
  }
  return lines;
}

// The first line of osslsigncode's output that says what failed.
std::string FailureReason(const std::string& output) {
  // The two known messages are matched anywhere in the output before any Error line is looked for;
  // the 7 bytes of "Error: " are cut from the line that is shown.
  if (output.find("No signature found") != std::string::npos) return "it carries no signature";
  if (output.find("MISMATCH") != std::string::npos) return "its signature does not match its contents";
  for (const std::string& line : TrimmedLines(output)) {
    if (line.rfind("Error: ", 0) == 0) return "osslsigncode: " + line.substr(7);
  }
  return "osslsigncode finds its signature invalid";
}

// A program's output as one line: its lines, trimmed, joined by "; ".
std::string OneLine(const std::string& output) {
  std::string line;
  for (const std::string& part : TrimmedLines(output)) line += (line.empty() ? "" : "; ") + part;
  return line.empty() ? "osslsigncode failed" : line;
}

// Turns an OpenSSL free function into a stateless deleter, so each unique_ptr frees its object on
// every return path.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};

// The signing certificate's display name, from the signature osslsigncode
// extracted (PEM PKCS #7).
std::string SignerName(const fs::path& pem) {
  const std::string bytes = ReadFile(pem);
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>> signature(
      bio ? PEM_read_bio_PKCS7(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!signature) return {};
  // The stack holds the signature's own certificates, so only the stack is freed, with
  // sk_X509_free, after the first signer's name is read.
  STACK_OF(X509)* signers = PKCS7_get0_signers(signature.get(), nullptr, 0);
  if (signers == nullptr) return {};
  const std::string name = sk_X509_num(signers) > 0 ? DisplayName(sk_X509_value(signers, 0)) : std::string();
  sk_X509_free(signers);
  return name;
}

// One attribute of a name as UTF-8, or empty.
std::string NameEntry(X509_NAME* name, int nid) {
  // Takes the first entry of that attribute; ASN1_STRING_to_UTF8 allocates the UTF-8 copy, which
  // is freed once it is copied into the string.
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  unsigned char* utf8 = nullptr;
  const int size = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (size < 0) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(size));
  OPENSSL_free(utf8);
  return text;
}

}  // namespace

std::string DisplayName(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  // The first attribute that gives non-empty text wins, so a certificate with an organization but
  // no common name shows the organization.
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    std::string name = NameEntry(subject, nid);
    if (!name.empty()) return name;
  }
  return {};
}

Signature ReadSignature(const fs::path& file, const std::string& roots) {
  std::vector<std::string> args = {"verify", "-ignore-cdp", "-in", file.string()};
  if (!roots.empty()) args.insert(args.end(), {"-CAfile", roots});
  const Ran verified = RunOsslsigncode(args);
  Signature signature;
  if (verified.status != 0) {
    signature.reason = FailureReason(verified.output);
    return signature;
  }
  TemporaryFolder scratch;
  const fs::path pem = scratch.path() / "signature.pem";
  // A failed extraction leaves the signer empty, so the result is invalid even though verify
  // passed.
  const Ran extracted = RunOsslsigncode({"extract-signature", "-pem", "-in", file.string(), "-out", pem.string()});
  if (extracted.status == 0) signature.signer = SignerName(pem);
  if (signature.signer.empty()) {
    signature.reason = "the name of its signer cannot be read";
    return signature;
  }
  signature.valid = true;
  return signature;
}

void CheckSigningKey(const SigningKey& key) {
  const std::string certificates = ReadFile(key.certificates);
  const std::string key_bytes = ReadFile(key.key);
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> cert_bio(
      BIO_new_mem_buf(certificates.data(), static_cast<int>(certificates.size())));
  std::unique_ptr<X509, Deleter<X509, X509_free>> certificate(
      cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // Each OpenSSL read is followed by clearing the error queue, so a failed parse leaves no error
  // behind for later OpenSSL calls.
  ERR_clear_error();
  if (!certificate) CannotRun("--sign-cert " + Shown(key.certificates) + ": holds no PEM certificate");
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> key_bio(
      BIO_new_mem_buf(key_bytes.data(), static_cast<int>(key_bytes.size())));
  // No pass phrase is asked for: a key that needs one is not read.
  pem_password_cb* no_phrase = [](char*, int, int, void*) { return 0; };
  // The callback returns 0, so an encrypted key fails to read and falls to the refusal below
  // instead of prompting.
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>> private_key(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_phrase, nullptr) : nullptr);
  ERR_clear_error();
  if (!private_key) {
    CannotRun("--sign-key " + Shown(key.key) + ": holds no private key in PEM form without a pass phrase");
  }
  const bool belongs = X509_check_private_key(certificate.get(), private_key.get()) == 1;
  ERR_clear_error();
  if (!belongs) {
    char name[256] = {};
    // The subject is written into the fixed buffer, at most 255 bytes of it, and the zeroed array
    // keeps it null-terminated.
    X509_NAME_oneline(X509_get_subject_name(certificate.get()), name, sizeof name - 1);
    CannotRun("--sign-key " + Shown(key.key) + ": is not the key of the certificate \"" +
              platform::EscapeControls(name) + "\" that --sign-cert " + Shown(key.certificates) + " begins with");
  }
}

void Sign(const fs::path& file, const SigningKey& key, const std::string& shown) {
  const fs::path signed_file = file.string() + ".signed";
  std::vector<std::string> args = {"sign", "-certs", key.certificates, "-key", key.key, "-h", "sha256"};
  if (!key.timestamp.empty()) args.insert(args.end(), {"-t", key.timestamp});
  // The -time option is passed only when a signing time is set; pack sets it from its own
  // sign_time option.
  if (key.time) args.insert(args.end(), {"-time", std::to_string(*key.time)});
  args.insert(args.end(), {"-in", file.string(), "-out", signed_file.string()});
  const Ran ran = RunOsslsigncode(args);
  std::error_code error;
  if (ran.status != 0) {
    fs::remove(signed_file, error);
    CannotRun(shown + ": cannot be signed: " + platform::EscapeControls(OneLine(ran.output)));
  }
  fs::rename(signed_file, file, error);
  if (error) CannotRun(shown + ": cannot be signed: " + error.message());
}

}  // namespace release
