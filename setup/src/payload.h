// The payload an installer is allowed to install: the SHA-256 of each file, built into the
// installer when it is built, and the staging folder in which a payload is checked.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace kiv::setup {

struct PayloadHash {
    const wchar_t* file;  // the payload file's name
    const char* sha256;   // lower-case hexadecimal
};
// Generated at build time for each setup program (empty for the uninstaller build, which
// cannot carry the hashes of a package it is itself part of).
extern const PayloadHash kBuiltInPayloadHashes[];
extern const std::size_t kBuiltInPayloadHashCount;

// Copies the four payload files into a fresh staging folder inside the install folder
// (administrators only) and checks every staged copy: one of the built-in hashes, a
// 64-bit Windows image, the module loadable with its four exports, the service program's
// own --self-test passing. Nothing from the payload folder itself is run or loaded.
bool stage_payload(const std::wstring& payload_folder, const std::wstring& staging, std::wstring& error);
void remove_staging(const std::wstring& staging);
// Every staging folder of the install folder ("staging-<process id>"), as far as it can be removed.
void remove_all_staging(const std::wstring& install_folder);

// The provider module's file name in the install folder for this payload: a name of its
// own version, so the module a logon screen holds is never overwritten.
std::wstring versioned_module_name(const std::wstring& staged_module);

}  // namespace kiv::setup
