// SHA-256 over BCrypt, loaded from the system folder at run time.
#include "platform/digest.h"

// clang-format off
#include "platform/win32/win32.h"
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <vector>

namespace platform::digest {
namespace {

using OpenAlgorithmProviderFn = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE*, LPCWSTR, LPCWSTR, ULONG);
using CloseAlgorithmProviderFn = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, ULONG);
using GetPropertyFn = NTSTATUS(WINAPI*)(BCRYPT_HANDLE, LPCWSTR, PUCHAR, ULONG, ULONG*, ULONG);
using CreateHashFn = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE*, PUCHAR, ULONG, PUCHAR, ULONG, ULONG);
using HashDataFn = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
using FinishHashFn = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
using DestroyHashFn = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE);
using NtStatusToDosErrorFn = ULONG(WINAPI*)(NTSTATUS);

struct Api {
  OpenAlgorithmProviderFn OpenAlgorithmProvider;
  CloseAlgorithmProviderFn CloseAlgorithmProvider;
  GetPropertyFn GetProperty;
  CreateHashFn CreateHash;
  HashDataFn HashData;
  FinishHashFn FinishHash;
  DestroyHashFn DestroyHash;
  NtStatusToDosErrorFn NtStatusToDosError;
};

// Raises a Failure when bcrypt.dll or one of its functions is missing.
const Api& Bcrypt() {
  static const Api api = [] {
    const wchar_t* dll = L"bcrypt.dll";
    return Api{
        win32::SystemFunction<OpenAlgorithmProviderFn>(dll, "BCryptOpenAlgorithmProvider"),
        win32::SystemFunction<CloseAlgorithmProviderFn>(dll, "BCryptCloseAlgorithmProvider"),
        win32::SystemFunction<GetPropertyFn>(dll, "BCryptGetProperty"),
        win32::SystemFunction<CreateHashFn>(dll, "BCryptCreateHash"),
        win32::SystemFunction<HashDataFn>(dll, "BCryptHashData"),
        win32::SystemFunction<FinishHashFn>(dll, "BCryptFinishHash"),
        win32::SystemFunction<DestroyHashFn>(dll, "BCryptDestroyHash"),
        win32::SystemFunction<NtStatusToDosErrorFn>(L"ntdll.dll", "RtlNtStatusToDosError"),
    };
  }();
  return api;
}

constexpr std::size_t kDigestBytes = 32;

Error Failed(const char* op, NTSTATUS status) {
  return win32::SystemError(op, "SHA-256", Bcrypt().NtStatusToDosError(status));
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;  // the hash's state, which BCrypt keeps in our memory

  ~Impl() {
    if (hash != nullptr) Bcrypt().DestroyHash(hash);
    if (algorithm != nullptr) Bcrypt().CloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256() = default;
Sha256::Sha256(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

std::pair<Sha256, Error> StartSha256() {
  const Api& api = Bcrypt();
  auto impl = std::make_unique<Sha256::Impl>();
  NTSTATUS status = api.OpenAlgorithmProvider(&impl->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) {
    impl->algorithm = nullptr;
    return {Sha256(), Failed("open the algorithm of", status)};
  }
  DWORD object_size = 0;
  ULONG got = 0;
  status = api.GetProperty(impl->algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_size),
                           sizeof object_size, &got, 0);
  if (!BCRYPT_SUCCESS(status)) return {Sha256(), Failed("query the object length of", status)};
  impl->object.resize(object_size);
  status = api.CreateHash(impl->algorithm, &impl->hash, impl->object.data(), object_size, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) {
    impl->hash = nullptr;
    return {Sha256(), Failed("create", status)};
  }
  return {Sha256(std::move(impl)), Error()};
}

Error Sha256::Add(const void* data, std::size_t size) {
  if (!impl_ || impl_->hash == nullptr) return Error::Failed("add to SHA-256: the digest is finished");
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));  // BCrypt does not write to it
  while (size > 0) {
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    const NTSTATUS status = Bcrypt().HashData(impl_->hash, bytes, piece, 0);
    if (!BCRYPT_SUCCESS(status)) return Failed("add to", status);
    bytes += piece;
    size -= piece;
  }
  return Error();
}

std::pair<std::string, Error> Sha256::Finish() {
  if (!impl_ || impl_->hash == nullptr) return {std::string(), Error::Failed("finish SHA-256: the digest is finished")};
  UCHAR digest[kDigestBytes];
  const NTSTATUS status = Bcrypt().FinishHash(impl_->hash, digest, sizeof digest, 0);
  Bcrypt().DestroyHash(impl_->hash);
  impl_->hash = nullptr;
  if (!BCRYPT_SUCCESS(status)) return {std::string(), Failed("finish", status)};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * kDigestBytes);
  for (const UCHAR b : digest) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  return {text, Error()};
}

}  // namespace platform::digest
