#include "service_log.h"

#include <vector>

#include "kiv/config_read.h"
#include "kiv/machine_folders.h"

namespace kiv {

std::wstring log_file_path() { return data_folder() + L"\\logs.txt"; }

void log_line(std::string_view component, std::string_view text) {
    write_log_line(
        [] {
            const std::wstring folder = data_folder();
            return std::vector<LogTarget>{{folder, folder + L"\\logs.txt"}};
        },
        component, text);
}

namespace {
void log_config_line(const std::string& text) { log_line("Config", text); }
// The shared configuration reader reports a missing or unreadable file through this log.
const bool g_config_log_installed = (set_config_log_sink(&log_config_line), true);
}  // namespace

}  // namespace kiv
