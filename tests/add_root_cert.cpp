// Test helper: trusts (or stops trusting) a certificate authority in the machine's Root
// store, so that WinHTTP accepts the fake Bot API's certificate. Run under Wine it changes
// only the Wine prefix.
//   add_root_cert <ca.pem|ca.der>            replaces certificates of the same subject
//   add_root_cert --remove <ca.pem|ca.der>   removes certificates of that subject
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kiv/win_handle.h"

namespace {

struct CertStoreTraits {
    using value_type = HCERTSTORE;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type store) noexcept { ::CertCloseStore(store, 0); }
};
struct CertContextTraits {
    using value_type = PCCERT_CONTEXT;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type cert) noexcept { ::CertFreeCertificateContext(cert); }
};
using UniqueCertStore = kiv::UniqueResource<CertStoreTraits>;
using UniqueCertContext = kiv::UniqueResource<CertContextTraits>;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

int fail(const char* what) {
    std::fprintf(stderr, "add_root_cert: %s failed error=%lu\n", what, ::GetLastError());
    return 1;
}

bool read_file(const wchar_t* path, std::vector<BYTE>& data) {
    kiv::UniqueFile file(
        ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 || size.QuadPart > 1024 * 1024) return false;
    data.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    return ::ReadFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &read, nullptr) && read == data.size();
}

// PEM text becomes DER; DER stays as it is.
bool to_der(const std::vector<BYTE>& file, std::vector<BYTE>& der) {
    static const char kPemStart[] = "-----BEGIN";
    const std::string text(file.begin(), file.end());
    if (text.find(kPemStart) == std::string::npos) {
        der = file;
        return true;
    }
    DWORD size = 0;
    if (!::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr))
        return false;
    der.resize(size);
    return ::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                  &size, nullptr, nullptr) != FALSE;
}

// An earlier run's authority has the same subject but another key; it goes first. Certificates
// added by programs live in the registry part of the Root store; deleting through the combined
// system store does not last under Wine, so the registry store is opened for this. Matches are
// collected first and deleted afterwards, so the walk cannot revisit what it deletes.
int remove_same_subject(PCCERT_CONTEXT cert) {
    UniqueCertStore store(
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"));
    if (!store) return -1;
    std::vector<UniqueCertContext> matches;
    PCCERT_CONTEXT found = nullptr;
    while ((found = ::CertFindCertificateInStore(store.get(), kEncoding, 0, CERT_FIND_SUBJECT_NAME,
                                                 &cert->pCertInfo->Subject, found)) != nullptr) {
        matches.emplace_back(::CertDuplicateCertificateContext(found));
    }
    for (UniqueCertContext& match : matches) {
        // Frees the context whether or not it succeeds.
        if (!::CertDeleteCertificateFromStore(match.release())) return -1;
    }
    return static_cast<int>(matches.size());
}

// Read back through a fresh handle: an add that did not last must fail the fixture here,
// not as a TLS error in every test.
bool is_trusted(PCCERT_CONTEXT cert) {
    UniqueCertStore store(::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"));
    if (!store) return false;
    UniqueCertContext found(::CertFindCertificateInStore(store.get(), kEncoding, 0, CERT_FIND_EXISTING, cert, nullptr));
    return found.valid();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const bool remove = argc == 3 && std::wstring(argv[1]) == L"--remove";
    if (argc != 2 && !remove) {
        std::fprintf(stderr, "usage: add_root_cert [--remove] <certificate file>\n");
        return 2;
    }
    const wchar_t* path = argv[argc - 1];

    std::vector<BYTE> file;
    std::vector<BYTE> der;
    if (!read_file(path, file)) return fail("reading the certificate file");
    if (!to_der(file, der)) return fail("CryptStringToBinaryA");
    UniqueCertContext cert(::CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
    if (!cert) return fail("CertCreateCertificateContext");

    const int removed = remove_same_subject(cert.get());
    if (removed < 0) return fail("removing the earlier certificates");
    if (remove) {
        std::printf("add_root_cert: removed %d certificate(s)\n", removed);
        return 0;
    }
    UniqueCertStore store(::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"));
    if (!store) return fail("CertOpenStore");
    if (!::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                            CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        return fail("CertAddEncodedCertificateToStore");
    store.reset();
    if (!is_trusted(cert.get())) {
        std::fprintf(stderr, "add_root_cert: the certificate is not in the Root store after adding it\n");
        return 1;
    }
    std::printf("add_root_cert: trusted (replaced %d)\n", removed);
    return 0;
}
