#include "tile_log.h"

#include <utility>

#include "kiv/config_read.h"
#include "kiv/machine_folders.h"
#include "kiv/text.h"
#include "uncarriable_characters.h"

namespace {

std::optional<std::vector<LogTarget>> g_targetsOverride;

std::vector<LogTarget> CurrentTargets() {
    if (g_targetsOverride) return *g_targetsOverride;
    return DefaultLogTargets();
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

void LogLine(const std::wstring& message) noexcept {
    try {
        kiv::write_log_line(&CurrentTargets, "CredentialProvider", kiv::wide_to_utf8(EscapeLogText(message)));
    } catch (...) {
        // Out of memory while escaping: the line is lost, the caller goes on.
    }
}

namespace {
void LogConfigLine(const std::string& text) { LogLine(L"Config: " + kiv::utf8_to_wide(text)); }
// The shared configuration reader reports a missing or unreadable file through this log.
const bool g_configLogInstalled = (kiv::set_config_log_sink(&LogConfigLine), true);
}  // namespace
