// Fixtures shared by the administrator tests: a private folder holding the configuration
// file and the log, plain-JSON configuration files, and authenticator codes computed here
// (not by the code under test).
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config_store.h"
#include "json.h"
#include "log.h"
#include "text.h"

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
        static std::atomic<unsigned> counter{0};
        wchar_t base[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, base);
        if (length == 0 || length > MAX_PATH) throw std::runtime_error("no temporary folder");
        path_ = std::wstring(base, length) + L"kivadmin-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++counter);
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

// Points the configuration (g_configPathOverride) and the log (ProgramData) into a
// private folder for the lifetime of the scope.
class IsolatedConfig {
public:
    IsolatedConfig() : previous_path_(g_configPathOverride) {
        wchar_t buffer[1024];
        const DWORD length = GetEnvironmentVariableW(L"ProgramData", buffer, 1024);
        had_program_data_ = length > 0 && length < 1024;
        if (had_program_data_) previous_program_data_.assign(buffer, length);
        CreateDirectoryW(dir_.file(L"data").c_str(), nullptr);
        SetEnvironmentVariableW(L"ProgramData", dir_.file(L"data").c_str());
        g_configPathOverride = config_path();
    }
    ~IsolatedConfig() {
        g_configPathOverride = previous_path_;
        SetEnvironmentVariableW(L"ProgramData", had_program_data_ ? previous_program_data_.c_str() : nullptr);
    }
    IsolatedConfig(const IsolatedConfig&) = delete;
    IsolatedConfig& operator=(const IsolatedConfig&) = delete;

    const TempDir& dir() const { return dir_; }
    std::wstring config_path() const { return dir_.file(L"config.json"); }

    bool config_exists() const { return GetFileAttributesW(config_path().c_str()) != INVALID_FILE_ATTRIBUTES; }

    // Writes the document as plain JSON, the form a hand-made file has.
    void write_plain(const Json& document) const { write_bytes(config_path(), document.dump()); }

    std::string config_bytes() const { return read_bytes(config_path()); }

    // The stored document; fails the calling test through the exception when unreadable.
    Json stored() const {
        LoadedConfig loaded = load_config();
        if (!loaded.error.empty() || !loaded.exists) throw std::runtime_error("stored config unreadable: " + loaded.error);
        return loaded.config;
    }

    std::string log_text() const { return read_bytes(log_file_path()); }

    static void write_bytes(const std::wstring& path, const std::string& bytes) {
        std::unique_ptr<FILE, int (*)(FILE*)> file(_wfopen(path.c_str(), L"wb"), &std::fclose);
        if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
            throw std::runtime_error("cannot write test file");
        }
    }
    static std::string read_bytes(const std::wstring& path) {
        std::unique_ptr<FILE, int (*)(FILE*)> file(_wfopen(path.c_str(), L"rb"), &std::fclose);
        std::string content;
        if (!file) return content;
        char chunk[4096];
        std::size_t read = 0;
        while ((read = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) content.append(chunk, read);
        return content;
    }

private:
    TempDir dir_;
    std::wstring previous_path_;
    std::wstring previous_program_data_;
    bool had_program_data_ = false;
};

// RFC 6238 code (HMAC-SHA-1, 30-second steps, six digits) of the key at the given time.
inline std::string totp_code(const std::vector<unsigned char>& key, std::int64_t unix_seconds) {
    const std::uint64_t step = static_cast<std::uint64_t>(unix_seconds / 30);
    unsigned char counter[8];
    for (int i = 0; i < 8; ++i) counter[i] = static_cast<unsigned char>(step >> (56 - 8 * i));
    unsigned char digest[20] = {};
    std::vector<unsigned char> mutable_key = key;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCRYPT_SUCCESS(
        BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG));
    ok = ok && BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, mutable_key.data(),
                                               static_cast<ULONG>(mutable_key.size()), 0));
    ok = ok && BCRYPT_SUCCESS(BCryptHashData(hash, counter, sizeof counter, 0));
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) throw std::runtime_error("HMAC-SHA-1 failed");
    const int offset = digest[19] & 0x0F;
    const std::uint32_t value = ((digest[offset] & 0x7Fu) << 24) | (digest[offset + 1] << 16) |
                                (digest[offset + 2] << 8) | digest[offset + 3];
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1000000));
    return text;
}

}  // namespace admin_test
}  // namespace kiv
