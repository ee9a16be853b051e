// Small pieces the test programs of every kind share: names no other test (or earlier run)
// uses, environment variables set for one scope, reading a file back whole, and running
// the service program as a child process.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "kiv/win_handle.h"

namespace kiv {
namespace test {

// Long enough for a slow CI machine under Wine; only there to turn a hang into a failure.
constexpr DWORD kHangGuardMs = 60 * 1000;

// Process id, start tick and a counter: every program of a test run shares one temporary
// folder and one pipe namespace, and Wine reuses process ids quickly.
inline std::wstring unique_suffix() {
    static std::atomic<unsigned> counter{0};
    return std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64()) + L"-" +
           std::to_wstring(++counter);
}

// A path in the temporary folder that nothing uses yet (nothing is created there).
inline std::wstring unique_temp_path(const std::wstring& prefix) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) throw std::runtime_error("no temporary folder");
    return std::wstring(temp, length) + prefix + unique_suffix();
}

// The whole file; empty when it cannot be opened.
// A configuration document as the service stores it: the machine-bound DPAPI envelope.
// Empty when the crypto API refuses.
inline std::string sealed_config(const std::string& document) {
    DATA_BLOB in{static_cast<DWORD>(document.size()), reinterpret_cast<BYTE*>(const_cast<char*>(document.data()))};
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out)) return "";
    DWORD chars = 0;
    ::CryptBinaryToStringA(out.pbData, out.cbData, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, nullptr, &chars);
    std::string base64(chars, '\0');
    ::CryptBinaryToStringA(out.pbData, out.cbData, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, base64.data(), &chars);
    base64.resize(chars);
    ::LocalFree(out.pbData);
    return "KIVRDP_CONFIG_V1:ENCdpapi:" + base64;
}

inline std::string read_file(const std::wstring& path) {
    std::string content;
    std::unique_ptr<FILE, int (*)(FILE*)> file(::_wfopen(path.c_str(), L"rb"), &std::fclose);
    if (!file) return content;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) content.append(chunk, got);
    return content;
}

// The lines of a log's text, each without its CR LF; `whole` tells whether the text ends
// with a whole line (a torn last line is left out).
inline std::vector<std::string> crlf_lines(const std::string& text, bool& whole) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find("\r\n", begin)) != std::string::npos; begin = end + 2)
        lines.push_back(text.substr(begin, end - begin));
    whole = begin == text.size();
    return lines;
}

// How often `part` stands in `text`, not overlapping.
inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Sets (or removes, with nullopt) an environment variable of this process for one scope;
// the earlier value (or its absence) comes back at the end.
class EnvironmentOverride {
public:
    EnvironmentOverride(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
        wchar_t buffer[32768];
        const DWORD length = ::GetEnvironmentVariableW(name, buffer, 32768);
        if (length > 0 && length < 32768) old_ = std::wstring(buffer, length);
        ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    }
    ~EnvironmentOverride() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

// A path that CTest hands over in an environment variable; a Unix path, as CMake names
// files under Wine, is taken as drive Z:. Empty when the variable is not set.
inline std::wstring path_from_environment(const wchar_t* name) {
    std::wstring buffer(32768, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(name, buffer.data(), 32768);
    if (length == 0 || length >= 32768) return L"";
    std::wstring path = buffer.substr(0, length);
    if (path[0] == L'/') path = L"Z:" + path;
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

// The service program under test, from KIV_SERVICE_EXE (CTest sets it).
inline std::wstring service_program() { return path_from_environment(L"KIV_SERVICE_EXE"); }

struct ProgramRun {
    bool finished = false;  // it ended by itself within the hang guard (else it was killed)
    DWORD start_error = 0;  // why it could not be started, when it never ran
    DWORD exit_code = 0xFFFFFFFF;
    std::string out;  // standard output, carriage returns dropped (text-mode output has CR LF)
    std::string err;  // standard error, the same
};

// Runs the program with each argument quoted. It inherits this process's environment
// (configuration path, ProgramData); its standard input is NUL and its output and error
// go to files of a private folder, read back once it has ended.
inline ProgramRun run_program(const std::wstring& program, const std::vector<std::wstring>& arguments) {
    ProgramRun run;
    const std::wstring dir = unique_temp_path(L"kivrun-");
    ::CreateDirectoryW(dir.c_str(), nullptr);
    struct RemoveDir {
        std::wstring dir;
        ~RemoveDir() {
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::path(dir), ignored);
        }
    } remove_dir{dir};
    const std::wstring out_path = dir + L"\\stdout.txt";
    const std::wstring err_path = dir + L"\\stderr.txt";
    {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        auto output_file = [&](const std::wstring& path) {
            return UniqueFile(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
        };
        UniqueFile out_file = output_file(out_path);
        UniqueFile err_file = output_file(err_path);
        UniqueFile null_file(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                           OPEN_EXISTING, 0, nullptr));
        if (!out_file || !err_file || !null_file) {
            run.start_error = ::GetLastError();
            return run;
        }

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = null_file.get();
        startup.hStdOutput = out_file.get();
        startup.hStdError = err_file.get();
        std::wstring command = L"\"" + program + L"\"";
        for (const std::wstring& argument : arguments) command += L" \"" + argument + L"\"";
        PROCESS_INFORMATION process{};
        if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                              &process)) {
            run.start_error = ::GetLastError();
            return run;
        }
        UniqueHandle process_handle(process.hProcess);
        UniqueHandle thread_handle(process.hThread);
        if (::WaitForSingleObject(process.hProcess, kHangGuardMs) != WAIT_OBJECT_0) {
            ::TerminateProcess(process.hProcess, 99);
            ::WaitForSingleObject(process.hProcess, kHangGuardMs);
            return run;
        }
        run.finished = true;
        ::GetExitCodeProcess(process.hProcess, &run.exit_code);
    }
    auto without_cr = [](const std::string& text) {
        std::string kept;
        for (char c : text) {
            if (c != '\r') kept.push_back(c);
        }
        return kept;
    };
    run.out = without_cr(read_file(out_path));
    run.err = without_cr(read_file(err_path));
    return run;
}

}  // namespace test
}  // namespace kiv
