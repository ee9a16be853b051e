#include "log.h"

#include <cstdio>
#include <utility>

#include "kiv/config_read.h"
#include "kiv/data_folder.h"
#include "kiv/machine_folders.h"
#include "kiv/text.h"
#include "kiv/win_handle.h"
#include "text.h"

namespace {

std::optional<std::vector<LogTarget>> g_targetsOverride;

std::vector<LogTarget> CurrentTargets() {
    if (g_targetsOverride) return *g_targetsOverride;
    return DefaultLogTargets();
}

bool IsReparsePoint(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// An existing folder that is a real folder, not a link to somewhere else.
bool IsPlainFolder(const std::wstring& folder) {
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           !IsReparsePoint(attributes);
}

// Opened for appending only; a file that is itself a link is not written.
kiv::UniqueFile OpenForAppend(const std::wstring& path) {
    kiv::UniqueFile file(::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return file;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info) || IsReparsePoint(info.dwFileAttributes) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        file.reset();
    }
    return file;
}

}  // namespace

std::vector<LogTarget> DefaultLogTargets() {
    const std::wstring data = kiv::data_folder();
    const std::wstring install = kiv::install_folder();
    return {{data, data + L"\\logs.txt"}, {install, install + L"\\logs.txt", true}};
}

TestOnlyScopedLogTargets::TestOnlyScopedLogTargets(std::vector<LogTarget> targets)
    : ScopedOverride(g_targetsOverride, std::move(targets)) {}

std::wstring EscapeLogText(const std::wstring& message) {
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        const wchar_t c = message[i];
        const std::size_t units = UncarriableAt(message, i);
        if (units == 0) {
            out += c;
        } else if (c == L'\r') {
            out += L"\\r";
        } else if (c == L'\n') {
            out += L"\\n";
        } else if (c == L'\t') {
            out += L"\\t";
        } else if (c < 0x80) {
            out += L"\\x";
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
        } else {
            // Format characters, separators and lone surrogates, unit by unit.
            for (std::size_t k = 0; k < units; ++k) {
                const wchar_t unit = message[i + k];
                out += L"\\u";
                for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
            }
            i += units - 1;
        }
    }
    return out;
}

std::string FormatLogLine(const std::wstring& message, const SYSTEMTIME& localTime, DWORD pid) {
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "[%u-%u-%u %u:%u:%u] [CredentialProvider] [pid=%lu] ", unsigned{localTime.wYear},
                  unsigned{localTime.wMonth}, unsigned{localTime.wDay}, unsigned{localTime.wHour},
                  unsigned{localTime.wMinute}, unsigned{localTime.wSecond}, static_cast<unsigned long>(pid));
    std::string line = stamp;
    line += kiv::wide_to_utf8(EscapeLogText(message));
    line += '\n';
    return line;
}

void LogLine(const std::wstring& message) noexcept {
    try {
        for (const LogTarget& target : CurrentTargets()) {
            std::wstring movedAside;
            bool ready = false;
            if (target.existingOnly) {
                ready = IsPlainFolder(target.folder);
            } else {
                const kiv::DataFolderOutcome outcome = kiv::prepare_data_folder(target.folder);
                ready = outcome.ok;
                movedAside = outcome.moved_aside;
            }
            if (!ready) continue;
            kiv::UniqueFile file = OpenForAppend(target.file);
            if (!file) continue;
            SYSTEMTIME now{};
            ::GetLocalTime(&now);
            std::string line;
            if (!movedAside.empty()) {
                line = FormatLogLine(L"data folder was not the system's own; moved aside to " + movedAside, now,
                                     ::GetCurrentProcessId());
            }
            line += FormatLogLine(message, now, ::GetCurrentProcessId());
            if (line.size() > MAXDWORD) return;
            DWORD written = 0;
            ::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
            return;
        }
    } catch (...) {
        // Out of memory while formatting: the line is lost, the caller goes on.
    }
}

namespace {
void LogConfigLine(const std::string& text) { LogLine(L"Config: " + kiv::utf8_to_wide(text)); }
// The shared configuration reader reports a missing or unreadable file through this log.
const bool g_configLogInstalled = (kiv::set_config_log_sink(&LogConfigLine), true);
}  // namespace
