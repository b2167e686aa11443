// Test fixture for Windows test runs (under Wine): trusts the release server's test CA in the
// current user's Root store of the test prefix, or takes it out again.
//
//   download_trust_ca add <ca.pem>   removes earlier test CAs, then adds this one
//   download_trust_ca remove         removes every test CA
//
// Test CAs are recognised by their subject, which the server script gives them: "Lumaret Test
// CA <random tag>". Nothing else in the store is touched.
#include <windows.h>
// after windows.h, which it needs
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kTestCaPrefix[] = L"Lumaret Test CA ";

bool isTestCa(PCCERT_CONTEXT cert) {
  wchar_t name[256] = {};
  CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
  return std::wstring(name).rfind(kTestCaPrefix, 0) == 0;
}

int removeTestCas(HCERTSTORE store) {
  int removed = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (!isTestCa(cert)) continue;
    // Deleting frees the context passed in, so the walk restarts from the beginning.
    PCCERT_CONTEXT doomed = CertDuplicateCertificateContext(cert);
    CertFreeCertificateContext(cert);
    cert = nullptr;
    if (!CertDeleteCertificateFromStore(doomed)) return -1;
    ++removed;
  }
  return removed;
}

bool addCa(HCERTSTORE store, const char* pemPath) {
  std::ifstream in(pemPath, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pem.empty()) {
    std::fprintf(stderr, "cannot read %s\n", pemPath);
    return false;
  }
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                            nullptr)) {
    std::fprintf(stderr, "%s is not PEM (%lu)\n", pemPath, GetLastError());
    return false;
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                            nullptr) ||
      !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
    std::fprintf(stderr, "adding %s failed (%lu)\n", pemPath, GetLastError());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string action = argc > 1 ? argv[1] : "";
  if (!((action == "add" && argc == 3) || (action == "remove" && argc == 2))) {
    std::fprintf(stderr, "usage: download_trust_ca add <ca.pem> | remove\n");
    return 2;
  }
  // The registry store itself, not the system store: Wine writes changes back only when the
  // store is released, and its system store (a collection) keeps a reference after closing.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr) {
    std::fprintf(stderr, "cannot open the Root store (%lu)\n", GetLastError());
    return 1;
  }
  bool ok = removeTestCas(store) >= 0;
  if (ok && action == "add") ok = addCa(store, argv[2]);
  if (ok && !CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
    std::fprintf(stderr, "saving the Root store failed (%lu)\n", GetLastError());
    ok = false;
  }
  CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
  return ok ? 0 : 1;
}
