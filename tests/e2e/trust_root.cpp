// trust-root.exe <certificate.der>: adds the certificate to the machine's
// Root store, so that the programs of this wine prefix trust what it issued,
// as an installed root is trusted on Windows. Status 0 when it is there.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "open: %lu\n", GetLastError());
    return 1;
  }
  std::vector<BYTE> der(64 * 1024);
  DWORD size = 0;
  const BOOL read = ReadFile(file, der.data(), static_cast<DWORD>(der.size()), &size, nullptr);
  CloseHandle(file);
  if (!read) return 1;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (store == nullptr) {
    std::fprintf(stderr, "open the Root store: %lu\n", GetLastError());
    return 1;
  }
  const BOOL added =
      CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_USE_EXISTING, nullptr);
  if (!added) std::fprintf(stderr, "add: %lu\n", GetLastError());
  CertCloseStore(store, 0);
  return added ? 0 : 1;
}
