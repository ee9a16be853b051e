// What the setup program's own files share beyond setup.h.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace kiv::setup {

bool is_elevated();
std::FILE* out_stream();
std::FILE* err_stream();
std::wstring file_name_of(const std::wstring& path);  // after the last backslash or slash
bool file_exists(const std::wstring& path);

// Before an upgrade replaces the programs: stops the service when it runs and waits for
// it to report stopped (about 30 s at most). `was_running` tells whether there was
// anything to stop; false with an error text when it did not stop.
bool stop_running_service(bool& was_running, std::wstring& error);
// Starts the service as it is defined now; false when it is not installed or will not start.
bool start_existing_service();

// Copies over `destination`; when Windows refuses because the file is in use (a loaded
// module, a running program), the old file is renamed aside to a unique name in its
// folder, its deletion is scheduled for the next restart, and the copy is made again.
bool replace_file(const std::wstring& source, const std::wstring& destination);

// Runs `folder`'s service program with "--admin --config <config_path> init"; false when
// it could not be started, else its exit code in `exit_code`.
bool initialize_config(const std::wstring& folder, const std::wstring& config_path, DWORD& exit_code);

// Deletes the configuration with every copy of it in `folder` and the logs there and in
// the data folder, then the data folder itself when nothing else is left in it.
void purge_data(const std::wstring& folder);

// Gives the installed service its failure actions: restart after 5 s, three times, the
// count reset after a day.
bool set_service_failure_actions(std::wstring& error);

}  // namespace kiv::setup
