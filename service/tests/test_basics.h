// Small pieces the test programs of every kind share: names no other test (or earlier run)
// uses, environment variables set for one scope, and reading a file back whole.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kiv {
namespace test {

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
inline std::string read_file(const std::wstring& path) {
    std::string content;
    std::unique_ptr<FILE, int (*)(FILE*)> file(::_wfopen(path.c_str(), L"rb"), &std::fclose);
    if (!file) return content;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) content.append(chunk, got);
    return content;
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

}  // namespace test
}  // namespace kiv
