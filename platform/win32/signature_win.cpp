// Code signatures through WinVerifyTrust and the CryptoAPI. wintrust.dll
// and crypt32.dll are loaded at run time from the system folder.
#include "platform/signature.h"

#include <vector>

#include "platform/win32/win32.h"  // <windows.h> before the CryptoAPI headers

#include <wincrypt.h>
#include <wintrust.h>

namespace platform::signature {

// Keeps the file opened by Check with read sharing only, so while this object lives nobody can
// open the checked file for writing.
struct Signed::Impl {
  win32::Handle file;
  std::string path;
  std::string signer;
};

Signed::Signed() = default;
Signed::Signed(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Signed::~Signed() = default;
Signed::Signed(Signed&&) noexcept = default;
Signed& Signed::operator=(Signed&&) noexcept = default;

// A default or moved-from Signed returns a function-static empty string, so the returned reference
// stays valid.
const std::string& Signed::path() const {
  static const std::string empty;
  return impl_ ? impl_->path : empty;
}

const std::string& Signed::signer() const {
  static const std::string empty;
  return impl_ ? impl_->signer : empty;
}

namespace {

// The generic Authenticode policy, {00AAC56B-CD44-11D0-8CC2-00C04FC295EE}.
GUID kGenericVerifyV2 = {0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

using WinVerifyTrustFn = LONG(WINAPI*)(HWND, GUID*, LPVOID);
using CryptQueryObjectFn = BOOL(WINAPI*)(DWORD, const void*, DWORD, DWORD, DWORD, DWORD*, DWORD*, DWORD*,
                                         HCERTSTORE*, HCRYPTMSG*, const void**);
using CryptMsgGetParamFn = BOOL(WINAPI*)(HCRYPTMSG, DWORD, DWORD, void*, DWORD*);
using CryptMsgCloseFn = BOOL(WINAPI*)(HCRYPTMSG);
using CertCloseStoreFn = BOOL(WINAPI*)(HCERTSTORE, DWORD);
using CertFindCertificateInStoreFn = PCCERT_CONTEXT(WINAPI*)(HCERTSTORE, DWORD, DWORD, DWORD, const void*,
                                                              PCCERT_CONTEXT);
using CertFreeCertificateContextFn = BOOL(WINAPI*)(PCCERT_CONTEXT);
using CertGetNameStringWFn = DWORD(WINAPI*)(PCCERT_CONTEXT, DWORD, DWORD, void*, LPWSTR, DWORD);

constexpr wchar_t kWintrust[] = L"wintrust.dll";
constexpr wchar_t kCrypt32[] = L"crypt32.dll";

Error SignatureError(const std::string& path, const std::string& reason) {
  return OpError("signature", path, reason);
}

// Two common trust failures get their own wording; any other status uses the system's text for the
// code.
std::string TrustMessage(LONG status) {
  switch (static_cast<DWORD>(status)) {
    case static_cast<DWORD>(TRUST_E_NOSIGNATURE):
      return "the file carries no signature";
    case static_cast<DWORD>(TRUST_E_BAD_DIGEST):
      return "the file's contents do not match its signature";
    default:
      return win32::SystemMessage(static_cast<DWORD>(status));
  }
}

// Checks the signature of the open file with the Authenticode policy.
Error Verify(HANDLE file, const std::wstring& wide_path, const std::string& path) {
  // Resolved on the first call and kept; if SystemFunction throws, the static stays unset and the
  // next call tries again, so Verify can throw Failure.
  static const auto win_verify_trust = win32::SystemFunction<WinVerifyTrustFn>(kWintrust, "WinVerifyTrust");
  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof(file_info);
  file_info.pcwszFilePath = wide_path.c_str();
  file_info.hFile = file;  // the check reads through the handle that is held
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  // Revocation is checked along the whole chain, and dwProvFlags leaves the root out of that
  // check.
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file_info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
  // INVALID_HANDLE_VALUE as the window means no user interface.
  const LONG status = win_verify_trust(static_cast<HWND>(INVALID_HANDLE_VALUE), &kGenericVerifyV2, &data);
  // The close call runs whatever the verify call returned, releasing the state that WinVerifyTrust
  // keeps in data.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  win_verify_trust(static_cast<HWND>(INVALID_HANDLE_VALUE), &kGenericVerifyV2, &data);
  if (status != ERROR_SUCCESS) return SignatureError(path, TrustMessage(status));
  return Error();
}

// The simple display name of the certificate that signed the file, read
// from the signature embedded in it.
std::pair<std::string, Error> SignerName(const std::wstring& wide_path, const std::string& path) {
  // Each crypt32 function is looked up once on first use; a missing DLL or export throws Failure
  // here.
  static const auto query_object = win32::SystemFunction<CryptQueryObjectFn>(kCrypt32, "CryptQueryObject");
  static const auto msg_get_param = win32::SystemFunction<CryptMsgGetParamFn>(kCrypt32, "CryptMsgGetParam");
  static const auto msg_close = win32::SystemFunction<CryptMsgCloseFn>(kCrypt32, "CryptMsgClose");
  static const auto close_store = win32::SystemFunction<CertCloseStoreFn>(kCrypt32, "CertCloseStore");
  static const auto find_certificate =
      win32::SystemFunction<CertFindCertificateInStoreFn>(kCrypt32, "CertFindCertificateInStore");
  static const auto free_certificate =
      win32::SystemFunction<CertFreeCertificateContextFn>(kCrypt32, "CertFreeCertificateContext");
  static const auto get_name = win32::SystemFunction<CertGetNameStringWFn>(kCrypt32, "CertGetNameStringW");

  constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  HCERTSTORE store = nullptr;
  HCRYPTMSG message = nullptr;
  // Reads the embedded PKCS#7 signature by path; on success, store and message must both be
  // closed, which the end of the function does on every later path.
  if (!query_object(CERT_QUERY_OBJECT_FILE, wide_path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                    CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &message, nullptr)) {
    return {{}, win32::LastError("read signature of", path)};
  }
  std::string name;
  Error error;
  PCCERT_CONTEXT certificate = nullptr;
  DWORD size = 0;
  std::vector<unsigned char> buffer;
  // A size query, then a buffer of that size filled by a second call; either failure skips the
  // rest but still reaches the cleanup.
  if (!msg_get_param(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) {
    error = win32::LastError("read signer of", path);
  } else {
    buffer.resize(size);
    if (!msg_get_param(message, CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) {
      error = win32::LastError("read signer of", path);
    }
  }
  if (!error) {
    // Signer index 0 is used, and its certificate is found in the signature's own store by issuer
    // and serial number.
    const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
    CERT_INFO wanted{};
    wanted.Issuer = signer->Issuer;
    wanted.SerialNumber = signer->SerialNumber;
    certificate = find_certificate(store, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
    if (certificate == nullptr) error = win32::LastError("find signing certificate of", path);
  }
  if (!error) {
    // n counts the terminating zero; trailing zeros are stripped, so a certificate with no simple
    // name yields an empty name and an error.
    const DWORD n = get_name(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    std::wstring wide(n, L'\0');
    get_name(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, wide.data(), n);
    while (!wide.empty() && wide.back() == L'\0') wide.pop_back();
    name = win32::Narrow(wide);
    if (name.empty()) error = SignatureError(path, "the signing certificate has no name");
  }
  // Cleanup runs on success and on every error after CryptQueryObject succeeded.
  if (certificate != nullptr) free_certificate(certificate);
  msg_close(message);
  close_store(store, 0);
  return {name, error};
}

}  // namespace

// Verifies the trust of the file through the held handle, then reads the signer's name; any
// failure closes the handle, and success hands it to Signed.
std::pair<Signed, Error> Check(const std::string& path) {
  const std::wstring wide_path = win32::SystemPath(path);
  SECURITY_ATTRIBUTES security{sizeof(security), nullptr, FALSE};  // not inherited
  win32::Handle file(CreateFileW(wide_path.c_str(), GENERIC_READ, FILE_SHARE_READ, &security, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return {Signed(), win32::LastError("open", path)};
  if (Error error = Verify(file.get(), wide_path, path)) return {Signed(), error};
  // SignerName reopens the file by path while the handle is held, which read sharing allows.
  auto [signer, error] = SignerName(wide_path, path);
  if (error) return {Signed(), error};
  auto impl = std::make_unique<Signed::Impl>();
  impl->file = std::move(file);
  impl->path = path;
  impl->signer = std::move(signer);
  return {Signed(std::move(impl)), Error()};
}

}  // namespace platform::signature
