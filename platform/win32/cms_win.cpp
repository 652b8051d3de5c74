// Detached CMS signatures through the CryptoAPI; crypt32.dll is loaded at
// run time from the system folder.
//
// The system's message verification checks the signature value over the
// signed attributes, but some implementations of it do not compare the
// messageDigest attribute with the content, and some chain policies pass a
// chain that ends in an untrusted root. So the digest is compared here with
// one computed here, and the chain's own error status must be clear as well
// as the policy's answer.
#include "platform/cms.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/digest.h"
#include "platform/win32/win32.h"  // <windows.h> before the CryptoAPI headers

#include <wincrypt.h>

namespace platform::cms {
namespace {

using VerifyDetachedFn = BOOL(WINAPI*)(PCRYPT_VERIFY_MESSAGE_PARA, DWORD, const BYTE*, DWORD, DWORD, const BYTE**,
                                       DWORD*, PCCERT_CONTEXT*);
using MsgOpenToDecodeFn = HCRYPTMSG(WINAPI*)(DWORD, DWORD, DWORD, HCRYPTPROV_LEGACY, PCERT_INFO,
                                             PCMSG_STREAM_INFO);
using MsgUpdateFn = BOOL(WINAPI*)(HCRYPTMSG, const BYTE*, DWORD, BOOL);
using MsgGetParamFn = BOOL(WINAPI*)(HCRYPTMSG, DWORD, DWORD, void*, DWORD*);
using MsgCloseFn = BOOL(WINAPI*)(HCRYPTMSG);
using DecodeObjectFn = BOOL(WINAPI*)(DWORD, LPCSTR, const BYTE*, DWORD, DWORD, void*, DWORD*);
using GetChainFn = BOOL(WINAPI*)(HCERTCHAINENGINE, PCCERT_CONTEXT, LPFILETIME, HCERTSTORE, PCERT_CHAIN_PARA, DWORD,
                                 LPVOID, PCCERT_CHAIN_CONTEXT*);
using FreeChainFn = VOID(WINAPI*)(PCCERT_CHAIN_CONTEXT);
using CreateEngineFn = BOOL(WINAPI*)(PCERT_CHAIN_ENGINE_CONFIG, HCERTCHAINENGINE*);
using FreeEngineFn = VOID(WINAPI*)(HCERTCHAINENGINE);
using ChainPolicyFn = BOOL(WINAPI*)(LPCSTR, PCCERT_CHAIN_CONTEXT, PCERT_CHAIN_POLICY_PARA,
                                    PCERT_CHAIN_POLICY_STATUS);
using GetNameFn = DWORD(WINAPI*)(PCCERT_CONTEXT, DWORD, DWORD, void*, LPWSTR, DWORD);
using GetUsageFn = BOOL(WINAPI*)(PCCERT_CONTEXT, DWORD, PCERT_ENHKEY_USAGE, DWORD*);
using FreeCertificateFn = BOOL(WINAPI*)(PCCERT_CONTEXT);

// Function pointers resolved once from crypt32.dll; every CryptoAPI call below goes through them.
struct Api {
  VerifyDetachedFn VerifyDetached;
  MsgOpenToDecodeFn MsgOpenToDecode;
  MsgUpdateFn MsgUpdate;
  MsgGetParamFn MsgGetParam;
  MsgCloseFn MsgClose;
  DecodeObjectFn DecodeObject;
  GetChainFn GetChain;
  FreeChainFn FreeChain;
  CreateEngineFn CreateEngine;
  FreeEngineFn FreeEngine;
  ChainPolicyFn ChainPolicy;
  GetNameFn GetName;
  GetUsageFn GetUsage;
  FreeCertificateFn FreeCertificate;
};

// Raises a Failure when crypt32.dll or one of its functions is missing.
const Api& Crypt32() {
  // A function-local static is initialized once, on the first call, and C++ makes that
  // initialization thread safe. Later calls return the same table.
  static const Api api = [] {
    const wchar_t* dll = L"crypt32.dll";
    return Api{
        win32::SystemFunction<VerifyDetachedFn>(dll, "CryptVerifyDetachedMessageSignature"),
        win32::SystemFunction<MsgOpenToDecodeFn>(dll, "CryptMsgOpenToDecode"),
        win32::SystemFunction<MsgUpdateFn>(dll, "CryptMsgUpdate"),
        win32::SystemFunction<MsgGetParamFn>(dll, "CryptMsgGetParam"),
        win32::SystemFunction<MsgCloseFn>(dll, "CryptMsgClose"),
        win32::SystemFunction<DecodeObjectFn>(dll, "CryptDecodeObject"),
        win32::SystemFunction<GetChainFn>(dll, "CertGetCertificateChain"),
        win32::SystemFunction<FreeChainFn>(dll, "CertFreeCertificateChain"),
        win32::SystemFunction<CreateEngineFn>(dll, "CertCreateCertificateChainEngine"),
        win32::SystemFunction<FreeEngineFn>(dll, "CertFreeCertificateChainEngine"),
        win32::SystemFunction<ChainPolicyFn>(dll, "CertVerifyCertificateChainPolicy"),
        win32::SystemFunction<GetNameFn>(dll, "CertGetNameStringW"),
        win32::SystemFunction<GetUsageFn>(dll, "CertGetEnhancedKeyUsage"),
        win32::SystemFunction<FreeCertificateFn>(dll, "CertFreeCertificateContext"),
    };
  }();
  return api;
}

// Every message and object decode names both encodings.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr const char* kSha256Oid = "2.16.840.1.101.3.4.2.1";

Error Refused(const std::string& reason) { return Error::Failed(reason); }

Error SystemRefused(const std::string& what, DWORD code) {
  return Error::Failed(what + ": " + win32::SystemMessage(code));
}

// Two lower-case hex digits per byte. The digest check compares this text with the computed
// SHA-256 text, so both must be written the same way.
std::string Hex(const BYTE* bytes, DWORD size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (DWORD i = 0; i < size; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

std::string Status(DWORD status) {
  char text[16];
  // Eight capital hex digits after "0x", as in 0x00000020. The 10 characters and the terminator
  // fit the 16-byte buffer.
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
  return text;
}

// Decodes one attribute value of the given structure type into `out`.
bool Decode(LPCSTR type, const CRYPT_ATTR_BLOB& value, std::vector<BYTE>& out) {
  // The first call gets the size, and the second decodes into a buffer of that size.
  DWORD size = 0;
  if (!Crypt32().DecodeObject(kEncoding, type, value.pbData, value.cbData, 0, nullptr, &size)) return false;
  out.resize(size);
  return Crypt32().DecodeObject(kEncoding, type, value.pbData, value.cbData, 0, out.data(), &size) != 0;
}

// A decoded message: the one signer's information.
class Message {
 public:
  // Closes the message only when Open got one, so destroying a Message whose Open failed before
  // that point does nothing.
  ~Message() {
    if (message_ != nullptr) Crypt32().MsgClose(message_);
  }

  // Feeds the whole signature in one final update. It then requires signed data with exactly one
  // signer and copies that signer's information into info_. signer() and Attribute read that
  // buffer, so they need Open to have succeeded.
  Error Open(std::string_view signature) {
    message_ = Crypt32().MsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    if (message_ == nullptr) return SystemRefused("the signature cannot be read", GetLastError());
    if (!Crypt32().MsgUpdate(message_, reinterpret_cast<const BYTE*>(signature.data()),
                             static_cast<DWORD>(signature.size()), TRUE)) {
      return SystemRefused("it is no CMS signature", GetLastError());
    }
    DWORD type = 0, size = sizeof type;
    if (!Crypt32().MsgGetParam(message_, CMSG_TYPE_PARAM, 0, &type, &size) || type != CMSG_SIGNED) {
      return Refused("it is no CMS signed-data signature");
    }
    DWORD signers = 0;
    size = sizeof signers;
    if (!Crypt32().MsgGetParam(message_, CMSG_SIGNER_COUNT_PARAM, 0, &signers, &size)) {
      return SystemRefused("its signers cannot be read", GetLastError());
    }
    // Zero signers and several signers are refused alike, for example "it has 2 signers, not one".
    if (signers != 1) return Refused("it has " + std::to_string(signers) + " signers, not one");
    size = 0;
    if (!Crypt32().MsgGetParam(message_, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) {
      return SystemRefused("its signer cannot be read", GetLastError());
    }
    info_.resize(size);
    if (!Crypt32().MsgGetParam(message_, CMSG_SIGNER_INFO_PARAM, 0, info_.data(), &size)) {
      return SystemRefused("its signer cannot be read", GetLastError());
    }
    return Error();
  }

  const CMSG_SIGNER_INFO& signer() const { return *reinterpret_cast<const CMSG_SIGNER_INFO*>(info_.data()); }

  // The single value of a signed attribute; none when it is missing or given
  // more than once, or with more than one value.
  const CRYPT_ATTR_BLOB* Attribute(const char* oid, bool& repeated) const {
    // All attributes are scanned, so a second one with the same identifier is seen. repeated is
    // also set for a single attribute with no value or several values, and callers report that as
    // given more than once.
    const CRYPT_ATTRIBUTE* found = nullptr;
    repeated = false;
    const CRYPT_ATTRIBUTES& attributes = signer().AuthAttrs;
    for (DWORD i = 0; i < attributes.cAttr; ++i) {
      if (std::strcmp(attributes.rgAttr[i].pszObjId, oid) != 0) continue;
      if (found != nullptr) repeated = true;
      found = &attributes.rgAttr[i];
    }
    if (found == nullptr || repeated || found->cValue != 1) {
      repeated = repeated || (found != nullptr && found->cValue != 1);
      return nullptr;
    }
    return &found->rgValue[0];
  }

 private:
  HCRYPTMSG message_ = nullptr;
  std::vector<BYTE> info_;
};

// The messageDigest attribute must be the SHA-256 of the content.
Error CheckDigest(const Message& message, std::string_view content) {
  if (std::strcmp(message.signer().HashAlgorithm.pszObjId, kSha256Oid) != 0) {
    return Refused("its digest algorithm " + std::string(message.signer().HashAlgorithm.pszObjId) +
                   " is not SHA-256");
  }
  bool repeated = false;
  const CRYPT_ATTR_BLOB* value = message.Attribute(szOID_PKCS_9_MESSAGE_DIGEST, repeated);
  if (value == nullptr) {
    return Refused(repeated ? "its messageDigest attribute is given more than once"
                            : "it carries no messageDigest signed attribute");
  }
  std::vector<BYTE> decoded;
  if (!Decode(X509_OCTET_STRING, *value, decoded)) {
    return SystemRefused("its messageDigest attribute cannot be read", GetLastError());
  }
  // X509_OCTET_STRING decodes into a CRYPT_DATA_BLOB at the start of the buffer, whose data
  // pointer points further into the same buffer.
  const auto* digest = reinterpret_cast<const CRYPT_DATA_BLOB*>(decoded.data());
  auto [sha256, start_error] = digest::StartSha256();
  if (start_error) return start_error;
  if (Error error = sha256.Add(content.data(), content.size())) return error;
  auto [computed, error] = sha256.Finish();
  if (error) return error;
  // Any difference in length or content refuses, and the message shows both digests.
  if (Hex(digest->pbData, digest->cbData) != computed) {
    return Refused("it is not over these bytes: its messageDigest is " + Hex(digest->pbData, digest->cbData) +
                   ", their SHA-256 is " + computed);
  }
  return Error();
}

// The signing-time attribute, when there is one, in seconds since 1970.
std::pair<std::optional<std::int64_t>, Error> SigningTime(const Message& message) {
  bool repeated = false;
  const CRYPT_ATTR_BLOB* value = message.Attribute(szOID_RSA_signingTime, repeated);
  // A missing signing time is no error, but a repeated one is.
  if (repeated) return {std::nullopt, Refused("its signing-time attribute is given more than once")};
  if (value == nullptr) return {std::nullopt, Error()};
  std::vector<BYTE> decoded;
  if (!Decode(X509_CHOICE_OF_TIME, *value, decoded) || decoded.size() < sizeof(FILETIME)) {
    return {std::nullopt, SystemRefused("its signing-time attribute cannot be read", GetLastError())};
  }
  FILETIME time;
  // The time is copied out rather than read in place from the byte buffer. For example,
  // 116444736000000000 ticks give 11644473600 seconds, which is 0 after the subtraction.
  std::memcpy(&time, decoded.data(), sizeof time);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  constexpr std::int64_t kTicksPerSecond = 10000000, kSecondsFrom1601To1970 = 11644473600;
  return {static_cast<std::int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970, Error()};
}

std::string DisplayName(PCCERT_CONTEXT certificate) {
  // n counts the terminating null. Trailing nulls are stripped before narrowing, so a certificate
  // without a name gives an empty string.
  const DWORD n = Crypt32().GetName(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  std::wstring wide(n, L'\0');
  Crypt32().GetName(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, wide.data(), n);
  while (!wide.empty() && wide.back() == L'\0') wide.pop_back();
  return win32::Narrow(wide);
}

// The certificate's extended key usage extension must name code signing; a
// certificate without the extension is not taken for one.
Error CheckCodeSigningUsage(PCCERT_CONTEXT certificate) {
  DWORD size = 0;
  // CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG reads only the certificate's own extension, not usages
  // set as properties on the context. A failure here is taken to mean no usage at all.
  if (!Crypt32().GetUsage(certificate, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size)) {
    return Refused("the signing certificate names no usage, so not code signing");
  }
  std::vector<BYTE> buffer(size);
  auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
  if (!Crypt32().GetUsage(certificate, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) {
    return SystemRefused("the signing certificate's usage cannot be read", GetLastError());
  }
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_CODE_SIGNING) == 0) return Error();
  }
  return Refused("the signing certificate is not for code signing");
}

std::string ChainReason(DWORD status) {
  // The bits are tested in this order, so only one reason is named when several are set. Revoked
  // comes before expired, and expired before an untrusted root.
  if (status & CERT_TRUST_IS_REVOKED) return "a certificate of its chain is revoked";
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return "a certificate of its chain has expired or is not yet valid";
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "its chain is not valid for code signing";
  if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
    return "the signing certificate does not lead to a trusted root";
  }
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "a certificate of its chain carries an invalid signature";
  return "its certificate chain is not trusted";
}

// The chain from the signing certificate to a trusted root.
Error CheckChain(PCCERT_CONTEXT certificate) {
  // The chain is requested for code signing, so a chain not good for that usage carries the
  // NOT_VALID_FOR_USAGE bit.
  LPSTR usages[1] = {const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  // An engine of this check's own: wine's shared default engine can hang when
  // it builds a second chain while another process builds one.
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = sizeof config;
  HCERTCHAINENGINE engine = nullptr;
  if (!Crypt32().CreateEngine(&config, &engine)) {
    return SystemRefused("no certificate chain engine can be made", GetLastError());
  }
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // Certificates from the signature's own store help build the chain. Revocation is checked for
  // every certificate but the root.
  const BOOL built = Crypt32().GetChain(engine, certificate, nullptr, certificate->hCertStore, &para,
                                        CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr, &chain);
  if (!built) {
    const DWORD code = GetLastError();
    Crypt32().FreeEngine(engine);
    return SystemRefused("its certificate chain cannot be built", code);
  }
  // A revocation server that cannot be reached decides nothing, as for the
  // programs' signatures; a revoked certificate does.
  constexpr DWORD kRevocationUnknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  // Example: a status of only REVOCATION_STATUS_UNKNOWN and OFFLINE_REVOCATION becomes 0 and goes
  // on to the policy, which is told to ignore unknown revocation too. Any other bit refuses here.
  const DWORD status = chain->TrustStatus.dwErrorStatus & ~kRevocationUnknown;
  Error error;
  if (status != 0) {
    // The message shows the status before masking, so the ignored revocation bits still appear.
    error = Refused(ChainReason(status) + " (chain status " + Status(chain->TrustStatus.dwErrorStatus) + ")");
  } else {
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    CERT_CHAIN_POLICY_STATUS answer{};
    answer.cbSize = sizeof answer;
    // The policy is asked only when the chain's own status is clear, so both must pass.
    if (!Crypt32().ChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain, &policy, &answer)) {
      error = SystemRefused("its certificate chain cannot be judged", GetLastError());
    } else if (answer.dwError != 0) {
      error = SystemRefused("the Authenticode policy refuses its certificate chain", answer.dwError);
    }
  }
  // Once the chain is built, the chain and the engine are both freed on every path.
  Crypt32().FreeChain(chain);
  Crypt32().FreeEngine(engine);
  return error;
}

}  // namespace

std::pair<Signer, Error> VerifyDetached(std::string_view content, std::string_view signature) {
  const Api& api = Crypt32();
  Message message;
  // Open runs before the system verification, so a message that is not signed data with one signer
  // is refused with its own reason.
  if (Error error = message.Open(signature)) return {Signer(), error};

  CRYPT_VERIFY_MESSAGE_PARA para{};
  para.cbSize = sizeof para;
  para.dwMsgAndCertEncodingType = kEncoding;
  // The content is passed as a single part of its full size.
  const BYTE* parts[1] = {reinterpret_cast<const BYTE*>(content.data())};
  DWORD sizes[1] = {static_cast<DWORD>(content.size())};
  PCCERT_CONTEXT certificate = nullptr;
  if (!api.VerifyDetached(&para, 0, reinterpret_cast<const BYTE*>(signature.data()),
                          static_cast<DWORD>(signature.size()), 1, parts, sizes, &certificate)) {
    const DWORD code = GetLastError();
    // The system may hand out a certificate even when it fails, so that certificate is released
    // here.
    if (certificate != nullptr) api.FreeCertificate(certificate);
    if (code == static_cast<DWORD>(CRYPT_E_NO_SIGNER)) {
      return {Signer(), Refused("it does not carry its signer's certificate")};
    }
    return {Signer(), SystemRefused("its signature value does not verify", code)};
  }

  // The checks run in this order, each only when all before it passed: digest, signing time,
  // usage, chain, name. Any failure returns an empty Signer, so no partly filled fields leave.
  Signer signer;
  Error error = CheckDigest(message, content);
  if (!error) {
    auto [time, time_error] = SigningTime(message);
    signer.signing_time = time;
    error = time_error;
  }
  if (!error) error = CheckCodeSigningUsage(certificate);
  if (!error) error = CheckChain(certificate);
  if (!error) {
    signer.name = DisplayName(certificate);
    if (signer.name.empty()) error = Refused("the signing certificate has no name");
  }
  // The certificate is freed here once, whatever the outcome of the checks.
  api.FreeCertificate(certificate);
  if (error) return {Signer(), error};
  return {signer, Error()};
}

}  // namespace platform::cms
