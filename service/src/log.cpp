#include "log.h"

#include <cstdio>
#include <mutex>

#include "config_store.h"
#include "kiv/win_handle.h"

namespace kiv {
namespace {

// Whole lines per process: every thread of the service logs through this one lock.
std::mutex g_logMutex;

constexpr DWORD kProgramDataBufferChars = 260;

std::wstring data_folder() {
    wchar_t buffer[kProgramDataBufferChars];
    const DWORD length = ::GetEnvironmentVariableW(L"ProgramData", buffer, kProgramDataBufferChars);
    std::wstring folder = (length == 0 || length >= kProgramDataBufferChars) ? std::wstring(L"C:\\ProgramData")
                                                                              : std::wstring(buffer, length);
    folder += L"\\KivRdp";
    return folder;
}

}  // namespace

std::wstring log_file_path() { return data_folder() + L"\\logs.txt"; }

std::string format_log_line(std::string_view component, std::string_view text, const SYSTEMTIME& utc,
                            unsigned long pid) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{utc.wYear}, unsigned{utc.wMonth},
                  unsigned{utc.wDay}, unsigned{utc.wHour}, unsigned{utc.wMinute}, unsigned{utc.wSecond});
    const std::string process = std::to_string(pid);

    std::string line;
    line.reserve(component.size() + text.size() + process.size() + 48);
    line += '[';
    line += stamp;
    line += "] [";
    line += component;
    line += "] [pid=";
    line += process;
    line += "] ";
    line += text;
    line += "\r\n";
    return line;
}

void log_line(std::string_view component, std::string_view text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    const std::wstring folder = data_folder();
    ensure_directory(folder);

    // Append-only access makes each write land at the end of the file in one piece, also
    // against the credential provider and other copies of the service appending at once.
    UniqueFile file(::CreateFileW((folder + L"\\logs.txt").c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;

    const DWORD pid = ::GetCurrentProcessId();
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    const std::string line = format_log_line(component, text, now, pid);
    if (line.size() > MAXDWORD) return;
    DWORD written = 0;
    ::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace kiv
