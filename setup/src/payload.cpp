// The staging folder: the payload copied where only administrators can write and checked
// there, before anything is stopped, replaced, run or loaded.
#include "payload.h"

#include <windows.h>

#include <cstring>

#include "kiv/machine_folders.h"
#include "kiv/win_handle.h"
#include "setup.h"
#include "setup_internal.h"

namespace kiv::setup {
namespace {

constexpr DWORD kSelfTestLimitMs = 60000;
constexpr std::size_t kVersionHexChars = 16;
// The staging folder, where the payload is copied and checked before anything runs.
constexpr wchar_t kStagingSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
const char* const kModuleExports[] = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                      "DllUnregisterServer"};

// Widens char by char without a code page, which is right for plain ASCII such as hex digits.
std::wstring narrow_to_wide(const char* text) { return std::wstring(text, text + std::strlen(text)); }

// File name and hash must match in the same entry, so one payload file cannot pass under another's
// name. Both comparisons are case-sensitive.
bool hash_is_built_in(const wchar_t* name, const std::wstring& hash) {
    for (std::size_t at = 0; at < kBuiltInPayloadHashCount; ++at) {
        const PayloadHash& entry = kBuiltInPayloadHashes[at];
        if (std::wcscmp(entry.file, name) == 0 && narrow_to_wide(entry.sha256) == hash) return true;
    }
    return false;
}

// A 64-bit (x64) Windows image: the MZ header, the PE signature and the machine type.
bool is_x64_image(const std::wstring& path) {
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return false;
    IMAGE_DOS_HEADER dos{};
    DWORD got = 0;
    if (!::ReadFile(file.get(), &dos, sizeof dos, &got, nullptr) || got != sizeof dos ||
        dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0) {
        return false;
    }
    if (::SetFilePointer(file.get(), dos.e_lfanew, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
    DWORD signature = 0;
    IMAGE_FILE_HEADER header{};
    if (!::ReadFile(file.get(), &signature, sizeof signature, &got, nullptr) || got != sizeof signature ||
        signature != IMAGE_NT_SIGNATURE || !::ReadFile(file.get(), &header, sizeof header, &got, nullptr) ||
        got != sizeof header) {
        return false;
    }
    return header.Machine == IMAGE_FILE_MACHINE_AMD64;
}

// The module loads with its own imports from System32 only, and has its four entries.
bool module_loads(const std::wstring& module_path, std::wstring& error) {
    // Loading runs the module's own start-up code in this elevated process, so stage_payload calls
    // this only after the hash check.
    HMODULE module = ::LoadLibraryExW(module_path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) {
        error = L"Credential Provider DLL cannot be loaded, error=" + std::to_wstring(::GetLastError());
        return false;
    }
    bool complete = true;
    for (const char* name : kModuleExports) complete = complete && ::GetProcAddress(module, name) != nullptr;
    ::FreeLibrary(module);
    if (!complete) error = L"Credential Provider export missing";
    return complete;
}

// Runs the staged program with --self-test and passes only on exit code 0 within kSelfTestLimitMs,
// one minute. Its input and output go to NUL, so nothing it prints reaches the installer's
// console.
bool service_self_test_passes(const std::wstring& program, const std::wstring& folder, std::wstring& error) {
    // The handle must be inheritable, and CreateProcessW must be told to inherit, or the child
    // could not use NUL as its standard streams.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueFile nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul.get();
    startup.hStdOutput = nul.get();
    startup.hStdError = nul.get();
    std::wstring command = L"\"" + program + L"\" --self-test";
    PROCESS_INFORMATION process{};
    if (!nul || !::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                  folder.c_str(), &startup, &process)) {
        error = L"the new service program cannot be started, error=" + std::to_wstring(::GetLastError());
        return false;
    }
    UniqueHandle process_handle(process.hProcess);
    UniqueHandle thread_handle(process.hThread);
    // Starts as a failure, so an exit code that cannot be read is never taken for success.
    DWORD exit_code = 1;
    if (::WaitForSingleObject(process.hProcess, kSelfTestLimitMs) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.hProcess, 1);
        error = L"the new service program's self-test did not finish";
        return false;
    }
    if (!::GetExitCodeProcess(process.hProcess, &exit_code) || exit_code != 0) {
        error = L"the new service program failed its self-test, exit code " + std::to_wstring(exit_code);
        return false;
    }
    return true;
}

}  // namespace

// Deletes the files directly inside, then the folder. RemoveDirectoryW takes only an empty folder,
// so a subfolder or a file still in use leaves it standing, and no error is reported.
void remove_staging(const std::wstring& staging) {
    for (const std::wstring& name : names_matching(staging, L"*", Entries::files)) {
        ::DeleteFileW((staging + L"\\" + name).c_str());
    }
    ::RemoveDirectoryW(staging.c_str());
}

// Matches the staging name followed by a hyphen and anything, as install appends its process id,
// for example "-4312". install calls this with the lock held, so no other run's staging is in use.
void remove_all_staging(const std::wstring& install_folder) {
    const std::wstring pattern = std::wstring(kStagingName) + L"-*";
    for (const std::wstring& name : names_matching(install_folder, pattern, Entries::folders)) {
        remove_staging(install_folder + L"\\" + name);
    }
}

bool stage_payload(const std::wstring& payload_folder, const std::wstring& staging, std::wstring& error) {
    if (kBuiltInPayloadHashCount == 0) {
        error = L"this program carries no payload hashes; install with KivRdpInstaller.exe";
        return false;
    }
    remove_staging(staging);
    const FolderCreation creation = create_folder_with_access(staging, kStagingSddl);
    if (creation == FolderCreation::bad_access_list) {
        error = L"cannot create staging folder ACL";
        return false;
    }
    if (creation == FolderCreation::failed) {
        error = L"cannot create staging folder, error=" + std::to_wstring(::GetLastError());
        return false;
    }
    for (const wchar_t* name : kPayloadFiles) {
        const std::wstring staged = staging + L"\\" + name;
        if (!::CopyFileW((payload_folder + L"\\" + name).c_str(), staged.c_str(), TRUE)) {
            error =
                L"cannot stage payload file " + std::wstring(name) + L", error=" + std::to_wstring(::GetLastError());
            return false;
        }
        if (!hash_is_built_in(name, file_sha256(staged))) {
            error = L"payload file does not match this installer: " + std::wstring(name);
            return false;
        }
        if (!is_x64_image(staged)) {
            error = L"payload file is not a 64-bit Windows program: " + std::wstring(name);
            return false;
        }
    }
    return module_loads(staging + L"\\" + kProviderModule, error) &&
           service_self_test_passes(staging + L"\\" + kServiceProgram, staging, error);
}

// The name follows the content: a hash starting 0123456789abcdef gives
// KivRdpCredentialProvider-0123456789abcdef.dll. The same module therefore gets the same name
// again, and install skips the copy when the file there already has the same hash. The prefix must
// keep matching the pattern in remove_other_modules, or old modules would stay behind.
std::wstring versioned_module_name(const std::wstring& staged_module) {
    const std::wstring hash = file_sha256(staged_module);
    return L"KivRdpCredentialProvider-" + hash.substr(0, kVersionHexChars) + L".dll";
}

}  // namespace kiv::setup
