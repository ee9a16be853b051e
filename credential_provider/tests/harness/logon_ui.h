// A stand-in for the Windows logon user interface: it loads the provider DLL as Windows
// does (LoadLibrary, DllGetClassObject, the class factory), hands the provider a usage
// scenario and a user array of made-up users, and drives one tile with an events object
// that records every push. The harness program and the whole-DLL tests share it.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "cp_interfaces.h"

namespace kiv {
namespace logonui {

// One listed Windows user as the user array reports it.
struct FakeUser {
    std::wstring user_name;
    std::wstring qualified_user_name;
    std::wstring display_name;
};

// One call the tile made on its events object.
struct Push {
    enum Kind { kState, kString, kSubmitButton, kOther } kind = kOther;
    DWORD field = 0;
    CREDENTIAL_PROVIDER_FIELD_STATE state = CPFS_HIDDEN;
    std::wstring text;   // kString
    DWORD adjacent = 0;  // kSubmitButton
};

// The packed logon as Windows would pass it on, decoded (string buffers are offsets).
struct KerberosLogon {
    bool valid = false;
    std::wstring error;  // why it is not valid
    ULONG message_type = 0;
    struct Counted {
        USHORT length = 0;
        USHORT maximum_length = 0;
        ULONGLONG offset = 0;
        std::wstring text;
    } domain, user, password;
};
KerberosLogon decode_kerberos_logon(const BYTE* block, ULONG size);

struct SubmitResult {
    HRESULT hr = E_FAIL;
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    std::optional<std::wstring> status_text;  // the text handed to Windows, if any
    ULONG package = 0;
    CLSID provider{};
    std::vector<BYTE> block;  // a copy; the original is freed as Windows frees it
    bool finished() const { return SUCCEEDED(hr) && response == CPGSR_RETURN_CREDENTIAL_FINISHED; }
};

class EventsRecorder;

// One tile handed out by the provider, advised with a recorder.
class Tile {
public:
    Tile(ICredentialProviderCredential* credential, EventsRecorder* recorder);
    ~Tile();
    Tile(Tile&& other) noexcept;
    Tile(const Tile&) = delete;
    Tile& operator=(const Tile&) = delete;
    Tile& operator=(Tile&& other) noexcept;

    ICredentialProviderCredential* get() const { return credential_; }
    BOOL select();  // SetSelected; the auto-logon flag
    CREDENTIAL_PROVIDER_FIELD_STATE state(DWORD field) const;
    bool shown(DWORD field) const { return state(field) != CPFS_HIDDEN; }
    std::wstring string(DWORD field) const;
    std::vector<std::wstring> method_items() const;
    DWORD submit_adjacent() const;
    HRESULT type(DWORD field, const std::wstring& text);
    HRESULT check(bool checked);
    HRESULT choose_method(DWORD index);
    HRESULT click(DWORD field);
    SubmitResult submit();
    HRESULT report(NTSTATUS status, NTSTATUS substatus);

    // Pushes recorded since the last call.
    std::vector<Push> take_pushes();
    // The last text pushed for a field since the last take_pushes, if any.
    std::optional<std::wstring> last_pushed_string(DWORD field) const;

private:
    ICredentialProviderCredential* credential_ = nullptr;
    EventsRecorder* recorder_ = nullptr;
};

// Advises a tile of one's own (made in this process) with a fresh recorder; the Tile takes
// over the reference it is given.
Tile advised(ICredentialProviderCredential* credential);

class LogonUi {
public:
    LogonUi() = default;
    ~LogonUi();
    LogonUi(const LogonUi&) = delete;
    LogonUi& operator=(const LogonUi&) = delete;

    // Loads the DLL and creates the provider; false with error() set on any failure.
    bool load(const std::wstring& dll_path);
    // Drives a provider made in this process instead (takes over the reference).
    void use(ICredentialProvider* provider);
    const std::wstring& error() const { return error_; }
    HMODULE module() const { return module_; }
    ICredentialProvider* provider() const { return provider_; }

    HRESULT set_scenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario);
    HRESULT set_users(const std::vector<FakeUser>& users);
    HRESULT set_serialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization);
    DWORD tile_count(DWORD* default_index = nullptr) const;
    // The tile at an index, advised with a fresh recorder; empty on failure.
    std::optional<Tile> tile_at(DWORD index);
    // DllCanUnloadNow of the loaded module.
    HRESULT can_unload_now() const;
    // Creates a filter through the same factory path (its QueryInterface result).
    HRESULT create_filter(ICredentialProviderFilter** filter) const;
    // Releases the provider (tiles already handed out stay alive).
    void release_provider();

private:
    HMODULE module_ = nullptr;
    ICredentialProvider* provider_ = nullptr;
    std::wstring error_;
};

// The text with this identifier in every language block of the module's string tables: what
// a tile of that module may show for it, whichever language it picked.
std::vector<std::wstring> module_texts(HMODULE module, UINT id);

// Text helpers for what the harness prints.
std::string narrow(const std::wstring& text);
std::wstring widen(const std::string& text);
std::wstring field_name(DWORD field);
std::wstring state_name(CREDENTIAL_PROVIDER_FIELD_STATE state);

}  // namespace logonui
}  // namespace kiv
