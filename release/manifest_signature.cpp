/*
 * Makes and judges the manifest's detached CMS signature with OpenSSL. SignManifest signs the
 * manifest's exact bytes with SHA-256; it carries the signer's certificate, the rest of the PEM
 * file and a signing-time attribute set from the given time. SignManifestCommand first runs
 * CheckSignableManifest, then settles the time with SigningTime and writes the DER beside the
 * manifest. JudgeManifestSignature runs Verify, which checks the structure, the digest, the
 * signature value and the chain, and which fills in the signer and signing time. Only if Verify
 * passes does it apply the updater's judgeManifestSigner. OpenSSL objects live in unique_ptr
 * aliases whose deleters call OpenSSL's free functions.
 */
#include "release/manifest_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <iostream>

#include "release/commands.h"
#include "release/files.h"
#include "release/stop.h"
#include "updater/updater/manifest_decoder.h"
#include "updater/updater/signature_rule.h"

namespace release {

namespace {

// Adapts an OpenSSL free function to unique_ptr through a template argument, so the deleter holds
// no state.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Frees every certificate on the stack as well as the stack itself; sk_X509_free alone would free
// only the stack.
void FreeCertificates(STACK_OF(X509) * certificates) { sk_X509_pop_free(certificates, X509_free); }
using Certificates = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertificates>>;

// BIO_new_mem_buf reads the string's bytes in place. The string must therefore outlive the BIO,
// which is why each caller keeps it in a named local.
Bio MemoryOf(const std::string& bytes) { return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()))); }

// OpenSSL's last error as text, emptying its queue.
std::string OpensslReason() {
  // Takes the text of the earliest queued error, then clears the rest so that it does not colour a
  // later failure.
  unsigned long code = ERR_get_error();
  std::string reason;
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason = text;
  }
  ERR_clear_error();
  return reason.empty() ? "OpenSSL gives no reason" : reason;
}

// Every certificate of a PEM file, in its order.
Certificates ReadCertificates(const std::string& file) {
  const std::string bytes = ReadFile(file);
  Bio bio = MemoryOf(bytes);
  Certificates all(sk_X509_new_null());
  // Reads until PEM_read_bio_X509 fails, either at the end of the data or at the first block that
  // is no certificate. The stack owns each certificate pushed onto it.
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    sk_X509_push(all.get(), certificate);
  }
  ERR_clear_error();  // the end of the file
  // A file with no readable certificate stops the command, for example one holding only a private
  // key.
  if (sk_X509_num(all.get()) == 0) CannotRun(file + ": holds no PEM certificate");
  return all;
}

// The signing-time attribute, in seconds since 1970; none without one.
std::optional<std::int64_t> SignedTime(CMS_SignerInfo* signer) {
  const int index = CMS_signed_get_attr_by_NID(signer, NID_pkcs9_signingTime, -1);
  if (index < 0) return std::nullopt;
  X509_ATTRIBUTE* attribute = CMS_signed_get_attr(signer, index);
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
  // A value of any other type counts as no signing time rather than as an error.
  if (value == nullptr || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME)) {
    return std::nullopt;
  }
  std::tm tm{};
  if (ASN1_TIME_to_tm(reinterpret_cast<const ASN1_TIME*>(value->value.asn1_string), &tm) != 1) return std::nullopt;
  // timegm reads the broken-down time as UTC, which is how the attribute's time is expressed.
  return static_cast<std::int64_t>(timegm(&tm));
}

platform::Error Refused(const std::string& reason) { return platform::Error::Failed(reason); }

// The signature's own checks, before the updater's rule: what crypt32 and
// the updater's comparison of the digest refuse.
platform::Error Verify(const ManifestSignatureCheck& c, ManifestSignatureVerdict& verdict) {
  if (!c.signature) return Refused("there is no signature file");
  const std::string& signature = *c.signature;
  // An oversized signature is refused before any DER is parsed.
  if (signature.size() > updater::kMaxManifestSignatureBytes) {
    return Refused("the body is longer than " + std::to_string(updater::kMaxManifestSignatureBytes) +
                   " bytes, which no manifest signature is; the rest was not read");
  }
  Bio in = MemoryOf(signature);
  Cms cms(d2i_CMS_bio(in.get(), nullptr));
  if (!cms) return Refused("it is no CMS signature: " + OpensslReason());
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return Refused("it is no CMS signed-data signature");
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  const int count = signers == nullptr ? 0 : sk_CMS_SignerInfo_num(signers);
  // Exactly one SignerInfo is allowed. A signature with zero or two signers is refused, and the
  // message shows the count.
  if (count != 1) return Refused("it has " + std::to_string(count) + " signers, not one");
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
  X509_ALGOR* digest = nullptr;
  CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, nullptr);
  const ASN1_OBJECT* digest_oid = nullptr;
  X509_ALGOR_get0(&digest_oid, nullptr, nullptr, digest);
  // Checks the signer's digest algorithm by its NID. Any other algorithm is named by its dotted
  // OID, because the 1 asks OBJ_obj2txt for numeric form.
  if (OBJ_obj2nid(digest_oid) != NID_sha256) {
    char oid[80];
    OBJ_obj2txt(oid, sizeof oid, digest_oid, 1);
    return Refused("its digest algorithm " + std::string(oid) + " is not SHA-256");
  }
  if (CMS_signed_get_attr_by_NID(signer, NID_pkcs9_messageDigest, -1) < 0) {
    return Refused("it carries no messageDigest signed attribute");
  }
  // The signature over the manifest's bytes, before its certificates.
  Bio content = MemoryOf(c.manifest);
  // There is no store here, and CMS_NO_SIGNER_CERT_VERIFY is set, so this checks only the
  // signature value over the bytes and that the signer's certificate is present. The chain is
  // checked below. CMS_BINARY leaves line endings untouched, so the digest covers the exact bytes.
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                 CMS_BINARY | CMS_DETACHED | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    // The reason is read from the last queued error before OpensslReason empties the queue.
    const int reason = ERR_GET_REASON(ERR_peek_last_error());
    const std::string text = OpensslReason();
    if (reason == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND) return Refused("it does not carry its signer's certificate");
    if (reason == CMS_R_VERIFICATION_FAILURE) return Refused("its signature value does not verify");
    return Refused("it is not over these bytes (" + text + ")");
  }
  // Freeing only the stack leaves the certificate in place, since the CMS structure still holds it
  // while cms lives.
  STACK_OF(X509)* signer_certificates = CMS_get0_signers(cms.get());
  X509* certificate = signer_certificates == nullptr ? nullptr : sk_X509_value(signer_certificates, 0);
  sk_X509_free(signer_certificates);
  if (certificate == nullptr) return Refused("it does not carry its signer's certificate");
  // Without an extended key usage extension, X509_get_extended_key_usage would report every usage.
  // That is why the extension's presence is required first.
  if (!(X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE)) {
    return Refused("the signing certificate names no usage, so not code signing");
  }
  if (!(X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN)) {
    return Refused("the signing certificate is not for code signing");
  }

  // Its chain to one of the roots, through the certificates it carries.
  Store store(X509_STORE_new());
  // Without --ca-file, OpenSSL's default locations are loaded. Roots that cannot be read stop the
  // tool through CannotRun rather than refusing the signature.
  const int loaded = c.roots.empty() ? X509_STORE_set_default_paths(store.get())
                                     : X509_STORE_load_file(store.get(), c.roots.c_str());
  if (loaded != 1) CannotRun((c.roots.empty() ? "the system's roots" : c.roots) + ": cannot be read: " + OpensslReason());
  StoreContext context(X509_STORE_CTX_new());
  // The certificates the signature carries serve only as untrusted intermediates; the store's
  // roots are the trust anchors.
  Certificates carried(CMS_get1_certs(cms.get()));
  X509_STORE_CTX_init(context.get(), store.get(), certificate, carried.get());
  // With purpose ANY, the chain check adds no usage test of its own. Code signing was already
  // tested above.
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(context.get()) != 1) {
    const std::string why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
    ERR_clear_error();
    return Refused("the signing certificate does not lead to a trusted root (" + why + ")");
  }
  verdict.signer = DisplayName(certificate);
  verdict.signing_time = SignedTime(signer);
  // Refused after a verified chain when DisplayName gives empty text. Here the signer and signing
  // time have already been written to the verdict.
  if (verdict.signer.empty()) return Refused("the signing certificate has no name");
  return platform::Error();
}

}  // namespace

// Appends ".p7s" to the whole name, so "autoupdate_package.json" becomes
// "autoupdate_package.json.p7s" instead of having its extension replaced.
std::filesystem::path ManifestSignaturePath(const std::filesystem::path& manifest) {
  return manifest.string() + ".p7s";
}

std::int64_t SigningTime(const std::optional<std::string>& option) {
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  // A given option wins even when it is empty, in which case it is refused below.
  // SOURCE_DATE_EPOCH counts only when it is set and non-empty.
  const std::optional<std::string> text = option ? option : (epoch && *epoch ? std::optional<std::string>(epoch)
                                                                             : std::nullopt);
  if (!text) return static_cast<std::int64_t>(std::time(nullptr));
  const std::string shown = option ? "--sign-time" : "SOURCE_DATE_EPOCH";
  errno = 0;
  char* end = nullptr;
  const long long seconds = std::strtoll(text->c_str(), &end, 10);
  // strtoll would skip a leading blank and accept a sign, so those first characters are refused
  // separately. For example, "12x" fails on *end, twenty nines fail on errno, "-1" fails on the
  // sign test, and "+5" and " 5" fail on their first character.
  if (text->empty() || *end != '\0' || errno != 0 || seconds < 0 || (*text)[0] == '+' || (*text)[0] == ' ') {
    CannotRun(shown + " \"" + *text + "\": not a number of seconds since 1970");
  }
  return seconds;
}

std::string SignManifest(const std::string& manifest, const SigningKey& key, std::int64_t time) {
  // The first certificate in the file is the signer, and the key must belong to it.
  Certificates certificates = ReadCertificates(key.certificates);
  const std::string key_bytes = ReadFile(key.key);
  Bio key_bio = MemoryOf(key_bytes);
  Key private_key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!private_key) CannotRun(key.key + ": holds no PEM private key: " + OpensslReason());
  // Shifting removes the signer from the stack. The rest go into CMS_sign as extra certificates,
  // while CMS_add1_signer adds the signer's own certificate.
  Certificate signer(sk_X509_shift(certificates.get()));
  if (X509_check_private_key(signer.get(), private_key.get()) != 1) {
    CannotRun(key.key + ": is not the key of the first certificate of " + key.certificates);
  }
  // CMS_PARTIAL lets the signer and signing time be added before CMS_final. CMS_NOSMIMECAP omits
  // the capabilities attribute, leaving content type, signing time and message digest.
  // CMS_DETACHED keeps the manifest out of the signature.
  const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
  Cms cms(CMS_sign(nullptr, nullptr, certificates.get(), nullptr, flags));
  if (!cms) CannotRun("the manifest cannot be signed: " + OpensslReason());
  CMS_SignerInfo* info = CMS_add1_signer(cms.get(), signer.get(), private_key.get(), EVP_sha256(), flags);
  if (info == nullptr) CannotRun("the manifest cannot be signed by " + key.certificates + ": " + OpensslReason());
  // With signingTime already present, OpenSSL adds none from the clock, so the signature carries
  // `time`.
  std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>> signing_time(
      ASN1_TIME_set(nullptr, static_cast<time_t>(time)));
  if (!signing_time ||
      CMS_signed_add1_attr_by_NID(info, NID_pkcs9_signingTime, signing_time->type, signing_time.get(), -1) != 1) {
    CannotRun("the manifest's signing time cannot be set: " + OpensslReason());
  }
  Bio content = MemoryOf(manifest);
  // CMS_final reads the manifest through the content BIO to compute the digest and the signature.
  if (CMS_final(cms.get(), content.get(), nullptr, flags) != 1) {
    CannotRun("the manifest cannot be signed: " + OpensslReason());
  }
  Bio out(BIO_new(BIO_s_mem()));
  if (i2d_CMS_bio(out.get(), cms.get()) != 1) CannotRun("the manifest's signature cannot be written: " + OpensslReason());
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  // The bytes are copied into the string before out frees its buffer.
  return std::string(data, static_cast<std::size_t>(size));
}

void CheckSignableManifest(const std::string& manifest, const std::string& shown) {
  auto [decoded, error] = updater::DecodeManifest(manifest);
  // Quotes the decoder's error text in the refusal.
  if (error) Refuse(shown + ": every updater would log \"" + error.text() + "\" and end with status 1");
  if (!decoded.Packages.Win.Sha256) {
    Refuse(shown + ": gives no Packages.Win.Sha256, and an updater refuses a signed manifest without it");
  }
}

int SignManifestCommand(const SignManifestOptions& o) {
  const std::string manifest = ReadFile(o.manifest);
  // Checks the manifest before the time or the key are read, so a manifest the updater would
  // refuse stops with status 1 before any signing.
  CheckSignableManifest(manifest, o.manifest.string());
  const std::int64_t time = SigningTime(o.sign_time);
  const std::filesystem::path signature = ManifestSignaturePath(o.manifest);
  WriteFileInOnePiece(signature, SignManifest(manifest, o.key, time));
  std::cout << "wrote " << signature.string() << " (signed at " << updater::utcText(time) << ")\n";
  return kDone;
}

ManifestSignatureVerdict JudgeManifestSignature(const ManifestSignatureCheck& c) {
  ManifestSignatureVerdict verdict;
  // judgeManifestSigner runs only after Verify accepted, so it always receives a verified,
  // non-empty signer name.
  verdict.refused = Verify(c, verdict);
  if (!verdict.refused) {
    verdict.refused = updater::judgeManifestSigner(verdict.signer, verdict.signing_time, c.own_signer, c.now,
                                                   c.max_age_days, c.installs, c.has_sha256);
  }
  return verdict;
}

}  // namespace release
