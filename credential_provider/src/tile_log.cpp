#include "tile_log.h"

#include <utility>

#include "kiv/config_read.h"
#include "kiv/machine_folders.h"
#include "kiv/text.h"
#include "uncarriable_characters.h"

namespace kiv::tile {

namespace {

std::optional<std::vector<LogTarget>> targets_override;

std::vector<LogTarget> current_targets() {
    if (targets_override) return *targets_override;
    return default_log_targets();
}

}  // namespace

std::vector<LogTarget> default_log_targets() {
    const std::wstring data = kiv::data_folder();
    const std::wstring install = kiv::install_folder();
    return {{data, data + L"\\logs.txt"}, {install, install + L"\\logs.txt", true}};
}

TestOnlyScopedLogTargets::TestOnlyScopedLogTargets(std::vector<LogTarget> targets)
    : ScopedOverride(targets_override, std::move(targets)) {}

std::wstring escape_log_text(const std::wstring& message) {
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        const wchar_t c = message[i];
        const std::size_t units = uncarriable_at(message, i);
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

void log_line(const std::wstring& message) noexcept {
    try {
        kiv::write_log_line(&current_targets, "CredentialProvider", kiv::wide_to_utf8(escape_log_text(message)));
    } catch (...) {
        // Out of memory while escaping: the line is lost, the caller goes on.
    }
}

namespace {
void log_config_line(const std::string& text) { log_line(L"Config: " + kiv::utf8_to_wide(text)); }
// The shared configuration reader reports a missing or unreadable file through this log.
const bool config_log_installed = (kiv::set_config_log_sink(&log_config_line), true);
}  // namespace

}  // namespace kiv::tile
