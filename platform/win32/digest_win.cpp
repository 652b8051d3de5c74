// SHA-256 over BCrypt, loaded from the system folder at run time.
#include "platform/digest.h"

// clang-format off
#include "platform/win32/win32.h"
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <string>
#include <tuple>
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

// Function pointers into bcrypt.dll and ntdll.dll, filled once by Bcrypt() so that every user in
// this file shares one table.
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
  // Built on the first call; the language runs this initialization once even when several threads
  // call at the same time.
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

// SHA-256 gives 32 bytes, which Finish writes out as 64 hex characters.
constexpr std::size_t kDigestBytes = 32;

// Added bytes wait in a ring of slots for the hashing thread.
constexpr std::size_t kSlots = 4;
// With four slots of 256 KiB, the caller can run up to 1 MiB ahead of the hashing thread before
// HandOpenSlot blocks.
constexpr std::size_t kSlotBytes = 256 * 1024;

// Maps the NTSTATUS to a Win32 code through RtlNtStatusToDosError, so the error reads like the
// other system errors.
Error Failed(const char* op, NTSTATUS status) {
  return win32::SystemError(op, "SHA-256", Bcrypt().NtStatusToDosError(status));
}

}  // namespace

// The hashing runs on a thread of its own, so that the caller's next read
// overlaps it. Add copies the bytes into the open slot, which only the
// caller touches, and hands it to the thread once it is full; the thread
// hashes the handed slots in turn.
struct Sha256::Impl {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;  // the hash's state, which BCrypt keeps in our memory
  HANDLE thread = nullptr;
  // The slots lie end to end, so slot i starts at byte i * kSlotBytes.
  std::vector<UCHAR> slots = std::vector<UCHAR>(kSlots * kSlotBytes);
  // The slot the caller is filling and its byte count; only the caller's thread uses them.
  std::size_t open_slot = 0, open_size = 0;

  // Guarded by `lock`: the handed slots run from `head` for `handed`.
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
  // A slot's size is set here before the slot is counted in `handed`, so the thread never reads a
  // size that is still changing.
  std::size_t sizes[kSlots] = {};
  std::size_t head = 0, handed = 0;
  bool closing = false;
  // Each side marks that it sleeps, so the other wakes the condition only when someone waits on
  // it.
  bool thread_waits = false, caller_waits = false;
  Error error;  // the first failed hashing; later bytes are not hashed

  // Stop must come first: the thread may still be inside HashData with `hash`, so destroying the
  // hash earlier would pull the handle away from it.
  ~Impl() {
    Stop();
    if (hash != nullptr) Bcrypt().DestroyHash(hash);
    if (algorithm != nullptr) Bcrypt().CloseAlgorithmProvider(algorithm, 0);
  }

  // Hands the open slot to the thread and opens the next free one, waiting
  // for it while every slot is handed. Gives the error of the hashing.
  Error HandOpenSlot() {
    AcquireSRWLockExclusive(&lock);
    sizes[open_slot] = open_size;
    ++handed;
    if (thread_waits) WakeAllConditionVariable(&changed);
    // The caller sleeps only while every slot is handed and nothing has failed; a set error ends
    // the wait and is handed back.
    while (handed == kSlots && !error) {
      caller_waits = true;
      SleepConditionVariableSRW(&changed, &lock, INFINITE, 0);
      caller_waits = false;
    }
    // The next free slot follows the handed run: with head 2 and handed 3 it is slot (2 + 3) % 4 =
    // 1.
    open_slot = (head + handed) % kSlots;
    open_size = 0;
    Error result = error;
    ReleaseSRWLockExclusive(&lock);
    return result;
  }

  // Lets the thread hash what was handed, then end; waits for it.
  void Stop() {
    // Returns at once when no thread runs, so both Finish and the destructor can call it, in
    // either order.
    if (thread == nullptr) return;
    AcquireSRWLockExclusive(&lock);
    // Closing does not drop handed slots: the thread sees `closing` only once `handed` is 0.
    closing = true;
    if (thread_waits) WakeAllConditionVariable(&changed);
    ReleaseSRWLockExclusive(&lock);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    thread = nullptr;
  }

  // Thread entry for CreateThread; `self` is the Impl, which lives until Stop has joined the
  // thread.
  static DWORD WINAPI Run(void* self) {
    static_cast<Impl*>(self)->HashHandedSlots();
    return 0;
  }

  void HashHandedSlots() {
    AcquireSRWLockExclusive(&lock);
    for (;;) {
      while (handed == 0 && !closing) {
        thread_waits = true;
        SleepConditionVariableSRW(&changed, &lock, INFINITE, 0);
        thread_waits = false;
      }
      // Reached with `handed` at 0 only when closing, so the thread ends after draining every
      // handed slot.
      if (handed == 0) break;
      const std::size_t slot = head;
      // The error is read under the lock; after a failure, later slots are still taken off the
      // ring without hashing, so a waiting caller is released.
      const bool failed = static_cast<bool>(error);
      // The lock is dropped for the hashing so the caller can keep filling the open slot, which is
      // never the one being hashed.
      ReleaseSRWLockExclusive(&lock);
      NTSTATUS status = 0;
      if (!failed) {
        // Slots are taken from `head` one at a time, so bytes reach BCrypt in the order Add
        // received them.
        status = Bcrypt().HashData(hash, slots.data() + slot * kSlotBytes, static_cast<ULONG>(sizes[slot]), 0);
      }
      AcquireSRWLockExclusive(&lock);
      // Only the first failure is kept.
      if (!BCRYPT_SUCCESS(status) && !error) error = Failed("add to", status);
      head = (head + 1) % kSlots;
      --handed;
      if (caller_waits) WakeAllConditionVariable(&changed);
    }
    ReleaseSRWLockExclusive(&lock);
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
    // The handle is reset to null so ~Impl does not close one that was never opened.
    impl->algorithm = nullptr;
    return {Sha256(), Failed("open the algorithm of", status)};
  }
  DWORD object_size = 0;
  ULONG got = 0;
  // The provider says how many bytes the hash state needs; `object` holds that state for as long
  // as `hash` lives.
  status = api.GetProperty(impl->algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_size),
                           sizeof object_size, &got, 0);
  if (!BCRYPT_SUCCESS(status)) return {Sha256(), Failed("query the object length of", status)};
  impl->object.resize(object_size);
  status = api.CreateHash(impl->algorithm, &impl->hash, impl->object.data(), object_size, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) {
    impl->hash = nullptr;
    return {Sha256(), Failed("create", status)};
  }
  // The thread starts only after `hash` exists; on any earlier return the Impl is destroyed with
  // no thread to stop.
  impl->thread = CreateThread(nullptr, 0, &Sha256::Impl::Run, impl.get(), 0, nullptr);
  if (impl->thread == nullptr) return {Sha256(), win32::LastError("start the thread of", "SHA-256")};
  return {Sha256(std::move(impl)), Error()};
}

Error Sha256::Add(const void* data, std::size_t size) {
  if (!impl_ || impl_->thread == nullptr) return Error::Failed("add to SHA-256: the digest is finished");
  Impl& d = *impl_;
  const auto* bytes = static_cast<const UCHAR*>(data);
  while (size > 0) {
    // Fills only what the open slot has left: with 100 bytes in it and 300 KiB to add, the first
    // piece is 262144 - 100 bytes, the slot is handed, and the rest goes into the next slot.
    const std::size_t piece = std::min(size, kSlotBytes - d.open_size);
    std::copy(bytes, bytes + piece, d.slots.data() + d.open_slot * kSlotBytes + d.open_size);
    d.open_size += piece;
    bytes += piece;
    size -= piece;
    if (d.open_size == kSlotBytes) {
      if (Error error = d.HandOpenSlot()) return error;
    }
  }
  return Error();
}

std::pair<std::string, Error> Sha256::Finish() {
  if (!impl_ || impl_->thread == nullptr) return {std::string(), Error::Failed("finish SHA-256: the digest is finished")};
  Impl& d = *impl_;
  Error error;
  // A partly filled slot is handed too; an empty one is not, so no zero-length HashData is issued.
  if (d.open_size > 0) error = d.HandOpenSlot();
  // Stop waits until every handed slot is hashed, so FinishHash sees the whole input.
  d.Stop();
  if (!error) error = d.error;  // the thread has ended: no lock needed
  if (error) return {std::string(), error};
  UCHAR digest[kDigestBytes];
  const NTSTATUS status = Bcrypt().FinishHash(d.hash, digest, sizeof digest, 0);
  if (!BCRYPT_SUCCESS(status)) return {std::string(), Failed("finish", status)};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * kDigestBytes);
  // Each byte becomes two lowercase hex digits, high nibble first: 0x3a gives "3a".
  for (const UCHAR b : digest) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  return {text, Error()};
}

std::pair<Sha256Value, Error> Sha256Of(const void* data, std::size_t size) {
  const Api& api = Bcrypt();
  // One provider for the process, opened at the first call.
  static const std::pair<BCRYPT_ALG_HANDLE, NTSTATUS> provider = [&] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    const NTSTATUS status = api.OpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return std::make_pair(BCRYPT_SUCCESS(status) ? handle : nullptr, status);
  }();
  Sha256Value value{};
  if (provider.first == nullptr) return {value, Failed("open the algorithm of", provider.second)};
  BCRYPT_HASH_HANDLE hash = nullptr;
  // A null object buffer lets BCrypt allocate the hash state itself, so this path needs no object
  // length.
  NTSTATUS status = api.CreateHash(provider.first, &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return {value, Failed("create", status)};
  const auto* bytes = static_cast<const UCHAR*>(data);
  while (size > 0 && BCRYPT_SUCCESS(status)) {
    // HashData takes a ULONG length, so input goes in pieces of at most 1 GiB (1u << 30); a 3 GiB
    // input takes three calls.
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    status = api.HashData(hash, const_cast<UCHAR*>(bytes), piece, 0);
    bytes += piece;
    size -= piece;
  }
  if (BCRYPT_SUCCESS(status)) status = api.FinishHash(hash, value.data(), static_cast<ULONG>(value.size()), 0);
  // Once created, the hash handle is destroyed on every path, whether hashing succeeded or not.
  api.DestroyHash(hash);
  if (!BCRYPT_SUCCESS(status)) return {value, Failed("hash with", status)};
  return {value, Error()};
}

// The slots form a ring from `head`: `count` pieces submitted and not
// taken, of which the first `hashed` have their digests. Only the caller
// fills a slot, before it counts it; only the thread hashes one, after.
struct PieceHasher::Impl {
  // One piece: its bytes as copied in by Submit, their count, and the digest and error the thread
  // leaves for Take.
  struct Slot {
    std::vector<unsigned char> bytes;
    std::size_t size = 0;
    Sha256Value value{};
    Error error;
  };
  Slot slots[kSlots];
  std::size_t max_piece = 0;
  HANDLE thread = nullptr;
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
  std::size_t head = 0, count = 0, hashed = 0;
  bool closing = false;

  // Unlike Sha256::Impl, closing here abandons pieces not yet hashed, because the thread checks
  // `closing` before taking the next slot.
  ~Impl() {
    if (thread == nullptr) return;
    AcquireSRWLockExclusive(&lock);
    closing = true;
    WakeAllConditionVariable(&changed);
    ReleaseSRWLockExclusive(&lock);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }

  static DWORD WINAPI Run(void* self) {
    static_cast<Impl*>(self)->HashSubmitted();
    return 0;
  }

  void HashSubmitted() {
    AcquireSRWLockExclusive(&lock);
    for (;;) {
      while (hashed == count && !closing) SleepConditionVariableSRW(&changed, &lock, INFINITE, 0);
      if (closing) break;
      // The next unhashed piece follows the hashed run: with head 1 and hashed 2 it is slot 3.
      Slot& slot = slots[(head + hashed) % kSlots];
      ReleaseSRWLockExclusive(&lock);
      // Hashed outside the lock; Submit cannot reuse this slot while it is still counted in
      // `count`.
      std::tie(slot.value, slot.error) = Sha256Of(slot.bytes.data(), slot.size);
      AcquireSRWLockExclusive(&lock);
      ++hashed;
      WakeAllConditionVariable(&changed);
    }
    ReleaseSRWLockExclusive(&lock);
  }
};

PieceHasher::PieceHasher() = default;
PieceHasher::~PieceHasher() = default;

Error PieceHasher::Start(std::size_t max_piece) {
  // Loads the BCrypt table at start, so a missing function shows up here rather than first inside
  // the thread.
  Bcrypt();
  impl_ = std::make_unique<Impl>();
  impl_->max_piece = max_piece;
  // Every slot is sized once to max_piece, so Submit copies without allocating.
  for (Impl::Slot& slot : impl_->slots) slot.bytes.resize(max_piece);
  impl_->thread = CreateThread(nullptr, 0, &Impl::Run, impl_.get(), 0, nullptr);
  if (impl_->thread == nullptr) return win32::LastError("start the thread of", "SHA-256");
  return Error();
}

Error PieceHasher::Submit(const void* data, std::size_t size) {
  if (!impl_ || impl_->thread == nullptr) return Error::Failed("add to SHA-256: the hasher is not started");
  // A piece larger than a slot is refused, not split.
  if (size > impl_->max_piece) return Error::Failed("add to SHA-256: a piece of " + std::to_string(size) + " bytes");
  Impl& h = *impl_;
  AcquireSRWLockExclusive(&h.lock);
  while (h.count == kSlots) SleepConditionVariableSRW(&h.changed, &h.lock, INFINITE, 0);
  Impl::Slot& slot = h.slots[(h.head + h.count) % kSlots];
  // The copy runs unlocked: the slot is not counted yet, so the thread cannot reach it.
  ReleaseSRWLockExclusive(&h.lock);
  std::copy_n(static_cast<const unsigned char*>(data), size, slot.bytes.data());
  slot.size = size;
  AcquireSRWLockExclusive(&h.lock);
  ++h.count;
  WakeAllConditionVariable(&h.changed);
  ReleaseSRWLockExclusive(&h.lock);
  return Error();
}

std::pair<Sha256Value, Error> PieceHasher::Take() {
  // With nothing submitted, Take fails at once instead of waiting forever.
  if (!impl_ || impl_->count == 0) return {Sha256Value{}, Error::Failed("SHA-256: no piece to take")};
  Impl& h = *impl_;
  AcquireSRWLockExclusive(&h.lock);
  while (h.hashed == 0) SleepConditionVariableSRW(&h.changed, &h.lock, INFINITE, 0);
  Impl::Slot& slot = h.slots[h.head];
  std::pair<Sha256Value, Error> result{slot.value, slot.error};
  h.head = (h.head + 1) % kSlots;
  --h.count;
  --h.hashed;
  WakeAllConditionVariable(&h.changed);
  ReleaseSRWLockExclusive(&h.lock);
  return result;
}

std::size_t PieceHasher::pending() const { return impl_ ? impl_->count : 0; }

}  // namespace platform::digest
