// Fixtures shared by the administrator tests: a private folder holding the configuration
// file and the log, plain-JSON configuration files, and authenticator codes computed here
// (not by the code under test).
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config_store.h"
#include "json.h"
#include "kiv/bcrypt_handle.h"
#include "kiv/machine_folders.h"
#include "service_log.h"
#include "test_basics.h"
#include "kiv/text.h"

namespace kiv {
namespace admin_test {

// PBKDF2-HMAC-SHA-256, 260000 iterations, salt bytes 10..1f, computed with Python's
// hashlib for kEarlierPassword.
inline constexpr const char* kEarlierPassword = "Earlier-Admin-Passw0rd";
inline constexpr const char* kEarlierHash =
    "PBKDF2v1:260000:EBESExQVFhcYGRobHB0eHw==:p+cvDNkckuJdosvXCtlR+cv04A8ujRe65SMcyO0BB0k=";
// The same derivation with 100000 iterations and an 8-byte salt (a5 repeated).
inline constexpr const char* kOtherVersionPassword = "Other-Version-Pass";
inline constexpr const char* kOtherVersionHash =
    "PBKDF2v1:100000:paWlpaWlpaU=:jTsmqfWcU+tXKRlA7LyQNnX5Ig/KjNrh+pENJym/alw=";

// "JBSWY3DPEHPK3PXP" in base32.
inline constexpr const char* kTotpSecret = "JBSWY3DPEHPK3PXP";
inline const std::vector<unsigned char> kTotpKey = {'H', 'e', 'l', 'l', 'o', '!', 0xDE, 0xAD, 0xBE, 0xEF};

inline void remove_tree(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring child = path + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_tree(child);
            } else {
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    RemoveDirectoryW(path.c_str());
}

// A fresh folder under the temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        path_ = test::unique_temp_path(L"kivadmin-");
        if (!CreateDirectoryW(path_.c_str(), nullptr)) throw std::runtime_error("cannot create temporary folder");
    }
    ~TempDir() { remove_tree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::wstring& path() const { return path_; }
    std::wstring file(const std::wstring& name) const { return path_ + L"\\" + name; }

    // Names of the files in the folder.
    std::vector<std::wstring> files() const {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((path_ + L"\\*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) return names;
        do {
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(data.cFileName);
        } while (FindNextFileW(find, &data));
        FindClose(find);
        return names;
    }

private:
    std::wstring path_;
};

// Points the configuration (the path override) and the log (the data folder) into a
// private folder for the lifetime of the scope.
class IsolatedConfig {
public:
    IsolatedConfig() {
        CreateDirectoryW(dir_.file(L"data").c_str(), nullptr);
        machine_folders_ =
            std::make_unique<TestOnlyScopedMachineFolders>(dir_.file(L"files\\KivRdp"), dir_.file(L"data\\KivRdp"));
        path_ = std::make_unique<ScopedConfigPath>(config_path());
    }
    ~IsolatedConfig() {
        path_.reset();
        machine_folders_.reset();
    }
    IsolatedConfig(const IsolatedConfig&) = delete;
    IsolatedConfig& operator=(const IsolatedConfig&) = delete;

    const TempDir& dir() const { return dir_; }
    std::wstring config_path() const { return dir_.file(L"config.json"); }

    bool config_exists() const { return GetFileAttributesW(config_path().c_str()) != INVALID_FILE_ATTRIBUTES; }

    // Writes the document as plain JSON, the form a hand-made file has.
    void write_plain(const Json& document) const { write_bytes(config_path(), document.dump()); }

    std::string config_bytes() const { return test::read_file(config_path()); }

    // The stored document; fails the calling test through the exception when unreadable.
    Json stored() const {
        LoadedConfig loaded = load_config();
        if (!loaded.error.empty() || !loaded.exists())
            throw std::runtime_error("stored config unreadable: " + loaded.error);
        return loaded.config;
    }

    std::string log_text() const { return test::read_file(log_file_path()); }

    static void write_bytes(const std::wstring& path, const std::string& bytes) {
        std::unique_ptr<FILE, int (*)(FILE*)> file(_wfopen(path.c_str(), L"wb"), &std::fclose);
        if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
            throw std::runtime_error("cannot write test file");
        }
    }

private:
    TempDir dir_;
    std::unique_ptr<ScopedConfigPath> path_;
    std::unique_ptr<TestOnlyScopedMachineFolders> machine_folders_;
};

// RFC 6238 code (HMAC-SHA-1, 30-second steps, six digits) of the key at the given time.
inline std::string totp_code(const std::vector<unsigned char>& key, std::int64_t unix_seconds) {
    const std::uint64_t step = static_cast<std::uint64_t>(unix_seconds / 30);
    unsigned char counter[8];
    for (int i = 0; i < 8; ++i) counter[i] = static_cast<unsigned char>(step >> (56 - 8 * i));
    unsigned char digest[20] = {};
    std::vector<unsigned char> mutable_key = key;
    const UniqueBcryptAlgorithm algorithm = open_bcrypt_algorithm(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    UniqueBcryptHash hash;
    bool ok = algorithm.valid();
    ok = ok && BCRYPT_SUCCESS(BCryptCreateHash(algorithm.get(), hash.put(), nullptr, 0, mutable_key.data(),
                                               static_cast<ULONG>(mutable_key.size()), 0));
    ok = ok && BCRYPT_SUCCESS(BCryptHashData(hash.get(), counter, sizeof counter, 0));
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), digest, sizeof digest, 0));
    if (!ok) throw std::runtime_error("HMAC-SHA-1 failed");
    const int offset = digest[19] & 0x0F;
    const std::uint32_t value =
        ((digest[offset] & 0x7Fu) << 24) | (digest[offset + 1] << 16) | (digest[offset + 2] << 8) | digest[offset + 3];
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1000000));
    return text;
}

}  // namespace admin_test
}  // namespace kiv
